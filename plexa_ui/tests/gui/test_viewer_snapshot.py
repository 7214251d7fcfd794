"""Snapshots of the View page under Xvfb against the backend stand-in: "Capture and Save" writes a
PNG of the whole window, "Copy to Clipboard" hands the same picture to the X clipboard (xclip)."""
import shutil
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from harness import ARTIFACTS, limit
from test_viewer import BUTTON_RGB, Session, coloured_fraction, trace_area, wait_for


def fill_runs(img, y, x0, x1, min_w=30):
    """(start, end) of the runs of button fill on row y between x0 and x1."""
    mask = np.abs(img[y, x0:x1].astype(int) - np.array(BUTTON_RGB)).sum(axis=1) < 12
    xs = np.nonzero(mask)[0]
    runs = []
    if len(xs):
        start = prev = xs[0]
        for x in xs[1:]:
            if x != prev + 1:
                runs.append((start, prev))
                start = x
            prev = x
        runs.append((start, prev))
    return [(int(x0 + a), int(x0 + b)) for a, b in runs if b - a + 1 >= min_w]


def header_icon(img, from_right):
    """Centre of the header's icon square `from_right` places from the right (0 settings, 2 camera)."""
    h, w, _ = img.shape
    for y in range(0, 200):
        runs = fill_runs(img, y + 3, w - 260, w)
        if len(runs) >= 3:
            a, b = runs[-1 - from_right]
            return (a + b) // 2, y + 18
    raise AssertionError("no header icons found")


def window_buttons(img, region):
    """Centres of the buttons of the first row in region with two or more side by side (the folder
    field above them has the same fill, but alone on its row), left to right."""
    x0, y0, x1, y1 = region
    for y in range(y0, y1):
        runs = fill_runs(img, y, x0, x1, min_w=60)
        # The rows above a label are whole: runs about the same centres three rows running (rounded
        # corners narrow a button's top rows on both sides alike).
        centres = [(a + b) / 2 for a, b in runs]

        def same(k):
            more = fill_runs(img, y + k, x0, x1, min_w=60)
            return len(more) == len(runs) and all(abs((a + b) / 2 - c) <= 1 for (a, b), c in zip(more, centres))
        if len(runs) >= 2 and same(1) and same(2):
            return [(int(c), y + 8) for c in centres]
    return []


def snapshot_files(home: Path):
    return sorted(home.rglob("Corvana_Viewer_snapshot_*.png"))


def open_snapshot_window(s):
    img = s.shot("snapshot_view.png")
    s.click(*header_icon(img, 2))
    # The window opens at ImGui's default place, 420 points wide; its buttons are the first row of
    # button fill below the folder field.
    buttons = wait_for(lambda: (lambda b: b if len(b) >= 2 else None)(
        window_buttons(s.shot("snapshot_window.png"), (40, 120, 560, 420))), what="the Save Snapshot buttons")
    return buttons[0], buttons[1]


@pytest.fixture
def viewer(tmp_path):
    s = Session(tmp_path, with_backend=True)
    s.view()
    wait_for(lambda: coloured_fraction(trace_area(s.shot("snapshot_wait.png"))) > 0.01, what="traces drawn")
    yield s
    s.close()


def test_capture_and_save_writes_a_png_of_the_whole_window(viewer):
    save, _ = open_snapshot_window(viewer)
    before = viewer.shot("snapshot_before_capture.png")
    h, w, _ = before.shape
    viewer.click(*save)
    time.sleep(1.0)
    viewer.shot("snapshot_status.png")
    files = wait_for(lambda: snapshot_files(viewer.home), what="a snapshot file")
    assert len(files) == 1
    png = files[0]
    # Written atomically: once the name shows the file is whole.
    with Image.open(png) as im:
        im.load()
        assert im.format == "PNG"
        assert im.size == (w, h)
        pixels = np.asarray(im.convert("RGB"))
    shutil.copy(png, ARTIFACTS / "viewer_snapshot_saved.png")
    assert coloured_fraction(trace_area(pixels)) > 0.01, "the saved picture shows no traces"
    # The same header and chrome as the window itself (the traces move between the two pictures).
    assert np.abs(pixels[:60].astype(int) - before[:60].astype(int)).mean() < 8
    viewer.shot("snapshot_after_capture.png")

    # A second save in the same folder keeps both files.
    viewer.click(*save)
    files = wait_for(lambda: len(snapshot_files(viewer.home)) == 2 and snapshot_files(viewer.home),
                     what="a second snapshot file")
    assert len({f.name for f in files}) == 2
    time.sleep(0.5)
    viewer.shot("snapshot_saved_status.png")

    # The gear opens "Viewer Settings" with the same folder.
    viewer.click(*header_icon(viewer.shot("snapshot_header.png"), 0))
    time.sleep(0.8)
    viewer.shot("viewer_settings_window.png")


def test_copy_to_clipboard_serves_the_window_as_png(viewer):
    if not shutil.which("xclip"):
        pytest.skip("xclip is not installed (scripts/setup installs it)")
    _, copy = open_snapshot_window(viewer)
    h, w, _ = viewer.shot("snapshot_before_copy.png").shape
    viewer.click(*copy)
    out = ARTIFACTS / "viewer_snapshot_clipboard.png"

    def pasted():
        r = subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"], capture_output=True,
                           timeout=limit(10))
        if r.returncode != 0 or not r.stdout.startswith(b"\x89PNG"):
            return None
        out.write_bytes(r.stdout)
        return True
    wait_for(pasted, what="a PNG on the clipboard")
    with Image.open(out) as im:
        assert im.size == (w, h)
        assert coloured_fraction(trace_area(np.asarray(im.convert("RGB")))) > 0.01
    assert snapshot_files(viewer.home) == [], "a copy writes no file"
    viewer.shot("snapshot_after_copy.png")
