"""The log files and the diagnostics archive, read back with the standard library."""
import os
import subprocess
import sys
import time
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the shared time limits live there
from harness import limit as time_limit  # noqa: E402

BIN = Path(os.environ["PLEXA_BINARY_DIR"]) / "plexa_ui"
LOGTOOL = BIN / "plexa_ui_logtool"


def run(*args, check=True):
    return subprocess.run([str(LOGTOOL), *map(str, args)], capture_output=True, text=True, check=check,
                          timeout=time_limit(60))


def test_rotation_keeps_four_numbered_files(tmp_path):
    log_dir = tmp_path / "log"
    run("spam", log_dir, 1_000_000)
    assert sorted(p.name for p in log_dir.iterdir()) == ["ui_rCURRENT.log"]
    first = (log_dir / "ui_rCURRENT.log").read_text()
    assert " INFO  [main] plexa_ui::logging: plexa_ui v3.1.0 starting (pid " in first
    assert 'filter "plexa_ui=info") \u2192 ' + str(log_dir / "ui_rCURRENT.log") in first
    # A second run continues the current file instead of rotating it.
    run("spam", log_dir, 1_400_000)
    assert sorted(p.name for p in log_dir.iterdir()) == ["ui_r00000.log", "ui_rCURRENT.log"]
    assert (log_dir / "ui_r00000.log").read_text().startswith(first)
    # Six rotations in all: only the four newest numbered files stay.
    run("spam", log_dir, 5 * 2_150_000)  # the log's shutdown waits for its clean-up thread
    names = sorted(p.name for p in log_dir.iterdir())
    assert names == ["ui_r00002.log", "ui_r00003.log", "ui_r00004.log", "ui_r00005.log", "ui_rCURRENT.log"]
    for name in names[:-1]:
        assert 2 * 1024 * 1024 < (log_dir / name).stat().st_size < 2 * 1024 * 1024 + 4096


def test_log_files_and_archive_are_for_the_user_only(tmp_path):
    """The logs hold recording paths: the current file, its rotations (also those an earlier version
    left readable by others) and the exported archive are written 0600 whatever the umask."""
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    old_rotation = log_dir / "ui_r00000.log"
    old_rotation.write_text("old\n")
    old_rotation.chmod(0o644)

    def open_umask():
        os.umask(0o022)

    def run_open(*args):
        r = subprocess.run([str(LOGTOOL), *map(str, args)], capture_output=True, text=True,
                           timeout=time_limit(60), preexec_fn=open_umask)
        assert r.returncode == 0, r.stderr
        return r

    run_open("spam", log_dir, 1_000)
    (log_dir / "ui_rCURRENT.log").chmod(0o644)
    run_open("spam", log_dir, 2_200_000)  # rotates once
    names = sorted(p.name for p in log_dir.iterdir())
    assert names == ["ui_r00000.log", "ui_r00001.log", "ui_rCURRENT.log"]
    for name in names:
        assert (log_dir / name).stat().st_mode & 0o777 == 0o600, name
    for dest in (tmp_path / "new.zip", tmp_path / "existing.zip"):
        if dest.name == "existing.zip":
            dest.write_bytes(b"")
            dest.chmod(0o644)
        run_open("export", dest, log_dir)
        assert dest.stat().st_mode & 0o777 == 0o600, dest.name
        with zipfile.ZipFile(dest) as z:
            assert z.testzip() is None


def test_export_archive_contents(tmp_path):
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    files = {
        "ui_rCURRENT.log": b"current\n",
        "backend.log": b"backend\n",
        "backend.log.12": b"rotated\n",
        "utils.json": b"{}",
        "lsl_api.cfg": b"[ports]\n",
        "backend.log.x": b"no",
        "notes.txt": b"no",
    }
    for name, data in files.items():
        (log_dir / name).write_bytes(data)
    (log_dir / "a.log").symlink_to(log_dir / "backend.log")
    old = log_dir / "ancient.log"
    old.write_bytes(b"old")
    os.utime(old, (0, 0))  # 1970: stored as 1980-01-01 00:00:00
    dest = tmp_path / "out.zip"
    assert run("export", dest, log_dir).stdout.strip() == "7"
    with zipfile.ZipFile(dest) as z:
        assert z.testzip() is None
        names = z.namelist()
        assert names == ["diagnostics.txt", "ancient.log", "backend.log", "backend.log.12", "lsl_api.cfg",
                         "ui_rCURRENT.log", "utils.json"]
        for info in z.infolist():
            assert info.compress_type == zipfile.ZIP_DEFLATED
        assert z.getinfo("ancient.log").date_time == (1980, 1, 1, 0, 0, 0)
        assert z.read("backend.log.12") == b"rotated\n"
        report = z.read("diagnostics.txt").decode()
        assert report.startswith("Corvana Plexa diagnostics\n")
        assert "  socket port:             \u2014\n" in report
        mtime = time.localtime((log_dir / "backend.log").stat().st_mtime)
        assert z.getinfo("backend.log").date_time[:5] == tuple(mtime[:5])


def test_export_into_unwritable_place_fails(tmp_path):
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    (log_dir / "x.log").write_text("x")
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    r = run("export", blocker / "out.zip", log_dir, check=False)
    assert r.returncode == 1
    assert r.stderr.startswith("Export failed: ")
    r = run("export", tmp_path / "out.zip", tmp_path / "missing", check=False)
    assert r.returncode == 1


def test_export_takes_the_backend_files_from_their_own_folder(tmp_path):
    """The backend writes beside its discovery file, not into our log directory."""
    log_dir = tmp_path / "state" / "log"
    backend_dir = tmp_path / "cache" / "log"
    log_dir.mkdir(parents=True)
    backend_dir.mkdir(parents=True)
    (log_dir / "ui_rCURRENT.log").write_bytes(b"ours\n")
    (log_dir / "shared.log").write_bytes(b"from our folder\n")
    (backend_dir / "backend.log").write_bytes(b"backend\n")
    (backend_dir / "launcher.log").write_bytes(b"launcher\n")
    (backend_dir / "utils.json").write_bytes(b'{"socket_port": 1}')
    (backend_dir / "shared.log").write_bytes(b"from the backend folder\n")
    dest = tmp_path / "out.zip"
    assert run("export", dest, log_dir, backend_dir).stdout.strip() == "6"
    with zipfile.ZipFile(dest) as z:
        assert z.namelist() == ["diagnostics.txt", "backend.log", "launcher.log", "shared.log", "ui_rCURRENT.log",
                                "utils.json"]
        assert z.read("backend.log") == b"backend\n"
        assert z.read("shared.log") == b"from our folder\n"
    # A backend folder that is not there (yet) is no error; our own must be listable.
    assert run("export", dest, log_dir, tmp_path / "missing").stdout.strip() == "3"
    assert run("export", dest, tmp_path / "missing", backend_dir, check=False).returncode == 1


def test_export_streams_large_logs(tmp_path):
    """A log larger than the process may allocate still goes into the archive: files are copied
    through, never held in memory whole."""
    import resource

    log_dir = tmp_path / "log"
    log_dir.mkdir()
    big = log_dir / "backend.log"
    size = 384 << 20
    with open(big, "wb") as f:  # sparse: reads back as zeros without using the disk
        f.truncate(size)
    (log_dir / "small.log").write_bytes(b"small\n")
    limit = 256 << 20

    def cap():
        resource.setrlimit(resource.RLIMIT_DATA, (limit, limit))

    dest = tmp_path / "out.zip"
    r = subprocess.run([str(LOGTOOL), "export", str(dest), str(log_dir)], capture_output=True, text=True,
                       timeout=time_limit(300), preexec_fn=cap)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "3"
    with zipfile.ZipFile(dest) as z:
        assert z.getinfo("backend.log").file_size == size
        assert z.read("small.log") == b"small\n"
        with z.open("backend.log") as f:
            head = f.read(1 << 20)
        assert head == bytes(1 << 20)
