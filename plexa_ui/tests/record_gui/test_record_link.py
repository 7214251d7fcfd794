"""Record and Convert across the link's ends, against the backend stand-in: a press made while the
backend is gone is said where it was made and never carried out by the backend that comes back; an app
restarted during a recording shows the recording's own time; a finished recording is whole in its .db;
a recording with markers converted to FIF and BDF reads back in MNE as it was recorded."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import sys

import numpy as np

from test_record_gui import Session, screenshot, wait_for
from test_record_answers import commands, problem, recording_seconds, shots
from harness import BUILD, App, Standin, env_for, limit, park_pointer, stop  # noqa: E402
from probes import Probes  # noqa: E402

FOLDER = ("Documents", "CorvanaData", "sub-001", "ses-001")


def record_view(tmp_path, **kw):
    probes = Probes(tmp_path / "probes.log")
    s = Session(tmp_path, probes=probes, **kw)
    s.view("2", "Record")
    s.wait_text("1 sources ready")
    return s, probes


def looked_at(s, name):
    park_pointer()
    shots(s, name)


def recordings(s):
    return sorted(s.home.joinpath(*FOLDER).glob("*.db"))


def test_a_press_while_the_backend_is_gone_is_said_and_never_carried_out_later(tmp_path):
    log = tmp_path / "requests.jsonl"
    s, probes = record_view(tmp_path, standin_args=("--request-log", log))
    port = s.backend.port
    try:
        start = probes.target("record:start")
        # The app does not run while the backend goes: its next frame takes the press with the state it
        # last read (the backend there, a source ready).
        os.kill(s.proc.pid, signal.SIGSTOP)
        try:
            s.backend.stop()
            subprocess.run(["xdotool", "mousemove", "--window", s.wid, str(start[0]), str(start[1]), "mousedown", "1"],
                           check=True, timeout=limit(10))
        finally:
            os.kill(s.proc.pid, signal.SIGCONT)
        time.sleep(0.5)  # the press and the release in frames of their own, as a hand makes them
        subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=limit(10))
        # Said where it was pressed: not sent (the link found the connection down), or sent into a link that
        # dropped, so whether it took is not known until the backend is read again.
        words = wait_for(lambda: problem(s.probes, "Recording did not start: ") or
                         problem(s.probes, "No answer yet to the start"), what="the press said", timeout=limit(60))
        assert "not sent" in words[0] or "No answer yet" in words[0], words
        looked_at(s, "record_press_while_gone")
        # A backend comes back on the same port, long after: it is never asked to start.
        log2 = tmp_path / "requests2.jsonl"
        s.backend = Standin(tmp_path / "data2", s.home / ".cache" / "cvplexa" / "log" / "utils.json", "--port", port,
                            "--request-log", log2, env=env_for(s.home, port=None, cache=".cache"), stderr=None)
        s.wait_text("1 sources ready")
        wait_for(lambda: commands(log2).count("get_runtime_context") >= 6, what="heartbeats of the new backend")
        assert "start_recording" not in commands(log2), commands(log2)
        assert recordings(s) == []
        assert probes.shown("record:start")
        looked_at(s, "record_back_after_press")
    finally:
        s.close()


def test_an_app_restarted_while_recording_shows_the_recordings_own_time(tmp_path):
    s, probes = record_view(tmp_path)
    try:
        probes.click("record:start")
        began = time.monotonic()
        probes.target("record:stop")
        wait_for(lambda: recordings(s), what="the recording file")
        time.sleep(8)
        # The app ends; the backend records on. A new app joins the recording.
        assert stop(s.proc) == 0
        s.probes = probes = Probes(tmp_path / "probes2.log")
        App.__init__(s, s.home, env_for(s.home, port=s.backend.port, cache=".cache"), backend=s.backend,
                     probes=probes, output=subprocess.DEVNULL, window_timeout=30)
        s.view("2", "Record")
        shown = wait_for(lambda: (lambda v: v if v and v >= 3 else None)(recording_seconds(s)),
                         what="the recording clock", timeout=limit(60))
        # The recording's own time, from its first sample to its newest, not the new app's.
        since = time.monotonic() - began
        assert since - 5 <= shown <= since + 1, (shown, since)
        looked_at(s, "record_rejoined")
        probes.click("record:stop")
        probes.target("record:start")
    finally:
        s.close()


def rows(db, table):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    try:
        return con.execute('SELECT count(*) FROM "%s"' % table).fetchone()[0]
    finally:
        con.close()


def test_a_finished_recording_is_whole_in_its_db(tmp_path):
    """The stand-in writes with SQLite in WAL mode; the app reads the recording while it is made. After
    the stop, the .db copied alone holds every row: nothing is left only in its -wal."""
    s, probes = record_view(tmp_path)
    try:
        s.view("3", "View")  # the live reader tails the recording
        s.view("2", "Record")
        probes.click("record:start")
        probes.target("record:stop")
        db = wait_for(lambda: recordings(s), what="the recording file")[0]
        time.sleep(4)
        probes.click("record:stop")
        probes.target("record:start")
        wait_for(lambda: "recent recordings: 1 listed" in s.log(), what="the recording listed")
        time.sleep(1)
        alone = tmp_path / "copy.db"
        shutil.copyfile(db, alone)
        wal = Path(str(db) + "-wal")
        whole = rows(db, "data_SYNTH-0001")
        assert whole > 0
        assert rows(alone, "data_SYNTH-0001") == whole, (whole, wal.exists() and wal.stat().st_size)
        assert not (wal.exists() and wal.stat().st_size > 0)
        assert not probes.shown("record:wal:" + db.name)
        looked_at(s, "record_whole_after_stop")
    finally:
        s.close()


def test_a_recording_left_with_its_end_in_the_log_says_so_where_it_is_listed(tmp_path):
    """A recording the backend closed while another reader held it: its -wal is beside it, and the list
    says so."""
    def left_with_log(home):
        folder = home.joinpath(*FOLDER)
        folder.mkdir(parents=True)
        db = folder / "subj-1_ses-S001_task-rest_run-001_20260101_101500_eeg.db"
        holder = sqlite3.connect(db, isolation_level=None)
        holder.execute("PRAGMA journal_mode=WAL")
        holder.execute("CREATE TABLE t (x)")
        holder.execute("SELECT 1").fetchall()
        reader = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
        reader.execute("SELECT count(*) FROM t").fetchall()
        holder.execute("INSERT INTO t VALUES (1)")
        holder.close()  # a reader is still open: the log stays
        reader.close()
        assert Path(str(db) + "-wal").stat().st_size > 0
    s, probes = record_view(tmp_path, before_start=left_with_log)
    try:
        name = "subj-1_ses-S001_task-rest_run-001_20260101_101500_eeg.db"
        probes.target("record:wal:" + name)
        looked_at(s, "record_end_in_log")
        s.view("5", "Convert")
        probes.target("convert:wal:" + name)
        park_pointer()
        screenshot(s.wid, "convert_end_in_log")
    finally:
        s.close()


def test_a_recording_with_markers_converts_to_fif_and_bdf_as_recorded(tmp_path):
    import mne
    sys.path.insert(0, str(BUILD / "python"))
    import tavrin

    s, probes = record_view(tmp_path)
    try:
        probes.click("record:start")
        probes.target("record:stop")
        db = wait_for(lambda: recordings(s), what="the recording file")[0]
        s.view("3", "View")
        for _ in range(3):
            time.sleep(1)
            s.key("m")
        time.sleep(1)
        s.view("2", "Record")
        s.wait_text("3 markers added")  # counted from the recording
        probes.click("record:stop")
        probes.target("record:start")
        rec = tavrin.load_db(str(db))
        dev = rec["SYNTH-0001"]
        data = np.asarray(dev["data"])
        names = [c["name"] for c in dev["channels"]]
        onsets = [a["onset"] for a in dev["annotations"]]
        assert [a["description"] for a in dev["annotations"]] == ["Marker"] * 3, dev["annotations"]
        out = s.home / "Documents" / "CorvanaData"  # the output folder defaults to the recordings root
        client = s.backend.client()
        s.view("5", "Convert")
        for fmt in ("fif", "bdf"):
            if fmt != "fif":
                probes.click("convert:target")
                probes.click("convert:target:" + fmt)
            probes.click("convert:start")
            got = out / (db.stem + "." + fmt)
            wait_for(lambda: got.exists() and (lambda d: not d["running"] and d.get("completed_files") == 1)(
                client.ask({"command": "convert_status"})["data"]), what="the %s file" % fmt, timeout=limit(60))
            time.sleep(1)
            screenshot(s.wid, "convert_done_" + fmt)
            if fmt == "fif":
                raw = mne.io.read_raw_fif(str(got), preload=True, verbose="error")
                ann = mne.read_annotations(str(out / (db.stem + "-annot.fif")))
                # Single precision, in volts.
                tol = np.abs(data).max() * 2 ** -23 * 2
                units = {ch["unit"] for ch in raw.info["chs"]}
                assert units == {mne.io.constants.FIFF.FIFF_UNIT_V}, units
            else:
                raw = mne.io.read_raw_bdf(str(got), preload=True, verbose="error")
                ann = raw.annotations
                # 24-bit samples over each channel's range, and the header's 8-character range.
                tol = (data.max() - data.min()) * 2e-6
                assert set(raw._orig_units.values()) == {"\u00b5V"}, raw._orig_units
            assert raw.info["sfreq"] == dev["srate"]
            assert raw.ch_names == names
            back = raw.get_data() * 1e6
            assert back.shape[1] >= data.shape[1] and back.shape[1] - data.shape[1] < dev["srate"]
            err = np.abs(back[:, :data.shape[1]] - data).max()
            assert err <= tol, (fmt, err, tol)
            assert list(ann.description) == ["Marker"] * 3
            assert np.allclose(ann.onset, onsets, atol=1e-3), (list(ann.onset), onsets)
    finally:
        s.close()
