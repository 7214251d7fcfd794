"""IIR Butterworth designs and the seeded generator against SciPy and NumPy."""
import numpy as np
import pytest
from scipy import signal

import dsp_driver as drv

RNG = np.random.default_rng(3)
X = RNG.standard_normal(2000).cumsum() * 0.1 + RNG.standard_normal(2000)

# (kind, order, fs, cutoffs)
BUTTER_CASES = [
    ("lowpass", 1, 250.0, [30.0]),
    ("lowpass", 2, 100.0, [10.0]),
    ("lowpass", 5, 500.0, [40.0]),
    ("highpass", 2, 250.0, [0.5]),
    ("highpass", 3, 500.0, [1.0]),
    ("highpass", 8, 250.0, [20.0]),
    ("bandpass", 2, 250.0, [1.0, 40.0]),
    ("bandpass", 4, 500.0, [1.0, 45.0]),
    ("bandpass", 3, 250.0, [8.0, 12.0]),
    ("bandstop", 2, 250.0, [48.0, 52.0]),
    ("bandstop", 4, 500.0, [45.0, 55.0]),
    ("bandstop", 1, 250.0, [20.0, 60.0]),
    # Odd band designs whose two real poles sort apart (wide bands, or near Nyquist).
    ("bandstop", 3, 250.0, [120.0, 124.9]),
    ("bandstop", 5, 250.0, [10.0, 100.0]),
    ("bandpass", 3, 250.0, [1.0, 120.0]),
    ("bandpass", 5, 500.0, [0.5, 240.0]),
]


@pytest.fixture(scope="module")
def butter_results():
    cases = [dict(op="butter", kind=k, order=n, fs=fs, wn=wn, x=X) for k, n, fs, wn in BUTTER_CASES]
    return drv.run(cases)


@pytest.mark.parametrize("i", range(len(BUTTER_CASES)))
def test_butter_matches_scipy(butter_results, i):
    kind, order, fs, wn = BUTTER_CASES[i]
    got = butter_results[i]
    ref = signal.butter(order, wn if len(wn) > 1 else wn[0], btype=kind, fs=fs, output="sos")
    ours = np.array(got["sos"])
    assert len(ours) == len(ref)
    # Same transfer function: frequency responses agree to 1e-10 (sections are split differently).
    w = np.linspace(0, np.pi, 512)
    _, h_ref = signal.sosfreqz(ref, worN=w)
    _, h_our = signal.sosfreqz(ours, worN=w)
    np.testing.assert_allclose(h_our, h_ref, rtol=0, atol=1e-10)
    # Causal filtering: sosfilt, tolerance 1e-9 relative to the output's peak.
    y = signal.sosfilt(ref, X)
    np.testing.assert_allclose(drv.arr(got["causal"]), y, rtol=0, atol=1e-9 * np.abs(y).max())
    # Zero phase: sosfiltfilt with odd padding of 9 samples per section.
    pad = min(9 * max(len(ours), 1), len(X) - 1)
    z = signal.sosfiltfilt(ref, X, padtype="odd", padlen=pad)
    np.testing.assert_allclose(drv.arr(got["zero"]), z, rtol=0, atol=1e-9 * np.abs(z).max())


MT_SEEDS = [0, 1, 97, 1337, 5489, 2**32 - 1]


def test_mt19937_matches_randomstate():
    res = drv.run([dict(op="mt", seed=s, n_u32=1300, n_f64=700) for s in MT_SEEDS])
    for seed, got in zip(MT_SEEDS, res):
        rs = np.random.RandomState(seed)
        # Exact: raw words of the legacy generator (1300 > two blocks of 624).
        want = rs.randint(0, 2**32, size=1300, dtype=np.uint64)
        np.testing.assert_array_equal(np.array(got["u32"], dtype=np.uint64), want)
        # Exact: doubles of random_sample.
        np.testing.assert_array_equal(np.array(got["f64"]), np.random.RandomState(seed).random_sample(700))


# Short signals: the pad shrinks to N - 1 (pad 3 for 4 samples).
SHORT_CASES = [("lowpass", 2, 250.0, [30.0], 4), ("bandpass", 2, 250.0, [1.0, 40.0], 5),
               ("highpass", 3, 250.0, [2.0], 30), ("bandstop", 2, 250.0, [45.0, 55.0], 19)]


def test_short_zero_phase_matches_scipy():
    res = drv.run([dict(op="butter", kind=k, order=n, fs=fs, wn=wn, x=X[:m]) for k, n, fs, wn, m in SHORT_CASES])
    for (kind, order, fs, wn, m), got in zip(SHORT_CASES, res):
        ref = signal.butter(order, wn if len(wn) > 1 else wn[0], btype=kind, fs=fs, output="sos")
        pad = min(9 * len(got["sos"]), m - 1)
        z = signal.sosfiltfilt(ref, X[:m], padtype="odd", padlen=pad)
        # Tolerance 1e-9 relative to the output's peak.
        np.testing.assert_allclose(drv.arr(got["zero"]), z, rtol=0, atol=1e-9 * np.abs(z).max())
