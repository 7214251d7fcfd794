"""Runs cases through the C++ parity driver (tavrin_clean_tests, Driver.*)."""
import os
import pathlib
import subprocess

import numpy as np

EXE = pathlib.Path(os.environ.get("PLEXA_BINARY_DIR", "")) / "tavrin" / "tavrin-core" / "tavrin_clean_tests"


def make_case(root, name, op, arrays=None, **params):
    d = pathlib.Path(root) / name
    d.mkdir(parents=True, exist_ok=True)
    for k, v in (arrays or {}).items():
        np.ascontiguousarray(v, dtype=np.float64).tofile(d / f"{k}.f64")
    lines = [f"op={op}"] + [f"{k}={v!r}" if isinstance(v, float) else f"{k}={v}" for k, v in params.items()]
    (d / "params.txt").write_text("\n".join(lines) + "\n")
    return d


def run_cases(root, dirs):
    listing = pathlib.Path(root) / "cases.txt"
    listing.write_text("\n".join(str(d) for d in dirs) + "\n")
    env = dict(os.environ, TAVRIN_CLEAN_CASES=str(listing))
    subprocess.run([str(EXE), "--gtest_filter=Driver.*"], env=env, check=True, capture_output=True)
    out = []
    for d in dirs:
        status = (d / "status.txt").read_text()
        out.append(status)
    return out


def read(d, name="out"):
    return np.fromfile(pathlib.Path(d) / f"{name}.f64", dtype=np.float64)
