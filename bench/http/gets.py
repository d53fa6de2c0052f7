"""The same 10,000 GETs with requests (a Session, so connections are reused) and with
urllib3 (a PoolManager), one after another and from 64 threads."""
import sys
import threading
import time

import requests
import urllib3

base = sys.argv[1]
total = 10000


def run(name, get, shared):
    def get_n(n, out, i, fetch):
        ok = 0
        for _ in range(n):
            if fetch() == 200:
                ok += 1
        out[i] = ok

    start = time.monotonic()
    out = [0]
    get_n(total, out, 0, get())
    seq_ms = int((time.monotonic() - start) * 1000)
    start = time.monotonic()
    results = [0] * 64
    threads = [threading.Thread(target=get_n, args=(total // 64 + (1 if i < total % 64 else 0), results, i,
                                                    shared if shared else get()))
               for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    par_ms = int((time.monotonic() - start) * 1000)
    print(name, "sequential", out[0], seq_ms, "ms")
    print(name, "64 threads", sum(results), par_ms, "ms")


def session_get():
    s = requests.Session()
    return lambda: s.get(base).status_code


pool = urllib3.PoolManager(maxsize=64)
run("requests", session_get, None)
run("urllib3", lambda: (lambda: pool.request("GET", base).status), lambda: pool.request("GET", base).status)
