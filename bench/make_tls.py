#!/usr/bin/python3
"""Writes a TLS-heavy benchmark capture: full TLS 1.2 handshakes with certificate chains spread over
several TCP segments, then application data.

Each of 3,000 connections (IPv4, one in five over IPv6) carries a ClientHello with server name, ALPN
and other extensions; the server's ServerHello, Certificate (a chain of two DER certificates naming the
server in the subject and subjectAltName), ServerKeyExchange and ServerHelloDone go out as one flight
cut into TCP segments of at most 1,400 bytes; then key exchange, Finished messages and a few
application data records. Every data segment is acknowledged; every connection continues at each
round. All distinct values occur in the first round (about 55,000 packets).
"""
import argparse
import random
import struct

from scapy.all import IP, Ether, IPv6

from gen_common import TcpStream, write_rounds

MSS = 1400


# --- DER ---------------------------------------------------------------------------------------------

def der(tag: int, content: bytes) -> bytes:
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        body = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(body)]) + body
    return bytes([tag]) + length + content


def seq(*parts: bytes) -> bytes:
    return der(0x30, b"".join(parts))


def oid(dotted: str) -> bytes:
    nums = [int(x) for x in dotted.split(".")]
    out = bytes([40 * nums[0] + nums[1]])
    for v in nums[2:]:
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(chunk))
    return der(0x06, out)


def integer(value: bytes) -> bytes:
    return der(0x02, value if value[0] < 0x80 else b"\x00" + value)


NULL = b"\x05\x00"
SHA256_RSA = seq(oid("1.2.840.113549.1.1.11"), NULL)


def name(country: str, org: str, common: str) -> bytes:
    def rdn(attr: str, tag: int, text: str) -> bytes:
        return der(0x31, seq(oid(attr), der(tag, text.encode())))
    return seq(rdn("2.5.4.6", 0x13, country), rdn("2.5.4.10", 0x0C, org), rdn("2.5.4.3", 0x0C, common))


def certificate(rng: random.Random, issuer: bytes, subject: bytes, dns_names) -> bytes:
    rsa_key = seq(integer(bytes([0xC0]) + rng.randbytes(255)), integer(b"\x01\x00\x01"))
    spki = seq(seq(oid("1.2.840.113549.1.1.1"), NULL), der(0x03, b"\x00" + rsa_key))
    san = seq(oid("2.5.29.17"), der(0x04, seq(*[der(0x82, d.encode()) for d in dns_names])))
    tbs = seq(der(0xA0, integer(b"\x02")), integer(bytes([0x10]) + rng.randbytes(15)), SHA256_RSA, issuer,
              seq(der(0x17, b"250101000000Z"), der(0x17, b"270101000000Z")), subject, spki,
              der(0xA3, seq(san)))
    return seq(tbs, SHA256_RSA, der(0x03, b"\x00" + rng.randbytes(256)))


# --- TLS ---------------------------------------------------------------------------------------------

def record(content_type: int, payload: bytes) -> bytes:
    return struct.pack("!BHH", content_type, 0x0303, len(payload)) + payload


def handshake(msg_type: int, body: bytes) -> bytes:
    return bytes([msg_type]) + len(body).to_bytes(3, "big") + body


def extension(ext_type: int, data: bytes) -> bytes:
    return struct.pack("!HH", ext_type, len(data)) + data


def client_hello(rng: random.Random, server: str) -> bytes:
    host = server.encode()
    sni = struct.pack("!HBH", len(host) + 3, 0, len(host)) + host
    alpn_names = b"\x02h2\x08http/1.1"
    exts = (extension(0, sni) + extension(10, b"\x00\x06\x00\x1d\x00\x17\x00\x18") + extension(11, b"\x01\x00")
            + extension(13, b"\x00\x08\x04\x03\x08\x04\x04\x01\x05\x01")
            + extension(16, struct.pack("!H", len(alpn_names)) + alpn_names) + extension(23, b"")
            + extension(35, b"") + extension(0xFF01, b"\x00") + extension(21, bytes(rng.randrange(20, 200))))
    suites = b"\xc0\x2b\xc0\x2f\xc0\x2c\xc0\x30\xcc\xa9\xcc\xa8\x00\x9c\x00\x9d\x00\x2f\x00\x35"
    body = (b"\x03\x03" + rng.randbytes(32) + b"\x20" + rng.randbytes(32) + struct.pack("!H", len(suites)) + suites
            + b"\x01\x00" + struct.pack("!H", len(exts)) + exts)
    return record(22, handshake(1, body))


def server_flight(rng: random.Random, chain) -> bytes:
    exts = extension(0xFF01, b"\x00") + extension(11, b"\x01\x00") + extension(16, b"\x00\x03\x02h2")
    hello = (b"\x03\x03" + rng.randbytes(32) + b"\x20" + rng.randbytes(32) + b"\xc0\x2f\x00"
             + struct.pack("!H", len(exts)) + exts)
    certs = b"".join(len(c).to_bytes(3, "big") + c for c in chain)
    cert_msg = len(certs).to_bytes(3, "big") + certs
    kx = b"\x03\x00\x17\x41\x04" + rng.randbytes(64) + b"\x04\x01\x01\x00" + rng.randbytes(256)
    messages = handshake(2, hello) + handshake(11, cert_msg) + handshake(12, kx) + handshake(14, b"")
    return record(22, messages)


def segments(data: bytes):
    return [data[k:k + MSS] for k in range(0, len(data), MSS)]


def build_templates(connections: int, rng: random.Random):
    clients4 = [f"10.{rng.randrange(100, 120)}.{rng.randrange(256)}.{rng.randrange(1, 255)}" for _ in range(2000)]
    clients6 = [f"fd00:{rng.randrange(65536):x}:{rng.randrange(65536):x}::{rng.randrange(1, 65536):x}"
                for _ in range(400)]
    servers4 = [f"{rng.randrange(1, 223)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
                for _ in range(500)]
    servers6 = [f"2001:db8:{rng.randrange(65536):x}::{rng.randrange(1, 65536):x}" for _ in range(150)]
    macs = [f"06:{rng.randrange(256):02x}:{rng.randrange(256):02x}:{rng.randrange(256):02x}:"
            f"{rng.randrange(256):02x}:{rng.randrange(256):02x}" for _ in range(800)]
    orgs = [f"Organisation {k} Ltd" for k in range(300)]
    issuers = [name("US", f"Trust Services {k}", f"Trust Services CA {k}") for k in range(20)]
    templates = []
    for i in range(connections):
        org = rng.choice(orgs)
        server_name = f"svc{i}.{org.split()[1]}-portal.example.com"
        issuer = rng.choice(issuers)
        intermediate_subject = name("US", org, f"{org} Issuing CA")
        leaf = certificate(rng, intermediate_subject, name("US", org, server_name),
                           [server_name, "www." + server_name, f"alt{i}.example.org"])
        intermediate = certificate(rng, issuer, intermediate_subject, [f"ca{i % 300}.example.net"])
        six = i % 5 == 4
        eth_c = Ether(src=rng.choice(macs), dst=rng.choice(macs))
        eth_s = Ether(src=eth_c.dst, dst=eth_c.src)
        if six:
            c, s = rng.choice(clients6), rng.choice(servers6)
            net_c, net_s = IPv6(src=c, dst=s), IPv6(src=s, dst=c)
        else:
            c, s = rng.choice(clients4), rng.choice(servers4)
            net_c, net_s = IP(src=c, dst=s), IP(src=s, dst=c)
        stream = TcpStream(eth_c, eth_s, net_c, net_s, rng.randrange(1024, 65535), 443)
        stream.send(0, client_hello(rng, server_name))
        for piece in segments(server_flight(rng, [leaf, intermediate])):
            stream.send(1, piece)
        stream.send(0, record(22, handshake(16, b"\x41\x04" + rng.randbytes(64))) + record(20, b"\x01")
                    + record(22, rng.randbytes(40)))
        stream.send(1, record(20, b"\x01") + record(22, rng.randbytes(40)))
        stream.send(0, record(23, rng.randbytes(rng.randrange(200, 600))))
        for piece in segments(record(23, rng.randbytes(rng.randrange(1500, 4000)))):
            stream.send(1, piece)
        templates.extend(stream.templates())
    return templates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--packets", type=int, default=200_000)
    ap.add_argument("--connections", type=int, default=3_000)
    ap.add_argument("--seed", type=int, default=443)
    args = ap.parse_args()
    write_rounds(args.output, build_templates(args.connections, random.Random(args.seed)), args.packets)


if __name__ == "__main__":
    main()
