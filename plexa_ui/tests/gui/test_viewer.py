"""The View page under Xvfb against the backend stand-in: live traces, pause, and file review."""
import functools
import sqlite3
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest

import harness
from harness import App, Standin, env_for, grab
from probes import Probes

BUTTON_RGB = (31, 40, 38)  # the shell style's button fill
# The viewer's waits take in a stand-in's first rows too.
wait_for = functools.partial(harness.wait_for, timeout=40.0)


def live_standin(home: Path, *args):
    """The stand-in streaming 8 channels at 250 Hz, found by the program through the home's utils.json."""
    return Standin(home / "standin", home / ".cache" / "cvplexa" / "log" / "utils.json", "--channels", "8",
                   "--srate", "250", *args)


class Session(App):
    timeout = 40.0

    def __init__(self, home: Path, with_backend: bool, before_app=None, standin_args=()):
        """`before_app(db_path)` runs once the stand-in's database exists, before the program starts."""
        backend = None
        if with_backend:
            backend = live_standin(home, *standin_args)
            self.db = backend.db
            if before_app:
                before_app(self.db)
        super().__init__(home, env_for(home, port=None), probes=Probes(home / "probes.txt"), backend=backend,
                         output=subprocess.DEVNULL)

    def view(self):
        self.key("ctrl+3")
        wait_for(lambda: "active view: View" in self.log(), what="View page")

    def shot(self, name) -> np.ndarray:
        return grab(self.wid, name)


def trace_area(img: np.ndarray) -> np.ndarray:
    """The part of the window right of the label column and above the footer, where traces go."""
    h, w, _ = img.shape
    return img[int(h * 0.35):int(h * 0.8), int(w * 0.45):int(w * 0.95)].astype(int)


def coloured_fraction(area: np.ndarray) -> float:
    # Traces are saturated colours; the chrome is grey.
    sat = area.max(axis=2) - area.min(axis=2)
    return float((sat > 60).mean())


def traces_moving(s: Session, name: str) -> bool:
    """Traces drawn that move within half a second (the two shots kept as name.png, name_later.png)."""
    a = trace_area(s.shot(f"{name}.png"))
    time.sleep(0.5)
    b = trace_area(s.shot(f"{name}_later.png"))
    return coloured_fraction(a) > 0.01 and np.abs(a - b).sum() > 0


def traces_still(s: Session, name: str) -> bool:
    """Traces drawn that stay the same for 0.6 s (the two shots kept as name.png, name_later.png)."""
    a = trace_area(s.shot(f"{name}.png"))
    time.sleep(0.6)
    b = trace_area(s.shot(f"{name}_later.png"))
    return coloured_fraction(a) > 0.01 and np.abs(a - b).sum() == 0


@pytest.fixture
def live(tmp_path):
    s = Session(tmp_path, with_backend=True)
    yield s
    s.close()


def test_live_view_draws_moving_traces_and_space_pauses(live):
    live.view()
    wait_for(lambda: coloured_fraction(trace_area(live.shot("viewer_wait.png"))) > 0.01, what="traces drawn")
    wait_for(lambda: traces_moving(live, "viewer_live"), what="the sweep to move")

    live.key("space")
    wait_for(lambda: traces_still(live, "viewer_paused"), timeout=30, what="the paused view to stand still")


def find_button(img: np.ndarray, region, min_w=30, rgb=BUTTON_RGB):
    """Centre of the first ImGui button inside region = (x0, y0, x1, y1): the first run of at least 6
    rows, min_w px wide, of the button fill `rgb`."""
    x0, y0, x1, y1 = region
    sub = img[y0:y1, x0:x1].astype(int)
    mask = np.abs(sub - np.array(rgb)).sum(axis=2) < 12
    for y in range(mask.shape[0] - 6):
        xs = np.nonzero(mask[y])[0]
        if len(xs) >= min_w and mask[y + 6, xs[len(xs) // 2]]:
            return int(x0 + (xs.min() + xs.max()) // 2), int(y0 + y + 8)
    return None


def recording_standin(tmp: Path):
    """A stand-in of its own under `tmp`/src, streaming 4 channels at 250 Hz into its database."""
    src = tmp / "src"
    return Standin(src / "data", src / "utils.json", "--channels", "4", "--srate", "250")


def copy_to_recordings(db: Path, home: Path, name: str):
    """A copy of the database `db` in the recordings folder of `home`."""
    rec = home / "Documents" / "CorvanaData"
    rec.mkdir(parents=True)
    con = sqlite3.connect(str(db))
    con.execute(f"VACUUM INTO '{rec / name}'")
    con.close()


def open_recording(s: Session, tag: str):
    """On the View page without a source: "Open Recording", then the recordings window's first entry;
    returns once the file is loaded."""
    s.view()

    def open_button():
        img = s.shot(f"{tag}_no_source.png")
        h, w, _ = img.shape
        return find_button(img, (w // 2 - 200, h // 2 - 20, w // 2 + 200, h // 2 + 90))
    s.click(*wait_for(open_button, what="the Open Recording button"))
    # The window's first list entry is the first button below its "Directory:" line.
    entry = wait_for(lambda: find_button(s.shot(f"{tag}_recordings.png"), (62, 100, 818, 200), min_w=20),
                     what="the recordings window's first entry")
    s.click(*entry)
    wait_for(lambda: "Viewer file mode loaded" in s.log(), what="file loaded")


def test_recordings_window_opens_a_database_and_shows_its_channels(tmp_path):
    # A recording made by the stand-in, copied into the recordings folder of a home without a backend.
    with recording_standin(tmp_path) as b:
        def rows():
            try:
                con = sqlite3.connect(f"file:{b.db}?mode=ro", uri=True)
                names = [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE name LIKE 'data_%'")]
                n = sum(con.execute(f'SELECT COUNT(*) FROM "{t}"').fetchone()[0] for t in names)
                con.close()
                return n > 300
            except sqlite3.Error:
                return False
        wait_for(rows, what="recorded rows")
    home = tmp_path / "home"
    copy_to_recordings(b.db, home, "session.db")

    s = Session(home, with_backend=False)
    try:
        open_recording(s, "viewer")
        wait_for(lambda: coloured_fraction(trace_area(s.shot("viewer_file_review.png"))) > 0.005,
                 what="the recording's traces")
    finally:
        s.close()
