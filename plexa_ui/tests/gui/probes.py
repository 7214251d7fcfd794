"""Click targets from the rectangles the program writes to PLEXA_UI_PROBE_LOG, not fixed points."""
import subprocess
import time
from pathlib import Path

from harness import wait_for


def press_at(wid, x, y, settle=0.8):
    """Presses and releases over (x, y) of the window in separate frames, then lets `settle` seconds pass."""
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y)], check=True, timeout=10)
    time.sleep(0.3)
    subprocess.run(["xdotool", "mousedown", "1"], check=True, timeout=10)
    time.sleep(0.15)
    subprocess.run(["xdotool", "mouseup", "1"], check=True, timeout=10)
    time.sleep(settle)


class Probes:
    def __init__(self, path: Path):
        self.path = path
        self.wid = None  # set once the window is known

    def rects(self):
        """The newest rectangle (x0, y0, x1, y1) of every control the program has drawn."""
        out = {}
        if self.path.exists():
            for line in self.path.read_text().splitlines():
                parts = line.rsplit(" ", 4)  # names may hold blanks; the four numbers do not
                if len(parts) == 5:
                    out[parts[0]] = tuple(float(v) for v in parts[1:])
        return out

    def target(self, name):
        """Centre of the named control, once it has been drawn with a non-empty size."""
        def look():
            r = self.rects().get(name)
            return r if r and r[2] > r[0] and r[3] > r[1] else None
        x0, y0, x1, y1 = wait_for(look, what="control " + name)
        return int((x0 + x1) / 2), int((y0 + y1) / 2)

    def click(self, name, rest=(5, 790)):
        """Presses and releases over the control, then parks the pointer at `rest` (off every hover)."""
        x, y = self.target(name)
        press_at(self.wid, x, y, settle=0.3)
        if rest:
            subprocess.run(["xdotool", "mousemove", "--window", self.wid, str(rest[0]), str(rest[1])], check=True,
                           timeout=10)
