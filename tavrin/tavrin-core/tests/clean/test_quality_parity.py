import numpy as np
import pytest
from scipy import signal

from cleanref import make_case, run_cases, read


def _band(f, p, lo, hi):
    m = (f >= lo) & (f <= hi)
    return np.trapz(p[m], f[m]) if m.sum() > 1 else 0.0


def _reference(x, fs, line_freq, scale):
    """The quality index written out with SciPy's Welch and NumPy."""
    x = x * scale
    n = x.shape[1]
    nperseg = max(1, min(n, int(2 * fs)))
    f, p = signal.welch(x, fs, nperseg=nperseg, detrend="constant", scaling="density")
    _, pl = signal.welch(x, fs, nperseg=nperseg, detrend="linear", scaling="density")
    qi, off, main, line = [], [], [], []
    for k in range(x.shape[0]):
        o = np.mean(x[k])
        mn = np.sqrt(_band(f, p[k], 0.5, 40))
        ln = np.sqrt(_band(f, p[k], line_freq - 1, line_freq + 1))
        flat = np.sqrt(_band(f, pl[k], 0.5, 40))
        q = 1.0 if flat < 2 else np.tanh(np.sqrt((o / 2.8e6) ** 2 + (mn / 250) ** 2 + (ln / 100) ** 2))
        qi.append(q), off.append(o), main.append(mn), line.append(ln)
    return np.array(qi), np.array(off), np.array(main), np.array(line)


@pytest.mark.parametrize("fs,n,line", [(250.0, 1250, 50.0), (500.0, 4000, 60.0), (256.0, 300, 50.0)])
def test_quality_index_matches_scipy_welch(tmp_path, fs, n, line):
    rng = np.random.RandomState(int(fs))
    t = np.arange(n) / fs
    x = rng.randn(6, n) * np.array([1, 5, 20, 50, 100, 200])[:, None] * 1e-6
    x += np.array([0, 1, 0, 10, 50, 200])[:, None] * 1e-6 * np.sin(2 * np.pi * line * t)
    x += np.array([0, 0, 1000, 0, 0, 0])[:, None] * 1e-6  # offset
    d = make_case(tmp_path, "q", "quality", {"x": x}, n_ch=6, fs=fs, scale=1e6, line_freq=line)
    assert run_cases(tmp_path, [d]) == ["ok"]
    qi, off, main, ln = _reference(x, fs, line, 1e6)
    # The offset uses NumPy's pairwise summation: bit for bit.
    np.testing.assert_array_equal(read(d, "offset"), off)
    np.testing.assert_allclose(read(d, "main"), main, rtol=1e-9)
    np.testing.assert_allclose(read(d, "line"), ln, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(read(d, "qi"), qi, rtol=1e-9)
