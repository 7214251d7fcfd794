#!/usr/bin/python3
"""Stand-in for the maker's web site: the news posts endpoint and its thumbnails over HTTPS on
127.0.0.1, with a certificate from a test CA made here with openssl.

usage: site.py WORK_DIR
Makes WORK_DIR/ca.pem (and the server key and certificate), starts the server and prints one JSON
line: {"port": .., "ca": "<path of ca.pem>", "base": "https://127.0.0.1:<port>"}.

The first path segment picks a mode, so a test points the feed base at it:
  /wp-json/wp/v2/posts...          four canned posts (the program reads three)
  /failing/wp-json/...             500 Internal Server Error
  /slow/wp-json/...                the canned posts after SLOW_SECONDS (default 10)
  /object/wp-json/...              a JSON error object instead of an array
  /empty/wp-json/...               an empty array
  /endless/wp-json/...             a chunked body of "[" that never ends
  /trickle/wp-json/...             a chunked body of one "[" every TRICKLE_SECONDS (default 0.2), never ending
  /deep/wp-json/...                100 000 levels of "[" (well under any size cap)
  /zeros/wp-json/...               the canned posts, every thumbnail the all-zero /media/zeros.png
  /switch/wp-json/...              500 while WORK_DIR/down exists, else the canned posts
  /markup/wp-json/...              the canned posts, the first one's title and excerpt full of entities
                                   and a script
  /embedded/wp-json/...            the canned posts, the first thumbnail /media/embedded.svg and the
                                   second /media/filtered.svg
Images: /media/thumb-1.png, /media/thumb-2.png (small gradients), /media/big.png (over 8 MiB),
/media/huge.png (a header that claims 9000 x 9000 pixels), /media/garbage.png, /media/zeros.png (a
4096 x 4096 all-zero PNG of a few tens of kilobytes), /media/endless.png and /media/trickle.png (bodies
like the feed's endless and trickle modes), /media/embedded.svg (about 146 KB: a 30000 x 30000 1-bit PNG
in a data: URI inside a 64 x 64 drawing), /media/filtered.svg (a 10 x 10 drawing declared 4096 x 4096
under one wide morphology filter).
Every request path is appended to WORK_DIR/requests.log.
"""
import http.server
import json
import os
import ssl
import struct
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from test_ca import make_certs  # noqa: E402

WORK = sys.argv[1]
LOG = os.path.join(WORK, "requests.log")
SLOW = float(os.environ.get("SLOW_SECONDS", "10"))
TRICKLE = float(os.environ.get("TRICKLE_SECONDS", "0.2"))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(w, h, pixel, level=6):
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, level)) + chunk(b"IEND", b""))


def gradient(a, b):
    def px(x, y):
        t = x / 319.0
        return tuple(int(a[i] * (1 - t) + b[i] * t) for i in range(3))
    return px


IMAGES = {
    "/media/thumb-1.png": png(320, 160, gradient((20, 90, 160), (120, 220, 180))),
    "/media/thumb-2.png": png(320, 160, gradient((200, 80, 40), (250, 200, 60))),
    "/media/huge.png": b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 9000, 9000, 8, 2, 0, 0, 0)),
    "/media/garbage.png": b"this is not an image at all",
}


def zeros_png(side):
    rows = zlib.compress(b"\x00" * ((side * 3 + 1) * side), 9)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", rows) + chunk(b"IEND", b""))


def embedded_svg():
    import base64
    side = 30000
    z = zlib.compressobj(9)
    row = b"\x00" * (side // 8 + 1)
    idat = b"".join(z.compress(row) for _ in range(side)) + z.flush()
    inner = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
             chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    return (b'<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><image width="64" height="64" '
            b'href="data:image/png;base64,' + base64.b64encode(inner) + b'"/></svg>')


FILTERED_SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="4096" height="4096" viewBox="0 0 10 10">'
                b'<filter id="m"><feMorphology radius="5"/></filter>'
                b'<rect width="10" height="10" fill="#2a6" filter="url(#m)"/></svg>')


def big_png():
    # Random-looking rows that do not compress: well over 8 MiB.
    w, h = 1800, 1800
    seed = bytearray(os.urandom(w * 3 * 16))
    rows = b"".join(b"\x00" + bytes(seed[(y % 16) * w * 3:(y % 16 + 1) * w * 3]) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))


def posts(base):
    def media(sizes, own):
        return {"wp:featuredmedia": [{"source_url": own, "media_details": {"sizes": sizes}}]}
    return [
        {"id": 41, "date": "2026-11-28T09:15:00", "link": base + "/blog/plexa-3-1",
         "title": {"rendered": "Plexa 3.1 is out: faster viewer &amp; Mirel"},
         "excerpt": {"rendered": "<p>The new release brings a faster signal viewer, quality plots in chat and "
                                 "a cleaner recording flow&hellip; Here&#8217;s what changed, from our release journal.</p>\n"},
         "_embedded": media({"medium_large": {"source_url": base + "/media/thumb-1.png"},
                             "full": {"source_url": base + "/media/big.png"}}, base + "/media/big.png")},
        {"id": 40, "date": "2026-11-03T14:00:00.000", "link": base + "/blog/focus-orven",
         "title": {"rendered": "<strong>Measuring focus</strong> with the ORVEN headband"},
         "excerpt": {"rendered": "<p>A short study on attention &#8211; and what the alpha band tells us, from the lab journal.</p>"},
         "_embedded": media({}, base + "/media/thumb-2.png")},
        {"id": 39, "date": "2026-10-17", "link": base + "/blog/hyperscanning-classroom",
         "title": {"rendered": "Hyperscanning in the classroom"},
         "excerpt": {"rendered": "<p>Twelve students, six devices and one shared marker stream: a classroom journal.</p>"}},
        {"id": 38, "date": "2026-09-30T08:00:00", "link": base + "/blog/older",
         "title": {"rendered": "An older post"}, "excerpt": {"rendered": ""}},
    ]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (the image fetcher stops reading past its size cap)

    def endless(self, piece, pause, ctype):
        # Chunked, so no length tells the client when to stop; ends when the client hangs up.
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        frame = b"%x\r\n" % len(piece) + piece + b"\r\n"
        try:
            while True:
                self.wfile.write(frame)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(self.path + "\n")
        path = self.path.split("?")[0]
        base = "https://127.0.0.1:%d" % self.server.server_address[1]
        mode = ""
        if not path.startswith("/wp-json/") and not path.startswith("/media/"):
            mode, _, rest = path.lstrip("/").partition("/")
            path = "/" + rest
        if path == "/wp-json/wp/v2/posts":
            if mode == "failing" or (mode == "switch" and os.path.exists(os.path.join(WORK, "down"))):
                return self.send(500, b'{"code":"internal"}', "application/json")
            if mode == "slow":
                time.sleep(SLOW)
            if mode == "endless":
                return self.endless(b"[" * 65536, 0, "application/json")
            if mode == "trickle":
                return self.endless(b"[", TRICKLE, "application/json")
            if mode == "deep":
                return self.send(200, b"[" * 100000 + b"]" * 100000, "application/json")
            if mode == "object":
                return self.send(200, b'{"code":"rest_no_route","message":"No route"}', "application/json")
            body = [] if mode == "empty" else posts(base)
            if mode == "markup":
                body[0]["title"]["rendered"] = "Tom &amp;amp; Jerry &lt;b&gt;live&lt;/b&gt; &#x2013; &copy; 2026"
                body[0]["excerpt"]["rendered"] = ("<p>Before<script>alert(1)</script> after"
                                                  "<style>p{color:red}</style> &amp; done.</p>")
            if mode == "zeros":
                body = json.loads(json.dumps(body).replace("/media/thumb-", "/media/zeros.png?").replace(
                    "/media/big.png", "/media/zeros.png?big"))
            if mode == "embedded":
                body = json.loads(json.dumps(body).replace("/media/thumb-1.png", "/media/embedded.svg").replace(
                    "/media/thumb-2.png", "/media/filtered.svg"))
            return self.send(200, json.dumps(body).encode(), "application/json; charset=UTF-8")
        if path == "/media/big.png":
            if not hasattr(self.server, "big"):
                self.server.big = big_png()
            return self.send(200, self.server.big, "image/png")
        if path == "/media/zeros.png":
            if not hasattr(self.server, "zeros"):
                self.server.zeros = zeros_png(4096)
            return self.send(200, self.server.zeros, "image/png")
        if path == "/media/embedded.svg":
            if not hasattr(self.server, "embedded"):
                self.server.embedded = embedded_svg()
            return self.send(200, self.server.embedded, "image/svg+xml")
        if path == "/media/filtered.svg":
            return self.send(200, FILTERED_SVG, "image/svg+xml")
        if path == "/media/endless.png":
            return self.endless(b"\x89PNG" * 16384, 0, "image/png")
        if path == "/media/trickle.png":
            return self.endless(b"\x89", TRICKLE, "image/png")
        if path in IMAGES:
            return self.send(200, IMAGES[path], "image/png")
        self.send(404, b"not found", "text/plain")

    def log_message(self, *a):
        pass


def main():
    make_certs(WORK, "Plexa site test CA")
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(WORK, "srv.pem"), os.path.join(WORK, "srv.key"))
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    port = srv.server_address[1]
    print(json.dumps({"port": port, "ca": os.path.join(WORK, "ca.pem"), "base": "https://127.0.0.1:%d" % port}),
          flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
