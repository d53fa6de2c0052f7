"""NumPy timings of the operations in tensor_bench.cpp, same sizes and data.

Run with the system interpreter, `/usr/bin/python3 bench/tensor/numpy_bench.py`; set OPENBLAS_NUM_THREADS=1 for the
single-threaded figures. Prints the median of each operation in milliseconds.
"""
import statistics
import time

import numpy as np


def timed(fn, repeat=7):
    fn()
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        runs.append((time.perf_counter() - start) * 1000)
    return statistics.median(runs)


def filled(dtype, shape):
    n = int(np.prod(shape))
    return (np.arange(n) % 1000).astype(dtype).reshape(shape)


def main():
    rows = []
    for name, dt in (("Float64", np.float64), ("Int32", np.int32)):
        for n in (1_000_000, 10_000_000):
            a, b = filled(dt, (n,)), filled(dt, (n,))
            rows.append((f"Add{name}/{n}", timed(lambda: a + b)))
            rows.append((f"Mul{name}/{n}", timed(lambda: a * b)))
    m, v = filled(np.float64, (1000, 1000)), filled(np.float64, (1000,))
    rows.append(("BroadcastAdd", timed(lambda: m + v)))
    i64 = filled(np.int64, (10_000_000,))
    f64 = filled(np.float64, (10_000_000,))
    rows.append(("SumInt64", timed(lambda: i64.sum())))
    rows.append(("SumFloat64", timed(lambda: f64.sum())))
    for n in (256, 512):
        x, y = filled(np.float64, (n, n)), filled(np.float64, (n, n))
        rows.append((f"MatMulFloat64/{n}", timed(lambda: x @ y)))
    data = [i * 0.5 for i in range(1_000_000)]
    rows.append(("FromListFloat64", timed(lambda: np.array(data, dtype=np.float64))))
    arr = np.array(data)
    rows.append(("ToListFloat64", timed(lambda: arr.tolist())))
    for name, ms in rows:
        print(f"{name:24s} {ms:10.3f} ms")


if __name__ == "__main__":
    main()
