import sys
import threading
import time

import numpy as np

# The public names in registration order.
ALL = [
    "welch", "bandpower", "bandpower_from_psd", "compute_qi", "estimate_line_noise_freq", "get_quality",
    "qi_label", "mean", "std_dev", "demean", "detrend",
    "poly_detrend", "apply_reference", "common_average_reference", "rereference_to_channel",
    "ema", "ewmd", "ewms", "highpass_filtfilt", "notch_filtfilt",
    "Resampler",
    "Ica", "ica_sources", "ica_apply",
    "resample",
    "atar", "atar_adaptive",
    "polyfit", "polyval", "trapz",
    "OnlineFilter", "MultiChannelFilter", "DatabasePoller",
    "load_db", "read_summary", "load_fif", "load_bdf", "standard_1020_position", "interpolate_bad_channels",
    "find_bad_by_ransac", "find_bad_by_ransac_correlations",
    "resample_fft", "notch_filter_iir", "remove_line_noise",
    "apply_fir", "welch_config", "dpss", "make_interpolation_matrix", "standard_1020_positions",
    "read_dropout_stats", "WaveletPacket", "dwt_max_level",
    "dss_line", "notch_spectrum_fit", "fir_filter", "design_fir", "write_fif",
]
CLASSES = {"Resampler", "Ica", "OnlineFilter", "MultiChannelFilter", "DatabasePoller", "WaveletPacket"}


# The watcher naps this long between looks. Each nap lets go of the interpreter lock, so a call that
# keeps the lock stops the watcher for its whole length; a call that lets go of it does not.
NAP = 1e-4
# While watching, the interpreter hands its lock to another thread only when the holder lets go of it:
# no switch forced on a timer, so the caller's own Python around the call gives the watcher no looks.
NO_FORCED_SWITCH = 30.0
# Looks during the call that prove it let go of the lock.
PROOF_LOOKS = 10
# A call judged to keep the lock lasts at least this many of the watcher's naps with no look at all;
# a call meant to let go that shows none through STUCK_NAPS is judged to keep it.
KEEP_NAPS = 100
STUCK_NAPS = 400
DOUBLINGS = 10


def watch(fn, on_this_thread=False):
    """Runs fn while a watcher thread naps and looks in turn.

    Returns (looks the watcher made while fn ran, fn's length in the watcher's own naps). The length is
    measured against the watcher's pace before and after the call on this machine, so it means the
    same on a fast idle machine and on a loaded one. fn runs on a second thread unless on_this_thread
    (objects bound to their creating thread).
    """
    phase = [0]  # 0 before the call, 1 during it, 2 after
    looks = []
    ready, done, stop = threading.Event(), threading.Event(), threading.Event()
    span, raised = [], []

    def watcher():
        count = [0, 0, 0]
        while not stop.is_set():
            time.sleep(NAP)
            p = phase[0]
            looks.append((time.perf_counter(), p))
            count[p] += 1
            if count[0] >= 20:
                ready.set()
            if count[2] >= 20:
                done.set()

    def work():
        assert ready.wait(60), "the watcher thread never started"
        span.append(time.perf_counter())
        phase[0] = 1
        try:
            fn()
        except BaseException as e:
            raised.append(e)
        phase[0] = 2
        span.append(time.perf_counter())

    switch = sys.getswitchinterval()
    sys.setswitchinterval(NO_FORCED_SWITCH)
    w = threading.Thread(target=watcher, daemon=True)
    w.start()
    try:
        if on_this_thread:
            work()
        else:
            t = threading.Thread(target=work)
            t.start()
            t.join()
        if raised:
            raise raised[0]
        assert done.wait(60), "the watcher thread stalled after the call"
    finally:
        stop.set()
        w.join()
        sys.setswitchinterval(switch)
    inside = sum(1 for _, p in looks if p == 1)
    gaps = sorted(b[0] - a[0] for a, b in zip(looks, looks[1:]) if a[1] == b[1] != 1)
    pace = gaps[len(gaps) // 2]
    return inside, (span[1] - span[0]) / pace


def _grow(make, judge, on_this_thread=False):
    """Calls judge(looks, naps) on make(1), make(2), make(4) ... until it returns a verdict."""
    k = 1
    for _ in range(DOUBLINGS + 1):
        looks, naps = watch(make(k), on_this_thread)
        verdict = judge(looks, naps)
        if verdict is not None:
            return verdict, looks, naps, k
        k *= 2
    return None, looks, naps, k // 2


def assert_releases_lock(make):
    """make(k) returns the call to judge on an input k times the base size; it grows until judged."""
    def judge(looks, naps):
        if looks >= PROOF_LOOKS:
            return True
        if looks == 0 and naps >= STUCK_NAPS:
            return False
        return None

    ok, looks, naps, k = _grow(make, judge)
    assert ok is not None, (f"call too short to judge even at {k}x the input: the other thread looked "
                            f"{looks} times during a call of {naps:.0f} of its naps")
    assert ok, f"the other thread looked {looks} times during a call of {naps:.0f} of its naps"


def assert_keeps_lock(make, on_this_thread=False):
    """As assert_releases_lock; on_this_thread runs the call on the calling thread."""
    def judge(looks, naps):
        if looks:
            return False
        if naps >= KEEP_NAPS:
            return True
        return None

    ok, looks, naps, k = _grow(make, judge, on_this_thread)
    assert ok is not None, (f"call too short to judge even at {k}x the input ({naps:.0f} of the other "
                            f"thread's naps, {KEEP_NAPS} needed)")
    assert ok, f"the other thread looked {looks} times during a call of {naps:.0f} of its naps"


def rng_signal(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape)
