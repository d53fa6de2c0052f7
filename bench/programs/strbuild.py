# String building: turns many small numbers into text and joins the pieces once.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000000
    parts = []
    for i in range(n):
        parts.append(str(i % 1000))
    s = ",".join(parts)
    mid = len(s) // 2
    print("strbuild", n, len(s), s[mid:mid + 8])


main()
