"""The real window under Xvfb (ctest runs this file inside xvfb-run)."""
import json
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import ARTIFACTS, BIN, TITLE, App, Standin, busy, env_for, grab, limit, log_of, run, wait_for


def wm_class(wid: str):
    out = subprocess.run(["xprop", "-id", wid, "WM_CLASS"], capture_output=True, text=True, check=True).stdout
    return re.findall(r'"([^"]*)"', out)


@pytest.fixture
def app(tmp_path):
    a = App(tmp_path)
    yield a
    if a.proc.poll() is None:
        a.proc.kill()
        a.proc.wait()


def test_title_size_and_minimum(app):
    info = subprocess.run(["xwininfo", "-id", app.wid], capture_output=True, text=True, check=True).stdout
    assert re.search(r"Width: 1280\b", info) and re.search(r"Height: 800\b", info), info
    assert f'"{TITLE}"' in info
    hints = subprocess.run(["xprop", "-id", app.wid, "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
    assert "program specified minimum size: 1024 by 600" in hints, hints
    # Instance and class: the application id, whatever the title says.
    assert wm_class(app.wid) == ["CorvanaPlexa", "CorvanaPlexa"]
    assert app.close() == 0


def test_ctrl_digits_switch_pages_and_prefs_persist(app):
    labels = ["Record", "View", "Folders", "Convert", "Apps", "Resources", "Connect"]
    for digit, label in zip("2345671", labels):
        app.view(digit, label)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", "root", str(ARTIFACTS / "shell-dark.png")], check=True, timeout=limit(30))
    app.key("ctrl+shift+d")
    app.settle()
    subprocess.run(["import", "-window", "root", str(ARTIFACTS / "shell-light.png")], check=True, timeout=limit(30))
    app.key("ctrl+b")
    app.settle()
    assert app.close() == 0
    storage = (app.home / "data" / "cvplexa" / "CorvanaPlexa.json").read_text()
    assert '\\"is_dark_mode\\":false' in storage
    assert '\\"sidebar_expanded\\":false' in storage


def test_keys_that_reach_a_busy_window_at_once_are_taken_in_order(app):
    with busy(app.proc):
        run(["xdotool", "key", "--clearmodifiers", "ctrl+2", "ctrl+3", "ctrl+4", "ctrl+1"], check=True)
    def views():
        return [line.split("active view: ")[1] for line in app.log().splitlines() if "active view: " in line]
    # Each shortcut is a page of its own, none merged with the next one or lost.
    wait_for(lambda: len(views()) > 1 and views()[-1] == "Connect", what="the switch back to Connect")
    assert views() == ["Connect", "Record", "View", "Folders", "Connect"], views()
    assert app.close() == 0


def test_second_instance_and_stale_lock(tmp_path):
    lock = tmp_path / "cache" / "cvplexa" / "plexa_ui.lock"
    lock.parent.mkdir(parents=True)
    lock.write_text("pid=999999\nold\n")  # left by a finished process: nobody holds it
    first = App(tmp_path)
    assert lock.read_text() == f"pid={first.proc.pid}\n"
    second = subprocess.run([str(BIN)], env=env_for(tmp_path), capture_output=True, text=True, timeout=limit(30))
    assert second.returncode == 2
    assert (f"plexa_ui is already running (pid={first.proc.pid}); lock: {lock} "
            "(lock acquisition failed because the operation would block)") in log_of(tmp_path)
    assert first.close() == 0
    assert lock.exists()  # the file stays; its lock ended with the process


def test_stored_detached_chat_opens_its_own_window(tmp_path):
    storage = tmp_path / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True)
    prefs = ('{"is_dark_mode":false,"sidebar_expanded":false,"connect_subtab":"Corvana","chat_open":true,'
             '"chat_placement":"Detached","light_variant":"Crisp2"}')
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": prefs}))
    app = App(tmp_path)
    try:
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Ask Mirel"],
                             capture_output=True, text=True, timeout=limit(20))
        chat = out.stdout.split()[0]
        info = subprocess.run(["xwininfo", "-id", chat], capture_output=True, text=True, check=True).stdout
        assert '"Ask Mirel \u2014 Corvana Plexa"' in info
        assert re.search(r"Width: 460\b", info) and re.search(r"Height: 720\b", info), info
        assert wm_class(chat)[1] == "CorvanaPlexa", "extra windows group with the main window"

        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "shell-light-crisp2-chat.png")], check=True,
                       timeout=limit(30))
    finally:
        assert app.close() == 0
    saved = json.loads(json.loads(storage.read_text())["plexa_ui.ui_prefs"])
    assert saved["chat_placement"] == "Detached" and saved["light_variant"] == "Crisp2"


@pytest.fixture
def dpi_192():
    """The X resources of a 2x display (Xft.dpi 192), as desktops set them; removed afterwards."""
    try:
        wait_for(lambda: subprocess.run(["xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                                         "Xft.dpi:\t192\n"], timeout=limit(10)).returncode == 0 and
                 "Xft.dpi" in subprocess.run(["xprop", "-root", "RESOURCE_MANAGER"], capture_output=True, text=True,
                                             timeout=limit(10)).stdout, what="X resources")
        yield
    finally:
        subprocess.run(["xprop", "-root", "-remove", "RESOURCE_MANAGER"], timeout=limit(10))


def test_window_follows_the_content_scale(dpi_192, tmp_path):
    app = App(tmp_path)
    try:
        info = subprocess.run(["xwininfo", "-id", app.wid], capture_output=True, text=True, check=True).stdout
        # 1280 x 800 points at two pixels per point.
        assert re.search(r"Width: 2560\b", info) and re.search(r"Height: 1600\b", info), info
        hints = subprocess.run(["xprop", "-id", app.wid, "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout
        assert "program specified minimum size: 2048 by 1200" in hints, hints
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        shot = ARTIFACTS / "shell-dark-2x.png"
        subprocess.run(["import", "-window", app.wid, str(shot)], check=True, timeout=limit(30))
        # The pointer is mapped to points too: the side bar's "Record" row at (75, 195) points.
        subprocess.run(["xdotool", "mousemove", "--window", app.wid, "150", "390"], check=True, timeout=limit(10))
        time.sleep(0.3)
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=limit(10))
        wait_for(lambda: "active view: Record" in log_of(app.home), what="click on Record at 2x")
    finally:
        assert app.close() == 0


def open_export(app):
    """Opens the diagnostics window (Ctrl+Alt+D) and clicks "Export logs…"."""
    app.key("ctrl+alt+d")
    wait_for(lambda: any(w["name"] == "Diagnostics" for w in (app.layout() or {"windows": []})["windows"]),
             what="the diagnostics window")
    # The window opens at its first-use place; the button is its fourth row.
    app.click(106, 169)


def fake_bin(tmp_path, zenity_script=None):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    if zenity_script is not None:
        z = bindir / "zenity"
        z.write_text("#!/bin/sh\n" + zenity_script + "\n")
        z.chmod(0o755)
    return bindir


def test_export_without_zenity_says_so(tmp_path):
    app = App(tmp_path, PATH=str(fake_bin(tmp_path)))
    try:
        open_export(app)
        wait_for(lambda: "diagnostics: no file dialog is available: zenity could not be started" in log_of(app.home),
                 what="the missing dialog in the log")
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        time.sleep(0.5)
        subprocess.run(["import", "-window", app.wid, str(ARTIFACTS / "export-no-dialog.png")], check=True,
                       timeout=limit(30))
    finally:
        assert app.close() == 0


def test_closing_the_window_ends_an_open_dialog(tmp_path):
    pid_file = tmp_path / "zenity.pid"
    app = App(tmp_path, PATH=str(fake_bin(tmp_path, f"echo $$ > '{pid_file}'; exec /bin/sleep 600")))
    try:
        open_export(app)
        wait_for(lambda: pid_file.exists() and pid_file.read_text().strip(), what="the dialog process")
        pid = int(pid_file.read_text())
    finally:
        assert app.close() == 0
    assert not Path(f"/proc/{pid}").exists(), "the dialog outlived the program"


@pytest.mark.parametrize("sig", [signal.SIGHUP, signal.SIGINT], ids=["hangup", "interrupt"])
def test_hangup_and_interrupt_close_like_the_close_button(tmp_path, sig):
    app = App(tmp_path)
    app.key("ctrl+shift+d")
    app.settle()
    app.proc.send_signal(sig)
    assert app.proc.wait(timeout=limit(15)) == 0
    storage = (tmp_path / "data" / "cvplexa" / "CorvanaPlexa.json").read_text()
    assert '\\"is_dark_mode\\":false' in storage, "the preferences are saved on the way out"


def data_repaints(home):
    """The last "live data repaints on|off" the program logged."""
    states = re.findall(r"live data repaints (on|off)", log_of(home))
    return states[-1] if states else None


def test_live_data_repaints_only_while_a_shown_window_draws_them(app):
    app.view("3", "View")
    wait_for(lambda: data_repaints(app.home) == "on", what="data repaints on the View page")
    subprocess.run(["xdotool", "windowunmap", "--sync", app.wid], check=True, timeout=limit(10))
    wait_for(lambda: data_repaints(app.home) == "off", what="off while unmapped")
    subprocess.run(["xdotool", "windowmap", "--sync", app.wid], check=True, timeout=limit(10))
    wait_for(lambda: data_repaints(app.home) == "on", what="on again when mapped")
    subprocess.run(["xdotool", "windowfocus", "--sync", app.wid], check=True, timeout=limit(10))
    app.view("1", "Connect")
    wait_for(lambda: data_repaints(app.home) == "off", what="off on another page")
    assert app.close() == 0


def test_failing_preference_saves_show_a_banner_until_they_work_again(tmp_path):
    # The storage folder cannot be made: a file is in its way, as a full or read-only disk would stop it.
    blocker = tmp_path / "data" / "cvplexa"
    blocker.parent.mkdir(parents=True)
    blocker.write_text("in the way")
    app = App(tmp_path)
    try:
        # The storage is written every 30 s.
        wait_for(lambda: "window storage write" in app.log(), 300, what="a failed save")
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        shots = []
        for size, theme in [((1024, 600), "dark"), ((1600, 1000), "light")]:
            subprocess.run(["xdotool", "windowsize", "--sync", app.wid, *map(str, size)], check=True, timeout=limit(10))
            if theme == "light":
                app.key("ctrl+shift+d")
            app.settle()
            shot = ARTIFACTS / f"prefs-save-failed-{size[0]}-{theme}.png"
            subprocess.run(["import", "-window", "root", str(shot)], check=True, timeout=limit(30))
            shots.append(shot)
        assert app.log().count("window storage write") == 1, "one warning while saves keep failing"
        blocker.unlink()
        wait_for(lambda: "written again" in app.log(), 300, what="a save that works again")
        app.settle()
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "prefs-saved-again.png")], check=True,
                       timeout=limit(30))
        assert app.close() == 0
        assert (blocker / "CorvanaPlexa.json").is_file()
    finally:
        if app.proc.poll() is None:
            app.proc.kill()
            app.proc.wait()


def long_peer_text(n):
    words = ["recording ", "K\u00f6ln ", "\u8111\u7535\u56fe ", "x" * 300 + " ", "line\n"]
    out, i = [], 0
    while sum(map(len, out)) < n:
        out.append(words[i % len(words)])
        i += 1
    return "".join(out)


@pytest.mark.parametrize("dark", [True, False], ids=["dark", "light"])
def test_long_peer_texts_leave_every_page_drawn(tmp_path, dark):
    """A backend whose device names, template names, plug-in titles and error replies run to 20 000
    characters: every page still draws (the renderer takes large draw lists, nothing is dropped) and
    the program keeps answering."""
    t = long_peer_text(20_000)
    control = tmp_path / "control.json"
    control.write_text(json.dumps({
        "inject_devices": {
            "LONG-1": {"name": t, "is_connected": True, "channels": ["Fz", "Cz"], "srate": 250,
                       "battery_level": 80, "source_template_name": t},
            "LONG-2": {"name": t, "is_connected": False, "channels": ["Fz"], "srate": 250}},
        "plugins": [{"title": t, "category": t, "description": t, "path": str(tmp_path)}],
        "errors": {"get_user_paths": t, "get_templates": t}}))
    home = tmp_path / "home"
    storage = home / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True)
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": json.dumps(
        {"is_dark_mode": dark, "sidebar_expanded": True, "connect_subtab": "Corvana"})}))
    with Standin(tmp_path / "backend", tmp_path / "utils.json", "--autostart", "0", control=control) as b:
        app = App(home, CVPLEXA_ZMQ_PORT=str(b.port))
        try:
            theme = "dark" if dark else "light"
            log = app.log()
            assert "draw lists past 65536 vertices: yes" in log, [l for l in log.splitlines() if "OpenGL" in l]
            for w, h in [(1024, 600), (1600, 1000)]:
                subprocess.run(["xdotool", "windowsize", app.wid, str(w), str(h)], check=True, timeout=limit(10))
                app.wait_size(w, h)
                for digit, label in zip("2345671", ["Record", "View", "Folders", "Convert", "Apps", "Resources",
                                                    "Connect"]):
                    app.view(digit, label)
                    grab(app.wid, f"long-peer-texts-{label.lower()}-{w}x{h}-{theme}.png")
            assert app.proc.poll() is None
            assert "not drawn this frame" not in app.log()
        finally:
            assert app.close() == 0
