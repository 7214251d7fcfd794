"""A test CA and a loopback server certificate signed by it, made with openssl in a work folder
(ca.pem for the client's CA bundle, srv.pem and srv.key for the server). Kept when already there."""
import os
import subprocess


def make_certs(work, ca_name):
    def p(name):
        return os.path.join(work, name)
    if os.path.exists(p("srv.pem")):
        return
    with open(p("san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={ca_name}",
        "-keyout", p("ca.key"), "-out", p("ca.pem"))
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", p("srv.key"),
        "-out", p("srv.csr"))
    run("openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-days", "2", "-extfile", p("san.cnf"), "-out", p("srv.pem"))
