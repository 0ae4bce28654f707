#!/usr/bin/python3
"""Writes the seed inputs of the Diameter fuzz target from captures: one file per Diameter or RADIUS
payload, a selector byte first (0 UDP, 1 TCP, 2 a whole SCTP message, 3 the first SCTP piece of one,
4 RADIUS over UDP) as tests/payload/fuzz/diameter_fuzzer.cpp reads it.

    /usr/bin/python3 tests/payload/fuzz/diameter_seeds.py OUT_DIR CAPTURE...
"""

import hashlib
import os
import sys

from scapy.all import TCP, UDP, PcapReader, conf
from scapy.layers.sctp import SCTP, SCTPChunkData

conf.verb = 0

DIAMETER = 3868
RADIUS = {1812, 1813, 1645, 1646}
MAX_PER_CAPTURE = 200


def payloads(packet):
    """(selector, payload bytes) of the packet's Diameter or RADIUS data."""
    if UDP in packet:
        ports = {packet[UDP].sport, packet[UDP].dport}
        data = bytes(packet[UDP].payload)
        if DIAMETER in ports:
            yield 0, data
        elif ports & RADIUS:
            yield 4, data
    elif TCP in packet and DIAMETER in {packet[TCP].sport, packet[TCP].dport}:
        yield 1, bytes(packet[TCP].payload)
    elif SCTP in packet:
        chunk = packet[SCTP].payload
        while isinstance(chunk, SCTPChunkData):
            flags = (chunk.beginning << 1) | chunk.ending
            if flags & 2:
                yield (2 if flags & 1 else 3), bytes(chunk.data)
            chunk = chunk.payload


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    written = 0
    for path in sys.argv[2:]:
        count = 0
        with PcapReader(path) as reader:
            for packet in reader:
                for selector, data in payloads(packet):
                    if not data:
                        continue
                    blob = bytes([selector]) + data
                    name = hashlib.sha1(blob).hexdigest()
                    with open(os.path.join(out, name), "wb") as f:
                        f.write(blob)
                    count += 1
                if count >= MAX_PER_CAPTURE:
                    break
        written += count
    print("%d seed inputs in %s" % (written, out))


if __name__ == "__main__":
    main()
