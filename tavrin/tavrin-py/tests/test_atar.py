"""ATAR front ends: modes, parameter checks in order, adaptive bounds."""
import functools

import numpy as np
import pytest

import tavrin
from helpers import assert_releases_lock, rng_signal


def eeg_with_blink(n_ch=4, fs=250.0, seconds=8, seed=71):
    x = rng_signal((n_ch, int(fs * seconds)), seed) * 10
    t = np.arange(x.shape[1]) / fs
    x[:, 500:560] += 400 * np.hanning(60)
    return x


def test_atar_removes_a_transient_and_keeps_shape():
    x = eeg_with_blink()
    for mode in ("soft", "elim", "linatten"):
        y = tavrin.atar(x, opt_mode=mode, fs=250.0)
        assert y.shape == x.shape
        assert np.abs(y[:, 500:560]).max() < 0.5 * np.abs(x[:, 500:560]).max()
    assert tavrin.atar(x[0]).shape == (x.shape[1],)


def test_mode_names():
    x = eeg_with_blink(2)
    ref = tavrin.atar(x, opt_mode="linatten")
    for name in ("LinAtten", "LIN_ATTEN", "lin_atten"):
        np.testing.assert_array_equal(tavrin.atar(x, opt_mode=name), ref)
    for fn in (lambda: tavrin.atar(x, opt_mode="hard"), lambda: tavrin.atar_adaptive(x, 250.0, "hard")):
        with pytest.raises(ValueError) as e:
            fn()
        assert str(e.value) == "Invalid opt_mode: hard"


def test_hp_cutoff_none_skips_the_filter_and_fs():
    x = eeg_with_blink(2)
    assert tavrin.atar(x, hp_cutoff=None, fs=0.0).shape == x.shape
    with pytest.raises(ValueError) as e:
        tavrin.atar(x, hp_cutoff=0.5, fs=0.0, winsize=0)  # the high-pass fails before any check
    assert str(e.value) == "Invalid sampling rate: 0 (must be > 0)"
    prefiltered = tavrin.highpass_filtfilt(x, 0.5, 250.0)
    np.testing.assert_array_equal(tavrin.atar(prefiltered, hp_cutoff=None), tavrin.atar(x))


@pytest.mark.parametrize("kwargs,message", [
    (dict(winsize=0), "Invalid parameter: winsize must be > 0"),
    (dict(winsize=1), "Invalid parameter: step_size must be > 0 and <= winsize"),
    (dict(k1=5.0, k2=5.0), "Invalid parameter: k1 must be < k2"),
    (dict(ipr=(75.0, 25.0)), "Invalid parameter: ipr.0 must be < ipr.1"),
    (dict(max_level=0), "Invalid parameter: max_level must be >= 1"),
    (dict(bf=1.0), "Invalid parameter: bf must be a finite value > 1"),
    (dict(gf=1.0), "Invalid parameter: gf must be a finite value in (0, 1)"),
    (dict(gf=float("nan")), "Invalid parameter: gf must be a finite value in (0, 1)"),
    (dict(wavelet="db99"), "Invalid parameter: unknown wavelet 'db99'"),
])
def test_atar_parameter_checks(kwargs, message):
    with pytest.raises(ValueError) as e:
        tavrin.atar(eeg_with_blink(1), **kwargs)
    assert str(e.value).startswith(message)


def test_atar_depth_past_the_word_width_is_refused():
    with pytest.raises(ValueError):
        tavrin.atar(eeg_with_blink(1), max_level=2 ** 40)


def test_atar_argument_kinds():
    x = eeg_with_blink(1)
    with pytest.raises(TypeError, match=r"^argument 'ipr': "):
        tavrin.atar(x, ipr=[25.0, 75.0])
    with pytest.raises(ValueError):
        tavrin.atar(x, ipr=(1.0, 2.0, 3.0))
    with pytest.raises(OverflowError):
        tavrin.atar(x, winsize=-2)
    tavrin.atar(x, winsize=2)
    # The default the signature shows, passed as it is shown.
    np.testing.assert_array_equal(tavrin.atar(x, ipr=...), tavrin.atar(x))


def test_atar_adaptive_equals_atar_with_data_bounds():
    x = eeg_with_blink(3)
    hp = tavrin.highpass_filtfilt(x, 0.5, 250.0)
    s = float(np.std(hp, ddof=1))
    ref = tavrin.atar(hp, winsize=750, k1=s, k2=2 * s, hp_cutoff=None)
    np.testing.assert_allclose(tavrin.atar_adaptive(x, 250.0, "soft"), ref, atol=1e-9)
    # The bounds come from all channels together.
    noisier = np.vstack([x, 50 * rng_signal((1, x.shape[1]), 3)])
    assert not np.array_equal(tavrin.atar_adaptive(noisier, 250.0, "soft")[0], tavrin.atar_adaptive(x, 250.0, "soft")[0])
    assert tavrin.atar_adaptive(x, 0.0, "soft", hp_cutoff=None).shape == x.shape
    with pytest.raises(ValueError) as e:
        tavrin.atar_adaptive(x, 250.0, "soft", winsize=1)
    assert str(e.value) == "Invalid parameter: step_size must be > 0"


def test_atar_releases_the_lock():
    assert_releases_lock(lambda k: functools.partial(tavrin.atar, rng_signal((8, 250 * 15 * k), 72) * 10))
