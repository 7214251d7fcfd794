#!/usr/bin/python3
"""Runs tavrin_bench_clean and times MNE on the same sizes in the same run; prints the ratios
(timing shared with the other compare.py scripts: ../timing.py).

usage: /usr/bin/python3 compare.py [tavrin_bench_clean or build dir]   (default: $PLEXA_BINARY_DIR or build/default)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import mne  # noqa: E402
import numpy as np  # noqa: E402

import timing  # noqa: E402

mne.set_log_level("ERROR")


def mixed(n_ch, n, fs, seed):
    """The bench's data: RandomState(seed) uniforms in the same order as the C++ Mersenne Twister."""
    rs = np.random.RandomState(seed)
    s = rs.random_sample(n_ch * n).reshape(n_ch, n)
    a = rs.random_sample(n_ch * n_ch).reshape(n_ch, n_ch)
    t = np.arange(n)
    for c in range(0, n_ch, 2):
        s[c] = np.sin(2 * np.pi * (1.0 + c) * t / fs)
    s[1::2] -= 0.5
    return (a @ s) * 1e-5


def references():
    refs = {}
    iters = {}
    raw_ica = mne.io.RawArray(mixed(32, 15000, 250.0, 1), mne.create_info(32, 250.0, "eeg"))

    def ica():
        fit = mne.preprocessing.ICA(method="infomax", fit_params=dict(extended=True), random_state=97,
                                    max_iter=500).fit(raw_ica)
        iters["mne"] = fit.n_iter_

    refs["BM_IcaFit_32ch_60s"] = ("mne ICA(infomax, extended)", ica)
    x = mixed(64, 75000, 250.0, 2)
    refs["BM_NotchIir_64ch_5min"] = ("mne notch_filter(iir)", lambda: mne.filter.notch_filter(x, 250.0, 50.0, method="iir"))
    refs["BM_SpectrumFit_64ch_5min"] = ("mne notch_filter(spectrum_fit)", lambda: mne.filter.notch_filter(
        x, 250.0, 50.0, notch_widths=0.2, method="spectrum_fit", filter_length="10s", p_value=1.0))
    mont = mne.channels.make_standard_montage("standard_1020")
    names = sorted(mont.ch_names, key=lambda n: n.encode())[:64]
    raw = mne.io.RawArray(mixed(64, 15000, 250.0, 3), mne.create_info(names, 250.0, "eeg"))
    raw.set_montage(mont)
    raw.info["bads"] = [names[i] for i in (3, 17, 40, 60)]
    refs["BM_Interpolate_4of64"] = ("mne interpolate_bads",
                                    lambda: raw.copy().interpolate_bads(reset_bads=False, origin=(0, 0, 0)))
    return refs, iters


def main():
    exe = timing.find_exe("tavrin_bench_clean", sys.argv[1] if len(sys.argv) > 1 else None)
    refs, iters = references()
    table = timing.Table("benchmark")
    for name, (label, ref) in refs.items():
        side = timing.gbench(exe, name)
        repeat = 3 if name.startswith("BM_Ica") else timing.REPEAT
        table.compare(name, side, ref, label, repeat=repeat)
        if name.startswith("BM_Ica"):
            passes = int(side.last.get("n_iter", 0))
            print(f"{'':<30} ICA passes: tavrin {passes}, MNE {iters.get('mne')}")
            products = timing.gbench(exe, "BM_IcaBlockProducts_32x15000")
            t_fit, per_pass = timing.medians(side, products, repeat=3)
            table.bound(f"the block products alone ({passes} passes)", per_pass * passes, t_fit)
    for args in ("ch:32/one_core:0", "ch:64/one_core:1"):
        side = timing.gbench(exe, f"BM_Atar_10s_250Hz/{args}")
        side()
        print(f"BM_Atar_10s_250Hz/{args:18} {side.last['real_time']:8.2f} ms wall, {side.last['cpu_time']:8.2f} ms CPU "
              "per 10 s window")


if __name__ == "__main__":
    main()
