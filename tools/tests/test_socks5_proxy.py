"""Drives tools/socks5_proxy.py as a subprocess with raw SOCKS5 clients."""

import os
import queue
import re
import socket
import struct
import subprocess
import sys
import threading
import unittest

from child_stop import stop_process

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROXY = os.path.join(TOOLS, "socks5_proxy.py")
TIMEOUT = 5.0


class ProxyProcess:
    def __init__(self, *options):
        # -S: no site packages, so the proxy proves it needs only the standard library.
        self.proc = subprocess.Popen([sys.executable, "-S", PROXY, "--port", "0", *options],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.expect(r"LISTENING 127\.0\.0\.1:(\d+)").group(1))

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, pattern):
        while True:
            line = self.lines.get(timeout=TIMEOUT)
            match = re.fullmatch(pattern, line)
            if match:
                return match

    def close(self):
        stop_process(self.proc, TIMEOUT)
        self.proc.stdout.close()


class EchoServer:
    """Echoes the first chunk of every connection on 127.0.0.1."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.sendall(conn.recv(1024))

    def close(self):
        self.listener.close()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect_request(address_type, address, port):
    if address_type == 3:
        address = bytes([len(address)]) + address
    return struct.pack("!BBBB", 5, 1, 0, address_type) + address + struct.pack("!H", port)


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Socks5ProxyTest(unittest.TestCase):
    def start_proxy(self, *options):
        proxy = ProxyProcess(*options)
        self.addCleanup(proxy.close)
        return proxy

    def ask(self, proxy, request):
        """Greets, sends the request; returns the open client socket and the reply head."""
        client = socket.create_connection(("127.0.0.1", proxy.port), timeout=TIMEOUT)
        self.addCleanup(client.close)
        client.sendall(b"\x05\x01\x00")
        self.assertEqual(read_exactly(client, 2), b"\x05\x00")
        client.sendall(request)
        return client, read_exactly(client, 10)

    def test_relays_by_name_and_by_address(self):
        echo = EchoServer()
        self.addCleanup(echo.close)
        proxy = self.start_proxy()
        cases = [
            (3, b"localhost", "name localhost"),
            (1, socket.inet_aton("127.0.0.1"), "ipv4 127.0.0.1"),
        ]
        for address_type, address, logged in cases:
            with self.subTest(logged=logged):
                client, reply = self.ask(proxy, connect_request(address_type, address, echo.port))
                self.assertEqual(reply[:4], b"\x05\x00\x00\x01")
                proxy.expect(r"CONNECT %s %d" % (re.escape(logged), echo.port))
                proxy.expect(r"REPLY 0")
                client.sendall(b"through the proxy\n")
                self.assertEqual(read_exactly(client, 18), b"through the proxy\n")

    def test_failures_are_answered_with_their_codes(self):
        closed_port = free_port()
        cases = [
            ((), connect_request(1, socket.inet_aton("127.0.0.1"), closed_port), 5),
            ((), connect_request(1, socket.inet_aton("10.0.0.1"), 3333), 2),
            (("--fail-with", "host-unreachable"), connect_request(3, b"localhost", 3333), 4),
            (("--fail-with", "refused"), connect_request(3, b"localhost", 3333), 5),
        ]
        for options, request, code in cases:
            with self.subTest(options=options, code=code):
                proxy = self.start_proxy(*options)
                client, reply = self.ask(proxy, request)
                self.assertEqual(reply[:2], bytes([5, code]))
                proxy.expect(r"REPLY %d" % code)
                self.assertEqual(client.recv(1), b"", "the proxy hangs up after a failure")

    def test_refuses_clients_that_want_authentication(self):
        proxy = self.start_proxy()
        client = socket.create_connection(("127.0.0.1", proxy.port), timeout=TIMEOUT)
        self.addCleanup(client.close)
        client.sendall(b"\x05\x01\x02")
        self.assertEqual(read_exactly(client, 2), b"\x05\xff")
        proxy.expect(r"CLOSED")


if __name__ == "__main__":
    unittest.main()
