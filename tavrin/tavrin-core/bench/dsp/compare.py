#!/usr/bin/python3
"""Times the signal-library benchmarks against SciPy, MNE and PyWavelets on the same arrays and
prints the speed-up of each. Usage: /usr/bin/python3 compare.py [path/to/tavrin_bench_dsp]

The inputs are RandomState(seed).random_sample() - 0.5, which the C++ side reproduces with the
library's MT19937, so both sides filter identical numbers.
"""
import json
import os
import pathlib
import subprocess
import sys
import time

import mne
import numpy as np
import pywt
from scipy import signal

mne.set_log_level("ERROR")
FS = 500.0
N = 150000


def block(channels, samples, seed):
    return np.random.RandomState(seed).random_sample(channels * samples).reshape(channels, samples) - 0.5


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) * 1e3


def references():
    x1 = block(64, N, 1)
    sos = signal.butter(4, [1.0, 40.0], btype="bandpass", fs=FS, output="sos")
    pad = 9 * len(sos)
    x2 = block(64, N, 2)
    x3 = block(32, N, 3)
    x4 = block(64, N, 4)
    x5 = block(1, N, 5)[0]
    return {
        "BM_ZeroPhaseBandPass64": ("scipy sosfiltfilt", lambda: signal.sosfiltfilt(sos, x1, axis=-1, padtype="odd", padlen=pad)),
        "BM_Welch64": ("scipy welch", lambda: signal.welch(x2, fs=FS, nperseg=1000, axis=-1)),
        "BM_FirFilter32": ("mne filter_data", lambda: mne.filter.filter_data(x3, FS, 1.0, 40.0, method="fir", phase="zero",
                                                                        fir_window="hamming", fir_design="firwin")),
        "BM_ResampleFft64": ("mne resample", lambda: mne.filter.resample(x4, up=250.0, down=500.0, npad="auto")),
        "BM_ResamplePoly64": ("scipy resample_poly", lambda: signal.resample_poly(x4, 1, 2, axis=-1, window=signal.firwin(41, 0.5, window="hamming", scale=False))),
        "BM_WaveletPacket7": ("pywt WaveletPacket", lambda: pywt.WaveletPacket(x5, "db4", "symmetric", maxlevel=7).get_level(7)),
    }


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else None
    if exe is None:
        root = pathlib.Path(os.environ.get("PLEXA_BINARY_DIR", "/work/main/build"))
        found = sorted(root.rglob("tavrin_bench_dsp"))
        if not found:
            sys.exit("tavrin_bench_dsp not found; pass its path")
        exe = str(found[0])
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_filter=-BM_ZeroPhaseScaling", "--benchmark_min_time=1"],
                         capture_output=True, text=True, check=True).stdout
    ours = {b["name"].split("/")[0]: b["real_time"] for b in json.loads(out)["benchmarks"]}
    print(f"{'benchmark':26} {'ours ms':>9} {'reference':22} {'ref ms':>9} {'speed-up':>9}")
    for name, (label, fn) in references().items():
        ref = best(fn)
        mine = ours[name]
        print(f"{name:26} {mine:9.1f} {label:22} {ref:9.1f} {ref / mine:8.1f}x")


if __name__ == "__main__":
    main()
