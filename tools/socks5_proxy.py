#!/usr/bin/env python3
"""A small SOCKS5 proxy on 127.0.0.1 for trying Palvoren through a proxy.

CONNECT without authentication only (RFC 1928), and only to loopback
destinations: names are resolved here, and a name or address that is not
loopback is answered "connection not allowed by ruleset". Every event is a
line on stdout, flushed at once:

  LISTENING 127.0.0.1:<port>
  CONNECT <name|ipv4|ipv6> <host> <port>   a request, with the address type used
  REPLY <code>                             the reply code sent (0 = succeeded)
  CLOSED                                   a client connection ended
"""

import argparse
import errno
import ipaddress
import select
import signal
import socket
import socketserver
import struct
import sys
import threading

REPLY_CODES = {
    "succeeded": 0,
    "general-failure": 1,
    "not-allowed": 2,
    "network-unreachable": 3,
    "host-unreachable": 4,
    "refused": 5,
}
ADDRESS_TYPES = {1: "ipv4", 3: "name", 4: "ipv6"}
CONNECT_TIMEOUT = 5.0

output_lock = threading.Lock()


def say(line):
    with output_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError("client closed")
        data += chunk
    return data


def read_destination(sock):
    """Reads the greeting and the CONNECT request; returns (type, host, port)."""
    version, count = read_exactly(sock, 2)
    methods = read_exactly(sock, count)
    if version != 5 or 0 not in methods:
        sock.sendall(b"\x05\xff")
        raise ConnectionError("no acceptable method")
    sock.sendall(b"\x05\x00")
    version, command, _reserved, address_type = read_exactly(sock, 4)
    if version != 5 or command != 1 or address_type not in ADDRESS_TYPES:
        code = 7 if command != 1 else 8
        send_reply(sock, code)
        raise ConnectionError("unsupported request")
    if address_type == 1:
        host = socket.inet_ntop(socket.AF_INET, read_exactly(sock, 4))
    elif address_type == 4:
        host = socket.inet_ntop(socket.AF_INET6, read_exactly(sock, 16))
    else:
        host = read_exactly(sock, read_exactly(sock, 1)[0]).decode("ascii", "replace")
    port = struct.unpack("!H", read_exactly(sock, 2))[0]
    return ADDRESS_TYPES[address_type], host, port


def send_reply(sock, code, bound=("0.0.0.0", 0)):
    family = socket.AF_INET6 if ":" in bound[0] else socket.AF_INET
    address_type = 4 if family == socket.AF_INET6 else 1
    sock.sendall(struct.pack("!BBBB", 5, code, 0, address_type) +
                 socket.inet_pton(family, bound[0]) + struct.pack("!H", bound[1]))
    say("REPLY %d" % code)


def code_for_error(error):
    if isinstance(error, socket.timeout):
        return REPLY_CODES["host-unreachable"]
    return {
        errno.ECONNREFUSED: REPLY_CODES["refused"],
        errno.ENETUNREACH: REPLY_CODES["network-unreachable"],
        errno.EHOSTUNREACH: REPLY_CODES["host-unreachable"],
    }.get(error.errno, REPLY_CODES["general-failure"])


def open_destination(host, port):
    """A connection to the first loopback address of host that answers, or a reply code."""
    try:
        found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return None, REPLY_CODES["host-unreachable"]
    loopback = [entry for entry in found if ipaddress.ip_address(entry[4][0].split("%")[0]).is_loopback]
    if not loopback:
        return None, REPLY_CODES["not-allowed"]
    code = REPLY_CODES["general-failure"]
    for family, kind, protocol, _name, address in loopback:
        upstream = socket.socket(family, kind, protocol)
        upstream.settimeout(CONNECT_TIMEOUT)
        try:
            upstream.connect(address)
            upstream.settimeout(None)
            return upstream, REPLY_CODES["succeeded"]
        except OSError as error:
            upstream.close()
            code = code_for_error(error)
    return None, code


def relay(client, upstream):
    peers = {client: upstream, upstream: client}
    while True:
        readable, _, _ = select.select(list(peers), [], [])
        for sock in readable:
            data = sock.recv(65536)
            if not data:
                return
            peers[sock].sendall(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        try:
            kind, host, port = read_destination(client)
            say("CONNECT %s %s %d" % (kind, host, port))
            if self.server.fail_with is not None:
                send_reply(client, REPLY_CODES[self.server.fail_with])
                return
            upstream, code = open_destination(host, port)
            if upstream is None:
                send_reply(client, code)
                return
            with upstream:
                send_reply(client, 0, upstream.getsockname()[:2])
                relay(client, upstream)
        except (ConnectionError, OSError):
            pass
        finally:
            say("CLOSED")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_args(argv):
    parser = argparse.ArgumentParser(
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=__doc__.split("\n\n")[0], epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--port", type=int, default=1080, help="port on 127.0.0.1, 0 = any free one (default 1080)")
    parser.add_argument("--fail-with", choices=[name for name in REPLY_CODES if name != "succeeded"],
                        help="answer every CONNECT with this failure instead of connecting")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    server = Server(("127.0.0.1", args.port), Handler)
    server.fail_with = args.fail_with
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    say("LISTENING %s:%d" % server.server_address)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
