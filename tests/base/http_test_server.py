#!/usr/bin/env python3
"""A small HTTP server for the download tests.

Listens on 127.0.0.1 on a free port, prints the port on the first line of stdout, and stops when its
stdin closes or after a time limit, whichever comes first.

Routes (GET and HEAD):
  /file/<n>       n bytes, byte i = (i * 31) & 0xFF, with Content-Length
  /slow/<n>       the same, sent in 6 pieces about 0.4 s apart
  /nolength/<n>   the same bytes without Content-Length (the connection close ends the body)
  /short          announces 1000 bytes, sends 10, closes
  /status/<code>  that status with a small HTML body
  /redirect/<n>   302 to /file/<n>
  /to?<url>       302 to the URL given (percent-encoded) as the query
  /named/<name>   the text "named:" + the decoded name
  /stats          the number of requests served, this one excluded
POST /echo        the request body, with the request's Content-Type in X-Got-Content-Type
"""
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TIME_LIMIT_S = 300
served = 0
served_lock = threading.Lock()


def payload(n):
    return bytes((i * 31) & 0xFF for i in range(n))


class Handler(BaseHTTPRequestHandler):
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def count(self):
        global served
        with served_lock:
            served += 1

    def send_body(self, code, body, length=True, headers=()):
        self.send_response(code)
        if length:
            self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parts = self.path.split("/")
        # A download's file name part arrives percent-encoded once more.
        decoded = urllib.parse.unquote(self.path)
        if decoded.startswith("/to?"):
            self.count()
            self.send_body(302, b"moved", headers=[("Location", urllib.parse.unquote(decoded[4:]))])
            return
        if self.path == "/stats":
            with served_lock:
                n = served
            self.send_body(200, str(n).encode())
            return
        self.count()
        route = parts[1] if len(parts) > 1 else ""
        arg = parts[2] if len(parts) > 2 else ""
        if route == "file":
            self.send_body(200, payload(int(arg)))
        elif route == "slow":
            body = payload(int(arg))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command == "HEAD":
                return
            step = (len(body) + 5) // 6
            for off in range(0, len(body), step):
                self.wfile.write(body[off:off + step])
                self.wfile.flush()
                time.sleep(0.4)
        elif route == "nolength":
            self.close_connection = True
            self.send_body(200, payload(int(arg)), length=False)
        elif route == "short":
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"0123456789")
        elif route == "status":
            self.send_body(int(arg), b"<html><body>error page</body></html>")
        elif route == "redirect":
            self.send_body(302, b"moved", headers=[("Location", "/file/" + arg)])
        elif route == "named":
            self.send_body(200, ("named:" + urllib.parse.unquote(arg)).encode())
        else:
            self.send_body(404, b"no such route")

    def do_POST(self):
        self.count()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/echo":
            self.send_body(200, body, headers=[("X-Got-Content-Type", self.headers.get("Content-Type", ""))])
        else:
            self.send_body(404, b"no such route")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = time.monotonic() + TIME_LIMIT_S

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    while time.monotonic() < deadline:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
