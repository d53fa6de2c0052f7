# A map of f-string keys: builds each key with an f-string, inserts it, then builds
# every key again and reads it back.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000000
    m = {}
    for i in range(n):
        m[f"user:{i}:name"] = i
    total = 0
    for i in range(n):
        total += m[f"user:{i}:name"]
    print("fstrmap", n, len(m), total)


main()
