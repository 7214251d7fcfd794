"""The View page under Xvfb against the backend stand-in: live traces, pause, and file review."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from probes import Probes

BUILD = Path(os.environ["PLEXA_BINARY_DIR"])
SOURCE = Path(os.environ.get("PLEXA_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BIN = BUILD / "plexa_ui" / "plexa_ui"
ARTIFACTS = BUILD / "plexa_ui" / "gui-artifacts"
STANDIN = SOURCE / "tests" / "peers" / "backend" / "backend_standin.py"
TITLE = "Corvana Plexa"
BUTTON_RGB = (31, 40, 38)  # the shell style's button fill


def wait_for(pred, timeout=40.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def env_for(home: Path):
    env = dict(os.environ)
    env.pop("CVPLEXA_ZMQ_PORT", None)
    env.update(HOME=str(home), XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
               XDG_DATA_HOME=str(home / "data"), XDG_STATE_HOME=str(home / "state"),
               SPDLOG_LEVEL="plexa_ui=debug", PLEXA_DOWNLOADS_URL="http://127.0.0.1:1")
    return env


def log_of(home: Path) -> str:
    p = home / "state" / "cvplexa" / "log" / "ui_rCURRENT.log"
    return p.read_text(errors="replace") if p.exists() else ""


class Session:
    def __init__(self, home: Path, with_backend: bool, before_app=None):
        """`before_app(db_path)` runs once the stand-in's database exists, before the program starts."""
        self.home = home
        self.backend = None
        if with_backend:
            utils = home / ".cache" / "cvplexa" / "log" / "utils.json"
            self.backend = subprocess.Popen([sys.executable, str(STANDIN), "--data-dir", str(home / "standin"),
                                             "--utils-json", str(utils), "--channels", "8", "--srate", "250"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(utils.exists, what="utils.json")
            self.db = Path(json.loads(utils.read_text())["current_save_file"])
            if before_app:
                before_app(self.db)
        self.probes = Probes(home / "probes.txt")
        env = env_for(home)
        env["PLEXA_UI_PROBE_LOG"] = str(self.probes.path)
        self.proc = subprocess.Popen([str(BIN)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{TITLE}$"],
                             capture_output=True, text=True, timeout=20)
        self.wid = self.probes.wid = out.stdout.split()[0]
        wait_for(lambda: "active view: Connect" in log_of(home), what="first frame")
        subprocess.run(["xdotool", "windowfocus", "--sync", self.wid], check=True, timeout=10)

    def key(self, *keys):
        for k in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", k], check=True, timeout=10)
            time.sleep(0.3)

    def view(self):
        self.key("ctrl+3")
        wait_for(lambda: "active view: View" in log_of(self.home), what="View page")

    def click(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(x), str(y)], check=True, timeout=10)
        time.sleep(0.2)
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)
        time.sleep(0.3)

    def shot(self, name) -> np.ndarray:
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / name
        subprocess.run(["import", "-window", self.wid, str(path)], check=True, timeout=20)
        raw = subprocess.run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True,
                             timeout=20).stdout
        size = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True,
                              check=True, timeout=20).stdout.split()
        w, h = int(size[0]), int(size[1])
        return np.frombuffer(raw, dtype=np.uint8).reshape(h, w, 3)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        if self.backend:
            self.backend.kill()
            self.backend.wait()


def trace_area(img: np.ndarray) -> np.ndarray:
    """The part of the window right of the label column and above the footer, where traces go."""
    h, w, _ = img.shape
    return img[int(h * 0.35):int(h * 0.8), int(w * 0.45):int(w * 0.95)].astype(int)


def coloured_fraction(area: np.ndarray) -> float:
    # Traces are saturated colours; the chrome is grey.
    sat = area.max(axis=2) - area.min(axis=2)
    return float((sat > 60).mean())


@pytest.fixture
def live(tmp_path):
    s = Session(tmp_path, with_backend=True)
    yield s
    s.close()


def test_live_view_draws_moving_traces_and_space_pauses(live):
    live.view()
    wait_for(lambda: coloured_fraction(trace_area(live.shot("viewer_wait.png"))) > 0.01, what="traces drawn")
    a = trace_area(live.shot("viewer_live.png"))
    assert coloured_fraction(a) > 0.01
    time.sleep(0.5)
    b = trace_area(live.shot("viewer_live_later.png"))
    assert np.abs(a - b).sum() > 0, "the sweep did not move"

    live.key("space")

    def still():
        p1 = trace_area(live.shot("viewer_paused.png"))
        time.sleep(0.6)
        p2 = trace_area(live.shot("viewer_paused_later.png"))
        return coloured_fraction(p1) > 0.01 and np.abs(p1 - p2).sum() == 0
    wait_for(still, timeout=30, what="the paused view to stand still")


def find_button(img: np.ndarray, region, min_w=30):
    """Centre of the first ImGui button inside region = (x0, y0, x1, y1): the first run of at least 6
    rows, min_w px wide, of the button fill."""
    x0, y0, x1, y1 = region
    sub = img[y0:y1, x0:x1].astype(int)
    mask = np.abs(sub - np.array(BUTTON_RGB)).sum(axis=2) < 12
    for y in range(mask.shape[0] - 6):
        xs = np.nonzero(mask[y])[0]
        if len(xs) >= min_w and mask[y + 6, xs[len(xs) // 2]]:
            return int(x0 + (xs.min() + xs.max()) // 2), int(y0 + y + 8)
    return None


def test_recordings_window_opens_a_database_and_shows_its_channels(tmp_path):
    # A recording made by the stand-in, copied into the recordings folder of a home without a backend.
    src = tmp_path / "src"
    utils = src / "utils.json"
    b = subprocess.Popen([sys.executable, str(STANDIN), "--data-dir", str(src / "data"), "--utils-json", str(utils),
                          "--channels", "4", "--srate", "250"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(utils.exists, what="utils.json")
        db = Path(json.loads(utils.read_text())["current_save_file"])

        def rows():
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
                names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE name LIKE 'data_%'")]
                n = sum(con.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0] for t in names)
                con.close()
                return n > 300
            except sqlite3.Error:
                return False
        wait_for(rows, what="recorded rows")
    finally:
        b.kill()
        b.wait()
    home = tmp_path / "home"
    rec = home / "Documents" / "CorvanaData"
    rec.mkdir(parents=True)
    con = sqlite3.connect(str(db))
    con.execute(f"VACUUM INTO '{rec / 'session.db'}'")
    con.close()

    s = Session(home, with_backend=False)
    try:
        s.view()
        time.sleep(1.0)
        img = s.shot("viewer_no_source.png")
        h, w, _ = img.shape
        at = find_button(img, (w // 2 - 200, h // 2 - 20, w // 2 + 200, h // 2 + 90))
        assert at, "no Open Recording button"
        s.click(*at)
        time.sleep(0.5)
        img = s.shot("viewer_recordings.png")
        # The window's first list entry is the first button below its "Directory:" line.
        entry = find_button(img, (62, 100, 818, 200), min_w=20)
        assert entry, "the recordings window shows no entry"
        s.click(*entry)
        wait_for(lambda: "Viewer file mode loaded" in log_of(home), what="file loaded")
        time.sleep(1.5)
        img = s.shot("viewer_file_review.png")
        assert coloured_fraction(trace_area(img)) > 0.005
    finally:
        s.close()

