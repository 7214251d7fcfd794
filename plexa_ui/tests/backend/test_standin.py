"""The backend stand-in itself, seen from a plain pyzmq REQ client: what the C++ tests rely on."""
import contextlib
import functools
import io
import json
import os
import sqlite3
import stat
import sys
from pathlib import Path

import numpy as np
import pytest
import zmq

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the stand-in's helpers live there
import harness  # noqa: E402
from harness import Standin  # noqa: E402

wait_for = functools.partial(harness.wait_for, timeout=20.0, every=0.02)


@contextlib.contextmanager
def standin_peer(tmp_path: Path, utils: Path, *args):
    """The stand-in with a control file and a request log in tmp_path, and a plain REQ client of its own;
    yields what the tests use: ask(request), control(obj), the utils.json path, the request log."""
    log = tmp_path / "req.jsonl"
    with Standin(tmp_path / "data", utils, "--request-log", log, *args, control=tmp_path / "control.json",
                 stderr=None) as b:
        client = b.client(timeout_ms=3000)
        try:
            yield {"ask": client.ask, "control": b.set_control, "utils": utils, "log": log, "tmp": tmp_path}
        finally:
            client.close()


@pytest.fixture
def backend(tmp_path):
    with standin_peer(tmp_path, tmp_path / "home" / "utils.json", "--chunk", "5") as peer:
        yield peer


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
    wait_for(lambda: len(rows()) >= 2, what="rows in the live database")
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


def test_listed_devices_are_known_not_connected_and_scanned_beside_the_stream(tmp_path):
    with standin_peer(tmp_path, tmp_path / "home" / "utils.json", "--listed-devices", "3000") as peer:
        ctx = peer["ask"]({"command": "get_runtime_context"})["data"]
    info = ctx["devices_info"]
    listed = {k: v for k, v in info.items() if k != "SYNTH-0001"}
    assert len(listed) == 3000 and info["SYNTH-0001"]["is_connected"] is True
    assert all(v["is_connected"] is False and "channels" not in v for v in listed.values())
    assert ctx["devices"] == ["SYNTH-0001"], "only the stream is a running device"
    names = [d["name"] for d in ctx["bt_scan"]["devices"]]
    assert len(names) == 3001 and len(set(names)) == 3001 and not set(names) & set(listed)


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


def test_late_answers_carry_the_command_out_on_arrival(tmp_path):
    """late_answers: the recording starts when the request arrives; only the answer waits. delays: the
    command takes effect only when its late answer goes out."""
    with standin_peer(tmp_path, tmp_path / "home" / "utils.json") as peer:
        peer["control"]({"late_answers": {"start_recording": 3.0}})
        late = zmq.Context().socket(zmq.REQ)
        late.setsockopt(zmq.LINGER, 0)
        late.setsockopt(zmq.RCVTIMEO, int(harness.limit(60000)))
        late.connect("tcp://127.0.0.1:%d" % json.loads(peer["utils"].read_text())["socket_port"])
        db = json.loads(peer["utils"].read_text())["current_save_file"]
        late.send(json.dumps({"command": "start_recording"}).encode())
        # Its answer is still held back, and it records already into a new file.
        wait_for(lambda: json.loads(peer["utils"].read_text())["current_save_file"] != db,
                 what="the recording file opened before the answer")
        assert json.loads(late.recv())["command"] == "start_recording"
        late.close()


def test_a_real_write_failure_is_said_once_and_the_backend_still_records(tmp_path):
    """With every file capped below what the writer needs, its inserts fail as SQLite's do on a full
    disk; it says so once on stderr, keeps trying, and still reports that it records."""
    err = tmp_path / "stderr.txt"
    with open(err, "w") as f, Standin(tmp_path / "data", tmp_path / "home" / "utils.json", "--channels", "32",
                                      "--file-size-limit", str(256 * 1024), control=tmp_path / "control.json",
                                      stderr=f) as b:
        client = b.client(timeout_ms=3000)
        try:
            client.ask({"command": "start_recording"})
            wait_for(lambda: "sqlite3.OperationalError" in err.read_text(), what="the write failure",
                     timeout=harness.limit(120))
            info = client.ask({"command": "get_recording_info"})["data"]
            assert info["is_recording"] is True
            assert err.read_text().count("sqlite3.OperationalError") == 1, err.read_text()
        finally:
            client.close()
