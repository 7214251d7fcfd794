"""The chat panel in the real window under Xvfb, signed in against the stand-in chat service, with a
stored conversation; screenshots docked and detached."""
import json
import os
import signal
import ssl
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from test_shell import ARTIFACTS, BIN, TITLE, env_for, log_of, wait_for

SOURCE = Path(os.environ["PLEXA_SOURCE_DIR"])
SERVICE = SOURCE / "tests" / "peers" / "chat" / "chat_service.py"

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
    work = tmp_path / "service"
    work.mkdir()
    proc = subprocess.Popen(["/usr/bin/python3", str(SERVICE), str(work)], stdout=subprocess.PIPE, text=True)
    info = json.loads(proc.stdout.readline())
    yield info, work
    proc.kill()
    proc.wait()


def login(info):
    ctx = ssl.create_default_context(cafile=info["ca"])
    req = urllib.request.Request(f"https://127.0.0.1:{info['https_port']}/api/v1/auth/login",
                                 data=json.dumps({"email": "ada@example.com", "password": "secret"}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=20) as r:
        return json.load(r)["tokens"]


def seed(home: Path, tokens, placement, reply=None):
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
    history = {"by_user": {"email:ada@example.com": {"active": conv["session_id"], "conversations": [conv]}}}
    (config / "chat_history.json").write_text(json.dumps(history, indent=2))
    storage = home / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True)
    prefs = json.dumps({"is_dark_mode": False, "sidebar_expanded": False, "connect_subtab": "Corvana",
                        "chat_open": True, "chat_placement": placement, "light_variant": "Crisp4"},
                       separators=(",", ":"))
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": prefs}))


@pytest.mark.parametrize("placement", ["DockedRight", "Detached"])
def test_signed_in_conversation(tmp_path, service, placement):
    info, work = service
    home = tmp_path / "home"
    seed(home, login(info), placement)
    env = env_for(home)
    env.update(CHATBOT_SERVER_URL=f"wss://127.0.0.1:{info['wss_port']}/ws",
               CHATBOT_SERVER_ORIGIN=f"https://127.0.0.1:{info['https_port']}", CURL_CA_BUNDLE=info["ca"])
    proc = subprocess.Popen([str(BIN)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{TITLE}$"],
                       capture_output=True, text=True, timeout=20, check=True)
        wait_for(lambda: "chat: worker started (signed in: true)" in log_of(home), what="signed-in worker")
        log = work / "requests.jsonl"
        wait_for(lambda: log.exists() and "/api/v1/auth/me" in log.read_text(), what="session snapshot")
        if placement == "Detached":
            subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Ask Mirel"],
                           capture_output=True, text=True, timeout=20, check=True)
        time.sleep(1.5)  # the snapshot's repaint
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        name = "chat-docked.png" if placement == "DockedRight" else "chat-detached.png"
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / name)], check=True, timeout=30)
        assert "chat: session snapshot refresh failed" not in log_of(home)
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0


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
    env = env_for(home)
    env.update(CHATBOT_SERVER_URL=f"wss://127.0.0.1:{info['wss_port']}/ws",
               CHATBOT_SERVER_ORIGIN=f"https://127.0.0.1:{info['https_port']}", CURL_CA_BUNDLE=info["ca"])
    proc = subprocess.Popen([str(BIN)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", f"^{TITLE}$"],
                             capture_output=True, text=True, timeout=20, check=True)
        wid = out.stdout.split()[0]
        wait_for(lambda: "chat: worker started (signed in: true)" in log_of(home), what="signed-in worker")
        wait_for(lambda: "failed to decode chat quality plot" in log_of(home), what="plot decode")
        time.sleep(1.5)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "chat-quality-plots.png")], check=True, timeout=30)
        log = log_of(home)
        # Decoded once: the failing plot is logged a single time however many frames were drawn.
        assert log.count("failed to decode chat quality plot") == 1, log
        assert "expected a base64 data URL" in log
        # A click on the thumbnail opens the inspector.
        # The thumbnail of the first plot, in the docked panel of the 1280 x 800 window.
        subprocess.run(["xdotool", "mousemove", "--window", wid, "1080", "460", "click", "1"], check=True, timeout=10)
        time.sleep(1.5)
        subprocess.run(["import", "-window", "root", str(ARTIFACTS / "chat-quality-inspector.png")], check=True,
                       timeout=30)
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0
