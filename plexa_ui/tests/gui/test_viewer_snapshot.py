"""Snapshots of the View page under Xvfb: "Capture and Save" writes a PNG of the whole window and
"Copy to Clipboard" hands the same picture to the X clipboard (xclip)."""
import shutil
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from test_viewer import ARTIFACTS, BUTTON_RGB, Session, coloured_fraction, trace_area, wait_for


def window_size(wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True,
                         check=True, timeout=10).stdout
    kv = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(kv["WIDTH"]), int(kv["HEIGHT"])


def button_runs(img, region):
    """Centres of the button-fill runs of the first row (6 rows high) that holds any, left to right."""
    x0, y0, x1, y1 = region
    sub = img[y0:y1, x0:x1].astype(int)
    mask = np.abs(sub - np.array(BUTTON_RGB)).sum(axis=2) < 12
    for y in range(mask.shape[0] - 6):
        row = mask[y] & mask[y + 6]
        xs = np.nonzero(row)[0]
        if len(xs) < 30:
            continue
        runs, start = [], xs[0]
        for a, b in zip(xs, xs[1:]):
            if b != a + 1:
                runs.append((start, a))
                start = b
        runs.append((start, xs[-1]))
        runs = [r for r in runs if r[1] - r[0] >= 30]
        if runs:
            return [(int(x0 + (a + b) // 2), int(y0 + y + 8)) for a, b in runs]
    return []


def header_icons(img):
    """Centres of the header's 38-point icon squares, right to left (settings, markers, camera)."""
    h, w, _ = img.shape
    top = img[:160, w // 2:].astype(int)
    # The squares share one fill that differs from the card behind them; find 38-wide runs.
    found = []
    for y in range(top.shape[0] - 38):
        row = top[y]
        same = np.all(np.abs(row[1:] - row[:-1]).sum(axis=1) == 0, axis=0) if False else None
        del same
    return found


def snapshot_files(home: Path):
    return sorted(home.rglob("Corvana_Viewer_snapshot_*.png"))


@pytest.fixture
def viewer(tmp_path):
    s = Session(tmp_path, with_backend=True)
    s.view()
    wait_for(lambda: coloured_fraction(trace_area(s.shot("snapshot_wait.png"))) > 0.01, what="traces drawn")
    yield s
    s.close()


def open_snapshot_window(s):
    img = s.shot("snapshot_before.png")
    cam = camera_button(img)
    s.click(*cam)
    time.sleep(0.5)
    img = s.shot("snapshot_window.png")
    return img


def camera_button(img):
    raise NotImplementedError
