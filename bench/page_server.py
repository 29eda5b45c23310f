#!/usr/bin/env python3
"""Serves a folder of launcher files on 127.0.0.1 for the baseline browsers.

Files are read once into memory so the server adds as little as possible to
the baselines' start-up. Prints "LISTENING <port>" when ready. With --log FILE
every request's arrival is appended to FILE as "<unix time> <path>".
"""

import argparse
import http.server
import os
import sys
import threading
import time

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".png": "image/png",
}


def load(folder):
    """Every file under the folder, keyed by its path from it ("/index.html",
    "/variant-3/styles.css": the stylesheet bench serves one page per subfolder)."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files["/" + os.path.relpath(path, folder)] = (
                    f.read(), TYPES.get(os.path.splitext(name)[1], "application/octet-stream"))
    return files


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        if self.server.log:
            line = f"{time.time():.6f} {self.path}\n"
            with self.server.log_lock:
                self.server.log.write(line)
                self.server.log.flush()
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if path == "/":
            path = "/index.html"
        body, ctype = self.server.files.get(path, (b"not found\n", "text/plain"))
        self.send_response(200 if path in self.server.files else 404)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="append each request's arrival time and path to this file")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.files = load(args.folder)
    server.log = open(args.log, "a", encoding="utf-8") if args.log else None
    server.log_lock = threading.Lock()
    print(f"LISTENING {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
