"""A stream that lies about its rate and one that stops for a while, against the backend stand-in: the
header says what the stamps show beside what the stream claims, the window is cut and filtered at the
stamps' rate, and the live readings stay true after a 17 s stop (they read up to 36 % high for ~10 s).
Driven at 1024x600 and 1280x800 in both themes; screenshots are kept as artifacts."""
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "gui"))  # the window helpers live there
from test_viewer_readings import (SIZES, ptp_readings, redrawn, status_line, tag_of, viewing_at,  # noqa: E402
                                  wait_for_traces)
from test_viewer import wait_for  # noqa: E402


def live_readings(s, least=8):
    def read():
        ptp = ptp_readings(redrawn(s, settle=0.5))
        return ptp if len(ptp) >= least else None
    return wait_for(read, what="a PTP reading of each channel")


def assert_true_readings(ptp, want=40.0, within=0.02):
    for channel, v in ptp.items():
        assert abs(v - want) <= within * want, (channel, v, ptp)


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
        time.sleep(11.0)  # a full window of samples
        assert_true_readings(live_readings(s))
        assert line


@pytest.mark.parametrize("dark,size", SIZES[:2])
def test_live_readings_stay_true_after_a_stop(tmp_path, dark, size):
    control = tmp_path / "control.json"
    control.write_text("{}")
    tag = tag_of(dark, size)
    with viewing_at(tmp_path, dark, size, standin_args=("--control", str(control))) as s:
        s.backend.control = control
        wait_for_traces(s, f"stop_{tag}_wait.png")
        time.sleep(11.0)
        assert_true_readings(live_readings(s))
        s.backend.set_control({"paused": True, "drop_paused": True})
        wait_for(lambda: "stalled since" in (status_line(redrawn(s, settle=0.5)) or ""), timeout=60,
                 what="the header to say the stream stalled")
        time.sleep(13.0)  # with the three seconds before "stalled", a stop of 16-19 s
        s.backend.set_control({})
        wait_for(lambda: "streaming" in (status_line(redrawn(s, settle=0.5)) or ""), timeout=60,
                 what="the stream to flow again")
        time.sleep(1.5)
        for k in range(4):  # while the window holds the return, over the next ~8 s
            ptp = live_readings(s)
            s.shot(f"stop_{tag}_after_{k}.png")
            assert_true_readings(ptp)
