"""Line-noise removal, RANSAC bad channels and interpolation."""
import functools

import numpy as np
import pytest

import tavrin
from helpers import assert_releases_lock, rng_signal

NAMES = ["Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2", "F7", "F8", "T7", "T8", "Cz", "Pz"]
POS = np.array(tavrin.standard_1020_positions(NAMES))


def noisy(n_ch, fs, seconds, f0=50.0, seed=31):
    t = np.arange(int(fs * seconds)) / fs
    x = rng_signal((n_ch, t.size), seed) * 1e-6
    return x + 20e-6 * np.sin(2 * np.pi * f0 * t + np.arange(n_ch)[:, None])


def line_power(x, fs, f0):
    import scipy.signal as ss
    f, p = ss.welch(x, fs, nperseg=int(fs * 2))
    return p[..., np.argmin(abs(f - f0))].mean()


def test_notch_filter_iir_matches_mne():
    import mne
    x = noisy(3, 1000.0, 4)
    y = tavrin.notch_filter_iir(x, 1000.0, 50.0)
    ref = mne.filter.notch_filter(x, 1000.0, 50.0, method="iir", verbose="error",
                                  iir_params=dict(order=4, ftype="butter", output="sos"))
    np.testing.assert_allclose(y, ref, atol=1e-13)
    assert tavrin.notch_filter_iir(x[0], 1000.0, 50.0).shape == (x.shape[1],)


@pytest.mark.parametrize("fn,args", [
    ("dss_line", (250.0, 50.0)), ("notch_spectrum_fit", (250.0, 50.0)), ("notch_filter_iir", (250.0, 50.0)),
    ("remove_line_noise", (250.0, 50.0)),
])
def test_line_noise_functions_remove_the_line(fn, args):
    x = noisy(12, 250.0, 20)
    y = getattr(tavrin, fn)(x, *args)
    assert y.shape == x.shape
    assert line_power(y, 250.0, 50.0) < 0.05 * line_power(x, 250.0, 50.0)
    keep = x.copy()
    getattr(tavrin, fn)(x, *args)
    np.testing.assert_array_equal(x, keep)


def test_dss_line_default_block_size():
    x = noisy(12, 250.0, 30)
    np.testing.assert_array_equal(tavrin.dss_line(x, 250.0, 50.0), tavrin.dss_line(x, 250.0, 50.0, blocksize=2500))
    np.testing.assert_array_equal(tavrin.dss_line(x, 250.9, 50.0), tavrin.dss_line(x, 250.9, 50.0, blocksize=2509))


def test_remove_line_noise_pipeline_choice():
    x9 = noisy(9, 250.0, 20)
    np.testing.assert_array_equal(tavrin.remove_line_noise(x9, 250.0, 50.0),
                                  tavrin.notch_spectrum_fit(x9, 250.0, 50.0))
    x10 = noisy(10, 500.0, 20)
    zap = tavrin.dss_line(x10, 500.0, 50.0, 4, 5000)
    np.testing.assert_array_equal(tavrin.remove_line_noise(x10, 500.0, 50.0), tavrin.notch_spectrum_fit(zap, 500.0, 50.0))
    x10 = noisy(10, 500.5, 20)
    np.testing.assert_array_equal(tavrin.remove_line_noise(x10, 500.5, 50.0, notch_width=3.0),
                                  tavrin.notch_filter_iir(x10, 500.5, 50.0))
    for lf in (None, 0.0, float("nan")):
        np.testing.assert_array_equal(tavrin.remove_line_noise(x9, 250.0, lf), tavrin.remove_line_noise(x9, 250.0, 50.0))


@pytest.mark.parametrize("args,message", [
    ((100.0, 60.0), "Invalid parameter: line frequency 60 must be below Nyquist (50)"),
    ((0.0, 50.0), "Invalid sampling rate: 0 (must be > 0)"),
    ((0.0, None), "Invalid sampling rate: 0 (must be > 0)"),
])
def test_remove_line_noise_failures(args, message):
    with pytest.raises(ValueError) as e:
        tavrin.remove_line_noise(noisy(3, 100.0, 5), *args)
    assert str(e.value) == message


def test_a_single_nan_sample_is_named_as_the_reason_zapline_fails():
    x10 = noisy(10, 250.0, 20)
    x10[3, 1234] = np.nan
    for call in (lambda: tavrin.remove_line_noise(x10, 250.0, 50.0), lambda: tavrin.dss_line(x10, 250.0, 50.0)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "Invalid parameter: ZapLine: input contains non-finite values (NaN or +/-inf)"


def test_notch_failures_carry_library_text():
    with pytest.raises(ValueError, match=r"^Invalid parameter: notch frequency -1 must be positive"):
        tavrin.notch_filter_iir(noisy(2, 250.0, 2), 250.0, -1.0)
    with pytest.raises(ValueError, match=r"^Invalid parameter: line frequency 200 must be in \(0, fs/2\)"):
        tavrin.notch_spectrum_fit(noisy(2, 250.0, 2), 250.0, 200.0)


# --- RANSAC --------------------------------------------------------------------------------------

def ransac_data():
    fs = 250.0
    rng = np.random.default_rng(41)
    t = np.arange(int(fs * 30)) / fs
    sources = np.vstack([np.sin(2 * np.pi * f * t + rng.random() * 6) for f in (6.0, 10.0, 13.0)])
    mix = rng.standard_normal((len(NAMES), 3))
    x = (mix @ sources + 0.05 * rng.standard_normal((len(NAMES), t.size))) * 1e-5
    x[5] = rng.standard_normal(t.size) * 5e-5  # C4: uncorrelated with its neighbours
    return x, fs


def test_ransac_finds_the_noisy_channel():
    x, fs = ransac_data()
    bad = tavrin.find_bad_by_ransac(x, fs, POS)
    assert bad == sorted(bad) and 5 in bad and all(type(i) is int for i in bad)
    corr = tavrin.find_bad_by_ransac_correlations(x, fs, POS, seed=1337)
    assert corr.ndim == 2 and corr.shape[1] == len(NAMES)
    assert tavrin.find_bad_by_ransac(x, fs, POS, channel_wise=np.bool_(True), do_detrend=False) is not None


@pytest.mark.parametrize("fn", ["find_bad_by_ransac", "find_bad_by_ransac_correlations"])
def test_ransac_argument_checks(fn):
    x, fs = ransac_data()
    f = getattr(tavrin, fn)
    with pytest.raises(ValueError) as e:
        f(x[0], fs, POS)
    assert str(e.value) == f"Expected 2D array (n_channels, n_samples), got shape [{x.shape[1]}]"
    with pytest.raises(ValueError) as e:
        f(x, fs, POS[:, :2])
    assert str(e.value) == "positions must have shape (n_channels, 3) = (16, 3)"
    with pytest.raises(OverflowError):
        f(x, fs, POS, seed=2 ** 32)
    with pytest.raises(TypeError, match=r"^argument 'channel_wise': "):
        f(x, fs, POS, channel_wise=1)
    with pytest.raises(ValueError, match="too large"):
        f(x, fs, POS, n_samples=2 ** 62)


def test_ransac_too_few_channels_is_oserror():
    x, fs = ransac_data()
    with pytest.raises(OSError) as e:
        tavrin.find_bad_by_ransac(x[:3], fs, POS[:3])
    assert not str(e.value).startswith("Invalid")
    assert "RANSAC" in str(e.value)


def test_ransac_releases_the_lock():
    x, fs = ransac_data()
    assert_releases_lock(lambda k: functools.partial(tavrin.find_bad_by_ransac, x, fs, POS, n_samples=25 * k))


# --- interpolation -------------------------------------------------------------------------------

def test_interpolate_bad_channels_matches_the_matrix():
    x, _ = ransac_data()
    bad = [5, 9]
    y = tavrin.interpolate_bad_channels(x, POS, bad)
    good = [i for i in range(len(NAMES)) if i not in bad]
    np.testing.assert_array_equal(y[good], x[good])
    m = tavrin.make_interpolation_matrix(POS[good], POS[bad])
    np.testing.assert_allclose(y[bad], m @ x[good], rtol=1e-9, atol=1e-18)
    np.testing.assert_array_equal(tavrin.interpolate_bad_channels(x, POS, []), x)


def test_interpolate_bad_channels_failures():
    x, _ = ransac_data()
    with pytest.raises(ValueError) as e:
        tavrin.interpolate_bad_channels(x, POS[:, :2], [1])
    assert str(e.value) == "positions must have shape (n_channels, 3) = (16, 3)"
    with pytest.raises(ValueError, match="^Invalid parameter: cannot interpolate: no good channels remain"):
        tavrin.interpolate_bad_channels(x, POS, list(range(16)))
    with pytest.raises(ValueError, match="^Invalid parameter: bad channel index 16 out of range for 16 channels"):
        tavrin.interpolate_bad_channels(x, POS, [16])
    with pytest.raises(TypeError, match=r"^argument 'bad': "):
        tavrin.interpolate_bad_channels(x, POS, "1")
    with pytest.raises(OverflowError):
        tavrin.interpolate_bad_channels(x, POS, [-1])
