"""What the window tests share: where the program and the peers are, the program's environment and log,
condition waits, the program with its window, and the backend stand-in (tests/peers/backend) started,
waited for and stopped. Suites outside this folder put it on sys.path (see test_lock.py).

Every limit of the window tests comes from `limit`: PLEXA_TEST_TIME_SCALE (default 1) stretches them all
on a slow or busy machine. A limit is a ceiling far above the time a step takes, never a verdict."""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(os.environ.get("PLEXA_SOURCE_DIR", Path(__file__).resolve().parents[3]))
BUILD = Path(os.environ.get("PLEXA_BINARY_DIR", SOURCE / "build" / "default"))
BIN = BUILD / "plexa_ui" / "plexa_ui"
ARTIFACTS = BUILD / "plexa_ui" / "gui-artifacts"
PEERS = SOURCE / "tests" / "peers"
STANDIN = PEERS / "backend" / "backend_standin.py"
TITLE = "Corvana Plexa"
# The sites the program reaches on its own: a closed local port, so no run goes on line.
OFFLINE = {"PLEXA_DOWNLOADS_URL": "http://127.0.0.1:1", "PLEXA_BLOG_FEED_BASE": "https://127.0.0.1:1"}
TIME_SCALE = float(os.environ.get("PLEXA_TEST_TIME_SCALE") or 1)


def limit(seconds):
    """`seconds` stretched by PLEXA_TEST_TIME_SCALE: the one place every limit of these tests passes."""
    return seconds * TIME_SCALE


def wait_for(pred, timeout=60.0, what="condition", every=0.1):
    """The first true value of `pred()`, asked every `every` seconds for up to limit(`timeout`) seconds."""
    start = time.monotonic()
    end = start + limit(timeout)
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            break
        time.sleep(every)
    raise AssertionError(f"timed out waiting for {what} after {time.monotonic() - start:.1f} s "
                         f"(limit {limit(timeout):.0f} s, PLEXA_TEST_TIME_SCALE={TIME_SCALE:g})")


def run(argv, timeout=60.0, **kw):
    """subprocess.run with its limit stretched like every other."""
    return subprocess.run(argv, timeout=limit(timeout), **kw)


def park_pointer():
    """Moves the pointer to the screen's far corner, outside every window. The X server outlives each
    program (no reset), so a pointer left where the last test clicked would hover the next one's controls."""
    w, h = (int(v) for v in run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True,
                                check=True).stdout.split())
    run(["xdotool", "mousemove", str(w - 1), str(h - 1)], check=True)


def launch(argv=None, env=None, **popen):
    """A window program (the app unless `argv` says otherwise) started with `env` once the pointer is
    parked."""
    park_pointer()
    return subprocess.Popen([str(BIN)] if argv is None else argv, env=env, **popen)


def env_for(home: Path, port="1", cache="cache", display=True, debug_log=True, **extra):
    """The program's environment in a home of its own: its XDG folders under `home` (the cache folder
    named `cache`), the backend at `port` (None: found through the backend's utils.json; the default
    answers nothing), the sites offline, then the variables `extra`. Without `display` it has no
    window system; without `debug_log` it logs at its own level."""
    env = {k: v for k, v in os.environ.items() if display or k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=str(home), XDG_CACHE_HOME=str(home / cache), XDG_CONFIG_HOME=str(home / "config"),
               XDG_DATA_HOME=str(home / "data"), XDG_STATE_HOME=str(home / "state"), **OFFLINE)
    if debug_log:
        env["SPDLOG_LEVEL"] = "plexa_ui=debug"
    else:
        env.pop("SPDLOG_LEVEL", None)
    if port is None:
        env.pop("CVPLEXA_ZMQ_PORT", None)
    else:
        env["CVPLEXA_ZMQ_PORT"] = str(port)
    env.update(extra)
    return env


def log_of(home: Path) -> str:
    """The program's current log so far ("" before it exists); a line being written may be cut."""
    p = home / "state" / "cvplexa" / "log" / "ui_rCURRENT.log"
    return p.read_text(errors="replace") if p.exists() else ""


def stop(proc: subprocess.Popen, timeout=60.0, kill=True):
    """Ends a process the way a desktop session does (SIGTERM) and answers its exit status. If it has not
    ended within limit(`timeout`) seconds it is killed, or, without `kill`, subprocess.TimeoutExpired is
    raised."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout=limit(timeout))
        except subprocess.TimeoutExpired:
            if not kill:
                raise
            proc.kill()
    return proc.wait()


def grab(wid, name):
    """The window as an (h, w, 3) array of 8-bit RGB, kept as the artifact `name`."""
    import numpy as np
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    run(["import", "-window", wid, str(path)], check=True)
    raw = run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    w, h = (int(v) for v in run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True,
                                check=True).stdout.split())
    return np.frombuffer(raw, dtype=np.uint8).reshape(h, w, 3)


def window_ids(name, pid=None):
    """The visible windows whose name matches `name` (of process `pid` only, when given), as the X
    server knows them now."""
    by_pid = ["--all", "--pid", str(pid)] if pid is not None else []
    out = run(["xdotool", "search", "--onlyvisible", *by_pid, "--name", name], capture_output=True, text=True)
    return out.stdout.split()


def window_id(name=f"^{TITLE}$", timeout=60, pid=None, proc=None):
    """The first visible window whose name matches `name` (of process `pid`, or of the Popen `proc`, only,
    when given), once there is one. A program left over from a failed test shows the same title: pass the
    pid. With `proc`, a program that ends first fails the wait at once with its status."""
    if proc is not None:
        pid = proc.pid

    def look():
        if proc is not None and proc.poll() is not None:
            said = proc.stderr.read() if proc.stderr is not None else b""
            said = said.decode(errors="replace") if isinstance(said, bytes) else said
            raise AssertionError(f"the program ended with status {proc.returncode} before a window named "
                                 f"{name} showed; it said: {said.strip()[-2000:] or 'nothing'}")
        return window_ids(name, pid)
    try:
        return wait_for(look, timeout, what=f"a window named {name}")[0]
    except AssertionError as e:
        if pid is None:
            raise
        raise AssertionError(f"{e}; {process_report(pid)}") from None


def process_report(pid):
    """What the X server and the kernel say of process `pid` now: its windows under any name, mapped or
    not, and its run state, for a wait that ended without what it waited for."""
    ids = run(["xdotool", "search", "--all", "--pid", str(pid), "--name", ""], capture_output=True,
              text=True).stdout.split()
    names = [run(["xdotool", "getwindowname", w], capture_output=True, text=True).stdout.strip() for w in ids]
    try:
        state = next(line.split(None, 1)[1].strip() for line in Path(f"/proc/{pid}/status").read_text().splitlines()
                     if line.startswith("State:"))
    except (OSError, StopIteration):
        state = "gone"
    return f"process {pid} is {state}, its windows: {names or 'none'}"


def wait_closed(name, timeout=60, what=None):
    """Returns once the X server lists no visible window whose name matches `name`."""
    wait_for(lambda: not window_ids(name), timeout, what=what or f"the window {name} to close")


def focus(wid):
    run(["xdotool", "windowfocus", "--sync", wid], check=True)


def pointer_seen(probe_log, label="main", button=1):
    """The pointer as the newest frame of the `label` context took it, (x, y, `button` down; 1 left,
    2 middle, 3 right), from the layout the program writes beside its probe log; None before there is
    one."""
    try:
        doc = json.loads(Path(f"{probe_log}.{label}.json").read_text())
        x, y = doc["mouse"][:2]
        down = doc["buttons"][(0, 2, 1)[button - 1]]
    except (OSError, ValueError, KeyError):
        return None
    return x, y, bool(down)


def press(wid, x, y, probe_log=None, label="main", button=1, still_there=None):
    """Moves to (x, y) of the window, presses and releases `button` (1 left, 2 middle, 3 right). With the
    program's `probe_log`, each step waits until a frame of `label` has taken the one before, so a slow
    frame never merges them or sees the button over another place; without it, pauses stand in. With
    `still_there`, asked once a frame has the pointer there: False leaves the button unpressed and
    answers False (the target moved away meanwhile)."""
    def seen(down):
        def look():
            p = pointer_seen(probe_log, label, button)
            return p is not None and abs(p[0] - x) <= 1 and abs(p[1] - y) <= 1 and p[2] == down
        return look
    run(["xdotool", "mousemove", "--window", wid, str(x), str(y)], check=True)
    if probe_log is None:
        time.sleep(0.3)
    else:
        wait_for(seen(False), what=f"a frame with the pointer at ({x}, {y})")
    if still_there is not None and not still_there():
        return False
    run(["xdotool", "mousedown", str(button)], check=True)
    if probe_log is None:
        time.sleep(0.15)
    else:
        wait_for(seen(True), what=f"a frame with the button down at ({x}, {y})")
    run(["xdotool", "mouseup", str(button)], check=True)
    if probe_log is None:
        time.sleep(0.3)
    else:
        wait_for(seen(False), what=f"a frame with the button up at ({x}, {y})")
    return True


@contextlib.contextmanager
def busy(proc: subprocess.Popen):
    """The program stopped for the block: input sent meanwhile reaches it in one batch when it goes on,
    as it does after a slow frame."""
    proc.send_signal(signal.SIGSTOP)
    try:
        yield
    finally:
        proc.send_signal(signal.SIGCONT)


@contextlib.contextmanager
def peer(script: Path, work: Path):
    """A stand-in peer (tests/peers) working in the new folder `work`; yields the one JSON line it prints
    once it is ready (its addresses), and kills it afterwards."""
    work.mkdir()
    proc = subprocess.Popen([sys.executable, str(script), str(work)], stdout=subprocess.PIPE, text=True)
    try:
        yield json.loads(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()


class App:
    """The program in a home of its own, with `env` (env_for(home) when None) updated by `overrides`, once
    its window shows the first frame and has the focus. `probes`, a probes.Probes, receives the
    rectangles the program draws; `backend`, a Standin, is stopped with the program. Its output goes to
    `output` (pipes by default). Its own waits (first frame, page switches) take up to limit(`timeout`)
    seconds."""

    timeout = 60.0

    def __init__(self, home: Path, env=None, probes=None, backend=None, output=subprocess.PIPE,
                 window_timeout=60, **overrides):
        self.home = home
        self.backend = backend
        env = dict(env_for(home) if env is None else env, **overrides)
        self.probes = probes
        # The probe log (and the layouts beside it) let clicks wait for the frames that take them.
        self.probe_log = probes.path if probes is not None else home / "probes.txt"
        env["PLEXA_UI_PROBE_LOG"] = str(self.probe_log)
        self.proc = launch(env=env, stdout=output, stderr=output)
        try:
            self.wid = window_id(timeout=window_timeout, proc=self.proc)
            if probes is not None:
                probes.wid = self.wid
            wait_for(lambda: "active view: Connect" in self.log(), self.timeout, what="first frame")
            # Focus once: a focus change drops the keys ImGui holds down.
            focus(self.wid)
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            if backend is not None:
                backend.stop()
            raise

    def log(self) -> str:
        return log_of(self.home)

    def key(self, *keys):
        for k in keys:
            run(["xdotool", "key", "--clearmodifiers", k], check=True)
            time.sleep(0.3)

    def view(self, digit, label):
        """Ctrl+digit, then waits until the log shows one more switch to `label`."""
        before = self.log().count(f"active view: {label}")
        self.key(f"ctrl+{digit}")
        wait_for(lambda: self.log().count(f"active view: {label}") > before, self.timeout, what=label)

    def settle(self):
        """Returns once the keys sent so far were handled: keys are taken in order, and a view switch
        sent after them shows in the log."""
        self.view("2", "Record")
        self.view("1", "Connect")

    def click(self, x, y):
        press(self.wid, x, y, self.probe_log)

    def layout(self, label="main"):
        """The newest frame's layout of the `label` context, or None before there is one."""
        try:
            return json.loads(Path(f"{self.probe_log}.{label}.json").read_text())
        except (OSError, ValueError):
            return None

    def wait_text(self, text, what=None):
        """Returns once a frame has drawn a run of text holding `text`."""
        wait_for(lambda: any(text in t["text"] for t in (self.layout() or {"texts": []})["texts"]),
                 what=what or f"the text {text!r} drawn")

    def wait_size(self, w, h):
        """Returns once a frame has been drawn at w x h."""
        wait_for(lambda: (self.layout() or {}).get("display") == [w, h], what=f"a frame of {w}x{h}")

    def close(self):
        """Ends the program with SIGTERM (as the close button does), then its backend; answers the
        program's exit status."""
        try:
            return stop(self.proc)
        finally:
            if self.backend is not None:
                self.backend.stop()


class Client:
    """A plain REQ socket to a backend at `port`: one JSON request, one JSON reply, `timeout_ms` at most."""

    def __init__(self, port, timeout_ms=30000):
        import zmq
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REQ)
        self.sock.setsockopt(zmq.RCVTIMEO, int(limit(timeout_ms)))
        self.sock.setsockopt(zmq.LINGER, 0)
        self.sock.connect(f"tcp://127.0.0.1:{port}")

    def ask(self, obj):
        self.sock.send(json.dumps(obj).encode())
        return json.loads(self.sock.recv())

    def close(self):
        self.sock.close()
        self.ctx.term()


class Standin:
    """The backend stand-in with its data under `data_dir`, started with `args`, once its `utils` file
    (the backend's discovery file) names its port and database. `control`, when given, is the control
    file it watches (written as {} when it does not exist yet). Extra keywords go to Popen."""

    def __init__(self, data_dir: Path, utils: Path, *args, control=None, timeout=120.0, **popen):
        self.utils = Path(utils)
        self.control = Path(control) if control is not None else None
        argv = [sys.executable, str(STANDIN), "--data-dir", str(data_dir), "--utils-json", str(self.utils)]
        if self.control is not None:
            if not self.control.exists():
                self.control.write_text("{}")
            argv += ["--control", str(self.control)]
        popen = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, **popen}
        self.proc = subprocess.Popen(argv + [str(a) for a in args], **popen)
        try:
            wait_for(lambda: self.utils.exists() or self.proc.poll() is not None, timeout=timeout,
                     what=f"the backend stand-in's {self.utils.name}")
            assert self.utils.exists(), f"the backend stand-in ended with status {self.proc.returncode}"
        except BaseException:
            self.proc.kill()
            self.proc.wait()
            raise
        info = json.loads(self.utils.read_text())
        self.port = info["socket_port"]
        self.db = Path(info["current_save_file"])

    def set_control(self, obj, timeout=60.0):
        """Replaces the control file and waits until the stand-in has taken it in."""
        text = json.dumps(obj)
        self.control.write_text(text)
        seen = self.control.with_name(self.control.name + ".seen")
        wait_for(lambda: seen.exists() and seen.read_text() == text, timeout=timeout, every=0.02,
                 what="the stand-in to take the control")

    def client(self, timeout_ms=30000) -> Client:
        return Client(self.port, timeout_ms)

    def stop(self):
        return stop(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
