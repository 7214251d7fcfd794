import numpy as np
import mne
import pytest

from cleanref import make_case, run_cases, read

mne.set_log_level("ERROR")


def _signal(n_ch, n_t, srate, line, seed=0):
    rng = np.random.RandomState(seed)
    t = np.arange(n_t) / srate
    x = rng.randn(n_ch, n_t) * 5e-6
    x += 20e-6 * np.sin(2 * np.pi * line * t + rng.uniform(0, 6, (n_ch, 1)))
    x += 3e-6 * np.sin(2 * np.pi * 10 * t)
    return x


IIR_CASES = [
    dict(srate=1000.0, freq=50.0, width=None, trans=1.0, n_ch=5, n_t=8000),
    dict(srate=250.0, freq=60.0, width=2.0, trans=1.0, n_ch=2, n_t=3000),
    dict(srate=512.0, freq=50.0, width=0.0, trans=2.0, n_ch=1, n_t=700),  # short: padding capped at n-1
]


@pytest.mark.parametrize("c", IIR_CASES, ids=lambda c: f"{c['srate']}-{c['freq']}-{c['width']}-{c['n_t']}")
def test_iir_notch_matches_mne(tmp_path, c):
    x = _signal(c["n_ch"], c["n_t"], c["srate"], c["freq"])
    params = dict(n_ch=c["n_ch"], srate=c["srate"], freq=c["freq"], trans=c["trans"])
    if c["width"] is not None:
        params["notch_width"] = c["width"]
    d = make_case(tmp_path, "n", "notch_iir", {"x": x}, **params)
    assert run_cases(tmp_path, [d]) == ["ok"]
    want = mne.filter.notch_filter(x, c["srate"], c["freq"], notch_widths=c["width"], trans_bandwidth=c["trans"],
                                   method="iir")
    got = read(d).reshape(x.shape)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.abs(x).max())


FIT_CASES = [
    dict(srate=250.0, freq=50.0, width=0.2, n_ch=3, n_t=15000),
    dict(srate=250.0, freq=60.0, width=1.0, n_ch=2, n_t=15300),  # longer last segment
    dict(srate=500.0, freq=50.0, width=0.0, n_ch=1, n_t=12000),
]


@pytest.mark.parametrize("c", FIT_CASES, ids=lambda c: f"{c['srate']}-{c['freq']}-{c['width']}-{c['n_t']}")
def test_spectrum_fit_matches_mne(tmp_path, c):
    x = _signal(c["n_ch"], c["n_t"], c["srate"], c["freq"], seed=4)
    d = make_case(tmp_path, "f", "spectrum_fit", {"x": x}, n_ch=c["n_ch"], srate=c["srate"], freq=c["freq"],
                  notch_width=c["width"])
    assert run_cases(tmp_path, [d]) == ["ok"]
    want = mne.filter.notch_filter(x, c["srate"], c["freq"], notch_widths=c["width"], method="spectrum_fit",
                                   filter_length="10s", p_value=1.0)
    got = read(d).reshape(x.shape)
    # measured 2e-12 of the peak: a change of summation order or precision shows
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-11 * np.abs(x).max())
