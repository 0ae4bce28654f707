#!/usr/bin/python3
"""Prints the byte-array packets of dissect_helpers.h (run with the system interpreter, python3-scapy).

Deterministic: documentation addresses (RFC 5737, RFC 3849) and names under ".test".
"""
import struct

from scapy.all import ARP, BOOTP, DHCP, DNS, DNSQR, DNSRR, IP, TCP, UDP, Ether, IPv6, Raw, conf
from scapy.layers.inet6 import ICMPv6EchoRequest

conf.verb = 0


def tls_client_hello(server_name):
    """A minimal TLS 1.2 ClientHello carrying one server_name extension (RFC 6066 section 3)."""
    name = server_name.encode()
    sni_list = struct.pack("!BH", 0, len(name)) + name
    sni_ext_data = struct.pack("!H", len(sni_list)) + sni_list
    extensions = struct.pack("!HH", 0x0000, len(sni_ext_data)) + sni_ext_data
    body = (b"\x03\x03" + bytes(range(32)) + b"\x00" + struct.pack("!H", 4) + b"\x13\x01\x00\x2f"
            + b"\x01\x00" + struct.pack("!H", len(extensions)) + extensions)
    handshake = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack("!H", len(handshake)) + handshake


def eth():
    return Ether(src="02:00:5e:10:00:01", dst="02:00:5e:10:00:02")


def seg(seq, data, sport):
    return eth() / IP(src="192.0.2.10", dst="198.51.100.20") / TCP(sport=sport, dport=80, flags="PA", seq=seq,
                                                                   ack=1) / Raw(data)


def packets():
    pk = {}
    pk["k_arp_hex"] = Ether(src="02:00:5e:10:00:01", dst="ff:ff:ff:ff:ff:ff") / ARP(
        op=1, hwsrc="02:00:5e:10:00:01", psrc="192.0.2.10", pdst="192.0.2.1")
    pk["k_ipv6_hex"] = eth() / IPv6(src="2001:db8::10", dst="2001:db8:1::20") / ICMPv6EchoRequest(
        id=1, seq=1, data=b"abcd")
    pk["k_dns_query_hex"] = eth() / IP(src="192.0.2.10", dst="192.0.2.53") / UDP(sport=40000, dport=53) / DNS(
        id=0x1234, rd=1, qd=DNSQR(qname="www.example.test", qtype="A"))
    pk["k_dns_response_hex"] = eth() / IP(src="192.0.2.53", dst="192.0.2.10") / UDP(sport=53, dport=40000) / DNS(
        id=0x1234, qr=1, rd=1, ra=1, qd=DNSQR(qname="www.example.test"),
        an=DNSRR(rrname="www.example.test", type="A", rdata="198.51.100.20", ttl=60))
    pk["k_dhcp_hex"] = eth() / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67) / BOOTP(
        chaddr=bytes.fromhex("02005e100001"), xid=0x11223344) / DHCP(
        options=[("message-type", "request"), ("requested_addr", "192.0.2.10"), ("hostname", b"client-host"),
                 "end"])
    pk["k_http_hex"] = eth() / IP(src="192.0.2.10", dst="198.51.100.20") / TCP(
        sport=40001, dport=80, flags="PA", seq=1000, ack=1) / Raw(
        b"GET /index.html HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: t\r\n\r\n")
    pk["k_tls_hex"] = eth() / IP(src="192.0.2.10", dst="198.51.100.20") / TCP(
        sport=40002, dport=443, flags="PA", seq=1000, ack=1) / Raw(tls_client_hello("secure.example.test"))
    a, b = b"GET /index.html HTTP/1.1\r\n", b"Host: www.example.test\r\nUser-Agent: t\r\n\r\n"
    pk["k_http_seg1_hex"], pk["k_http_seg2_hex"] = seg(1000, a, 40003), seg(1000 + len(a), b, 40003)
    a, b = b"GET /index.html HTTP/1.1\r\nHo", b"st: www.example.test\r\nUser-Agent: t\r\n\r\n"
    pk["k_http_split1_hex"], pk["k_http_split2_hex"] = seg(1000, a, 40004), seg(1000 + len(a), b, 40004)
    return pk


for name, pkt in packets().items():
    h = bytes(pkt).hex()
    print(f"inline constexpr std::string_view {name} =")
    print("\n".join(f'    "{h[i:i + 100]}"' for i in range(0, len(h), 100)) + ";")
