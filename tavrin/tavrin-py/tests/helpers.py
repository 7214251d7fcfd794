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


def concurrent_progress(fn, on_this_thread=False):
    """Runs fn and counts how often another Python thread ran during the middle half of the call.

    A call that keeps the interpreter lock leaves no room for the other thread, so the count is 0; a
    call that releases it lets the other thread spin freely. fn runs on a second thread unless
    on_this_thread (objects bound to their creating thread).
    """
    span = {}
    stamps = []

    def work():
        span["t0"] = time.perf_counter()
        fn()
        span["t1"] = time.perf_counter()

    if on_this_thread:
        stop = threading.Event()

        def spin():
            while not stop.is_set():
                stamps.append(time.perf_counter())

        t = threading.Thread(target=spin)
        t.start()
        time.sleep(0.01)
        work()
        stop.set()
    else:
        t = threading.Thread(target=work)
        t.start()
        while t.is_alive():
            stamps.append(time.perf_counter())
    t.join()
    t0, t1 = span["t0"], span["t1"]
    lo, hi = t0 + (t1 - t0) * 0.25, t0 + (t1 - t0) * 0.75
    return sum(1 for s in stamps if lo < s < hi), t1 - t0


def assert_releases_lock(fn, min_seconds=0.02):
    n, dt = concurrent_progress(fn)
    assert dt >= min_seconds, f"call too short to judge ({dt:.4f} s); make the input larger"
    assert n > 50, f"the other thread ran {n} times during a {dt:.3f} s call"


def assert_keeps_lock(fn, min_seconds=0.02, on_this_thread=False):
    n, dt = concurrent_progress(fn, on_this_thread)
    assert dt >= min_seconds, f"call too short to judge ({dt:.4f} s); make the input larger"
    assert n == 0, f"the other thread ran {n} times during a {dt:.3f} s call"


def rng_signal(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape)
