# Binary trees: allocates and walks many short-lived trees next to one long-lived tree.
import sys


def bottom_up(depth):
    if depth == 0:
        return (None, None)
    depth -= 1
    return (bottom_up(depth), bottom_up(depth))


def check(tree):
    left, right = tree
    if left is None:
        return 1
    return 1 + check(left) + check(right)


def main():
    min_depth = 4
    max_depth = max(min_depth + 2, int(sys.argv[1]) if len(sys.argv) > 1 else 16)
    total = check(bottom_up(max_depth + 1))
    long_lived = bottom_up(max_depth)
    for depth in range(min_depth, max_depth + 1, 2):
        iterations = 1 << (max_depth - depth + min_depth)
        total += sum(check(bottom_up(depth)) for _ in range(iterations))
    total += check(long_lived)
    print("bintrees", max_depth, total)


main()
