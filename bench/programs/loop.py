# A tight integer loop: multiply, add, modulo and compare on locals.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50000000
    acc = 0
    for i in range(n):
        acc = (acc * 31 + i) % 1000000007
    print("loop", n, acc)


main()
