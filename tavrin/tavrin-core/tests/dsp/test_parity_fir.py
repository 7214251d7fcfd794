"""FIR design and zero-phase FIR filtering against MNE's create_filter / filter_data."""
import mne
import numpy as np
import pytest

import dsp_driver as drv

mne.set_log_level("ERROR")
RNG = np.random.default_rng(5)

# (srate, l_freq, h_freq, l_trans, h_trans, filter_length, n_channels, n_samples)
FIR_CASES = [
    (250.0, 1.0, 40.0, None, None, None, 3, 2000),
    (500.0, 1.0, 45.0, None, None, None, 5, 3000),
    (250.0, 0.5, None, None, None, None, 2, 4000),
    (250.0, None, 30.0, None, None, None, 1, 1000),
    (250.0, 52.0, 48.0, 2.0, 2.0, None, 2, 2500),
    (1000.0, 8.0, 12.0, 2.0, 3.0, None, 4, 3000),
    (250.0, 1.0, 40.0, None, None, 1001, 2, 1500),
    (250.0, 1.0, 40.0, None, None, None, 2, 300),  # rows shorter than the taps
    (250.0, None, 120.0, None, None, None, 1, 800),  # stop edge at Nyquist
]


def _mne_kwargs(l, h, lt, ht, fl):
    return dict(l_trans_bandwidth="auto" if lt is None else lt, h_trans_bandwidth="auto" if ht is None else ht,
                filter_length="auto" if fl is None else fl, method="fir", phase="zero",
                fir_window="hamming", fir_design="firwin")


def test_fir_matches_mne():
    cases, datas = [], []
    for srate, l, h, lt, ht, fl, nc, ns in FIR_CASES:
        x = RNG.standard_normal((nc, ns)) + np.linspace(0, 3, ns)
        datas.append(x)
        cases.append(dict(op="fir", srate=srate, l_freq=l, h_freq=h, l_trans=lt, h_trans=ht, filter_length=fl,
                          x=x.ravel(), n_channels=nc))
    for (srate, l, h, lt, ht, fl, nc, ns), x, got in zip(FIR_CASES, datas, drv.run(cases)):
        assert "error" not in got, got
        want = mne.filter.create_filter(x, srate, l, h, **_mne_kwargs(l, h, lt, ht, fl))
        # Taps: same length, values to 1e-15 absolute.
        np.testing.assert_allclose(drv.arr(got["taps"]), want, rtol=0, atol=1e-15)
        y = mne.filter.filter_data(x, srate, l, h, pad="reflect_limited", **_mne_kwargs(l, h, lt, ht, fl))
        # Filtered data: 1e-12 relative to the data's peak (FFT rounding).
        np.testing.assert_allclose(drv.arr(got["y"]).reshape(nc, ns), y, rtol=0, atol=1e-12 * np.abs(x).max())
