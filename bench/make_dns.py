#!/usr/bin/python3
"""Writes a DNS-heavy benchmark capture: many distinct names, EDNS, and TCP fallback.

Clients ask resolvers over UDP for A, AAAA, MX, TXT and CNAME records of 20,000 distinct names in 2,000
zones, with an EDNS OPT record in queries and responses; every 25th response is truncated (TC set) and
the client asks again over TCP, where the answer carries several records. About one name in six is
asked over IPv6. All distinct values occur in the first round of templates (about 45,000 packets).
"""
import argparse
import random

from scapy.all import (DNS, DNSQR, DNSRR, DNSRRMX, DNSRROPT, IP, UDP, Ether, IPv6)

from gen_common import Template, TcpStream, write_rounds

QTYPES = ["A", "AAAA", "MX", "TXT", "CNAME"]


def answers(name: str, qtype: str, rng: random.Random, v4, v6, count: int = 1):
    records = None
    for k in range(count):
        if qtype == "A":
            rr = DNSRR(rrname=name, type="A", ttl=300, rdata=rng.choice(v4))
        elif qtype == "AAAA":
            rr = DNSRR(rrname=name, type="AAAA", ttl=300, rdata=rng.choice(v6))
        elif qtype == "MX":
            rr = DNSRRMX(rrname=name, type="MX", ttl=3600, preference=10 * (k + 1), exchange=f"mx{k}." + name.split(".", 1)[1])
        elif qtype == "TXT":
            rr = DNSRR(rrname=name, type="TXT", ttl=600, rdata=f"v=spf1 include:_spf.{name} ~all {k}")
        else:
            rr = DNSRR(rrname=name, type="CNAME", ttl=60, rdata=f"edge{k}.cdn{rng.randrange(50)}.example-cdn.net")
        records = rr if records is None else records / rr
    return records


def build_templates(names: int, rng: random.Random):
    clients4 = [f"172.{rng.randrange(16, 32)}.{rng.randrange(256)}.{rng.randrange(1, 255)}" for _ in range(2500)]
    clients6 = [f"2001:db8:aaaa:{rng.randrange(65536):x}::{rng.randrange(1, 65536):x}" for _ in range(600)]
    resolvers4 = [f"198.51.100.{k}" for k in range(1, 9)]
    resolvers6 = [f"2001:db8:53::{k}" for k in range(1, 5)]
    answer4 = [f"203.0.{rng.randrange(113, 114)}.{rng.randrange(1, 255)}" for _ in range(600)]
    answer4 += [f"{rng.randrange(1, 223)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
                for _ in range(1400)]
    answer6 = [f"2001:db8:{rng.randrange(65536):x}:{rng.randrange(65536):x}::{rng.randrange(1, 65536):x}"
               for _ in range(800)]
    macs = [f"0a:{rng.randrange(256):02x}:{rng.randrange(256):02x}:{rng.randrange(256):02x}:"
            f"{rng.randrange(256):02x}:{rng.randrange(256):02x}" for _ in range(1000)]
    words = ["api", "www", "mail", "static", "img", "login", "cdn", "auth", "shop", "video", "ws", "push"]
    tlds = ["example.net", "example.org", "test", "invalid", "example.com"]
    zones = [f"zone{k}.{tlds[k % len(tlds)]}" for k in range(2000)]
    templates = []
    for i in range(names):
        name = f"{rng.choice(words)}{i}.{zones[i % len(zones)]}"
        qtype = QTYPES[i % len(QTYPES)]
        six = i % 6 == 5
        client = rng.choice(clients6 if six else clients4)
        resolver = rng.choice(resolvers6 if six else resolvers4)
        net = (lambda s, d: IPv6(src=s, dst=d)) if six else (lambda s, d: IP(src=s, dst=d))
        eth_c = Ether(src=rng.choice(macs), dst=rng.choice(macs))
        eth_r = Ether(src=eth_c.dst, dst=eth_c.src)
        sport = rng.randrange(1024, 65535)
        qid = i & 0xFFFF
        edns = DNSRROPT(rclass=1232)
        query = DNS(id=qid, rd=1, qd=DNSQR(qname=name, qtype=qtype), ar=edns)
        templates.append(Template(bytes(eth_c / net(client, resolver) / UDP(sport=sport, dport=53) / query)))
        truncated = i % 25 == 24
        if not truncated:
            resp = DNS(id=qid, qr=1, rd=1, ra=1, qd=DNSQR(qname=name, qtype=qtype),
                       an=answers(name, qtype, rng, answer4, answer6), ar=DNSRROPT(rclass=1232))
            templates.append(Template(bytes(eth_r / net(resolver, client) / UDP(sport=53, dport=sport) / resp)))
            continue
        resp = DNS(id=qid, qr=1, tc=1, rd=1, ra=1, qd=DNSQR(qname=name, qtype=qtype), ar=DNSRROPT(rclass=1232))
        templates.append(Template(bytes(eth_r / net(resolver, client) / UDP(sport=53, dport=sport) / resp)))
        # TCP fallback: the same question, an answer with several records, each message with its
        # two-byte length (RFC 7766).
        stream = TcpStream(eth_c, eth_r, net(client, resolver), net(resolver, client),
                           rng.randrange(1024, 65535), 53)
        q = bytes(DNS(id=qid ^ 0x8000, rd=1, qd=DNSQR(qname=name, qtype=qtype), ar=edns))
        stream.send(0, len(q).to_bytes(2, "big") + q)
        r = bytes(DNS(id=qid ^ 0x8000, qr=1, rd=1, ra=1, qd=DNSQR(qname=name, qtype=qtype),
                      an=answers(name, qtype, rng, answer4, answer6, count=6), ar=DNSRROPT(rclass=1232)))
        stream.send(1, len(r).to_bytes(2, "big") + r)
        templates.extend(stream.templates())
    return templates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--packets", type=int, default=200_000)
    ap.add_argument("--names", type=int, default=20_000)
    ap.add_argument("--seed", type=int, default=53)
    args = ap.parse_args()
    write_rounds(args.output, build_templates(args.names, random.Random(args.seed)), args.packets)


if __name__ == "__main__":
    main()
