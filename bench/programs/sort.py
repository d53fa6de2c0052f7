# Sorting: a list of pseudo-random ints, sorted once and folded in order.
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 3000000
    nums = []
    x = 42
    for _ in range(n):
        x = x * 48271 % 2147483647
        nums.append(x)
    nums.sort()
    acc = 0
    for v in nums:
        acc = (acc * 31 + v) % 1000000007
    print("sort", n, nums[0], nums[n - 1], acc)


main()
