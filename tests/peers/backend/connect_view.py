"""What the Connect page asks of the backend stand-in (enabled with --connect-view).

Bluetooth scan results that come and go, LSL streams (a few malformed), synthetic generators,
templates of all five families (some read-only) with create/update/delete, connect and disconnect
with their modes and a short pending/stopping phase, firmware offers and progress, and connect errors
by code. The control file can steer it:
  connect_errors   {port: code}: a connect of that port fails with the code
  bt_devices       [{"name", "last_seen"}]: replaces the scan results
  firmware_errors  {port: text}
  connect_delay    seconds a connect stays pending (default 0.6)
  disconnect_delay seconds a disconnect stays in stopping_devices (default 0.6)
"""
import copy
import time

BT_ALWAYS = [{"name": "CV ORVEN 0A1B", "last_seen": 0.8}, {"name": "Corvana ZUNA8 old", "last_seen": 125.0}]
BT_SOMETIMES = {"name": "CV TASKA 7F00", "last_seen": 2.0}  # seen during even 10-s windows only

LSL_STREAMS = [
    {"name": "EEG-Amp", "uid": "lsl-eeg-1", "type": "EEG", "channels_count": 8, "srate": 250},
    {"name": "Motion", "uid": "lsl-imu-2", "type": "Accel", "channels_count": 3, "srate": 62.5},
    {"name": "CorvanaPlexaMarkers", "uid": "lsl-markers", "type": "Markers", "channels_count": 1, "srate": 0},
    {"name": "Broken", "uid": "  "},
    {"uid": "no-name"},
    "not an object",
]


def corvana_template(model, name=None, n=8, read_only=False, **extra):
    labels = ["Fp1", "Fp2", "C3", "C4", "P3", "P4", "O1", "O2", "F3", "F4", "T7", "T8"][:n]
    t = {"template_name": name or "template_" + model, "device": "Corvana", "template": model,
         "channels": labels, "pin": list(range(n)), "active": [True] * n, "bias": [False] * n,
         "gain": [8] * n, "reference": "Fp1", "ground": "Fp2", "srate": 250}
    if read_only:
        t["templateReadOnly"] = True
    t.update(extra)
    return t


def initial_templates():
    ts = [corvana_template(m, read_only=(m == "zuna8")) for m in ("orven", "taska", "pelvo", "korda", "zuna8")]
    ts.append(corvana_template("orven", "template_orven_sleep", n=4, reference="Fz"))
    ts.append(corvana_template("orven", "template_orven_factory", read_only=True))
    ts.append({"template_name": "Alpha generator", "device": "random", "port": "random",
               "channels": ["Fz", "Cz", "Pz", "Oz"], "active": [True, True, True, False],
               "functions": ["sin", "sin", "cos", "random"], "frequency": [10, 10, 12, 1],
               "amplitude": [50, 50, 40, 0], "phase": [0, 90, 0, 0]})
    ts.append({"template_name": "Noise", "device": "random", "port": "gen_noise", "channels": ["A", "B"],
               "active": [True, True], "functions": ["random", "random"], "frequency": [1, 1],
               "amplitude": [10, 10], "phase": [0, 0], "templateReadOnly": True})
    ts.append({"template_name": "template_lsl", "device": "LSL", "templateReadOnly": True})
    ts.append({"template_name": "template_file", "device": "File", "templateReadOnly": True})
    ts.append({"template_name": "template_filestream", "device": "FileStream", "speed": 1.0})
    return {t["template_name"]: t for t in ts}


class ConnectView:
    def __init__(self, backend):
        self.be = backend
        self.templates = initial_templates()
        self.modes = {}          # port -> connect request
        self.pending = {}        # port -> (due time, request)
        self.stopping = {}       # port -> due time
        self.conn_errors = {}    # port -> code (reported until the next connect of the port)
        self.fw_progress = {}    # port -> percent

    def ctl(self, key, default):
        return self.be.control.get(key, default)

    # ---- runtime context ----------------------------------------------------------------------
    def bt_devices(self):
        devs = self.ctl("bt_devices", None)
        if devs is None:
            devs = list(BT_ALWAYS)
            if int(time.time() // 10) % 2 == 0:
                devs.append(BT_SOMETIMES)
        return devs

    def tick(self):
        now = time.time()
        for port, (due, req) in list(self.pending.items()):
            if now >= due:
                del self.pending[port]
                self.finish_connect(port, req)
        for port, due in list(self.stopping.items()):
            if now >= due:
                del self.stopping[port]
        for port in list(self.fw_progress):
            if self.fw_progress[port] < 100:
                self.fw_progress[port] = min(100, self.fw_progress[port] + 20)

    def device_record(self, port, info):
        req = self.modes.get(port)
        if not req:
            return info
        rec = dict(info)
        rec["name"] = port
        rec["template_name"] = req.get("template_name", "")
        rec["device_type"] = req.get("device_type", "")
        rec["test_signal"] = bool(req.get("test_signal"))
        if req.get("impedance_mode"):
            rec["channels_unit"] = ["kOhm"] * len(rec.get("channels", []))
        if req.get("device_type") == "Corvana":
            rec["model"] = port
            rec["device_model_variant"] = "ZUNA8" if "zuna8" in port.lower() else "PELVO"
            rec["device_firmware_str"] = "1.0.0"
            rec["device_firmware"] = "1.0.0"
            rec["battery_level"] = 61
        if req.get("device_type") == "LSL":
            rec["type"] = "EEG"
        tpl = self.templates.get(req.get("template_name", ""))
        if tpl is not None:
            rec["source_template_name"] = tpl["template_name"]
        return rec

    def runtime_extra(self, data):
        info = data["devices_info"]
        for port in list(info):
            info[port] = self.device_record(port, info[port])
        data["pending_connections"] = sorted(self.pending)
        data["connection_errors"] = dict(self.conn_errors)
        data["stopping_devices"] = sorted(set(data.get("stopping_devices", [])) | set(self.stopping))
        data["firmware_progress"] = dict(self.fw_progress)
        data["firmware_errors"] = dict(self.ctl("firmware_errors", {}))
        bt = data["bt_scan"]
        bt["devices"] = [d for d in self.bt_devices() if d["name"] not in info and d["name"] not in self.pending]
        bt["paused"] = any("cv " in p.lower() or "corvana" in p.lower() for p in info)

    # ---- commands -----------------------------------------------------------------------------
    def handle(self, cmd, req):
        h = getattr(self, "on_" + (cmd or ""), None)
        return h(req) if h else None

    def reply(self, cmd, data=None, message=""):
        return {"command": cmd, "message": message, "data": data if data is not None else {}}

    def error(self, message):
        return {"command": "error", "message": message}

    def on_get_templates(self, req):
        fam = req.get("device_type", "")
        return self.reply("get_templates", {"templates": [copy.deepcopy(t) for t in self.templates.values()
                                                           if t.get("device") == fam]})

    def on_create_template(self, req):
        t = req.get("template")
        if not isinstance(t, dict) or not isinstance(t.get("template_name"), str) or not t["template_name"]:
            return self.error("template needs a template_name")
        if t["template_name"] in self.templates:
            return self.error("template %s already exists" % t["template_name"])
        t = copy.deepcopy(t)
        t.pop("templateReadOnly", None)
        self.templates[t["template_name"]] = t
        return self.reply("create_template")

    def refusal(self, name):
        """The error reply for a template that is missing or read-only; None for one that may change."""
        old = self.templates.get(name)
        if old is None:
            return self.error("no template %s" % name)
        if old.get("templateReadOnly"):
            return self.error("template %s is read-only" % name)
        return None

    def on_update_template(self, req):
        name = req.get("template_name", "")
        refused = self.refusal(name)
        if refused:
            return refused
        t = req.get("template")
        if not isinstance(t, dict):
            return self.error("template must be an object")
        self.templates[name] = copy.deepcopy(t)
        return self.reply("update_template")

    def on_delete_template(self, req):
        name = req.get("template_name", "")
        refused = self.refusal(name)
        if refused:
            return refused
        del self.templates[name]
        return self.reply("delete_template")

    def on_get_lsl_streams(self, req):
        return self.reply("get_lsl_streams", {"streams": copy.deepcopy(LSL_STREAMS)})

    def on_connect_device(self, req):
        port = req.get("port", "")
        if not port:
            return self.error("connect_device needs a port")
        self.conn_errors.pop(port, None)
        code = self.ctl("connect_errors", {}).get(port)
        if code is not None:
            self.conn_errors[port] = code
            return self.reply("connect_device")
        self.pending[port] = (time.time() + float(self.ctl("connect_delay", 0.6)), dict(req))
        return self.reply("connect_device")

    def finish_connect(self, port, req):
        self.modes[port] = req
        self.be.connect_port(port)

    def on_disconnect_device(self, req):
        port = req.get("port", "")
        self.be.disconnect_port(port)
        self.modes.pop(port, None)
        self.stopping[port] = time.time() + float(self.ctl("disconnect_delay", 0.6))
        return self.reply("disconnect_device")

    def on_firmware_update(self, req):
        self.fw_progress[req.get("port", "")] = 0
        return self.reply("firmware_update")
