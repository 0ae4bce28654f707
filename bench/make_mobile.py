#!/usr/bin/python3
"""Writes a mobile-core benchmark capture: GTP-U with inner TCP and UDP, GTPv2-C, and SCTP carrying
Diameter S6a and S1AP.

Each of 3,000 subscribers (its own IMSI, MSISDN, IMEI and UE address) shows up as an S1AP identity
request and response (the IMSI in the NAS message), a Diameter Update-Location request and answer, a
GTPv2 Create Session request and response, and user traffic tunnelled in GTP-U: an HTTP exchange over
TCP (continued at every round) and a DNS query and answer over UDP. All distinct values occur in the
first round (about 42,000 packets).
"""
import argparse
import random
import struct

from scapy.all import DNS, DNSQR, DNSRR, IP, UDP, Ether
from scapy.contrib.gtp import GTP_U_Header
from scapy.layers.sctp import SCTP, SCTPChunkData

from gen_common import Template, TcpStream, sctp_data_round, write_rounds


def tbcd(digits: str) -> bytes:
    if len(digits) % 2:
        digits += "F"
    return bytes(int(digits[k + 1], 16) << 4 | int(digits[k], 16) for k in range(0, len(digits), 2))


def plmn(mcc: str, mnc: str) -> bytes:
    mnc3 = mnc if len(mnc) == 3 else "F" + mnc
    return bytes([int(mcc[1]) << 4 | int(mcc[0]), int(mnc3[0], 16) << 4 | int(mcc[2]),
                  int(mnc3[2]) << 4 | int(mnc3[1])])


# --- GTPv2-C (3GPP TS 29.274) ------------------------------------------------------------------------

def ie(ie_type: int, value: bytes, instance: int = 0) -> bytes:
    return struct.pack("!BHB", ie_type, len(value), instance) + value


def apn(text: str) -> bytes:
    return b"".join(bytes([len(label)]) + label.encode() for label in text.split("."))


def gtpv2(msg_type: int, teid: int, seq_no: int, ies: bytes) -> bytes:
    return struct.pack("!BBHI", 0x48, msg_type, len(ies) + 8, teid) + seq_no.to_bytes(3, "big") + b"\x00" + ies


def fteid(interface: int, teid: int, addr: str, instance: int = 0) -> bytes:
    return ie(87, bytes([0x80 | interface]) + struct.pack("!I", teid) + bytes(map(int, addr.split("."))), instance)


# --- Diameter (RFC 6733, 3GPP TS 29.272) -------------------------------------------------------------

def avp(code: int, data: bytes, vendor: int = 0) -> bytes:
    flags = 0x40 | (0x80 if vendor else 0)
    head = struct.pack("!IB", code, flags)
    length = 8 + (4 if vendor else 0) + len(data)
    out = head + length.to_bytes(3, "big") + (struct.pack("!I", vendor) if vendor else b"") + data
    return out + b"\x00" * (-len(out) % 4)


def diameter(command: int, request: bool, hop: int, avps: bytes) -> bytes:
    flags = 0xC0 if request else 0x40
    return (bytes([1]) + (20 + len(avps)).to_bytes(3, "big") + bytes([flags]) + command.to_bytes(3, "big")
            + struct.pack("!III", 16777251, hop, hop ^ 0x5A5A5A5A) + avps)


# --- S1AP (3GPP TS 36.413, aligned PER) --------------------------------------------------------------

def s1ap_ie(ie_id: int, criticality: int, value: bytes) -> bytes:
    return struct.pack("!HBB", ie_id, criticality, len(value)) + value


def s1ap(procedure: int, ies) -> bytes:
    body = b"\x00" + struct.pack("!H", len(ies)) + b"".join(ies)
    return bytes([0x00, procedure, 0x40, len(body)]) + body


def nas_ids(mme_id: int, enb_id: int):
    return [s1ap_ie(0, 0x00, b"\xc0" + struct.pack("!I", mme_id)),
            s1ap_ie(8, 0x00, b"\x80" + enb_id.to_bytes(3, "big"))]


def build_templates(subscribers: int, rng: random.Random):
    mcc, mnc = "001", "01"
    home = plmn(mcc, mnc)
    realm = f"epc.mnc0{mnc}.mcc{mcc}.3gppnetwork.org"
    enbs = [f"10.200.{k // 250}.{k % 250 + 1}" for k in range(200)]
    mmes = [f"10.201.0.{k}" for k in range(1, 5)]
    sgws = [f"10.202.0.{k}" for k in range(1, 5)]
    hsss = [f"10.203.0.{k}" for k in range(1, 3)]
    web = [f"{rng.randrange(1, 223)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
           for _ in range(400)]
    resolvers = ["10.204.0.53", "10.204.1.53"]
    sites = [f"m{k}.app{rng.randrange(400)}.example.com" for k in range(1500)]
    macs = [f"0e:{rng.randrange(256):02x}:{rng.randrange(256):02x}:{rng.randrange(256):02x}:"
            f"{rng.randrange(256):02x}:{rng.randrange(256):02x}" for _ in range(40)]
    templates = []
    for i in range(subscribers):
        imsi = f"{mcc}{mnc}{rng.randrange(10**10):010d}"
        msisdn = f"4917{rng.randrange(10**8):08d}"
        imei = f"35{rng.randrange(10**14):014d}"
        ue = f"100.{64 + i // 65536}.{(i // 256) % 256}.{i % 256 or 1}"
        enb, mme, sgw, hss = rng.choice(enbs), rng.choice(mmes), rng.choice(sgws), rng.choice(hsss)
        eth = Ether(src=rng.choice(macs), dst=rng.choice(macs))
        back = Ether(src=eth.dst, dst=eth.src)
        mme_id, enb_id = 0x01000000 + i * 7, 0x010000 + i
        # S1AP: identity request and response, the IMSI in the NAS message.
        down = s1ap(11, nas_ids(mme_id, enb_id) + [s1ap_ie(26, 0x00, b"\x03\x07\x55\x01")])
        identity = bytes([int(imsi[0]) << 4 | 0x09]) + tbcd(imsi[1:])
        nas = b"\x07\x56" + bytes([len(identity)]) + identity
        up = s1ap(13, nas_ids(mme_id, enb_id) + [
            s1ap_ie(26, 0x00, bytes([len(nas)]) + nas),
            s1ap_ie(100, 0x40, b"\x00" + home + struct.pack("!I", (0x1234500 + i) << 4)),
            s1ap_ie(67, 0x40, b"\x00" + home + struct.pack("!H", 0x100 + i % 50))])
        tags = (rng.randrange(1, 2**32), rng.randrange(1, 2**32))
        for k, (src, dst, data) in enumerate(((mme, enb, down), (enb, mme, up))):
            p = (eth if src == mme else back) / IP(src=src, dst=dst) / SCTP(sport=36412, dport=36412, tag=tags[k]) / \
                SCTPChunkData(tsn=rng.randrange(2**31), proto_id=18, data=data, beginning=1, ending=1)
            templates.append(Template(bytes(p), vary=sctp_data_round(len(p) - len(p[SCTP]))))
        # Diameter S6a Update-Location.
        mme_host = f"mme{mmes.index(mme) + 1}.{realm}"
        session = f"{mme_host};{rng.randrange(10**9)};{i}"
        ulr = diameter(316, True, i, avp(263, session.encode()) + avp(277, struct.pack("!I", 1))
                       + avp(264, mme_host.encode()) + avp(296, realm.encode()) + avp(283, realm.encode())
                       + avp(1, imsi.encode()) + avp(1032, struct.pack("!I", 1004), 10415)
                       + avp(1405, struct.pack("!I", 0x22), 10415) + avp(1407, home, 10415))
        hss_host = f"hss{hsss.index(hss) + 1}.{realm}"
        ula = diameter(316, False, i, avp(263, session.encode()) + avp(268, struct.pack("!I", 2001))
                       + avp(277, struct.pack("!I", 1)) + avp(264, hss_host.encode()) + avp(296, realm.encode())
                       + avp(1406, struct.pack("!I", 1), 10415))
        tags = (rng.randrange(1, 2**32), rng.randrange(1, 2**32))
        for k, (src, dst, data) in enumerate(((mme, hss, ulr), (hss, mme, ula))):
            p = (eth if src == mme else back) / IP(src=src, dst=dst) / SCTP(sport=3868, dport=3868, tag=tags[k]) / \
                SCTPChunkData(tsn=rng.randrange(2**31), proto_id=46, data=data, beginning=1, ending=1)
            templates.append(Template(bytes(p), vary=sctp_data_round(len(p) - len(p[SCTP]))))
        # GTPv2-C Create Session.
        s11_mme, s11_sgw, s1u_sgw, s1u_enb = 0x1000000 + i, 0x2000000 + i, 0x3000000 + i, 0x4000000 + i
        csr = gtpv2(32, 0, i & 0xFFFFFF, ie(1, tbcd(imsi)) + ie(76, tbcd(msisdn)) + ie(75, tbcd(imei))
                    + ie(83, home) + ie(82, b"\x06") + fteid(10, s11_mme, mme)
                    + ie(71, apn(f"internet.mnc0{mnc}.mcc{mcc}.gprs")) + ie(99, b"\x01") + ie(79, b"\x01\x00\x00\x00\x00")
                    + ie(93, ie(73, b"\x05")))
        resp = gtpv2(33, s11_mme, i & 0xFFFFFF, ie(2, b"\x10\x00") + fteid(11, s11_sgw, sgw)
                     + ie(79, b"\x01" + bytes(map(int, ue.split(".")))) + ie(93, ie(73, b"\x05") + ie(2, b"\x10\x00")
                                                                           + fteid(1, s1u_sgw, sgw)))
        templates.append(Template(bytes(eth / IP(src=mme, dst=sgw) / UDP(sport=2123, dport=2123) / csr)))
        templates.append(Template(bytes(back / IP(src=sgw, dst=mme) / UDP(sport=2123, dport=2123) / resp)))
        # User plane in GTP-U: an HTTP exchange over TCP and a DNS lookup over UDP.
        up_tunnel = eth / IP(src=enb, dst=sgw) / UDP(sport=2152, dport=2152, chksum=0) / GTP_U_Header(teid=s1u_sgw)
        down_tunnel = back / IP(src=sgw, dst=enb) / UDP(sport=2152, dport=2152, chksum=0) / GTP_U_Header(teid=s1u_enb)
        server, site = rng.choice(web), rng.choice(sites)
        stream = TcpStream(up_tunnel, down_tunnel, IP(src=ue, dst=server), IP(src=server, dst=ue),
                           rng.randrange(1024, 65535), 80)
        stream.send(0, f"GET /feed/{i} HTTP/1.1\r\nHost: {site}\r\nUser-Agent: mobile-bench/1.0\r\n\r\n".encode())
        body = rng.randbytes(1200)
        stream.send(1, b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                    + str(len(body)).encode() + b"\r\n\r\n" + body)
        templates.extend(stream.templates())
        resolver = resolvers[i % 2]
        qid, sport = i & 0xFFFF, rng.randrange(1024, 65535)
        templates.append(Template(bytes(up_tunnel / IP(src=ue, dst=resolver) / UDP(sport=sport, dport=53)
                                        / DNS(id=qid, rd=1, qd=DNSQR(qname=site)))))
        templates.append(Template(bytes(down_tunnel / IP(src=resolver, dst=ue) / UDP(sport=53, dport=sport)
                                        / DNS(id=qid, qr=1, rd=1, ra=1, qd=DNSQR(qname=site),
                                              an=DNSRR(rrname=site, rdata=server)))))
    return templates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--packets", type=int, default=200_000)
    ap.add_argument("--subscribers", type=int, default=3_000)
    ap.add_argument("--seed", type=int, default=2152)
    args = ap.parse_args()
    write_rounds(args.output, build_templates(args.subscribers, random.Random(args.seed)), args.packets)


if __name__ == "__main__":
    main()
