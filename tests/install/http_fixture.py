#!/usr/bin/python3
"""A small HTTP server on 127.0.0.1 for the installer tests and benchmarks.

Serves the files below ROOT, plus a few paths that behave badly on purpose:
  /status/<code>            that status (304 without a body, 206 with a partial body)
  /empty                    200 with an empty body
  /silent                   reads the request and never answers
  /hold/<anything>          the same, for any name below /hold/
  /stall                    200 headers and part of the body, then nothing more
  /headers                  200 with the request's header lines as body
  /redirect/<n>/<path>      302 chains of n hops ending at /<path>
  /redirect-to?<url>        302 to any URL
  /endless                  200 without a length, zeros for ever
  /trickle                  200, then one byte a second
  /unsized/<path>           the file at /<path> without a length, in 64 KiB pieces 10 ms apart
Prints "PORT <n>" once listening; exits when its standard input closes or on SIGTERM.
"""

import http.server
import os
import socketserver
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, fmt, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def hold(self):
        """Keeps the connection open without a word until the client gives up."""
        self.connection.settimeout(1.0)
        while True:
            try:
                if not self.connection.recv(1024):
                    return
            except OSError as e:
                if "timed out" not in str(e):
                    return

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        query = urllib.parse.urlsplit(self.path).query
        parts = [p for p in path.split("/") if p]
        if parts[:1] == ["status"] and len(parts) == 2:
            code = int(parts[1])
            if code == 304:
                self.send_response(304)
                self.end_headers()
            elif code == 206:
                self.send_body(206, b"part", [("Content-Range", "bytes 0-3/100")])
            else:
                self.send_body(code, ("status %d\n" % code).encode())
        elif path == "/empty":
            self.send_body(200, b"")
        elif path == "/silent" or parts[:1] == ["hold"]:
            self.hold()
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            self.hold()
        elif path == "/endless" or path == "/trickle":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"\0" * (1 << 16) if path == "/endless" else b"x"
            try:
                while True:
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    if path == "/trickle":
                        time.sleep(1)
            except OSError:
                return
        elif parts[:1] == ["unsized"] and len(parts) >= 2:
            self.send_unsized("/" + "/".join(parts[1:]))
        elif path == "/headers":
            self.send_body(200, str(self.headers).encode())
        elif parts[:1] == ["redirect"] and len(parts) >= 3:
            hops = int(parts[1])
            rest = "/".join(parts[2:])
            target = "/redirect/%d/%s" % (hops - 1, rest) if hops > 1 else "/" + rest
            self.send_body(302, b"", [("Location", target)])
        elif path == "/redirect-to":
            self.send_body(302, b"", [("Location", urllib.parse.unquote(query))])
        else:
            self.send_file(path)

    def send_file(self, path):
        local = os.path.realpath(os.path.join(self.root, urllib.parse.unquote(path).lstrip("/")))
        if not local.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(local):
            self.send_body(404, b"not found\n")
            return
        size = os.path.getsize(local)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        with open(local, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)


    def send_unsized(self, path):
        local = os.path.realpath(os.path.join(self.root, urllib.parse.unquote(path).lstrip("/")))
        if not local.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(local):
            self.send_body(404, b"not found\n")
            return
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        with open(local, "rb") as f:
            while True:
                chunk = f.read(1 << 16)
                if not chunk:
                    break
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(0.01)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    Handler.root = sys.argv[1] if len(sys.argv) > 1 else "."
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)

    def watch_stdin():
        while sys.stdin.buffer.read(1):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
