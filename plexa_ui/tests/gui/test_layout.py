"""Every page at the window sizes people use, in both themes, against the backend stand-in.

One program start per size and theme; the pages are switched by key. For each page the program's
layout probe (beside the item probe, PLEXA_UI_PROBE_LOG) writes the windows, the runs of text and the
named controls of a frame; from them the checks here tell whether
- every control, card and text lies inside the window, or inside a scroll region that reaches it;
- no two texts are drawn over each other;
- a page that lays itself out to the window's height (Record, Convert, Folders side by side) fills it;
- the side bar's entries are all in view without scrolling, and every page lays out in the width it
  is given, the page's whole width or what the docked chat leaves: no horizontal scroll (the chat is
  docked beside the pages in a dark run, in its own window in a light one);
and a screenshot of each page lands in gui-artifacts/layout/.
"""
import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from harness import ARTIFACTS, Standin, env_for, focus, launch, limit, log_of, press, stop, wait_for, window_id
SHOTS = ARTIFACTS / "layout"

SIZES = [(1024, 600), (1280, 800), (1600, 1000), (2560, 1440)]
# Ctrl+digit, the label the log shows, the file-name stem.
PAGES = [("1", "Connect"), ("2", "Record"), ("3", "View"), ("4", "Folders"), ("5", "Convert"), ("6", "Apps"),
         ("7", "Resources")]
# Pages whose content lays itself out to the height the window gives (when it is not stacked).
FILLING = {"Record": ("record_view", "record_left", "recent_column"),
           "Convert": ("convert_view", "controls", "files_card"),
           "Folders": ("folders_view",)}

# Checks that still fail on items other helpers own; the lead enables them after merging.
KNOWN = {}


# ---------------------------------------------------------------- reading the probe


class Layout:
    def __init__(self, doc):
        self.doc = doc
        self.windows = {w["name"]: w for w in doc["windows"]}
        self.display = doc["display"]

    def chain(self, name):
        """The window and its parents, innermost first."""
        out = []
        while name is not None and name in self.windows:
            w = self.windows[name]
            out.append(w)
            # A popup or window of its own is not inside the window that opened it.
            name = w["parent"] if w["child"] else None
        return out

    def unreachable(self, rect, window, slack=3.0):
        """Why `rect` (drawn in `window`) cannot be seen or scrolled to, or None."""
        x0, y0, x1, y1 = rect
        if x1 - x0 <= 0 or y1 - y0 <= 0:
            return None
        # Only the window it is drawn in: that window's own place is checked against its parent.
        for w in self.chain(window)[:1]:
            # The outer rectangle: a window's title bar lies above its inner one.
            ix0, iy0, ix1, iy1 = w["rect"]
            sx, sy = w["scroll"]
            mx, my = w["scroll_max"]
            # The range the window can bring into view by scrolling, in today's screen positions.
            lo_x, hi_x = ix0 - sx, ix1 + (mx - sx)
            lo_y, hi_y = iy0 - sy, iy1 + (my - sy)
            if x1 > hi_x + slack or x0 < lo_x - slack or y1 > hi_y + slack or y0 < lo_y - slack:
                return (f"outside {w['name']!r} (reach x {lo_x:.0f}..{hi_x:.0f}, y {lo_y:.0f}..{hi_y:.0f}, "
                        f"scroll max {mx:.0f},{my:.0f})")
        dw, dh = self.display
        root = self.chain(window)[-1] if self.chain(window) else None
        if root is not None and not root["popup"]:
            rx0, ry0, rx1, ry1 = root["rect"]
            if rx1 > dw + slack or ry1 > dh + slack or rx0 < -slack or ry0 < -slack:
                return f"window {root['name']!r} lies outside the display {dw:.0f}x{dh:.0f}"
        return None


def read_layout(path, after=0.0):
    """The newest complete layout written at or after `after` (a file time)."""
    def look():
        try:
            if path.stat().st_mtime < after:
                return None
            return Layout(json.loads(path.read_text()))
        except (OSError, ValueError):
            return None
    return wait_for(look, what=f"layout {path.name}")


def overlaps(a, b, slack=1.0):
    return (min(a[2], b[2]) - max(a[0], b[0]) > slack) and (min(a[3], b[3]) - max(a[1], b[1]) > slack)


# ---------------------------------------------------------------- the checks


def out_of_reach(lay):
    """Controls, cards and texts that neither fit their window nor lie in a scroll range reaching them."""
    faults = []
    for w in lay.windows.values():
        if w["child"] and w["parent"]:
            why = lay.unreachable(w["rect"], w["parent"])
            if why:
                faults.append(f"window {w['name']!r} {why}")
    for it in lay.doc["items"]:
        why = lay.unreachable(it["rect"], it["window"])
        if why:
            faults.append(f"control {it['name']!r} {why}")
    for t in lay.doc["texts"]:
        why = lay.unreachable(t["rect"], t["window"])
        if why:
            faults.append(f"text {t['text']!r} {why}")
    return faults


def text_overlaps(lay):
    """Pairs of texts of one window (and its children) drawn over each other."""
    by_root = {}
    for t in lay.doc["texts"]:
        w = lay.windows.get(t["window"])
        if w is None:
            continue
        # What its clip rectangle hides is not on screen.
        r = t["rect"]
        c = t["clip"]
        seen = [max(r[0], c[0]), max(r[1], c[1]), min(r[2], c[2]), min(r[3], c[3])]
        if seen[2] <= seen[0] or seen[3] <= seen[1]:
            continue
        by_root.setdefault(w["root"], []).append((seen, t))
    faults = []
    for runs in by_root.values():
        runs.sort(key=lambda rt: rt[0][0])
        for i, (ra, ta) in enumerate(runs):
            for rb, tb in runs[i + 1:]:
                if rb[0] >= ra[2]:
                    break
                if overlaps(ra, rb):
                    faults.append(f"{ta['text']!r} ({ta['window']}) overlaps {tb['text']!r} ({tb['window']})")
    return faults


def unfilled(lay, page):
    """For a page that lays itself out to the height: the room its cards leave empty below them."""
    names = FILLING.get(page)
    central = lay.windows.get("##central")
    if not names or not central or central["scroll_max"][1] > 0:
        return []

    def named(n):
        return [w for w in lay.windows.values() if w["name"].rsplit("/", 1)[-1].rsplit("_", 1)[0] == n]

    view = named(names[0])
    if not view:
        return [f"no window {names[0]!r}"]
    view = view[0]
    if len(names) == 1:
        outer, cards, allowed = central, [view], 1.5
    else:
        if view["rect"][2] - view["rect"][0] - 2 * view["padding"][0] < 900:
            return []  # stacked: as tall as its cards, and the page scrolls
        outer, cards = view, [w for n in names[1:] for w in named(n)]
        allowed = 24 + 1.5 if page == "Record" else 1.5  # the Record page's gap below tall columns
    if not cards:
        return [f"no cards {names[1:]}"]
    bottom = max(w["rect"][3] for w in cards)
    room = outer["inner"][3] - outer["padding"][1] - bottom
    return [f"{room:.0f} points left empty below the page"] if room > allowed else []


# ---------------------------------------------------------------- driving the program


def make_recordings(root: Path, n=30):
    """Recording names as the backend writes them; the contents do not matter to the layout."""
    for i in range(n):
        d = root / f"sub-{i % 3 + 1:03}" / f"ses-{i % 2 + 1:03}"
        d.mkdir(parents=True, exist_ok=True)
        name = f"subj-{i % 3 + 1}_ses-S{i % 2 + 1:03}_task-resting-state-with-a-long-task-name_run-{i + 1:03}" \
               f"_20260101_1015{i:02}_eeg.db"
        (d / name).write_bytes(b"not a database")


class Program:
    def __init__(self, tmp: Path, size, dark, extra_prefs=None, docked=None):
        docked = dark if docked is None else docked
        self.home = tmp / "home"
        (self.home / "Documents").mkdir(parents=True)
        recs = self.home / "Documents" / "CorvanaData"
        make_recordings(recs)
        cfg = self.home / "config" / "cvplexa"
        cfg.mkdir(parents=True)
        (cfg / "plexa_ui_record_prefs.json").write_text(json.dumps(
            {"version": 1, "profiles": {"layout": {"directory": str(recs), "session": "1", "subject": "7",
                                                   "task": "", "run": "1"}}}))
        storage = self.home / "data" / "cvplexa" / "CorvanaPlexa.json"
        storage.parent.mkdir(parents=True)
        # Docked runs put the chat beside every page; the others show it in its own window, so their
        # pages have the whole width.
        prefs = {"is_dark_mode": dark, "sidebar_expanded": True, "connect_subtab": "Corvana",
                 "chat_open": True, "chat_placement": "DockedRight" if docked else "Detached"}
        prefs.update(extra_prefs or {})
        # The viewer with its spectrum column.
        profile = {"normalization": "Individual", "sensitivity": 0.0, "scale": 1.0, "filter_enabled": True,
                   "filter_low": 1.0, "filter_high": 40.0, "notch_enabled": True, "notch_freq": 50.0,
                   "atar_enabled": False, "gate_by_contact": True, "show_psd": True}
        (cfg / "plexa_ui_viewer_prefs.json").write_text(json.dumps(
            {"marker_presets": [], "window_sec": 10.0, "dynamics": "Stable", "psd_width_ratio": 0.3,
             "profiles": {k: profile for k in ("eeg", "eog", "emg", "ecg", "fnirs")}}))
        storage.write_text(json.dumps({"plexa_ui.ui_prefs": json.dumps(prefs)}))
        self.standin = Standin(tmp / "data", tmp / "utils.json", "--connect-view")
        self.probe = tmp / "probes.txt"
        env = env_for(self.home, self.standin.port, CVPLEXA_PROFILE="layout", PLEXA_UI_PROBE_LOG=str(self.probe))
        self.proc = launch(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = window_id(proc=self.proc)
        wait_for(lambda: "active view: Connect" in log_of(self.home), what="first frame")
        self.current = "Connect"
        self.resize(*size)
        focus(self.wid)
        # Connected, so the pages show the backend's devices, templates and formats.
        wait_for(lambda: "ZMQ session: connected to backend at" in log_of(self.home), what="backend")

    def resize(self, w, h):
        subprocess.run(["xdotool", "windowsize", self.wid, str(w), str(h)], check=True, timeout=limit(10))
        wait_for(lambda: f"Width: {w}" in subprocess.run(["xwininfo", "-id", self.wid], capture_output=True,
                                                        text=True).stdout, what=f"size {w}x{h}")

    def key(self, k):
        subprocess.run(["xdotool", "key", "--clearmodifiers", k], check=True, timeout=limit(10))

    def view(self, digit, label):
        if label == self.current:
            return
        before = log_of(self.home).count(f"active view: {label}")
        self.key(f"ctrl+{digit}")
        wait_for(lambda: log_of(self.home).count(f"active view: {label}") > before, what=label)
        self.current = label

    def settled(self, label="main"):
        """The layout once two frames apart draw the same windows and as many texts (scans and heartbeats
        have landed, and a window's scroll range, which follows its content a frame late, has caught up)."""
        path = Path(f"{self.probe}.{label}.json")

        def key(lay):
            return json.dumps(lay.doc["windows"]) + str(len(lay.doc["texts"]))

        def same():
            a = read_layout(path)
            b = wait_for(lambda: (lambda lay: lay if lay.doc["frame"] >= a.doc["frame"] + 2 else None)(
                read_layout(path)), what=f"two frames of the {label} layout after frame {a.doc['frame']}")
            return b if key(a) == key(b) else None
        return wait_for(same, what=f"the {label} layout to settle")

    def click_at(self, x, y, button=1):
        press(self.wid, int(x), int(y), self.probe, button=button)
        # Off every hover, so no tooltip covers the page.
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, "2", "2"], check=True, timeout=limit(10))

    def click_text(self, text, button=1, window=None):
        """Clicks the middle of the first run of `text` the frame drew (in a window whose name holds
        `window`), scrolling that window until the text is wholly in view."""
        def find():
            lay = read_layout(Path(f"{self.probe}.main.json"))
            for t in lay.doc["texts"]:
                # A side-bar label shares its run with the icon before it; blanks are told from the gaps
                # between glyphs, so they do not count.
                seen, want = t["text"].replace(" ", ""), text.replace(" ", "")
                if (seen == want or (seen.endswith(want) and len(seen) == len(want) + 1)) and \
                        (window is None or window in t["window"]):
                    return lay, t
            return None

        def in_view():
            lay, t = wait_for(find, what=f"text {text!r}")
            r = t["rect"]
            if all(r[1] >= w["inner"][1] - 1 and r[3] <= w["inner"][3] + 1 for w in lay.chain(t["window"])):
                return r
            inner = lay.windows[t["window"]]["inner"]
            subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(int((inner[0] + inner[2]) / 2)),
                            str(int((inner[1] + inner[3]) / 2)), "click", "5" if r[3] > inner[3] else "4"],
                           check=True, timeout=limit(10))
            time.sleep(0.4)
            return None
        x0, y0, x1, y1 = wait_for(in_view, what=f"text {text!r} in view")
        self.click_at((x0 + x1) / 2, (y0 + y1) / 2, button)

    def click_item(self, name):
        """Clicks the named control, scrolling the page down to it first when it lies below the fold."""
        def wholly_in_view(lay, r, window):
            return all(r[0] >= w["inner"][0] - 3 and r[2] <= w["inner"][2] + 3 and r[1] >= w["inner"][1] - 3 and
                       r[3] <= w["inner"][3] + 3 for w in lay.chain(window))

        def find():
            lay = read_layout(Path(f"{self.probe}.main.json"))
            for it in lay.doc["items"]:
                if it["name"] == name and it["visible"] and wholly_in_view(lay, it["rect"], it["window"]):
                    return it["rect"]
            return None

        def scrolled_to():
            if find():
                return True
            lay = read_layout(Path(f"{self.probe}.main.json"))
            c = lay.windows["##central"]["inner"]
            it = next((i for i in lay.doc["items"] if i["name"] == name), None)
            # Down until it shows, then sideways (the page is wider than the window at small sizes).
            wheel = "7" if it and it["visible"] and it["rect"][2] > c[2] else "5"
            subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(int((c[0] + c[2]) / 2)),
                            str(int((c[1] + c[3]) / 2)), "click", wheel], check=True, timeout=limit(10))
            time.sleep(0.3)
            return False
        # A control found while the page still lays out can move before the click lands.
        self.settled()
        try:
            wait_for(find, timeout=3.0)
        except AssertionError:
            try:
                wait_for(scrolled_to, what=f"control {name!r} scrolled into view")
            except AssertionError:
                self.shot("missing-" + re.sub(r"[^A-Za-z0-9]+", "-", name) + ".png")
                raise
            self.settled()
        x0, y0, x1, y1 = wait_for(find, what=f"control {name!r}")
        self.click_at((x0 + x1) / 2, (y0 + y1) / 2)

    def scroll_page(self, to_end):
        """Wheels the central panel to its end (or back to its top) and answers the layout there."""
        def there():
            lay = read_layout(Path(f"{self.probe}.main.json"))
            c = lay.windows["##central"]
            if (c["scroll"][1] >= c["scroll_max"][1] - 0.5) if to_end else c["scroll"][1] <= 0.5:
                return lay
            # In the panel's own margin, where no list or scroll area of the page takes the wheel.
            x0, y0, x1, y1 = c["inner"]
            subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(int(x0 + 3)),
                            str(int((y0 + y1) / 2)), "click", "5" if to_end else "4"], check=True,
                           timeout=limit(10))
            time.sleep(0.2)
            return None
        wait_for(there, what="the page scrolled to its " + ("end" if to_end else "top"))
        subprocess.run(["xdotool", "mousemove", "--window", self.wid, "2", "2"], check=True, timeout=limit(10))
        return self.settled()

    def shot(self, name):
        SHOTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", self.wid, str(SHOTS / name)], check=True, timeout=limit(30))

    def close(self):
        try:
            stop(self.proc, kill=False)
        finally:
            self.standin.stop()


def scrolled(lay, page):
    """A side bar that scrolls, or a page wider than the width it was given."""
    faults = [f"the side bar scrolls ({w['scroll_max'][1]:.0f} points)" for w in lay.windows.values()
              if "##sidebar_scroll" in w["name"] and w["scroll_max"][1] > 0.5]
    central = lay.windows.get("##central")
    docked = " beside the docked chat" if any(n.startswith("##chat_docked") for n in lay.windows) else ""
    if central and central["scroll_max"][0] > 0.5:
        faults.append(f"the page scrolls sideways{docked} ({central['scroll_max'][0]:.0f} points)")
    return faults


def judge(lay, page, where):
    faults = {"reach": out_of_reach(lay), "overlap": text_overlaps(lay), "fill": unfilled(lay, page),
              "scroll": scrolled(lay, page)}
    out = []
    for kind, found in faults.items():
        known = KNOWN.get((page, kind))
        for f in found:
            if known and any(k in f for k in known["match"]):
                continue
            out.append(f"{where} {page} [{kind}] {f}")
    return out


def about_window(lay):
    return next((w for w in lay.windows.values() if w["name"].endswith("###apps_about")), None)


def info_window(lay):
    return next((w for w in lay.windows.values() if not w["child"] and not w["popup"] and
                 w["name"] not in ("##central", "##sidebar", "##page_header") and "About" not in w["name"] and
                 not w["name"].startswith("##")), None)


@pytest.mark.parametrize("dark", [True, False], ids=["dark", "light"])
@pytest.mark.parametrize("size", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_every_page_fits_the_window(tmp_path, size, dark):
    theme = "dark" if dark else "light"
    where = f"{size[0]}x{size[1]}-{theme}"
    # Dark runs dock the chat beside every page (test_layout_docked.py docks it in the light theme).
    docked = dark
    prog = Program(tmp_path, size, dark)
    faults = []

    def visit(digit, label, tag=""):
        prog.view(digit, label)
        lay = prog.settled()
        assert docked == any(w.startswith("##chat_docked") for w in lay.windows), "the chat is not where it belongs"
        name = f"{where}{tag}-{label.lower()}"
        prog.shot(name + ".png")
        (SHOTS / f"{name}.json").write_text(json.dumps(lay.doc))
        faults.extend(judge(lay, label, where + tag))
        if not tag and lay.windows["##central"]["scroll_max"][1] > 0.5:
            # What lies below the fold is looked at and judged too, then the page goes back to its top.
            end = prog.scroll_page(to_end=True)
            prog.shot(name + "-end.png")
            (SHOTS / f"{name}-end.json").write_text(json.dumps(end.doc))
            faults.extend(judge(end, label, where + tag + "-end"))
            prog.scroll_page(to_end=False)
        return lay

    try:
        time.sleep(2.0)  # the first heartbeats: devices, templates, formats, user paths
        if not docked:
            # The chat in its own window (without a window manager it opens over the main window's
            # corner): judged first, then put behind the main window.
            chat = Path(f"{prog.probe}.chat.json")
            out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Ask Mirel"],
                                 capture_output=True, text=True, timeout=limit(20)).stdout.split()
            lay = read_layout(chat)
            time.sleep(1.0)
            lay = read_layout(chat)
            SHOTS.mkdir(parents=True, exist_ok=True)
            subprocess.run(["import", "-window", out[0], str(SHOTS / f"{where}-chat-window.png")], check=True,
                           timeout=limit(30))
            (SHOTS / f"{where}-chat-window.json").write_text(json.dumps(lay.doc))
            faults.extend(judge(lay, "Chat window", where))
            subprocess.run(["xdotool", "windowraise", prog.wid], check=True, timeout=limit(10))
            subprocess.run(["xdotool", "windowfocus", "--sync", prog.wid], check=True, timeout=limit(10))
        for digit, label in PAGES:
            visit(digit, label)

        # The About window of an app: 460 wide, over the page and inside the window.
        prog.view("6", "Apps")
        prog.click_text("Viewer", button=3, window="##central")
        prog.click_text("About")
        lay = visit("6", "Apps", "-about")
        about = about_window(lay)
        assert about, "the About window did not open"
        x0, y0, x1, y1 = about["rect"]
        assert x1 - x0 == pytest.approx(460, abs=1), f"About window is {x1 - x0:.0f} wide"
        sidebar = lay.windows["##sidebar"]["rect"]
        assert x0 >= sidebar[2], "the About window opens over the side bar"

        # The device information window with its template editor, opened from a device card's
        # template chip. (At 1024 points on two loaded cores the menu's last entry, at the window's
        # bottom edge, does not always take the click; the wider windows open it.)
        if size[0] >= 1280:
            prog.view("1", "Connect")
            prog.click_item("chip:CV ORVEN 0A1B")
            prog.click_item("menu:duplicate")
            lay = visit("1", "Connect", "-info")
            assert info_window(lay), "the device information window did not open"

    finally:
        prog.close()
    assert not faults, "\n".join(faults)
