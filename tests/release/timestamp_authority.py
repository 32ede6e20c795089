#!/usr/bin/env python3
"""A time-stamping authority for the tests, on loopback: answers each
RFC 3161 request posted to it with `openssl ts -reply` under CONFIG.
Listens on a free port of 127.0.0.1 and writes that port to PORT_FILE
once it listens. Given LOG_FILE, it appends there the address each
request asked for, one a line: the path, or, asked as an HTTP proxy,
the whole address of the authority the client meant to reach.

    timestamp_authority.py CONFIG PORT_FILE [LOG_FILE]
"""
import http.server
import os
import subprocess
import sys
import tempfile

config, port_file = sys.argv[1:3]
log_file = sys.argv[3] if len(sys.argv) > 3 else None


class Authority(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if log_file:
            with open(log_file, "a") as f:
                f.write(self.path + "\n")
        with tempfile.TemporaryDirectory() as work:
            asked = os.path.join(work, "query.tsq")
            answer = os.path.join(work, "reply.tsr")
            with open(asked, "wb") as f:
                f.write(query)
            made = subprocess.run(["openssl", "ts", "-reply", "-config", config,
                                   "-queryfile", asked, "-out", answer],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if made.returncode != 0:
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(answer, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Authority)
with open(port_file + ".new", "w") as f:
    f.write(f"{server.server_address[1]}\n")
os.rename(port_file + ".new", port_file)
server.serve_forever()
