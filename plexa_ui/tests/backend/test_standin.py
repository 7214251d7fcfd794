"""The backend stand-in itself, seen from a plain pyzmq REQ client: what the C++ tests rely on."""
import io
import json
import os
import sqlite3
import stat
import subprocess
import sys
import time

import numpy as np
import pytest
import zmq

ROOT = os.environ.get("PLEXA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
STANDIN = os.path.join(ROOT, "tests", "peers", "backend", "backend_standin.py")


def wait_for(cond, what, limit=20.0):
    end = time.monotonic() + limit
    while not cond():
        assert time.monotonic() < end, f"gave up waiting for {what}"
        time.sleep(0.02)


@pytest.fixture
def backend(tmp_path):
    utils = tmp_path / "home" / "utils.json"
    control = tmp_path / "control.json"
    control.write_text("{}")
    proc = subprocess.Popen([sys.executable, STANDIN, "--data-dir", str(tmp_path / "data"), "--utils-json",
                             str(utils), "--control", str(control), "--request-log", str(tmp_path / "req.jsonl"),
                             "--chunk", "5"], stdout=subprocess.PIPE)
    wait_for(utils.exists, "utils.json")
    ctx = zmq.Context()
    sock = ctx.socket(zmq.REQ)
    sock.setsockopt(zmq.RCVTIMEO, 3000)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect("tcp://127.0.0.1:%d" % json.loads(utils.read_text())["socket_port"])

    def ask(obj):
        sock.send(json.dumps(obj).encode())
        return json.loads(sock.recv())

    def set_control(obj):
        text = json.dumps(obj)
        control.write_text(text)
        seen = control.with_name(control.name + ".seen")
        wait_for(lambda: seen.exists() and seen.read_text() == text, "the stand-in to take the control")

    yield {"ask": ask, "utils": utils, "control": set_control, "tmp": tmp_path}
    proc.kill()
    proc.wait()
    sock.close()
    ctx.term()


def test_utils_json_is_private_and_names_a_wal_database(backend):
    mode = stat.S_IMODE(os.stat(backend["utils"]).st_mode)
    assert mode == 0o600
    db = json.loads(backend["utils"].read_text())["current_save_file"]
    con = sqlite3.connect(db)

    def rows():
        try:
            return con.execute('SELECT data, time, local_clock FROM "data_SYNTH-0001" ORDER BY local_clock').fetchall()
        except sqlite3.OperationalError:  # the writer has not made its table yet
            return []
    wait_for(lambda: len(rows()) >= 2, "rows in the live database")
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    rows = rows()
    clocks = [r[2] for r in rows]
    assert clocks == sorted(clocks) and len(set(clocks)) == len(clocks)
    data = np.load(io.BytesIO(rows[0][0]))
    t = np.load(io.BytesIO(rows[0][1]))
    assert data.dtype == np.float64 and data.shape == (8, t.size)
    meta = con.execute('SELECT channels, channels_type, sf, metadata FROM "meta_SYNTH-0001"').fetchone()
    assert meta[0].split(",")[0] == "Fp1" and meta[2] == 250.0
    assert json.loads(meta[3])["channels"][0]["label"] == "Fp1"


def test_schema_holds_a_template_for_every_request(backend):
    schema = backend["ask"]({"command": "commands"})["data"]
    for name in ["get_runtime_context", "get_recording_info", "get_plugins", "convert_status", "scan_bt",
                 "get_user_paths", "get_templates", "connect_device", "launch_plugin", "disconnect_device",
                 "get_lsl_streams", "start_recording", "stop_recording", "add_marker", "update_template",
                 "create_template", "delete_template", "convert_info", "convert_start", "convert_cancel",
                 "firmware_update", "set_debug_mode"]:
        assert schema[name]["command"] == name


def test_start_recording_rotates_and_markers_are_npy_strings(backend):
    ask = backend["ask"]
    before = ask({"command": "get_runtime_context"})["data"]
    assert ask({"command": "add_marker", "text": "blink"})["port"] == "CorvanaPlexaMarkers"
    ask({"command": "start_recording"})
    after = ask({"command": "get_runtime_context"})["data"]
    assert after["db_epoch"] == before["db_epoch"] + 1
    assert after["current_save_file"] != before["current_save_file"]
    assert json.loads(backend["utils"].read_text())["current_save_file"] == after["current_save_file"]
    con = sqlite3.connect(before["current_save_file"])
    blob, = con.execute('SELECT data FROM "data_CorvanaPlexaMarkers"').fetchone()
    assert np.load(io.BytesIO(blob)).tolist() == ["blink"]
    assert con.execute('SELECT sf FROM "meta_CorvanaPlexaMarkers"').fetchone()[0] == 0


def test_errors_and_stall_on_command(backend):
    backend["control"]({"errors": {"stop_recording": "not recording"}})
    assert backend["ask"]({"command": "stop_recording"}) == {"command": "error", "message": "not recording"}
    backend["control"]({"stall": True})
    with pytest.raises(zmq.Again):
        backend["ask"]({"command": "get_runtime_context"})
