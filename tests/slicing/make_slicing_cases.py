#!/usr/bin/python3
"""Writes slicing_cases.inc: frames built by scapy with the adaptive boundary expected for each (the
offset where the undecoded payload starts). Run once: /usr/bin/python3 this-file."""

import os
from scapy.all import (Ether, Dot1Q, ARP, IP, IPv6, IPv6ExtHdrHopByHop, TCP, UDP, ICMP, SCTP, SCTPChunkData,
                       GRE, Loopback, CookedLinux, Raw, Dot11, fragment)
from scapy.layers.inet6 import IPv6ExtHdrFragment, fragment6
from scapy.contrib.mpls import MPLS
from scapy.contrib.gtp import GTP_U_Header
from scapy.contrib.geneve import GENEVE
from scapy.layers.vxlan import VXLAN
from scapy.layers.ppp import PPPoE, PPP
from scapy.layers.l2tp import L2TP
from scapy.layers.l2 import CookedLinuxV2

ETHERNET, RAW_IP, NULL, IEEE_802_11, SLL, SLL2, RAW_IP6 = 1, 7, 15, 20, 25, 210, 130
MAC = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
V4 = dict(src="192.0.2.10", dst="198.51.100.7")
V6 = dict(src="2001:db8::10", dst="2001:db8:1::7")
DATA = Raw(b"secret user payload " * 6)
cases = []


def headers_end(pkt):
    """Offset of the Raw payload: everything before it is headers."""
    return len(bytes(pkt)) - len(bytes(pkt[Raw]))


def add(name, encap, pkt, expected=None):
    raw = bytes(pkt)
    cases.append((name, encap, raw.hex(), headers_end(pkt) if expected is None else expected))


add("eth_ipv4_tcp_options", ETHERNET, Ether(**MAC) / IP(**V4) / TCP(options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (1, 2))]) / DATA)
add("eth_vlan_ipv4_udp", ETHERNET, Ether(**MAC) / Dot1Q(vlan=5) / IP(**V4) / UDP(sport=5000, dport=5001) / DATA)
add("eth_arp", ETHERNET, Ether(**MAC) / ARP(psrc="192.0.2.1", pdst="192.0.2.2"), 14)
add("eth_ipv4_sctp", ETHERNET, Ether(**MAC) / IP(**V4) / SCTP(sport=1, dport=2) / SCTPChunkData(data=b"user data here"), 14 + 20 + 12)
add("eth_ipv6_hbh_udp", ETHERNET, Ether(**MAC) / IPv6(**V6) / IPv6ExtHdrHopByHop() / UDP(sport=1000, dport=1001) / DATA)
add("eth_vxlan_inner_tcp", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=49152, dport=4789) / VXLAN(vni=42) / Ether(**MAC) / IP(src="10.1.1.1", dst="10.1.1.2") / TCP(sport=80, dport=40000) / DATA)
add("eth_geneve_inner_udp", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=49152, dport=6081) / GENEVE(proto=0x6558) / Ether(**MAC) / IP(src="10.1.1.1", dst="10.1.1.2") / UDP(sport=53, dport=53) / DATA)
add("eth_gtpu_inner_tcp", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=1) / IP(src="10.9.9.9", dst="10.8.8.8") / TCP(sport=443, dport=50000) / DATA)
add("eth_gtpu_seq_inner_udp", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=2152, dport=2152) / GTP_U_Header(teid=1, S=1, seq=9) / IP(src="10.9.9.9", dst="10.8.8.8") / UDP(sport=1, dport=2) / DATA)
# Only a G-PDU carries a user packet: a GTPv2-C request whose first information element (EPS bearer
# ID, type 0x49) looks like an IPv4 header keeps its header alone, not the location behind it.
gtpv2_delete = bytes.fromhex("4824001e3552920 64b546200".replace(" ", "")) + bytes.fromhex("4900010005" "56000d0018987654123498765412345678")
add("eth_gtpv2c_first_ie_like_ipv4", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=2123, dport=2123) / Raw(gtpv2_delete), 14 + 20 + 8 + 12)
add("eth_gre_ipv4_udp", ETHERNET, Ether(**MAC) / IP(**V4) / GRE(key_present=1, key=7) / IP(src="10.2.2.2", dst="10.3.3.3") / UDP(sport=1, dport=2) / DATA)
add("eth_gre_eth_tcp", ETHERNET, Ether(**MAC) / IP(**V4) / GRE(proto=0x6558) / Ether(**MAC) / IP(src="10.2.2.2", dst="10.3.3.3") / TCP() / DATA)
add("eth_ipv4_ipv6_tcp", ETHERNET, Ether(**MAC) / IP(**V4) / IPv6(**V6) / TCP() / DATA)
add("eth_mpls_ipv4_tcp", ETHERNET, Ether(**MAC, type=0x8847) / MPLS(label=1, s=0) / MPLS(label=2, s=1) / IP(**V4) / TCP() / DATA)
add("eth_pppoe_ipv4_udp", ETHERNET, Ether(**MAC) / PPPoE(sessionid=3) / PPP(proto=0x0021) / IP(**V4) / UDP() / DATA)
add("eth_l2tp_ppp_ipv4_udp", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=1701, dport=1701) / L2TP(hdr=0, tunnel_id=1, session_id=2) / PPP(proto=0x0021) / IP(src="10.4.4.4", dst="10.5.5.5") / UDP() / DATA)
add("eth_teredo_origin_ipv6_udp", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=3544, dport=40000) / Raw(b"\x00\x00\x9d\x2a\x3f\x00\x00\x01") / IPv6(**V6) / UDP(sport=1, dport=2) / Raw(b"teredo-carried"),
    14 + 20 + 8 + 8 + 40 + 8)
icmp_quote = IP(**V4) / UDP(sport=33434, dport=33435) / Raw(b"quoted user data")
add("eth_icmp_unreachable_quote", ETHERNET, Ether(**MAC) / IP(src="198.51.100.7", dst="192.0.2.10") / ICMP(type=3, code=3) / Raw(bytes(icmp_quote)),
    14 + 20 + 8 + 20 + 8)
# An echo's data is no quoted datagram, however it begins.
add("eth_icmp_echo_data_like_ipv4", ETHERNET, Ether(**MAC) / IP(**V4) / ICMP(type=8) / Raw(bytes(IP(**V4) / UDP() / DATA)), 14 + 20 + 8)
add("eth_icmpv6_echo_data_like_ipv6", ETHERNET, Ether(**MAC) / IPv6(**V6, nh=58) / Raw(bytes([128, 0, 0, 0, 0, 1, 0, 1]) + bytes(IPv6(**V6) / UDP() / DATA)), 14 + 40 + 8)
add("raw_ipv4_tcp", RAW_IP, IP(**V4) / TCP() / DATA)
add("raw_ipv6_udp", RAW_IP, IPv6(**V6) / UDP() / DATA)
add("raw6_ipv6_tcp", RAW_IP6, IPv6(**V6) / TCP() / DATA)
add("null_ipv4_tcp", NULL, Loopback(type=2) / IP(**V4) / TCP() / DATA)
add("sll_ipv4_udp", SLL, CookedLinux(proto=0x0800, lladdrlen=6) / IP(**V4) / UDP() / DATA)
add("sll2_ipv6_tcp", SLL2, CookedLinuxV2(proto=0x86dd, lladdrlen=6) / IPv6(**V6) / TCP() / DATA)
add("sll_arp", SLL, CookedLinux(proto=0x0806, lladdrlen=6) / ARP(), 16)
add("eth_truncated_ipv4", ETHERNET, Ether(**MAC, type=0x0800) / Raw(bytes(IP(**V4))[:12]), 14 + 12)
# A network header the engine cannot read (another version, an IPv4 header length under 20) has
# addresses nothing rewrites: it goes with everything behind it. Version 6 under the IPv4 type is read
# as IPv6.
def with_first_byte(pkt, value):
    raw = bytearray(bytes(pkt))
    raw[0] = value
    return Raw(bytes(raw))
add("eth_ipv4_type_bogus_version", ETHERNET, Ether(**MAC, type=0x0800) / with_first_byte(IP(**V4) / UDP() / DATA, 0xF5), 14)
add("eth_ipv4_header_length_16", ETHERNET, Ether(**MAC, type=0x0800) / with_first_byte(IP(**V4) / UDP() / DATA, 0x44), 14)
add("eth_ipv4_header_length_0", ETHERNET, Ether(**MAC, type=0x0800) / with_first_byte(IP(**V4) / UDP() / DATA, 0x40), 14)
add("eth_ipv4_total_length_under_header", ETHERNET, Ether(**MAC) / IP(**V4, len=19) / UDP() / DATA, 14)
add("eth_ipv4_total_length_0_offload", ETHERNET, Ether(**MAC) / IP(**V4, len=0) / UDP() / DATA)
add("eth_ipv4_type_carrying_ipv6", ETHERNET, Ether(**MAC, type=0x0800) / IPv6(**V6) / UDP() / DATA)
add("eth_ipv6_type_carrying_ipv4", ETHERNET, Ether(**MAC, type=0x86DD) / Raw(bytes(IP(**V4) / UDP() / DATA)), 14)
add("eth_ipv6_type_bogus_version", ETHERNET, Ether(**MAC, type=0x86DD) / with_first_byte(IPv6(**V6) / UDP() / DATA, 0x00), 14)
add("raw_ip_bogus_version", RAW_IP, with_first_byte(IP(**V4) / UDP() / DATA, 0x05), 0)
# Cut inside an address: the engine decodes an address only when it is whole, so the header is kept up
# to its source address when that is whole, else up to where it begins.
v4_frame, v6_frame = bytes(Ether(**MAC) / IP(**V4) / UDP() / DATA), bytes(Ether(**MAC) / IPv6(**V6) / UDP() / DATA)
add("eth_ipv4_cut_inside_source", ETHERNET, Raw(v4_frame[:14 + 14]), 14 + 12)
add("eth_ipv4_cut_inside_destination", ETHERNET, Raw(v4_frame[:14 + 18]), 14 + 16)
add("eth_ipv6_cut_inside_source", ETHERNET, Raw(v6_frame[:14 + 12]), 14 + 8)
add("eth_ipv6_cut_inside_destination", ETHERNET, Raw(v6_frame[:14 + 30]), 14 + 24)
add("eth_header_cut_short", ETHERNET, Raw(bytes(Ether(**MAC) / IP(**V4))[:10]), 0)
add("eth_vxlan_inner_header_cut_short", ETHERNET, Ether(**MAC) / IP(**V4) / UDP(sport=49152, dport=4789) / VXLAN(vni=42) / Raw(bytes(Ether(**MAC))[:9]), 14 + 20 + 8 + 8)
nested = IP(**V4)
for _ in range(9):
    nested = nested / IP(**V4)
add("eth_ip_in_ip_x10_depth_limit", ETHERNET, Ether(**MAC) / nested / TCP() / DATA, 14 + 7 * 20)  # the outer IP header is at depth 1
frags = fragment(Ether(**MAC) / IP(**V4, id=5) / UDP(sport=4789, dport=4789) / DATA, fragsize=64)
add("eth_ipv4_later_fragment", ETHERNET, frags[1], 14 + 20)
# The first fragment too: its UDP/VXLAN headers claim lengths that reach into the other fragments.
add("eth_ipv4_first_fragment", ETHERNET, frags[0], 14 + 20)
frags6 = fragment6(Ether(**MAC) / IPv6(**V6) / IPv6ExtHdrFragment(id=6) / UDP(sport=53, dport=53) / Raw(bytes(DATA) * 3), 200)
add("eth_ipv6_first_fragment", ETHERNET, frags6[0], 14 + 40 + 8)
add("wifi_data_unknown", IEEE_802_11, Dot11(type=2, addr1="02:00:00:00:00:01", addr2="02:00:00:00:00:02", addr3="02:00:00:00:00:03") / DATA, -1)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slicing_cases.inc")
with open(out, "w") as f:
    f.write("// Generated by make_slicing_cases.py: frames and the adaptive boundary expected (-1: no rule).\n")
    for name, encap, hexbytes, expected in cases:
        f.write('{"%s", %d, "%s", %d},\n' % (name, encap, hexbytes, expected))
print("wrote", len(cases), "cases to", out)
