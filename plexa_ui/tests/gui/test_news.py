"""The news section of the Resources page in the real window under Xvfb, fed by the stand-in web site
over HTTPS with its test CA: posts, thumbnails and the cache they leave behind."""
import json
import re
import subprocess
from pathlib import Path

import pytest

from harness import PEERS, App, limit, log_of, peer, wait_for
from test_pages import resize, shot, write_theme

SITE = PEERS / "site" / "site.py"


@pytest.fixture
def site(tmp_path):
    with peer(SITE, tmp_path / "site") as info:
        yield info, tmp_path / "site"


def search(app, text):
    # The wheel does not reach the window under Xvfb: a query brings the news section up instead.
    app.click(700, 156)
    subprocess.run(["xdotool", "type", "--delay", "60", text], check=True, timeout=limit(20))
    app.wait_text(text, what=f"the query {text!r} in the search field")


def test_news_cards_with_thumbnails(tmp_path, site):
    info, work = site
    home = tmp_path / "home"
    app = App(home, PLEXA_BLOG_FEED_BASE=info["base"], CURL_CA_BUNDLE=info["ca"])
    try:
        wait_for(lambda: "blog fetch: refreshed 3 posts from " + info["base"] in log_of(home), what="feed")
        app.view("7", "Resources")
        requests = work / "requests.log"
        wait_for(lambda: "/media/thumb-2.png" in requests.read_text(), what="thumbnail requests")
        resize(app, 1280)
        search(app, "journal")
        shot("resources-news-thumbnails.png")
        text = requests.read_text()
        # The chosen sizes only: never the full-size image of the first post.
        assert "/media/thumb-1.png" in text and "/media/big.png" not in text, text
        cache = json.loads((home / "cache" / "cvplexa" / "blog_posts.json").read_text())
        assert [p["title"] for p in cache["posts"]] == [
            "Plexa 3.1 is out: faster viewer & Mirel", "Measuring focus with the ORVEN headband",
            "Hyperscanning in the classroom"]
        assert cache["version"] == 1
    finally:
        assert app.close() == 0


def test_failing_site_keeps_cached_posts(tmp_path, site):
    info, work = site
    home = tmp_path / "home"
    cache = home / "cache" / "cvplexa" / "blog_posts.json"
    cache.parent.mkdir(parents=True)
    stale = {"version": 1, "fetched_at_epoch_secs": 1000, "posts": [
        {"title": "Cached post from last week", "excerpt": "Shown while the site fails (weekly digest).", "date_label": "1 Dec 2026",
         "url": "https://corvana.example/blog/cached", "thumb_url": info["base"] + "/media/thumb-2.png"},
        {"title": "Plain address", "excerpt": "An http thumbnail is not loaded (weekly digest).", "date_label": "30 Nov 2026",
         "url": "http://corvana.example/blog/plain", "thumb_url": "http://127.0.0.1:1/x.png"}]}
    cache.write_text(json.dumps(stale, indent=2))
    before = cache.read_text()
    app = App(home, PLEXA_BLOG_FEED_BASE=info["base"] + "/failing", CURL_CA_BUNDLE=info["ca"])
    try:
        wait_for(lambda: "blog fetch: network failure (request: " in log_of(home), what="failing fetch")
        app.view("7", "Resources")
        wait_for(lambda: "/media/thumb-2.png" in (work / "requests.log").read_text(), what="thumbnail")
        resize(app, 1280)
        search(app, "digest")
        shot("resources-news-cached.png")
        assert cache.read_text() == before
        assert "x.png" not in (work / "requests.log").read_text()
    finally:
        assert app.close() == 0


def peak_rss(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def reset_peak(pid):
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def test_huge_zero_thumbnails_cost_a_thumbnail(tmp_path, site):
    # Each thumbnail is a 4096 x 4096 all-zero PNG of a few tens of kilobytes: decoded whole it would
    # hold 64 MiB of pixels per card, kept as a texture.
    info, work = site
    home = tmp_path / "home"
    app = App(home, PLEXA_BLOG_FEED_BASE=info["base"] + "/zeros", CURL_CA_BUNDLE=info["ca"])
    try:
        wait_for(lambda: "blog fetch: refreshed 3 posts from " in log_of(home), what="feed")
        resize(app, 1280)
        app.settle()
        reset_peak(app.proc.pid)
        before = peak_rss(app.proc.pid)
        app.view("7", "Resources")
        requests = work / "requests.log"
        wait_for(lambda: requests.read_text().count("/media/zeros.png") >= 2, what="thumbnail requests")
        ready = lambda: re.findall(r"image \S+/media/zeros\.png\S* ready: (\d+) x (\d+)", log_of(home))
        wait_for(lambda: len(ready()) >= 2, timeout=120, what="thumbnails decoded")
        assert all(int(w) * int(h) <= 1024 * 1024 for w, h in ready()), ready()
        search(app, "journal")
        shot("resources-news-zero-thumbnails.png")
        grown = peak_rss(app.proc.pid) - before
        # Two cards: a thumbnail's texture each, and one decode at a time on the way.
        assert grown < 256 << 20, f"peak resident size grew by {grown >> 20} MiB"
    finally:
        assert app.close() == 0


@pytest.mark.parametrize("dark", [True, False], ids=["dark", "light"])
def test_failed_fetch_says_so_and_runs_again_when_the_page_opens(tmp_path, site, dark):
    info, work = site
    home = tmp_path / "home"
    write_theme(home, dark)
    down = work / "down"
    down.write_text("")
    requests = work / "requests.log"
    feeds = lambda: requests.read_text().count("/wp-json/wp/v2/posts")
    app = App(home, PLEXA_BLOG_FEED_BASE=info["base"] + "/switch", CURL_CA_BUNDLE=info["ca"])
    try:
        wait_for(lambda: log_of(home).count("blog fetch: network failure (request: ") == 1, what="failing fetch")
        # Opened after the failure: fetched again (and failing again, the page says so).
        app.view("7", "Resources")
        wait_for(lambda: log_of(home).count("blog fetch: network failure (request: ") == 2, what="second fetch")
        assert feeds() == 2
        search(app, "latest")
        for w, h in [(1024, 600), (1600, 1000)]:
            subprocess.run(["xdotool", "windowsize", app.wid, str(w), str(h)], check=True, timeout=limit(10))
            app.wait_size(w, h)
            shot(f"resources-news-failed-{w}x{h}-{'dark' if dark else 'light'}.png")
        assert feeds() == 2, "fetched again while the page stayed open"
        down.unlink()
        app.click(600, 40)  # off the search box, so the keys reach the window again
        app.view("1", "Connect")
        app.view("7", "Resources")
        wait_for(lambda: "blog fetch: refreshed 3 posts from " in log_of(home), what="third fetch")
        assert feeds() == 3
    finally:
        assert app.close() == 0


def test_markup_in_posts_reads_as_text(tmp_path, site):
    info, work = site
    home = tmp_path / "home"
    app = App(home, PLEXA_BLOG_FEED_BASE=info["base"] + "/markup", CURL_CA_BUNDLE=info["ca"])
    try:
        wait_for(lambda: "blog fetch: refreshed 3 posts from " in log_of(home), what="feed")
        cache = json.loads((home / "cache" / "cvplexa" / "blog_posts.json").read_text())
        first = cache["posts"][0]
        assert first["title"] == "Tom & Jerry <b>live</b> \u2013 \u00a9 2026"
        assert first["excerpt"] == "Before after & done."
        app.view("7", "Resources")
        resize(app, 1280)
        search(app, "jerry")
        shot("resources-news-markup.png")
    finally:
        assert app.close() == 0
