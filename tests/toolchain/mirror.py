#!/usr/bin/env python3
"""A Debian mirror on loopback, for the toolchain test.

    mirror.py PORT_FILE UPSTREAM STORE CACHE CONTROL LOG

It answers on a free loopback port (written to PORT_FILE) for the archive
at UPSTREAM: a file of the pool that STORE holds is served from there,
anything else is fetched from UPSTREAM once and kept in CACHE. Before each
request it reads CONTROL, lines of

    refuse TEXT   answer 503 to a path that holds TEXT

and it writes each path it is asked for to LOG. Range requests are
answered, as apt resumes with them.
"""
import email.utils
import http.server
import os
import shutil
import sys
import threading
import urllib.error
import urllib.request

port_file, upstream, store, cache, control, log = sys.argv[1:]
fetch_lock = threading.Lock()


def rules():
    try:
        with open(control) as f:
            return [line.split(None, 1) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def upstream_copy(rest):
    """The file at UPSTREAM/rest, kept in CACHE, or an HTTP status."""
    path = os.path.join(cache, rest)
    with fetch_lock:
        if not os.path.exists(path):
            try:
                with urllib.request.urlopen(f"{upstream.rstrip('/')}/{rest}", timeout=60) as r:
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path + ".part", "wb") as f:
                        shutil.copyfileobj(r, f)
                    os.rename(path + ".part", path)
            except urllib.error.HTTPError as e:
                return e.code
    return path


class Mirror(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.answer(body=True)

    def do_HEAD(self):
        self.answer(body=False)

    def answer(self, body):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        # The first folder stands for the archive's root, as in .../debian.
        rest = self.path.split("?")[0].lstrip("/").partition("/")[2]
        if any(a == "refuse" and text.strip() in self.path for a, text in rules()):
            return self.status(503)
        local = os.path.join(store, os.path.basename(rest))
        if rest.startswith("pool/") and os.path.isfile(local):
            path = local
        else:
            path = upstream_copy(rest)
            if isinstance(path, int):
                return self.status(path)
        size = os.path.getsize(path)
        mtime = int(os.path.getmtime(path))
        since = self.headers.get("If-Modified-Since")
        if since and email.utils.parsedate_to_datetime(since).timestamp() >= mtime:
            return self.status(304)
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged[6:].endswith("-"):
            start = min(int(ranged[6:-1]), size)
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.send_header("Last-Modified", email.utils.formatdate(mtime, usegmt=True))
        self.end_headers()
        if not body:
            return
        with open(path, "rb") as f:
            f.seek(start)
            shutil.copyfileobj(f, self.wfile)

    def status(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Mirror)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
