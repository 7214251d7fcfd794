"""The viewer toolbar under Xvfb against the backend stand-in: drawn in its band, and the auto-clean menu
sets what is saved."""
import json
import time

import numpy as np

from test_viewer import coloured_fraction, live, trace_area, wait_for  # noqa: F401  (live is a fixture)


def chip_columns(img: np.ndarray, y0: int, y1: int, x0: int) -> int:
    """Number of columns right of x0 in rows y0..y1 that differ from the band's background colour."""
    band = img[y0:y1, x0:].astype(int)
    bg = np.median(band.reshape(-1, 3), axis=0)
    return int((np.abs(band - bg).sum(axis=2) > 30).any(axis=0).sum())


def test_toolbar_is_drawn_under_the_header(live):
    live.view()
    wait_for(lambda: coloured_fraction(trace_area(live.shot("viewer_toolbar_wait.png"))) > 0.01, what="traces drawn")
    time.sleep(0.5)
    img = live.shot("viewer_toolbar.png")
    h, w, _ = img.shape
    # The toolbar fills the band just below the header: many columns carry chips and captions.
    rows = [y for y in range(60, min(h // 2, 260)) if chip_columns(img, y, y + 1, 230) > 150]
    assert rows, "no toolbar row found under the header"


def saved_profiles(home):
    p = home / "config" / "cvplexa" / "plexa_ui_viewer_prefs.json"
    try:
        return json.loads(p.read_text())["profiles"]
    except (OSError, ValueError, KeyError):
        return {}


def test_auto_clean_menu_sets_mode_and_wavelet_that_are_saved(live):
    live.view()
    wait_for(lambda: coloured_fraction(trace_area(live.shot("viewer_atar_wait.png"))) > 0.01, what="traces drawn")
    live.probes.click("##autoclean")
    wait_for(lambda: any(p.get("atar_enabled") for p in saved_profiles(live.home).values()), what="auto-clean saved")
    live.probes.click("##atar")
    # The menu opens below its button with the mode chips in its first row.
    button = live.probes.rects()["##atar"]
    live.probes.target("##mode_Elim")
    elim = live.probes.rects()["##mode_Elim"]
    assert elim[1] >= button[3], (button, elim)
    live.probes.click("##mode_Elim")
    live.probes.click("##wavelet_sym4")
    time.sleep(0.5)
    live.shot("viewer_atar_menu.png")

    def saved():
        return [p["atar"] for p in saved_profiles(live.home).values()
                if p.get("atar_enabled") and p.get("atar", {}).get("mode") == "Elim"]
    atar = wait_for(saved, what="the menu's choices saved")[0]
    assert atar["wavelet"] == "sym4", atar
    # Escape closes the menu; the traces go on being drawn (now cleaned).
    live.key("Escape")
    time.sleep(0.5)
    assert coloured_fraction(trace_area(live.shot("viewer_atar_closed.png"))) > 0.01
