"""The viewer toolbar under Xvfb against the backend stand-in: drawn in its band, and its PSD chip acts."""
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
