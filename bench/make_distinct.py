#!/usr/bin/python3
"""Writes the distinct-value scaling captures: pseudonym allocation with tables that fill up.

    bench/make_distinct.py ipv4 OUT [--packets 200000]   # 5 distinct public IPv4 per packet (DNS A answers)
    bench/make_distinct.py ipv6 OUT [--packets 200000]   # one distinct IPv6 /64 and host name per packet

Addresses are drawn from a fixed-seed generator over public space (no private, loopback, multicast or
reserved ranges), every one distinct; the bytes are written directly (no scapy) so that a million
values take seconds.
"""
import argparse
import random
import struct


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def public_ipv4(rng, seen):
    while True:
        a = rng.getrandbits(32)
        o1, o2 = a >> 24, (a >> 16) & 0xFF
        if o1 in (0, 10, 127) or o1 >= 224 or (o1 == 100 and 64 <= o2 <= 127) or (o1 == 169 and o2 == 254):
            continue
        if (o1 == 172 and 16 <= o2 <= 31) or (o1 == 192 and o2 == 168) or a in seen:
            continue
        seen.add(a)
        return a


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def ipv4_packet(rng, seen, n):
    src, dst = public_ipv4(rng, seen), public_ipv4(rng, seen)
    qname = dns_name("bench.example.test")
    dns = struct.pack("!HHHHHH", n & 0xFFFF, 0x8180, 1, 3, 0, 0) + qname + struct.pack("!HH", 1, 1)
    for _ in range(3):
        dns += b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + struct.pack("!I", public_ipv4(rng, seen))
    udp = struct.pack("!HHHH", 53, 20000 + n % 40000, 8 + len(dns), 0) + dns
    pseudo = struct.pack("!IIBBH", src, dst, 0, 17, len(udp))
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack("!BBHHHBBHII", 0x45, 0, 20 + len(udp), n & 0xFFFF, 0, 64, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return b"\x02\x00\x5e\x10\x00\x02\x02\x00\x5e\x10\x00\x01\x08\x00" + ip + udp


def ipv6_packet(rng, n):
    prefix = (0x2A00 << 48) | (n << 16) | rng.getrandbits(16)  # distinct /64 per packet
    src = struct.pack("!QQ", prefix, rng.getrandbits(64) | 2)
    dst = struct.pack("!QQ", (0x2A01 << 48) | 0x4860, 0x8888)
    dns = struct.pack("!HHHHHH", n & 0xFFFF, 0x0100, 1, 0, 0, 0)
    dns += dns_name("host%06d.zone%03d.example.test" % (n, n % 997)) + struct.pack("!HH", 28, 1)
    udp = struct.pack("!HHHH", 20000 + n % 40000, 53, 8 + len(dns), 0) + dns
    pseudo = src + dst + struct.pack("!IxxxB", len(udp), 17)
    udp = udp[:6] + struct.pack("!H", checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack("!IHBB", 0x60000000, len(udp), 17, 64) + src + dst
    return b"\x02\x00\x5e\x10\x00\x02\x02\x00\x5e\x10\x00\x01\x86\xdd" + ip + udp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["ipv4", "ipv6"])
    ap.add_argument("out")
    ap.add_argument("--packets", type=int, default=200000)
    args = ap.parse_args()
    rng = random.Random(14)
    seen = set()
    with open(args.out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for n in range(args.packets):
            frame = ipv4_packet(rng, seen, n) if args.kind == "ipv4" else ipv6_packet(rng, n)
            f.write(struct.pack("<IIII", 1700000000 + n // 1000, (n % 1000) * 1000, len(frame), len(frame)))
            f.write(frame)


if __name__ == "__main__":
    main()
