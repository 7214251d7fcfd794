"""Quality index, line-frequency estimate and electrode geometry."""
import math

import numpy as np
import pytest
import scipy.signal as ss

import tavrin
from helpers import rng_signal

NAMES = ["Fp1", "Fp2", "C3", "C4", "O1", "O2", "Cz"]


def reference_qi(x, fs, line_freq, wo=2800000.0, wm=250.0, wl=100.0):
    """The index from its definition, with SciPy's Welch spectrum."""
    out = []
    for row in x:
        f, p = ss.welch(row, fs, nperseg=min(len(row), int(2 * fs)))
        def band(lo, hi):
            m = (f >= lo) & (f <= hi)
            return math.sqrt(np.trapz(p[m], f[m]))
        out.append(math.tanh(math.sqrt((row.mean() / wo) ** 2 + (band(0.5, 40) / wm) ** 2 +
                                       (band(line_freq - 1, line_freq + 1) / wl) ** 2)))
    return np.array(out)


def test_compute_qi_and_get_quality():
    x = rng_signal((4, 2500), 21) * 20 + 5
    t = np.arange(2500) / 250.0
    x[2] += 80 * np.sin(2 * np.pi * 60 * t)
    qi, comp = tavrin.compute_qi(x, 250.0, line_freq=60.0)
    assert list(comp) == ["offset", "main_noise", "line_noise", "line_freq"]
    assert comp["line_freq"] == 60.0
    np.testing.assert_allclose(comp["offset"], x.mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(qi, reference_qi(x, 250.0, 60.0), rtol=1e-6)
    qv, cv, labels = tavrin.get_quality(x * 1e-6, 250.0, 60.0)
    np.testing.assert_allclose(qv, qi, rtol=1e-9)
    assert labels == [tavrin.qi_label(q) for q in qv]


def test_one_dimensional_segment_gives_arrays():
    qi, comp = tavrin.compute_qi(rng_signal(500, 22), 250.0)
    assert qi.shape == (1,) and comp["offset"].shape == (1,)
    qv, _, labels = tavrin.get_quality(rng_signal(500, 22) * 1e-6)
    assert qv.shape == (1,) and len(labels) == 1


@pytest.mark.parametrize("args,message", [
    ((np.zeros((2, 1)), 250.0), "Data segment too short: 1 samples, minimum required is 2"),
    ((np.zeros((2, 100)), 0.0), "Invalid sampling rate: 0 (must be > 0)"),
    ((np.zeros((2, 100)), float("nan")), "Invalid sampling rate: NaN (must be > 0)"),
    ((np.zeros((2, 100)), 250.0, 2800000.0, 250.0, 100.0, 0.0),
     "Invalid parameter: line_freq must be finite and positive, got 0"),
])
def test_quality_failures(args, message):
    with pytest.raises(ValueError) as e:
        tavrin.compute_qi(*args)
    assert str(e.value) == message


def test_estimate_line_noise_freq():
    t = np.arange(5000) / 500.0
    for f0 in (50.0, 60.0):
        x = rng_signal((3, 5000), 23) + 5 * np.sin(2 * np.pi * f0 * t)
        assert tavrin.estimate_line_noise_freq(x, 500.0) == f0
        assert tavrin.estimate_line_noise_freq(x[0], 500.0) == f0


def test_standard_positions_match_mne():
    import mne
    pos = mne.channels.make_standard_montage("standard_1020").get_positions()["ch_pos"]
    for n in NAMES:
        np.testing.assert_allclose(tavrin.standard_1020_position(n), pos[n], atol=1e-12)
    assert tavrin.standard_1020_position("cz") == tavrin.standard_1020_position("CZ")
    assert tavrin.standard_1020_position("nope") is None
    both = tavrin.standard_1020_positions(("Fp1", "nope"))
    assert len(both) == 2 and both[1] is None and both[0] == tavrin.standard_1020_position("Fp1")
    with pytest.raises(TypeError, match=r"^argument 'names': "):
        tavrin.standard_1020_positions("Fp1")
    with pytest.raises(TypeError, match=r"^argument 'names': "):
        tavrin.standard_1020_positions(["Fp1", 3])


def test_make_interpolation_matrix_matches_mne():
    from mne.channels.interpolation import _make_interpolation_matrix
    p = np.array(tavrin.standard_1020_positions(NAMES))
    m = tavrin.make_interpolation_matrix(p[:5], p[5:])
    assert m.shape == (2, 5) and m.flags.c_contiguous
    np.testing.assert_allclose(m, _make_interpolation_matrix(p[:5], p[5:]), atol=1e-9)


@pytest.mark.parametrize("a,b,message", [
    (np.zeros((5, 3)), np.zeros((2, 2)), "pos_to must have shape (n, 3) with n > 0, got [2, 2]"),
    (np.zeros((0, 3)), np.zeros((2, 3)), "pos_from must have shape (n, 3) with n > 0, got [0, 3]"),
    (np.zeros(3), np.zeros((2, 3)), "pos_from must have shape (n, 3) with n > 0, got [3]"),
])
def test_make_interpolation_matrix_shapes(a, b, message):
    with pytest.raises(ValueError) as e:
        tavrin.make_interpolation_matrix(a, b)
    assert str(e.value) == message
