"""Omitted arguments take the defaults written in each callable's text signature."""
import inspect
import itertools

import numpy as np
import pytest

import tavrin
from helpers import rng_signal

FS = 250.0
X = rng_signal((4, 2500), 3) * 1e-5
X1 = X[0].copy()
T = np.arange(X.shape[1]) / FS
X_LINE = X + 2e-5 * np.sin(2 * np.pi * 50.0 * T)
NAMES = ["Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2", "F7", "F8", "T7", "T8", "Cz", "Pz"]
POS = np.array(tavrin.standard_1020_positions(NAMES))
X16 = rng_signal((16, 2500), 4) * 1e-5
_ICA = tavrin.Ica.fit(X, max_iter=50)
_ICA_ARRAYS = (X, _ICA.pre_whitener, _ICA.pca_mean, _ICA.pca_components, _ICA.unmixing_matrix)
_FILES = itertools.count()

# Defaults that a signature writes as "..." and its description states.
UNWRITTEN = {"atar": {"ipr": (25.0, 75.0)}}


def same(value):
    return value


def fif_path(tmp_path):
    return str(tmp_path / f"out{next(_FILES)}.fif")


# name: (callable, the leading arguments (given tmp_path), what of the result to compare). Every
# parameter after the leading ones is omitted in one call and written out in the other.
CASES = {
    "bandpower": (tavrin.bandpower, lambda d: (X1,), same),
    "compute_qi": (tavrin.compute_qi, lambda d: (X * 1e6, FS), same),
    "get_quality": (tavrin.get_quality, lambda d: (X * 1e6,), same),
    "notch_filtfilt": (tavrin.notch_filtfilt, lambda d: (X, 50.0, FS), same),
    "Ica.fit": (tavrin.Ica.fit, lambda d: (X,),
                lambda ica: (ica.n_iter, ica.unmixing_matrix, ica.pca_components)),
    "Ica.apply": (_ICA.apply, lambda d: (X,), same),
    "ica_apply": (tavrin.ica_apply, lambda d: _ICA_ARRAYS + (_ICA.mixing_matrix,), same),
    "atar": (tavrin.atar, lambda d: (X,), same),
    "atar_adaptive": (tavrin.atar_adaptive, lambda d: (X, FS, "soft"), same),
    "OnlineFilter": (tavrin.OnlineFilter, lambda d: (2, FS, 40.0), lambda f: f.process(X1)),
    "MultiChannelFilter": (tavrin.MultiChannelFilter, lambda d: (2, FS, 4, 40.0), lambda f: f.process_batch(X)),
    "find_bad_by_ransac": (tavrin.find_bad_by_ransac, lambda d: (X16, FS, POS), same),
    "find_bad_by_ransac_correlations": (tavrin.find_bad_by_ransac_correlations, lambda d: (X16, FS, POS), same),
    "notch_filter_iir": (tavrin.notch_filter_iir, lambda d: (X_LINE, FS, 50.0), same),
    "remove_line_noise": (tavrin.remove_line_noise, lambda d: (X_LINE, FS), same),
    "welch_config": (tavrin.welch_config, lambda d: (X1, FS, 256), same),
    "WaveletPacket.decompose": (tavrin.WaveletPacket.decompose, lambda d: (X1[:512], 3),
                                lambda p: (p.wavelet(), p.get_coefficients_at_level(3), p.reconstruct())),
    "dwt_max_level": (tavrin.dwt_max_level, lambda d: (1000,), same),
    "dss_line": (tavrin.dss_line, lambda d: (X_LINE, FS, 50.0), same),
    "notch_spectrum_fit": (tavrin.notch_spectrum_fit, lambda d: (X_LINE, FS, 50.0), same),
    "fir_filter": (tavrin.fir_filter, lambda d: (X, FS, 1.0, 40.0), same),
    "design_fir": (tavrin.design_fir, lambda d: (FS, 1.0, 40.0), same),
    "write_fif": (tavrin.write_fif, lambda d: (fif_path(d), X, FS, NAMES[:4]), None),
}


def signatures():
    """Every module function, constructor and method, by name, with its text signature."""
    out = {}
    for name in tavrin.__all__:
        obj = getattr(tavrin, name)
        if not isinstance(obj, type):
            out[name] = inspect.signature(obj)
            continue
        if obj.__text_signature__:
            out[name] = inspect.signature(obj)
        for attr in vars(obj):
            member = getattr(obj, attr)
            if not attr.startswith("_") and getattr(member, "__text_signature__", None):
                out[f"{name}.{attr}"] = inspect.signature(member)
    return out


def optional_params(sig):
    return [p for p in sig.parameters.values() if p.default is not inspect.Parameter.empty]


def assert_same(a, b, where="result"):
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.shape == b.shape, where
        np.testing.assert_array_equal(a, b, err_msg=where)
    elif isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}[{k!r}]")
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            assert_same(x, y, f"{where}[{i}]")
    elif isinstance(a, float):
        assert isinstance(b, float) and (a == b or (np.isnan(a) and np.isnan(b))), where
    else:
        assert a == b, where


def test_the_table_covers_every_callable_with_defaults():
    with_defaults = {n for n, s in signatures().items() if optional_params(s)}
    assert set(CASES) == with_defaults


@pytest.mark.parametrize("name", sorted(CASES))
def test_omitted_arguments_take_the_signature_defaults(name, tmp_path):
    fn, leading, probe = CASES[name]
    args_omitted, args_explicit = leading(tmp_path), leading(tmp_path)
    params = list(inspect.signature(fn).parameters.values())
    rest = params[len(args_omitted):]
    assert rest and all(p.default is not inspect.Parameter.empty for p in rest)
    explicit = {}
    for p in rest:
        if p.default is Ellipsis:
            explicit[p.name] = UNWRITTEN[name][p.name]
        else:
            explicit[p.name] = p.default
    omitted = fn(*args_omitted)
    written = fn(*args_explicit, **explicit)
    if probe is None:  # a writer: compare what it wrote
        omitted, written = tavrin.load_fif(args_omitted[0]), tavrin.load_fif(args_explicit[0])
        probe = same
    assert_same(probe(omitted), probe(written))
