"""Record and Convert against the backend stand-in, over trees with link loops, a folder whose name is
not UTF-8, and a recording that grows in WAL mode while the program shows it."""
import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_record_gui import ACCENT, SOURCE, Session, find_button, screenshot, wait_for

MAKE_RECORDING = SOURCE / "plexa_ui" / "tests" / "record" / "make_recording.py"




def write_recording(db: Path, streaming):
    db.parent.mkdir(parents=True, exist_ok=True)
    spec = db.parent / (db.stem + ".json")
    spec.write_text(json.dumps({"devices": [{"id": "A", "sf": 250, "channels": ["Fp1", "streaming"],
                                             "chunks": [streaming]}]}))
    subprocess.run([sys.executable, str(MAKE_RECORDING), str(spec), str(db)], check=True, capture_output=True)
    spec.unlink()


def loops_and_odd_folder(home: Path):
    data = home / "Documents" / "CorvanaData"
    one = [1] * 10 + [0] * 50 + [1] * 10
    write_recording(data / "a" / "subj-1_run-1.db", one)
    write_recording(data / "c" / "subj-2_run-1.db", one)
    os.symlink(".", data / "self")
    os.symlink("..", data / "a" / "up")
    os.symlink("a", data / "b")
    os.symlink("subj-1_run-1.db", data / "a" / "subj-1_run-2.db")
    os.link(data / "a" / "subj-1_run-1.db", data / "subj-1_run-3.db")
    odd = os.path.join(os.fsencode(data), b"caf\xe9")
    os.mkdir(odd)
    write_recording(Path(os.fsdecode(odd)) / "subj-9_run-1.db", one)


@pytest.fixture
def maze_session(tmp_path):
    s = Session(tmp_path, before_start=loops_and_odd_folder)
    yield s
    s.close()


def test_convert_lists_each_file_once_and_never_sends_a_path_that_is_not_the_files(maze_session):
    s = maze_session
    data = s.home / "Documents" / "CorvanaData"
    s.view("2", "Record")
    line = wait_for(lambda: [l for l in s.log().splitlines() if "recent recordings: " in l and " 0 listed" not in l],
                    what="recent scan")[-1]
    assert "recent recordings: 3 listed" in line, line  # subj-1 once, subj-2, and subj-9 in the odd folder
    time.sleep(1)
    screenshot(s.wid, "record_maze")
    s.view("5", "Convert")
    go = find_button(s, ACCENT)
    time.sleep(1)
    screenshot(s.wid, "convert_maze")
    s.click(*go)
    outs = lambda: sorted(data.glob("*.fif"))
    wait_for(lambda: len(outs()) >= 2, what="converted files")
    time.sleep(3)  # more files would follow one a second; none may
    names = [p.name for p in outs()]
    assert len(names) == 2, names
    assert "subj-2_run-1.fif" in names and not any(n.startswith("subj-9") for n in names), names
    import mne
    for p in outs():
        # The path sent named the recording itself: the stand-in converted it for real.
        raw = mne.io.read_raw_fif(str(p), verbose="error")
        assert raw.ch_names == ["Fp1", "streaming"] and raw.info["sfreq"] == 250, p
    screenshot(s.wid, "convert_maze_done")


@pytest.fixture
def wal_session(tmp_path):
    def grow_ready(home):
        write_recording(home / "Documents" / "CorvanaData" / "subj-1_ses-S001_task-rest_run-001.db",
                        [1] * 10 + [0] * 50 + [1] * 10)
    s = Session(tmp_path, before_start=grow_ready)
    yield s
    s.close()


def test_record_badge_follows_a_recording_growing_in_wal_mode(wal_session):
    s = wal_session
    db = s.home / "Documents" / "CorvanaData" / "subj-1_ses-S001_task-rest_run-001.db"
    writer = sqlite3.connect(db, isolation_level=None)
    writer.execute("PRAGMA wal_autocheckpoint=0")
    s.view("2", "Record")
    wait_for(lambda: "recent recordings: 1 listed" in s.log(), what="recent scan")
    time.sleep(1.5)
    screenshot(s.wid, "record_badge_before")
    before = (db.stat().st_mtime_ns, db.stat().st_size)
    for _ in range(3):
        writer.execute("INSERT INTO data_A (data, time, local_clock) "
                       "SELECT data, time, local_clock + 1000 * (SELECT count(*) FROM data_A) FROM data_A")
    assert (db.stat().st_mtime_ns, db.stat().st_size) == before  # only the -wal file grew
    # Away for more than 0.8 s and back: the list is scanned again.
    s.view("1", "Connect")
    time.sleep(1.2)
    n = s.log().count("recent recordings: 1 listed")
    s.view("2", "Record")
    wait_for(lambda: s.log().count("recent recordings: 1 listed") > n, what="second scan")
    time.sleep(1.5)
    screenshot(s.wid, "record_badge_after")
    writer.close()
