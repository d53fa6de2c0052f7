# Calls with a struct: a top-level function taking a struct and a closure, each called
# once per iteration.
import sys


class Point:
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y


def weigh(p, k):
    return p.x * k + p.y


def make_fold(m):
    def fold(a, v):
        return (a + v) % m
    return fold


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000000
    p = Point(3, 4)
    fold = make_fold(1000000007)
    acc = 0
    for i in range(n):
        acc = fold(acc, weigh(p, i))
    print("structcalls", n * 2, acc)


main()
