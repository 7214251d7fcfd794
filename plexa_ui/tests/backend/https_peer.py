#!/usr/bin/python3
"""Local HTTPS stand-in for the update-information server.

usage: https_peer.py CERT KEY ROOT_DIR REQUEST_LOG
Serves files of ROOT_DIR on 127.0.0.1 (port chosen by the system, printed on the first line) and
appends every request line to REQUEST_LOG.
"""
import http.server
import ssl
import sys

cert, key, root, log = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)

    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        super().do_GET()

    def log_message(self, *a):
        pass


srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
