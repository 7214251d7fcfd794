#!/usr/bin/python3
"""Stand-in for the acquisition backend.

Answers the desktop program's JSON requests on a ZeroMQ REP socket on 127.0.0.1, writes utils.json
and a live recording database (WAL, rows ordered by local_clock) for a synthetic device, rotates the
database on start_recording, and appends every request it receives to a JSON-lines log.

start_recording with dir/subject/session/run (integers >= 1) records into
<dir>/sub-NNN/ses-NNN/subj-N_ses-SNNN_task-T_run-NNN_<date>_<time>_eeg.db (folders outside the temporary
and home folders are mapped below the data folder); stop_recording closes it. convert_start runs a job
(--convert-secs per file) that writes one small file per input into output_dir and reports its progress
through convert_status; convert_cancel stops it.

Behaviour can be changed while it runs through a JSON control file (re-read when it changes; the text
it took is then written to the control file's path plus ".seen", so a test can wait for it):
  stall          true: stop answering (requests queue up) until cleared
  errors         {command: message}: answer those commands with an error reply
  invalid_json   [command]: answer those commands with text that is not JSON
  raw_replies    {command: text}: answer those commands with exactly that text
  runtime_extra  object merged into the runtime-context data
  paused         true: the sample writer stops
  drop_paused    true (with paused): the samples due while paused are never written, so the time
                 stamps jump when it resumes (a stream that stopped); otherwise they are written then
  disk_full      true: every write of the sample writer fails as on a full disk ("database or disk is full",
                 said once on stderr); the backend still reports that it records
  bad_rows       n: the writer inserts n rows whose data blob does not decode
  bad_rows_always  true: every sample row it writes is undecodable while set
  bad_marker_rows  n: n undecodable marker rows (once a marker stream exists)
  exit           true: the process exits at once (as if it crashed)
  delays         {command: seconds}: answer those commands only after that long (the socket waits too)
  late_answers   {command: seconds}: carry those commands out on arrival, answer only after that long
  inject_devices {port: record}: records laid into devices_info as they are (odd ones included)

A real writer failure (a full file system, a file-size limit) is said once on stderr and the writer
goes on trying, while the backend still reports that it records. --file-size-limit caps every file the
process writes (RLIMIT_FSIZE), for a small disk where no small file system can be mounted.

--listed-devices N lists N more devices besides the streaming ones: in devices_info (known, not
connected, no channels, so nothing polls them) and as many Bluetooth scan results.
"""
import argparse
import io
import json
import math
import os
import signal
import sqlite3
import sys
import threading
import time

import numpy as np
import zmq

from connect_view import ConnectView
import convert_files

ENVELOPE = {"description": "", "level": "info", "message": "", "source": "client"}

TEMPLATE_FIELDS = {
    "get_runtime_context": {},
    "get_recording_info": {},
    "get_plugins": {},
    "convert_status": {},
    "scan_bt": {"duration": 5},
    "get_user_paths": {},
    "get_templates": {"device_type": ""},
    "connect_device": {"template_name": "", "device_type": "", "port": "", "impedance_mode": False,
                       "test_signal": False, "digital_input": False},
    "launch_plugin": {"title": "", "device_id": ""},
    "disconnect_device": {"port": ""},
    "get_lsl_streams": {},
    "start_recording": {"dir": "", "run": 1, "session": 1, "subject": 1, "task": "default"},
    "stop_recording": {},
    "add_marker": {"text": ""},
    "update_template": {"template_name": "", "template": {}},
    "create_template": {"template": {}},
    "delete_template": {"template_name": "", "device_type": "Corvana"},
    "convert_info": {},
    "convert_start": {"input_dir": "", "output_dir": "", "pattern": "*", "include_db": True,
                      "include_bdf": False, "selected_files": [], "to_format": "fif",
                      "synchronize_start_time": False, "bids_task": "", "bids_line_freq": None},
    "convert_cancel": {},
    "firmware_update": {"port": "", "key": ""},
    "set_debug_mode": {"enabled": False},
}

FAMILIES = ["Corvana", "random", "LSL", "File", "FileStream"]
MARKER_ID = "CorvanaPlexaMarkers"


# Apps as the backend ships them; paths are folders under the stand-in's app_dir.
PLUGINS = [
    {"title": "Viewer", "category": "Visualization", "description": "Live signal traces, spectra and head maps.",
     "path": "viewer"},
    {"title": "Chatbot", "category": "I/O & tools", "description": "Ask Mirel about your recording.",
     "path": "chatbot"},
    {"title": "File Converter", "category": "I/O & tools", "description": "Turn recordings into FIF, BDF or EDF.",
     "path": "converter"},
    {"title": "LSL Bridge", "category": "I/O & tools", "description": "Publish live streams to the lab network.",
     "path": "lsl_bridge"},
    {"title": "Oddball", "category": "Stimulation & experiments",
     "description": "Auditory and visual oddball paradigm with event markers.", "path": "oddball"},
    {"title": "SSVEP Speller", "category": "Stimulation & experiments",
     "description": "Flickering targets and online frequency detection.", "path": "ssvep"},
    {"title": "Spectrum", "category": "Visualization", "description": "Band power over time per channel.",
     "path": "spectrum"},
    {"title": "Neurofeedback", "category": "Training", "path": "neurofeedback"},
]


def schema(omit):
    out = {}
    for name, fields in TEMPLATE_FIELDS.items():
        if name in omit:
            continue
        t = dict(ENVELOPE)
        t["command"] = name
        t["description"] = name.replace("_", " ")
        t.update(json.loads(json.dumps(fields)))
        out[name] = t
    return out


def npy_bytes(arr):
    buf = io.BytesIO()
    np.save(buf, arr, allow_pickle=False)
    return buf.getvalue()


def local_clock():
    return time.monotonic()


def write_private_json(path, obj):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(obj, f)
    os.chmod(tmp, 0o600)
    os.replace(tmp, path)


# Impedance mode: each electrode holds one value (kOhm), cycling through the viewer's classes.
IMPEDANCE_KOHM = [5.0, 150.0, 250.0, 450.0, 0.0, 800.0, 90.0, 380.0]
MOTION = [("ACC_X", "ACC", "g"), ("ACC_Y", "ACC", "g"), ("ACC_Z", "ACC", "g"),
          ("GYR_X", "GYRO", "deg/s"), ("GYR_Y", "GYRO", "deg/s"), ("GYR_Z", "GYRO", "deg/s")]


class Device:
    def __init__(self, port, n_ch, srate, chunk, impedance=False, motion=False):
        self.port = port
        self.srate = srate
        self.chunk = chunk
        self.impedance = impedance
        self.names = ["Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2"]
        while len(self.names) < n_ch:
            self.names.append("CH%d" % (len(self.names) + 1))
        self.names = self.names[:n_ch]
        self.types = ["EEG"] * n_ch
        self.units = ["kOhm" if impedance else "microvolts"] * n_ch
        self.n_eeg = n_ch
        if motion:
            for name, typ, unit in MOTION:
                self.names.append(name)
                self.types.append(typ)
                self.units.append(unit)
        self.n_ch = len(self.names)
        self.t0 = time.time()
        self.written = 0  # samples written so far (global index of the next sample)
        self.freqs = [5.0 + 2.0 * c for c in range(self.n_ch)]

    def info(self):
        return {
            "source_port": self.port, "name": "Synthetic " + self.port, "model": "Synthetic",
            "battery_level": 87.4, "is_connected": True, "channels": self.names,
            "channels_type": list(self.types), "channels_unit": list(self.units),
            "channels_count": self.n_ch, "srate": self.srate,
        }

    def sample_rate(self):
        """The rate its samples are written at (the rate it claims is `srate`)."""
        return self.srate

    def block(self, start, k):
        idx = np.arange(start, start + k, dtype=np.float64)
        t = idx / self.sample_rate()
        data = np.empty((self.n_ch, k), dtype=np.float64)
        for c in range(self.n_ch):
            if c >= self.n_eeg:  # motion: slow swings, 0.3 g or 40 deg/s
                amp = 0.3 if self.units[c] == "g" else 40.0
                data[c] = amp * np.sin(2 * math.pi * (0.3 + 0.2 * (c - self.n_eeg)) * t)
            elif self.impedance:
                data[c] = IMPEDANCE_KOHM[c % len(IMPEDANCE_KOHM)]
            else:
                data[c] = 20.0 * np.sin(2 * math.pi * self.freqs[c] * t) + c
        return data, self.t0 + t


class LyingDevice(Device):
    """A device that claims one rate (in devices_info and the database) and writes samples at another."""

    def __init__(self, port, n_ch, claimed, real, chunk, **kw):
        super().__init__(port, n_ch, claimed, chunk, **kw)
        self.real_srate = real

    def sample_rate(self):
        return self.real_srate


def listed_devices(n):
    """n known devices that are not connected ({port: record}) and n scan results of other names."""
    info = {}
    for i in range(n):
        name = "CV ORVEN %04X" % i
        info[name] = {"source_port": name, "name": name, "model": "ORVEN", "is_connected": False,
                      "battery_level": 50 + i % 50}
    scan = [{"name": "CV TASKA %04X" % i, "last_seen": round(0.5 + (i % 40) * 0.5, 1)} for i in range(n)]
    return info, scan


def writable_root(path):
    """The stand-in writes only below the temporary folder and the (test) home directory."""
    import tempfile
    real = os.path.realpath(path)
    roots = [os.path.realpath(tempfile.gettempdir()), os.path.realpath(os.path.expanduser("~"))]
    return any(real == r or real.startswith(r.rstrip("/") + "/") for r in roots if r != "/")


class Converter:
    """convert_* requests: each selected file takes at least `secs` seconds and is converted for real
    (convert_files): FIF, BDF or EDF in output_dir, named after the input. Cancel stops after the current
    step."""

    FORMATS = ["fif", "bdf", "edf"]

    def __init__(self, secs):
        self.secs = secs
        self.lock = threading.Lock()
        self.state = {"running": False, "completed_files": 0, "total_files": 0, "progress_percent": 0}
        self.cancel = threading.Event()

    def status(self):
        with self.lock:
            d = dict(self.state)
        d["to_formats"] = list(self.FORMATS)
        return d

    def handle(self, cmd, req):
        if cmd == "convert_start":
            err = self.start(req)
            if err:
                return {"command": "error", "message": err}
        elif cmd == "convert_cancel":
            self.cancel.set()
        return {"command": cmd, "message": "", "data": self.status()}

    def start(self, req):
        files = req.get("selected_files")
        out = req.get("output_dir")
        fmt = req.get("to_format")
        if not isinstance(files, list) or not files or not all(isinstance(f, str) for f in files):
            return "no files selected"
        if not isinstance(out, str) or not os.path.isabs(out):
            return "output_dir must be an absolute path"
        if not writable_root(out):
            return "output_dir %s is outside the stand-in's writable folders" % out
        if fmt not in self.FORMATS:
            return "unknown target format %r" % (fmt,)
        with self.lock:
            if self.state["running"]:
                return "a conversion is already running"
            self.state = {"running": True, "completed_files": 0, "total_files": len(files),
                          "progress_percent": 0, "message": "Converting to %s" % fmt}
        self.cancel.clear()
        threading.Thread(target=self.run, args=(list(files), out, fmt), daemon=True).start()
        return None

    def run(self, files, out, fmt):
        ext = fmt
        steps = 10
        for i, f in enumerate(files):
            with self.lock:
                self.state["current_file"] = f
            for k in range(steps):
                if self.cancel.is_set():
                    with self.lock:
                        self.state.update(running=False, message="Conversion cancelled")
                        self.state.pop("current_file", None)
                    return
                time.sleep(self.secs / steps)
                with self.lock:
                    self.state["progress_percent"] = int(100 * (i * steps + k + 1) / (len(files) * steps))
            try:
                convert_files.convert(f, out, ext)
            except (OSError, ValueError) as e:
                with self.lock:
                    self.state.update(running=False, error="cannot convert %s: %s" % (f, e))
                    self.state.pop("current_file", None)
                return
            with self.lock:
                self.state["completed_files"] = i + 1
        with self.lock:
            self.state.update(running=False, progress_percent=100,
                              message="Converted %d files" % len(files))
            self.state.pop("current_file", None)


class Backend:
    def __init__(self, args):
        self.args = args
        self.lock = threading.RLock()
        self.ctx = zmq.Context()
        self.sock = self.ctx.socket(zmq.REP)
        self.sock.setsockopt(zmq.LINGER, 0)
        if args.port:
            self.sock.bind("tcp://127.0.0.1:%d" % args.port)
            self.port = args.port
        else:
            self.port = self.sock.bind_to_random_port("tcp://127.0.0.1")
        self.data_dir = args.data_dir
        os.makedirs(self.data_dir, exist_ok=True)
        self.epoch = args.epoch
        self.db_path = ""
        self.conn = None
        self.devices = {}
        self.markers_port = None
        self.recording = False
        self.debug_mode = False
        self.stopping = []
        self.bt_scanning_until = 0.0
        self.firmware_progress = {}
        self.control = {}
        self.control_mtime = None
        self.bad_rows_done = 0
        self.bad_marker_done = 0
        self.disk_full_said = False
        self.write_failure_said = False
        self.log = open(args.request_log, "a", buffering=1) if args.request_log else None
        self.converter = Converter(args.convert_secs)
        self.connect_view = ConnectView(self) if args.connect_view else None
        self.listed, self.listed_scan = listed_devices(args.listed_devices)
        self.open_db(self.new_db_path())
        for i in range(args.autostart):
            port = args.device_port if i == 0 else "%s-%d" % (args.device_port, i + 1)
            self.add_device(self.new_device(port))
        self.write_utils()

    def new_device(self, port):
        a = self.args
        if a.claim_srate:
            return LyingDevice(port, a.channels, a.claim_srate, a.srate, a.chunk, impedance=a.impedance,
                               motion=a.motion)
        return Device(port, a.channels, a.srate, a.chunk, impedance=a.impedance, motion=a.motion)

    # ---- database -----------------------------------------------------------------------------
    def new_db_path(self):
        return os.path.join(self.data_dir, "live_%d_%d.db" % (os.getpid(), self.epoch))

    def open_db(self, path):
        conn = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        conn.execute("PRAGMA journal_mode=WAL")
        old = self.conn
        with self.lock:
            self.conn = conn
            self.db_path = path
            for dev in self.devices.values():
                self.create_device_tables(dev)
            if self.markers_port:
                self.create_marker_tables()
        if old is not None:
            old.close()

    def create_device_tables(self, dev):
        meta = json.dumps({"schema_version": 1, "model": "Synthetic", "manufacturer": "Corvana",
                           "serial_number": dev.port, "sampling_rate": dev.srate,
                           "channels": [{"label": n, "type": ty, "unit": u}
                                        for n, ty, u in zip(dev.names, dev.types, dev.units)]})
        self.conn.execute('CREATE TABLE IF NOT EXISTS "meta_%s" (channels TEXT, channels_type TEXT, '
                          'channels_unit TEXT, sf REAL, id TEXT, metadata TEXT)' % dev.port)
        if not self.conn.execute('SELECT 1 FROM "meta_%s"' % dev.port).fetchone():
            self.conn.execute('INSERT INTO "meta_%s" VALUES (?,?,?,?,?,?)' % dev.port,
                              (",".join(dev.names), ",".join(dev.types),
                               ",".join(dev.units), float(dev.srate),
                               "Synthetic_" + dev.port, meta))
        self.create_data_table(dev.port)

    def create_marker_tables(self):
        self.conn.execute('CREATE TABLE IF NOT EXISTS "meta_%s" (channels TEXT, channels_type TEXT, '
                          'channels_unit TEXT, sf REAL, id TEXT)' % MARKER_ID)
        if not self.conn.execute('SELECT 1 FROM "meta_%s"' % MARKER_ID).fetchone():
            self.conn.execute('INSERT INTO "meta_%s" VALUES (?,?,?,?,?)' % MARKER_ID,
                              ("Marker", "Marker", "n/a", 0.0, MARKER_ID))
        self.create_data_table(MARKER_ID)

    def create_data_table(self, dev_id):
        # Readers resume at "local_clock > ?": the index keeps that from scanning every blob.
        self.conn.execute('CREATE TABLE IF NOT EXISTS "data_%s" (data BLOB, time BLOB, local_clock REAL)' % dev_id)
        self.conn.execute('CREATE INDEX IF NOT EXISTS "idx_data_%s_local_clock" ON "data_%s" (local_clock)'
                          % (dev_id, dev_id))

    def add_device(self, dev):
        with self.lock:
            self.devices[dev.port] = dev
            self.create_device_tables(dev)

    def write_utils(self):
        write_private_json(self.args.utils_json,
                           {"socket_port": self.port, "current_save_file": self.db_path,
                            "pid": os.getpid()})

    # ---- recording (start_recording / stop_recording) ----------------------------------------
    def handle_recording(self, cmd, req):
        if cmd == "stop_recording":
            if self.recording:
                self.recording = False
                self.rotate()  # the recording file is closed; live data goes to a fresh database
            return {"command": cmd, "message": "", "data": {}}
        if "dir" not in req:
            # A bare request: recording into a fresh database beside the live one.
            self.recording = True
            self.rotate()
            return {"command": cmd, "message": "", "data": {"file": self.db_path}}
        ints = {}
        for key in ("subject", "session", "run"):
            v = req.get(key)
            if type(v) is not int or v < 1:
                return {"command": "error", "message": "%s must be an integer >= 1" % key}
            ints[key] = v
        root = req.get("dir")
        if not isinstance(root, str) or not os.path.isabs(root):
            return {"command": "error", "message": "dir must be an absolute path"}
        if not writable_root(root):
            # Tests name folders such as /rec: those recordings go below the data folder instead.
            root = os.path.join(self.data_dir, "recordings", root.lstrip("/"))
        task = req.get("task") if isinstance(req.get("task"), str) else ""
        task = "".join(c for c in task if c.isalnum() or c in "-_.") or ""
        folder = os.path.join(root, "sub-%03d" % ints["subject"], "ses-%03d" % ints["session"])
        name = "subj-%d_ses-S%03d_task-%s_run-%03d_%s_eeg.db" % (
            ints["subject"], ints["session"], task, ints["run"], time.strftime("%Y%m%d_%H%M%S"))
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as e:
            return {"command": "error", "message": "cannot create %s: %s" % (folder, e)}
        with self.lock:
            self.open_db(os.path.join(folder, name))
            self.recording = True
        self.write_utils()
        return {"command": cmd, "message": "", "data": {"file": self.db_path}}

    def rotate(self):
        with self.lock:
            self.epoch += 1
            self.open_db(self.new_db_path())
        self.write_utils()

    # ---- writer -------------------------------------------------------------------------------
    def writer(self):
        while True:
            time.sleep(self.args.write_period)
            ctl = self.control
            if ctl.get("paused"):
                if ctl.get("drop_paused"):
                    with self.lock:
                        for dev in self.devices.values():
                            dev.written = int((time.time() - dev.t0) * dev.sample_rate())
                continue
            if ctl.get("disk_full"):
                if not self.disk_full_said:
                    self.disk_full_said = True
                    print("writer: sqlite3.OperationalError: database or disk is full", file=sys.stderr, flush=True)
                continue
            with self.lock:
                for dev in list(self.devices.values()):
                    due = int((time.time() - dev.t0) * dev.sample_rate())
                    while due - dev.written >= dev.chunk or (due > dev.written and self.args.flush):
                        k = min(dev.chunk, due - dev.written)
                        data, ts = dev.block(dev.written, k)
                        blob = npy_bytes(data)
                        if ctl.get("bad_rows_always") or self.bad_rows_done < int(ctl.get("bad_rows", 0)):
                            self.bad_rows_done += 1
                            blob = b"not an npy blob"
                        if not self.insert_row(dev.port, blob, npy_bytes(ts)):
                            break
                        dev.written += k
                if self.markers_port and self.bad_marker_done < int(ctl.get("bad_marker_rows", 0)):
                    self.bad_marker_done += 1
                    self.conn.execute('INSERT INTO "data_%s" VALUES (?,?,?)' % MARKER_ID,
                                      (b"not an npy blob", npy_bytes(np.array([time.time()])), local_clock()))

    def insert_row(self, table, blob, ts):
        """One sample row; False when the write fails for real (said once), so the writer retries later."""
        try:
            self.conn.execute('INSERT INTO "data_%s" VALUES (?,?,?)' % table, (blob, ts, local_clock()))
            return True
        except sqlite3.OperationalError as e:
            if not self.write_failure_said:
                self.write_failure_said = True
                print("writer: %.3f sqlite3.OperationalError: %s" % (time.time(), e), file=sys.stderr, flush=True)
            return False

    # ---- requests -----------------------------------------------------------------------------
    def runtime_context(self):
        if self.connect_view:
            with self.lock:
                self.connect_view.tick()
        with self.lock:
            info = {p: d.info() for p, d in self.devices.items()}
            if self.markers_port:
                info[MARKER_ID] = {"source_port": MARKER_ID, "name": MARKER_ID, "model": "Marker",
                                   "is_connected": True, "channels": ["Marker"],
                                   "channels_type": ["Marker"], "channels_unit": ["n/a"],
                                   "channels_count": 1, "srate": 0}
            now = time.time()
            data = {
                "current_save_file": self.db_path, "db_epoch": self.epoch,
                "devices": sorted(info.keys()), "warnings": [], "development": True,
                "debug_mode": self.debug_mode, "cvcore_log_path": os.path.join(self.data_dir, "cvcore.log"),
                "devices_info": info, "stopping_devices": list(self.stopping),
                "pending_connections": [], "connection_errors": {},
                "firmware_progress": dict(self.firmware_progress), "firmware_errors": {},
                "bt_scan": {"devices": [{"name": "Corvana ORVEN AB12", "last_seen": 1.5}],
                            "active": True, "scanning": now < self.bt_scanning_until,
                            "paused": False, "error": ""},
            }
        if self.listed:
            data["devices_info"].update(self.listed)
            data["bt_scan"]["devices"] = data["bt_scan"]["devices"] + self.listed_scan
        if self.connect_view:
            with self.lock:
                self.connect_view.runtime_extra(data)
        data.update(self.control.get("runtime_extra", {}))
        injected = self.control.get("inject_devices", {})
        if isinstance(injected, dict) and injected:
            data["devices_info"] = dict(data.get("devices_info", {}), **injected)
            data["devices"] = sorted(set(data.get("devices", [])) | set(injected))
        return data

    def connect_port(self, port):
        with self.lock:
            if port and port not in self.devices:
                self.add_device(self.new_device(port))

    def disconnect_port(self, port):
        with self.lock:
            self.devices.pop(port, None)
            if port == MARKER_ID:
                self.markers_port = None

    def handle(self, req):
        cmd = req.get("command") if isinstance(req, dict) else None
        if cmd == "commands":
            return {"command": "commands", "message": "", "data": schema(self.args.omit)}
        if self.connect_view and cmd != "get_runtime_context":
            with self.lock:
                rep = self.connect_view.handle(cmd, req)
            if rep is not None:
                return rep
        d = {}
        if cmd == "get_runtime_context":
            d = self.runtime_context()
        elif cmd == "get_recording_info":
            d = {"is_recording": self.recording, "file": self.db_path if self.recording else ""}
        elif cmd == "get_plugins":
            d = self.plugins_reply()
        elif cmd == "launch_plugin":
            self.launch_plugin(req)
        elif cmd == "get_user_paths":
            d = {k: os.path.join(self.data_dir, k) for k in
                 ("log_dir", "config_dir", "template_dir", "app_dir", "recordings_dir", "cache_dir")}
        elif cmd == "get_templates":
            fam = req.get("device_type", "")
            d = {"templates": [{"template_name": "%s default" % fam, "device": fam, "templateReadOnly": True,
                                "channels": [], "reference": "", "ground": "", "srate": 250}]}
        elif cmd == "scan_bt":
            self.bt_scanning_until = time.time() + 3
        elif cmd == "connect_device":
            port = req.get("port", "")
            with self.lock:
                if port and port not in self.devices:
                    self.add_device(self.new_device(port))
        elif cmd == "disconnect_device":
            with self.lock:
                port = req.get("port", "")
                self.devices.pop(port, None)
                if port == MARKER_ID:
                    self.markers_port = None
        elif cmd == "get_lsl_streams":
            d = {"streams": [{"name": "SynthLSL", "type": "EEG", "channel_count": 8, "srate": 250}]}
        elif cmd in ("start_recording", "stop_recording"):
            return self.handle_recording(cmd, req)
        elif cmd == "add_marker":
            with self.lock:
                if not self.markers_port:
                    self.markers_port = MARKER_ID
                    self.create_marker_tables()
                self.conn.execute('INSERT INTO "data_%s" VALUES (?,?,?)' % MARKER_ID,
                                  (npy_bytes(np.array([str(req.get("text", ""))])),
                                   npy_bytes(np.array([time.time()])), local_clock()))
            return {"command": cmd, "message": "", "port": MARKER_ID, "data": {}}
        elif cmd == "set_debug_mode":
            self.debug_mode = bool(req.get("enabled"))
            return {"command": cmd, "message": "", "enabled": self.debug_mode, "data": {}}
        elif cmd == "firmware_update":
            self.firmware_progress[req.get("port", "")] = 0
        elif cmd in ("convert_info", "convert_start", "convert_status", "convert_cancel"):
            return self.converter.handle(cmd, req)
        elif cmd in TEMPLATE_FIELDS:
            pass
        else:
            return {"command": "error", "message": "unknown command %r" % (cmd,)}
        return {"command": cmd, "message": "", "data": d}

    # ---- apps -----------------------------------------------------------------------------------
    def plugins_reply(self):
        """The plug-in list: the control file's "plugins" (an empty list too), else a fixed set."""
        plugins = self.control.get("plugins")
        if not isinstance(plugins, list):
            plugins = [dict(p, path=os.path.join(self.data_dir, "app_dir", p["path"])) for p in PLUGINS]
        return {"plugins": plugins}

    def launch_plugin(self, req):
        print(json.dumps({"launch_plugin": {"title": req.get("title"), "device_id": req.get("device_id")}}),
              file=sys.stderr, flush=True)

    def read_control(self):
        path = self.args.control
        if not path:
            return
        try:
            st = os.stat(path)
            m = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            return
        if m == self.control_mtime:
            return
        try:
            with open(path) as f:
                text = f.read()
            ctl = json.loads(text)
            self.control = ctl if isinstance(ctl, dict) else {}
            self.control_mtime = m
            with open(path + ".seen.tmp", "w") as f:
                f.write(text)
            os.replace(path + ".seen.tmp", path + ".seen")
        except (OSError, ValueError):
            pass
        if self.control.get("exit"):
            os._exit(3)

    def serve(self):
        poller = zmq.Poller()
        poller.register(self.sock, zmq.POLLIN)
        while True:
            self.read_control()
            if self.control.get("stall"):
                time.sleep(0.02)
                continue
            if not poller.poll(20):
                continue
            raw = self.sock.recv()
            text = raw.decode("utf-8", "replace")
            try:
                req = json.loads(text)
            except ValueError:
                req = None
            if self.log:
                self.log.write(json.dumps({"t": time.time(), "raw": text}) + "\n")
            cmd = req.get("command") if isinstance(req, dict) else None
            delays = self.control.get("delays")
            delay = delays.get(cmd) if isinstance(delays, dict) else None
            if isinstance(delay, (int, float)) and delay > 0:
                time.sleep(delay)  # the command takes that long; its effect lands with the reply
            late = self.control.get("late_answers")
            late = late.get(cmd) if isinstance(late, dict) else None
            if isinstance(late, (int, float)) and late > 0 and cmd not in self.control.get("errors", {}):
                rep = self.handle(req)  # done on arrival; only its answer is late
                time.sleep(late)
                self.sock.send(json.dumps(rep).encode())
                continue
            if cmd in self.control.get("errors", {}):
                rep = {"command": "error", "message": self.control["errors"][cmd]}
            elif cmd in self.control.get("invalid_json", []):
                self.sock.send(b"{not json")
                continue
            elif cmd in self.control.get("raw_replies", {}):
                self.sock.send(self.control["raw_replies"][cmd].encode())
                continue
            else:
                rep = self.handle(req)
            self.sock.send(json.dumps(rep).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--utils-json", default=os.path.join(os.path.expanduser("~"), ".cache", "cvplexa",
                                                         "log", "utils.json"))
    ap.add_argument("--data-dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--epoch", type=int, default=1)
    ap.add_argument("--channels", type=int, default=8)
    ap.add_argument("--srate", type=float, default=250.0)
    ap.add_argument("--claim-srate", type=float, default=0.0,
                    help="the rate the devices claim, while their samples come at --srate")
    ap.add_argument("--chunk", type=int, default=10, help="samples per database row")
    ap.add_argument("--write-period", type=float, default=0.01)
    ap.add_argument("--flush", action="store_true", help="write partial chunks as soon as due")
    ap.add_argument("--impedance", action="store_true", help="EEG channels carry impedances in kOhm")
    ap.add_argument("--motion", action="store_true", help="add accelerometer and gyroscope channels")
    ap.add_argument("--autostart", type=int, default=1, help="synthetic devices streaming from the start")
    ap.add_argument("--device-port", default="SYNTH-0001")
    ap.add_argument("--omit", action="append", default=[], help="leave a command out of the schema")
    ap.add_argument("--convert-secs", type=float, default=0.5, help="time each converted file takes")
    ap.add_argument("--file-size-limit", type=int, default=0, help="RLIMIT_FSIZE in bytes (0: none)")
    ap.add_argument("--control")
    ap.add_argument("--request-log")
    ap.add_argument("--listed-devices", type=int, default=0,
                    help="that many more devices in devices_info and the scan results")
    ap.add_argument("--connect-view", action="store_true",
                    help="scan results, streams, templates and connect flow for the Connect page")
    args = ap.parse_args()
    if args.file_size_limit > 0:
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (args.file_size_limit, args.file_size_limit))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    be = Backend(args)
    threading.Thread(target=be.writer, daemon=True).start()
    print(json.dumps({"port": be.port, "db": be.db_path}), flush=True)
    be.serve()


if __name__ == "__main__":
    main()
