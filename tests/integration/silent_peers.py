"""Peers that take what the miner sends and never answer, so a test can hold
the miner in one state of a connection (resolving, connecting, a proxy or TLS
handshake, a request) and look at it there. Loopback only.
"""

import re
import selectors
import socket
import threading
import time

HOST = "127.0.0.1"
# Kept of each connection's bytes: enough for any request the miner makes.
KEPT_BYTES = 64 * 1024
POLL_SECONDS = 0.05
TCP_SYN_SENT = "02"


class PeerTimeout(AssertionError):
    pass


class SilentTcpListener:
    """Accepts every connection and reads whatever comes, writing nothing."""

    def __init__(self, port=0):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((HOST, port))
        self._listener.listen(16)
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._cond = threading.Condition()
        # One entry per accepted connection, in order: [bytes received, closed by the peer].
        self._connections = []
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self._listener, selectors.EVENT_READ)
            while not self._stopping:
                for key, _ in selector.select(POLL_SECONDS):
                    if key.fileobj is self._listener:
                        self._accept(selector)
                    else:
                        self._read(selector, key.fileobj, key.data)
            for key in list(selector.get_map().values()):
                if key.fileobj is not self._listener:
                    key.fileobj.close()

    def _accept(self, selector):
        try:
            connection, _ = self._listener.accept()
        except BlockingIOError:
            return
        connection.setblocking(False)
        with self._cond:
            self._connections.append([b"", False])
            selector.register(connection, selectors.EVENT_READ, len(self._connections) - 1)
            self._cond.notify_all()

    def _read(self, selector, connection, index):
        try:
            chunk = connection.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            chunk = b""
        with self._cond:
            entry = self._connections[index]
            if chunk:
                entry[0] = (entry[0] + chunk)[:KEPT_BYTES]
            else:
                entry[1] = True
                selector.unregister(connection)
                connection.close()
            self._cond.notify_all()

    def connection_count(self):
        with self._cond:
            return len(self._connections)

    def closed_count(self):
        """Connections the other side has closed."""
        with self._cond:
            return sum(1 for _, closed in self._connections if closed)

    def received(self, index):
        with self._cond:
            return self._connections[index][0]

    def wait_for_bytes(self, pattern=rb".", timeout=10.0, start=0):
        """Index of the first connection from start on whose bytes match pattern."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for index in range(start, len(self._connections)):
                    if regex.search(self._connections[index][0]):
                        return index
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise PeerTimeout("listener on port %d: no connection sent %r within %.0f s (%d connections)"
                                      % (self.port, pattern, timeout, len(self._connections)))
                self._cond.wait(remaining)

    def close(self):
        self._stopping = True
        self._thread.join(5.0)
        self._listener.close()


def query_name(datagram):
    """The first question's name of a DNS query, or None if it is malformed."""
    labels, at = [], 12
    while at < len(datagram):
        length = datagram[at]
        if length == 0:
            return ".".join(labels).lower()
        if length > 63 or at + 1 + length > len(datagram):
            return None
        labels.append(datagram[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return None


class SilentDnsServer:
    """A UDP socket that reads DNS queries and answers none of them."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind((HOST, 0))
        self._sock.settimeout(POLL_SECONDS)
        self.port = self._sock.getsockname()[1]
        self._cond = threading.Condition()
        self._names = []
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping:
            try:
                datagram, sender = self._sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self.reply_to(datagram)
            if reply is not None:
                self._sock.sendto(reply, sender)
            with self._cond:
                self._names.append(query_name(datagram))
                self._cond.notify_all()

    def reply_to(self, datagram):
        """What to send back: nothing, here."""
        return None

    def wait_for_query(self, name, timeout=10.0):
        """Waits for a query for name (a search domain may follow it)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not any(seen and (seen == name or seen.startswith(name + ".")) for seen in self._names):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise PeerTimeout("DNS server on port %d: no query for %s within %.0f s (got %r)"
                                      % (self.port, name, timeout, self._names))
                self._cond.wait(remaining)

    def close(self):
        self._stopping = True
        self._thread.join(5.0)
        self._sock.close()


class FullBacklogListener:
    """A listener whose accept queue is already full: the kernel drops every
    new SYN, so a connect to it hangs until the connecting side gives up."""

    def __init__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind((HOST, 0))
        self._listener.listen(0)
        self.port = self._listener.getsockname()[1]
        self._filler = socket.create_connection((HOST, self.port), timeout=5)

    def syn_sent_count(self):
        """Sockets of this network namespace waiting for this listener's SYN-ACK."""
        count = 0
        with open("/proc/net/tcp") as table:
            next(table)
            for row in table:
                fields = row.split()
                remote_port = int(fields[2].split(":")[1], 16)
                if remote_port == self.port and fields[3] == TCP_SYN_SENT:
                    count += 1
        return count

    def wait_for_syn_sent(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.syn_sent_count() == 0:
            if time.monotonic() > deadline:
                raise PeerTimeout("no connect to port %d waiting within %.0f s" % (self.port, timeout))
            time.sleep(POLL_SECONDS)

    def close(self):
        self._filler.close()
        self._listener.close()
