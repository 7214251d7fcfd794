"""Polyphase resampling against scipy.signal.resample_poly, FFT resampling against mne.filter.resample."""
from math import gcd

import mne
import numpy as np
from scipy import signal

import dsp_driver as drv

mne.set_log_level("ERROR")
RNG = np.random.default_rng(23)

# (up, down, n_channels, n_samples)
POLY_CASES = [(1, 2, 3, 1000), (2, 1, 1, 333), (3, 2, 4, 500), (250, 500, 2, 1000), (2, 5, 5, 1001), (7, 3, 1, 64)]


def test_polyphase_matches_resample_poly():
    xs = [RNG.standard_normal((nc, ns)) for _, _, nc, ns in POLY_CASES]
    res = drv.run([dict(op="resample_poly", up=u, down=d, n_channels=nc, x=x.ravel())
                   for (u, d, nc, _), x in zip(POLY_CASES, xs)])
    for (u, d, nc, ns), x, got in zip(POLY_CASES, xs, res):
        g = gcd(u, d)
        uu, dd = u // g, d // g
        m = max(uu, dd)
        # Our filter is firwin's unscaled Hamming sinc times up: tolerance 1e-15 absolute.
        h = signal.firwin(2 * 10 * m + 1, 1.0 / m, window="hamming", scale=False)
        np.testing.assert_allclose(drv.arr(got["taps"]), h * uu, rtol=0, atol=1e-15)
        # resample_poly with that filter (it multiplies by up itself): 1e-12 relative to the peak.
        want = signal.resample_poly(x, uu, dd, axis=-1, window=h)
        ours = drv.arr(got["y"]).reshape(nc, -1)
        assert ours.shape == want.shape
        np.testing.assert_allclose(ours, want, rtol=0, atol=1e-12 * np.abs(x).max())


# (up, down, n_channels, n_samples)
FFT_CASES = [(250.0, 500.0, 3, 5000), (1.0, 4.0, 1, 10), (100.0, 250.0, 5, 1000), (3.0, 2.0, 2, 777),
             (500.0, 250.0, 1, 1), (1.0, 1.0, 2, 300), (256.0, 1000.0, 1, 12345),
             (2.0, 3.0, 1, 150000),  # an inverse transform of prime length (174763)
             (7.0, 5.0, 2, 100000), (44100.0, 48000.0, 2, 48000)]  # odd lengths with a large prime factor


def test_fft_resample_matches_mne():
    xs = [RNG.standard_normal((nc, ns)) + 2.0 for _, _, nc, ns in FFT_CASES]
    res = drv.run([dict(op="resample_fft", up=u, down=d, n_channels=nc, x=x.ravel())
                   for (u, d, nc, _), x in zip(FFT_CASES, xs)])
    for (u, d, nc, ns), x, got in zip(FFT_CASES, xs, res):
        want = mne.filter.resample(x, up=u, down=d, npad="auto", window="boxcar", pad="reflect_limited")
        ours = drv.arr(got["y"]).reshape(nc, -1)
        assert ours.shape == want.shape, (ours.shape, want.shape)
        # measured 1e-15 relative to the peak (FFT rounding)
        np.testing.assert_allclose(ours, want, rtol=0, atol=1e-14 * np.abs(x).max())
