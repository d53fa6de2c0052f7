# Inserts N rows into a fresh SQLite file in one transaction, then reads them all back
# as dicts keyed by column name (what the vorn side builds).
import sqlite3
import sys
import time

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
path = sys.argv[2] if len(sys.argv) > 2 else "/tmp/python-bench.db"
c = sqlite3.connect(path, isolation_level=None)
c.execute("DROP TABLE IF EXISTS t")
c.execute("CREATE TABLE t (id INTEGER, name TEXT, score REAL)")
t0 = time.monotonic()
c.execute("BEGIN")
for i in range(n):
    c.execute("INSERT INTO t VALUES (?, ?, ?)", (i, "name", i * 0.5))
c.execute("COMMIT")
t1 = time.monotonic()
cur = c.execute("SELECT id, name, score FROM t")
cols = [d[0] for d in cur.description]
rows = [dict(zip(cols, r)) for r in cur]
total = 0
for r in rows:
    total += r["id"]
t2 = time.monotonic()
print("insert_ms=%d scan_ms=%d rows=%d sum=%d" % ((t1 - t0) * 1000, (t2 - t1) * 1000, len(rows), total))
c.close()
