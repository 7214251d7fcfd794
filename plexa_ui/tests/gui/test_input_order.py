"""Typing and clicking into a busy window: every key, character, click and pointer move reaches the program
in the order it was made, however many pile up before a frame, so what was typed lands in the field that was
clicked. Driven against the stand-in chat service."""
import json
import subprocess

from harness import busy, focus, launch, limit, log_of, stop, wait_for, window_id
from probes import Probes
from test_chat_window import ChatApp, chat_env, prompts_sent, scenario, service  # noqa: F401 (fixture)

EMAIL = " Ada@Example.COM "
PASSWORD = "M pw-Sekr3t!#1"


def type_text(text, delay=8):
    subprocess.run(["xdotool", "type", "--delay", str(delay), text], check=True, timeout=limit(60))


def click_at(wid, xy):
    subprocess.run(["xdotool", "mousemove", "--window", wid, str(xy[0]), str(xy[1])], check=True, timeout=limit(10))
    subprocess.run(["xdotool", "click", "1"], check=True, timeout=limit(10))


def logins(work):
    out = []
    for line in (work / "requests.jsonl").read_text().splitlines():
        r = json.loads(line)
        if r.get("kind") == "rest" and r.get("path") == "/api/v1/auth/login":
            out.append(r["json"])
    return out


def test_typing_then_clicking_another_field_keeps_each_text_in_its_field(tmp_path, service):
    info, work = service
    scenario(info, {"users": {"ada@example.com": PASSWORD}})
    home = tmp_path / "home"
    storage = home / "data" / "cvplexa" / "CorvanaPlexa.json"
    storage.parent.mkdir(parents=True)
    prefs = json.dumps({"is_dark_mode": False, "sidebar_expanded": False, "connect_subtab": "Corvana",
                        "chat_open": True, "chat_placement": "DockedRight", "light_variant": "Crisp4"},
                       separators=(",", ":"))
    storage.write_text(json.dumps({"plexa_ui.ui_prefs": prefs}))
    probes = Probes(home / "probes.txt")
    proc = launch(env=chat_env(home, info, PLEXA_UI_PROBE_LOG=str(probes.path)), stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
    try:
        probes.wid = window_id(proc=proc)
        wait_for(lambda: "chat: worker started (signed in: false)" in log_of(home), what="signed-out worker")
        focus(probes.wid)
        password, log_in = probes.target("chat.password"), probes.target("chat.login")
        probes.click("chat.email")
        # All of it reaches the stopped program in one batch: e-mail, a click on the password field, the
        # password, a click on "Log in".
        with busy(proc):
            type_text(EMAIL)
            click_at(probes.wid, password)
            type_text(PASSWORD)
            click_at(probes.wid, log_in)
        wait_for(lambda: logins(work), what="the login request")
        assert logins(work) == [{"email": "ada@example.com", "password": PASSWORD}]
        probes.target("chat.signed_in")
    finally:
        assert stop(proc) == 0


def test_a_long_prompt_typed_then_send_clicked_is_sent_whole(tmp_path, service):
    info, work = service
    app = ChatApp(tmp_path, info)
    try:
        prompt = "the quick brown fox jumps over the lazy dog near Cz O1"
        assert len(prompt) == 54
        app.probes.click("chat.prompt")
        app.probes.target("chat.prompt_ready")
        send = app.probes.target("chat.send")
        with busy(app.proc):
            type_text(prompt, delay=12)
            click_at(app.wid, send)
        wait_for(lambda: prompts_sent(work), what="the prompt sent")
        assert prompts_sent(work) == [prompt]
        wait_for(lambda: app.history() and app.history()[-1]["text"].strip() == f"Echo: {prompt}", what="answer")
    finally:
        app.close()
