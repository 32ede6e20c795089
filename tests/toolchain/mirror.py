#!/usr/bin/env python3
"""A Debian mirror on loopback, for the toolchain test.

    mirror.py ROOT PORT_FILE CONTROL LOG

It serves the archive in ROOT under any first folder of the path (as in
http://127.0.0.1:PORT/debian/dists/...) on a free loopback port, which it
writes to PORT_FILE; as an HTTP proxy, it serves it for any address. Before each request it reads CONTROL, lines of

    refuse TEXT   answer 503 to a path that holds TEXT
    cut TEXT      send half of such a file, then close the connection

and it adds a line "PATH USER-AGENT" to LOG for each request. Ranges of
the form "bytes=N-" are answered, as apt resumes with them.
"""
import http.server
import os
import shutil
import sys
import urllib.parse

root, port_file, control, log = sys.argv[1:]


def rule_for(path):
    try:
        with open(control) as f:
            for line in f:
                action, _, text = line.strip().partition(" ")
                if text and text in path:
                    return action
    except FileNotFoundError:
        pass
    return None


class Mirror(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.answer(body=True)

    def do_HEAD(self):
        self.answer(body=False)

    def answer(self, body):
        with open(log, "a") as f:
            f.write(f"{self.path} {self.headers.get('User-Agent', '-')}\n")
        rule = rule_for(self.path)
        if rule == "refuse":
            return self.status(503)
        # As a proxy, it is asked for whole addresses, and serves them all.
        path = urllib.parse.urlsplit(self.path).path
        rest = urllib.parse.unquote(path).lstrip("/").partition("/")[2]
        path = os.path.realpath(os.path.join(root, rest))
        if not path.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(path):
            return self.status(404)
        size = os.path.getsize(path)
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-"):
            start = int(ranged[6:-1])
            if start >= size:
                return self.status(416)
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        if not body:
            return
        with open(path, "rb") as f:
            f.seek(start)
            if rule == "cut":
                self.wfile.write(f.read((size - start) // 2))
                self.wfile.flush()
                self.close_connection = True
                return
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
