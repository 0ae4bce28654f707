#!/usr/bin/python3
"""Writes checksum_cases.inc: known-good packets built by scapy (checksums computed by scapy), with the
offsets of their checksum fields, for the checksum repair tests. Run once: /usr/bin/python3 this-file."""

import os
from scapy.all import (Ether, Dot1Q, IP, IPv6, IPv6ExtHdrHopByHop, IPv6ExtHdrFragment, TCP, UDP, ICMP,
                       ICMPv6EchoRequest, SCTP, SCTPChunkData, Loopback, CookedLinux, Raw, fragment)
from scapy.contrib.mpls import MPLS
from scapy.contrib.ospf import OSPF_Hdr, OSPF_Hello
from scapy.layers.l2 import CookedLinuxV2, GRE
from scapy.layers.vxlan import VXLAN
from scapy.contrib.geneve import GENEVE
from scapy.contrib.gtp import GTP_U_Header, GTPPDUSessionContainer

ETHERNET, RAW_IP, NULL, SLL, SLL2 = 1, 7, 15, 25, 210
cases = []


def offset_of(pkt, layer, nth=1):
    return len(bytes(pkt)) - len(bytes(pkt.getlayer(layer, nth)))


def add(name, encap, pkt, fields, repairs):
    """fields: (layer, offset in it, width), or (layer, nth occurrence, offset, width) inside tunnels."""
    raw = bytes(pkt)
    offsets = []
    for field in fields:
        layer, nth, field_offset, width = field if len(field) == 4 else (field[0], 1) + tuple(field[1:])
        base = offset_of(pkt, layer, nth)
        offsets.append((base + field_offset, width))
    cases.append((name, encap, raw.hex(), offsets, repairs))


payload = Raw(b"GET /index.html HTTP/1.1\r\nHost: example.org\r\n\r\n")
v4 = dict(src="192.0.2.10", dst="198.51.100.7")
v6 = dict(src="2001:db8::10", dst="2001:db8:1::7")

add("eth_ipv4_tcp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / TCP(sport=40000, dport=80, flags="PA", options=[("MSS", 1460), ("NOP", None), ("WScale", 7)]) / payload,
    [(IP, 10, 2), (TCP, 16, 2)], 2)
add("eth_ipv4_udp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / UDP(sport=5353, dport=53) / Raw(b"\x12\x34\x01\x00\x00\x01" + b"\x00" * 6 + b"\x07example\x03org\x00\x00\x01\x00\x01"),
    [(IP, 10, 2), (UDP, 6, 2)], 2)
add("eth_ipv4_udp_odd_length", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / UDP(sport=1000, dport=2000) / Raw(b"abc"),
    [(IP, 10, 2), (UDP, 6, 2)], 2)
add("eth_ipv4_icmp_echo", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / ICMP(id=7, seq=1) / Raw(b"ping-payload-123"),
    [(IP, 10, 2), (ICMP, 2, 2)], 2)
add("eth_ipv6_tcp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(**v6) / TCP(sport=443, dport=51000, flags="A") / Raw(b"\x17\x03\x03\x00\x05hello"),
    [(TCP, 16, 2)], 1)
add("eth_ipv6_udp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(**v6) / UDP(sport=547, dport=546) / Raw(b"\x07\x00\x00\x01dhcp"),
    [(UDP, 6, 2)], 1)
add("eth_ipv6_hbh_udp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(**v6) / IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2) / Raw(b"x" * 11),
    [(UDP, 6, 2)], 1)
add("eth_ipv6_atomic_fragment_tcp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(**v6) / IPv6ExtHdrFragment(offset=0, m=0, id=9) / TCP(sport=3, dport=4) / Raw(b"y" * 9),
    [(TCP, 16, 2)], 1)
add("eth_ipv6_icmpv6_echo", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(**v6) / ICMPv6EchoRequest(id=1, seq=2, data=b"abcdefgh"),
    [(ICMPv6EchoRequest, 2, 2)], 1)
add("eth_ipv4_sctp_data", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / SCTP(sport=2905, dport=2905, tag=0x01020304) / SCTPChunkData(tsn=1, stream_id=0, proto_id=3, data=b"\x01\x00\x01\x01\x00\x00\x00\x10abcdefgh"),
    [(IP, 10, 2), (SCTP, 8, 4)], 2)
add("eth_ipv6_sctp_data", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IPv6(**v6) / SCTP(sport=3868, dport=3868, tag=7) / SCTPChunkData(tsn=5, data=b"diameter!"),
    [(SCTP, 8, 4)], 1)
add("eth_qinq_ipv4_tcp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / Dot1Q(vlan=10) / Dot1Q(vlan=20) / IP(**v4) / TCP(sport=22, dport=50022, flags="A") / Raw(b"ssh-bytes"),
    [(IP, 10, 2), (TCP, 16, 2)], 2)
add("eth_mpls2_ipv4_udp", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02", type=0x8847) / MPLS(label=100, s=0) / MPLS(label=200, s=1) / IP(**v4) / UDP(sport=7, dport=9) / Raw(b"mpls"),
    [(IP, 10, 2), (UDP, 6, 2)], 2)
add("eth_ipv4_ospf_simple_auth", ETHERNET, Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.0.0.1", dst="224.0.0.5") / OSPF_Hdr(src="10.0.0.1", authtype=1, authdata=0x7365637265743132) / OSPF_Hello(),
    [(IP, 10, 2), (OSPF_Hdr, 12, 2)], 2)
add("raw_ipv4_tcp", RAW_IP, IP(**v4) / TCP(sport=1234, dport=25, flags="PA") / Raw(b"MAIL FROM:<a@b>\r\n"),
    [(IP, 10, 2), (TCP, 16, 2)], 2)
add("raw_ipv6_udp", RAW_IP, IPv6(**v6) / UDP(sport=123, dport=123) / Raw(b"\x23" + b"\x00" * 47),
    [(UDP, 6, 2)], 1)
add("null_ipv4_udp", NULL, Loopback(type=2) / IP(**v4) / UDP(sport=514, dport=514) / Raw(b"<13>syslog line"),
    [(IP, 10, 2), (UDP, 6, 2)], 2)
add("sll_ipv4_tcp", SLL, CookedLinux(pkttype=0, lladdrtype=1, lladdrlen=6, src=b"\x00\x11\x22\x33\x44\x55\x00\x00", proto=0x0800) / IP(**v4) / TCP(sport=5060, dport=5060, flags="PA") / Raw(b"OPTIONS sip:x SIP/2.0\r\n"),
    [(IP, 10, 2), (TCP, 16, 2)], 2)
add("sll2_ipv6_udp", SLL2, CookedLinuxV2(proto=0x86dd, ifindex=2, pkttype=0, lladdrtype=1, lladdrlen=6, src=b"\x00\x11\x22\x33\x44\x55\x00\x00") / IPv6(**v6) / UDP(sport=5060, dport=5060) / Raw(b"SIP/2.0 200 OK\r\n"),
    [(UDP, 6, 2)], 1)

# A UDP datagram whose checksum computes to zero: solve the last two payload bytes.
base = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / UDP(sport=4000, dport=4001) / Raw(b"zero-sum" + b"\x00\x00")
udp_bytes = bytearray(bytes(base[IP]))
def ones_sum(data):
    if len(data) % 2:
        data = data + b"\x00"
    s = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return s
ip = base[IP]
seg = bytearray(bytes(base[UDP]))
seg[6:8] = b"\x00\x00"
pseudo = bytes(map(int, ip.src.split("."))) + bytes(map(int, ip.dst.split("."))) + b"\x00\x11" + len(seg).to_bytes(2, "big")
partial = ones_sum(pseudo + bytes(seg))          # sum with the two free bytes at zero
filler = (0xFFFF - partial) & 0xFFFF            # makes the total 0xFFFF, so the checksum is 0
seg_payload = b"zero-sum" + filler.to_bytes(2, "big")
pkt = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4) / UDP(sport=4000, dport=4001) / Raw(seg_payload)
assert bytes(pkt[UDP])[6:8] == b"\xff\xff", bytes(pkt[UDP])[6:8]
add("eth_ipv4_udp_sum_zero_written_ffff", ETHERNET, pkt, [(IP, 10, 2), (UDP, 6, 2)], 2)

frags = fragment(Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(**v4, id=77) / UDP(sport=1, dport=2) / Raw(b"F" * 100), fragsize=48)
add("eth_ipv4_first_fragment", ETHERNET, frags[0], [(IP, 10, 2)], 1)
add("eth_ipv4_later_fragment", ETHERNET, frags[1], [(IP, 10, 2)], 1)

# Tunnels: the inner packet's checksums, and the outer ones that cover them.
eth = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
inner4 = dict(src="10.20.30.40", dst="172.16.5.6")
inner6 = dict(src="fd00::1:2", dst="fd00::3:4")
http = Raw(b"GET / HTTP/1.1\r\nHost: inner.example\r\n\r\n")
add("gtpu_ipv4_tcp", ETHERNET, eth / IP(**v4) / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=0x1234) / IP(**inner4) / TCP(sport=40001, dport=80, flags="PA") / http,
    [(IP, 1, 10, 2), (UDP, 6, 2), (IP, 2, 10, 2), (TCP, 16, 2)], 4)
add("gtpu_extension_ipv6_udp", ETHERNET, eth / IP(**v4) / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=7, E=1, next_ex=0x85) / GTPPDUSessionContainer(type=1, QFI=9) / IPv6(**inner6) / UDP(sport=5000, dport=53) / Raw(b"query-bytes"),
    [(IP, 10, 2), (UDP, 1, 6, 2), (UDP, 2, 6, 2)], 3)
add("ipip_icmp", ETHERNET, eth / IP(**v4) / IP(**inner4) / ICMP(id=3, seq=4) / Raw(b"tunnelled ping"),
    [(IP, 1, 10, 2), (IP, 2, 10, 2), (ICMP, 2, 2)], 3)
add("sixin4_tcp", ETHERNET, eth / IP(**v4) / IPv6(**inner6) / TCP(sport=443, dport=50000, flags="A") / Raw(b"6in4"),
    [(IP, 10, 2), (TCP, 16, 2)], 2)
add("gre_checksum_ipv4_udp", ETHERNET, eth / IP(**v4) / GRE(chksum_present=1, key_present=1, key=99) / IP(**inner4) / UDP(sport=1812, dport=1812) / Raw(b"radius-ish"),
    [(IP, 1, 10, 2), (GRE, 4, 2), (IP, 2, 10, 2), (UDP, 6, 2)], 4)
add("gre_ethernet_ipv4_tcp", ETHERNET, eth / IP(**v4) / GRE(proto=0x6558) / Ether(src="02:00:00:00:00:03", dst="02:00:00:00:00:04") / IP(**inner4) / TCP(sport=1, dport=2) / Raw(b"bridged"),
    [(IP, 1, 10, 2), (IP, 2, 10, 2), (TCP, 16, 2)], 3)
add("vxlan_over_ipv6", ETHERNET, eth / IPv6(**v6) / UDP(sport=49152, dport=4789) / VXLAN(vni=42) / Ether(src="02:00:00:00:00:05", dst="02:00:00:00:00:06") / IP(**inner4) / UDP(sport=123, dport=123) / Raw(b"\x23" + b"\x00" * 47),
    [(UDP, 1, 6, 2), (IP, 10, 2), (UDP, 2, 6, 2)], 3)
add("geneve_ethernet_ipv4_tcp", ETHERNET, eth / IP(**v4) / UDP(sport=50000, dport=6081) / GENEVE(proto=0x6558, vni=5) / Ether(src="02:00:00:00:00:07", dst="02:00:00:00:00:08") / IP(**inner4) / TCP(sport=8080, dport=9090) / Raw(b"overlay"),
    [(IP, 1, 10, 2), (UDP, 6, 2), (IP, 2, 10, 2), (TCP, 16, 2)], 4)
add("teredo_icmpv6", ETHERNET, eth / IP(**v4) / UDP(sport=3544, dport=40000) / IPv6(**inner6) / ICMPv6EchoRequest(id=5, seq=6, data=b"teredo"),
    [(IP, 10, 2), (UDP, 6, 2), (ICMPv6EchoRequest, 2, 2)], 3)
add("gre_then_gtpu_tcp", ETHERNET, eth / IP(**v4) / GRE() / IP(src="192.0.2.99", dst="198.51.100.99") / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=1) / IP(**inner4) / TCP(sport=3, dport=4) / http,
    [(IP, 1, 10, 2), (IP, 2, 10, 2), (UDP, 6, 2), (IP, 3, 10, 2), (TCP, 16, 2)], 5)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checksum_cases.inc")
with open(out, "w") as f:
    f.write("// Generated by make_checksum_cases.py: known-good packets and their checksum fields.\n")
    for name, encap, hexbytes, offsets, repairs in cases:
        fields = ", ".join("{%d, %d}" % o for o in offsets)
        f.write('{"%s", %d, "%s", {%s}, %d},\n' % (name, encap, hexbytes, fields, repairs))
print("wrote", len(cases), "cases to", out)
