"""The stateful classes: filters, resampler, wavelet packets; borrow flags with real threads."""
import functools
import inspect
import threading
import time

import numpy as np
import pytest
import scipy.signal as ss

import tavrin
from helpers import KEEP_NAPS, assert_keeps_lock, assert_releases_lock, rng_signal, watch

X = rng_signal(4000, 11)


def need(*names):
    missing = [n for n in names if not hasattr(tavrin, n)]
    if missing:
        pytest.skip(f"not built: {missing}")


# --- OnlineFilter --------------------------------------------------------------------------------

@pytest.mark.parametrize("order,low,high,ftype,scipy_args", [
    (4, 40.0, None, "lowpass", (40.0, "lowpass")),
    (2, 1.0, None, "HighPass", (1.0, "highpass")),
    (4, 1.0, 40.0, "bandpass", ([1.0, 40.0], "bandpass")),
    (2, 48.0, 52.0, "BANDSTOP", ([48.0, 52.0], "bandstop")),
])
def test_online_filter_matches_scipy(order, low, high, ftype, scipy_args):
    sos = ss.butter(order, scipy_args[0], scipy_args[1], fs=250.0, output="sos")
    f = tavrin.OnlineFilter(order, 250.0, low, high, ftype)
    np.testing.assert_allclose(f.process(X), ss.sosfilt(sos, X), atol=1e-12)
    f.reset()
    np.testing.assert_allclose(f.filtfilt(X), ss.sosfiltfilt(sos, X, padlen=9 * len(sos)), atol=1e-10)


def test_online_filter_blocks_and_samples_agree():
    whole = tavrin.OnlineFilter(4, 250.0, cutoff_low=40.0).process(X)
    f = tavrin.OnlineFilter(4, 250.0, 40.0)
    parts = np.concatenate([f.process(X[:1234]), f.process(X[1234:])])
    np.testing.assert_array_equal(parts, whole)
    g = tavrin.OnlineFilter(4, 250.0, 40.0)
    np.testing.assert_array_equal([g.process_one(v) for v in X], whole)


def test_filtfilt_leaves_the_state_reset():
    f = tavrin.OnlineFilter(4, 250.0, 40.0)
    f.process(X[:100])
    f.filtfilt(X)
    np.testing.assert_array_equal(f.process(X), tavrin.OnlineFilter(4, 250.0, 40.0).process(X))


@pytest.mark.parametrize("args,exc,message", [
    ((4, 250.0, 40.0, None, "notch"), ValueError, "Invalid filter type. Options: lowpass, highpass, bandpass, bandstop"),
    ((0, 250.0, 40.0), ValueError, None),
    ((4, 0.0, 40.0), ValueError, None),
    ((4, 250.0, 200.0), ValueError, None),
    ((-1, 250.0), OverflowError, None),
    ((4.0, 250.0), TypeError, "argument 'order': "),
    ((4, 250.0, 40.0, None, 3), TypeError, "argument 'ftype': "),
])
def test_online_filter_constructor_refusals(args, exc, message):
    with pytest.raises(exc) as e:
        tavrin.OnlineFilter(*args)
    if message:
        assert str(e.value).startswith(message)
    if exc is ValueError and message is None:
        assert str(e.value).startswith("Invalid parameter: ") or str(e.value).startswith("Invalid sampling rate")


# Orders and bands against SciPy's second-order-section design. Every accepted design must give
# the output of SciPy's sections (run in extended precision, so SciPy's own rounding does not count)
# to 1e-8 of its peak (the library refuses past 1e-9 on its own probe) and decay like a stable
# filter; every other is refused by a ValueError naming the order. Cut-offs near 0 and Nyquist and
# narrow bands are where high orders break down; the lowest cut-offs are where low orders must hold.
DESIGN_BANDS = [
    ("lowpass", 0.01, None), ("lowpass", 0.1, None), ("lowpass", 1.0, None), ("highpass", 0.001, None), ("lowpass", 40.0, None), ("lowpass", 124.0, None),
    ("lowpass", 124.9, None), ("highpass", 0.1, None), ("highpass", 0.5, None), ("highpass", 40.0, None),
    ("highpass", 124.5, None), ("bandpass", 1.0, 40.0), ("bandpass", 8.0, 12.0), ("bandpass", 0.1, 0.3),
    ("bandpass", 49.9, 50.1), ("bandpass", 124.0, 124.9), ("bandstop", 48.0, 52.0), ("bandstop", 0.2, 1.0),
    ("bandstop", 49.9, 50.1), ("bandstop", 120.0, 124.9),
]
DESIGN_ORDERS = [1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 56, 64, 65, 100, 300, 32000]
# What every band must still design: the orders in everyday use.
EVERYDAY_ORDER = 4
PROBE = rng_signal(6000, 29)


def scipy_sos(order, kind, low, high):
    return ss.butter(order, low if high is None else [low, high], kind, fs=250.0, output="sos")


def scipy_output(order, kind, low, high, x):
    sos = scipy_sos(order, kind, low, high)
    return ss.sosfilt(sos.astype(np.longdouble), x.astype(np.longdouble)).astype(np.float64)


@pytest.mark.parametrize("kind,low,high", DESIGN_BANDS, ids=[f"{k}-{lo}-{hi}" for k, lo, hi in DESIGN_BANDS])
def test_filter_orders_match_scipy_or_are_refused(kind, low, high):
    accepted = []
    for order in DESIGN_ORDERS:
        try:
            f = tavrin.OnlineFilter(order, 250.0, low, high, kind)
        except ValueError as e:
            assert f"order {order} " in str(e), str(e)
            continue
        accepted.append(order)
        got, want = f.process(PROBE), scipy_output(order, kind, low, high, PROBE)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-8 * np.abs(want).max(), err_msg=f"order {order}")
        # Stable: over 20 time constants of SciPy's slowest pole the impulse response's envelope shrinks
        # from its second to its last quarter.
        radius = max(np.abs(np.roots(sec[3:])).max() for sec in scipy_sos(order, kind, low, high))
        impulse = np.zeros(int(min(20 / (1 - radius), 4e6)) + 1000)
        impulse[0] = 1.0
        f.reset()
        h = np.abs(f.process(impulse))
        q = len(h) // 4
        assert np.isfinite(h).all() and h[3 * q:].max() <= h[q:2 * q].max(), f"order {order}"
        # MultiChannelFilter takes the same design.
        m = tavrin.MultiChannelFilter(order, 250.0, 2, low, high, kind)
        np.testing.assert_array_equal(m.process_batch(np.vstack([PROBE, PROBE]))[1], got)
    assert EVERYDAY_ORDER in accepted, accepted
    assert max(accepted) <= 64, accepted


def test_refused_orders_name_the_order_in_both_classes():
    for order in (65, 300, 10 ** 6, 2 ** 62, 2 ** 64 - 1):
        for make in (lambda: tavrin.OnlineFilter(order, 250.0, 10.0),
                     lambda: tavrin.MultiChannelFilter(order, 250.0, 4, 10.0)):
            with pytest.raises(ValueError) as e:
                make()
            assert str(e.value) == (f"Invalid parameter: order {order} must be <= 64: a higher order cannot be "
                                    "designed accurately")
    # Below the limit, but its 64 sections near 0.2 Hz lose digits to rounding: refused for this band only.
    with pytest.raises(ValueError) as e:
        tavrin.OnlineFilter(64, 250.0, 0.1, 0.3, "bandpass")
    assert str(e.value).startswith("Invalid parameter: order 64 with cutoffs 0.1 and 0.3 Hz at fs 250 Hz cannot be "
                                   "run accurately: its 64 sections lose accuracy to rounding")
    tavrin.OnlineFilter(64, 250.0, 8.0, 12.0, "bandpass")


@pytest.mark.parametrize("order", [32000, 10 ** 6, 2 ** 62])
def test_a_refused_order_comes_at_once_while_other_threads_run(order):
    refused = []

    def call():
        try:
            tavrin.OnlineFilter(order, 250.0, 8.0, 12.0, "bandpass")
        except ValueError as e:
            refused.append(str(e))

    looks, naps = watch(call)
    assert refused and f"order {order} " in refused[0]
    # Far shorter than what a call judged to keep the lock lasts: the other thread hardly waited.
    assert naps < KEEP_NAPS, f"the refusal took {naps:.0f} of the other thread's naps"


@pytest.mark.parametrize("x,shape", [(np.zeros(0), "[0]"), (np.zeros((2, 5)), "[2, 5]")])
def test_online_filter_vector_refusals(x, shape):
    f = tavrin.OnlineFilter(2, 250.0, 40.0)
    for m in (f.process, f.filtfilt):
        with pytest.raises(ValueError) as e:
            m(x)
        assert str(e.value) == f"Expected 1D array, got shape {shape}"


def test_online_filter_keeps_the_lock():
    f = tavrin.OnlineFilter(8, 250.0, 1.0, 40.0, "bandpass")
    assert_keeps_lock(lambda k: functools.partial(f.process, rng_signal(200_000 * k, 1)))


def test_class_docs_and_signatures():
    assert tavrin.OnlineFilter.__text_signature__ == '(order, fs, cutoff_low=None, cutoff_high=None, ftype="lowpass")'
    assert "notch" in tavrin.OnlineFilter.__doc__
    assert tavrin.MultiChannelFilter.__text_signature__ == (
        '(order, fs, n_channels, cutoff_low=None, cutoff_high=None, ftype="lowpass")')
    assert [m for m in vars(tavrin.OnlineFilter) if not m.startswith("_")] == ["process_one", "reset", "process",
                                                                              "filtfilt"]
    assert [m for m in vars(tavrin.MultiChannelFilter) if not m.startswith("_")] == [
        "process_batch", "filtfilt_batch", "process_frame", "reset"]
    assert tavrin.OnlineFilter.reset.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        tavrin.OnlineFilter(2, 250.0, 40.0).reset(1)


# --- MultiChannelFilter --------------------------------------------------------------------------

def test_multichannel_matches_scipy_and_carries_state():
    x = rng_signal((5, 3000), 12)
    sos = ss.butter(4, [1.0, 40.0], "bandpass", fs=250.0, output="sos")
    m = tavrin.MultiChannelFilter(4, 250.0, 5, 1.0, 40.0, "bandpass")
    y = np.hstack([m.process_batch(x[:, :1000]), m.process_batch(x[:, 1000:])])
    np.testing.assert_allclose(y, ss.sosfilt(sos, x), atol=1e-12)
    m.reset()
    frames = np.array([m.process_frame(x[:, k]) for k in range(50)]).T
    np.testing.assert_allclose(frames, ss.sosfilt(sos, x[:, :50]), atol=1e-13)
    z = m.filtfilt_batch(x)
    np.testing.assert_allclose(z, ss.sosfiltfilt(sos, x, padlen=36), atol=1e-10)
    # filtfilt_batch leaves every state at zero.
    np.testing.assert_array_equal(m.process_batch(x), tavrin.MultiChannelFilter(4, 250.0, 5, 1.0, 40.0,
                                                                                "bandpass").process_batch(x))


def test_multichannel_row_checks():
    m = tavrin.MultiChannelFilter(2, 250.0, 3, 40.0)
    for meth in (m.process_batch, m.filtfilt_batch):
        with pytest.raises(ValueError) as e:
            meth(np.zeros((4, 100)))
        assert str(e.value) == "Input must be 2D array with 3 channels (rows)"
    one = tavrin.MultiChannelFilter(2, 250.0, 1, 40.0)
    assert one.process_batch(np.ones(100)).shape == (1, 100)
    assert tavrin.MultiChannelFilter(2, 250.0, 0, 40.0) is not None


def test_process_frame_length_error_leaves_state_unchanged():
    x = rng_signal((3, 200), 13)
    m = tavrin.MultiChannelFilter(2, 250.0, 3, 40.0)
    m.process_batch(x[:, :100])
    with pytest.raises(ValueError) as e:
        m.process_frame(np.zeros(2))
    assert str(e.value) == "Invalid parameter: frame/out length 2/2 must equal filter count 3"
    ref = tavrin.MultiChannelFilter(2, 250.0, 3, 40.0)
    ref.process_batch(x[:, :100])
    np.testing.assert_array_equal(m.process_batch(x[:, 100:]), ref.process_batch(x[:, 100:]))


def test_concurrent_process_batch_is_refused_not_waited_for():
    # Grows the long call until the second one lands inside it; refused while the long call still runs
    # means it was not waited for.
    for k in (1 << n for n in range(11)):
        x = rng_signal((32, 10_000 * k), 14)
        m = tavrin.MultiChannelFilter(8, 250.0, 32, 1.0, 40.0, "bandpass")
        started = threading.Event()
        out = {}

        def long_call():
            started.set()
            out["y"] = m.process_batch(x)

        t = threading.Thread(target=long_call)
        t.start()
        started.wait()
        time.sleep(0.001)  # a nudge into the long call; too early or too late only means another round
        try:
            m.process_batch(x[:, :10])
            refused, still_running = None, None
        except RuntimeError as e:
            refused, still_running = e, "y" not in out
        t.join()
        if refused is not None:
            break
    assert refused is not None, "the second call never overlapped the first, even at 1024x the input"
    assert str(refused) == "Already borrowed"
    assert still_running, "the refusal came only after the long call ended"
    # The state reflects the one call that ran.
    ref = tavrin.MultiChannelFilter(8, 250.0, 32, 1.0, 40.0, "bandpass")
    ref.process_batch(x)
    nxt = x[:, :100]
    np.testing.assert_array_equal(m.process_batch(nxt), ref.process_batch(nxt))


def test_process_batch_releases_the_lock():
    m = tavrin.MultiChannelFilter(8, 250.0, 16, 1.0, 40.0, "bandpass")
    assert_releases_lock(lambda k: functools.partial(m.process_batch, rng_signal((16, 20_000 * k), 15)))


# --- Resampler -----------------------------------------------------------------------------------

def test_resampler_shapes_and_copy():
    need("Resampler")
    x = rng_signal((4, 101), 16)
    assert tavrin.Resampler(1, 2).resample(x).shape == (4, 51)
    assert tavrin.Resampler(1, 2).resample(x[0]).shape == (51,)
    np.testing.assert_array_equal(tavrin.Resampler(2, 2).resample(x), x)
    with pytest.raises(ValueError) as e:
        tavrin.Resampler(0, 2)
    assert str(e.value) == "Invalid parameter: Resampling factors must be > 0"


def test_resampler_rows_match_sequential_rows():
    need("Resampler")
    x = rng_signal((6, 999), 17)
    r = tavrin.Resampler(3, 7)
    y = r.resample(x)
    for i in range(6):
        np.testing.assert_array_equal(y[i], r.resample(x[i]))
    assert y.shape == (6, -(-999 * 3 // 7))


# --- WaveletPacket -------------------------------------------------------------------------------

@pytest.mark.parametrize("wavelet", ["db3", "sym4", "coif1", "haar", "bior2.2"])
def test_wavelet_packet_matches_pywavelets(wavelet):
    need("WaveletPacket")
    import pywt
    x = rng_signal(256, 18)
    wp = tavrin.WaveletPacket.decompose(x, 3, wavelet)
    ref = pywt.WaveletPacket(x, wavelet, mode="symmetric", maxlevel=3)
    for level in range(4):
        nodes = ref.get_level(level, order="natural") if level else [ref]
        np.testing.assert_allclose(wp.get_coefficients_at_level(level), np.concatenate([n.data for n in nodes]),
                                   atol=1e-10)
    np.testing.assert_allclose(wp.reconstruct()[:256], x, atol=1e-10)
    assert wp.max_level() == 3


def test_wavelet_packet_checks():
    need("WaveletPacket")
    x = rng_signal(64, 19)
    with pytest.raises(ValueError) as e:
        tavrin.WaveletPacket.decompose(x, -1)
    assert str(e.value) == "max_level must be non-negative"
    with pytest.raises(ValueError) as e:
        tavrin.WaveletPacket.decompose(np.zeros((2, 2)), 1)
    assert str(e.value) == "data must be a non-empty 1D array, got shape [2, 2]"
    with pytest.raises(ValueError, match=r"^Invalid parameter: unknown wavelet 'nope'"):
        tavrin.WaveletPacket.decompose(x, 1, "nope")
    with pytest.raises(ValueError):
        tavrin.WaveletPacket.decompose(x, 64)  # past the word width
    wp = tavrin.WaveletPacket.decompose(x, 2, "DB3")
    assert wp.wavelet() == "db3"
    assert wp.get_coefficients_at_level(3).shape == (0,)
    np.testing.assert_array_equal(wp.get_coefficients_at_level(0), x)
    with pytest.raises(ValueError) as e:
        wp.get_coefficients_at_level(-1)
    assert str(e.value) == "level must be non-negative"
