"""The chat panel in the real window under Xvfb, signed in against the stand-in chat service, with a
stored conversation; screenshots docked and detached."""
import json
import os
import re
import ssl
import subprocess
import time
import urllib.request
from pathlib import Path

import numpy as np
import pytest

from probes import Probes
from harness import (ARTIFACTS, PEERS, Standin, busy, env_for, focus, grab, launch, limit, log_of, peer, stop, wait_for,
                     window_id)

SERVICE = PEERS / "chat" / "chat_service.py"

REPLY = """## Why Cz looks flat

A flat trace on **Cz** usually means the electrode has no _contact_:

- re-seat the electrode and add gel
- check the impedance view (`< 20 kOhm`)
- [x] reference clip attached

| channel | state |
|---|---|
| Cz | flat |
| O1 | good |

See [the contact guide](https://docs.example/contact)."""


@pytest.fixture
def service(tmp_path):
    with peer(SERVICE, tmp_path / "service") as info:
        yield info, tmp_path / "service"


def login(info):
    ctx = ssl.create_default_context(cafile=info["ca"])
    req = urllib.request.Request(f"https://127.0.0.1:{info['https_port']}/api/v1/auth/login",
                                 data=json.dumps({"email": "ada@example.com", "password": "secret"}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=limit(20)) as r:
        return json.load(r)["tokens"]


def chat_env(home: Path, info, **extra):
    """The program's environment against the stand-in service that printed `info`."""
    return env_for(home, CHATBOT_SERVER_URL=f"wss://127.0.0.1:{info['wss_port']}/ws",
                   CHATBOT_SERVER_ORIGIN=f"https://127.0.0.1:{info['https_port']}", CURL_CA_BUNDLE=info["ca"],
                   **extra)


def seed(home: Path, tokens, placement, reply=None, dark=False, conversations=None):
    config = home / "config" / "cvplexa"
    config.mkdir(parents=True, mode=0o700)
    auth = {"access": tokens["access_token"], "refresh": tokens["refresh_token"],
            "expires_unix": int(time.time()) + 3600, "operator_email": "ada@example.com",
            "quota": {"available": False, "enabled": False, "scope": "", "status": "", "limit_usd": None,
                      "remaining_usd": None, "usage_ratio": None, "window_end_utc": ""}}
    fd = os.open(config / "chat_auth.json", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, json.dumps(auth, indent=2).encode())
    os.close(fd)
    at = "2026-12-15T10:00:00.000Z"
    conv = {"session_id": "chatbot-00000000c0de", "title": "Why is Cz flat?", "created_at_utc": at,
            "updated_at_utc": at, "messages": [
                {"role": "user", "text": "Why is Cz flat?", "citations": [], "at_utc": at, "image_data_url": "",
                 "quality_plots": []},
                reply or {"role": "assistant", "text": REPLY, "citations": ["https://docs.example/flat-channels"],
                          "at_utc": at, "image_data_url": "", "quality_plots": []}]}
    conversations = conversations or [conv]
    history = {"by_user": {"email:ada@example.com": {"active": conversations[0]["session_id"],
                                                     "conversations": conversations}}}
    (config / "chat_history.json").write_text(json.dumps(history, indent=2))
    storage = home / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True)
    prefs = json.dumps({"is_dark_mode": dark, "sidebar_expanded": False, "connect_subtab": "Corvana",
                        "chat_open": True, "chat_placement": placement, "light_variant": "Crisp4"},
                       separators=(",", ":"))
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": prefs}))


@pytest.mark.parametrize("placement", ["DockedRight", "Detached"])
def test_signed_in_conversation(tmp_path, service, placement):
    info, work = service
    home = tmp_path / "home"
    seed(home, login(info), placement)
    proc = launch(env=chat_env(home, info), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        window_id(proc=proc)
        wait_for(lambda: "chat: worker started (signed in: true)" in log_of(home), what="signed-in worker")
        log = work / "requests.jsonl"
        wait_for(lambda: log.exists() and "/api/v1/auth/me" in log.read_text(), what="session snapshot")
        if placement == "Detached":
            window_id("^Ask Mirel", proc=proc)
            # Its own context draws large lists as the main window's does.
            wait_for(lambda: re.search(r'window "Ask Mirel[^"]*": draw lists past 65536 vertices: yes', log_of(home)),
                     what="the chat window's renderer")
        time.sleep(1.5)  # the snapshot's repaint
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        name = "chat-docked.png" if placement == "DockedRight" else "chat-detached.png"
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / name)], check=True, timeout=limit(30))
        assert "chat: session snapshot refresh failed" not in log_of(home)
    finally:
        assert stop(proc) == 0


def png_data_url(w, h, pixel):
    import base64
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    return "data:image/png;base64," + base64.b64encode(png).decode()


def quality_plot(x, y):
    # Eight channel bars over a light grid, green to red: a stand-in for the service's plot.
    colours = [(46, 160, 67), (46, 160, 67), (120, 190, 60), (46, 160, 67), (230, 180, 40), (46, 160, 67),
               (220, 70, 50), (46, 160, 67)]
    if y < 20 or y >= 280 or x < 40 or x >= 760:
        return (255, 255, 255)
    band = (y - 20) // 32
    length = 200 + 60 * ((band * 5) % 8)
    if (y - 20) % 32 < 22 and x - 40 < length:
        return colours[band % 8]
    return (236, 240, 244) if (x // 40) % 2 else (248, 250, 252)


def test_conversation_with_quality_plots(tmp_path, service):
    info, work = service
    home = tmp_path / "home"
    at = "2026-12-15T10:00:01.000Z"
    reply = {"role": "assistant", "at_utc": at, "image_data_url": "",
             "text": "Signal quality of your headband:\n\n![legend](" + png_data_url(
                 120, 16, lambda x, y: (46, 160, 67) if x < 40 else (230, 180, 40) if x < 80 else (220, 70, 50)) +
             ")\n\nT8 and O2 need attention.",
             "citations": ["https://docs.example/quality"],
             "quality_plots": [{"device_id": "dev-7", "device_name": "ORVEN", "image_data_url":
                                png_data_url(800, 300, quality_plot)},
                               {"device_id": "dev-8", "device_name": "", "image_data_url": "data:image/png,broken"}]}
    seed(home, login(info), "DockedRight", reply)
    proc = launch(env=chat_env(home, info, PLEXA_UI_PROBE_LOG=str(home / "probes.txt")), stdout=subprocess.PIPE,
                  stderr=subprocess.PIPE)
    try:
        wid = window_id(proc=proc)
        wait_for(lambda: "chat: worker started (signed in: true)" in log_of(home), what="signed-in worker")
        wait_for(lambda: "failed to decode chat quality plot" in log_of(home), what="plot decode")
        time.sleep(1.5)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "chat-quality-plots.png")],
                       check=True, timeout=limit(30))
        log = log_of(home)
        # Decoded once: the failing plot is logged a single time however many frames were drawn.
        assert log.count("failed to decode chat quality plot") == 1, log
        assert "expected a base64 data URL" in log
        # A click on the thumbnail opens the inspector.
        probes = Probes(home / "probes.txt")
        probes.wid = wid
        probes.click("chat.quality_plot")
        time.sleep(1.5)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "chat-quality-inspector.png")], check=True,
                       timeout=limit(30))
    finally:
        assert stop(proc) == 0


class ChatApp:
    """The program signed in against the stand-in service, with the chat open where asked."""

    def __init__(self, tmp_path, info, placement="DockedRight", reply=None, dark=False, backend_port=None,
                 conversations=None):
        self.home = tmp_path / "home"
        seed(self.home, login(info), placement, reply, dark, conversations)
        env = chat_env(self.home, info, PLEXA_UI_PROBE_LOG=str(self.home / "probes.txt"))
        if backend_port:
            env["CVPLEXA_ZMQ_PORT"] = str(backend_port)
        self.proc = launch(env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.main = self.wid = window_id(proc=self.proc)
        if placement == "Detached":
            self.wid = window_id("^Ask Mirel", proc=self.proc)
        wait_for(lambda: "chat: worker started (signed in: true)" in log_of(self.home), what="signed-in worker")
        self.probes = Probes(self.home / "probes.txt")
        self.probes.wid = self.wid
        self.probes.label = "chat" if placement == "Detached" else "main"
        focus(self.wid)

    def history(self):
        """Messages of the active conversation as the worker has stored them."""
        p = self.home / "config" / "cvplexa" / "chat_history.json"
        try:
            user = json.loads(p.read_text())["by_user"]["email:ada@example.com"]
        except (OSError, ValueError, KeyError):
            return []
        for c in user["conversations"]:
            if c["session_id"] == user["active"]:
                return c["messages"]
        return []

    def resize(self, w, h):
        subprocess.run(["xdotool", "windowsize", "--sync", self.wid, str(w), str(h)], check=True, timeout=limit(10))
        wait_for(lambda: (self.probes.layout(self.probes.label) or {}).get("display") == [w, h],
                 what=f"a frame of {w}x{h}")

    def shot(self, name):
        time.sleep(1.0)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / name)], check=True, timeout=limit(30))

    def grab(self, name):
        """The window as an RGB array, kept as the artifact `name`."""
        time.sleep(1.0)
        return grab(self.wid, name)

    def close(self):
        assert stop(self.proc) == 0


def scenario(info, changes):
    ctx = ssl.create_default_context(cafile=info["ca"])
    req = urllib.request.Request(f"https://127.0.0.1:{info['https_port']}/_control/scenario",
                                 data=json.dumps(changes).encode(), headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, context=ctx, timeout=limit(20)).read()


def prompts_sent(work):
    out = []
    for line in (work / "requests.jsonl").read_text().splitlines():
        r = json.loads(line)
        if r.get("kind") == "ws" and r["message"].get("type") == "chat.prompt.submit":
            out.append(r["message"]["payload"]["prompt"])
    return out


def test_every_enter_send_carries_only_its_own_text(tmp_path, service):
    info, work = service
    app = ChatApp(tmp_path, info)
    try:
        before = len(app.history())
        app.probes.click("chat.prompt")
        for i in range(1, 51):
            # No click between sends: the box must have the focus back after each answer.
            app.probes.target("chat.prompt_ready")
            subprocess.run(["xdotool", "type", "--delay", "8", f"enter run {i}"], check=True, timeout=limit(30))
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
            wait_for(lambda: len(app.history()) >= before + 2 * i, what=f"answer {i}")
        sent = prompts_sent(work)
        assert sent == [f"enter run {i}" for i in range(1, 51)], sent
        assert [m["text"] for m in app.history()[before::2]] == [f"enter run {i}" for i in range(1, 51)]
        app.shot("chat-after-50-sends.png")
    finally:
        app.close()


def test_a_prompt_typed_while_the_window_is_busy_is_sent_as_typed(tmp_path, service):
    info, work = service
    app = ChatApp(tmp_path, info)
    try:
        app.probes.click("chat.prompt")
        app.probes.target("chat.prompt_ready")
        # Shift let go just before Enter: Enter still sends, it is no Shift+Enter line break.
        with busy(app.proc):
            subprocess.run(["xdotool", "type", "--delay", "8", "why is Cz flat?"], check=True, timeout=limit(30))
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        wait_for(lambda: prompts_sent(work), what="the prompt sent")
        assert prompts_sent(work) == ["why is Cz flat?"]
    finally:
        app.close()


AT = "2026-12-15T10:00:00.000Z"
SIZES = [(1024, 600), (1600, 1000)]


def conversation(session_id, title, texts):
    """A stored conversation whose messages alternate between the user and the assistant."""
    return {"session_id": session_id, "title": title, "created_at_utc": AT, "updated_at_utc": AT,
            "messages": [{"role": "assistant" if i % 2 else "user", "text": t, "citations": [], "at_utc": AT,
                          "image_data_url": "", "quality_plots": []} for i, t in enumerate(texts)]}


def luminance(rgb):
    c = [v / 255 for v in rgb]
    c = [v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4 for v in c]
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]


def text_contrast(pixels):
    """Contrast ratio between the commonest colour of `pixels` (the fill) and the colour farthest from
    it (the core of the text drawn on it)."""
    flat = pixels.reshape(-1, 3).astype(int)
    colours, counts = np.unique(flat, axis=0, return_counts=True)
    fill = colours[counts.argmax()]
    ink = flat[np.abs(flat - fill).sum(axis=1).argmax()]
    a, b = sorted((luminance(fill), luminance(ink)))
    return (b + 0.05) / (a + 0.05)


def inside(rect, box):
    return rect[0] >= box[0] - 1 and rect[2] <= box[2] + 1 and rect[1] >= box[1] - 1 and rect[3] <= box[3] + 1


@pytest.mark.parametrize("dark", [False, True])
def test_picker_and_where_conversations_open(tmp_path, service, dark):
    info, work = service
    theme = "dark" if dark else "light"
    first = conversation("chatbot-00000000c0de", "Why is Cz flat?",
                         [f"Answer {i}: re-seat the electrode" if i % 2 else f"Question {i} about the flat Cz channel"
                          for i in range(40)])
    other = conversation("chatbot-00000000beef", "Line noise at 50 Hz",
                         [f"Answer {i}: enable the notch" if i % 2 else f"Question {i} about line noise"
                          for i in range(40)])
    app = ChatApp(tmp_path, info, dark=dark, conversations=[first, other])

    def newest_in_view():
        r = app.probes.rects()
        return "chat.last_message" in r and inside(r["chat.last_message"], r["chat.transcript"])

    def scroll_up():
        x0, y0, x1, y1 = app.probes.rects()["chat.transcript"]
        subprocess.run(["xdotool", "mousemove", "--window", app.wid, str(int((x0 + x1) / 2)), str(int((y0 + y1) / 2)),
                        "click", "--repeat", "40", "--delay", "20", "4"], check=True, timeout=limit(30))
        wait_for(lambda: not newest_in_view(), what="scrolled away from the end")

    def pick(conv):
        app.probes.click("chat.conversations", rest=None)
        app.probes.click("chat.conversation." + conv["session_id"])
        wait_for(lambda: app.history() and app.history()[-1]["text"] == conv["messages"][-1]["text"],
                 what="conversation " + conv["title"])

    try:
        wait_for(newest_in_view, what="the first conversation at its end")
        shown = first
        for w, h in SIZES:
            app.resize(w, h)
            # The open picker: the active conversation's title stays readable on its fill.
            app.probes.click("chat.conversations", rest=None)
            app.probes.target("chat.conversation." + shown["session_id"])
            img = app.grab(f"chat-picker-{theme}-{w}x{h}.png")
            x0, y0, x1, y1 = (int(v) for v in app.probes.rects()["chat.conversation." + shown["session_id"]])
            assert text_contrast(img[y0:y1, x0:x1]) >= 3.0
            app.probes.click("chat.conversations")  # closed again
            # Scrolled up in one conversation, the other still opens at its end.
            scroll_up()
            shown = other if shown is first else first
            pick(shown)
            wait_for(newest_in_view, what="the picked conversation at its end")
            app.shot(f"chat-picked-at-end-{theme}-{w}x{h}.png")
        # Scrolled up, a prompt sent: the prompt and then its answer come into view.
        scroll_up()
        app.probes.click("chat.prompt")
        subprocess.run(["xdotool", "type", "--delay", "8", "where is my answer?"], check=True, timeout=limit(30))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        wait_for(lambda: app.history()[-1:] and app.history()[-1]["text"].strip() == "Echo: where is my answer?",
                 what="answer")
        wait_for(newest_in_view, what="the answer in view")
        app.shot(f"chat-answer-in-view-{theme}.png")
    finally:
        app.close()


# Quotes and lists nested far deeper than a bubble is wide.
DEEP = ("".join("  " * i + f"- level {i} of the list, with enough words to fill a line of the bubble\n"
                for i in range(120)) + "\n" + "> " * 300 + " ".join(f"quoted{i}" for i in range(60)))


LONG_LINE = " ".join(f"word{i}" for i in range(40_000))  # one paragraph of about 300 000 characters


@pytest.mark.parametrize("placement", ["DockedRight", "Detached"])
def test_a_reply_of_300000_characters_is_drawn_and_frames_keep_coming(tmp_path, service, placement):
    """One paragraph, a code block and a table cell of that length: the transcript draws what is in
    view of all of it, no draw list is dropped, and the window follows every resize."""
    info, work = service
    reply = {"role": "assistant", "at_utc": AT, "image_data_url": "", "quality_plots": [], "citations": [],
             "text": "## Long\n\n" + LONG_LINE + "\n\n```\n" + LONG_LINE + "\n```\n\n| a |\n|---|\n| " + LONG_LINE +
             " |\n"}
    app = ChatApp(tmp_path, info, placement=placement, reply=reply)
    where = "docked" if placement == "DockedRight" else "detached"
    try:
        for w, h in SIZES:
            app.resize(w, h)
            app.probes.target("chat.reply")
            img = app.grab(f"chat-long-reply-{where}-{w}x{h}.png")
            assert img.std() > 5, "the window shows something"
        log = log_of(app.home)
        assert "not drawn this frame" not in log
        assert "draw lists past 65536 vertices: yes" in log
    finally:
        app.close()


@pytest.mark.parametrize("dark", [False, True])
def test_deep_nesting_keeps_the_text_inside_its_bubble(tmp_path, service, dark):
    info, work = service
    theme = "dark" if dark else "light"
    reply = {"role": "assistant", "at_utc": AT, "image_data_url": "", "quality_plots": [], "citations": [],
             "text": DEEP}
    app = ChatApp(tmp_path, info, reply=reply, dark=dark)
    ink = np.array((255, 255, 255) if dark else (21, 46, 43))
    try:
        for w, h in SIZES:
            app.resize(w, h)
            app.probes.target("chat.reply")
            img = app.grab(f"chat-deep-nesting-{theme}-{w}x{h}.png")
            r = app.probes.rects()
            bubble, view = r["chat.reply"], r["chat.transcript"]
            assert bubble[2] <= view[2] + 1, (bubble, view)
            # The deepest lines in view are text of a readable width.
            x0, x1 = int(bubble[0]), int(bubble[2])
            y0, y1 = int(max(bubble[1], view[1])), int(min(bubble[3], view[3]))
            text = np.abs(img[y0:y1, x0:x1].astype(int) - ink).sum(axis=2) < 60
            columns = np.flatnonzero(text.any(axis=0))
            assert columns.size and columns[-1] - columns[0] >= 100, columns
    finally:
        app.close()


@pytest.mark.parametrize("dark", [False, True])
def test_keypad_enter_sends_and_a_refused_renewal_signs_out(tmp_path, service, dark):
    info, work = service
    theme = "dark" if dark else "light"
    app = ChatApp(tmp_path, info, dark=dark)
    try:
        app.resize(*SIZES[0])
        app.probes.click("chat.prompt")
        subprocess.run(["xdotool", "type", "--delay", "8", "sent with the keypad"], check=True, timeout=limit(30))
        subprocess.run(["xdotool", "key", "KP_Enter"], check=True, timeout=limit(10))
        wait_for(lambda: prompts_sent(work) == ["sent with the keypad"], what="the keypad send")
        wait_for(lambda: app.history()[-1]["text"].strip() == "Echo: sent with the keypad", what="answer")
        app.shot(f"chat-keypad-sent-{theme}.png")
        # The sign-in expires and cannot be renewed: the next prompt fails and the panel is signed out at once.
        scenario(info, {"refresh_fails": True})
        ctx = ssl.create_default_context(cafile=info["ca"])
        req = urllib.request.Request(f"https://127.0.0.1:{info['https_port']}/_control/expire_access", data=b"{}",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, context=ctx, timeout=limit(20)).read()
        app.probes.target("chat.prompt_ready")
        subprocess.run(["xdotool", "type", "--delay", "8", "still there?"], check=True, timeout=limit(30))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        wait_for(lambda: "Please log in again" in log_of(app.home), what="the refused renewal")
        app.probes.target("chat.email")
        r = app.probes.rects()
        assert r["chat.signed_in"] == (0, 0, 0, 0) and r["chat.prompt_ready"] == (0, 0, 0, 0), r
        for w, h in SIZES:
            app.resize(w, h)
            app.shot(f"chat-signed-out-after-expiry-{theme}-{w}x{h}.png")
    finally:
        app.close()


MARKDOWN = """# Heading one
## Heading two
### Heading three
#### Heading four

Plain text with **strong**, _emphasis_, ~~struck~~ and `inline code`. Raw <b>inline</b> html.

<script>
alert("never shown")
</script>

> A quoted hint about electrode gel.

1. first
2. second
   - nested bullet
   - [ ] open task
   - [x] done task

```python
def flat(channel):
    return channel.std() < 0.5   # a very long comment line that must scroll sideways instead of wrapping at all



```

| channel | state | impedance | note |
|---|---|---|---|
| Cz | flat | 120 kOhm | re-seat and add gel before the next recording |
| O1 | good | 8 kOhm | nothing to do |
| T8 | noisy | 35 kOhm | check the reference clip |

---

See [the guide](https://docs.example/guide), or the long address
<https://docs.example/a-very-long-path-segment-that-does-not-fit-in-one-line-of-the-bubble/at-all>."""

CITATION = "https://docs.example/" + "a-very-long-path-segment/" * 4


# Each theme once and each placement once, at a small and a large size: the suite keeps its time budget.
@pytest.mark.parametrize("placement,dark", [("DockedRight", False), ("Detached", True)])
def test_transcript_and_panel_in_both_themes_and_sizes(tmp_path, service, placement, dark):
    info, work = service
    at = "2026-12-15T10:00:01.000Z"
    reply = {"role": "assistant", "at_utc": at, "image_data_url": "", "text": MARKDOWN,
             "citations": [CITATION, "https://docs.example/short"], "quality_plots": []}
    app = ChatApp(tmp_path, info, placement, reply, dark)
    theme = "dark" if dark else "light"
    where = "docked" if placement == "DockedRight" else "detached"
    try:
        wait_for(lambda: (work / "requests.jsonl").exists() and "/api/v1/auth/me" in
                 (work / "requests.jsonl").read_text(), what="session snapshot")
        sizes = [(1280, 800), (1600, 1000)] if placement == "DockedRight" else [(380, 560), (900, 980)]
        for w, h in sizes:
            app.resize(w, h)
            app.shot(f"chat-transcript-{where}-{theme}-{w}x{h}.png")
        # The Report Issue window opens inside the window that shows the panel, its title readable.
        app.resize(*sizes[0])
        app.probes.click("chat.report_issue", rest=None)
        x, y = app.probes.target("chat.issue_submit")
        assert 0 < x < sizes[0][0] and 0 < y < sizes[0][1], (x, y)
        x0, y0, x1, y1 = app.probes.rects()["chat.issue_submit"]
        assert x1 <= sizes[0][0] and y1 <= sizes[0][1], (x1, y1)
        app.shot(f"chat-report-issue-{where}-{theme}.png")
    finally:
        app.close()


def test_greeting_busy_row_and_copy(tmp_path, service):
    info, work = service
    reply = {"role": "assistant", "at_utc": "2026-12-15T10:00:01.000Z", "image_data_url": "", "quality_plots": [],
             "citations": [], "text": "```sh\nls -l\n\n\n```"}
    app = ChatApp(tmp_path, info, reply=reply)
    try:
        # "Copy" puts the code on the clipboard without its trailing line breaks. The panel settles
        # (session snapshot, scroll to the end) while the button is looked up: clicked until it took.
        def copied():
            app.probes.click("chat.code_copy")
            return subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True,
                                  timeout=limit(10)).stdout
        assert wait_for(copied, what="clipboard") == "ls -l"
        app.probes.click("chat.new")
        wait_for(lambda: app.history() == [], what="empty conversation")
        app.shot("chat-greeting.png")
        # A slow answer: the busy row shows the service's progress.
        scenario(info, {"ws_mode": "slow", "slow_seconds": 6})
        app.probes.click("chat.prompt")
        subprocess.run(["xdotool", "type", "--delay", "8", "how is my signal?"], check=True, timeout=limit(30))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        wait_for(lambda: "chat.prompt.submit" in (work / "requests.jsonl").read_text(), what="prompt sent")
        app.shot("chat-busy.png")
        wait_for(lambda: len(app.history()) == 2, what="answer")
        # A long error wraps inside the status area and scrolls there; the end stays readable.
        scenario(info, {"ws_mode": "error", "error_text": " ".join(f"part{i} of a long failure text" for i in range(40))
                        + " END-OF-ERROR"})
        app.probes.target("chat.prompt_ready")
        subprocess.run(["xdotool", "type", "--delay", "8", "and now?"], check=True, timeout=limit(30))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        wait_for(lambda: len(prompts_sent(work)) == 2, what="second prompt")
        app.probes.target("chat.prompt_ready")  # the exchange is over
        app.shot("chat-long-error.png")
    finally:
        app.close()


@pytest.mark.parametrize("placement", ["DockedRight", "Detached"])
def test_a_long_progress_status_leaves_the_transcript_drawn(tmp_path, service, placement):
    """While the service reports a status of 20 000 characters, the earlier reply and the question just
    asked are still drawn, and the status is one short run of text."""
    info, work = service
    app = ChatApp(tmp_path, info, placement=placement)
    where = "docked" if placement == "DockedRight" else "detached"
    try:
        scenario(info, {"ws_mode": "slow", "slow_seconds": limit(120),
                        "progress_text": "STATUS " + " ".join(f"stage{i}" for i in range(2500))})
        app.probes.click("chat.prompt")
        subprocess.run(["xdotool", "type", "--delay", "8", "how is my signal?"], check=True, timeout=limit(30))
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=limit(10))
        wait_for(lambda: "chat.prompt.submit" in (work / "requests.jsonl").read_text(), what="prompt sent")

        def status_beside_the_transcript():
            """The texts of a frame that shows the status, the question and the earlier reply; or None."""
            texts = [t["text"] for t in (app.probes.layout(app.probes.label) or {"texts": []})["texts"]]
            shown = "\n".join(texts)
            if any(t.startswith("STATUS") for t in texts) and "how is my signal?" in shown and "Why Cz looks flat" in shown:
                return texts
            return None
        texts = wait_for(status_beside_the_transcript, what="the status and the transcript drawn together")
        assert all(len(t) < 1000 for t in texts if t.startswith("STATUS")), [len(t) for t in texts]
        app.grab(f"chat-long-progress-{where}.png")
        assert "not drawn this frame" not in log_of(app.home)
    finally:
        app.close()


@pytest.fixture
def backend(tmp_path):
    with Standin(tmp_path / "backend", tmp_path / "utils.json", "--autostart", "0") as b:
        yield b.port


@pytest.mark.parametrize("dark", [False, True])
def test_service_selector_and_banner_in_development_builds(tmp_path, service, backend, dark):
    info, work = service
    app = ChatApp(tmp_path, info, dark=dark, backend_port=backend)
    try:
        # The backend reports a development build: the selector and, below it, the banner naming the
        # service in use appear.
        app.probes.target("chat.service_production")
        app.probes.target("chat.service_development")
        selector_bottom = app.probes.rects()["chat.service_production"][3]
        layout = app.home / "probes.txt.main.json"

        def banner():
            try:
                texts = json.loads(layout.read_text())["texts"]
            except (OSError, ValueError):
                return None
            return next((t for t in texts if t["text"].replace(" ", "").startswith("PRODUCTION\u00b7")
                         and t["rect"][1] >= selector_bottom), None)
        wait_for(banner, what="the production service banner below the selector")
        app.shot(f"chat-service-banner-{'dark' if dark else 'light'}.png")
    finally:
        app.close()
