"""Every page beside the docked chat in the light theme, at the window sizes people use.

test_layout.py docks the chat in its dark runs and shows it in its own window in its light ones; here
the light theme has it docked too, so every page is judged in both themes in the width the chat
leaves: nothing out of reach, no texts over each other, no sideways scroll. Screenshots land in
gui-artifacts/layout/ beside the others.
"""
import json
import time

import pytest

from test_layout import PAGES, SHOTS, SIZES, Program, judge


@pytest.mark.parametrize("size", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_every_page_fits_beside_the_docked_chat(tmp_path, size):
    where = f"{size[0]}x{size[1]}-light-docked"
    prog = Program(tmp_path, size, dark=False, docked=True)
    faults = []
    try:
        time.sleep(2.0)  # the first heartbeats: devices, templates, formats, user paths
        for digit, label in PAGES:
            prog.view(digit, label)
            lay = prog.settled()
            assert any(w.startswith("##chat_docked") for w in lay.windows), "the chat is not docked"
            name = f"{where}-{label.lower()}"
            prog.shot(name + ".png")
            (SHOTS / f"{name}.json").write_text(json.dumps(lay.doc))
            faults.extend(judge(lay, label, where))
            if lay.windows["##central"]["scroll_max"][1] > 0.5:
                end = prog.scroll_page(to_end=True)
                prog.shot(name + "-end.png")
                faults.extend(judge(end, label, where + "-end"))
                prog.scroll_page(to_end=False)
    finally:
        prog.close()
    assert not faults, "\n".join(faults)
