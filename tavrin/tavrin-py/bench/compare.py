#!/usr/bin/python3
"""Times the heavy tavrin functions through the built module against the default single-threaded
SciPy/MNE/PyWavelets call a user would make, on the same arrays in one run, and prints the ratio of
the medians (reference time / tavrin time; above 1 means tavrin is faster). Timing (warm-up,
alternating runs, medians) is the library benchmarks' shared helper, bench/timing.py.

Beside some rows a bound measured in the same run: for the readers a plain copy of the bytes they
return, for ICA the block products of its update alone (from tavrin_bench_clean, when built).

  PYTHONPATH=build/default/python /usr/bin/python3 tavrin/tavrin-py/bench/compare.py [BUILD_DIR]
  (ONLY=db|goals|kept|calls|resample runs one group; resample is the FFT resample row alone)
"""
import importlib.util
import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
CORE_BENCH = HERE.parent.parent / "tavrin-core" / "bench"
sys.path.insert(0, str(CORE_BENCH))

import mne  # noqa: E402
import numpy as np  # noqa: E402
import pywt  # noqa: E402
import scipy.signal as ss  # noqa: E402

import tavrin  # noqa: E402
import timing  # noqa: E402

mne.set_log_level("error")
RNG = np.random.default_rng(2026)
FS = 250.0


def io_compare():
    spec = importlib.util.spec_from_file_location("io_compare", CORE_BENCH / "io" / "compare.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def copy_bound(result):
    """Median time of a plain copy of the result's bytes into a warm block."""
    src = np.asarray(result)
    dst = np.empty_like(src)
    np.copyto(dst, src)
    return timing.median_time(lambda: np.copyto(dst, src))


def find_bench(build, name):
    for p in (build / "tavrin" / "tavrin-core" / "bench" / name,):
        if p.exists():
            return p
    found = sorted(build.rglob(name)) if build.exists() else []
    return found[0] if found else None


def goal_rows(table, build, data_dir):
    x = RNG.standard_normal((8, 75000)) * 1e-5
    x += 2e-5 * np.sin(2 * np.pi * 50.0 * np.arange(75000) / FS)
    table.compare("spectrum-fit notch 8x75000", lambda: tavrin.notch_spectrum_fit(x, FS, 50.0, 0.2),
                  lambda: mne.filter.notch_filter(x, FS, 50.0, notch_widths=0.2, method="spectrum_fit",
                                                  filter_length="10s", p_value=1.0),
                  "mne notch_filter(spectrum_fit)", repeat=max(3, timing.REPEAT // 2))

    n = 15000
    t = np.arange(n) / FS
    src = np.vstack([np.sin(2 * np.pi * f * t) for f in (3, 7, 11, 19)] + [RNG.laplace(size=n) for _ in range(28)])
    x_ica = (RNG.standard_normal((32, 32)) @ src) * 1e-5
    raw_ica = mne.io.RawArray(x_ica, mne.create_info(32, FS, "eeg"))
    iters = {}

    def mne_ica():
        ica = mne.preprocessing.ICA(n_components=None, method="infomax", fit_params=dict(extended=True),
                                    random_state=97, max_iter="auto").fit(raw_ica)
        iters["mne"] = ica.n_iter_

    def ours_ica():
        iters["tavrin"] = tavrin.Ica.fit(x_ica, seed=97).n_iter

    table.compare("extended Infomax ICA 32x15000", ours_ica, mne_ica, "mne ICA(infomax, extended)",
                             repeat=max(3, timing.REPEAT // 2),
                             note=lambda: f"passes: tavrin {iters.get('tavrin')}, MNE {iters.get('mne')}")
    exe = find_bench(build, "tavrin_bench_clean")
    if exe:
        # The products of one pass (tavrin_bench_clean), alternating with the fit, times the passes.
        side = timing.gbench(exe, "BM_IcaBlockProducts_32x15000")
        try:
            t_fit, per_pass = timing.medians(ours_ica, side, repeat=3)
            passes = iters.get("tavrin") or 1
            table.bound(f"the block products alone, {passes} passes", per_pass * passes, t_fit)
        except (subprocess.CalledProcessError, LookupError):
            print(f"{'':<30} (no BM_IcaBlockProducts_32x15000 in {exe})")

    xr = RNG.standard_normal((64, 150000))
    table.compare("FFT resample 2/3 64x150000", lambda: tavrin.resample_fft(xr, 2.0, 3.0),
                  lambda: mne.filter.resample(xr, 2.0, 3.0, npad="auto"), "mne filter.resample(npad=auto)")

    io = io_compare()
    subprocess.run([sys.executable, str(CORE_BENCH / "io" / "make_bench_data.py"), data_dir], check=True)
    fif, bdf, db = (os.path.join(data_dir, f) for f in ("bench.fif", "bench.bdf", "load.db"))
    for name, ours, ref, label in (
            ("load_fif 64x300000", lambda: tavrin.load_fif(fif), lambda: mne.io.read_raw_fif(fif, preload=True),
             "mne read_raw_fif(preload)"),
            ("load_db 64ch x 500 Hz x 10 min", lambda: tavrin.load_db(db), lambda: io.numpy_load_db(db),
             "sqlite3 + NumPy"),
            ("load_bdf 64+1 x 300000", lambda: tavrin.load_bdf(bdf), lambda: mne.io.read_raw_bdf(bdf, preload=True),
             "mne read_raw_bdf(preload)")):
        t_ours, _ = table.compare(name, ours, ref, label)
        table.bound("a plain copy of the returned samples", copy_bound(next(iter(ours().values()))["data"]), t_ours)
    db_rows(table, data_dir, io)


def plain_fetch(path):
    """The floor of any reader: one sqlite3 connection handing over every blob, nothing decoded."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    n = 0
    for d, t in con.execute("SELECT data, time FROM data_dev ORDER BY local_clock"):
        n += len(d) + len(t)
    con.close()
    return n


def resident_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def db_rows(table, data_dir, io):
    """load_db on 250-sample rows (no local_clock index) and 10-sample rows (indexed, as the backend
    stand-in writes), against sqlite3 + NumPy and against the plain fetch; then a large poll, and the
    resident memory around one load."""
    for name, f in (("load_db 250-sample rows", "load_250.db"), ("load_db 10-sample rows", "load_10.db")):
        path = os.path.join(data_dir, f)
        t_ours, _ = table.compare(name, lambda: tavrin.load_db(path), lambda: io.numpy_load_db(path),
                                  "sqlite3 + NumPy")
        _, t_fetch = timing.medians(lambda: tavrin.load_db(path), lambda: plain_fetch(path))
        table.bound("one connection fetching every blob", t_fetch, t_ours)

    path = os.path.join(data_dir, "load_10.db")
    poller = tavrin.DatabasePoller(path)
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    table.compare("poll_samples, all 10-sample rows", lambda: poller.poll_samples("dev", 64, 0.0),
                  lambda: io.numpy_poll(con, 0.0), "sqlite3 + NumPy poll")
    con.close()
    del poller

    import gc
    path = os.path.join(data_dir, "load_250.db")
    gc.collect()
    before = resident_mib()
    rec = tavrin.load_db(path)
    after = resident_mib()
    matrix = rec["dev"]["data"].nbytes / 2 ** 20
    del rec
    gc.collect()
    dropped = resident_mib()
    print(f"{'resident memory, load_db':<30} before {before:.0f} MiB, after {after:.0f} MiB "
          f"(matrix {matrix:.0f} MiB), after del {dropped:.0f} MiB", flush=True)


def call_rows(table):
    """The per-call functions at the sizes users call them with."""
    x = RNG.standard_normal(150000)
    table.compare("welch 150000, nperseg 512", lambda: tavrin.welch(x, FS, 512),
                  lambda: ss.welch(x, FS, nperseg=512), "scipy welch")
    xn = RNG.standard_normal((64, 75000)) * 1e-5
    table.compare("IIR notch 64x75000", lambda: tavrin.notch_filter_iir(xn, FS, 50.0),
                  lambda: mne.filter.notch_filter(xn, FS, 50.0, method="iir",
                                                  iir_params=dict(order=4, ftype="butter", output="sos")),
                  "mne notch_filter(iir)")
    resample_row(table)


def resample_row(table):
    xr = RNG.standard_normal((64, 150000))
    table.compare("FFT resample 2/3 64x150000", lambda: tavrin.resample_fft(xr, 2.0, 3.0),
                  lambda: mne.filter.resample(xr, 2.0, 3.0, npad="auto"), "mne filter.resample(npad=auto)")


def kept_rows(table):
    eeg = RNG.standard_normal((32, int(FS * 300))) * 1e-5
    sos = ss.butter(4, [1.0, 40.0], "bandpass", fs=FS, output="sos")
    mcf = tavrin.MultiChannelFilter(4, FS, eeg.shape[0], 1.0, 40.0, "bandpass")
    table.compare("zero-phase band-pass 32ch", lambda: mcf.filtfilt_batch(eeg),
                  lambda: ss.sosfiltfilt(sos, eeg, padlen=36), "scipy sosfiltfilt")
    long1 = eeg.ravel()
    table.compare("welch", lambda: tavrin.welch(long1, FS, 512), lambda: ss.welch(long1, FS, nperseg=512),
                  "scipy welch")
    table.compare("fir_filter 32ch", lambda: tavrin.fir_filter(eeg, FS, 1.0, 40.0),
                  lambda: mne.filter.filter_data(eeg, FS, 1.0, 40.0), "mne filter_data")
    table.compare("resample polyphase 2/5", lambda: tavrin.resample(eeg, 2, 5),
                  lambda: ss.resample_poly(eeg, 2, 5, axis=1, window="hamming"), "scipy resample_poly")
    eeg1k = RNG.standard_normal((32, 1000 * 60)) * 1e-5
    table.compare("IIR notch 32ch 1 kHz", lambda: tavrin.notch_filter_iir(eeg1k, 1000.0, 50.0),
                  lambda: mne.filter.notch_filter(eeg1k, 1000.0, 50.0, method="iir",
                                                  iir_params=dict(order=4, ftype="butter", output="sos")),
                  "mne notch_filter(iir)")
    sig = RNG.standard_normal(2 ** 16)
    table.compare("wavelet packets level 6",
                  lambda: tavrin.WaveletPacket.decompose(sig, 6, "db4").get_coefficients_at_level(6),
                  lambda: [nd.data for nd in pywt.WaveletPacket(sig, "db4", mode="symmetric", maxlevel=6).get_level(6)],
                  "pywt WaveletPacket")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("PLEXA_BINARY_DIR", "build/default"))
    data_dir = os.environ.get("TAVRIN_BENCH_DIR") or os.path.join(tempfile.gettempdir(), "tavrin-bench-io")
    only = os.environ.get("ONLY", "")
    table = timing.Table()
    if only == "db":
        subprocess.run([sys.executable, str(CORE_BENCH / "io" / "make_bench_data.py"), data_dir], check=True)
        db_rows(table, data_dir, io_compare())
    if only in ("", "goals"):
        goal_rows(table, build, data_dir)
    if only in ("", "kept"):
        kept_rows(table)
    if only in ("", "calls"):
        call_rows(table)
    if only == "resample":
        resample_row(table)


if __name__ == "__main__":
    main()
    sys.exit(0)
