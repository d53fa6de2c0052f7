# Calls: one call of a top-level function and one of a closure per iteration.
import sys


def add(a, b):
    return a + b


def make_adder(k):
    def addk(x):
        return x + k
    return addk


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000000
    addk = make_adder(3)
    acc = 0
    for i in range(n):
        acc = add(acc, i)
        acc = addk(acc) % 1000000007
    print("calls", n * 2, acc)


main()
