"""The shell's shortcuts on the View page write nothing into the recording: with a marker preset on every
key a shortcut uses, none of them sends add_marker to the backend stand-in; the preset's own key does."""
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from harness import App, Standin, env_for, wait_for  # noqa: E402
from probes import Probes  # noqa: E402

SHORTCUT_KEYS = ["B", "D", "T"] + [str(d) for d in range(1, 8)]
SHORTCUTS = (["ctrl+b", "ctrl+b"] + [k for d in range(1, 8) for k in (f"ctrl+{d}", "ctrl+3")] +
             ["ctrl+shift+d", "ctrl+shift+d", "ctrl+shift+t", "ctrl+shift+t", "ctrl+alt+d", "ctrl+alt+d"])


def markers_sent(log: Path):
    out = []
    for line in log.read_text().splitlines() if log.exists() else []:
        try:
            req = json.loads(json.loads(line)["raw"])
        except (ValueError, KeyError):
            continue
        if isinstance(req, dict) and req.get("command") == "add_marker":
            out.append(req.get("text"))
    return out


def viewer_with_presets(tmp_path: Path, presets):
    """The app on View with these marker presets, against a stand-in that logs every request."""
    prefs = tmp_path / "config" / "cvplexa" / "plexa_ui_viewer_prefs.json"
    prefs.parent.mkdir(parents=True)
    prefs.write_text(json.dumps({"marker_presets": presets}))
    log = tmp_path / "requests.jsonl"
    backend = Standin(tmp_path / "standin", tmp_path / ".cache" / "cvplexa" / "log" / "utils.json", "--channels", "8",
                      "--srate", "250", "--request-log", log)
    app = App(tmp_path, env_for(tmp_path, port=None), probes=Probes(tmp_path / "probes.txt"), backend=backend)
    return app, log


def test_no_shell_shortcut_sends_a_marker(tmp_path):
    presets = [{"text": "Marker", "keybinding": "M", "color": None}]
    presets += [{"text": f"on {k}", "keybinding": k, "color": None} for k in SHORTCUT_KEYS]
    app, log = viewer_with_presets(tmp_path, presets)
    try:
        app.view("3", "View")
        app.key(*SHORTCUTS)
        # The preset's own key, unmodified, after them: keys are taken in order, so once its marker
        # arrives every shortcut before it has been handled.
        app.key("b")
        wait_for(lambda: markers_sent(log), what="the marker of the unmodified key")
        assert markers_sent(log) == ["on B"]
    finally:
        assert app.close() == 0


def test_modifiers_do_not_change_a_marker_key(tmp_path):
    """M with Shift held sends the same marker as M alone; a modified key no shell shortcut has sends its
    preset too, while the shell's own (Ctrl+B) still sends none."""
    app, log = viewer_with_presets(tmp_path, [{"text": "Marker", "keybinding": "M", "color": None},
                                              {"text": "note", "keybinding": "N", "color": None},
                                              {"text": "on B", "keybinding": "B", "color": None}])
    try:
        app.view("3", "View")
        app.key("shift+m", "ctrl+b", "ctrl+b", "ctrl+n", "m")
        wait_for(lambda: len(markers_sent(log)) >= 3, what="the three markers")
        assert markers_sent(log) == ["Marker", "note", "Marker"]
    finally:
        assert app.close() == 0
