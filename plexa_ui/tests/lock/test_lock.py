"""The single-instance lock, against a second process holding it."""
import fcntl
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the program's helpers live there
from harness import BIN, env_for, limit, log_of  # noqa: E402


def hold_lock(path: Path, content: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    f = open(path, "wb+")
    f.write(content)
    f.flush()
    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return f


def run_second(home: Path):
    # No window system and the program's own log level: the lock is refused before either matters.
    env = env_for(home, port=None, display=False, debug_log=False)
    return subprocess.run([str(BIN)], env=env, capture_output=True, text=True, timeout=limit(30))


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


def test_held_lock_exits_2_naming_holder_and_path(tmp_path):
    r, lock = run_against_held_lock(tmp_path, b"pid=4242\n")
    log = log_of(tmp_path)
    want = (f"ERROR [main] plexa_ui: plexa_ui is already running (pid=4242); lock: {lock} "
            "(lock acquisition failed because the operation would block)\n")
    assert want in log
    # Standard error is no terminal here, as under a launcher: it gets the reason too.
    assert f"plexa_ui: plexa_ui is already running (pid=4242); lock: {lock}" in r.stderr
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


def make_link(lock: Path, home: Path):
    target = home / "precious.txt"
    target.write_bytes(b"user data\n")
    lock.symlink_to(target)
    return target, "is a symbolic link"


def make_dangling_link(lock: Path, home: Path):
    lock.symlink_to(home / "created-through-the-link")
    return home / "created-through-the-link", "is a symbolic link"


def make_fifo(lock: Path, home: Path):
    os.mkfifo(lock)
    return None, "is not a regular file"


def make_hard_link(lock: Path, home: Path):
    target = home / "precious.txt"
    target.write_bytes(b"user data\n")
    os.link(target, lock)
    return target, "has other hard links"


@pytest.mark.parametrize("make", [make_link, make_dangling_link, make_fifo, make_hard_link])
def test_lock_path_that_is_not_our_own_file_is_refused(tmp_path, make):
    lock = tmp_path / "cache" / "cvplexa" / "plexa_ui.lock"
    lock.parent.mkdir(parents=True)
    target, why = make(lock, tmp_path)
    before = target.read_bytes() if target and target.exists() else None
    r = run_second(tmp_path)
    assert r.returncode == 2
    assert f"plexa_ui: lock file {lock} {why}" in r.stderr, r.stderr
    assert f"lock file {lock} {why}" in log_of(tmp_path)
    if target:
        if before is None:
            assert not target.exists(), "a file was created through the link"
        else:
            assert target.read_bytes() == before, "the file behind the lock path was rewritten"
