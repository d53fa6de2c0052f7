# Records: builds nested maps and lists of strings and numbers, then walks them all.
import sys


def make_record(i):
    return {
        "id": i,
        "name": "user" + str(i),
        "tags": ["t" + str(i % 10), "g" + str(i % 3)],
        "pos": {"x": i % 100, "y": i % 37, "z": i % 11},
        "scores": [i % 5, i % 7, i % 13],
        "active": i % 2 == 0,
    }


def weigh(r):
    w = r["id"] % 1000 + len(r["name"])
    for t in r["tags"]:
        w = w + len(t)
    p = r["pos"]
    w = w + p["x"] + p["y"] + p["z"]
    for s in r["scores"]:
        w = w + s
    if r["active"]:
        w = w + 1
    return w


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    records = []
    for i in range(n):
        records.append(make_record(i))
    total = 0
    for r in records:
        total = total + weigh(r)
    print("records", len(records), total)


main()
