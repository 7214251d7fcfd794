"""The viewer's scope layout in a real window under Xvfb against the backend stand-in: many channels
with the spectrum column at the program's size and larger, in both themes; the impedance legend; the
channel-style popup."""
import json
import subprocess
from pathlib import Path

import numpy as np

from harness import limit, wait_for
from probes import press_at
from test_viewer import coloured_fraction, trace_area
from test_viewer_panels import open_session, write_prefs


def toggle_theme(s):
    """Switches the theme and returns once the window shows it (its mean brightness has moved)."""
    before = s.shot("viewer_theme_before.png").mean()
    s.key("ctrl+shift+d")
    wait_for(lambda: abs(s.shot("viewer_theme_after.png").mean() - before) > 30, what="the other theme drawn")


def resize(s, width, height):
    subprocess.run(["xdotool", "windowsize", s.wid, str(width), str(height)], check=True, timeout=limit(10))
    wait_for(lambda: f"Width: {width}" in subprocess.run(["xwininfo", "-id", s.wid], capture_output=True,
                                                        text=True).stdout, what=f"width {width}")
    wait_for(lambda: (s.probes.layout() or {}).get("display") == [width, height], what=f"a frame of {width}x{height}")


def axis_band(img):
    """The strip of time labels between the plots and the footer of a 1280 x 800 window."""
    h, _, _ = img.shape
    return img[int(h * 0.912):int(h * 0.935)].astype(int)


def distinct_colours(area):
    return len(np.unique(area.reshape(-1, 3), axis=0))


def test_time_axis_spans_the_traces_only_and_many_channels_draw(tmp_path):
    write_prefs(tmp_path, show_psd=True)
    s = open_session(tmp_path, ["--channels", "64", "--srate", "500"])
    try:
        s.view()
        wait_for(lambda: coloured_fraction(trace_area(s.shot("viewer_64ch_wait.png"))) > 0.01, what="traces drawn")
        for theme in ("dark", "light"):
            def labels_under_the_traces_only():
                band = axis_band(s.shot(f"viewer_64ch_psd_{theme}.png"))
                w = band.shape[1]
                # Labels under the traces; under the spectrum column only the strip's own fill.
                return distinct_colours(band[:, int(w * 0.3):int(w * 0.75)]) > 3 and \
                    distinct_colours(band[:, int(w * 0.80):int(w * 0.98)]) <= 2
            wait_for(labels_under_the_traces_only, what=f"time labels under the traces only ({theme})")
            toggle_theme(s)
        resize(s, 1600, 1000)
        s.shot("viewer_64ch_psd_1600.png")
        resize(s, 1024, 600)
        s.shot("viewer_64ch_psd_1024.png")
    finally:
        s.close()


def test_impedance_legend_on_both_themes(tmp_path):
    write_prefs(tmp_path, show_psd=False)
    s = open_session(tmp_path, ["--impedance"])
    try:
        s.view()
        # Behind the list's class colours that do not read on the card, a backing: a light one on the
        # dark theme (for "No contact"), a dark one on the light theme (for "Check").
        def backing_pixels(name, rgb):
            img = s.shot(name)
            h, w, _ = img.shape
            area = img[int(h * 0.2):int(h * 0.5), int(w * 0.72):].astype(int)
            return int((np.abs(area - np.array(rgb)).sum(axis=2) == 0).sum()) > 500
        wait_for(lambda: backing_pixels("viewer_impedance_dark.png", (236, 236, 236)), what="light backing, dark theme")
        s.key("ctrl+shift+d")
        wait_for(lambda: backing_pixels("viewer_impedance_light.png", (24, 24, 24)), what="dark backing, light theme")
    finally:
        s.close()


def test_channel_style_popup_has_padding(tmp_path):
    write_prefs(tmp_path, show_psd=False)
    s = open_session(tmp_path, ["--channels", "8"])
    try:
        s.view()
        wait_for(lambda: coloured_fraction(trace_area(s.shot("viewer_style_wait.png"))) > 0.01, what="traces drawn")
        before = s.shot("viewer_style_before.png")
        # The first row's swatch: the first saturated pixels right of the side bar, in the label column.
        h, w, _ = before.shape
        sat = before.max(axis=2).astype(int) - before.min(axis=2).astype(int)
        x0, y0 = int(w * 0.175), int(h * 0.25)  # below the minimap
        ys, xs = np.nonzero(sat[y0:int(h * 0.9), x0:int(w * 0.2)] > 60)
        assert len(xs), "no swatch found"
        top = ys.min()
        x = x0 + int(xs[ys == top].min()) + 3
        press_at(s.wid, x, y0 + int(top) + 3, s.probes.path)
        layout = Path(f"{s.probes.path}.main.json")

        def popup():
            try:
                doc = json.loads(layout.read_text())
            except (OSError, ValueError):
                return None
            win = next((w for w in doc["windows"] if w["name"].startswith("##Popup") and w["rect"][1] > y0 + top), None)
            texts = [t["rect"] for t in doc["texts"] if win and t["window"] == win["name"]]
            return (win["rect"], texts) if texts else None
        (px0, py0, px1, _), texts = wait_for(popup, what="the channel-style popup with its texts")
        s.shot("viewer_style_popup.png")
        # Its texts keep clear of its edges: a popup laid out like the swatch column would put them on them.
        assert min(r[0] for r in texts) - px0 >= 8, (px0, texts)
        assert min(r[1] for r in texts) - py0 >= 6, (py0, texts)
        assert px1 - max(r[2] for r in texts) >= 8, (px1, texts)
    finally:
        s.close()
