"""Click targets from the rectangles the program writes to PLEXA_UI_PROBE_LOG, not fixed points."""
import json
import time
from pathlib import Path

from harness import press, run, wait_for


def press_at(wid, x, y, probe_log=None):
    """Presses and releases over (x, y) of the window (see harness.press)."""
    press(wid, x, y, probe_log)


class Probes:
    def __init__(self, path: Path):
        self.path = path
        self.wid = None  # set once the window is known
        self.label = "main"  # the GUI context drawing that window (see layout_probe)

    def rects(self):
        """The newest rectangle (x0, y0, x1, y1) of every control the program has drawn."""
        out = {}
        if self.path.exists():
            for line in self.path.read_text().splitlines():
                parts = line.rsplit(" ", 4)  # names may hold blanks; the four numbers do not
                if len(parts) == 5:
                    out[parts[0]] = tuple(float(v) for v in parts[1:])
        return out

    def layout(self, label="main"):
        """The newest frame's layout of the `label` context (see layout_probe), or None before one."""
        try:
            return json.loads(Path(f"{self.path}.{label}.json").read_text())
        except (OSError, ValueError):
            return None

    def shown(self, name, label="main"):
        """Whether the newest frame drew the named control (visible or scrolled away)."""
        doc = self.layout(label)
        return doc is not None and any(it["name"] == name for it in doc["items"])

    def settled(self, label="main"):
        """The layout once two frames a moment apart draw the same windows, texts and controls."""
        def same():
            a = self.layout(label)
            time.sleep(0.3)
            b = self.layout(label)
            keep = ("display", "windows", "texts", "items")
            return b if a and b and all(a[k] == b[k] for k in keep) else None
        return wait_for(same, what=f"the {label} layout to settle")

    def under(self, name, x, y):
        """Whether the named control was last drawn over (x, y) of the window."""
        r = self.rects().get(name)
        return r is not None and r[0] <= x <= r[2] and r[1] <= y <= r[3]

    def target(self, name):
        """Centre of the named control, once it has been drawn with a non-empty size."""
        def look():
            r = self.rects().get(name)
            return r if r and r[2] > r[0] and r[3] > r[1] else None
        x0, y0, x1, y1 = wait_for(look, what="control " + name)
        return int((x0 + x1) / 2), int((y0 + y1) / 2)

    def click(self, name, rest=(5, 790)):
        """Presses and releases over the control, then parks the pointer at `rest` (off every hover). A
        control that moved before the press (a line that showed up above it) is aimed at again."""
        for _ in range(5):
            x, y = self.target(name)
            if press(self.wid, x, y, self.path, self.label, still_there=lambda: self.under(name, x, y)):
                break
        else:
            raise AssertionError(f"control {name} kept moving away from the pointer")
        if rest:
            run(["xdotool", "mousemove", "--window", self.wid, str(rest[0]), str(rest[1])], check=True)
