"""Runs the C++ parity driver (the gtest Driver.Run) on a list of cases and returns its results."""
import json
import os
import pathlib
import subprocess
import tempfile

import numpy as np


def _executable():
    default = pathlib.Path(__file__).resolve().parents[4] / "build"
    binary = pathlib.Path(os.environ.get("PLEXA_BINARY_DIR") or default)
    cand = binary / "tavrin" / "tavrin-core" / "tavrin_dsp_tests"
    if cand.exists():
        return cand
    found = sorted(binary.rglob("tavrin_dsp_tests"))
    if not found:
        raise FileNotFoundError("tavrin_dsp_tests not built under %s" % binary)
    return found[0]


def _plain(v):
    if isinstance(v, np.ndarray):
        return [None if np.isnan(x) else float(x) for x in v.ravel()] if v.dtype.kind == "f" else v.tolist()
    if isinstance(v, (np.floating,)):
        return float(v)
    if isinstance(v, (np.integer,)):
        return int(v)
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [_plain(x) for x in v]
    return v


def run(cases):
    """cases: list of dicts with an "op" key; returns one result dict per case."""
    with tempfile.TemporaryDirectory() as tmp:
        inp = pathlib.Path(tmp) / "cases.json"
        out = pathlib.Path(tmp) / "results.json"
        inp.write_text(json.dumps([_plain(c) for c in cases]))
        env = dict(os.environ, TAVRIN_DSP_CASES=str(inp), TAVRIN_DSP_OUT=str(out))
        proc = subprocess.run([str(_executable()), "--gtest_filter=Driver.Run"], env=env,
                              capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        return json.loads(out.read_text())


def arr(v):
    return np.array([np.nan if x is None else x for x in v], dtype=float)
