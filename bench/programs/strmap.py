# String keys: builds each key, inserts it into a map, then looks every key up again.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000000
    m = {}
    for i in range(n):
        m["k" + str(i)] = i
    total = 0
    for i in range(n):
        total += m["k" + str(i)]
    print("strmap", n, len(m), total)


main()
