"""Statistics, referencing, detrending, polynomials, resampling, wavelet levels."""
import functools

import numpy as np
import pytest

import tavrin
from helpers import assert_releases_lock, rng_signal

X = rng_signal((5, 777), 61) + np.arange(5)[:, None]


def test_mean_and_std_dev_forms():
    assert type(tavrin.mean(X[:1])) is float and type(tavrin.std_dev(X[0])) is float
    np.testing.assert_allclose(tavrin.mean(X), X.mean(axis=1), rtol=1e-14)
    np.testing.assert_allclose(tavrin.std_dev(X[:3]), X[:3].std(axis=1, ddof=1), rtol=1e-13)
    assert tavrin.mean(X).shape == (5,)
    assert np.isnan(tavrin.std_dev(np.array([3.0])))


def test_demean_and_detrend_match_scipy():
    import scipy.signal as ss
    np.testing.assert_allclose(tavrin.demean(X), X - X.mean(axis=1, keepdims=True), atol=1e-13)
    np.testing.assert_allclose(tavrin.detrend(X), ss.detrend(X, axis=1), atol=1e-12)
    np.testing.assert_allclose(tavrin.detrend(X[0]), ss.detrend(X[0]), atol=1e-12)


def test_referencing():
    np.testing.assert_allclose(tavrin.common_average_reference(X), X - X.mean(axis=0), atol=1e-14)
    y = tavrin.rereference_to_channel(X, 2)
    assert not y[2].any()
    np.testing.assert_array_equal(y[0], X[0] - X[2])
    y = tavrin.apply_reference(X, [0, 1], (3, 4))
    np.testing.assert_allclose(y[3:], X[3:] - (X[0] + X[1]) / 2, atol=1e-14)
    np.testing.assert_array_equal(y[:3], X[:3])
    np.testing.assert_array_equal(tavrin.apply_reference(X, [], [0]), X)


@pytest.mark.parametrize("call,message", [
    (lambda: tavrin.rereference_to_channel(X, 5), "Invalid parameter: reference channel index 5 is out of range for 5 channels"),
    (lambda: tavrin.apply_reference(X, [0], [1, 9]), "Invalid parameter: reference channel index 9 is out of range for 5 channels"),
    (lambda: tavrin.apply_reference(X, [7], [9]), "Invalid parameter: reference channel index 7 is out of range for 5 channels"),
])
def test_reference_index_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_reference_list_kinds():
    with pytest.raises(TypeError, match=r"^argument 'ref_from': "):
        tavrin.apply_reference(X, "01", [1])
    with pytest.raises(OverflowError):
        tavrin.apply_reference(X, [-1], [1])
    np.testing.assert_array_equal(tavrin.apply_reference(X, np.array([0]), [1]),
                                  tavrin.apply_reference(X, [0], [1]))


def reference_poly_detrend(row, orders, w):
    out = row.copy()
    for s in range(0, len(row), w):
        seg = out[s:s + w]
        n = len(seg)
        if n < max(orders) + 1:
            seg -= seg.mean()
            continue
        u = np.linspace(-1, 1, n)
        for k in orders:
            c = np.polyfit(u, seg, k, rcond=1e-12)
            seg -= np.polyval(c, u)
    return out


def test_poly_detrend_matches_numpy_polyfit():
    x = X + np.linspace(0, 3, 777) ** 3
    y = tavrin.poly_detrend(x, [1, 3], 200)
    for r in range(5):
        np.testing.assert_allclose(y[r], reference_poly_detrend(x[r], [1, 3], 200), atol=1e-10)
    np.testing.assert_array_equal(tavrin.poly_detrend(x, [], 100), x)
    np.testing.assert_array_equal(tavrin.poly_detrend(x, [2], 0), x)
    with pytest.raises(ValueError, match="too large"):
        tavrin.poly_detrend(x, [2 ** 64 - 1], 100)


def test_polyfit_and_polyval():
    x = np.linspace(-2, 3, 40)
    y = 1 + 2 * x - 0.5 * x ** 3
    c = tavrin.polyfit(x, y, 3)
    np.testing.assert_allclose(c, np.polyfit(x, y, 3)[::-1], atol=1e-12)  # ascending powers
    np.testing.assert_allclose(tavrin.polyval(c, x), y, atol=1e-12)
    # As many coefficients as points: the interpolating polynomial, as NumPy gives it.
    np.testing.assert_allclose(tavrin.polyfit(x[:4], y[:4], 3), np.polyfit(x[:4], y[:4], 3)[::-1], atol=1e-10)


# --- resampling ----------------------------------------------------------------------------------

def test_resample_lengths_and_copies():
    x = rng_signal((4, 10), 62)
    assert tavrin.resample(x, 2, 3).shape == (4, 7)
    np.testing.assert_array_equal(tavrin.resample(x, 3, 3), x)
    assert tavrin.resample(x[0], 1, 2).shape == (5,)
    with pytest.raises(ValueError) as e:
        tavrin.resample(x, 0, 3)
    assert str(e.value) == "Invalid parameter: Resampling factors must be > 0"


@pytest.mark.parametrize("up,down", [(3, 2), (2, 3), (1, 4), (5, 1)])
def test_resample_is_a_windowed_sinc_polyphase_filter(up, down):
    # Same filter family and length as SciPy's resample_poly with a Hamming window; the taps differ
    # in detail, so the match is close but not exact.
    import scipy.signal as ss
    x = rng_signal(500, 63)
    y = tavrin.resample(x, up, down)
    ref = ss.resample_poly(x, up, down, window="hamming")
    assert y.shape == ref.shape
    assert np.abs(y - ref).max() < 0.02 * np.abs(ref).max()
    np.testing.assert_array_equal(tavrin.Resampler(up, down).resample(x), y)


@pytest.mark.parametrize("up,down", [(100.0, 250.0), (250.0, 100.0), (1.0, 3.0), (512.0, 500.0)])
def test_resample_fft_matches_mne(up, down):
    import mne
    x = rng_signal((4, 1000), 64)
    np.testing.assert_allclose(tavrin.resample_fft(x, up, down),
                               mne.filter.resample(x, up, down, npad="auto", verbose="error"), atol=1e-12)


def test_resample_fft_lengths_and_errors():
    assert tavrin.resample_fft(rng_signal(10, 1), 1.0, 4.0).shape == (2,)
    assert tavrin.resample_fft(rng_signal(3, 1), 1.0, 100.0).shape == (1,)
    for up, down, text in [(0.0, 1.0, "up=0, down=1"), (1.0, float("inf"), "up=1, down=inf")]:
        with pytest.raises(ValueError) as e:
            tavrin.resample_fft(X, up, down)
        assert str(e.value) == f"Invalid parameter: resample factors {text} must be finite and > 0"
    # Outputs past memory: an exception naming the factors, never an abort of the interpreter.
    with pytest.raises(ValueError, match=r"^up = 1000000000000 with down = 1 \(a result of 1 channels x "):
        tavrin.resample_fft(rng_signal(10, 1), 1e12, 1.0)
    with pytest.raises(ValueError, match="give an output too long for 10 samples"):
        tavrin.resample_fft(rng_signal(10, 1), 1e16, 1.0)


def test_resampling_releases_the_lock():
    def x(k):
        return rng_signal((8, 50_000 * k), 65)
    assert_releases_lock(lambda k: functools.partial(tavrin.resample, x(k), 3, 7))
    assert_releases_lock(lambda k: functools.partial(tavrin.resample_fft, x(k), 3.0, 7.0))


# --- wavelet levels ------------------------------------------------------------------------------

@pytest.mark.parametrize("n,wavelet", [(0, "db3"), (4, "db3"), (128, "db3"), (1000, "sym8"), (5000, "coif3"),
                                       (64, "DB4"), (10 ** 6, "dmey"), (33, "haar")])
def test_dwt_max_level_matches_pywavelets(n, wavelet):
    import pywt
    assert tavrin.dwt_max_level(n, wavelet) == pywt.dwt_max_level(n, pywt.Wavelet(wavelet.lower()).dec_len)


def test_dwt_max_level_errors():
    with pytest.raises(ValueError) as e:
        tavrin.dwt_max_level(-1)
    assert str(e.value) == "data_len must be non-negative"
    with pytest.raises(ValueError) as e:
        tavrin.dwt_max_level(10, "Nope3")
    assert str(e.value) == ("Invalid parameter: unknown wavelet 'Nope3'; expected a pywt discrete wavelet name "
                            "(e.g. db3, db4, sym4, coif1, bior2.2, rbio3.5, dmey, haar)")
