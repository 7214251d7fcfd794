"""The viewer's spectrum, impedance and motion panels in a real window under Xvfb.

Spectrum and impedance run the program against the backend stand-in; the motion panel is switched on
by the toolbar, so its window is the page alone over a live stream (viewer_panels_driver.cpp) with
the panel and the spectrum column on."""
import json
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from scipy import ndimage

from harness import BUILD, env_for, grab, launch, stop, window_id
from test_viewer import Session, coloured_fraction, trace_area, wait_for

DRIVER = BUILD / "plexa_ui" / "plexa_ui_gui_tests"
GOOD, CHECK, RED = (0, 128, 0), (216, 170, 0), (220, 60, 60)  # the impedance class colours


def profile(low, high, notch, show_psd=False):
    return {"normalization": "Individual", "sensitivity": 0.0, "scale": 1.0, "filter_enabled": True,
            "filter_low": low, "filter_high": high, "notch_enabled": notch, "notch_freq": 50.0,
            "atar_enabled": False, "gate_by_contact": True, "show_psd": show_psd}


def write_prefs(home: Path, show_psd: bool):
    prefs = {"marker_presets": [], "window_sec": 10.0, "dynamics": "Stable",
             "profiles": {"eeg": profile(1.0, 40.0, True, show_psd), "eog": profile(0.1, 15.0, False),
                          "emg": profile(20.0, 100.0, True), "ecg": profile(0.5, 40.0, True),
                          "fnirs": profile(0.01, 0.2, False)},
             "psd_width_ratio": 0.3}
    d = home / "config" / "cvplexa"
    d.mkdir(parents=True, exist_ok=True)
    (d / "plexa_ui_viewer_prefs.json").write_text(json.dumps(prefs))


def open_session(home, args):
    """The View page's program against a live stand-in started with `args` as well."""
    return Session(home, with_backend=True, standin_args=args)


def right_column(img):
    """Where the spectrum column sits: right of the EXG plot, between toolbar and axis."""
    h, w, _ = img.shape
    return img[int(h * 0.3):int(h * 0.8), int(w * 0.8):int(w * 0.98)].astype(int)


def test_spectrum_panel_beside_the_traces(tmp_path):
    write_prefs(tmp_path, show_psd=True)
    s = open_session(tmp_path, ["--motion"])
    try:
        s.view()
        wait_for(lambda: coloured_fraction(right_column(s.shot("viewer_spectrum_wait.png"))) > 0.01,
                 what="spectrum lines drawn")
        s.shot("viewer_spectrum.png")
    finally:
        s.close()


def test_imu_chip_opens_the_motion_panel_of_a_live_stream(tmp_path):
    write_prefs(tmp_path, show_psd=False)
    s = open_session(tmp_path, ["--motion"])
    try:
        s.view()
        wait_for(lambda: coloured_fraction(trace_area(s.shot("viewer_imu_wait.png"))) > 0.01, what="traces drawn")
        assert "motion:plot" not in s.probes.rects()
        s.probes.click("##imu")

        def motion_traces():
            r = s.probes.rects().get("motion:plot")
            if not r:
                return False
            x0, y0, x1, y1 = (int(v) for v in r)
            return coloured_fraction(s.shot("viewer_imu.png")[y0:y1, x0:x1].astype(int)) > 0.01
        wait_for(motion_traces, what="motion traces in the panel under the scope")
        x0, y0, x1, y1 = s.probes.rects()["motion:plot"]
        scope_bottom = max(r[3] for name, r in s.probes.rects().items() if name.startswith("##tab_") or
                           name == "##imu")
        assert y0 > scope_bottom and y1 - y0 >= 100, (y0, y1)
    finally:
        s.close()


def test_impedance_mode_shows_head_map_and_values(tmp_path):
    write_prefs(tmp_path, show_psd=False)
    s = open_session(tmp_path, ["--impedance"])
    try:
        s.view()

        def classes_drawn():
            img = s.shot("viewer_impedance_wait.png").astype(int)
            good = (np.abs(img - np.array(GOOD)).sum(axis=2) < 20).sum()
            check = (np.abs(img - np.array(CHECK)).sum(axis=2) < 20).sum()
            return good > 100 and check > 100
        wait_for(classes_drawn, what="impedance dots in their class colours")
        time.sleep(0.5)
        img = s.shot("viewer_impedance.png").astype(int)[160:-60]
        # The stand-in's eight values (5, 150, 250, 450, 0, 800, 90, 380 kOhm) are three good, two to
        # check, one poor and one shorted (both red) and one without contact.
        want = {"good": (GOOD, 3, 4), "check": (CHECK, 2, 3), "red": (RED, 2, 3)}
        masks = {name: np.abs(img - np.array(rgb)).sum(axis=2) < 40 for name, (rgb, _, _) in want.items()}
        # Head map: one dot per electrode in its class colour (the text is far smaller than a dot).
        map_edge = 0
        for name, m in masks.items():
            labels, n = ndimage.label(m)
            sizes = ndimage.sum(m, labels, range(1, n + 1))
            boxes = ndimage.find_objects(labels)
            dots = [boxes[i] for i, size in enumerate(sizes) if size >= 80]
            assert len(dots) == want[name][1], (name, len(dots))
            map_edge = max([map_edge] + [d[1].stop for d in dots])
        # Value list right of the map: one coloured line per value of the class, and the legend's line.
        for name, m in masks.items():
            ys = np.nonzero(m[:, map_edge + 60:].any(axis=1))[0]
            lines = 1 + int(np.sum(np.diff(ys) > 5)) if len(ys) else 0
            assert lines == want[name][2], (name, lines)
    finally:
        s.close()


def test_motion_panel_under_the_scope_with_the_spectrum_column(tmp_path):
    p = launch([str(DRIVER), "--gtest_filter=Driver.ViewerPanelsWindow"],
               env=env_for(tmp_path, port=None, debug_log=False, PLEXA_PANELS_SECONDS="60"),
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wid = window_id("^Viewer panels$", timeout=30, proc=p)

        def motion_drawn():
            img = grab(wid, "viewer_motion_wait.png")
            h, w, _ = img.shape
            # The motion panel: 110 high, above the 22 px axis and the 50 px footer.
            band = img[h - 50 - 22 - 100:h - 50 - 22 - 10, 140:int(w * 0.6)].astype(int)
            return coloured_fraction(band) > 0.01
        wait_for(motion_drawn, timeout=40, what="motion traces")
        time.sleep(1.0)
        img = grab(wid, "viewer_motion.png")
        assert coloured_fraction(right_column(img)) > 0.01, "no spectrum column"
        a = img.astype(int)
        time.sleep(0.5)
        b = grab(wid, "viewer_motion_later.png").astype(int)
        assert np.abs(a - b).sum() > 0, "the motion panel stands still while live"
    finally:
        stop(p)
