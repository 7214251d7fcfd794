#!/usr/bin/python3
"""Times each heavy tavrin function against its SciPy/MNE/PyWavelets counterpart on the same arrays
and prints the ratio of the medians (reference time / tavrin time; above 1 means tavrin is faster).

Both sides are called once untimed first, then alternately REPEAT times. A single cold call measured
mostly one-off costs (worker-pool start, per-thread allocator arenas, first touch of fresh pages) and
favoured whichever side ran second, since it reused the pages the first had just freed.

  PYTHONPATH=build/default/python /usr/bin/python3 tavrin/tavrin-py/bench/compare.py
"""
import os
import statistics
import struct
import sys
import tempfile
import time

import mne
import numpy as np
import pywt
import scipy.signal as ss

import tavrin

mne.set_log_level("error")
RNG = np.random.default_rng(2026)
FS = 250.0
EEG = RNG.standard_normal((32, int(FS * 300))) * 1e-5  # 32 channels, 5 minutes
rows = []


REPEAT = int(os.environ.get("REPEAT", "7"))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(name, ours, ref, what, repeat=REPEAT):
    ours(), ref()
    times = [(timed(ours), timed(ref)) for _ in range(repeat)]
    t_ours = statistics.median(t for t, _ in times)
    t_ref = statistics.median(t for _, t in times)
    rows.append((name, what, t_ours, t_ref))
    print(f"{name:<22} {t_ours * 1e3:10.1f} ms {t_ref * 1e3:10.1f} ms {t_ref / t_ours:8.2f}x   vs {what}", flush=True)


def bdf_file(path, data, fs):
    """A BDF file with 1-s records, as a BioSemi amplifier writes it."""
    ns, n = data.shape
    spr = int(fs)
    n_rec = n // spr

    def f(s, w):
        return str(s).encode("ascii")[:w].ljust(w, b" ")

    hdr = b"\xffBIOSEMI" + f("x", 80) + f("x", 80) + f("01.01.24", 8) + f("10.00.00", 8)
    hdr += f(256 * (ns + 1), 8) + f("24BIT", 44) + f(n_rec, 8) + f(1, 8) + f(ns, 4)
    for vals, w in ((["E%d" % i for i in range(ns)], 16), ([""] * ns, 80), (["uV"] * ns, 8),
                    (["-262144"] * ns, 8), (["262143"] * ns, 8), (["-8388608"] * ns, 8), (["8388607"] * ns, 8),
                    ([""] * ns, 80), ([spr] * ns, 8), ([""] * ns, 32)):
        hdr += b"".join(f(v, w) for v in vals)
    dig = np.clip(data[:, :n_rec * spr] / 1e-6 * 32, -8388608, 8388607).astype("<i4")
    body = dig.reshape(ns, n_rec, spr).transpose(1, 0, 2).reshape(-1)
    raw = body.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()
    with open(path, "wb") as fh:
        fh.write(hdr + raw)


def main():
    print(f"{'function':<22} {'tavrin':>13} {'reference':>13} {'ratio':>9}")
    sos = ss.butter(4, [1.0, 40.0], "bandpass", fs=FS, output="sos")
    mcf = tavrin.MultiChannelFilter(4, FS, EEG.shape[0], 1.0, 40.0, "bandpass")
    compare("filtfilt", lambda: mcf.filtfilt_batch(EEG), lambda: ss.sosfiltfilt(sos, EEG, padlen=36),
            "scipy.signal.sosfiltfilt")
    long1 = EEG.ravel()
    compare("welch", lambda: tavrin.welch(long1, FS, 512), lambda: ss.welch(long1, FS, nperseg=512),
            "scipy.signal.welch")
    compare("fir_filter", lambda: tavrin.fir_filter(EEG, FS, 1.0, 40.0),
            lambda: mne.filter.filter_data(EEG, FS, 1.0, 40.0), "mne.filter.filter_data")
    compare("resample_fft", lambda: tavrin.resample_fft(EEG, 100.0, FS),
            lambda: mne.filter.resample(EEG, 100.0, FS, npad="auto"), "mne.filter.resample")
    compare("resample (polyphase)", lambda: tavrin.resample(EEG, 2, 5),
            lambda: ss.resample_poly(EEG, 2, 5, axis=1, window="hamming"), "scipy.signal.resample_poly")
    eeg1k = RNG.standard_normal((32, 1000 * 60)) * 1e-5
    compare("notch_filter_iir", lambda: tavrin.notch_filter_iir(eeg1k, 1000.0, 50.0),
            lambda: mne.filter.notch_filter(eeg1k, 1000.0, 50.0, method="iir",
                                            iir_params=dict(order=4, ftype="butter", output="sos")),
            "mne.filter.notch_filter(iir)")

    n = 20000
    t = np.arange(n) / FS
    src = np.vstack([np.sin(2 * np.pi * f * t) for f in (3, 7, 11, 19)] +
                    [RNG.laplace(size=n) for _ in range(12)])
    x_ica = (RNG.standard_normal((16, 16)) @ src) * 1e-5
    raw_ica = mne.io.RawArray(x_ica, mne.create_info(16, FS, "eeg"))

    def mne_ica():
        mne.preprocessing.ICA(n_components=None, method="infomax", fit_params=dict(extended=True),
                              random_state=97, max_iter="auto").fit(raw_ica)

    compare("Ica.fit", lambda: tavrin.Ica.fit(x_ica, seed=97), mne_ica, "mne.preprocessing.ICA(infomax)",
            repeat=max(1, REPEAT // 3))

    names = ["Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2", "F7", "F8", "T7", "T8", "Fz", "Cz",
             "Pz", "FC1", "FC2", "CP1", "CP2", "FC5", "FC6", "CP5", "CP6", "TP9", "TP10", "POz", "Oz", "AF3", "AF4", "FCz"]
    pos = np.array(tavrin.standard_1020_positions(names))
    raw = mne.io.RawArray(EEG.copy(), mne.create_info(names, FS, "eeg"))
    raw.set_montage("standard_1020")
    raw.info["bads"] = ["C3", "O2", "T8"]
    bad = [names.index(b) for b in raw.info["bads"]]
    compare("interpolate_bad_ch.", lambda: tavrin.interpolate_bad_channels(EEG, pos, bad),
            lambda: raw.copy().interpolate_bads(origin=(0.0, 0.0, 0.0)), "mne Raw.interpolate_bads")

    sig = RNG.standard_normal(2 ** 16)
    compare("WaveletPacket", lambda: tavrin.WaveletPacket.decompose(sig, 6, "db4").get_coefficients_at_level(6),
            lambda: [nd.data for nd in pywt.WaveletPacket(sig, "db4", mode="symmetric", maxlevel=6).get_level(6)],
            "pywt.WaveletPacket")

    with tempfile.TemporaryDirectory() as tmp:
        fif = os.path.join(tmp, "bench_raw.fif")
        tavrin.write_fif(fif, EEG, FS, names)
        compare("load_fif", lambda: tavrin.load_fif(fif),
                lambda: mne.io.read_raw_fif(fif, preload=True), "mne.io.read_raw_fif(preload)")
        bdf = os.path.join(tmp, "bench.bdf")
        bdf_file(bdf, EEG, 256.0)
        compare("load_bdf", lambda: tavrin.load_bdf(bdf),
                lambda: mne.io.read_raw_bdf(bdf, preload=True), "mne.io.read_raw_bdf(preload)")


if __name__ == "__main__":
    main()
    sys.exit(0)
