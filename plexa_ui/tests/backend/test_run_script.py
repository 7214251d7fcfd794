"""scripts/run and the discovery file: it removes only the utils.json its own stand-in wrote."""
import json
import os
import socket
import subprocess
from pathlib import Path

ROOT = Path(os.environ.get("PLEXA_SOURCE_DIR", Path(__file__).resolve().parents[3]))
RUN = ROOT / "scripts" / "run"


def run(home, app="true"):
    env = dict(os.environ, HOME=str(home), PLEXA_RUN_NO_BUILD="1", PLEXA_RUN_APP=app)
    return subprocess.run([str(RUN)], env=env, capture_output=True, text=True, timeout=120)


def utils_path(home):
    return home / ".cache" / "cvplexa" / "log" / "utils.json"


def test_own_file_goes_at_exit(tmp_path):
    # The app stand-in records what discovery saw while it ran.
    seen = tmp_path / "seen.json"
    app = tmp_path / "app.sh"
    app.write_text(f"#!/bin/sh\ncp '{utils_path(tmp_path)}' '{seen}'\n")
    app.chmod(0o755)
    r = run(tmp_path, str(app))
    assert r.returncode == 0, r.stderr
    assert "socket_port" in json.loads(seen.read_text())
    assert not utils_path(tmp_path).exists()


def test_refuses_while_the_file_names_a_live_backend(tmp_path):
    live = socket.socket()
    live.bind(("127.0.0.1", 0))
    live.listen()
    try:
        utils = utils_path(tmp_path)
        utils.parent.mkdir(parents=True)
        text = json.dumps({"socket_port": live.getsockname()[1], "current_save_file": "/real/rec.db"})
        utils.write_text(text)
        before = utils.stat()
        r = run(tmp_path)
        assert r.returncode != 0
        assert "a backend is answering on port" in r.stderr
        assert utils.read_text() == text
        assert utils.stat().st_mtime_ns == before.st_mtime_ns
    finally:
        live.close()


def test_stale_file_is_put_back_unchanged(tmp_path):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()  # nothing listens there any more
    utils = utils_path(tmp_path)
    utils.parent.mkdir(parents=True)
    for text in (json.dumps({"socket_port": port, "current_save_file": "/old.db"}), "{not json"):
        utils.write_text(text)
        utils.chmod(0o640)
        r = run(tmp_path)
        assert r.returncode == 0, r.stderr
        assert utils.read_text() == text
        assert utils.stat().st_mode & 0o777 == 0o640


def test_the_run_names_every_kind_of_source_the_stand_in_offers(tmp_path):
    """A newcomer sees each tab work: the stand-in offers Bluetooth devices, LSL streams and synthetic
    sources, and the run says which and where."""
    seen = tmp_path / "answers.json"
    app = tmp_path / "app.sh"
    # The app stand-in asks the backend what it offers, as the Connect page does.
    app.write_text(f"""#!/bin/sh
exec /usr/bin/python3 - <<'PY'
import json, zmq
port = json.load(open('{utils_path(tmp_path)}'))['socket_port']
s = zmq.Context().socket(zmq.REQ)
s.setsockopt(zmq.RCVTIMEO, 20000)
s.connect('tcp://127.0.0.1:%d' % port)
out = {{}}
for c in ('get_runtime_context', 'get_lsl_streams', 'get_templates'):
    s.send_json({{'command': c, 'device_type': 'random'}})
    out[c] = s.recv_json()
json.dump(out, open('{seen}', 'w'))
PY
""")
    app.chmod(0o755)
    r = run(tmp_path, str(app))
    assert r.returncode == 0, r.stderr
    for kind in ("synthetic stream", "Bluetooth devices", "LSL streams", "synthetic sources"):
        assert kind in r.stdout, r.stdout
    got = json.loads(seen.read_text())
    assert got["get_runtime_context"]["data"]["bt_scan"]["devices"], got["get_runtime_context"]
    assert any(st["name"] == "EEG-Amp" for st in got["get_lsl_streams"]["data"]["streams"])
    names = [t.get("template_name") for t in got["get_templates"]["data"]["templates"]]
    assert "Alpha generator" in names and "Noise" in names, names
