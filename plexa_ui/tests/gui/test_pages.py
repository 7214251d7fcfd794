"""The Apps and Resources pages in the real window under Xvfb, against the backend stand-in."""
import json
import subprocess

import numpy as np
import pytest

from harness import ARTIFACTS, App, Standin, grab, limit, wait_for


@pytest.fixture
def backend(tmp_path):
    """The stand-in, its stderr (where it reports launches) kept for the test."""
    with Standin(tmp_path / "backend", tmp_path / "utils.json", "--autostart", "0", "--request-log",
                 tmp_path / "requests.jsonl", stderr=subprocess.PIPE, text=True) as b:
        yield b


def shot(name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(ARTIFACTS / name)], check=True, timeout=limit(30))


def resize(app, width):
    subprocess.run(["xdotool", "windowsize", app.wid, str(width), "800"], check=True, timeout=limit(10))
    wait_for(lambda: f"Width: {width}" in subprocess.run(["xwininfo", "-id", app.wid], capture_output=True,
                                                        text=True).stdout, what=f"width {width}")
    app.wait_size(width, 800)


def test_apps_page_with_plugin_list(tmp_path, backend):
    app = App(tmp_path / "home", CVPLEXA_ZMQ_PORT=str(backend.port))
    app.view("6", "Apps")
    # The heartbeat's first plug-in reply: the Viewer card.
    wait_for(lambda: any("Viewer" in t["text"] for t in (app.layout() or {"texts": []})["texts"]),
             what="the Viewer card")
    shot("apps-page.png")
    # A click on the Viewer card asks the backend to launch it, without a device id.
    app.click(400, 240)
    requests = tmp_path / "requests.jsonl"
    wait_for(lambda: requests.exists() and "launch_plugin" in requests.read_text(), what="the launch request")
    shot("apps-launching.png")
    assert app.close() == 0
    backend.proc.terminate()
    err = backend.proc.communicate(timeout=limit(15))[1]
    assert '{"launch_plugin": {"title": "Viewer", "device_id": ""}}' in err, err


def search_box_span(img):
    """Left and right edge of the search box: the columns of its band that differ from the page. The last
    16 columns hold the page's scroll bar (the box keeps a wider margin), so they are not looked at."""
    page = img[400, -20]
    plain = np.abs(img[400] - page).sum(axis=1) <= 6
    edge = next(x for x in range(len(plain)) if plain[x:x + 12].all())  # where the side bar ends
    band = img[140:170, edge:img.shape[1] - 16]
    differs = np.nonzero((np.abs(band - page).sum(axis=2) > 30).any(axis=0))[0]
    return edge + int(differs.min()), edge + int(differs.max())


def test_resources_at_three_widths(tmp_path):
    app = App(tmp_path)
    try:
        app.view("7", "Resources")
        spans = {}
        for width in (1024, 1280, 1600):
            resize(app, width)
            img = grab(app.wid, f"resources-{width}.png").astype(int)
            assert img.shape[1] == width
            spans[width] = search_box_span(img)
        # The sections fill the page up to 1100 points and are centred beyond: the same margins at the two
        # narrow widths, a capped box pushed in from both sides at the widest.
        (l1, r1), (l2, r2), (l3, r3) = spans[1024], spans[1280], spans[1600]
        assert l1 == l2 and 1024 - r1 == 1280 - r2, spans
        assert r2 - l2 == (r1 - l1) + 256, spans
        assert abs((r3 - l3) - (1100 - 44)) <= 2, spans
        assert abs((l3 - l1) - ((1600 - r3) - (1024 - r1))) <= 2, spans
        before = grab(app.wid, "resources-1600-before-search.png").astype(int)
        # A search brings the lower sections up: counts, no-match lines, the news placeholder, downloads.
        app.click(900, 156)
        subprocess.run(["xdotool", "type", "--delay", "60", "sdk"], check=True, timeout=limit(20))

        def filtered():
            after = grab(app.wid, "resources-1600-search-sdk.png").astype(int)
            changed = (np.abs(after[200:] - before[200:]).sum(axis=2) > 30).mean()
            return changed > 0.05
        wait_for(filtered, what="the sections filtered by the search")
        shot("resources-1600-search-sdk-root.png")
    finally:
        assert app.close() == 0


def write_theme(home, dark):
    storage = home / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True, exist_ok=True)
    prefs = {"is_dark_mode": dark, "sidebar_expanded": True, "connect_subtab": "Corvana"}
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": json.dumps(prefs)}))


@pytest.mark.parametrize("dark", [True, False], ids=["dark", "light"])
def test_an_svg_app_icon_draws_its_own_pixels(tmp_path, dark):
    """An app folder holding only icon.svg: the card shows the drawing (a magenta disc on a yellow
    square), not the letter tile."""
    folder = tmp_path / "apps" / "drawn_app"
    folder.mkdir(parents=True)
    (folder / "icon.svg").write_text(
        '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24">'
        '<rect width="24" height="24" fill="#ffd000"/><circle cx="12" cy="12" r="7" fill="#e000e0"/></svg>')
    control = tmp_path / "control.json"
    control.write_text(json.dumps({"plugins": [
        {"title": "Drawn App", "category": "Visualization", "description": "Its icon is an SVG drawing.",
         "path": str(folder)}]}))
    home = tmp_path / "home"
    write_theme(home, dark)
    theme = "dark" if dark else "light"
    with Standin(tmp_path / "backend", tmp_path / "utils.json", "--autostart", "0", control=control) as b:
        app = App(home, CVPLEXA_ZMQ_PORT=str(b.port))
        try:
            app.view("6", "Apps")
            for w, h in [(1024, 600), (1600, 1000)]:
                subprocess.run(["xdotool", "windowsize", app.wid, str(w), str(h)], check=True, timeout=limit(10))
                # The shot is of the page at this size, not of the last frame before it.
                app.wait_size(w, h)

                def drawn():
                    img = grab(app.wid, f"apps-svg-icon-{w}x{h}-{theme}.png").astype(int)
                    yellow = (np.abs(img - [255, 208, 0]).sum(axis=2) <= 12).sum()
                    magenta = (np.abs(img - [224, 0, 224]).sum(axis=2) <= 12).sum()
                    return (yellow, magenta) if yellow > 100 and magenta > 100 else None
                wait_for(drawn, what=f"the SVG icon's pixels at {w}x{h}")
        finally:
            assert app.close() == 0
