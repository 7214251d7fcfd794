"""A recording with a 7 s dropout, made by a stand-in of its own that stops writing for that long, reviewed
in the real window: the window across the dropout draws it as a gap (no trace in its seconds), each tick
reads under the pointer the time its label says, and a marker key sends nothing to the live backend while
the file is reviewed. Driven at 1024x600 and 1280x800 in both themes; screenshots kept as artifacts."""
import re
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from harness import Standin, limit  # noqa: E402
from test_viewer import (BUTTON_RGB, Session, coloured_fraction, copy_to_recordings, find_button,  # noqa: E402
                         wait_for)
from test_viewer_readings import (SIZES, redrawn, resize, resume_the_samples, stop_the_samples,  # noqa: E402
                                  tag_of, viewing_at, wait_for_traces)
from test_viewer_shortcuts import markers_sent  # noqa: E402
from test_viewer_windows import store_prefs  # noqa: E402

BEFORE, DROPOUT, AFTER = 12.0, 7.0, 10.0  # seconds


def samples_written(db: Path) -> int:
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE name LIKE 'data_%'")]
        n = sum(con.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0] for t in names)
        con.close()
        return n * 10  # ten samples a row
    except sqlite3.Error:
        return 0


@pytest.fixture(scope="module")
def dropout_recording(tmp_path_factory):
    """A stand-in's recording of 4 channels at 250 Hz: BEFORE s of samples, DROPOUT s never written, AFTER s."""
    src = tmp_path_factory.mktemp("dropout")
    control = src / "control.json"
    control.write_text("{}")
    with Standin(src / "data", src / "utils.json", "--channels", "4", "--srate", "250", "--control",
                 str(control)) as b:
        wait_for(lambda: samples_written(b.db) >= BEFORE * 250, timeout=60, what="the first samples")
        control.write_text('{"paused": true, "drop_paused": true}')
        time.sleep(DROPOUT)
        control.write_text("{}")
        held = samples_written(b.db)
        wait_for(lambda: samples_written(b.db) >= held + AFTER * 250, timeout=60, what="the last samples")
    return b.db


LIGHT_BUTTON_RGB = (228, 237, 235)  # the light style's button fill


def open_recording(s: Session, tag: str, dark: bool):
    """"Open Recording", then the recordings window's first entry; returns once the file is loaded."""
    rgb = BUTTON_RGB if dark else LIGHT_BUTTON_RGB
    s.view()

    def open_button():
        img = s.shot(f"{tag}_no_source.png")
        h, w, _ = img.shape
        return find_button(img, (w // 2 - 300, h // 2 - 100, w // 2 + 300, h // 2 + 150), rgb=rgb)
    s.click(*wait_for(open_button, what="the Open Recording button"))
    entry = wait_for(lambda: find_button(s.shot(f"{tag}_recordings.png"), (62, 100, 818, 200), min_w=20, rgb=rgb),
                     what="the recordings window's first entry")
    s.click(*entry)
    wait_for(lambda: "Viewer file mode loaded" in s.log(), what="file loaded")


def clock(text: str) -> float:
    m = re.search(r"(\d+):(\d\d(?:\.\d+)?)", text)
    return int(m.group(1)) * 60 + float(m.group(2))


def ticks(probes):
    """{seconds: rectangle} of the time axis's ticks."""
    return {clock(n[len("axis:tick:"):]): r for n, r in probes.items() if n.startswith("axis:tick:")}


def readout_at(s: Session, x: int, y: int) -> str:
    """The footer's reading with the pointer at (x, y) of the window, read from the frames' own layout: two
    frames that took the pointer there read alike. A slow machine only makes the wait longer."""
    subprocess.run(["xdotool", "mousemove", "--window", s.wid, str(x), str(y)], check=True, timeout=limit(10))
    seen = {}

    def reading():
        doc = s.probes.layout(s.probes.label)
        if not doc or [round(v) for v in doc["mouse"][:2]] != [x, y]:
            return None
        # The layout's texts are put together from glyphs: a gap between two digits is not the text's.
        texts = [re.sub(r"(?<=[\d.:]) +(?=[\d.:])", "", t["text"]) for t in doc["texts"]
                 if t["text"].startswith("Cursor ")]
        if len(texts) != 1:
            return None
        before = seen.get("last")
        seen["last"] = (doc["frame"], texts[0])
        return texts[0] if before and before[0] != doc["frame"] and before[1] == texts[0] else None
    return wait_for(reading, what="a cursor reading of two frames with the pointer there")


@pytest.mark.parametrize("dark,size", SIZES)
def test_a_dropout_in_review_is_a_gap_with_true_ticks_and_no_marker_sent(tmp_path, dropout_recording, dark, size):
    tag = tag_of(dark, size)
    home = tmp_path / "home"
    copy_to_recordings(dropout_recording, home, "dropout.db")
    store_prefs(home, is_dark_mode=dark)
    log = tmp_path / "requests.jsonl"
    # A live backend with no device listed, so the file can be reviewed, which logs every request.
    s = Session(home, with_backend=True, standin_args=("--autostart", "0", "--request-log", str(log)))
    try:
        resize(s, size)
        open_recording(s, f"dropout_{tag}", dark)
        # A file opens paused at its end; one window back, [end - 20 s, end - 10 s] holds the dropout.
        s.key("Left")
        t = wait_for(lambda: (lambda k: k if len(k) >= 4 and max(k) < BEFORE + DROPOUT + 1 else None)(
            ticks(redrawn(s, settle=0.5))), what="the clock ticks of the window one back")
        img = s.shot(f"dropout_{tag}.png")
        left, right = min(t), max(t)
        (x0, _, _, _), (x1, y1, _, _) = t[left], t[right]
        span = right - left

        def x_of(sec):
            return x0 + (x1 - x0) * (sec - left) / span
        # The seconds the stand-in did not write, a second in from each edge, hold no trace; the seconds
        # before them do.
        probes = redrawn(s, settle=0.5)
        rows = [r for n, r in probes.items() if n == "exg:rows"]
        top = int(rows[0][1]) + 4 if rows else int(y1 * 0.4)
        bottom = int(y1) - 8
        gap_from, gap_to = BEFORE + 1.5, BEFORE + DROPOUT - 1.5
        if left < gap_from and gap_to < right:
            blank = img[top:bottom, int(x_of(gap_from)):int(x_of(gap_to))].astype(int)
            assert coloured_fraction(blank) < 0.002, coloured_fraction(blank)
            drawn = img[top:bottom, int(x_of(max(left, 1.0))):int(x_of(BEFORE - 1.0))].astype(int)
            assert coloured_fraction(drawn) > 0.005, coloured_fraction(drawn)
        # Every tick reads its own time under the pointer (to its label's rounding, or a period off it).
        y = (top + bottom) // 2
        for sec, (lx0, _, lx1, _) in sorted(t.items()):
            # The first and last ticks stand on the plot's edges: a pixel inside them.
            text = readout_at(s, int(lx0) + (1 if sec == min(t) else -1 if sec == max(t) else 0), y)
            s.shot(f"dropout_{tag}_hover_{int(sec)}.png")
            assert abs(clock(text) - sec) <= 0.6, (sec, text)
        # A marker key in review sends nothing (keys are taken in order: once the step after them shows,
        # they were handled).
        before = len(markers_sent(log))
        s.key("m", "shift+m", "Right")
        wait_for(lambda: (lambda k: k and min(k) > left + 5.0)(ticks(redrawn(s, settle=0.5))),
                 what="the window one forward again")
        s.shot(f"dropout_{tag}_after_m.png")
        assert len(markers_sent(log)) == before
    finally:
        s.close()


@pytest.mark.parametrize("dark,size", [SIZES[0], SIZES[1]])
def test_a_live_stop_paused_after_it_reads_true_ticks(tmp_path, dark, size):
    """A live peer stopped for about 17 s, paused a few seconds after it came back: the window shows the
    stop as blank and every tick reads its own time under the pointer."""
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, controlled=True) as s:
        wait_for_traces(s, f"live_stop_{tag}_wait.png")
        stop_the_samples(s)
        time.sleep(13.0)  # with the three seconds before "stalled", a stop of 16-19 s
        resume_the_samples(s)
        time.sleep(4.0)
        s.key("space")
        # The paused window may still be replaced once (the pause lands on a later frame, its window is read
        # again): hover only once two redraws in a row show the same ticks.
        seen = []

        def settled_ticks():
            k = ticks(redrawn(s, settle=0.5))
            same = len(k) >= 4 and seen and seen[-1] == k
            seen.append(k)
            return k if same else None
        t = wait_for(settled_ticks, what="the clock ticks of the paused window, the same twice")
        s.shot(f"live_stop_{tag}.png")
        probes = redrawn(s, settle=0.5)
        rows = [r for n, r in probes.items() if n == "exg:rows"]
        y = int((rows[0][1] + rows[0][3]) / 2) if rows else int(size[1] * 0.55)
        for sec, (lx0, _, lx1, _) in sorted(t.items()):
            # The first and last ticks stand on the plot's edges: a pixel inside them.
            text = readout_at(s, int(lx0) + (1 if sec == min(t) else -1 if sec == max(t) else 0), y)
            s.shot(f"live_stop_{tag}_hover_{int(sec)}.png")
            assert abs(clock(text) - sec) <= 0.6, (sec, text)
