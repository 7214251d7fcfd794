"""Pictures whose cost is in what they draw, in the real window under Xvfb: a chat reply from the stand-in
service with a tiny quality plot under a wide filter and four drawings a million pixels wide, and a news
thumbnail from the stand-in site that embeds a 30000 x 30000 picture. Frames keep coming while they load,
after they are shown, and when the program starts again with the reply in its history."""
import subprocess
from pathlib import Path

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
