"""The module frame: names, signatures, argument kinds, array helpers, result arrays, exceptions."""
import functools
import inspect
import os
import re
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

import tavrin
from helpers import ALL, CLASSES


def test_all_lists_registered_names_in_order():
    present = [n for n in ALL if hasattr(tavrin, n)]
    assert tavrin.__all__ == present
    assert len(set(tavrin.__all__)) == len(tavrin.__all__)


def test_all_is_complete():
    missing = [n for n in ALL if n not in tavrin.__all__]
    assert tavrin.__all__ == ALL, f"not built: {missing}"


def test_module_has_empty_doc_and_no_stray_public_names():
    assert tavrin.__doc__ == ""
    public = {n for n in dir(tavrin) if not n.startswith("_")}
    assert public == set(tavrin.__all__)


@pytest.mark.parametrize("name", [n for n in ALL if n not in CLASSES])
def test_function_signature_and_module(name):
    fn = getattr(tavrin, name, None)
    if fn is None:
        pytest.skip(f"{name} not built")
    assert fn.__module__ == "tavrin"
    sig = inspect.signature(fn)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    # Optional parameters follow required ones and are omittable.
    defaults = [p.default is not inspect.Parameter.empty for p in sig.parameters.values()]
    assert defaults == sorted(defaults)


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_names_are_bare(name):
    cls = getattr(tavrin, name, None)
    if cls is None:
        pytest.skip(f"{name} not built")
    assert cls.__name__ == name and cls.__qualname__ == name


@pytest.mark.parametrize("name", ["WaveletPacket", "Ica"])
def test_classes_without_constructor_refuse_instantiation(name):
    cls = getattr(tavrin, name, None)
    if cls is None:
        pytest.skip(f"{name} not built")
    with pytest.raises(TypeError):
        cls()


def test_second_initialisation_raises_import_error(tmp_path):
    # A second path to the same shared object makes the interpreter call the init function again.
    so = os.path.join(os.path.dirname(tavrin.__file__), "tavrin.abi3.so")
    alias = tmp_path / "alias"
    alias.mkdir()
    os.symlink(so, alias / "tavrin.abi3.so")
    code = textwrap.dedent(f"""
        import importlib.util, sys
        sys.path.insert(0, {os.path.dirname(so)!r})
        import tavrin
        spec = importlib.util.spec_from_file_location("tavrin", {str(alias / "tavrin.abi3.so")!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print("ImportError:", e)
        import numpy as np
        print(tavrin.trapz(np.array([1.0, 1.0]), np.array([0.0, 2.0])))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "ImportError: module 'tavrin' may only be initialized once per interpreter process" in out
    assert out.strip().endswith("2.0")


# --- argument kinds ------------------------------------------------------------------------------

V = np.array([1.0, 2.0, 4.0])
X = np.array([0.0, 1.0, 3.0])


@pytest.mark.parametrize("value,exc,fragment", [
    ([1.0, 2.0, 4.0], TypeError, "argument 'y': "),
    ((1.0, 2.0, 4.0), TypeError, "argument 'y': "),
    (np.array([1, 2, 4]), TypeError, "argument 'y': "),
    (np.array([1, 2, 4], dtype=np.float32), TypeError, "argument 'y': "),
    (np.array([1, 2, 4], dtype=">f8"), TypeError, "argument 'y': "),
    (np.array([1, 2, 4], dtype=np.complex128), TypeError, "argument 'y': "),
    (np.array([1.0, 2.0, 4.0], dtype=object), TypeError, "argument 'y': "),
    (np.array(["2024-01-01"] * 3, dtype="datetime64[D]"), TypeError, "argument 'y': "),
    (np.zeros(3, dtype=[("a", "f8")]), TypeError, "argument 'y': "),
    (None, TypeError, "argument 'y': "),
    (np.zeros((1, 1, 3)), ValueError, "Expected 1D array, got shape [1, 1, 3]"),
    (np.zeros((2, 3)), ValueError, "Expected 1D array, got shape [2, 3]"),
    (np.zeros(0), ValueError, "Expected 1D array, got shape [0]"),
    (np.array(3.0), ValueError, "Expected 1D array, got shape []"),
])
def test_array_argument_refusals(value, exc, fragment):
    with pytest.raises(exc) as e:
        tavrin.trapz(value, X)
    assert str(e.value).startswith(fragment)


X5 = np.random.default_rng(5).standard_normal((5, 3000))
X5_NAN, X5_INF = X5.copy(), X5.copy()
X5_NAN[2, 117] = np.nan
X5_INF[4, 2999] = -np.inf
X16 = np.random.default_rng(16).standard_normal((16, 2500))
# A million points spread over the unit sphere: more sources than any machine can interpolate from.
_t = np.arange(10 ** 6) * 2.399963229728653
_z = 1.0 - (2.0 * np.arange(10 ** 6) + 1.0) / 10 ** 6
SPHERE_1M = np.column_stack([np.sqrt(1.0 - _z ** 2) * np.cos(_t), np.sqrt(1.0 - _z ** 2) * np.sin(_t), _z])


# A refused write never creates its file.
NEVER_WRITTEN = os.path.join(tempfile.gettempdir(), f"tavrin-never-written-{os.getpid()}.fif")


@functools.lru_cache(maxsize=None)
def ica5():
    return tavrin.Ica.fit(X5, max_iter=5)


# Each refusal names its argument and says what is wrong; the full message must match.
@pytest.mark.parametrize("call,exc,message", [
    (lambda: tavrin.mean(np.zeros(3, dtype=np.complex128)), TypeError,
     "argument 'x': expected a float64 numpy.ndarray in native byte order, got dtype complex128"),
    (lambda: tavrin.mean(np.zeros(3, dtype=">f8" if sys.byteorder == "little" else "<f8")), TypeError,
     "argument 'x': expected a float64 numpy.ndarray in native byte order, got dtype "
     + (">f8" if sys.byteorder == "little" else "<f8") + " (non-native byte order)"),
    (lambda: tavrin.atar(X5, ipr=(1.0, 2.0, 3.0)), ValueError,
     "argument 'ipr': expected tuple of length 2, but got tuple of length 3"),
    (lambda: tavrin.OnlineFilter(4, 250.0, cutoff_high=40.0), ValueError,
     "Invalid parameter: LowPass filter requires cutoff_low, its only cutoff (cutoff_high belongs to band filters)"),
    (lambda: ica5().get_sources(X5[:3]), ValueError, "x has 3 channels (rows), the Ica was fitted on 5"),
    (lambda: ica5().apply(X5[:3]), ValueError, "x has 3 channels (rows), the Ica was fitted on 5"),
    (lambda: tavrin.Ica.fit(X5, sample_mask=np.ones(10, dtype=bool)), ValueError,
     "sample_mask has 10 entries, x has 3000 samples (columns)"),
    (lambda: tavrin.Ica.fit(X5_NAN), ValueError,
     "Invalid parameter: ICA: x holds a non-finite value (nan) at channel 2, sample 117"),
    (lambda: tavrin.Ica.fit(X5_INF), ValueError,
     "Invalid parameter: ICA: x holds a non-finite value (-inf) at channel 4, sample 2999"),
    (lambda: tavrin.atar(X5, winsize=2 ** 40), ValueError, "winsize = 1099511627776 asks for 35.2 TB of memory, "),
    (lambda: tavrin.atar_adaptive(X5, 250.0, "soft", winsize=2 ** 40), ValueError,
     "winsize = 1099511627776 asks for 35.2 TB of memory, "),
    (lambda: tavrin.atar_adaptive(X5, 1e12, "soft"), ValueError,
     "fs = 1000000000000 (a window of winsize = 3 * fs = 3000000000000 samples) asks for 96.0 TB of memory, "),
    (lambda: tavrin.OnlineFilter(10 ** 9, 250.0, 10.0), ValueError,
     "Invalid parameter: order 1000000000 must be <= 64: a higher order cannot be designed accurately"),
    (lambda: tavrin.OnlineFilter(2 ** 62, 250.0, 10.0), ValueError,
     "Invalid parameter: order 4611686018427387904 must be <= 64: a higher order cannot be designed accurately"),
    (lambda: tavrin.MultiChannelFilter(4, 250.0, 2 ** 40, 10.0), ValueError, "n_channels = 1099511627776 asks for "),
    (lambda: tavrin.MultiChannelFilter(4, 250.0, 2 ** 64 - 1, 10.0), ValueError,
     "n_channels = 18446744073709551615 asks for "),
    (lambda: tavrin.make_interpolation_matrix(SPHERE_1M, SPHERE_1M[:1]), ValueError,
     "pos_from with 1000000 and pos_to with 1 positions asks for "),
    (lambda: tavrin.interpolate_bad_channels(np.zeros((10 ** 6, 1)), SPHERE_1M, [0]), ValueError,
     "x with 1000000 channels asks for "),
    (lambda: tavrin.find_bad_by_ransac(X16, 250.0, SPHERE_1M[:16], n_samples=10 ** 12), ValueError,
     "n_samples = 1000000000000 asks for "),
    (lambda: tavrin.find_bad_by_ransac_correlations(X16, 250.0, SPHERE_1M[:16], n_samples=10 ** 12), ValueError,
     "n_samples = 1000000000000 asks for "),
    (lambda: tavrin.resample(np.zeros((50, 100_000)), 100_000, 1), ValueError,
     "a result of 50 channels x 10000000000 = 500000000000 samples (4.0 TB) asks for "),
    (lambda: tavrin.Resampler(100_000, 1).resample(np.zeros((50, 100_000))), ValueError,
     "a result of 50 channels x 10000000000 = 500000000000 samples (4.0 TB) asks for "),
    (lambda: tavrin.dss_line(X5, 250.0, 50.0, nremove=5, blocksize=0), ValueError,
     "Invalid parameter: ZapLine blocksize 0 must be >= n_channels 5"),
    (lambda: tavrin.notch_filter_iir(X5, 250.0, 50.0, trans_bandwidth=-1.0), ValueError,
     "Invalid parameter: trans_bandwidth -1 must be finite and >= 0"),
    (lambda: tavrin.resample_fft(X5[:2, :1000], 1e9, 1.0), ValueError,
     "up = 1000000000 with down = 1 (a result of 2 channels x 1000000000000 = 2000000000000 samples (16.0 TB)) "
     "asks for "),
    (lambda: tavrin.resample_fft(X5[:2, :1000], 2.0 ** 31, 1.0), ValueError,
     "up = 2147483648 with down = 1 (a result of 2 channels x 2147483648000 = 4294967296000 samples (34.4 TB)) "
     "asks for "),
    # Silent wrong results before: a scrambled file, a name MNE reads differently, distorted filtering,
    # 0.0 for a band or arrays that cannot be integrated, minutes of work and then "out of memory".
    (lambda: tavrin.write_fif(NEVER_WRITTEN, X5[:4, :10], 250.0, list("abcd"), positions=np.zeros((3, 4))), ValueError,
     "positions must have shape (n_channels, 3) = (4, 3), got [3, 4]"),
    (lambda: tavrin.write_fif(NEVER_WRITTEN, X5[:2, :10], 250.0, ["Fz", "F\x00z"]), ValueError,
     "ch_names[1] holds a NUL character, which a FIF channel name cannot"),
    (lambda: tavrin.fir_filter(X5[0, :200], 250.0, 1.0, 40.0), ValueError,
     "filter_length 825 is longer than the signal (200 samples): the result would be distorted; use fewer taps or a "
     "longer signal"),
    (lambda: tavrin.apply_fir(X5[:, :200], tavrin.design_fir(250.0, 1.0, 40.0)), ValueError,
     "taps 825 is longer than the signal (200 samples): the result would be distorted; use fewer taps or a longer "
     "signal"),
    (lambda: tavrin.bandpower(X5[0], 0.0), ValueError, "Invalid sampling rate: 0 (must be > 0)"),
    (lambda: tavrin.bandpower(X5[0], float("nan")), ValueError, "Invalid sampling rate: NaN (must be > 0)"),
    (lambda: tavrin.bandpower(X5[0], 250.0, 40.0, 1.0), ValueError, "fmin 40 must be <= fmax 1"),
    (lambda: tavrin.bandpower(X5[0], 250.0, float("nan"), 1.0), ValueError, "fmin NaN must be <= fmax 1"),
    (lambda: tavrin.bandpower_from_psd(np.arange(4.0), np.ones(3), 0.0, 3.0), ValueError,
     "freqs and psd must have the same length, got 4 and 3"),
    (lambda: tavrin.bandpower_from_psd(np.arange(4.0), np.ones(4), 3.0, 0.0), ValueError, "fmin 3 must be <= fmax 0"),
    (lambda: tavrin.trapz(np.ones(2), np.arange(3.0)), ValueError, "y and x must have the same length, got 2 and 3"),
    (lambda: tavrin.dss_line(X5, 2.0 ** 31, 50.0), ValueError,
     "Invalid parameter: srate 2147483648 with line frequency 50 gives a line period of 42949672.96 samples, more "
     "than the 3000 samples of the data"),
    (lambda: tavrin.polyfit(np.arange(3.0), np.ones(3), 3), ValueError,
     "polyfit failed: order 3 needs at least 4 points, x has 3"),
    (lambda: tavrin.polyfit(np.arange(3.0), np.ones(3), 2 ** 31), ValueError,
     "polyfit failed: order 2147483648 needs at least 2147483649 points, x has 3"),
    (lambda: tavrin.polyfit(np.arange(3.0), np.ones(2), 1), ValueError,
     "x and y must have the same length, got 3 and 2"),
    (lambda: tavrin.polyfit(np.array([0.0, np.nan, 2.0]), np.ones(3), 1), ValueError,
     "polyfit failed: x and y must be finite (NaN or inf given)"),
    (lambda: tavrin.welch(X5[0], 250.0, -1), OverflowError,
     "argument 'nperseg': can't convert negative int to unsigned"),
    (lambda: tavrin.welch(X5[0], 250.0, 2 ** 64), OverflowError, "argument 'nperseg': "),
    (lambda: ica5().apply(X5, exclude=[0, -1]), OverflowError, "argument 'exclude': "),
], ids=["complex", "byte-order", "ipr-length", "cutoff-low", "get_sources-rows", "apply-rows", "sample_mask",
        "nan", "inf", "atar-memory", "atar_adaptive-winsize", "atar_adaptive-fs", "OnlineFilter-order",
        "OnlineFilter-order-huge", "MultiChannelFilter-n_channels", "MultiChannelFilter-n_channels-max",
        "interpolation-sources", "interpolate_bad_channels-channels", "ransac-n_samples",
        "ransac_correlations-n_samples", "resample-memory-polyphase", "Resampler-memory", "dss_line-blocksize", "notch-trans_bandwidth", "resample-memory", "resample_fft-up", "write_fif-positions",
        "write_fif-nul", "fir_filter-taps", "apply_fir-taps", "bandpower-fs", "bandpower-fs-nan", "bandpower-band",
        "bandpower-band-nan", "bandpower_from_psd-lengths", "bandpower_from_psd-band", "trapz-lengths",
        "dss_line-srate", "polyfit-order", "polyfit-order-huge", "polyfit-lengths", "polyfit-nan", "count-negative", "count-large", "count-list"])
def test_refusals_say_what_and_which_argument(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    if message.endswith((": ", ", ", "asks for ")):
        assert str(e.value).startswith(message), str(e.value)
    else:
        assert str(e.value) == message


# ZapLine's nremove is clamped to the components there are: the default 4 serves one to three
# channels, and any larger count removes them all.
@pytest.mark.parametrize("rows", [1, 2, 3])
def test_dss_line_default_serves_few_channels(rows):
    x = X5[:rows]
    every = tavrin.dss_line(x, 250.0, 50.0, nremove=rows)
    for nremove in (None, 6, 2 ** 40):
        got = tavrin.dss_line(x, 250.0, 50.0) if nremove is None else tavrin.dss_line(x, 250.0, 50.0, nremove=nremove)
        np.testing.assert_array_equal(got, every)


# A caller's huge number comes back in six digits and an exponent, never as hundreds of digits.
@pytest.mark.parametrize("call", [
    lambda tmp: tavrin.write_fif(str(tmp / "x.fif"), X5, 1e300, list("abcde")),
    lambda tmp: tavrin.atar_adaptive(X5, 1e300, "soft"),
    lambda tmp: tavrin.resample_fft(X5[:2, :1000], 1e300, 1.0),
    lambda tmp: tavrin.notch_filter_iir(X5, 250.0, 1e300),
    lambda tmp: tavrin.fir_filter(X5, 1e300, 1.0),
], ids=["write_fif", "atar_adaptive", "resample_fft", "notch_filter_iir", "fir_filter"])
def test_huge_numbers_in_messages_stay_readable(call, tmp_path):
    with pytest.raises((ValueError, OSError, MemoryError)) as e:
        call(tmp_path)
    assert "e+300" in str(e.value) and not re.search(r"\d{20}", str(e.value)), str(e.value)


# A parameter of one of these names is a physical quantity: its description gives its unit.
UNITS = {
    "fs": "Hz", "srate": "Hz", "sfreq": "Hz", "cutoff": "Hz", "f0": "Hz", "freq": "Hz", "fline": "Hz",
    "line_freq": "Hz", "fmin": "Hz", "fmax": "Hz", "l_freq": "Hz", "h_freq": "Hz", "hp_cutoff": "Hz",
    "notch_width": "Hz", "trans_bandwidth": "Hz", "l_trans_bandwidth": "Hz", "h_trans_bandwidth": "Hz",
    "cutoff_low": "Hz", "cutoff_high": "Hz", "win_size": "seconds", "corr_window_secs": "seconds",
    "winsize": "samples", "nperseg": "samples", "blocksize": "samples", "filter_length": "samples",
    "k1": "\u00b5V", "k2": "\u00b5V",
}


def described_parameters(doc):
    """The names the Parameters section describes ("x : ndarray", "a, b : float")."""
    lines = doc.splitlines()
    if "Parameters" not in lines:
        return set()
    names = set()
    for line in lines[lines.index("Parameters") + 2:]:
        if line in ("Returns", "Raises", "Notes", "Yields") or line.startswith("---"):
            break
        if line and not line[0].isspace() and " : " in line:
            names.update(n.strip() for n in line.split(" : ")[0].split(","))
    return names


def description_of(doc, name):
    lines = doc.splitlines()
    lines = lines[lines.index("Parameters") + 2:] if "Parameters" in lines else []
    for i, line in enumerate(lines):
        if line and not line[0].isspace() and name in [n.strip() for n in line.split(" : ")[0].split(",")]:
            block = [line]
            for more in lines[i + 1:]:
                if more and not more[0].isspace():
                    break
                block.append(more)
            return "\n".join(block)
    return ""


def public_callables():
    """(label, callable, doc, is_constructor) for every function, class constructor and method."""
    out = []
    for name in ALL:
        obj = getattr(tavrin, name)
        if name not in CLASSES:
            out.append((f"tavrin.{name}", obj, obj.__doc__ or "", False))
            continue
        out.append((f"tavrin.{name}", obj, obj.__doc__ or "", True))
        for attr, member in vars(obj).items():
            if attr.startswith("_") or not callable(member):
                continue
            out.append((f"tavrin.{name}.{attr}", getattr(obj, attr), getattr(obj, attr).__doc__ or "", False))
    return out


CALLABLES = public_callables()


@pytest.mark.parametrize("label,fn,doc,ctor", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_every_name_has_a_description(label, fn, doc, ctor):
    assert doc.strip(), f"help({label}) shows no description"
    try:
        params = [p for p in inspect.signature(fn).parameters if p != "self"]
    except ValueError:
        # A class that is not called (its objects come from a method) has no signature.
        assert ctor, f"{label} has no signature"
        params = []
    described = described_parameters(doc)
    missing = [p for p in params if p not in described]
    assert not missing, f"{label}: parameter(s) {', '.join(missing)} not described under Parameters"
    for p in params:
        unit = UNITS.get(p)
        if unit:
            assert unit in description_of(doc, p), f"{label}: parameter {p} does not give its unit ({unit})"
    if not ctor:
        assert "Returns\n-------\n" in doc, f"{label}: does not say what it returns"


@pytest.mark.parametrize("y", [
    V, V.reshape(1, 3), V.reshape(3, 1),
    np.array([1.0, 9.0, 2.0, 9.0, 4.0])[::2],            # strided
    np.array([4.0, 2.0, 1.0])[::-1],                      # negative stride
    np.asfortranarray(V.reshape(3, 1)),
    np.frombuffer(b"\0" + np.array([1.0, 2.0, 4.0]).tobytes(), dtype=np.float64, offset=1),  # unaligned
])
def test_vector_layouts_read_in_logical_order(y):
    assert tavrin.trapz(y, X) == np.trapz(V, X)


def test_read_only_input_is_accepted_and_untouched():
    y = V.copy()
    y.setflags(write=False)
    assert tavrin.trapz(y, X) == np.trapz(V, X)
    assert np.array_equal(y, V)


@pytest.mark.parametrize("value,ok", [
    (0.54, "good"), (np.float64(0.55), "warn"), (1, "bad"), (True, "bad"), (np.int32(0), "good"),
    (float("nan"), "invalid"), (float("-inf"), "invalid"), (0.85, "bad"),
])
def test_float_kind_accepts_numbers(value, ok):
    assert tavrin.qi_label(value) == ok


@pytest.mark.parametrize("value", ["0.5", None, [0.5], np.zeros(2), object()])
def test_float_kind_refuses_other_objects(value):
    with pytest.raises(TypeError, match=r"^argument 'qi_value': "):
        tavrin.qi_label(value)


def test_float_kind_passes_overflow_unchanged():
    with pytest.raises(OverflowError):
        tavrin.qi_label(10 ** 400)


@pytest.mark.parametrize("call", [
    lambda: tavrin.trapz(V),
    lambda: tavrin.trapz(x=X),
    lambda: tavrin.trapz(V, X, X),
    lambda: tavrin.trapz(V, X, z=X),
    lambda: tavrin.trapz(V, y=V),
])
def test_standard_call_errors(call):
    with pytest.raises(TypeError, match=r"trapz\(\)"):
        call()


def test_keywords_in_any_order():
    assert tavrin.trapz(x=X, y=V) == tavrin.trapz(V, X)


# --- python-parity numerics ----------------------------------------------------------------------

@pytest.mark.parametrize("y,x,expect", [
    (np.array([1.0]), np.array([0.0]), 0.0),
    (np.array([1.0, 2.0, 4.0]), np.array([0.0, 0.5, 3.0]), np.trapz([1.0, 2.0, 4.0], [0.0, 0.5, 3.0])),
])
def test_trapz(y, x, expect):
    assert tavrin.trapz(y, x) == expect


def test_bandpower_from_psd_integrates_the_band():
    f = np.linspace(0, 50, 101)
    p = np.random.default_rng(1).random(101)
    band = (f >= 8) & (f <= 12)
    assert tavrin.bandpower_from_psd(f, p, 8.0, 12.0) == pytest.approx(np.sqrt(np.trapz(p[band], f[band])), rel=1e-15)
    assert tavrin.bandpower_from_psd(f, p, 10.1, 10.2) == 0.0  # no bin inside
    assert tavrin.bandpower_from_psd(f, p, 10.0, 10.2) == 0.0  # one bin inside


# --- integer, count, bool and str kinds ----------------------------------------------------------

@pytest.mark.parametrize("value,outcome", [
    (128, 4), (np.int64(128), 4), (np.uint16(128), 4), (True, 0),
    (-1, ValueError), (2 ** 63, OverflowError), (-(2 ** 63) - 1, OverflowError),
    (128.0, TypeError), ("128", TypeError), (None, TypeError), (np.float64(128.0), TypeError),
])
def test_integer_kind(value, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome) as e:
            tavrin.dwt_max_level(value)
        if outcome is TypeError:
            assert str(e.value).startswith("argument 'data_len': ")
    else:
        assert tavrin.dwt_max_level(value) == outcome


@pytest.mark.parametrize("value,outcome", [
    (64, 33), (np.uint64(64), 33), (np.int8(64), 33), (2 ** 64 - 1, 101),
    (-1, OverflowError), (2 ** 64, OverflowError), (64.0, TypeError), ("64", TypeError),
])
def test_count_kind(value, outcome):
    x = np.random.default_rng(0).standard_normal(200)
    if isinstance(outcome, type):
        with pytest.raises(outcome) as e:
            tavrin.welch(x, 250.0, value)
        if outcome is TypeError:
            assert str(e.value).startswith("argument 'nperseg': ")
    else:
        assert tavrin.welch(x, 250.0, value)[0].shape == (outcome,)


@pytest.mark.parametrize("value", [1, 0, None, "True", np.array([True])])
def test_bool_kind_refuses_non_bools(value):
    x = np.zeros((4, 100))
    with pytest.raises(TypeError, match=r"^argument 'do_detrend': "):
        tavrin.find_bad_by_ransac(x, 100.0, np.ones((4, 3)), do_detrend=value)


def test_str_kind():
    with pytest.raises(TypeError, match=r"^argument 'wavelet': "):
        tavrin.dwt_max_level(10, b"db3")
    with pytest.raises(UnicodeEncodeError):
        tavrin.dwt_max_level(10, "db\ud8003")


PATH_CALLS = {
    "load_db": lambda p: tavrin.load_db(p),
    "read_summary": lambda p: tavrin.read_summary(p),
    "read_dropout_stats": lambda p: tavrin.read_dropout_stats(p),
    "DatabasePoller": lambda p: tavrin.DatabasePoller(p),
    "load_fif": lambda p: tavrin.load_fif(p),
    "load_bdf": lambda p: tavrin.load_bdf(p),
    "write_fif": lambda p: tavrin.write_fif(p, np.zeros((1, 4)), 100.0, ["C3"]),
}


@pytest.mark.parametrize("name", sorted(PATH_CALLS))
def test_paths_with_an_embedded_nul_are_refused(name, recording, tmp_path):
    # A real file before the NUL: cutting the path there would open or overwrite it.
    recording.add_device("EEG", ["C3"], 100.0)
    recording.add_chunk("EEG", [[1.0, 2.0]], [0.0, 0.01], 1.0)
    fif = str(tmp_path / "victim.fif")
    tavrin.write_fif(fif, np.ones((1, 4)), 100.0, ["C3"])
    before = open(fif, "rb").read()
    real = fif if name in ("load_fif", "load_bdf", "write_fif") else recording.path
    with pytest.raises(ValueError) as e:
        PATH_CALLS[name](real + "\0.ignored")
    assert str(e.value) == "embedded null byte"
    assert open(fif, "rb").read() == before
