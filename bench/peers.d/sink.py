#!/usr/bin/env python3
"""Loopback HTTP sink for bench/peers.

Answers 200 with an empty body to every POST and counts, per request path,
the requests and the bytes received (request line, headers and body as read
from the socket). GET /stats returns the counters as JSON. Binds to
127.0.0.1 only, writes its port to --port-file once it listens, and stops by
itself after --max-seconds. With --cert and --key it speaks HTTPS instead
(the handshake runs in each connection's own thread, so a client that
refuses the certificate holds up nobody).
"""

import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
COUNTERS = {}  # path -> {"requests", "bytes", "body_bytes", "user_agents"}


class CountingReader:
    """Wraps the request stream so every byte the handler reads is counted."""

    def __init__(self, raw):
        self.raw = raw
        self.count = 0

    def readline(self, *args):
        line = self.raw.readline(*args)
        self.count += len(line)
        return line

    def read(self, *args):
        data = self.raw.read(*args)
        self.count += len(data)
        return data

    def close(self):
        self.raw.close()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as the clients expect

    def setup(self):
        self.refused = False
        if TLS_CONTEXT is not None:
            try:
                self.request = TLS_CONTEXT.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                self.refused = True  # the client did not accept the certificate
        super().setup()
        self.rfile = CountingReader(self.rfile)

    def handle(self):
        if self.refused:
            return
        try:
            super().handle()
        except (ssl.SSLError, OSError):
            pass  # the client closed the connection mid-request

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", content_type=None):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        received = self.rfile.count
        self.rfile.count = 0
        path = self.path.split("?", 1)[0]
        with LOCK:
            entry = COUNTERS.setdefault(
                path, {"requests": 0, "bytes": 0, "body_bytes": 0, "user_agents": []})
            entry["requests"] += 1
            entry["bytes"] += received
            entry["body_bytes"] += len(body)
            agent = self.headers.get("User-Agent") or "-"
            if agent not in entry["user_agents"]:
                entry["user_agents"].append(agent)
        self._reply(200)

    def do_GET(self):
        self.rfile.count = 0
        if self.path == "/stats":
            with LOCK:
                body = json.dumps(COUNTERS).encode()
            self._reply(200, body, "application/json")
        else:
            self._reply(404)


TLS_CONTEXT = None


def main():
    global TLS_CONTEXT
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--max-seconds", type=float, default=600)
    parser.add_argument("--cert", help="PEM certificate chain: serve HTTPS")
    parser.add_argument("--key", help="PEM private key of --cert")
    args = parser.parse_args()
    if args.cert:
        TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        TLS_CONTEXT.load_cert_chain(args.cert, args.key)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)

    worker = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.5})
    worker.daemon = True
    worker.start()
    time.sleep(args.max_seconds)
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
