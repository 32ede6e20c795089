"""A link between the fleet's client and one computer's sshd, with a fault
of its own, for loopback.sh:

    link.py LISTEN_ADDRESS LISTEN_PORT SSHD_ADDRESS SSHD_PORT MODE VALUE

MODE is
  silent  VALUE bytes from the client pass, then the link goes silent: the
          connection stays open and nothing more passes either way.
  slow    each connection waits VALUE seconds before it is passed on.

It runs until it is killed.
"""
import socket
import sys
import threading
import time

listen_address, listen_port, sshd_address, sshd_port, mode, value = sys.argv[1:]
value = float(value)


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
while True:
    conn, _ = server.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
