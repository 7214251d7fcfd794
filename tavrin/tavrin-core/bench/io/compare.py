#!/usr/bin/python3
"""Times the readers against NumPy/MNE on the same files in one run and prints the ratios (timing
shared with the other compare.py scripts: ../timing.py).

  compare.py [BENCH_BINARY or build dir] [DATA_DIR]

BENCH_BINARY is tavrin_bench_io; DATA_DIR defaults to $TAVRIN_BENCH_DIR or /tmp/tavrin-bench-io.
Ratios above 1 mean the reference is slower than ours.
"""
import io
import os
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

import numpy as np  # noqa: E402

import timing  # noqa: E402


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
    exe = timing.find_exe("tavrin_bench_io", sys.argv[1] if len(sys.argv) > 1 else None)
    data = sys.argv[2] if len(sys.argv) > 2 else os.environ.get("TAVRIN_BENCH_DIR", "/tmp/tavrin-bench-io")
    subprocess.run([sys.executable, os.path.join(HERE, "make_bench_data.py"), data], check=True)
    env = dict(os.environ, TAVRIN_BENCH_DIR=data)

    import mne
    table = timing.Table("benchmark")
    load_db = timing.gbench(exe, "BM_LoadDb", env)
    table.compare("BM_LoadDb", load_db, lambda: numpy_load_db(os.path.join(data, "load.db")), "sqlite3 + NumPy")
    for name, f in (("BM_PollNearEnd/db_1min", "poll_1.db"), ("BM_PollNearEnd/db_60min", "poll_60.db")):
        con = sqlite3.connect(f"file:{os.path.join(data, f)}?mode=ro", uri=True)
        since = con.execute("SELECT local_clock FROM data_dev ORDER BY local_clock DESC LIMIT 1 OFFSET 10").fetchone()[0]

        def poll(con=con, since=since):
            for _ in range(20):
                numpy_poll(con, since)
            return None

        side = timing.gbench(exe, name, env)
        t_ours, t_ref = timing.medians(side, poll)
        table.add(name, t_ours, t_ref / 20, "sqlite3 + NumPy poll")
        con.close()
    table.compare("BM_LoadFif", timing.gbench(exe, "BM_LoadFif", env),
                  lambda: mne.io.read_raw_fif(os.path.join(data, "bench.fif"), preload=True, verbose="error"),
                  "mne read_raw_fif(preload)")
    table.compare("BM_LoadBdf", timing.gbench(exe, "BM_LoadBdf", env),
                  lambda: mne.io.read_raw_bdf(os.path.join(data, "bench.bdf"), preload=True, verbose="error"),
                  "mne read_raw_bdf(preload)")
    print(f"load_db peak memory / returned matrix: {load_db.last.get('peak_over_matrix', float('nan')):.3f}")
    p1 = table.rows[1][1]
    p60 = table.rows[2][1]
    print(f"poll near end, 60 min / 1 min database: {p60 / p1:.2f}")


if __name__ == "__main__":
    main()
