#!/usr/bin/python3
"""Benchmark inputs: make_bench_data.py OUTDIR. Skips files that already exist.

load.db       64 channels x 500 Hz x 10 min, 0.1 s chunks (C and Fortran order alternating)
load_250.db   the same in 250-sample rows, without the local_clock index
load_10.db    the same in 10-sample rows (as the backend stand-in writes)
poll_1.db     8 channels x 500 Hz x 1 min, 0.1 s chunks
poll_60.db    8 channels x 500 Hz x 60 min, 0.1 s chunks
bench.fif     64 channels x 500 Hz x 10 min, written by MNE (single precision)
bench.bdf     64 channels + Status x 500 Hz x 10 min
"""
import io
import os
import sqlite3
import sys

import numpy as np


def npy(arr):
    b = io.BytesIO()
    np.save(b, arr, allow_pickle=False)
    return b.getvalue()


def make_db(path, nch, minutes, srate=500, chunk=50, index=True):
    if os.path.exists(path):
        return
    rng = np.random.default_rng(1)
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    con.execute("PRAGMA journal_mode=WAL")
    names = ",".join(f"CH{i + 1}" for i in range(nch))
    con.execute("CREATE TABLE meta_dev (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT)")
    con.execute("INSERT INTO meta_dev VALUES (?,?,?,?,?)", (names, ",".join(["eeg"] * nch), ",".join(["uV"] * nch),
                                                            float(srate), "Bench_dev"))
    con.execute("CREATE TABLE data_dev (data BLOB, time BLOB, local_clock REAL)")
    if index:
        con.execute("CREATE INDEX data_dev_lc ON data_dev (local_clock)")
    rows = minutes * 60 * srate // chunk
    block = rng.standard_normal((nch, chunk * 100))
    with con:
        for r in range(rows):
            c = block[:, (r % 100) * chunk:(r % 100 + 1) * chunk]
            arr = np.asfortranarray(c) if r % 2 else np.ascontiguousarray(c)
            t = (r * chunk + np.arange(chunk)) / srate
            con.execute("INSERT INTO data_dev VALUES (?,?,?)", (npy(arr), npy(t), 1.0 + r * 0.1))
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    os.replace(tmp, path)


def make_fif(path):
    if os.path.exists(path):
        return
    import mne
    rng = np.random.default_rng(2)
    info = mne.create_info([f"EEG{i:03d}" for i in range(64)], 500.0, "eeg")
    raw = mne.io.RawArray(rng.standard_normal((64, 500 * 600)) * 1e-5, info, verbose="error")
    raw.save(path, fmt="single", overwrite=True, verbose="error")


def make_bdf(path):
    if os.path.exists(path):
        return
    rng = np.random.default_rng(3)
    ns, spr, nrec = 65, 500, 600

    def f(vals, w):
        return b"".join(str(v).encode()[:w].ljust(w, b" ") for v in vals)
    h = b"\xffBIOSEMI" + f(["p"], 80) + f(["r"], 80) + f(["01.01.24"], 8) + f(["10.00.00"], 8)
    h += f([256 * (ns + 1)], 8) + f(["24BIT"], 44) + f([nrec], 8) + f([1], 8) + f([ns], 4)
    labels = [f"EEG{i:03d}" for i in range(64)] + ["Status"]
    h += f(labels, 16) + f(["t"] * ns, 80) + f(["uV"] * ns, 8) + f([-262144] * ns, 8) + f([262143] * ns, 8)
    h += f([-8388608] * ns, 8) + f([8388607] * ns, 8) + f(["pf"] * ns, 80) + f([spr] * ns, 8) + f([""] * ns, 32)
    dig = rng.integers(-8388608, 8388607, (nrec, ns, spr), dtype=np.int32)
    dig[:, -1, :] = 0
    b = dig.astype("<i4").view(np.uint8).reshape(nrec, ns, spr, 4)[..., :3]
    with open(path, "wb") as fh:
        fh.write(h)
        fh.write(np.ascontiguousarray(b).tobytes())


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    make_db(os.path.join(out, "load.db"), 64, 10)
    make_db(os.path.join(out, "load_250.db"), 64, 10, chunk=250, index=False)
    make_db(os.path.join(out, "load_10.db"), 64, 10, chunk=10)
    make_db(os.path.join(out, "poll_1.db"), 8, 1)
    make_db(os.path.join(out, "poll_60.db"), 8, 60)
    make_fif(os.path.join(out, "bench.fif"))
    make_bdf(os.path.join(out, "bench.bdf"))


if __name__ == "__main__":
    main()
