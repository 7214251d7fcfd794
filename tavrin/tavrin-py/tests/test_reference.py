"""The module against the C++ library itself: the same samples in, the same values out, bit for bit,
whatever the memory layout of the caller's array."""
import os
import subprocess

import numpy as np
import pytest

import tavrin
from helpers import rng_signal


def reference_binary():
    path = os.environ.get("TAVRIN_PY_REFERENCE")
    if not path:
        path = os.path.join(os.path.dirname(tavrin.__file__), "..", "tavrin", "tavrin-py", "tavrin_py_reference")
    if not os.path.exists(path):
        pytest.skip("tavrin_py_reference is not built")
    return path


def library(fn, x, tmp_path):
    x = np.ascontiguousarray(x, dtype="<f8")
    src, dst = tmp_path / "in.f64", tmp_path / "out.f64"
    x.tofile(src)
    subprocess.run([reference_binary(), fn, str(src), str(x.shape[0]), str(x.shape[1]), str(dst)], check=True)
    return np.fromfile(dst, dtype="<f8")


def line_block():
    t = np.arange(5000) / 250.0
    x = rng_signal((11, 5000), 81) * 10 + 30 * np.sin(2 * np.pi * 50 * t)
    x[3, 2000:2100] += 300
    return x


CASES = [
    ("atar", lambda x: tavrin.atar(x)),
    ("dss_line", lambda x: tavrin.dss_line(x, 250.0, 50.0)),
    ("notch_spectrum_fit", lambda x: tavrin.notch_spectrum_fit(x, 250.0, 50.0)),
    ("ema", lambda x: tavrin.ema(x, 0.3)),
    ("poly_detrend", lambda x: tavrin.poly_detrend(x, [1, 4], 250)),
    ("compute_qi", lambda x: tavrin.compute_qi(x, 250.0)[0]),
]


@pytest.mark.parametrize("fn,call", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("layout", ["c", "fortran", "strided"])
def test_module_equals_library(fn, call, layout, tmp_path):
    x = line_block()
    expect = library(fn, x, tmp_path)
    if layout == "fortran":
        arg = np.asfortranarray(x)
    elif layout == "strided":
        big = np.zeros((x.shape[0] * 2, x.shape[1]))
        big[::2] = x
        arg = big[::2]
    else:
        arg = x
    got = call(arg)
    np.testing.assert_array_equal(got.ravel(), expect)
