"""Signal, spectral and filter functions against SciPy/MNE, with their checks and messages."""
import functools
import math
import re

import numpy as np
import pytest
import scipy.signal as ss

import tavrin
from helpers import assert_keeps_lock, assert_releases_lock, rng_signal

X2 = rng_signal((3, 2000))
X1 = X2[0].copy()


def need(*names):
    missing = [n for n in names if not hasattr(tavrin, n)]
    if missing:
        pytest.skip(f"not built: {missing}")


def cookbook_notch(f0, fs, q):
    w0 = 2 * math.pi * f0 / fs
    al = math.sin(w0) / (2 * q)
    b = np.array([1, -2 * math.cos(w0), 1]) / (1 + al)
    a = np.array([1, -2 * math.cos(w0) / (1 + al), (1 - al) / (1 + al)])
    return b, a


# --- shapes --------------------------------------------------------------------------------------

SAME_SHAPE = [
    ("ema", (0.3,)), ("ewmd", (0.3,)), ("ewms", (0.3,)), ("demean", ()), ("detrend", ()),
    ("highpass_filtfilt", (1.0, 250.0)), ("notch_filtfilt", (50.0, 250.0)), ("fir_filter", (250.0, 12.0, 40.0)),
    ("common_average_reference", ()), ("poly_detrend", ([1], 100)),
]


@pytest.mark.parametrize("name,args", SAME_SHAPE)
@pytest.mark.parametrize("shape", [(500,), (1, 500), (3, 500), (5, 500)])
def test_channel_functions_keep_the_input_shape(name, args, shape):
    need(name)
    x = rng_signal(shape, 3)
    y = getattr(tavrin, name)(x, *args)
    assert y.shape == shape and y.dtype == np.float64 and y.flags.c_contiguous
    # Row order and per-row independence: a block gives what each row gives alone.
    if len(shape) == 2 and name != "common_average_reference":
        for r in range(shape[0]):
            np.testing.assert_array_equal(y[r], getattr(tavrin, name)(x[r], *args))


@pytest.mark.parametrize("name,args", SAME_SHAPE)
def test_fortran_order_and_strided_inputs_give_the_same_result(name, args):
    need(name)
    x = rng_signal((4, 300), 4)
    ref = getattr(tavrin, name)(x, *args)
    np.testing.assert_array_equal(getattr(tavrin, name)(np.asfortranarray(x), *args), ref)
    wide = np.zeros((8, 600))
    wide[::2, ::2] = x
    np.testing.assert_array_equal(getattr(tavrin, name)(wide[::2, ::2], *args), ref)


@pytest.mark.parametrize("name,args", SAME_SHAPE)
def test_inputs_are_never_modified(name, args):
    need(name)
    x = rng_signal((4, 300), 5)
    keep = x.copy()
    getattr(tavrin, name)(x, *args)
    np.testing.assert_array_equal(x, keep)


@pytest.mark.parametrize("x,message", [
    (np.zeros(0), "Input array must be non-empty, got shape [0]"),
    (np.zeros((2, 0)), "Input array must be non-empty, got shape [2, 0]"),
    (np.zeros((0, 4)), "Input array must be non-empty, got shape [0, 4]"),
    (np.zeros((2, 2, 2)), "Input must be 1D or 2D array"),
    (np.array(1.0), "Input must be 1D or 2D array"),
])
def test_extract_channels_refusals(x, message):
    with pytest.raises(ValueError) as e:
        tavrin.ema(x, 0.5)
    assert str(e.value) == message


@pytest.mark.parametrize("x", [[1.0, 2.0], np.zeros(4, dtype=np.float32), np.zeros(4, dtype=np.int64)])
def test_wrong_array_types_name_the_argument(x):
    with pytest.raises(TypeError, match=r"^argument 'x': "):
        tavrin.ema(x, 0.5)


def test_argument_types_are_checked_before_shapes():
    with pytest.raises(TypeError, match=r"^argument 'alpha': "):
        tavrin.ema(np.zeros(0), "0.5")


# --- exponential filters -------------------------------------------------------------------------

def test_ema_recursion():
    y = tavrin.ema(X1[:50], 0.2)
    ref = [X1[0]]
    for v in X1[1:50]:
        ref.append(0.8 * ref[-1] + 0.2 * v)
    np.testing.assert_allclose(y, ref, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(tavrin.ema(X1, 1.0), X1)


@pytest.mark.parametrize("name", ["ema", "ewmd", "ewms"])
@pytest.mark.parametrize("alpha", [0.0, 1.5, -0.1, float("nan")])
def test_alpha_out_of_range(name, alpha):
    with pytest.raises(ValueError) as e:
        getattr(tavrin, name)(X1, alpha)
    assert str(e.value) == "Invalid parameter: alpha must be in (0, 1]"


# --- spectra -------------------------------------------------------------------------------------

@pytest.mark.parametrize("nperseg", [64, 256, 1999])
def test_welch_matches_scipy(nperseg):
    f, p = tavrin.welch(X1, 250.0, nperseg)
    f2, p2 = ss.welch(X1, 250.0, nperseg=nperseg)
    np.testing.assert_allclose(f, f2, rtol=1e-14)
    np.testing.assert_allclose(p, p2, rtol=1e-10, atol=1e-16)


def test_welch_edge_cases():
    f, p = tavrin.welch(X1, 250.0, 0)
    assert f.shape == (0,) and p.shape == (0,)
    f, p = tavrin.welch(X1[:100], 250.0, 1000)
    f2, p2 = tavrin.welch(X1[:100], 250.0, 100)
    np.testing.assert_array_equal(p, p2)
    with pytest.raises(OverflowError):
        tavrin.welch(X1, 250.0, -1)
    # Refused where welch_config refuses it: not a positive finite number.
    for fs, text in [(float("nan"), "NaN"), (float("inf"), "inf"), (0.0, "0"), (-0.0, "-0"), (-1.0, "-1"),
                     (-float("inf"), "-inf")]:
        with pytest.raises(ValueError) as e:
            tavrin.welch(X1, fs, 64)
        assert str(e.value) == f"Invalid sampling rate: {text} (must be > 0)"


@pytest.mark.parametrize("noverlap,detrend,scaling", [
    (None, "constant", "density"), (10, "LINEAR", "Spectrum"), (127, "None", "density"), (0, "constant", "spectrum"),
])
def test_welch_config_matches_scipy(noverlap, detrend, scaling):
    f, p = tavrin.welch_config(X1, 250.0, 128, noverlap=noverlap, detrend=detrend, scaling=scaling)
    d = detrend.lower()
    f2, p2 = ss.welch(X1, 250.0, nperseg=128, noverlap=noverlap, detrend=False if d == "none" else d,
                      scaling=scaling.lower())
    np.testing.assert_allclose(p, p2, rtol=1e-10, atol=1e-16)


@pytest.mark.parametrize("kwargs,message", [
    (dict(fs=0.0), "fs must be a positive finite number"),
    (dict(fs=float("inf"), detrend="bad"), "fs must be a positive finite number"),
    (dict(fs=float("nan")), "fs must be a positive finite number"),
    (dict(nperseg=0), "nperseg must be greater than zero"),
    (dict(nperseg=-5), "nperseg must be greater than zero"),
    (dict(noverlap=-1), "noverlap must be non-negative"),
    (dict(noverlap=128), "noverlap must be less than nperseg"),
    (dict(x=np.zeros((2, 3))), "x must be a non-empty 1D array, got shape [2, 3]"),
    (dict(x=np.zeros(0)), "x must be a non-empty 1D array, got shape [0]"),
    (dict(detrend="mean"), "detrend must be 'constant', 'linear', or 'none'"),
    (dict(scaling="psd"), "scaling must be 'density' or 'spectrum'"),
])
def test_welch_config_checks_in_order(kwargs, message):
    args = dict(x=X1, fs=250.0, nperseg=128) | kwargs
    with pytest.raises(ValueError) as e:
        tavrin.welch_config(**args)
    assert str(e.value) == message


def test_bandpower():
    x = X1[:1000]
    f, p = ss.welch(x, 250.0, nperseg=500)
    band = (f >= 1) & (f <= 40)
    assert tavrin.bandpower(x) == pytest.approx(math.sqrt(np.trapz(p[band], f[band])), rel=1e-12)
    assert tavrin.bandpower(x, 250.0, 10.1, 10.2) == 0.0
    assert tavrin.bandpower(X1[:100], 250.0, 0.0, 125.0) == pytest.approx(
        math.sqrt(np.trapz(*ss.welch(X1[:100], 250.0, nperseg=100)[::-1])), rel=1e-12)


@pytest.mark.parametrize("n,half_nbw,kmax", [(64, 2.5, 4), (257, 4.0, 7), (16, 1.5, 16)])
def test_dpss_matches_scipy_periodic_tapers(n, half_nbw, kmax):
    w = tavrin.dpss(n, half_nbw, kmax)
    ref = ss.windows.dpss(n, half_nbw, kmax, sym=False)
    assert w.shape == ref.shape
    np.testing.assert_allclose(w, ref, atol=1e-9)


def test_dpss_refuses_more_tapers_than_samples_as_scipy_does():
    for n, kmax in [(100, 101), (2, 3)]:
        with pytest.raises(ValueError):
            ss.windows.dpss(n, 0.5, kmax, sym=False)
        with pytest.raises(ValueError) as e:
            tavrin.dpss(n, 0.5, kmax)
        assert str(e.value) == f"kmax {kmax} must be <= n {n}: there are at most n tapers of n samples"
    assert tavrin.dpss(100, 4.0, 100).shape == (100, 100)
    # A one-sample taper is [1.0] whatever kmax asks, in SciPy as here.
    assert ss.windows.dpss(1, 4.0, 5).tolist() == [1.0]
    assert tavrin.dpss(1, 4.0, 5).tolist() == [[1.0]] * 5


@pytest.mark.parametrize("args,message", [
    ((0, float("nan"), 3), "n must be greater than zero"),
    ((8, 2.0, 0), "kmax must be greater than zero"),
    ((8, 0.0, 2), "half_nbw must be a positive finite number"),
    ((8, float("inf"), 2), "half_nbw must be a positive finite number"),
    # Refused by name before anything is allocated, not a bare MemoryError.
    ((2 ** 62, 2.0, 2 ** 40), r"n = 4611686018427387904 asks for .* of memory, more than this machine's .*"),
    ((2 ** 40, 4.0, 3), r"n = 1099511627776 asks for 114\.3 TB of memory, more than this machine's .*"),
    ((1, 4.0, 2 ** 60), r"kmax = 1152921504606846976 asks for .* of memory, more than this machine's .*"),
])
def test_dpss_checks(args, message):
    with pytest.raises(ValueError) as e:
        tavrin.dpss(*args)
    assert re.fullmatch(message, str(e.value)) or str(e.value) == message, str(e.value)


# --- IIR filters ---------------------------------------------------------------------------------

def test_notch_filtfilt_is_the_cookbook_section_zero_phase():
    b, a = cookbook_notch(50.0, 250.0, 30.0)
    y = tavrin.notch_filtfilt(X2, 50.0, 250.0)
    np.testing.assert_allclose(y, ss.filtfilt(b, a, X2, padlen=9), atol=1e-12)


@pytest.mark.parametrize("args,message", [
    ((50.0, 100.0), "Invalid parameter: f0 50 must be between 0 and Nyquist (fs/2 = 50)"),
    ((0.0, 250.0), "Invalid parameter: f0 0 must be between 0 and Nyquist (fs/2 = 125)"),
    ((50.0, 250.0, 0.0), "Invalid parameter: q must be > 0"),
    ((50.0, float("nan")), "Invalid parameter: Biquad coefficients must all be finite"),
    ((50.0, float("inf")), "Invalid sampling rate: inf (must be > 0)"),
])
def test_notch_filtfilt_checks(args, message):
    with pytest.raises(ValueError) as e:
        tavrin.notch_filtfilt(X1, *args)
    assert str(e.value) == message


def test_highpass_filtfilt_matches_scipy():
    sos = ss.butter(2, 1.0, "highpass", fs=250.0, output="sos")
    y = tavrin.highpass_filtfilt(X2, 1.0, 250.0)
    np.testing.assert_allclose(y, ss.sosfiltfilt(sos, X2, padlen=9), atol=1e-10)


def test_highpass_filtfilt_short_rows_come_back_unchanged():
    x = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    np.testing.assert_array_equal(tavrin.highpass_filtfilt(x, 500.0, 250.0), x)
    with pytest.raises(ValueError, match="^Invalid parameter: "):
        tavrin.highpass_filtfilt(np.zeros(10), 500.0, 250.0)


# --- FIR -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("l_freq,h_freq,kw", [
    (1.0, 40.0, {}), (None, 30.0, {}), (0.5, None, {}), (40.0, 1.0, {}), (1.0, 40.0, dict(filter_length=1001)),
    (2.0, 30.0, dict(l_trans_bandwidth=1.0, h_trans_bandwidth=5.0)),
])
def test_fir_filter_matches_mne(l_freq, h_freq, kw):
    import mne
    x = rng_signal((4, 5000), 6)
    mkw = dict(kw)
    if "filter_length" in mkw:
        mkw["filter_length"] = int(mkw["filter_length"])
    y = tavrin.fir_filter(x, 250.0, l_freq, h_freq, **kw)
    ref = mne.filter.filter_data(x, 250.0, l_freq, h_freq, verbose="error", **mkw)
    np.testing.assert_allclose(y, ref, atol=1e-12)
    taps = tavrin.design_fir(250.0, l_freq, h_freq, **kw)
    mtaps = mne.filter.create_filter(x, 250.0, l_freq, h_freq, verbose="error", **mkw)
    np.testing.assert_allclose(taps, mtaps, atol=1e-14)
    np.testing.assert_allclose(tavrin.apply_fir(x, taps), y, atol=1e-13)


@pytest.mark.parametrize("kwargs,fragment", [
    (dict(h_freq=125.0), "Invalid parameter: lowpass frequency 125 must be less than Nyquist (125)"),
    (dict(l_freq=-1.0), "Invalid parameter: highpass frequency -1 must be greater than zero"),
    (dict(l_freq=1.0, h_freq=40.0, filter_length=11), "Invalid parameter: filter length 11 is too short"),
])
def test_fir_design_failures(kwargs, fragment):
    for fn in (lambda: tavrin.design_fir(250.0, **kwargs), lambda: tavrin.fir_filter(X1, 250.0, **kwargs)):
        with pytest.raises(ValueError) as e:
            fn()
        assert str(e.value).startswith(fragment)


def test_apply_fir_checks():
    with pytest.raises(ValueError) as e:
        tavrin.apply_fir(X1, np.ones((2, 2)))
    assert str(e.value) == "taps must be a non-empty 1D array, got shape [2, 2]"
    with pytest.raises(ValueError) as e:
        tavrin.apply_fir(X1, np.ones(4))
    assert str(e.value) == "Invalid parameter: zero-phase FIR needs an odd, non-empty tap count, got 4"


# --- the interpreter lock ------------------------------------------------------------------------

def test_long_computations_release_the_lock():
    def x(k):
        return rng_signal((16, 25_000 * k), 8)
    assert_releases_lock(lambda k: functools.partial(tavrin.fir_filter, x(k), 250.0, 1.0, 40.0))
    assert_releases_lock(lambda k: functools.partial(tavrin.welch, x(k).ravel(), 250.0, 256))


def test_design_fir_keeps_the_lock():
    # A long design (each of a length of its own, in case designs are cached) keeps the lock throughout.
    salt = 2 * int(np.random.default_rng().integers(0, 10_000))

    def design(k):
        return functools.partial(tavrin.design_fir, 250.0, 0.01, None, filter_length=250_001 * k + salt)
    assert_keeps_lock(design)
