"""A link between the fleet's client and one computer's sshd, with a fault
of its own, for loopback.sh:

    link.py LISTEN_ADDRESS LISTEN_PORT SSHD_ADDRESS SSHD_PORT MODE VALUE

MODE is
  silent  VALUE bytes from the client pass, then the link goes silent: the
          connection stays open and nothing more passes either way.
  slow    each connection waits VALUE seconds before it is passed on.
  cut     the first connection passes, whole; every later one is refused
          (VALUE refuse: nothing listens any more) or goes nowhere (VALUE
          silent: it is accepted, and nothing passes either way). A
          connection closed before it sent a byte does not count.

It runs until it is killed.
"""
import socket
import sys
import threading
import time

listen_address, listen_port, sshd_address, sshd_port, mode, value = sys.argv[1:]
if mode in ("silent", "slow"):
    value = float(value)
elif mode != "cut" or value not in ("refuse", "silent"):
    sys.exit("link.py: no such mode: %s %s" % (mode, value))


class Link:
    """One connection's two directions, and how many of the client's bytes
    may still pass (None: all)."""

    def __init__(self, budget):
        self.budget = budget
        self.lock = threading.Lock()

    def allowed(self, n, from_client):
        with self.lock:
            if self.budget is None:
                return n
            if not from_client:
                return n if self.budget > 0 else 0
            n = min(n, int(self.budget))
            self.budget -= n
            return n


def pump(link, source, sink, from_client):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            n = link.allowed(len(data), from_client)
            if n:
                sink.sendall(data[:n])
            if n < len(data):
                # Silent from here on, both ways: nothing more is read, so
                # nothing more is answered, and the connection stays open.
                time.sleep(86400)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(client):
    if mode == "slow":
        time.sleep(value)
    upstream = socket.create_connection((sshd_address, int(sshd_port)))
    link = Link(value if mode == "silent" else None)
    threading.Thread(target=pump, args=(link, client, upstream, True), daemon=True).start()
    pump(link, upstream, client, False)


server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((listen_address, int(listen_port)))
server.listen(64)
first = True
held = []
while True:
    conn, _ = server.accept()
    if mode == "cut" and first:
        # A connection closed before it sent anything (the fleet's check
        # that the port is up) is not the first.
        conn.settimeout(5)
        try:
            closed = conn.recv(1, socket.MSG_PEEK) == b""
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
        conn.settimeout(None)
        if closed:
            conn.close()
            continue
    if mode == "cut" and not first:
        # Held open, never read from, never answered.
        held.append(conn)
        continue
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
    if mode == "cut" and value == "refuse":
        server.close()
        time.sleep(86400 * 365)
    first = False
