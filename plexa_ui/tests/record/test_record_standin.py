"""The backend stand-in's recording and conversion requests, seen from a plain pyzmq client."""
import functools
import os
import re
import sqlite3
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the stand-in's helpers live there
import harness  # noqa: E402
from harness import Standin  # noqa: E402

wait_until = functools.partial(harness.wait_for, timeout=30.0, every=0.05)


@pytest.fixture
def backend(tmp_path):
    home = tmp_path / "home"
    with Standin(tmp_path / "data", home / "utils.json", "--convert-secs", "0.3", env=dict(os.environ, HOME=str(home)),
                 stderr=None) as b:
        client = b.client(timeout_ms=5000)
        yield {"ask": client.ask, "tmp": tmp_path}
        client.close()


def test_start_and_stop_write_a_named_recording_database(backend):
    ask, rec = backend["ask"], backend["tmp"] / "rec"
    rep = ask({"command": "start_recording", "dir": str(rec), "subject": 42, "session": 3, "run": 2, "task": "rest"})
    assert rep["command"] == "start_recording", rep
    info = ask({"command": "get_recording_info"})["data"]
    assert info["is_recording"] is True
    path = info["file"]
    assert os.path.dirname(path) == str(rec / "sub-042" / "ses-003")
    assert re.fullmatch(r"subj-42_ses-S003_task-rest_run-002_\d{8}_\d{6}_eeg\.db", os.path.basename(path))
    con = sqlite3.connect(path)
    wait_until(lambda: con.execute('SELECT count(*) FROM "data_SYNTH-0001"').fetchone()[0] > 5, what="rows")
    con.close()
    ask({"command": "stop_recording"})
    assert ask({"command": "get_recording_info"})["data"]["is_recording"] is False
    con = sqlite3.connect(path)
    n = con.execute('SELECT count(*) FROM "data_SYNTH-0001"').fetchone()[0]
    time.sleep(0.3)
    assert con.execute('SELECT count(*) FROM "data_SYNTH-0001"').fetchone()[0] == n  # no longer written


@pytest.mark.parametrize("bad", [{"subject": "42"}, {"run": 0}, {"session": 1.5}, {"dir": "relative"},
                                 {"dir": "./rec"}])
def test_start_recording_refuses_bad_fields(backend, bad):
    req = {"command": "start_recording", "dir": str(backend["tmp"] / "rec"), "subject": 1, "session": 1, "run": 1}
    req.update(bad)
    assert backend["ask"](req)["command"] == "error"
    assert backend["ask"]({"command": "get_recording_info"})["data"]["is_recording"] is False


def recorded(ask, tmp, names):
    """Copies of one short recording the stand-in made, under tmp/in."""
    rep = ask({"command": "start_recording", "dir": str(tmp / "rec"), "subject": 1, "session": 1, "run": 1})
    path = rep["data"]["file"]
    time.sleep(0.5)
    ask({"command": "stop_recording"})
    (tmp / "in").mkdir(exist_ok=True)
    out = []
    for n in names:
        (tmp / "in" / n).write_bytes(Path(path).read_bytes())
        out.append(str(tmp / "in" / n))
    return out


def test_convert_two_files_reports_progress_and_finishes(backend):
    ask, tmp = backend["ask"], backend["tmp"]
    files = recorded(ask, tmp, ("a.db", "b.db"))
    assert ask({"command": "convert_info"})["data"]["to_formats"] == ["fif", "bdf", "edf"]
    rep = ask({"command": "convert_start", "selected_files": files, "output_dir": str(tmp / "out"),
               "to_format": "edf"})
    assert rep["data"]["running"] is True and rep["data"]["total_files"] == 2
    seen = set()

    def done():
        d = ask({"command": "convert_status"})["data"]
        seen.add(d["progress_percent"])
        return not d["running"] and d

    d = wait_until(done, what="the conversion to finish")
    assert d["completed_files"] == 2 and d["progress_percent"] == 100 and "error" not in d
    assert any(0 < p < 100 for p in seen)
    assert sorted(os.listdir(tmp / "out")) == ["a.edf", "b.edf"]
    # Real files: the EDF library's header, not a placeholder.
    assert (tmp / "out" / "a.edf").read_bytes()[:8] == b"0       "


def test_a_file_that_cannot_be_converted_is_reported(backend):
    ask, tmp = backend["ask"], backend["tmp"]
    (tmp / "junk.db").write_bytes(b"not a database")
    ask({"command": "convert_start", "selected_files": [str(tmp / "junk.db")], "output_dir": str(tmp / "out"),
         "to_format": "fif"})
    d = wait_until(lambda: (lambda s: not s["running"] and s)(ask({"command": "convert_status"})["data"]),
                   what="the conversion to end")
    assert "cannot convert" in d["error"] and d["completed_files"] == 0
    assert ask({"command": "convert_start", "selected_files": [], "output_dir": str(tmp / "out"),
                "to_format": "edf"})["command"] == "error"


def test_convert_cancel_stops_the_job(backend):
    ask, tmp = backend["ask"], backend["tmp"]
    files = [str(tmp / ("f%d.db" % i)) for i in range(20)]
    ask({"command": "convert_start", "selected_files": files, "output_dir": str(tmp / "out"), "to_format": "fif"})
    ask({"command": "convert_cancel"})
    d = wait_until(lambda: (lambda s: not s["running"] and s)(ask({"command": "convert_status"})["data"]),
                   what="the conversion to stop")
    assert d["message"] == "Conversion cancelled"
    assert d["completed_files"] < 20


def test_user_paths_are_absolute(backend):
    d = backend["ask"]({"command": "get_user_paths"})["data"]
    assert set(d) == {"log_dir", "config_dir", "template_dir", "app_dir", "recordings_dir", "cache_dir"}
    assert all(os.path.isabs(v) for v in d.values())
