"""A DNS server on loopback that answers A queries for the names it is given,
AAAA queries with no address, and any other name with NXDOMAIN: what a test
needs to see the miner resolve through the servers it was told to use."""

import socket
import struct

from silent_peers import SilentDnsServer, query_name

TYPE_A = 1
CLASS_IN = 1
NXDOMAIN = 3


def question_end(datagram):
    """The offset just past the first question (name, type, class), or None."""
    at = 12
    while at < len(datagram):
        length = datagram[at]
        if length == 0:
            end = at + 1 + 4
            return end if end <= len(datagram) else None
        at += 1 + length
    return None


def answer(datagram, addresses):
    """The reply to one query, or None for a datagram that is no query."""
    end = question_end(datagram)
    name = query_name(datagram)
    if end is None or name is None:
        return None
    query_id, flags = struct.unpack(">HH", datagram[:4])
    qtype, qclass = struct.unpack(">HH", datagram[end - 4:end])
    known = name in addresses
    records = b""
    if known and qtype == TYPE_A and qclass == CLASS_IN:
        # The name as a pointer to the question's, at offset 12.
        records = struct.pack(">HHHIH", 0xC00C, TYPE_A, CLASS_IN, 60, 4) + socket.inet_aton(addresses[name])
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | (0 if known else NXDOMAIN)
    header = struct.pack(">HHHHHH", query_id, reply_flags, 1, 1 if records else 0, 0, 0)
    return header + datagram[12:end] + records


class AnsweringDnsServer(SilentDnsServer):
    def __init__(self, addresses):
        """addresses: {name: IPv4 address text}."""
        self._addresses = {name.lower(): address for name, address in addresses.items()}
        super().__init__()

    def reply_to(self, datagram):
        return answer(datagram, self._addresses)
