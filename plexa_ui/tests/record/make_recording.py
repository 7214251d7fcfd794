#!/usr/bin/python3
"""Writes a recording database the way the acquisition backend does and prints what NumPy counts.

  make_recording.py SPEC.json DB

SPEC: {"devices": [{"id": "...", "sf": 250.0, "channels": ["Fp1", " Streaming "], "order": "C"|"F",
        "chunks": [[streaming values of each chunk], ...], "model": "...", "montage": {...}}]}
Prints {"episodes": n, "dropped": n, "lost_secs": x, "counted": bool} summed over the devices with a
streaming channel and sf > 0, the state of a device carrying across its chunks.
"""
import io
import json
import sqlite3
import sys

import numpy as np


def npy(arr):
    buf = io.BytesIO()
    np.save(buf, arr, allow_pickle=False)
    return buf.getvalue()


def main():
    spec = json.load(open(sys.argv[1]))
    con = sqlite3.connect(sys.argv[2])
    con.execute("PRAGMA journal_mode=WAL")
    total = {"episodes": 0, "dropped": 0, "lost_secs": 0.0, "counted": False}
    clock = 1000.0
    for dev in spec["devices"]:
        did, sf, names = dev["id"], float(dev["sf"]), dev["channels"]
        n = len(names)
        con.execute(f'CREATE TABLE "meta_{did}" (channels TEXT, channels_type TEXT, channels_unit TEXT, '
                    f'sf REAL, id TEXT, metadata TEXT)')
        con.execute(f'CREATE TABLE "data_{did}" (data BLOB, time BLOB, local_clock REAL)')
        meta = None
        if dev.get("montage"):
            meta = json.dumps({"corvana": dev["montage"], "reference": dev["montage"].get("reference")})
        con.execute(f'INSERT INTO "meta_{did}" VALUES (?,?,?,?,?,?)',
                    (",".join(names), ",".join(dev.get("types", ["EEG"] * n)), ",".join(["uV"] * n), sf,
                     dev.get("model", "Model") + "_" + did, meta))
        pos = next((i for i, c in enumerate(names) if c.strip().lower() == "streaming"), None)
        streams = []
        t = 0.0
        # Rows are inserted out of order; readers must follow local_clock.
        rows = []
        for ci, values in enumerate(dev["chunks"]):
            k = len(values)
            data = np.zeros((n, k))
            for c in range(n):
                data[c] = np.sin(np.arange(k) + c)
            if pos is not None:
                data[pos] = np.array(values, dtype=np.float64)
            if dev.get("order", "C") == "F":
                data = np.asfortranarray(data)
            ts = t + np.arange(k) / sf if sf > 0 else np.arange(k, dtype=np.float64)
            t += k / sf if sf > 0 else k
            rows.append((npy(data), npy(ts), clock + ci))
            streams.append(np.array(values, dtype=np.float64))
        for r in reversed(rows):
            con.execute(f'INSERT INTO "data_{did}" VALUES (?,?,?)', r)
        if pos is None or sf <= 0:
            continue
        s = np.concatenate(streams) if streams else np.zeros(0)
        drop = s < 0.5
        prev = np.concatenate([[False], drop[:-1]])
        total["episodes"] += int(np.count_nonzero(drop & ~prev))
        total["dropped"] += int(np.count_nonzero(drop))
        total["lost_secs"] += float(np.count_nonzero(drop)) / sf
        total["counted"] = True
    con.commit()
    con.close()
    print(json.dumps(total))


if __name__ == "__main__":
    main()
