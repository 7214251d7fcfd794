#!/usr/bin/python3
"""Times the readers against NumPy/MNE on the same files in one run and prints the ratios.

  compare.py BENCH_BINARY [DATA_DIR]

BENCH_BINARY is tavrin_bench_io; DATA_DIR defaults to $TAVRIN_BENCH_DIR or /tmp/tavrin-bench-io.
Ratios above 1 mean the reference is slower than ours.
"""
import io
import json
import os
import sqlite3
import subprocess
import sys
import time

import numpy as np


def best(fn, n):
    t = []
    for _ in range(n):
        s = time.perf_counter()
        fn()
        t.append(time.perf_counter() - s)
    return min(t)


def numpy_load_db(path):
    # What a NumPy user writes: every blob through np.load, concatenated per device.
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    chunks, times = [], []
    for d, t in con.execute("SELECT data, time FROM data_dev ORDER BY local_clock"):
        chunks.append(np.load(io.BytesIO(d)))
        times.append(np.load(io.BytesIO(t)))
    con.close()
    return np.concatenate(chunks, axis=1), np.concatenate(times)


def numpy_poll(con, since):
    rows = con.execute("SELECT data, time, local_clock FROM data_dev WHERE local_clock > ? ORDER BY local_clock",
                       (since,)).fetchall()
    return np.concatenate([np.load(io.BytesIO(r[0])) for r in rows], axis=1)


def main():
    binary = sys.argv[1]
    data = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("TAVRIN_BENCH_DIR", "/tmp/tavrin-bench-io")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "make_bench_data.py"), data], check=True)
    env = dict(os.environ, TAVRIN_BENCH_DIR=data)
    out = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True)
    ours = {b["name"].replace("/iterations:5", ""): b for b in json.loads(out.stdout)["benchmarks"]}

    import mne
    ref = {}
    ref["BM_LoadDb"] = best(lambda: numpy_load_db(os.path.join(data, "load.db")), 3)
    for name, f in (("BM_PollNearEnd/db_1min", "poll_1.db"), ("BM_PollNearEnd/db_60min", "poll_60.db")):
        con = sqlite3.connect(f"file:{os.path.join(data, f)}?mode=ro", uri=True)
        since = con.execute("SELECT local_clock FROM data_dev ORDER BY local_clock DESC LIMIT 1 OFFSET 10").fetchone()[0]
        ref[name] = best(lambda: numpy_poll(con, since), 200)
        con.close()
    ref["BM_LoadFif"] = best(lambda: mne.io.read_raw_fif(os.path.join(data, "bench.fif"), preload=True,
                                                         verbose="error"), 3)
    ref["BM_LoadBdf"] = best(lambda: mne.io.read_raw_bdf(os.path.join(data, "bench.bdf"), preload=True,
                                                         verbose="error"), 3)
    print(f"{'benchmark':28s} {'ours':>12s} {'reference':>12s} {'ratio':>8s}")
    for name, r in ref.items():
        b = ours[name]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        o = b["real_time"] * scale
        print(f"{name:28s} {o * 1e3:10.3f}ms {r * 1e3:10.3f}ms {r / o:7.2f}x")
    print(f"load_db peak memory / returned matrix: {ours['BM_LoadDb'].get('peak_over_matrix', float('nan')):.3f}")
    p1 = ours["BM_PollNearEnd/db_1min"]["real_time"]
    p60 = ours["BM_PollNearEnd/db_60min"]["real_time"]
    print(f"poll near end, 60 min / 1 min database: {p60 / p1:.2f}")


if __name__ == "__main__":
    main()
