"""Viewer windows under Xvfb against the backend stand-in: detached windows opened and closed, paused
views older than the in-memory buffer, the no-data card's way back, recorded markers in review and the
flow strip."""
import io
import json
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from harness import ARTIFACTS, limit, log_of, run, wait_closed, window_id  # noqa: E402
from test_viewer import (Session, coloured_fraction, copy_to_recordings, open_recording,  # noqa: E402
                         recording_standin, trace_area, traces_moving, traces_still, wait_for)


def store_prefs(home: Path, **prefs):
    storage = home / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True, exist_ok=True)
    base = {"is_dark_mode": True, "sidebar_expanded": False, "connect_subtab": "Corvana"}
    base.update(prefs)
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": json.dumps(base, separators=(",", ":"))}))


def same_fraction(a: np.ndarray, b: np.ndarray) -> float:
    if a.shape != b.shape:
        return 0.0
    return float((np.abs(a.astype(int) - b.astype(int)).sum(axis=2) <= 24).mean())


def lit_fraction(img: np.ndarray) -> float:
    return float((img.max(axis=2) > 40).mean())


def test_closing_detached_windows_leaves_the_main_window_drawn(tmp_path):
    store_prefs(tmp_path, chat_open=False, chat_placement="Detached")
    s = Session(tmp_path, with_backend=True)
    try:
        eye = wait_for(lambda: next((n for n in s.probes.rects() if n.startswith("eye:")), None),
                       what="a device card's eye button")

        def steady(name):
            a = s.shot(name)
            time.sleep(0.5)
            b = s.shot(name)
            return [b] if lit_fraction(b) > 0.5 and same_fraction(a, b) > 0.98 else None
        before, = wait_for(lambda: steady("detach_main_before.png"), what="the main window drawn and still")
        h = before.shape[0]
        # The side bar's "Ask Mirel" row, third from the bottom of the collapsed side bar.
        chat_at = (32, h - 206)

        def cycle(open_it, close_it, title, what):
            for i in range(5):
                open_it()
                wid = window_id(title)
                # Without a window manager it opens over the main window: moved aside, off the targets.
                run(["xdotool", "windowmove", "--sync", wid, "1290", "0"], check=True)
                if i == 0:
                    ARTIFACTS.mkdir(parents=True, exist_ok=True)
                    run(["import", "-window", "root", str(ARTIFACTS / f"detach_{what}_open.png")], check=True)
                close_it()
                wait_closed(title, what=f"{what} window {i + 1} to close")
                shot = f"detach_main_after_{what}_{i + 1}.png"

                def as_before():
                    after = s.shot(shot)
                    return lit_fraction(after) > 0.5 and same_fraction(before, after) > 0.9
                # The main window draws again once the other is gone, dark or changed if closing broke it.
                wait_for(as_before, what=f"the main window drawn as before after closing {what} window {i + 1}")

        cycle(lambda: s.probes.click(eye), lambda: s.probes.click(eye), "^Viewer \u2014", "viewer")
        cycle(lambda: s.click(*chat_at), lambda: s.click(*chat_at), "^Ask Mirel", "chat")
    finally:
        s.close()


OLD_SECONDS = 600


def npy(arr) -> bytes:

    buf = io.BytesIO()
    np.save(buf, arr, allow_pickle=False)
    return buf.getvalue()


def add_rows_before(db: Path, signal):
    """OLD_SECONDS of rows before the stand-in's first one, keyed (as the backend keys rows) by an earlier
    local clock: `signal(idx, rate)` gives a row's channels x samples for sample numbers `idx`."""
    table = '"data_SYNTH-0001"'

    def first():
        try:
            con = sqlite3.connect(str(db), timeout=10)
            r = con.execute(f"SELECT time, local_clock FROM {table} ORDER BY local_clock LIMIT 1").fetchone()
            con.close()
            return r
        except sqlite3.Error:
            return None
    tb, lc = wait_for(first, what="the stand-in's first row")
    t_first = float(np.load(io.BytesIO(tb))[0])
    con = sqlite3.connect(str(db), timeout=10)
    rate, per_row = 250, 250
    n_rows = OLD_SECONDS * rate // per_row
    for r in range(n_rows):
        idx = np.arange(r * per_row, (r + 1) * per_row, dtype=np.float64)
        t = t_first - OLD_SECONDS + idx / rate
        con.execute(f"INSERT INTO {table} VALUES (?,?,?)",
                    (npy(signal(idx, rate)), npy(t), lc - OLD_SECONDS + r * (OLD_SECONDS / n_rows) - 1.0))
    con.commit()
    con.close()


def add_old_rows(db: Path):
    """Ten minutes of a 3 Hz, 80 uV peak-to-peak sine on every channel before the stand-in's first row."""
    add_rows_before(db, lambda idx, rate: np.tile(40.0 * np.sin(2 * np.pi * 3.0 * idx / rate), (8, 1)))


@pytest.mark.parametrize("dark,size", [(True, (1280, 800)), (False, (1024, 600))])
def test_paused_view_older_than_the_buffer_reads_the_database_and_the_card_leads_back(tmp_path, dark, size):
    store_prefs(tmp_path, is_dark_mode=dark)
    s = Session(tmp_path, with_backend=True, before_app=add_old_rows)
    tag = f"{'dark' if dark else 'light'}_{size[0]}"
    try:
        subprocess.run(["xdotool", "windowsize", "--sync", s.wid, str(size[0]), str(size[1])], check=True,
                       timeout=limit(10))
        s.view()
        wait_for(lambda: coloured_fraction(trace_area(s.shot(f"history_{tag}_wait.png"))) > 0.01, what="traces drawn")
        s.key("space")
        # 45 windows of 10 s back (a press may be lost): well older than the 300 s the buffer holds.
        subprocess.run(["xdotool", "key", "--clearmodifiers", "--repeat", "45", "--delay", "120", "Left"],
                       check=True, timeout=limit(60))
        time.sleep(1.0)

        def old_window():
            img = s.shot(f"history_{tag}_old_window.png")
            h, w, _ = img.shape
            # Traces across the whole plot, its left part included.
            left = img[int(h * 0.35):int(h * 0.8), int(w * 0.3):int(w * 0.45)].astype(int)
            return coloured_fraction(trace_area(img)) > 0.01 and coloured_fraction(left) > 0.01
        wait_for(old_window, timeout=60, what="the window read from the database")
        assert "active view: View" in log_of(tmp_path)

        shown = step_back_past_the_buffer(s)

        # The database loses the old rows: the same kind of view now has no data, and the card's
        # transport leads back to the live view.
        con = sqlite3.connect(str(s.db), timeout=10)
        con.execute('DELETE FROM "data_SYNTH-0001" WHERE local_clock < (SELECT MIN(local_clock) + 400 FROM '
                    '"data_SYNTH-0001")')
        con.commit()
        con.close()
        s.key("Left")
        # The header names the new window, or no longer a window at all once there is no data.
        wait_for(lambda: viewing(s) != shown, what="the step back")

        def no_data_card():
            card = s.shot(f"history_{tag}_no_data_card.png")
            h, w, _ = card.shape
            # Right of the card, where the old window's traces crossed the plot.
            return coloured_fraction(card[int(h * 0.35):int(h * 0.8), int(w * 0.8):int(w * 0.95)]) < 0.001
        wait_for(no_data_card, what="the no-data card in place of the traces")
        s.probes.click("transport:toggle")
        wait_for(lambda: traces_moving(s, f"history_{tag}_back_to_live"), timeout=20,
                 what="the live view back from the card")
    finally:
        s.close()


def viewing(s):
    """The header's "viewing …" text of the newest frame, None when it shows none."""
    texts = (s.layout() or {"texts": []})["texts"]
    return next((t["text"].split("viewing", 1)[1] for t in texts if "viewing" in t["text"]), None)


def step_back_past_the_buffer(s):
    """Once a paused view was sent its steps back: waits until every press was taken, then steps on one
    press at a time until the window is older than anything the buffer can still hold (its newest - 375 s),
    inside rows the stand-in never wrote (add_rows_before). Answers the header's window text."""
    def still():
        a = viewing(s)
        time.sleep(0.5)
        return a is not None and a == viewing(s) and a

    def start_of(text):
        mm, ss = text.strip().split(" - ")[0].split(":")
        return int(mm) * 60 + int(ss)
    # A slow machine takes the presses late and a busy one may drop some.
    shown = wait_for(still, what="the view to stop stepping back")
    while start_of(shown) > 210:
        s.key("Left")
        wait_for(lambda: viewing(s) not in (None, shown), what="one more step back")
        shown = wait_for(still, what="the view to stop stepping back")
    return shown


def vertical_lines(img: np.ndarray):
    """x of every vertical line of one saturated colour over most of the plot's height, left to right."""
    h, w, _ = img.shape
    band = img[int(h * 0.3):int(h * 0.85)].astype(int)
    sat = band.max(axis=2) - band.min(axis=2)
    cols = []
    for x in range(w):
        px = band[:, x][sat[:, x] > 60]
        if len(px) < 0.7 * band.shape[0]:
            continue
        _, counts = np.unique(px // 8, axis=0, return_counts=True)
        if counts.max() > 0.6 * band.shape[0]:
            cols.append(x)
    lines, run = [], []
    for x in cols:
        if run and x > run[-1] + 1:
            lines.append(sum(run) / len(run))
            run = []
        run.append(x)
    if run:
        lines.append(sum(run) / len(run))
    return lines


def test_reviewed_recording_shows_its_markers_on_their_samples(tmp_path):
    with recording_standin(tmp_path) as b:
        client = b.client(timeout_ms=6000)
        for text, at in (("stim", 2.0), ("resp", 4.5)):
            time.sleep(at - (1.5 if text == "stim" else 2.0))
            assert client.ask({"command": "add_marker", "text": text, "description": "", "level": "info",
                               "message": "", "source": "client"})["command"] == "add_marker"
        time.sleep(1.5)
        client.close()
    home = tmp_path / "home"
    copy_to_recordings(b.db, home, "markers.db")

    con = sqlite3.connect(str(b.db))
    marks = [float(np.load(io.BytesIO(t))[0]) for (t,) in
             con.execute('SELECT time FROM "data_CorvanaPlexaMarkers" ORDER BY local_clock')]
    last = max(float(np.load(io.BytesIO(t))[-1]) for (t,) in con.execute('SELECT time FROM "data_SYNTH-0001"'))
    con.close()
    assert len(marks) == 2

    s = Session(home, with_backend=False)
    try:
        open_recording(s, "markers")
        s.click(5, 790)  # the pointer off the plot: no hover line
        # The sweep line at the window's start (-10 s), then one line per marker.
        lines = wait_for(lambda: (lambda ls: ls if len(ls) == 3 else None)(vertical_lines(s.shot("markers_review.png"))),
                         what="the sweep line and both marker lines")
        W = 10.0
        x = [m - last for m in marks]
        got = (lines[2] - lines[0]) / (lines[1] - lines[0])
        want = (x[1] + W) / (x[0] + W)
        assert abs(got - want) < 0.02 * want, (lines, x)
    finally:
        s.close()


@pytest.mark.parametrize("dark,size", [(True, (1280, 800)), (False, (1024, 600))])
def test_flow_strip_draws_live_and_paused(tmp_path, dark, size):
    store_prefs(tmp_path, is_dark_mode=dark)
    s = Session(tmp_path, with_backend=True)
    tag = f"{'dark' if dark else 'light'}_{size[0]}"
    try:
        subprocess.run(["xdotool", "windowsize", "--sync", s.wid, str(size[0]), str(size[1])], check=True,
                       timeout=limit(10))
        s.view()
        wait_for(lambda: coloured_fraction(trace_area(s.shot(f"flow_{tag}_stable.png"))) > 0.01,
                 what="stable traces")
        s.probes.click("##sweep")
        wait_for(lambda: traces_moving(s, f"flow_{tag}_live"), timeout=20, what="the flow strip scrolling")
        s.key("space")
        wait_for(lambda: traces_still(s, f"flow_{tag}_paused"), timeout=20, what="the paused flow strip")
    finally:
        s.close()
