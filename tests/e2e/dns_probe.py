#!/usr/bin/python3
"""Asks a DNS server the questions read from standard input and prints one
line per reply as dnspython reads it, strictly: bytes behind the last record,
counts that do not match the records, bad names, or a reply to another
question or id are errors.

    dns_probe.py SERVER PORT < questions

Question lines:  NAME TYPE udp|tcp|tcp1 EDNS   (EDNS: "-" for none, else
                                               the advertised UDP payload size;
                                               tcp1: one question on the connection)
Reply lines (tab separated):
    OK  rcode  flags  edns  length  answer  authority  additional  stream
        edns: -1 without OPT, else "version/payload"; length: wire bytes;
        sections: "owner TYPE rdata" records joined by " | "
        stream: over TCP each question is sent twice on one connection;
        empty when the second reply reads well too, else what went wrong
    ERROR  what went wrong, with the length and the last bytes of the reply
"""
import socket
import struct
import sys
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype

TIMEOUT = 3.0
BUDGET = 80.0  # seconds for the whole table; later questions are not asked


def exchange(query, server, port, transport):
    """The reply's wire, and over TCP what is wrong with the second reply."""
    wire = query.to_wire()
    if transport == "udp":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(TIMEOUT)
            s.sendto(wire, (server, port))
            while True:
                data, source = s.recvfrom(65535)
                if source == (server, port):
                    return data, ""
    # The question twice back to back on one connection, as glibc sends A
    # and AAAA after a truncated reply; the second reply also shows stray
    # bytes behind the first.
    framed = struct.pack("!H", len(wire)) + wire
    with socket.create_connection((server, port), timeout=TIMEOUT) as s:
        s.sendall(framed if transport == "tcp1" else framed + framed)
        first = receive_exactly(s, struct.unpack("!H", receive_exactly(s, 2))[0])
        if transport == "tcp1":
            return first, ""
        head = b""
        s.settimeout(1.0)  # the second question was there all along
        try:
            head = receive_exactly(s, 2)
            second = receive_exactly(s, struct.unpack("!H", head)[0])
            if not query.is_response(dns.message.from_wire(second)):
                raise ValueError("a reply to another question")
        except Exception as error:
            return first, "the second reply on the connection (length prefix %s) is unreadable: %s: %s" % (
                head.hex() or "missing", type(error).__name__, error)
        return first, ""


def receive_exactly(s, count):
    data = b""
    while len(data) < count:
        part = s.recv(count - len(data))
        if not part:
            raise EOFError("the server closed the connection after %d of %d bytes" % (len(data), count))
        data += part
    return data


def section_text(section):
    return " | ".join(
        "%s %s %s" % (rrset.name, dns.rdatatype.to_text(rrset.rdtype), rdata.to_text())
        for rrset in section
        for rdata in rrset
    )


def probe(server, port, name, rdtype, transport, edns):
    if edns == "-":
        query = dns.message.make_query(name, rdtype, use_edns=False)
    else:
        query = dns.message.make_query(name, rdtype, use_edns=0, payload=int(edns))
    wire = b""
    try:
        wire, stream = exchange(query, server, port, transport)
        reply = dns.message.from_wire(wire)  # strict: no trailing bytes
        if not query.is_response(reply):
            raise ValueError("not a reply to this question: %s" % reply.question)
    except Exception as error:  # every failure becomes a line of the table
        text = "ERROR\t%s: %s" % (type(error).__name__, error)
        if wire:
            text += " (reply of %d bytes, last bytes %s)" % (len(wire), wire[-8:].hex())
        return text
    edns_text = "-1" if reply.edns < 0 else "%d/%d" % (reply.edns, reply.payload)
    return "\t".join([
        "OK",
        dns.rcode.to_text(reply.rcode()),
        dns.flags.to_text(reply.flags),
        edns_text,
        str(len(wire)),
        section_text(reply.answer),
        section_text(reply.authority),
        section_text(reply.additional),
        stream,
    ])


def main():
    server, port = sys.argv[1], int(sys.argv[2])
    deadline = time.monotonic() + BUDGET
    for line in sys.stdin:
        words = line.split()
        if len(words) != 4:
            continue
        if time.monotonic() > deadline:
            print("ERROR\tnot asked: the time for the table was spent", flush=True)
            continue
        print(probe(server, port, *words), flush=True)


if __name__ == "__main__":
    main()
