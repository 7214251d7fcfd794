"""Timing shared by the compare.py scripts of the library and of the Python module.

Each side runs once untimed (warm-up: worker pool, allocator arenas, first touch of pages, plan
caches), then the two sides alternate REPEAT times and the medians are compared. A cold single call
measures one-off costs and favours whichever side runs second, on the pages the first just freed.

A side is a callable. If it returns a float, that is its own measured time in seconds (a Google
Benchmark run in a child process); otherwise the call itself is timed.
"""
import json
import os
import statistics
import subprocess
import time

REPEAT = int(os.environ.get("REPEAT", "7"))


def _run(fn):
    t0 = time.perf_counter()
    r = fn()
    t = time.perf_counter() - t0
    return r if isinstance(r, float) else t


def median_time(fn, repeat=REPEAT, warmup=1):
    for _ in range(warmup):
        fn()
    return statistics.median(_run(fn) for _ in range(max(1, repeat)))


def medians(ours, ref, repeat=REPEAT, warmup=1):
    """(median ours, median reference) in seconds, the sides alternating."""
    for _ in range(warmup):
        ours()
        ref()
    pairs = [(_run(ours), _run(ref)) for _ in range(max(1, repeat))]
    return statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs)


def gbench(exe, name, env=None, min_time=None):
    """A side that runs one Google Benchmark case in a child process and returns its time in seconds."""
    def run():
        args = [str(exe), "--benchmark_format=json", f"--benchmark_filter=^{name}(/.*)?$"]
        if min_time is not None:
            args.append(f"--benchmark_min_time={min_time}")
        out = subprocess.run(args, capture_output=True, text=True, check=True, env=env).stdout
        runs = json.loads(out)["benchmarks"] if out.strip() else []
        b = next((b for b in runs if b.get("run_type", "iteration") == "iteration"), None)
        if b is None:
            raise LookupError(f"{exe} has no benchmark {name}")
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        run.last = b
        return float(b["real_time"] * scale)
    run.last = {}
    return run


def find_exe(name, arg=None):
    """A bench executable: the given path, else the first under $PLEXA_BINARY_DIR (or build/default)."""
    import pathlib
    if arg:
        p = pathlib.Path(arg)
        if p.is_file():
            return p
        found = sorted(p.rglob(name))
    else:
        root = pathlib.Path(os.environ.get("PLEXA_BINARY_DIR", "build/default"))
        found = sorted(root.rglob(name)) if root.exists() else []
    if not found:
        raise SystemExit(f"{name} not found; pass its path or build directory")
    return found[0]


def load_text():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (5 min {five:.1f}) on {os.cpu_count()} cores, {REPEAT} alternating runs, medians"


def ms(seconds):
    """Milliseconds in a 10-wide column, with more decimals for small times."""
    v = seconds * 1e3
    return f"{v:10.1f}" if v >= 10 else f"{v:10.3f}"


class Table:
    """Rows of (work, tavrin time, reference, reference time, ratio, note), printed as they come."""

    def __init__(self, title="work"):
        self.rows = []
        print(load_text(), flush=True)
        print(f"{title:<30} {'tavrin ms':>10} {'ref ms':>10} {'ratio':>8}  reference / note", flush=True)

    def add(self, name, ours, ref, label, note=""):
        self.rows.append((name, ours, ref, label, note))
        ratio = ref / ours if ours > 0 else float("inf")
        tail = f"   [{note}]" if note else ""
        print(f"{name:<30} {ms(ours)} {ms(ref)} {ratio:7.2f}x  {label}{tail}", flush=True)

    def compare(self, name, ours, ref, label, repeat=REPEAT, note=""):
        t_ours, t_ref = medians(ours, ref, repeat)
        self.add(name, t_ours, t_ref, label, note() if callable(note) else note)
        return t_ours, t_ref

    def bound(self, name, seconds, against):
        """A lower bound measured in the same run, and the row's time as a multiple of it."""
        print(f"{'':<30} {ms(seconds)} {'':>10} {against / seconds:7.2f}x  of {name}", flush=True)
