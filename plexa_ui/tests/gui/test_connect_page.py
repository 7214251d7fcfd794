"""The Connect page in the real window against the backend stand-in: a Bluetooth device shows up, is
connected in impedance mode, shows on the connected list and is disconnected; a read-only template is
saved as a new one. Screenshots of the three sub-tabs and the template editor land in gui-artifacts.
Click targets come from the rectangles the program writes to PLEXA_UI_PROBE_LOG, not fixed points."""
import json
import time
from pathlib import Path

import pytest

from harness import ARTIFACTS, App, Client, Standin, grab, log_of, pointer_seen, run, wait_for
from probes import Probes, press_at

DEVICE = "CV ORVEN 0A1B"

FACTORY = "template_orven_factory"  # a read-only built-in of the stand-in


def requests(log: Path):
    out = []
    if log.exists():
        for line in log.read_text().splitlines():
            try:
                out.append(json.loads(json.loads(line)["raw"]))
            except ValueError:
                pass
    return out


class Session(App):
    """The program against the stand-in's Connect page behaviour; `control` is the stand-in's first
    control file."""

    def __init__(self, tmp: Path, control=None):
        self.reqlog = tmp / "req.jsonl"
        (tmp / "control.json").write_text(json.dumps(control or {}))
        backend = Standin(tmp / "data", tmp / "utils.json", "--request-log", self.reqlog, "--autostart", "0",
                          "--connect-view", control=tmp / "control.json", stderr=None)
        self.port = backend.port
        home = tmp / "home"
        home.mkdir()
        super().__init__(home, probes=Probes(tmp / "probes.txt"), backend=backend, CVPLEXA_ZMQ_PORT=str(self.port))

    def rects(self):
        return self.probes.rects()

    def click(self, name, rest=(5, 790)):
        self.probes.click(name, rest)

    def shot(self, name):
        """The screen once the page has settled, kept as the artifact `name`."""
        self.probes.settled()
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        run(["import", "-window", "root", str(ARTIFACTS / name)], check=True)

    def sent(self, command):
        return [r for r in requests(self.reqlog) if isinstance(r, dict) and r.get("command") == command]

    def scroll_page(self, clicks, at=(640, 400), button=5):
        run(["xdotool", "mousemove", "--window", self.wid, str(at[0]), str(at[1])], check=True)
        # The pointer's window is known before the wheel turns.
        wait_for(lambda: (pointer_seen(self.probes.path) or (None, None))[:2] == at, what="the pointer over the page")
        for _ in range(clicks):
            run(["xdotool", "click", str(button)], check=True)
            time.sleep(0.05)

    def resize(self, w, h):
        run(["xdotool", "windowsize", self.wid, str(w), str(h)], check=True)
        wait_for(lambda: (self.probes.layout() or {}).get("display") == [w, h], what=f"a frame of {w}x{h}")

    def set_control(self, obj):
        self.backend.set_control(obj)

    def backend_templates(self, family):
        """The stand-in's own templates of a family, asked over a socket of the test's own."""
        client = Client(self.port, timeout_ms=20000)
        try:
            reply = client.ask({"command": "get_templates", "device_type": family})
        finally:
            client.close()
        return {t["template_name"]: t for t in reply["data"]["templates"]}


@pytest.fixture
def session(tmp_path):
    s = Session(tmp_path)
    yield s
    s.close()


def test_bluetooth_device_connects_in_impedance_mode_and_disconnects(session):
    s = session
    wait_for(lambda: "BT scan: 0 -> " in log_of(s.home), what="scan results in the GUI")
    wait_for(lambda: s.probes.shown("action:" + DEVICE), what="the device's card")
    s.shot("connect-corvana.png")
    s.click("mode:%s:Impedance" % DEVICE)
    s.click("action:" + DEVICE)
    wait_for(lambda: s.sent("connect_device"), what="connect_device")
    req = s.sent("connect_device")[0]
    assert req["port"] == DEVICE
    assert req["template_name"] == "template_orven"
    assert req["device_type"] == "Corvana"
    assert req["impedance_mode"] is True and req["test_signal"] is False and req["digital_input"] is False
    before = s.rects().get("action:" + DEVICE)
    wait_for(lambda: "pending connection confirmed for " + DEVICE in log_of(s.home), what="connect confirmed")
    assert "pending connect for " + DEVICE + " failed" not in log_of(s.home)
    wait_for(lambda: s.rects().get("action:" + DEVICE) != before, what="the connected card")
    s.shot("connect-connected.png")

    s.click("action:" + DEVICE)
    wait_for(lambda: s.sent("disconnect_device"), what="disconnect_device")
    assert s.sent("disconnect_device")[0]["port"] == DEVICE
    wait_for(lambda: "device disappeared from devices_info: " + DEVICE in log_of(s.home), what="the device to leave")
    s.shot("connect-disconnected.png")

    s.click("card:Network")
    wait_for(lambda: s.sent("get_lsl_streams"), what="the LSL refresh")
    s.shot("connect-network.png")
    s.click("card:Synthetic Data")
    s.shot("connect-synthetic.png")

    # Exactly one connect and one disconnect went out, and templates were fetched per family in order.
    assert len(s.sent("connect_device")) == 1 and len(s.sent("disconnect_device")) == 1
    fams = [r["device_type"] for r in s.sent("get_templates")][:5]
    assert fams == ["Corvana", "random", "LSL", "File", "FileStream"]


def test_save_as_new_copies_a_read_only_template_and_reloads_the_templates(session):
    s = session
    wait_for(lambda: s.sent("get_templates"), what="the first template fetch")
    s.click("chip:" + DEVICE)
    s.click("menu:template:" + FACTORY)
    wait_for(lambda: not s.probes.shown("menu:template:" + FACTORY), what="the template menu to close")
    s.click("chip:" + DEVICE)
    s.click("menu:duplicate")
    wait_for(lambda: s.probes.shown("new_template_name"), what="the template editor")
    s.shot("connect-template-editor.png")
    s.click("new_template_name")
    run(["xdotool", "type", "--delay", "60", "night"], check=True)
    wait_for(lambda: any("night" in t["text"] for t in (s.probes.layout() or {"texts": []})["texts"]),
             what="the typed name in its field")
    s.click("save_as_new")
    wait_for(lambda: s.sent("create_template"), what="create_template")
    reqs = requests(s.reqlog)
    created = [i for i, r in enumerate(reqs) if isinstance(r, dict) and r.get("command") == "create_template"]
    assert len(created) == 1
    tpl = reqs[created[0]]["template"]
    assert tpl["template_name"] == "template_orven_night"
    assert tpl["device"] == "Corvana" and tpl["template"] == "orven"
    # Every other member is copied as it is, the read-only flag included; the backend decides.
    assert tpl["templateReadOnly"] is True
    assert tpl["channels"] == ["Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"]

    def refetch():
        later = [r for r in requests(s.reqlog)[created[0] + 1:] if isinstance(r, dict)]
        fams = [r["device_type"] for r in later if r.get("command") == "get_templates"]
        return fams if len(fams) >= 5 else None
    assert wait_for(refetch, what="five get_templates after the create")[:5] == [
        "Corvana", "random", "LSL", "File", "FileStream"]
    assert "Create template failed" not in log_of(s.home)
    s.shot("connect-save-as-new.png")


def test_quick_edits_of_a_template_all_reach_a_slow_backend(tmp_path):
    """Three rows unticked in quick succession while every update_template takes 1.5 s."""
    s = Session(tmp_path, {"delays": {"update_template": 1.5}})
    try:
        wait_for(lambda: s.sent("get_templates"), what="the first template fetch")
        s.click("chip:" + DEVICE)
        s.click("menu:duplicate")
        wait_for(lambda: "window:Edit Template: template_orven" in s.rects(), what="the template editor")
        for row in range(3):
            s.click("active:%d" % row, rest=None)
        want = [False, False, False] + [True] * 5
        # Waits for the backend's own copy, so the test holds however slow the machine is.
        wait_for(lambda: s.backend_templates("Corvana")["template_orven"]["active"] == want, timeout=60,
                 what="every edit in the backend")
        # Once the replies are in, nothing undoes an edit (the link goes on for ticks after them), and the
        # edits went out in at most three updates.
        ticks = len(s.sent("get_runtime_context"))
        wait_for(lambda: len(s.sent("get_runtime_context")) >= ticks + 3, what="three more ticks of the link")
        assert s.backend_templates("Corvana")["template_orven"]["active"] == want
        assert 1 <= len(s.sent("update_template")) <= 3
        assert s.sent("update_template")[-1]["template"]["active"] == want
        s.shot("connect-template-quick-edits.png")
    finally:
        s.close()


def test_odd_records_are_skipped_and_the_page_stays_usable(tmp_path):
    """A record claiming 2^63-1 channels, a battery of 1e308 and a scan age of 1e12 s."""
    odd = {
        "HUGE-1": {"name": "HUGE-1", "is_connected": True, "channels": ["a"], "srate": 250,
                   "channels_count": 9223372036854775807},
        "BATT-1": {"name": "Battery reports 1e308 and a very long device name that cannot fit its cell",
                   "is_connected": True, "channels": ["Fz", "Cz"], "srate": 250, "battery_level": 1e308,
                   "source_template_name": "a_template_with_an_uncommonly_long_name_for_its_cell"},
    }
    s = Session(tmp_path, {"inject_devices": odd,
                           "bt_devices": [{"name": "CV ORVEN STALE", "last_seen": 1e12},
                                          {"name": "CV ORVEN 0A1B", "last_seen": 0.5}]})
    try:
        wait_for(lambda: "skipping device HUGE-1" in log_of(s.home), what="the absurd record to be skipped")
        wait_for(lambda: "action:BATT-1" in s.rects(), what="the other device's card")
        s.shot("connect-odd-records.png")
        # The record's raw JSON, in the monospace face.
        s.click("template_link:BATT-1")
        s.click("tab:Raw JSON")
        s.shot("connect-raw-json.png")
        title = next(k for k in s.rects() if k.startswith("window:Device Info: "))
        x0, y0, x1, y1 = s.rects()[title]
        press_at(s.wid, int(x1) - 12, int((y0 + y1) / 2), s.probes.path)  # the window's close button
        wait_for(lambda: not s.probes.shown(title), what="the device info window to close")
        # The scan list is below the connected list: the wheel brings it up (turned until it shows).
        wait_for(lambda: s.scroll_page(5) or "chip:CV ORVEN STALE" in s.rects(), timeout=60,
                 what="the stale scan result")
        s.shot("connect-odd-records-scan.png")
        log = log_of(s.home)
        assert log.count("skipping device HUGE-1") == 1
        # The GUI thread still draws and answers: a sub-tab switch goes through.
        s.scroll_page(20, button=4)
        s.probes.settled()  # the page scrolled back: the card's place is its final one
        s.click("card:Network")
        wait_for(lambda: s.sent("get_lsl_streams"), what="the LSL refresh")
        rss_kb = int(next(l.split()[1] for l in Path("/proc/%d/status" % s.proc.pid).read_text().splitlines()
                          if l.startswith("VmRSS:")))
        assert rss_kb < 1_000_000, rss_kb
        s.click("card:Corvana")
        s.resize(1024, 600)
        s.shot("connect-odd-records-small.png")
        dark = grab(s.wid, "connect-odd-records-small-dark-probe.png").mean()
        s.key("ctrl+shift+d")
        wait_for(lambda: grab(s.wid, "connect-odd-records-small-light-probe.png").mean() > dark + 40,
                 what="the light theme")
        s.shot("connect-odd-records-small-light.png")
        s.resize(1600, 1000)
        s.shot("connect-odd-records-large-light.png")
    finally:
        s.close()
