"""A stream that lies about its rate and one that stops for a while, against the backend stand-in: the
header says what the stamps show beside what the stream claims, the window is cut and filtered at the
stamps' rate, and the live readings stay true after a 17 s stop (they read up to 36 % high for ~10 s).
Driven at 1024x600 and 1280x800 in both themes; screenshots are kept as artifacts."""
import re
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from test_viewer_readings import (SIZES, ptp_readings, redrawn, resume_the_samples, status_line,  # noqa: E402
                                  stop_the_samples, tag_of, viewing_at, wait_for_traces)
from test_viewer import wait_for  # noqa: E402


def readings(s):
    """The PTP readings of the channels and the seconds elapsed the header shows, from one redraw."""
    probes = redrawn(s, settle=0.5)
    line = status_line(probes) or ""
    m = re.search(r"(\d+):(\d\d) elapsed", line)
    return ptp_readings(probes), (int(m.group(1)) * 60 + int(m.group(2))) if m else None


def true_readings(ptp, want=40.0, within=0.02):
    return len(ptp) >= 8 and all(abs(v - want) <= within * want for v in ptp.values())


def wait_for_true_readings(s):
    return wait_for(lambda: (lambda p: p if true_readings(p) else None)(readings(s)[0]),
                    what="a true PTP reading of each channel")


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_claimed_rate_is_named_and_the_stamps_rate_used(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, standin_args=("--srate", "125", "--claim-srate", "250")) as s:
        wait_for_traces(s, f"lying_{tag}_wait.png")
        line = wait_for(lambda: (status_line(redrawn(s, settle=0.5)) or "").find("stamps run at") >= 0 or None,
                        what="the header to name both rates")
        probes = redrawn(s, settle=0.5)
        s.shot(f"lying_{tag}.png")
        assert "stamps run at 125 Hz, stream claims 250 Hz" in status_line(probes)
        wait_for_true_readings(s)
        assert line


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_live_readings_stay_true_after_a_stop(tmp_path, dark, size):
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, controlled=True) as s:
        wait_for_traces(s, f"stop_{tag}_wait.png")
        wait_for_true_readings(s)
        stop_the_samples(s)
        time.sleep(13.0)  # with the three seconds before "stalled", a stop of 16-19 s
        resume_the_samples(s)
        back = readings(s)[1]
        # Every reading while the window still holds the return (the header counts the seconds since),
        # once a second of samples has come after it.
        seen = []
        while True:
            ptp, elapsed = readings(s)
            if elapsed is None or back is None or elapsed - back >= 9:
                break
            if elapsed - back >= 1 and len(ptp) >= 8:
                s.shot(f"stop_{tag}_after_{len(seen)}.png")
                seen.append((elapsed - back, ptp))
        assert seen, "no reading while the window held the return"
        for after, ptp in seen:
            assert true_readings(ptp), (after, ptp)
