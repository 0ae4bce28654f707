#!/usr/bin/python3
"""Writes a large pcap of mixed traffic for the benchmark.

A few thousand distinct packets (many distinct addresses and names) are built once with scapy and then
repeated with advancing timestamps. Every TCP data segment is followed by the peer's acknowledgement,
and a repeated segment continues its stream (sequence and acknowledgement numbers move on by the
payload length), as in a live connection: a gap at every repetition would make the engine flag every
segment as following a lost one, and segments never acknowledged pile up in its per-flow lists. Each
SIP template takes a new Call-ID at each of 5 repetitions, then they recur (one Call-ID for every SIP
packet would make them distinct values that grow with the file). All distinct values occur within the
first 5 rounds of the templates (about 65,000 packets), so a prefix of at least that size carries the
same set of distinct values as the whole.
"""
import argparse
import random
import struct

from scapy.all import (ARP, BOOTP, DHCP, DNS, DNSQR, DNSRR, ICMP, IP, TCP, UDP, Ether, IPv6, Raw)

from gen_common import PCAP_HEADER, advance_tcp_field, peer_ack


def tls_client_hello(server_name: bytes) -> bytes:
    sni = struct.pack("!BH", 0, len(server_name)) + server_name
    sni_ext = struct.pack("!HHH", 0, len(sni) + 2, len(sni)) + sni
    body = b"\x03\x03" + bytes(32) + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00"
    body += struct.pack("!H", len(sni_ext)) + sni_ext
    hs = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs


def build_templates(count: int, rng: random.Random):
    v4 = [f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}" for _ in range(1500)]
    v4 += [f"{rng.randrange(1, 223)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
           for _ in range(1500)]
    v6 = [f"2001:db8:{rng.randrange(65536):x}::{rng.randrange(1, 65536):x}" for _ in range(800)]
    macs = [f"02:{rng.randrange(256):02x}:{rng.randrange(256):02x}:{rng.randrange(256):02x}:"
            f"{rng.randrange(256):02x}:{rng.randrange(256):02x}" for _ in range(1200)]
    names = [f"host{i}.site{rng.randrange(300)}.example.com" for i in range(2000)]
    # (bytes, SIP Call-ID offset or -1, TCP header offset or -1, TCP field to advance, step per repetition)
    templates = []
    for i in range(count):
        kind = i % 10
        eth = Ether(src=rng.choice(macs), dst=rng.choice(macs))
        a, b = rng.choice(v4), rng.choice(v4)
        sport = rng.randrange(1024, 65535)
        name = rng.choice(names)
        if kind == 0:
            p = eth / IP(src=a, dst=b) / UDP(sport=sport, dport=53) / DNS(id=i & 0xFFFF, qd=DNSQR(qname=name))
        elif kind == 1:
            p = eth / IP(src=b, dst=a) / UDP(sport=53, dport=sport) / DNS(
                id=i & 0xFFFF, qr=1, qd=DNSQR(qname=name), an=DNSRR(rrname=name, rdata=rng.choice(v4)))
        elif kind == 2:
            req = f"GET /item/{i} HTTP/1.1\r\nHost: {name}\r\nUser-Agent: bench\r\n\r\n".encode()
            p = eth / IP(src=a, dst=b) / TCP(sport=sport, dport=80, flags="PA", seq=1000 + i) / Raw(req)
        elif kind == 3:
            p = eth / IP(src=a, dst=b) / TCP(sport=sport, dport=443, flags="PA", seq=5000 + i) / Raw(
                tls_client_hello(name.encode()))
        elif kind == 4:
            p = eth / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67) / BOOTP(
                chaddr=bytes.fromhex(rng.choice(macs).replace(":", "")), xid=i) / DHCP(
                options=[("message-type", "discover"), ("hostname", name.split(".")[0]), "end"])
        elif kind == 5:
            p = eth / ARP(hwsrc=rng.choice(macs), psrc=a, pdst=b)
        elif kind == 6:
            p = eth / IP(src=a, dst=b) / ICMP(id=i & 0xFFFF, seq=1) / Raw(b"pktveil-bench-ping")
        elif kind == 7:
            c, d = rng.choice(v6), rng.choice(v6)
            if i % 20 == 7:
                p = eth / IPv6(src=c, dst=d) / UDP(sport=sport, dport=53) / DNS(id=i & 0xFFFF, qd=DNSQR(qname=name))
            else:
                p = eth / IPv6(src=c, dst=d) / TCP(sport=sport, dport=443, flags="PA", seq=i) / Raw(
                    tls_client_hello(name.encode()))
        elif kind == 8:
            user = f"user{rng.randrange(5000)}"
            callid = "00000000@" + name
            sip = (f"INVITE sip:{user}@{name} SIP/2.0\r\nVia: SIP/2.0/UDP {a}:5060;branch=z9hG4bK{i}\r\n"
                   f"From: <sip:caller{i}@{name}>;tag={i}\r\nTo: <sip:{user}@{name}>\r\n"
                   f"Call-ID: {callid}\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n").encode()
            p = eth / IP(src=a, dst=b) / UDP(sport=5060, dport=5060, chksum=0) / Raw(sip)
            raw = bytes(p)
            templates.append((raw, raw.index(b"Call-ID: ") + 9, -1, 0, 0))
            continue
        else:
            p = eth / IP(src=a, dst=b) / UDP(sport=sport, dport=40000 + (i % 1000)) / Raw(
                bytes(rng.randrange(256) for _ in range(64)))
        if not p.haslayer(TCP):
            templates.append((bytes(p), -1, -1, 0, 0))
            continue
        # The data segment and the peer's acknowledgement of it, both moving on by the payload length at
        # every repetition, as in a live connection.
        step = len(p[TCP].payload)
        templates.append((bytes(p), -1, len(p) - len(p[TCP]), 4, step))
        ack = peer_ack(p)
        templates.append((bytes(ack), -1, len(ack) - len(ack[TCP]), 8, step))
    return templates


# A SIP template's Call-ID changes over this many repetitions, then recurs.
CALL_ID_CYCLE = 5


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--packets", type=int, default=1_000_000)
    ap.add_argument("--templates", type=int, default=10_000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    templates = build_templates(args.templates, rng)
    with open(args.output, "wb") as f:
        f.write(PCAP_HEADER)
        ts = 1_700_000_000
        for n in range(args.packets):
            raw, callid_off, tcp_off, tcp_field, step = templates[n % len(templates)]
            rep = n // len(templates)
            if tcp_off >= 0 and rep:
                raw = advance_tcp_field(raw, tcp_off, tcp_field, rep * step)
            if callid_off >= 0:
                raw = raw[:callid_off] + b"%08x" % (n % (len(templates) * CALL_ID_CYCLE)) + raw[callid_off + 8:]
            usec = n % 1_000_000
            f.write(struct.pack("<IIII", ts + n // 1_000_000, usec, len(raw), len(raw)))
            f.write(raw)


if __name__ == "__main__":
    main()
