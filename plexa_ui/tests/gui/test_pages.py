"""The Apps and Resources pages in the real window under Xvfb, against the backend stand-in."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_shell import ARTIFACTS, App, log_of, wait_for

ROOT = Path(__file__).resolve().parents[3]
STANDIN = ROOT / "tests" / "peers" / "backend" / "backend_standin.py"


@pytest.fixture
def backend(tmp_path):
    proc = subprocess.Popen([sys.executable, str(STANDIN), "--data-dir", str(tmp_path / "backend"),
                             "--utils-json", str(tmp_path / "utils.json"), "--autostart", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    port = json.loads(proc.stdout.readline())["port"]
    backend_proc[0] = proc
    yield port
    proc.terminate()
    proc.wait(timeout=15)


backend_proc = [None]


def shot(name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(ARTIFACTS / name)], check=True, timeout=30)


def resize(app, width):
    subprocess.run(["xdotool", "windowsize", app.wid, str(width), "800"], check=True, timeout=10)
    wait_for(lambda: f"Width: {width}" in subprocess.run(["xwininfo", "-id", app.wid], capture_output=True,
                                                        text=True).stdout, what=f"width {width}")
    time.sleep(1.0)


def test_apps_page_with_plugin_list(tmp_path, backend):
    app = App(tmp_path / "home", CVPLEXA_ZMQ_PORT=str(backend))
    app.view("6", "Apps")
    time.sleep(3)  # the heartbeat's first plug-in reply
    shot("apps-page.png")
    # A click on the Viewer card asks the backend to launch it, without a device id.
    subprocess.run(["xdotool", "mousemove", "--window", app.wid, "400", "240", "click", "1"], check=True, timeout=10)
    time.sleep(1.0)
    shot("apps-launching.png")
    assert app.close() == 0
    proc = backend_proc[0]
    proc.terminate()
    err = proc.communicate(timeout=15)[1]
    assert '{"launch_plugin": {"title": "Viewer", "device_id": ""}}' in err, err


def test_resources_at_three_widths(tmp_path):
    app = App(tmp_path)
    app.view("7", "Resources")
    for width in (1024, 1280, 1600):
        resize(app, width)
        shot(f"resources-{width}.png")
    # A search brings the lower sections up: counts, no-match lines, the news placeholder, downloads.
    subprocess.run(["xdotool", "mousemove", "--window", app.wid, "900", "156", "click", "1"], check=True, timeout=10)
    time.sleep(0.5)
    subprocess.run(["xdotool", "type", "--delay", "60", "sdk"], check=True, timeout=20)
    time.sleep(1.0)
    shot("resources-1600-search-sdk.png")
    assert app.close() == 0
