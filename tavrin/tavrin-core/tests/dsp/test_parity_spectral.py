"""Welch spectra and DPSS tapers against SciPy."""
import numpy as np
import pytest
from scipy import signal

import dsp_driver as drv

RNG = np.random.default_rng(11)
X = RNG.standard_normal(3001) + np.sin(np.arange(3001) * 0.3)

# (len, fs, nperseg, noverlap, detrend, scaling)
WELCH_CASES = [
    (1000, 250.0, 256, None, "constant", "density"),
    (3001, 500.0, 1000, None, "constant", "density"),
    (3001, 250.0, 501, 100, "linear", "density"),
    (2000, 250.0, 128, 127, "none", "spectrum"),
    (700, 100.0, 64, 0, "linear", "spectrum"),
    (300, 250.0, 1000, None, "constant", "density"),  # nperseg clamped to the signal
    (257, 250.0, 257, None, "constant", "density"),   # odd length
]


def test_welch_matches_scipy():
    cases = [dict(op="welch", x=X[:n], fs=fs, nperseg=nps, noverlap=nov, detrend=d, scaling=s)
             for n, fs, nps, nov, d, s in WELCH_CASES]
    for (n, fs, nps, nov, d, s), got in zip(WELCH_CASES, drv.run(cases)):
        f, p = signal.welch(X[:n], fs=fs, nperseg=min(nps, n), noverlap=nov,
                            detrend=False if d == "none" else d, scaling=s)
        # Frequencies exact to 1 ulp-ish; power to 1e-12 relative to its peak.
        np.testing.assert_allclose(drv.arr(got["f"]), f, rtol=1e-15, atol=0)
        np.testing.assert_allclose(drv.arr(got["p"]), p, rtol=0, atol=1e-12 * p.max())
        # Band power: sqrt of the trapezoid over [1, 40] Hz of welch(nperseg=2 fs), tolerance 1e-12 rel.
        f2, p2 = signal.welch(X[:n], fs=fs, nperseg=min(n, int(2 * fs)))
        band = (f2 >= 1) & (f2 <= 40)
        want = np.sqrt(np.trapz(p2[band], f2[band])) if band.sum() > 1 else 0.0
        assert got["bandpower"] == pytest.approx(want, rel=1e-12)


# (n, NW, K)
DPSS_CASES = [(16, 2.0, 3), (100, 4.0, 8), (257, 3.5, 6), (1000, 4.0, 8), (2500, 4.0, 7), (4, 1.0, 10)]


def test_dpss_matches_scipy():
    res = drv.run([dict(op="dpss", n=n, nw=nw, k=k) for n, nw, k in DPSS_CASES])
    for (n, nw, k), got in zip(DPSS_CASES, res):
        ours = np.array(got["tapers"])
        kk = min(k, n + 1)
        # scipy's periodic tapers (sym=False) are L2-normalised at length n + 1 and truncated.
        ref = signal.windows.dpss(n, nw, Kmax=min(kk, n), sym=False)
        ref = np.atleast_2d(ref)
        assert ours.shape == (kk, n)
        # Tolerance 1e-9 absolute (eigenvectors from LAPACK vs our inverse iteration).
        np.testing.assert_allclose(ours[: ref.shape[0]], ref, rtol=0, atol=1e-9)
