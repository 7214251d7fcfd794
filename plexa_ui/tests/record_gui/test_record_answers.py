"""Start and stop against a slow and a refusing backend stand-in, a task with underscores, and a
recording whose folder is removed while it records: one press sends one command, the file is named
as the preview says, and what went wrong is said on the Record view."""
import json
import shutil
import subprocess
import time

from test_record_gui import Session, screenshot, wait_for  # puts the window helpers on the path
from harness import limit  # noqa: E402
from probes import Probes  # noqa: E402

SIZES = [(1024, 600), (1600, 1000)]


def shots(s, name):
    """The view at the smallest and a large window size, in the dark theme and then the light one (the
    theme is dark again afterwards)."""
    for theme in ("dark", "light"):
        for w, h in SIZES:
            subprocess.run(["xdotool", "windowsize", s.wid, str(w), str(h)], check=True, timeout=limit(10))
            time.sleep(1.5)
            screenshot(s.wid, "%s_%dx%d_%s" % (name, w, h, theme))
        s.key("ctrl+shift+d")


def commands(log):
    """The command names the stand-in received, in order."""
    out = []
    if log.exists():
        for line in log.read_text().splitlines():
            try:
                out.append(json.loads(json.loads(line)["raw"]).get("command"))
            except (ValueError, KeyError, AttributeError):
                pass
    return out


def ticks_after(log, command):
    """Heartbeats the stand-in answered after the first `command`."""
    got = commands(log)
    return got[got.index(command):].count("get_runtime_context") if command in got else 0


def problem(probes, start):
    """The texts of the problem lines drawn so far that begin with `start`."""
    return [n[len("record:problem:"):] for n in probes.rects() if n.startswith("record:problem:" + start)]


def problem_now(probes, start):
    """Whether the newest frame draws a problem line that begins with `start` (None before a frame)."""
    doc = probes.layout()
    if doc is None:
        return None
    return any(it["name"].startswith("record:problem:" + start) for it in doc["items"])


def record_view(tmp_path, **kw):
    probes = Probes(tmp_path / "probes.log")
    s = Session(tmp_path, probes=probes, **kw)
    s.view("2", "Record")
    wait_for(lambda: "recent recordings: 0 listed" in s.log(), what="first recent scan")
    return s, probes


def double_click(s, x, y):
    """Two clicks 100 ms apart, as a user's double click."""
    subprocess.run(["xdotool", "mousemove", "--window", s.wid, str(x), str(y)], check=True, timeout=limit(10))
    time.sleep(0.3)
    subprocess.run(["xdotool", "click", "--repeat", "2", "--delay", "100", "1"], check=True, timeout=limit(10))


def test_a_double_click_starts_once_and_stops_once_with_a_slow_backend(tmp_path):
    log = tmp_path / "requests.jsonl"
    s, probes = record_view(tmp_path, control={"delays": {"start_recording": 2.0, "stop_recording": 2.0}},
                            standin_args=("--request-log", log))
    try:
        # A second command would follow the first within a heartbeat of its answer; three show none came.
        double_click(s, *probes.target("record:start"))
        time.sleep(0.5)
        screenshot(s.wid, "record_start_waiting")
        wait_for(lambda: ticks_after(log, "start_recording") >= 3, what="heartbeats after the start")
        assert commands(log).count("start_recording") == 1, commands(log)
        stop = probes.target("record:stop")
        double_click(s, *stop)
        wait_for(lambda: ticks_after(log, "stop_recording") >= 3, what="heartbeats after the stop")
        assert commands(log).count("stop_recording") == 1, commands(log)
        assert commands(log).count("start_recording") == 1, commands(log)
        wait_for(lambda: "HEARTBEAT: is_recording \u2192 false" in s.log(), what="the recording's end")
        shots(s, "record_after_double_clicks")
    finally:
        s.close()


def test_a_refused_start_is_said_in_the_backends_words(tmp_path):
    words = "[Errno 36] File name too long"
    s, probes = record_view(tmp_path, control={"errors": {"start_recording": words}})
    try:
        probes.click("record:start")
        probes.target("record:problem:Recording did not start: " + words)
        shots(s, "record_start_refused")
    finally:
        s.close()


def test_a_task_with_underscores_is_saved_as_the_preview_shows(tmp_path):
    log = tmp_path / "requests.jsonl"
    s, probes = record_view(tmp_path, standin_args=("--request-log", log))
    try:
        probes.click("record:field:Task")
        subprocess.run(["xdotool", "type", "--delay", "60", "x_run-9"], check=True, timeout=limit(30))
        name = "subj-1_ses-S001_task-x-run-9_run-001_YYYYMMDD_HHMMSS_eeg.db"
        probes.target("record:preview:" + name)
        shots(s, "record_task_preview")
        probes.click("record:start")
        folder = s.home / "Documents" / "CorvanaData" / "sub-001" / "ses-001"
        files = wait_for(lambda: list(folder.glob("*.db")), what="the recording file")
        assert len(files) == 1 and files[0].name.startswith("subj-1_ses-S001_task-x-run-9_run-001_"), files
        sent = [json.loads(json.loads(l)["raw"]) for l in log.read_text().splitlines() if "start_recording" in l]
        assert sent[0]["task"] == "x-run-9", sent
        probes.click("record:stop")
        wait_for(lambda: "recent recordings: 1 listed" in s.log(), what="the recording in the recent list")
    finally:
        s.close()


def test_a_recording_whose_folder_is_removed_is_said_lost(tmp_path):
    s, probes = record_view(tmp_path)
    try:
        probes.click("record:start")
        subject = s.home / "Documents" / "CorvanaData" / "sub-001"
        files = wait_for(lambda: list(subject.glob("ses-001/*.db")), what="the recording file")
        probes.target("record:stop")  # the heartbeat that reported the recording has seen its file
        shutil.rmtree(subject)
        lines = wait_for(lambda: problem(probes, "Recording file removed from disk"), what="the lost file")
        assert str(files[0]) in lines[0], lines
        shots(s, "record_folder_removed")
        probes.click("record:stop")
        lines = wait_for(lambda: problem(probes, "The last recording was lost"), what="the lost recording")
        assert str(files[0]) in lines[0], lines
        shots(s, "record_lost_after_stop")
    finally:
        s.close()


def test_a_start_answered_after_the_links_time_out_is_one_recording(tmp_path):
    """The backend takes longer to start than the link waits: no second start goes out, the card says
    that no answer came yet, and then shows the recording the backend did start."""
    log = tmp_path / "requests.jsonl"
    s, probes = record_view(tmp_path, control={"delays": {"start_recording": 15.0}},
                            standin_args=("--request-log", log))
    try:
        start = probes.target("record:start")
        double_click(s, *start)
        lines = wait_for(lambda: problem(probes, "No answer yet to the start"), what="the unanswered start",
                         timeout=60)
        assert "timeout after 12000 ms" in lines[0], lines
        shots(s, "record_start_unanswered")
        # Pressed again while it waits: nothing goes out.
        double_click(s, *start)
        probes.target("record:stop")  # the backend did start: the card shows the recording
        wait_for(lambda: ticks_after(log, "start_recording") >= 3, what="heartbeats after the start")
        assert commands(log).count("start_recording") == 1, commands(log)
        assert not problem(probes, "Recording did not start"), problem(probes, "")
        shots(s, "record_started_late")
    finally:
        s.close()


def test_a_backend_that_dies_while_recording_leaves_the_file_named(tmp_path):
    s, probes = record_view(tmp_path, control={})
    try:
        probes.click("record:start")
        probes.target("record:stop")
        folder = s.home / "Documents" / "CorvanaData" / "sub-001" / "ses-001"
        files = wait_for(lambda: list(folder.glob("*.db")), what="the recording file")
        s.backend.set_control({"exit": True})
        lines = wait_for(lambda: problem(probes, "The last recording was interrupted"), what="the interruption",
                         timeout=90)
        assert str(files[0]) in lines[0], lines
        shots(s, "record_backend_died")
    finally:
        s.close()


def test_a_full_disk_is_said_while_the_backend_still_records(tmp_path):
    s, probes = record_view(tmp_path, control={})
    try:
        probes.click("record:start")
        probes.target("record:stop")
        s.backend.set_control({"disk_full": True})
        lines = wait_for(lambda: problem(probes, "Data is no longer being written"), what="the stalled file",
                         timeout=90)
        assert "has not changed for" in lines[0], lines
        probes.target("record:stop")  # the backend still says it records
        shots(s, "record_disk_full")
        s.backend.set_control({})
        wait_for(lambda: problem_now(probes, "Data is no longer being written") is False, what="writing again")
    finally:
        s.close()
