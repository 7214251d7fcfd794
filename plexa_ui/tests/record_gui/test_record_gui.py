"""Record and Convert pages in the real window under Xvfb, against the backend stand-in."""
import functools
import json
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
import harness  # noqa: E402
from harness import BUILD, SOURCE, App, Standin, env_for, limit  # noqa: E402

ARTIFACTS = BUILD / "plexa_ui" / "artifacts" / "record_gui"
# Record and Convert wait on files the stand-in writes as well.
wait_for = functools.partial(harness.wait_for, timeout=60.0)


def screenshot(wid, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    out = ARTIFACTS / (name + ".png")
    subprocess.run(["import", "-window", wid, str(out)], check=True, timeout=limit(30))
    return out


def pixels(wid):
    """The window as (width, height, bytes) of 8-bit RGB."""
    ppm = subprocess.run(["import", "-window", wid, "-depth", "8", "ppm:-"], check=True, capture_output=True,
                         timeout=limit(30)).stdout
    parts = ppm.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return w, h, parts[4][-w * h * 3:]


def find_wide_fill(wid, colour, min_run=200):
    """Centre of the rows holding a run of at least `min_run` pixels of `colour` (a filled button)."""
    w, h, px = pixels(wid)
    target = bytes(colour)
    hits = []
    for y in range(h):
        row = px[y * w * 3:(y + 1) * w * 3]
        run = best = start = 0
        best_start = 0
        for x in range(w):
            if row[x * 3:x * 3 + 3] == target:
                if run == 0:
                    start = x
                run += 1
                if run > best:
                    best, best_start = run, start
            else:
                run = 0
        if best >= min_run:
            hits.append((y, best_start, best))
    if not hits:
        return None
    ys = [y for y, _, _ in hits]
    y, x0, n = hits[len(hits) // 2]
    return x0 + n // 2, (min(ys) + max(ys)) // 2


class Session(App):
    """The program against the stand-in, in tmp/home (its cache folder ~/.cache, where the stand-in's
    utils.json lies); `control` is the stand-in's first control file, `before_start(home)` runs first.
    `probes` (a probes.Probes) receives the program's control rectangles; `standin_args` go to the
    stand-in's command line."""
    timeout = 60.0

    def __init__(self, tmp: Path, control=None, before_start=None, probes=None, standin_args=()):
        home = tmp / "home"
        home.mkdir()
        (home / "Documents").mkdir()
        if before_start:
            before_start(home)
        if control is not None:
            (tmp / "control.json").write_text(json.dumps(control))
        backend = Standin(tmp / "data", home / ".cache" / "cvplexa" / "log" / "utils.json", "--convert-secs", "1.0",
                          *standin_args, control=tmp / "control.json" if control is not None else None,
                          env=env_for(home, port=None, cache=".cache"), stderr=None)
        super().__init__(home, env_for(home, port=backend.port, cache=".cache"), backend=backend, probes=probes,
                         output=subprocess.DEVNULL, window_timeout=30)


@pytest.fixture
def session(tmp_path):
    s = Session(tmp_path)
    yield s
    s.close()


ACCENT = (42, 130, 116)  # the dark theme's accent: the start and convert buttons
ERROR = (255, 122, 117)  # the dark theme's error colour: the stop button


def find_button(session, colour):
    def look():
        hit = find_wide_fill(session.wid, colour, min_run=300)
        return hit if hit and hit[0] > 230 else None  # right of the side bar
    return wait_for(look, what="button of colour %r" % (colour,))


def test_record_three_seconds_then_convert_two_files(session):
    home = session.home
    session.view("2", "Record")
    wait_for(lambda: "recent recordings: 0 listed" in session.log(), what="first recent scan")
    start = find_button(session, ACCENT)
    screenshot(session.wid, "record_idle")
    session.click(*start)
    rec_dir = home / "Documents" / "CorvanaData" / "sub-001" / "ses-001"
    files = wait_for(lambda: list(rec_dir.glob("subj-1_ses-S001_task-*_run-001_*_eeg.db")), what="recording file")
    stop = find_button(session, ERROR)
    time.sleep(3)
    screenshot(session.wid, "record_active")
    session.click(*stop)
    line = wait_for(lambda: [l for l in session.log().splitlines() if "recent recordings: 1 listed" in l],
                    what="recording in the recent list")[-1]
    assert "subj-*_ses-S001_task-" in line and "_run-001_" in line
    assert " - 8 ch - Synthetic - now" in line  # the summary: 8 signal channels of one device
    time.sleep(1)
    screenshot(session.wid, "record_recent")
    con = sqlite3.connect(files[0])
    rows = con.execute('SELECT count(*) FROM "data_SYNTH-0001"').fetchone()[0]
    assert rows > 0

    # A second recording database beside it; both are listed, ticked and converted.
    second = rec_dir / "subj-1_ses-S001_task-_run-002_copy_eeg.db"
    second.write_bytes(files[0].read_bytes())
    session.view("5", "Convert")
    go = find_button(session, ACCENT)
    screenshot(session.wid, "convert_ready")
    session.click(*go)
    out_dir = home / "Documents" / "CorvanaData"  # the output folder defaults to the recordings root
    outs = lambda: sorted(p.name for p in out_dir.glob("*.fif"))
    wait_for(lambda: len(outs()) == 2, what="two converted files")
    assert outs() == sorted(f.stem + ".fif" for f in (files[0], second))
    time.sleep(1.5)
    screenshot(session.wid, "convert_done")

    session.view("4", "Folders")
    time.sleep(1)
    screenshot(session.wid, "folders")


# Three sources: a synthetic one and a network stream streaming, a Bluetooth headset reconnecting.
THEME_SOURCES = {
    "SYNTH-0001": {"name": "SYNTH-0001", "source_port": "gen_synth", "channels_count": 8, "srate": 250,
                   "is_connected": True, "is_streaming": True},
    "CV ORVEN 0A1B": {"name": "CV ORVEN 0A1B", "source_port": "CV ORVEN 0A1B", "channels_count": 8,
                      "srate": 250, "is_connected": True, "is_streaming": False},
    "EEG-Amp": {"name": "EEG-Amp", "type": "EEG", "channels_count": 4, "srate": 500, "is_connected": True},
}
CARD = {"dark": (60, 74, 70), "light": (255, 255, 255)}
ACCENT_OF = {"dark": (120, 220, 180), "light": (42, 130, 116)}  # ready text
WARNING_OF = {"dark": (239, 159, 39), "light": (166, 99, 0)}
PANEL = {"dark": (40, 51, 48), "light": (250, 251, 251)}


def mix(a, b, t):
    return tuple(min(255, int(x * (1 - t) + y * t + 0.5)) for x, y in zip(a, b))


def count_colour(wid, colour, x_from=0):
    w, h, px = pixels(wid)
    target = bytes(colour)
    return sum(1 for y in range(h) for x in range(x_from, w) if px[(y * w + x) * 3:(y * w + x) * 3 + 3] == target)


def with_dropout_recording(home):
    db = home / "Documents" / "CorvanaData" / "sub-003" / "ses-001" / \
        "subj-3_ses-S001_task-rest_run-001_20240101_101500_eeg.db"
    db.parent.mkdir(parents=True)
    spec = home / "spec.json"
    spec.write_text(json.dumps({"devices": [{"id": "DEV1", "sf": 250.0, "channels": ["Fp1", "Streaming"],
                                              "chunks": [[1] * 50 + [0] * 500 + [1] * 50, [1] * 100]}]}))
    subprocess.run([sys.executable, str(SOURCE / "plexa_ui" / "tests" / "record" / "make_recording.py"), str(spec),
                    str(db)], check=True, capture_output=True, timeout=limit(60))


def test_status_pills_in_both_themes_beside_a_recording_with_a_dropout(tmp_path):
    s = Session(tmp_path, control={"runtime_extra": {"devices_info": THEME_SOURCES}},
                before_start=with_dropout_recording)
    try:
        s.view("2", "Record")
        wait_for(lambda: "recent recordings: 1 listed" in s.log(), what="the recording in the recent list")
        for theme in ("dark", "light"):
            if theme == "light":
                s.key("ctrl+shift+d")
            # Each pill is a solid tint of its colour over the panel, so its fill shows in either theme.
            streaming = mix(ACCENT_OF[theme], PANEL[theme], 0.72 if theme == "dark" else 0.84)
            reconnecting = mix(WARNING_OF[theme], PANEL[theme], 0.72 if theme == "dark" else 0.84)
            time.sleep(1.0)
            screenshot(s.wid, "record_pills_" + theme)
            wait_for(lambda: count_colour(s.wid, streaming, 230) > 300, what=theme + " streaming pills")
            assert count_colour(s.wid, reconnecting, 230) > 300, theme + " reconnecting pill"
    finally:
        s.close()
