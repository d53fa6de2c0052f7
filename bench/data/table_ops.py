# The operations of table_ops.vorn over a list of dicts in plain Python, and with
# pandas 1.5 over a DataFrame when "pandas" is the second argument.
import sys
import time

n = int(sys.argv[1])
rows = [{"id": i, "k": (i * 7919) % n, "g": i % 1000, "name": "row", "v": i * 0.5} for i in range(n)]
right = [{"g": j, "label": "group", "w": j * 2} for j in range(1000)]


def timed(name, fn):
    t = time.perf_counter()
    out = fn()
    print(name, round((time.perf_counter() - t) * 1000), "ms")
    return out


if len(sys.argv) > 2 and sys.argv[2] == "pandas":
    import pandas as pd
    df = pd.DataFrame(rows)
    rdf = pd.DataFrame(right)
    s = timed("sort", lambda: df.sort_values("k", kind="stable"))
    g = timed("group_by", lambda: df.groupby("g", sort=False).indices)
    u = timed("unique", lambda: df.drop_duplicates("g"))
    m = timed("merge", lambda: df.merge(rdf, on="g", how="left"))
    w = timed("where_eq", lambda: df[df["g"] == 7])
    print("check", int(s.iloc[0]["id"]) + len(g) + len(u) + len(m) + len(w))
    sys.exit(0)


def group_by():
    out = {}
    for r in rows:
        out.setdefault(r.get("g"), []).append(r)
    return out


def unique():
    seen = set()
    out = []
    for r in rows:
        k = r.get("g")
        if k not in seen:
            seen.add(k)
            out.append(r)
    return out


def merge():
    index = {r["g"]: r for r in right if "g" in r}
    return [{**l, **index[l["g"]]} if l.get("g") in index else dict(l) for l in rows]


s = timed("sort", lambda: sorted(rows, key=lambda r: r.get("k")))
g = timed("group_by", group_by)
u = timed("unique", unique)
m = timed("merge", merge)
w = timed("where_eq", lambda: [r for r in rows if r.get("g") == 7])
print("check", s[0]["id"] + len(g) + len(u) + len(m) + len(w))
