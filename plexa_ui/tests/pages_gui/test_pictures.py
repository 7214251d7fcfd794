"""Pictures on the Apps and Resources pages in the real window under Xvfb, in both themes and at a small
and a large size: app icons from the apps' own folders (and the letter tile where a file cannot be
read), and the hardware cards' product pictures."""
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from harness import App, Standin, grab, limit, wait_for  # noqa: E402
from test_pages import resize, shot  # noqa: E402

ASSETS = Path(__file__).resolve().parents[2] / "assets"


def resize_tall(app, width):
    # As tall as the screen, so the hardware section comes into view below the sections above it.
    subprocess.run(["xdotool", "windowsize", app.wid, str(width), "1000"], check=True, timeout=limit(10))
    wait_for(lambda: f"Height: 1000" in subprocess.run(["xwininfo", "-id", app.wid], capture_output=True,
                                                       text=True).stdout, what="height 1000")
    app.wait_size(width, 1000)


def light_mode(app):
    # The side bar's theme switch, below "Ask Mirel".
    before = grab(app.wid, "theme-switch-before.png").mean()
    app.click(86, 661)
    wait_for(lambda: grab(app.wid, "theme-switch-after.png").mean() > before + 30, what="the light theme drawn")


def search(app, text):
    app.click(700, 156)
    subprocess.run(["xdotool", "key", "ctrl+a", "BackSpace"], check=True, timeout=limit(10))
    subprocess.run(["xdotool", "type", "--delay", "60", text], check=True, timeout=limit(20))
    app.wait_text(text, what=f"the query {text!r} in the search field")


@pytest.fixture
def backend_with_icons(tmp_path):
    apps = tmp_path / "backend" / "app_dir"
    for name, picture in (("viewer", "orven.png"), ("spectrum", "piko.png"), ("oddball", "talen.png")):
        (apps / name).mkdir(parents=True)
        shutil.copy(ASSETS / "hardware" / picture, apps / name / "icon.png")
    (apps / "chatbot").mkdir()
    (apps / "chatbot" / "icon.png").write_bytes(b"not a picture at all")
    with Standin(tmp_path / "backend", tmp_path / "utils.json", "--autostart", "0") as b:
        yield b.port


def test_app_icons_in_both_themes(tmp_path, backend_with_icons):
    home = tmp_path / "home"
    app = App(home, CVPLEXA_ZMQ_PORT=str(backend_with_icons))
    app.view("6", "Apps")
    time.sleep(3)  # the heartbeat's first plug-in reply, then the icons from the worker
    for width in (1024, 1600):
        resize(app, width)
        shot(f"apps-icons-dark-{width}.png")
    light_mode(app)
    for width in (1024, 1600):
        resize(app, width)
        shot(f"apps-icons-light-{width}.png")
    assert app.close() == 0


def test_hardware_pictures_in_both_themes(tmp_path):
    app = App(tmp_path)
    app.view("7", "Resources")
    for theme in ("dark", "light"):
        if theme == "light":
            resize(app, 1280)  # the switch sits where light_mode clicks at the usual height
            light_mode(app)
        for width in (1024, 1600):
            resize_tall(app, width)
            search(app, "lab system")  # one hardware card, nothing in the sections above it
            shot(f"resources-hardware-{theme}-{width}.png")
    assert app.close() == 0
