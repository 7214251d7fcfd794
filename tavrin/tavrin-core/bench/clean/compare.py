#!/usr/bin/python3
"""Runs tavrin_bench_clean and times MNE on the same sizes in the same run; prints the ratios.

usage: /usr/bin/python3 compare.py [build dir]   (default: $PLEXA_BINARY_DIR or build/clean)
"""
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import mne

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


def best_of(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) * 1e3


def mne_times():
    out = {}
    x = mixed(32, 15000, 250.0, 1)
    raw = mne.io.RawArray(x, mne.create_info(32, 250.0, "eeg"))
    ica = mne.preprocessing.ICA(method="infomax", fit_params=dict(extended=True), random_state=97, max_iter=500)
    out["BM_IcaFit_32ch_60s"] = best_of(lambda: ica.fit(raw), 1)
    out["ica_n_iter"] = ica.n_iter_
    x = mixed(64, 75000, 250.0, 2)
    out["BM_NotchIir_64ch_5min"] = best_of(lambda: mne.filter.notch_filter(x, 250.0, 50.0, method="iir"), 3)
    out["BM_SpectrumFit_64ch_5min"] = best_of(
        lambda: mne.filter.notch_filter(x, 250.0, 50.0, notch_widths=0.2, method="spectrum_fit", filter_length="10s",
                                        p_value=1.0), 1)
    mont = mne.channels.make_standard_montage("standard_1020")
    names = sorted(mont.ch_names, key=lambda n: n.encode())[:64]
    info = mne.create_info(names, 250.0, "eeg")
    raw = mne.io.RawArray(mixed(64, 15000, 250.0, 3), info)
    raw.set_montage(mont)
    raw.info["bads"] = [names[i] for i in (3, 17, 40, 60)]
    out["BM_Interpolate_4of64"] = best_of(lambda: raw.copy().interpolate_bads(reset_bads=False, origin=(0, 0, 0)), 5)
    return out


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PLEXA_BINARY_DIR", "build/clean"))
    exe = build / "tavrin" / "tavrin-core" / "bench" / "clean" / "tavrin_bench_clean"
    if not exe.exists():
        exe = build / "tavrin" / "tavrin-core" / "bench" / "tavrin_bench_clean"
    res = json.loads(subprocess.run([str(exe), "--benchmark_format=json"], check=True, capture_output=True,
                                    text=True).stdout)
    ours, cpu = {}, {}
    for b in res["benchmarks"]:
        ours[b["name"].split("/iterations")[0]] = b["real_time"]
        cpu[b["name"].split("/iterations")[0]] = b["cpu_time"]
        if "n_iter" in b:
            ours["ica_n_iter"] = b["n_iter"]
    ref = mne_times()
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'benchmark':32} {'tavrin ms':>10} {'MNE ms':>10} {'ratio':>7}")
    for name in ("BM_IcaFit_32ch_60s", "BM_NotchIir_64ch_5min", "BM_SpectrumFit_64ch_5min", "BM_Interpolate_4of64"):
        print(f"{name:32} {ours[name]:10.1f} {ref[name]:10.1f} {ref[name] / ours[name]:6.1f}x")
    print(f"ICA passes: tavrin {int(ours.get('ica_n_iter', -1))}, MNE {ref['ica_n_iter']}")
    for name, t in ours.items():
        if name.startswith("BM_Atar"):
            print(f"{name:38} {t:8.2f} ms wall, {cpu[name]:8.2f} ms CPU per 10 s window")


if __name__ == "__main__":
    main()
