#!/usr/bin/env python3
"""A local fake of the Velmora API for bench/velmora_helpers/run.sh: HTTPS on 127.0.0.1
with the certificate given, every telemetry route answered at once, and one line per
request ("METHOD PATH") appended to the log file. Prints its port, then serves until
killed.
    fake_velmora.py CERT KEY LOG
"""
import http.server
import socketserver
import ssl
import sys

cert, key, log = sys.argv[1:4]
ANSWERS = {
    ("GET", "/v1/token-efficiency/me/arm"): b'{"arm":"on"}',
    ("GET", "/v1/telemetry/session-facts/policy"):
        b'{"session_facts_supported":true,"session_facts_schemas":["v1","v2"],"session_facts_features":["quality"]}',
    ("POST", "/v1/telemetry/links"): b"{}",
    ("POST", "/v1/telemetry/contributions"): b"{}",
    ("POST", "/v1/telemetry/session-facts"): b"{}",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n:
            self.rfile.read(n)
        with open(log, "a") as f:
            f.write(f"{self.command} {self.path}\n")
        body = ANSWERS.get((self.command, self.path))
        self.send_response(200 if body is not None else 404)
        body = body or b"{}"
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = handle_one
    do_POST = handle_one

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
