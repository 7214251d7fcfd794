#!/usr/bin/python3
"""Times the signal-library benchmarks against SciPy, MNE and PyWavelets on the same arrays and
prints the speed-up of each (timing shared with the other compare.py scripts: ../timing.py).

  /usr/bin/python3 compare.py [path/to/tavrin_bench_dsp or build dir]

The inputs are RandomState(seed).random_sample() - 0.5, which the C++ side reproduces with the
library's MT19937, so both sides filter identical numbers.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import mne  # noqa: E402
import numpy as np  # noqa: E402
import pywt  # noqa: E402
from scipy import signal  # noqa: E402

import timing  # noqa: E402

mne.set_log_level("ERROR")
FS = 500.0
N = 150000


def block(channels, samples, seed):
    return np.random.RandomState(seed).random_sample(channels * samples).reshape(channels, samples) - 0.5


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
    exe = timing.find_exe("tavrin_bench_dsp", sys.argv[1] if len(sys.argv) > 1 else None)
    table = timing.Table("benchmark")
    for name, (label, ref) in references().items():
        table.compare(name, timing.gbench(exe, name), ref, label, repeat=max(3, timing.REPEAT // 2))


if __name__ == "__main__":
    main()
