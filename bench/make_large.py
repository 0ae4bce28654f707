#!/usr/bin/python3
"""Writes a benchmark capture of 9,000-byte UDP frames (jumbo frames).

--payload mixed: a third syslog text (lines drawn from 3,000 distinct lines naming hosts, users and
addresses), a third binary blocks (a repeating pattern with a block number), a third random bytes, as
between storage and logging hosts on a data-centre network.
--payload random: every payload is random bytes, as encrypted traffic looks; it has no repeating
texts, so the printable runs the input holds grow with the file (the memory case).
"""
import argparse
import random
import struct

from scapy.all import IP, UDP, Ether

from gen_common import PCAP_HEADER

FRAME = 9000
HEADERS = 14 + 20 + 8
PAYLOAD = FRAME - HEADERS


def headers(rng: random.Random, count: int, dport: int):
    """Ethernet, IPv4 and UDP headers (UDP checksum 0) for `count` host pairs."""
    hosts = [f"10.{rng.randrange(80, 90)}.{rng.randrange(256)}.{rng.randrange(1, 255)}" for _ in range(count)]
    out = []
    for k in range(count):
        src, dst = hosts[k], hosts[(k * 7 + 3) % count]
        eth = Ether(src=f"16:00:00:{k // 256:02x}:{k % 256:02x}:01", dst=f"16:00:00:{k // 256:02x}:{k % 256:02x}:02")
        p = eth / IP(src=src, dst=dst, id=k, len=FRAME - 14) / UDP(sport=rng.randrange(1024, 65535), dport=dport, chksum=0,
                                                   len=8 + PAYLOAD)
        out.append(bytes(p)[:HEADERS])
    return out


def syslog_payload(rng: random.Random, lines) -> bytes:
    text = bytearray()
    while len(text) < PAYLOAD:
        text += rng.choice(lines)
    return bytes(text[:PAYLOAD])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--frames", type=int, default=100_000)
    ap.add_argument("--payload", choices=("mixed", "random"), default="mixed")
    ap.add_argument("--seed", type=int, default=9000)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    if args.payload == "random":
        kinds = [("random", headers(rng, 400, 40001))]
    else:
        users = [f"svc_{rng.randrange(10**5)}" for _ in range(300)]
        nodes = [f"node{k}.rack{k % 40}.dc1.example.com" for k in range(500)]
        lines = [(f"<134>Dec 15 12:{k % 60:02d}:{k % 59:02d} {rng.choice(nodes)} sshd[{rng.randrange(99999)}]: "
                  f"Accepted publickey for {rng.choice(users)} from 10.{rng.randrange(90, 99)}.{rng.randrange(256)}."
                  f"{rng.randrange(1, 255)} port {rng.randrange(1024, 65535)} ssh2\n").encode() for k in range(3000)]
        kinds = [("syslog", headers(rng, 200, 514)), ("blocks", headers(rng, 200, 40002)),
                 ("random", headers(rng, 200, 40003))]
    pattern = bytes(range(256)) * (PAYLOAD // 256 + 1)
    with open(args.output, "wb") as f:
        f.write(PCAP_HEADER)
        for n in range(args.frames):
            kind, heads = kinds[n % len(kinds)]
            if kind == "random":
                payload = rng.randbytes(PAYLOAD)
            elif kind == "blocks":
                payload = struct.pack("!Q", n) + pattern[8:PAYLOAD]
            else:
                payload = syslog_payload(rng, lines)
            f.write(struct.pack("<IIII", 1_700_000_000 + n // 1_000_000, n % 1_000_000, FRAME, FRAME))
            f.write(heads[n % len(heads)])
            f.write(payload)


if __name__ == "__main__":
    main()
