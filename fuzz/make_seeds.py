#!/usr/bin/python3
"""Small valid inputs for each fuzz target: make_seeds.py OUTDIR (one subdirectory per target)."""
import io
import os
import struct
import sys

import numpy as np

out = sys.argv[1]


def put(target, name, blob):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob)


def npy(arr, version=(1, 0)):
    b = io.BytesIO()
    np.lib.format.write_array(b, arr, version=version, allow_pickle=False)
    return b.getvalue()


put("npy_float", "c", npy(np.arange(6.0).reshape(2, 3)))
put("npy_float", "f", npy(np.asfortranarray(np.arange(6.0).reshape(2, 3)), (2, 0)))
put("npy_float", "be", npy(np.arange(3.0).astype(">f8")))
put("npy_string", "u", npy(np.array(["ab", "c"])))
put("npy_string", "s", npy(np.array([[b"x"], [b"yz"]]), (3, 0)))


def tag(kind, typ, payload, nxt=0):
    return struct.pack(">iiii", kind, typ, len(payload), nxt) + payload


ch = struct.pack(">iiiffi", 1, 1, 2, 1.0, 1.0, 1) + b"\0" * 48 + struct.pack(">ii", 107, 0) + b"Cz".ljust(16, b"\0")
fif = (tag(100, 31, struct.pack(">i", 0x10001) + b"\0" * 16) + tag(101, 3, struct.pack(">i", -1)) +
       tag(104, 3, struct.pack(">i", 100)) + tag(104, 3, struct.pack(">i", 101)) + tag(200, 3, struct.pack(">i", 1)) +
       tag(201, 4, struct.pack(">f", 100.0)) + tag(203, 30, ch) + tag(105, 3, struct.pack(">i", 101)) +
       tag(104, 3, struct.pack(">i", 102)) + tag(300, 4, struct.pack(">4f", 1, 2, 3, 4)) +
       tag(105, 3, struct.pack(">i", 102)) + tag(104, 3, struct.pack(">i", 3810)) +
       tag(3568, 4, struct.pack(">f", 0.5)) + tag(3569, 4, struct.pack(">f", 1.0)) + tag(206, 10, b"a") +
       tag(105, 3, struct.pack(">i", 3810)) + tag(104, 3, struct.pack(">i", 115)) +
       tag(601, 3, struct.pack(">3i", 1, 0, 5)) + tag(105, 3, struct.pack(">i", 115)) +
       tag(105, 3, struct.pack(">i", 100), -1))
put("fif", "raw", fif)


def f(s, w):
    return str(s).encode()[:w].ljust(w, b" ")


ns, spr = 2, 2
h = b"\xffBIOSEMI" + f("p", 80) + f("r", 80) + f("01.01.24", 8) + f("10.00.00", 8) + f(256 * (ns + 1), 8)
h += f("", 44) + f(2, 8) + f(1, 8) + f(ns, 4)
for vals, w in ((["A1", "Status"], 16), (["t"] * ns, 80), (["uV", "-"], 8), (["-100"] * ns, 8), (["100"] * ns, 8),
                (["-8388608"] * ns, 8), (["8388607"] * ns, 8), (["pf"] * ns, 80), ([spr] * ns, 8), ([""] * ns, 32)):
    h += b"".join(f(v, w) for v in vals)
put("bdf", "two", h + bytes([1, 0, 0, 0xFF, 0xFF, 0xFF, 5, 0, 0, 5, 0, 0] * 2))
