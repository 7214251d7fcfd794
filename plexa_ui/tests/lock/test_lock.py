"""The single-instance lock, against a second process holding it."""
import fcntl
import os
import subprocess
from pathlib import Path

BIN = Path(os.environ["PLEXA_BINARY_DIR"]) / "plexa_ui" / "plexa_ui"


def env_for(home: Path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(home), XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
               XDG_DATA_HOME=str(home / "data"), XDG_STATE_HOME=str(home / "state"))
    env.pop("SPDLOG_LEVEL", None)
    return env


def hold_lock(path: Path, content: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    f = open(path, "wb+")
    f.write(content)
    f.flush()
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


def run_second(home: Path):
    return subprocess.run([str(BIN)], env=env_for(home), capture_output=True, text=True, timeout=30)


def run_against_held_lock(home: Path, content: bytes):
    """Runs the program while this process holds the lock; answers (result, lock path)."""
    lock = home / "cache" / "cvplexa" / "plexa_ui.lock"
    holder = hold_lock(lock, content)
    try:
        r = run_second(home)
    finally:
        holder.close()
    assert r.returncode == 2
    return r, lock


def log_of(home: Path) -> str:
    return (home / "state" / "cvplexa" / "log" / "ui_rCURRENT.log").read_text()


def test_held_lock_exits_2_naming_holder_and_path(tmp_path):
    _, lock = run_against_held_lock(tmp_path, b"pid=4242\n")
    log = log_of(tmp_path)
    want = (f"ERROR [main] plexa_ui: plexa_ui is already running (pid=4242); lock: {lock} "
            "(lock acquisition failed because the operation would block)\n")
    assert want in log
    assert lock.read_bytes() == b"pid=4242\n"  # the holder's file is left alone


def test_lock_file_without_pid_line(tmp_path):
    _, lock = run_against_held_lock(tmp_path, b"junk\r\nmore\n")
    log = log_of(tmp_path)
    assert (f"plexa_ui is already running; lock: {lock} (lock acquisition failed because the operation would block)"
            in log)


def test_without_logger_the_message_goes_to_stderr(tmp_path):
    # The log directory cannot be created (a file is in the way), so standard error gets it all.
    (tmp_path / "state").write_text("in the way")
    r, lock = run_against_held_lock(tmp_path, b"pid=\n")
    assert "→ stderr only" in r.stderr
    assert f"plexa_ui is already running (pid=); lock: {lock}" in r.stderr
