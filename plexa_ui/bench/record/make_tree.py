#!/usr/bin/python3
"""Recording trees for the Record/Convert benchmarks.

  make_tree.py recent ROOT N        N small recording databases in subject/session folders
  make_tree.py flat ROOT N          N small databases in one folder tree (convert scan)
  make_tree.py big DB CH SECS SF    one database of CH channels (+ streaming), SECS seconds at SF Hz,
                                    one-second chunks, about 1 % of the samples dropped
"""
import io
import os
import sqlite3
import sys

import numpy as np


def npy(a):
    b = io.BytesIO()
    np.save(b, a, allow_pickle=False)
    return b.getvalue()


def small_db(path, rows=4, ch=8, sf=250.0):
    con = sqlite3.connect(path)
    names = ["C%d" % i for i in range(ch)] + ["streaming"]
    con.execute('CREATE TABLE "meta_DEV1" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, id TEXT, '
                'metadata TEXT)')
    con.execute('CREATE TABLE "data_DEV1" (data BLOB, time BLOB, local_clock REAL)')
    con.execute('INSERT INTO "meta_DEV1" VALUES (?,?,?,?,?,?)',
                (",".join(names), ",".join(["EEG"] * ch + ["misc"]), ",".join(["uV"] * (ch + 1)), sf, "Model_DEV1",
                 '{"corvana":{"template_name":"template_orven"},"reference":"Cz"}'))
    for r in range(rows):
        d = np.ones((ch + 1, 25))
        con.execute('INSERT INTO "data_DEV1" VALUES (?,?,?)', (npy(d), npy(np.arange(25) / sf + r * 0.1), float(r)))
    con.commit()
    con.close()


def main():
    kind = sys.argv[1]
    if kind in ("recent", "flat"):
        root, n = sys.argv[2], int(sys.argv[3])
        for i in range(n):
            if kind == "recent":
                d = os.path.join(root, "sub-%03d" % (i % 40), "ses-%03d" % (i % 5 + 1))
                name = "subj-%d_ses-S%03d_task-rest_run-%03d_20240101_101500_eeg.db" % (i % 40, i % 5 + 1, i)
            else:
                d = os.path.join(root, "g%02d" % (i % 50), "h%02d" % (i % 7))
                name = "rec%05d.db" % i
            os.makedirs(d, exist_ok=True)
            small_db(os.path.join(d, name))
            os.utime(os.path.join(d, name), (1.7e9 + i, 1.7e9 + i))
    elif kind == "big":
        path, ch, secs, sf = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
        con = sqlite3.connect(path)
        names = ["C%d" % i for i in range(ch)] + ["streaming"]
        con.execute('CREATE TABLE "meta_DEV1" (channels TEXT, channels_type TEXT, channels_unit TEXT, sf REAL, '
                    'id TEXT, metadata TEXT)')
        con.execute('CREATE TABLE "data_DEV1" (data BLOB, time BLOB, local_clock REAL)')
        # As the backend writes it: readers walk the rows in local_clock order through this index.
        con.execute('CREATE INDEX "idx_data_DEV1_local_clock" ON "data_DEV1" (local_clock)')
        con.execute('INSERT INTO "meta_DEV1" VALUES (?,?,?,?,?,?)',
                    (",".join(names), ",".join(["EEG"] * (ch + 1)), ",".join(["uV"] * (ch + 1)), sf, "M_DEV1", None))
        k = int(sf)
        rng = np.random.default_rng(1)
        base = rng.standard_normal((ch + 1, k))
        drops = 0
        for s in range(secs):
            d = base.copy()
            d[ch] = 1.0
            if s % 10 == 3:
                d[ch, 100:100 + k // 10] = 0.0
                drops += 1
            con.execute('INSERT INTO "data_DEV1" VALUES (?,?,?)', (npy(d), npy(np.arange(k) / sf + s), float(s)))
            if s % 200 == 0:
                con.commit()
        con.commit()
        con.close()
        print(drops)


if __name__ == "__main__":
    main()
