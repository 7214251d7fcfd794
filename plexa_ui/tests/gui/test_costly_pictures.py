"""Pictures whose cost is in what they draw, in the real window under Xvfb: a chat reply from the stand-in
service with a tiny quality plot under a wide filter and four drawings a million pixels wide, and a news
thumbnail from the stand-in site that embeds a 30000 x 30000 picture. Frames keep coming while they load,
after they are shown, and when the program starts again with the reply in its history."""
import base64
import re
import subprocess
from pathlib import Path

import numpy as np
import pytest

from harness import PEERS, App, limit, log_of, peer, run, wait_for
from probes import Probes
from test_chat_window import SERVICE, chat_env, login, scenario, seed
from test_news import search

SITE = PEERS / "site" / "site.py"


@pytest.fixture
def peers(tmp_path):
    with peer(SERVICE, tmp_path / "service") as chat, peer(SITE, tmp_path / "site") as site:
        # One bundle trusts both stand-ins' test CAs.
        bundle = tmp_path / "cas.pem"
        bundle.write_text(Path(chat["ca"]).read_text() + Path(site["ca"]).read_text())
        yield chat, site, bundle, tmp_path / "service", tmp_path / "site"


def start(home, chat, site, bundle):
    env = dict(chat_env(home, chat, PLEXA_BLOG_FEED_BASE=site["base"] + "/embedded"), CURL_CA_BUNDLE=str(bundle))
    app = App(home, env=env, probes=Probes(home / "probes.txt"))
    wait_for(lambda: "chat: worker started (signed in: true)" in app.log(), what="signed-in worker")
    return app


def frames_keep_coming(app, times=8):
    """Each nudge of the pointer over the window is answered by a new frame: the GUI thread never waits
    on a picture."""
    for i in range(times):
        before = (app.layout() or {}).get("frame", 0)
        run(["xdotool", "mousemove", "--window", app.wid, str(300 + 40 * (i % 2)), str(300 + 7 * i)], check=True)
        wait_for(lambda: (app.layout() or {}).get("frame", 0) > before, timeout=20, what=f"a frame after nudge {i}")


def peak_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return 0


def shot(app, name):
    from harness import ARTIFACTS
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    subprocess.run(["import", "-window", app.wid, str(ARTIFACTS / name)], check=True, timeout=limit(30))


def news_with_the_thumbnail(app, home, site_work, refusal, name):
    """Resources with the post whose thumbnail embeds the huge picture: the thumbnail is asked for, refused
    (`refusal` in the log), the post found, and frames keep coming; shot as `name`."""
    app.view("7", "Resources")
    wait_for(lambda: "/media/embedded.svg" in (site_work / "requests.log").read_text(), what="the thumbnail")
    wait_for(lambda: refusal in log_of(home), what=f"the thumbnail refused ({refusal})")
    search(app, "journal")
    frames_keep_coming(app)
    shot(app, name)


@pytest.mark.parametrize("dark", [False, True])
def test_costly_pictures_never_stop_the_frames(tmp_path, peers, dark):
    chat, site, bundle, chat_work, site_work = peers
    home = tmp_path / "home"
    theme = "dark" if dark else "light"
    seed(home, login(chat), "DockedRight", dark=dark)
    scenario(chat, {"ws_mode": "costly_pictures"})
    app = start(home, chat, site, bundle)
    try:
        app.probes.wid = app.wid
        app.probes.click("chat.prompt")
        app.probes.target("chat.prompt_ready")
        run(["xdotool", "type", "--delay", "8", "show me the plots"], check=True, timeout=limit(30))
        run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        history = home / "config" / "cvplexa" / "chat_history.json"
        wait_for(lambda: "Four pictures a million pixels wide" in history.read_text(), what="the reply")
        frames_keep_coming(app)
        wait_for(lambda: app.probes.shown("chat.quality_plot"), what="the plot drawn")
        frames_keep_coming(app)
        shot(app, f"costly-pictures-chat-{theme}.png")
        log = log_of(home)
        # Each shown once: none is dropped from the cache to draw another.
        assert "dropped from the cache" not in log, log[-4000:]
        assert log.count("chat_md_") <= 8, log[-4000:]

        app.click(400, 600)  # the prompt lets go of the keyboard
        news_with_the_thumbnail(app, home, site_work, "embeds data: addresses", f"costly-pictures-news-{theme}.png")
        # The embedded picture was never decoded (it once took 6 GB).
        assert peak_rss(app.proc.pid) < 1 << 30
        refusals = home / "cache" / "cvplexa" / "image_refusals"
        wait_for(refusals.exists, what="the refusal kept")
    finally:
        assert app.close() == 0

    # The next launch shows the stored reply again, and the refused thumbnail is refused from the list.
    (site_work / "requests.log").write_text("")
    app = start(home, chat, site, bundle)
    try:
        app.probes.wid = app.wid
        frames_keep_coming(app)
        wait_for(lambda: app.probes.shown("chat.quality_plot"), what="the plot drawn again")
        news_with_the_thumbnail(app, home, site_work, "refused as before", f"costly-pictures-relaunch-{theme}.png")
    finally:
        assert app.close() == 0


def svg_data_url(text):
    return "data:image/svg+xml;base64," + base64.b64encode(text.encode()).decode()


SVG_HEAD = ('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="2048" '
            'height="2048">')
FULL_RECT = '<rect width="2048" height="2048" fill="#08f"/>'
FAN = ('<defs><rect id="u0" width="2048" height="2048" fill="#08f" fill-opacity=".01"/>' +
       "".join(f'<g id="u{k}">' + f'<use xlink:href="#u{k - 1}"/>' * 9 + "</g>" for k in range(1, 8)) +
       '</defs><use xlink:href="#u7"/>')
# Each once held a drawing worker for minutes, whatever the text checks made of its spelling.
COSTLY_SVGS = [
    SVG_HEAD + "<filter id=\"f\"><feMorphology radius = '300'/></filter>" +
    FULL_RECT.replace("/>", ' filter="url(#f)"/>') + "</svg>",
    SVG_HEAD + '<style>rect{fil\\74 er:url(#f)}</style><filter id="f"><feMorphology radius="40"/></filter>' +
    FULL_RECT * 200 + "</svg>",
    SVG_HEAD + FAN + "</svg>",
]


def plain_svg(colour):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="240" height="60">'
            f'<rect width="240" height="60" fill="{colour}"/></svg>')


def magenta(path):
    """Pixels of the plain pictures' colour in the screenshot at `path`."""
    raw = run(["convert", str(path), "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    img = np.frombuffer(raw, dtype=np.uint8).reshape(-1, 3).astype(int)
    return int(((img[:, 0] > 220) & (img[:, 1] < 40) & (img[:, 2] > 200)).sum())


def out_of_time(log):
    """The drawings the log says ran out of processor time."""
    return [ln for ln in log.splitlines() if "SVG drawing ended" in ln and "took more than" in ln]


def refused_for_time(log):
    """The pictures refused for their processor time, drawn or refused from the verdict another showing of
    the same drawing left (which comes first depends on how the workers fell)."""
    return set(re.findall(r"image (\S+) failed: SVG not drawn: drawing it took more than", log))


@pytest.mark.parametrize("dark", [False, True])
def test_costly_drawings_run_out_of_time_and_the_plain_ones_are_drawn(tmp_path, peers, dark):
    """A stored conversation holds drawings that cost minutes, as Markdown images and as plots, and plain
    pictures after them: frames keep coming, the plain pictures are drawn while the costly ones take their
    turns until they run out of processor time and are refused; relaunched, they are refused at once."""
    from harness import ARTIFACTS
    chat, site, bundle, chat_work, site_work = peers
    home = tmp_path / "home"
    theme = "dark" if dark else "light"
    text = ("Costly drawings first:\n\n" +
            "\n\n".join(f"![costly {i}]({svg_data_url(s)})" for i, s in enumerate(COSTLY_SVGS)) +
            f"\n\nAnd a plain one: ![plain]({svg_data_url(plain_svg('#f0f'))})")
    plots = [{"device_id": f"dev-{i}", "device_name": f"Device {i}", "image_data_url": svg_data_url(s)}
             for i, s in enumerate(COSTLY_SVGS + [plain_svg("#f0e")])]
    reply = {"role": "assistant", "at_utc": "2026-12-15T10:00:01.000Z", "image_data_url": "", "citations": [],
             "text": text, "quality_plots": plots}
    seed(home, login(chat), "DockedRight", reply, dark=dark)
    refusals = home / "cache" / "cvplexa" / "image_refusals"
    first_log = ""
    for run_name in ("first", "relaunched"):
        app = start(home, chat, site, bundle)
        try:
            app.probes.wid = app.wid
            for w, h in [(1024, 600), (1280, 800)]:
                run(["xdotool", "windowsize", "--sync", app.wid, str(w), str(h)], check=True, timeout=limit(10))
                app.wait_size(w, h)
                frames_keep_coming(app, times=3)
            shot_path = ARTIFACTS / f"costly-drawings-{run_name}-{theme}.png"

            def plain_drawn():
                shot(app, shot_path.name)
                return magenta(shot_path) > 2 * 240 * 20
            wait_for(plain_drawn, what="the plain pictures drawn")
            if run_name == "first":
                # Each as a Markdown image and as a plot (one verdict for both, kept for the next run).
                wait_for(lambda: len(refused_for_time(log_of(home))) >= 2 * len(COSTLY_SVGS), timeout=240,
                         what="the costly drawings refused")
                assert refusals.read_text().count("processor time") == len(COSTLY_SVGS)
                frames_keep_coming(app)
            else:
                frames_keep_coming(app)
                log = log_of(home)
                later = log[len(first_log):] if log.startswith(first_log[:500]) else log
                assert "refused as before" in later
                # None of them was drawn again.
                assert not out_of_time(later)
            assert "not drawn this frame" not in log_of(home)
        finally:
            assert app.close() == 0
        first_log = first_log or log_of(home)
