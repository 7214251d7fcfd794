#!/usr/bin/python3
"""Compares a dumped signal buffer with the rows of a recording database, using NumPy.

usage: compare_buffer.py DB DEVICE_ID N_CHANNELS TIMESTAMPS.f64 SAMPLES.f64
The dump holds the buffer's time stamps and its channels (channel after channel) as raw float64.
Rows whose blobs do not decode are skipped, as the poller steps past them. Prints a JSON report;
exits 0 when the buffer equals the database's samples up to the buffer's last time stamp.
"""
import io
import json
import sqlite3
import sys

import numpy as np


def rows(db, dev):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    ts, data = [], []
    skipped = 0
    for d, t in con.execute('SELECT data, time FROM "data_%s" ORDER BY local_clock ASC' % dev):
        try:
            a = np.load(io.BytesIO(d))
            b = np.load(io.BytesIO(t))
        except Exception:
            skipped += 1
            continue
        data.append(np.asarray(a, dtype=np.float64).reshape(-1, b.size))
        ts.append(b)
    if not ts:
        return np.zeros(0), np.zeros((0, 0)), skipped
    return np.concatenate(ts), np.concatenate(data, axis=1), skipped


def main():
    db, dev, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    bts = np.fromfile(sys.argv[4], dtype=np.float64)
    bs = np.fromfile(sys.argv[5], dtype=np.float64).reshape(n, -1)
    ts, data, skipped = rows(db, dev)
    upto = int(np.searchsorted(ts, bts[-1], side="right")) if bts.size else 0
    ref_ts, ref = ts[:upto], data[:, :upto]
    ok = bts.shape == ref_ts.shape and np.array_equal(bts, ref_ts) and np.array_equal(bs, ref)
    print(json.dumps({"ok": bool(ok), "buffer": int(bts.size), "db_rows_samples": int(ts.size),
                      "compared": int(upto), "skipped_rows": skipped,
                      "first_ts": float(ts[0]) if ts.size else None,
                      "last_ts": float(ts[-1]) if ts.size else None}))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
