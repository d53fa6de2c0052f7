# Text processing: builds a text, replaces in it, splits it into lines and words,
# matches every word against a regular expression and joins the matches.
import re
import sys


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    names = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    lines = []
    for i in range(n):
        lines.append(f"{names[i % 8]} {names[(i * 7 + 3) % 8]}{i % 1000} {i % 13} "
                     f"{names[(i * 5) % 8]}-{names[(i * 3) % 8]}{i % 7}")
    text = "\n".join(lines).replace("-", " ")
    word = re.compile(r"^[a-z]+[0-9]+$")
    matched = []
    total = 0
    for line in text.split("\n"):
        for w in line.split(" "):
            if word.match(w):
                matched.append(w)
                total += len(w)
    out = ",".join(matched)
    mid = len(out) // 2
    print("textproc", n, len(matched), total, len(out), out[mid:mid + 8])


main()
