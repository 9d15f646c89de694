#!/usr/bin/env python3
"""A local HTTPS server for the boot binaries tests.

Listens on 127.0.0.1 on one ephemeral port per --root directory and serves
the files below that root by path. A JSON rules file, read at every request,
can change the answer for a path (on any port):

  {"status": 404}                  answer with that status
  {"redirect": "/other/path"}      302 to that location (a path or a URL)
  {"stream": 1048576}              that many zero bytes, no Content-Length
  {"gate": "/some/file"}           wait until that file exists, then answer
  {"cut": 5}                       the file's Content-Length, but only its
                                   first 5 bytes, then the connection closes

Every request appends two JSON lines to the log file: {"event": "start",
"port": i, "path": p, "in_flight": n} when it arrives, where n counts the
requests being answered at that moment (this one included), and
{"event": "end", ...} when its answer has gone out.

When all ports are bound their numbers are written as a JSON list to the
--ready file. The server ends when its standard input is closed.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Bounds that keep every load loop finite: the longest stream a rule may ask
# for, and the longest wait for a gate file.
MAX_STREAM = 1 << 30
GATE_WAIT = 60.0
CHUNK = 64 * 1024

lock = threading.Lock()
in_flight = 0


def record(args, event, port, path, count):
    with lock:
        with open(args.log, "a") as f:
            f.write(json.dumps({"event": event, "port": port, "path": path, "in_flight": count}) + "\n")


def rules(args):
    try:
        with open(args.rules) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def handler(args, port_index, root):
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            global in_flight
            path = self.path.split("?", 1)[0]
            with lock:
                in_flight += 1
                count = in_flight
            record(args, "start", port_index, path, count)
            try:
                self.answer(path)
            finally:
                with lock:
                    in_flight -= 1
                record(args, "end", port_index, path, 0)

        def answer(self, path):
            rule = rules(args).get(path, {})
            if "gate" in rule:
                deadline = time.monotonic() + GATE_WAIT
                while not os.path.exists(rule["gate"]) and time.monotonic() < deadline:
                    time.sleep(0.01)
            if "status" in rule:
                self.plain(int(rule["status"]), b"nope\n")
                return
            if "redirect" in rule:
                self.send_response(302)
                self.send_header("Location", rule["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if "stream" in rule:
                left = min(int(rule["stream"]), MAX_STREAM)
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                zeros = bytes(CHUNK)
                try:
                    while left > 0:
                        n = min(left, CHUNK)
                        self.wfile.write(zeros[:n])
                        left -= n
                except OSError:
                    pass  # the client gave up
                return
            local = os.path.realpath(os.path.join(root, path.lstrip("/")))
            if not local.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(local):
                self.plain(404, b"not found\n")
                return
            with open(local, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if "cut" in rule:
                body = body[:int(rule["cut"])]
                self.close_connection = True
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def plain(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--root", action="append", required=True)
    p.add_argument("--rules", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True)
    args = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ports = []
    for i, root in enumerate(args.root):
        srv = Server(("127.0.0.1", 0), handler(args, i, root))
        # The handshake happens on the request's own thread, so a client
        # that refuses the certificate never holds up the accept loop.
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
        ports.append(srv.server_address[1])
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, args.ready)
    sys.stdin.read()  # until the test closes our input or ends


if __name__ == "__main__":
    main()
