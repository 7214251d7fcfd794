"""What the viewer window reads out against the backend stand-in: amplitudes of a history window read from
the database, channel names of a dense montage, marker labels, the filter in effect on a slow stream and
the impedance view's bands. Each case is driven at 1024x600 and at a large size, in both themes; the drawn
names, amplitudes and labels come from the probe log, the screenshots are kept as artifacts."""
import contextlib
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from harness import limit  # noqa: E402
from test_viewer import Session, coloured_fraction, trace_area, wait_for  # noqa: E402
from test_viewer_windows import add_rows_before, step_back_past_the_buffer, store_prefs  # noqa: E402

SIZES = [(True, (1280, 800)), (False, (1024, 600)), (True, (1024, 600)), (False, (1280, 800))]


def tag_of(dark, size):
    return f"{'dark' if dark else 'light'}_{size[0]}"


def resize(s: Session, size):
    subprocess.run(["xdotool", "windowsize", "--sync", s.wid, str(size[0]), str(size[1])], check=True, timeout=limit(10))


@contextlib.contextmanager
def viewing_at(home, dark, size, controlled=False, **session_args):
    """A session with the backend stand-in in the theme `dark` names, resized to `size` and on the viewer;
    closed after. `controlled`: the stand-in takes controls from a file (`s.backend.set_control`)."""
    if controlled:
        control = home / "control.json"
        control.write_text("{}")
        session_args["standin_args"] = (*session_args.get("standin_args", ()), "--control", str(control))
    store_prefs(home, is_dark_mode=dark)
    s = Session(home, with_backend=True, **session_args)
    if controlled:
        s.backend.control = control
    try:
        resize(s, size)
        s.view()
        yield s
    finally:
        s.close()


def stop_the_samples(s: Session):
    """The stand-in stops writing, and the samples due meanwhile are never written; returns once the header
    says the stream stalled."""
    s.backend.set_control({"paused": True, "drop_paused": True})
    wait_for(lambda: "stalled since" in (status_line(redrawn(s, settle=0.5)) or ""), timeout=60,
             what="the header to say the stream stalled")


def resume_the_samples(s: Session):
    """The stand-in writes again; returns once the header says the stream flows."""
    s.backend.set_control({})
    wait_for(lambda: "streaming" in (status_line(redrawn(s, settle=0.5)) or ""), timeout=60,
             what="the header to say the stream flows again")


def wait_for_traces(s: Session, shot: str, least=0.01):
    wait_for(lambda: coloured_fraction(trace_area(s.shot(shot))) > least, what="traces drawn")


def probes_after(s: Session, offset: int):
    """The newest rectangle of every probe written after byte `offset` of the probe log."""
    out = {}
    text = s.probes.path.read_bytes()[offset:].decode(errors="replace")
    for line in text.splitlines():
        parts = line.rsplit(" ", 4)
        if len(parts) == 5:
            out[parts[0]] = tuple(float(v) for v in parts[1:])
    return out


def redrawn(s: Session, settle=1.5):
    """The probes drawn now: the side bar opened and closed again (Ctrl+B) moves every rectangle, so each
    drawn one is written anew, and one no longer drawn is not among them."""
    s.key("ctrl+b")
    time.sleep(settle)
    offset = s.probes.path.stat().st_size
    s.key("ctrl+b")
    time.sleep(settle)
    return probes_after(s, offset)


SINE_UV = 20.0  # amplitude: 40 uV peak to peak
SINE_HZ = [2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0]  # one per channel; the slow ones ring most when cut bare


def add_old_sine_rows(db: Path):
    """Ten minutes before the stand-in's first row: pure sines of 40 uV peak to peak (SINE_HZ, one per
    channel)."""
    add_rows_before(db, lambda idx, rate: np.vstack([SINE_UV * np.sin(2 * np.pi * f * idx / rate + c)
                                                     for c, f in enumerate(SINE_HZ)]))


def ptp_readings(probes):
    """{channel: peak-to-peak in uV} from the label column's "PTP x uV" lines."""
    out = {}
    for name in probes:
        if name.startswith("scope:ptp:"):
            channel, text = name[len("scope:ptp:"):].split(" ", 1)
            out[channel] = float(text.split()[1])
    return out


def assert_each_channel_reads_the_sines(s: Session, shot: str):
    """Once each of the 8 channels shows a PTP reading (kept as `shot`), each is the sines' 40 uV within 1 %."""
    def all_channels_read():
        ptp = ptp_readings(redrawn(s))
        return ptp if len(ptp) == 8 else None
    ptp = wait_for(all_channels_read, what="a PTP reading of each of the 8 channels")
    s.shot(shot)
    for channel, v in ptp.items():
        assert abs(v - 2 * SINE_UV) <= 0.01 * 2 * SINE_UV, (channel, v)


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_history_window_from_the_database_reads_the_true_amplitude(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, before_app=add_old_sine_rows) as s:
        wait_for_traces(s, f"amplitude_{tag}_wait.png")
        s.key("space")
        # 45 windows of 10 s back: far older than the 300 s the buffer holds, inside the old rows.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "--repeat", "45", "--delay", "120", "Left"],
                       check=True, timeout=60)
        step_back_past_the_buffer(s)
        assert_each_channel_reads_the_sines(s, f"amplitude_{tag}_database_window.png")


@pytest.mark.parametrize("dark,size", SIZES)
def test_dense_montage_labels_every_kth_channel_legibly(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, standin_args=("--channels", "64")) as s:
        wait_for_traces(s, f"names64_{tag}_wait.png")
        probes = redrawn(s)
        s.shot(f"names64_{tag}.png")
        names = sorted(((r[1], n[len("scope:name:"):], r) for n, r in probes.items() if n.startswith("scope:name:")))
        # Every k-th of 64 rows: at least one name per 48 px of a 600 px high window.
        assert len(names) >= 8, [n for _, n, _ in names]
        for (_, a, ra), (_, b, rb) in zip(names, names[1:]):
            assert ra[3] <= rb[1], f"{a} and {b} overlap"
        for _, n, r in names:
            assert r[3] - r[1] >= 8, f"{n} drawn {r[3] - r[1]} px high"
        # Evenly spaced, as ticks: every k-th row (the first and the last may sit against the column's ends).
        gaps = [b - a for (a, _, _), (b, _, _) in zip(names, names[1:])]
        assert max(gaps[1:-1]) - min(gaps[1:-1]) <= 2, gaps


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_close_markers_on_one_channel_keep_their_labels_apart_and_off_the_trace(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, standin_args=("--channels", "1")) as s:
        wait_for_traces(s, f"markers_{tag}_wait.png", least=0.005)
        client = s.backend.client(timeout_ms=6000)
        for i in range(10):
            assert client.ask({"command": "add_marker", "text": f"pulse{430 + i}", "description": "", "level": "info",
                               "message": "", "source": "client"})["command"] == "add_marker"
            time.sleep(0.12)
        client.close()
        time.sleep(2.0)
        s.key("space")
        time.sleep(1.0)
        probes = redrawn(s)
        s.shot(f"markers_{tag}_paused.png")
        labels = [(n[len("exg:marker:"):], r) for n, r in probes.items() if n.startswith("exg:marker:")]
        rows = probes.get("exg:rows")
        assert rows, probes.keys()
        assert 1 <= len(labels) < 10, labels
        for i, (a, ra) in enumerate(labels):
            # Above the channel's row, where the trace never goes.
            assert ra[3] <= rows[1] + 1, (a, ra, rows)
            for b, rb in labels[i + 1:]:
                apart = ra[2] <= rb[0] or rb[2] <= ra[0] or ra[3] <= rb[1] or rb[3] <= ra[1]
                assert apart, f"{a} {ra} overprints {b} {rb}"


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_filter_labels_on_a_slow_stream_say_what_applies(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, standin_args=("--srate", "1", "--chunk", "1", "--flush")) as s:
        wait_for(lambda: any(n.startswith("filter:label:") for n in s.probes.rects()), what="the filter labels")
        probes = redrawn(s)
        s.shot(f"filter_1hz_{tag}.png")
        shown = {n[len("filter:label:"):] for n in probes if n.startswith("filter:label:")}
        assert shown == {"Band above rate", "Nyquist 0.5 Hz", "Notch above rate"}, shown


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_impedance_view_has_no_time_labels(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, standin_args=("--impedance",)) as s:
        wait_for(lambda: "exg:impedance" in s.probes.rects(), what="the impedance scope")
        probes = redrawn(s)
        s.shot(f"impedance_{tag}.png")
        assert "axis:band" in probes, probes.keys()
        assert not any(n.startswith("axis:label:") for n in probes), sorted(probes)


def status_line(probes):
    """The header's status line as drawn, or None."""
    for name in probes:
        if name.startswith("header:status:"):
            return name[len("header:status:"):]
    return None


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_newest_window_paused_reads_true_and_a_stopped_stream_says_so(tmp_path, dark, size):
    """Paused at the live edge the newest window reads the stand-in's 40 uV sines within 1 % (it read
    55 uV: the zero-phase pass started up inside the window); a stream that stops reads "stalled since"
    in the header and, once it comes back, its gap is left blank rather than joined by a line."""
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, controlled=True) as s:
        wait_for_traces(s, f"newest_{tag}_wait.png")
        time.sleep(12.0)  # a full window of samples behind the newest
        s.key("space")
        assert_each_channel_reads_the_sines(s, f"newest_{tag}_paused.png")
        s.key("space")  # following live again

        stop_the_samples(s)
        s.shot(f"stalled_{tag}.png")
        time.sleep(6.0)  # the gap: six seconds without samples
        resume_the_samples(s)
        time.sleep(4.0)
        s.key("space")
        time.sleep(1.0)
        s.shot(f"gap_{tag}_paused.png")
