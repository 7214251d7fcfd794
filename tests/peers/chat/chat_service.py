#!/usr/bin/python3
"""Stand-in for the chat service: the REST interface under /api/v1/ over HTTPS and the WebSocket
prompt exchange over TLS, both on 127.0.0.1 with certificates from a test CA made here.

usage: chat_service.py WORK_DIR
Makes WORK_DIR/ca.pem (and the server key and certificate) with openssl, starts both servers and
prints one JSON line: {"https_port": .., "wss_port": .., "ca": "<path of ca.pem>"}.

Every request and every WebSocket message received is appended as one JSON line to
WORK_DIR/requests.jsonl. GET /huge/announced?bytes=N answers with a Content-Length of N and sends only 1 KiB of it;
GET /huge/unannounced sends a body without a length, 9 MiB and then nothing. Tests steer the service through POST /_control/scenario (a JSON object
merged into the scenario) and POST /_control/expire_access (every access token stops working).
Scenario keys:
  users                 {email: password}
  expires_in            seconds of a new access token (default 3600)
  refresh_fails         refresh answers 401
  refresh_status        refresh answers this HTTP status without tokens (0: the connection closes unanswered)
  ws_mode               "normal", "quota", "auth", "error", "no_ready", "no_ack", "final_without_ack",
                        "slow", "close", "hang", "reject_handshake",
                        "huge_frame" (one text frame that announces 100 MiB, a little of it sent, then
                        nothing), "huge_fragments" (a text message in frames of 4 MiB that never ends),
                        "costly_pictures" (a reply whose quality plot is a 10 x 10 drawing under a wide
                        morphology filter and whose text shows four distinct drawings a million
                        pixels wide, each of a few hundred bytes)
  ws_auth_errors        the next N prompts get "error.auth.expired" (then normal)
  slow_seconds          delay of the final reply in "slow" mode (progress every 0.2 s)
  no_passive            never answer eeg.raw.window
  error_text            the message of "error" mode (default "model unavailable")
  quota                 the quota object sent with /auth/me and the final reply
"""
import asyncio
import base64
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_ca import make_certs  # noqa: E402

WORK = sys.argv[1]
LOG = os.path.join(WORK, "requests.jsonl")
LOCK = threading.Lock()
PNG_1X1 = ("data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")

# A quality plot that passes every size limit and costs its work only when drawn large.
COSTLY_PLOT = ('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><filter id="m">'
               '<feMorphology operator="dilate" radius="5"/></filter><rect x="4" y="4" width="2" height="2" '
               'fill="#2a6" filter="url(#m)"/></svg>')
HUGE_CANVAS = ('<svg xmlns="http://www.w3.org/2000/svg" width="1000000" viewBox="0 0 10 10">'
               '<rect width="10" height="10" fill="#%s"/><circle cx="5" cy="5" r="3" fill="#fff"/></svg>')


def svg_url(text):
    return "data:image/svg+xml;base64," + base64.b64encode(text.encode()).decode()


def costly_reply():
    images = "\n\n".join("![canvas %d](%s)" % (i, svg_url(HUGE_CANVAS % c))
                         for i, c in enumerate(["2a6", "c33", "36c", "ca3"]))
    return ("Four pictures a million pixels wide:\n\n" + images + "\n\nAnd the plot below.",
            [{"device_id": "dev", "device_name": "Device", "image_data_url": svg_url(COSTLY_PLOT)}])


SCENARIO = {
    "users": {"ada@example.com": "secret"},
    "expires_in": 3600,
    "refresh_fails": False,
    "refresh_status": None,
    "ws_mode": "normal",
    "ws_auth_errors": 0,
    "slow_seconds": 1.0,
    "no_passive": False,
    "quota": {"scope": "usage", "scopes": {"usage": {"limit_usd": 5, "remaining_usd": 4.5, "usage_ratio": 0.1,
                                                     "status": "normal", "window_end_utc": "2026-12-31T00:00:00Z"}}},
}
ACCESS = {}   # token -> email
REFRESH = {}  # token -> email
COUNTER = [0]


def log(entry):
    with LOCK:
        with open(LOG, "a") as f:
            f.write(json.dumps(entry) + "\n")


def next_id(prefix):
    with LOCK:
        COUNTER[0] += 1
        return "%s-%d" % (prefix, COUNTER[0])


def issue_tokens(email):
    access, refresh = next_id("acc"), next_id("ref")
    with LOCK:
        ACCESS[access] = email
        REFRESH[refresh] = email
        expires_in = SCENARIO["expires_in"]
    return {"tokens": {"access_token": access, "refresh_token": refresh, "expires_in": expires_in},
            "user": {"email": email}}


def bearer_of(headers):
    value = headers.get("Authorization") or ""
    return value[len("Bearer "):] if value.startswith("Bearer ") else None


class Rest(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, obj):
        body = b"" if obj is None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def authorized(self):
        token = bearer_of(self.headers)
        if token is None:
            return None, True
        with LOCK:
            email = ACCESS.get(token)
        return email, email is not None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        log({"kind": "rest", "method": "GET", "path": self.path, "headers": dict(self.headers)})
        if url.path == "/_control/log":
            with LOCK:
                text = open(LOG).read() if os.path.exists(LOG) else ""
            return self.reply(200, [json.loads(l) for l in text.splitlines()])
        if url.path == "/api/v1/auth/me":
            email, ok = self.authorized()
            if not ok or email is None:
                return self.reply(401, {"detail": "Access token expired"})
            with LOCK:
                quota = SCENARIO["quota"]
            return self.reply(200, {"session_snapshot": {"email": email, "quota": quota}})
        if url.path.startswith("/huge/"):
            return self.huge(url)
        if url.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/api/v1/auth/me")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.reply(404, {"detail": "not found"})

    def huge(self, url):
        # Replies too large to read: the client must give up on its own, before the body ends.
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if url.path == "/huge/announced":
            size = int(dict(urllib.parse.parse_qsl(url.query)).get("bytes", 100 * 2 ** 20))
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunks = [b"[" + b" " * 1023]
        else:
            self.send_header("Connection", "close")
            self.end_headers()
            chunks = [b"[" + b" " * (2 ** 20 - 1)] + [b" " * 2 ** 20] * 8
        try:
            for c in chunks:
                self.wfile.write(c)
            self.wfile.flush()
            threading.Event().wait(60)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.body()
        entry = {"kind": "rest", "method": "POST", "path": self.path, "headers": dict(self.headers)}
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/api/v1/attachments/upload":
            entry["size"] = len(raw)
            entry["sha256"] = hashlib.sha256(raw).hexdigest()
            entry["query"] = query
        else:
            try:
                entry["json"] = json.loads(raw) if raw else None
            except ValueError:
                entry["raw"] = raw.decode("utf-8", "replace")
        log(entry)
        body = entry.get("json")
        if url.path == "/_control/scenario":
            with LOCK:
                SCENARIO.update(body or {})
            return self.reply(200, {"ok": True})
        if url.path == "/_control/expire_access":
            with LOCK:
                ACCESS.clear()
            return self.reply(200, {"ok": True})
        if url.path == "/api/v1/auth/login":
            email, password = (body or {}).get("email"), (body or {}).get("password")
            with LOCK:
                known = SCENARIO["users"].get(email)
            if known is None or known != password:
                return self.reply(401, {"detail": "Invalid email or password"})
            return self.reply(200, issue_tokens(email))
        if url.path == "/api/v1/auth/refresh":
            token = (body or {}).get("refresh_token")
            with LOCK:
                email = REFRESH.get(token)
                fails = SCENARIO["refresh_fails"]
                forced = SCENARIO["refresh_status"]
            if forced == 0:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            if forced is not None:
                return self.reply(forced, {"detail": "Service unavailable" if forced >= 500 else "Refresh token rejected"})
            if fails or email is None:
                return self.reply(401, {"detail": "Refresh token rejected"})
            out = issue_tokens(email)
            return self.reply(200, out)
        if url.path == "/api/v1/auth/logout":
            with LOCK:
                REFRESH.pop((body or {}).get("refresh_token"), None)
            return self.reply(204, None)
        if url.path == "/api/v1/attachments/upload":
            email, ok = self.authorized()
            if not ok:
                return self.reply(401, {"detail": "Access token expired"})
            return self.reply(200, {"attachment_id": next_id("att"), "name": self.headers.get("X-Attachment-Name"),
                                    "content_type": self.headers.get("Content-Type"), "size": len(raw),
                                    "purpose": query.get("purpose"), "session_id": query.get("session_id")})
        if url.path == "/api/v1/issues":
            email, ok = self.authorized()
            if not ok:
                return self.reply(401, {"detail": "Access token expired"})
            return self.reply(201, {"id": next_id("issue")})
        self.reply(404, {"detail": "not found"})


def envelope(kind, payload):
    return json.dumps({"type": kind, "request_id": next_id("srv"), "timestamp": "2026-12-15T00:00:00.000Z",
                       "payload": payload})


async def ws_handler(websocket, path=None):
    path = getattr(websocket, "path", path)
    headers = {k.lower(): v for k, v in websocket.request_headers.raw_items()}
    log({"kind": "ws_open", "path": path, "headers": headers})
    with LOCK:
        mode = SCENARIO["ws_mode"]
    token = bearer_of(websocket.request_headers)
    if mode != "no_ready":
        await websocket.send(envelope("session.ready", {"session_id": "x"}))
    try:
        async for text in websocket:
            msg = json.loads(text)
            log({"kind": "ws", "message": msg})
            kind = msg.get("type")
            if kind == "eeg.raw.window":
                with LOCK:
                    silent = SCENARIO["no_passive"]
                if not silent:
                    await websocket.send(envelope("eeg.quality.passive.result", {"ok": True}))
                continue
            if kind != "chat.prompt.submit":
                continue
            payload = msg.get("payload") or {}
            with LOCK:
                mode = SCENARIO["ws_mode"]
                quota = SCENARIO["quota"]
                slow = SCENARIO["slow_seconds"]
                auth_errors = SCENARIO["ws_auth_errors"]
                if auth_errors > 0:
                    SCENARIO["ws_auth_errors"] = auth_errors - 1
                known = token is None or token in ACCESS
            if auth_errors > 0 or mode == "auth" or not known:
                await websocket.send(envelope("error.auth.expired", {"detail": "Access token expired"}))
                return
            if mode == "quota":
                await websocket.send(envelope("error.quota", {"detail": "  Monthly quota reached  "}))
                return
            if mode == "error":
                with LOCK:
                    text = SCENARIO.get("error_text", "model unavailable")
                await websocket.send(envelope("error.internal", {"message": text}))
                return
            if mode == "close":
                await websocket.close()
                return
            if mode == "hang":
                await asyncio.sleep(3600)
                return
            if mode in ("huge_frame", "huge_fragments"):
                # Raw frames straight onto the connection: sizes the library would never send.
                def header(opcode, fin, size):
                    return bytes([(0x80 if fin else 0) | opcode, 127]) + size.to_bytes(8, "big")
                if mode == "huge_frame":
                    websocket.transport.write(header(1, True, 100 * 2 ** 20) + b"x" * 1000)
                else:
                    piece = 4 * 2 ** 20
                    websocket.transport.write(header(1, False, piece) + b"x" * piece)
                    websocket.transport.write(header(0, False, piece) + b"x" * piece)
                    websocket.transport.write(header(0, False, piece) + b"x" * 1000)
                await asyncio.sleep(3600)
                return
            if mode != "final_without_ack" and mode != "no_ack":
                await websocket.send(envelope("chat.prompt.ack", {}))
            if mode == "no_ack":
                await asyncio.sleep(3600)
                return
            await websocket.send(envelope("chat.response.progress", {"status": "started"}))
            await websocket.send(envelope("chat.response.progress", {"stage": "Reading the live EEG"}))
            if mode == "slow":
                end = asyncio.get_event_loop().time() + slow
                while asyncio.get_event_loop().time() < end:
                    await websocket.send(envelope("chat.response.progress",
                                                  {"status": SCENARIO.get("progress_text", "Still thinking")}))
                    await asyncio.sleep(0.2)
            ctx = payload.get("context") or {}
            final = {"text": "  Echo: %s  " % payload.get("prompt", ""), "citations": ["https://docs.example/a"],
                     "quota": quota}
            if ctx.get("quality_image_requested"):
                final["quality_plots"] = [{"device_id": "dev", "device_name": "Device", "image_data_url": PNG_1X1}]
            if mode == "costly_pictures":
                final["text"], final["quality_plots"] = costly_reply()
            await websocket.send(envelope("chat.response.final", final))
    except websockets.ConnectionClosed:
        pass


def process_request(path, request_headers):
    with LOCK:
        mode = SCENARIO["ws_mode"]
    if mode == "reject_handshake":
        log({"kind": "ws_rejected", "path": path})
        return (401, [("Content-Type", "text/plain")], b"unauthorized\n")
    return None


def main():
    make_certs(WORK, "Plexa chat test CA")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(WORK, "srv.pem"), os.path.join(WORK, "srv.key"))
    rest = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Rest)
    rest.daemon_threads = True
    rest.socket = ctx.wrap_socket(rest.socket, server_side=True)
    threading.Thread(target=rest.serve_forever, daemon=True).start()

    async def serve():
        async with websockets.serve(ws_handler, "127.0.0.1", 0, ssl=ctx, process_request=process_request,
                                    max_size=64 * 2 ** 20) as server:
            port = server.sockets[0].getsockname()[1]
            print(json.dumps({"https_port": rest.server_address[1], "wss_port": port,
                              "ca": os.path.join(WORK, "ca.pem")}), flush=True)
            await asyncio.Future()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
