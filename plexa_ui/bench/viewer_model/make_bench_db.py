#!/usr/bin/python3
"""A recording database for the file-load benchmark, written as the acquisition backend writes
one: 64 EEG channels at 500 Hz, one row per second (channels x samples float64 .npy blobs).

usage: make_bench_db.py OUT.db MINUTES
"""
import io
import os
import sqlite3
import sys

import numpy as np

out, minutes = sys.argv[1], float(sys.argv[2])
ch, rate = 64, 500
if os.path.exists(out):
    os.remove(out)
con = sqlite3.connect(out)
names = ",".join(f"E{i + 1}" for i in range(ch))
con.execute('CREATE TABLE "meta_BENCH" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT, metadata TEXT)')
con.execute('CREATE TABLE "data_BENCH" (data BLOB, time BLOB, local_clock REAL)')
con.execute('INSERT INTO "meta_BENCH" VALUES (?,?,?,?,?,?)', (names, ",".join(["eeg"] * ch), ",".join(["uV"] * ch), float(rate), "BENCH", None))
rng = np.random.default_rng(1)
block = rng.standard_normal((ch, rate)) * 20.0


def npy(a):
    buf = io.BytesIO()
    np.save(buf, a, allow_pickle=False)
    return buf.getvalue()


for s in range(int(minutes * 60)):
    t = 1000.0 + s + np.arange(rate) / rate
    con.execute('INSERT INTO "data_BENCH" VALUES (?,?,?)', (npy(block + s), npy(t), 5000.0 + s))
con.commit()
con.close()
