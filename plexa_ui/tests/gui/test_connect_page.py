"""The Connect page in the real window against the backend stand-in: a Bluetooth device shows up, is
connected in impedance mode, shows on the connected list and is disconnected. Screenshots of the
three sub-tabs land in gui-artifacts."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_shell import ARTIFACTS, BIN, TITLE, env_for, log_of, wait_for

ROOT = Path(os.environ.get("PLEXA_SOURCE_DIR", Path(__file__).resolve().parents[3]))
STANDIN = ROOT / "tests" / "peers" / "backend" / "backend_standin.py"
DEVICE = "CV ORVEN 0A1B"

# Window-relative points of the default 1280x800 window (Xvfb, scale 1).
CARD_CORVANA, CARD_NETWORK, CARD_SYNTHETIC = (418, 191), (742, 191), (1067, 191)
IMPEDANCE_FIRST_ROW = (494, 506)
ACTION_FIRST_ROW = (1010, 541)
DISCONNECT_FIRST_CONNECTED = (1029, 490)


def requests(log: Path):
    out = []
    if log.exists():
        for line in log.read_text().splitlines():
            try:
                out.append(json.loads(json.loads(line)["raw"]))
            except ValueError:
                pass
    return out


class Session:
    def __init__(self, tmp: Path):
        self.home = tmp / "home"
        self.home.mkdir()
        self.reqlog = tmp / "req.jsonl"
        utils = tmp / "utils.json"
        self.standin = subprocess.Popen(
            [sys.executable, str(STANDIN), "--data-dir", str(tmp / "data"), "--utils-json", str(utils),
             "--request-log", str(self.reqlog), "--autostart", "0", "--connect-view"], stdout=subprocess.PIPE)
        wait_for(utils.exists, what="utils.json")
        port = json.loads(utils.read_text())["socket_port"]
        env = env_for(self.home)
        env["CVPLEXA_ZMQ_PORT"] = str(port)
        self.app = subprocess.Popen([str(BIN)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{TITLE}$"],
                             capture_output=True, text=True, timeout=20)
        self.wid = out.stdout.split()[0]
        wait_for(lambda: "active view: Connect" in log_of(self.home), what="first frame")
        subprocess.run(["xdotool", "windowfocus", "--sync", self.wid], check=True, timeout=10)

    def click(self, point):
        x, y = point
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(x), str(y)], check=True, timeout=10)
        time.sleep(0.3)
        subprocess.run(["xdotool", "mousedown", "1"], check=True, timeout=10)
        time.sleep(0.15)
        subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=10)
        time.sleep(0.3)
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, "5", "790"], check=True, timeout=10)

    def shot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / name)], check=True, timeout=30)

    def sent(self, command):
        return [r for r in requests(self.reqlog) if isinstance(r, dict) and r.get("command") == command]

    def close(self):
        for p in (self.app, self.standin):
            if p.poll() is None:
                p.kill()
                p.wait()


@pytest.fixture
def session(tmp_path):
    s = Session(tmp_path)
    yield s
    s.close()


def test_bluetooth_device_connects_in_impedance_mode_and_disconnects(session):
    s = session
    wait_for(lambda: "BT scan: 0 -> " in log_of(s.home), what="scan results in the GUI")
    time.sleep(1.0)
    s.shot("connect-corvana.png")
    s.click(IMPEDANCE_FIRST_ROW)
    s.click(ACTION_FIRST_ROW)
    wait_for(lambda: s.sent("connect_device"), what="connect_device")
    req = s.sent("connect_device")[0]
    assert req["port"] == DEVICE
    assert req["template_name"] == "template_orven"
    assert req["device_type"] == "Corvana"
    assert req["impedance_mode"] is True and req["test_signal"] is False and req["digital_input"] is False
    wait_for(lambda: "pending connection confirmed for " + DEVICE in log_of(s.home), what="connect confirmed")
    assert "pending connect for " + DEVICE + " failed" not in log_of(s.home)
    time.sleep(1.0)
    s.shot("connect-connected.png")

    s.click(DISCONNECT_FIRST_CONNECTED)
    wait_for(lambda: s.sent("disconnect_device"), what="disconnect_device")
    assert s.sent("disconnect_device")[0]["port"] == DEVICE
    wait_for(lambda: "device disappeared from devices_info: " + DEVICE in log_of(s.home), what="the device to leave")
    time.sleep(1.5)
    s.shot("connect-disconnected.png")

    s.click(CARD_NETWORK)
    wait_for(lambda: s.sent("get_lsl_streams"), what="the LSL refresh")
    time.sleep(1.0)
    s.shot("connect-network.png")
    s.click(CARD_SYNTHETIC)
    time.sleep(1.0)
    s.shot("connect-synthetic.png")

    # Exactly one connect and one disconnect went out, and templates were fetched per family in order.
    assert len(s.sent("connect_device")) == 1 and len(s.sent("disconnect_device")) == 1
    fams = [r["device_type"] for r in s.sent("get_templates")][:5]
    assert fams == ["Corvana", "random", "LSL", "File", "FileStream"]
