"""Start and stop against a slow and a refusing backend stand-in, a task with underscores, and a
recording whose folder is removed while it records: one press sends one command, the file is named
as the preview says, and what went wrong is said on the Record view."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path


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


def record_view(tmp_path, listed=0, **kw):
    probes = Probes(tmp_path / "probes.log")
    s = Session(tmp_path, probes=probes, **kw)
    s.view("2", "Record")
    wait_for(lambda: "recent recordings: %d listed" % listed in s.log(), what="first recent scan")
    # Start is held until the stand-in's source shows, and the form moves down when it does.
    s.wait_text("1 sources ready")
    return s, probes


def start_recording(s, probes):
    """Start is pressed and the stop button shows; the files the recording made."""
    probes.click("record:start")
    probes.target("record:stop")
    folder = s.home / "Documents" / "CorvanaData" / "sub-001" / "ses-001"
    return wait_for(lambda: list(folder.glob("*.db")), what="the recording file")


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
        files = start_recording(s, probes)
        s.backend.set_control({"exit": True})
        # Gone: whether it still records is not known, and the file is named; nothing claims an interruption.
        lines = wait_for(lambda: problem(probes, "The link to the backend is lost"), what="the lost link",
                         timeout=90)
        assert str(files[0]) in lines[0], lines
        assert not problem(probes, "The last recording was interrupted"), problem(probes, "")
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


def press_for(s, probes, name, seconds, every=2.0):
    """Presses the control `name` every `every` seconds for `seconds` after now (while it is drawn); the
    number of presses."""
    presses = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if probes.shown(name):
            x, y = probes.target(name)
            subprocess.run(["xdotool", "mousemove", "--window", s.wid, str(x), str(y), "click", "1"], check=True,
                           timeout=limit(10))
            presses += 1
        time.sleep(every)
    return presses


def test_a_start_and_a_stop_that_take_effect_when_they_answer_are_one_each(tmp_path):
    """The backend starts (and stops) only when it answers, 25 s after the press, long after the link
    gave up waiting. However often the user presses, one start and one stop go out; from the press the
    card says it is starting; no "did not start", "did not stop" or "interrupted" line is ever drawn."""
    log = tmp_path / "requests.jsonl"
    # The backend carries a command out 25 s after it arrives, which is after the press: presses within
    # 15 s of the first one all fall while the command may still take effect.
    s, probes = record_view(tmp_path, control={"delays": {"start_recording": 25.0, "stop_recording": 25.0}},
                            standin_args=("--request-log", log))
    try:
        probes.click("record:start")
        first = time.monotonic()
        probes.target("record:progress:Starting the recording\u2026")
        shots(s, "record_starting")
        lines = wait_for(lambda: problem(probes, "No answer yet to the start"), what="the unanswered start",
                         timeout=limit(60))
        assert "timeout after 12000 ms" in lines[0], lines
        presses = press_for(s, probes, "record:start", max(0.0, 15.0 - (time.monotonic() - first)), every=1.0)
        probes.target("record:stop")  # the backend did start: the card shows the recording
        assert commands(log).count("start_recording") == 1, (presses, commands(log))
        shots(s, "record_started_when_answered")
        probes.click("record:stop")
        first = time.monotonic()
        presses += press_for(s, probes, "record:stop", max(0.0, 15.0 - (time.monotonic() - first)), every=1.0)
        probes.target("record:start")
        wait_for(lambda: ticks_after(log, "stop_recording") >= 3, what="heartbeats after the stop")
        assert commands(log).count("stop_recording") == 1, (presses, commands(log))
        assert commands(log).count("start_recording") == 1, commands(log)
        for wrong in ("Recording did not start", "Recording did not stop", "The last recording was interrupted"):
            assert not problem(probes, wrong), problem(probes, "")
        shots(s, "record_stopped_when_answered")
    finally:
        s.close()


def recording_seconds(s):
    """The seconds the header's recording clock shows in the newest frame (None when it shows none)."""
    for t in (s.layout() or {"texts": []})["texts"]:
        text = t["text"]
        if " - recording " in text:
            h, m, sec = text.split(" - recording ")[1][:8].split(":")
            return int(h) * 3600 + int(m) * 60 + int(sec)
    return None


def test_a_stalled_link_while_the_recording_goes_on_is_not_an_interruption(tmp_path):
    """The heartbeat stalls long enough for the session to end while the backend records on into the
    same file: the card says recording is not known, then shows the same recording with its clock
    going on, and after the user's stop nothing says it was interrupted."""
    log = tmp_path / "requests.jsonl"
    s, probes = record_view(tmp_path, control={}, standin_args=("--request-log", log))
    try:
        files = start_recording(s, probes)
        stalled_at = time.monotonic()
        s.backend.set_control({"stall": True})
        lines = wait_for(lambda: problem(probes, "The link to the backend is lost"), what="the lost link",
                         timeout=limit(120))
        assert str(files[0]) in lines[0], lines
        assert not problem(probes, "The last recording was interrupted"), problem(probes, "")
        shots(s, "record_link_lost")
        s.backend.set_control({})
        wait_for(lambda: probes.shown("record:stop") and
                 problem_now(probes, "The link to the backend is lost") is False, what="the recording again",
                 timeout=limit(120))
        shown = wait_for(lambda: recording_seconds(s), what="the recording clock")
        # The recording began before the stall: a clock that went on shows at least the time since then.
        # On failure: what the stand-in was asked and how the program followed the recording.
        assert shown >= int(time.monotonic() - stalled_at) - 2, (
            shown, time.monotonic() - stalled_at, [c for c in commands(log) if c in ("start_recording", "stop_recording")],
            [line for line in s.log().splitlines()
             if any(k in line for k in ("recording clock", "is_recording", "ZMQ session", "went on"))])
        assert list(files[0].parent.glob("*.db")) == files
        shots(s, "record_link_back_same_file")
        probes.click("record:stop")
        probes.target("record:start")
        time.sleep(2)  # a few heartbeats after the stop
        assert not problem(probes, "The last recording was interrupted"), problem(probes, "")
        shots(s, "record_stopped_after_stall")
    finally:
        s.close()


def small_file_system(path, size="2m"):
    """Mounts a tmpfs of `size` at `path`; False when this user may not mount."""
    path.mkdir(parents=True, exist_ok=True)
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", str(path)],
                          capture_output=True, timeout=limit(30))
    return done.returncode == 0


def test_a_really_full_disk_is_said_while_the_backend_still_records(tmp_path):
    """A real SQLite writer fills a small file system (a tmpfs, or a file-size limit where none can be
    mounted): its inserts fail with "database or disk is full" while it still touches its log, and the
    card says that data is no longer written while the backend still reports that it records."""
    root = tmp_path / "home" / "Documents" / "CorvanaData"
    mounted = []

    def before(home):
        mounted.append(small_file_system(root))

    limit_args = ()
    # Decided before the stand-in starts: without a mount, every file it writes is capped instead.
    probe_dir = tmp_path / "probe"
    if not small_file_system(probe_dir, "64k"):
        limit_args = ("--file-size-limit", str(2 * 1024 * 1024))
    else:
        subprocess.run(["umount", str(probe_dir)], timeout=limit(30))
    s, probes = record_view(tmp_path, control={}, before_start=before,
                            standin_args=("--channels", "32") + limit_args)
    try:
        probes.click("record:start")
        probes.target("record:stop")
        folder = root / "sub-001" / "ses-001"
        files = wait_for(lambda: list(folder.glob("*.db")), what="the recording file")
        wal = Path(str(files[0]) + "-wal")

        def full():
            if mounted and mounted[0]:
                st = os.statvfs(root)
                return st.f_bavail * st.f_frsize < 64 * 1024
            return wal.exists() and wal.stat().st_size >= 2 * 1024 * 1024 - 64 * 1024
        wait_for(full, what="the file system to fill", timeout=limit(300))
        full_at = time.monotonic()
        lines = wait_for(lambda: problem(probes, "Data is no longer being written"), what="the full disk said",
                         timeout=limit(120))
        print("full disk said %.1f s after the file system filled (%s)" %
              (time.monotonic() - full_at, "tmpfs" if mounted and mounted[0] else "file-size limit"))
        assert "has not changed for" in lines[0], lines
        probes.target("record:stop")  # the backend still says it records
        shots(s, "record_really_full_disk")
    finally:
        s.close()
        if mounted and mounted[0]:
            subprocess.run(["umount", "-l", str(root)], timeout=limit(30))


def test_a_conversion_start_answered_late_is_one_job_and_said_not_known(tmp_path):
    """The backend answers convert_start after the link gave up: however often the user presses, one
    start goes out, the status line says no answer came yet (not the last job's figures), and the
    job the backend did run is shown."""
    from test_record_gui import with_dropout_recording
    log = tmp_path / "requests.jsonl"
    s, probes = record_view(tmp_path, control={"delays": {"convert_start": 25.0}},
                            standin_args=("--request-log", log), before_start=with_dropout_recording, listed=1)
    try:
        s.view("5", "Convert")
        probes.target("convert:start")
        probes.click("convert:start")
        first = time.monotonic()
        s.wait_text("Starting the conversion\u2026")
        screenshot(s.wid, "convert_starting")
        presses = press_for(s, probes, "convert:start", max(0.0, 15.0 - (time.monotonic() - first)), every=1.0)
        s.wait_text("No answer yet to the conversion start")
        screenshot(s.wid, "convert_start_unanswered")
        out = s.home / "Documents" / "CorvanaData"
        wait_for(lambda: list(out.glob("*.fi*")), what="the converted file", timeout=limit(120))
        wait_for(lambda: ticks_after(log, "convert_start") >= 3, what="heartbeats after the start")
        assert commands(log).count("convert_start") == 1, (presses, commands(log))
        time.sleep(1.5)
        screenshot(s.wid, "convert_done_after_late_answer")
    finally:
        s.close()
