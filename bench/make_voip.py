#!/usr/bin/python3
"""Writes a VoIP benchmark capture: SIP calls over UDP and TCP with SDP, and their RTP streams.

Each of 1,500 calls between two user agents (its own users, domains and addresses) is an INVITE with
SDP, 100 Trying, 180 Ringing, 200 OK with SDP, ACK, 20 RTP packets (G.711, 20 ms) in each direction
to the ports the SDP bodies name, BYE and 200 OK. One call in three runs over TCP, every segment
acknowledged. At every round a call takes a new Call-ID (recurring after 5 rounds) and its RTP
sequence numbers and timestamps go on. All distinct values occur in the first round (about 75,000
packets).
"""
import argparse
import random
import struct

from scapy.all import IP, UDP, Ether, Raw

from gen_common import Template, TcpStream, cycled_id, replace_bytes, write_rounds

RTP_PER_DIRECTION = 20
CALL_ID_MARK = b"Call-ID: "


def sip_message(first_line: str, headers, body: str = "") -> bytes:
    lines = [first_line] + headers
    if body:
        lines.append("Content-Type: application/sdp")
    lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n" + body).encode()


def sdp(user: str, addr: str, port: int, session: int) -> str:
    return (f"v=0\r\no={user} {session} {session} IN IP4 {addr}\r\ns=call\r\nc=IN IP4 {addr}\r\nt=0 0\r\n"
            f"m=audio {port} RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
            f"a=sendrecv\r\n")


def call_id_vary(index: int, calls: int, l4_off: int = -1):
    """Rewrites the eight hex digits after every "Call-ID: " (one per message) for the round."""
    def vary(raw: bytes, rep: int, n: int) -> bytes:
        at = raw.find(CALL_ID_MARK)
        if at < 0:
            return raw
        return replace_bytes(raw, at + len(CALL_ID_MARK), cycled_id(index, rep, calls), l4_off, 16)
    return vary


def rtp_vary(rtp_off: int):
    """Moves sequence number and timestamp on by one round of the stream."""
    def vary(raw: bytes, rep: int, n: int) -> bytes:
        if not rep:
            return raw
        out = bytearray(raw)
        seq_no, stamp = struct.unpack_from("!HI", out, rtp_off + 2)
        struct.pack_into("!HI", out, rtp_off + 2, (seq_no + rep * RTP_PER_DIRECTION) & 0xFFFF,
                         (stamp + rep * RTP_PER_DIRECTION * 160) & 0xFFFFFFFF)
        return bytes(out)
    return vary


def build_templates(calls: int, rng: random.Random):
    domains = [f"voip{k}.example.net" for k in range(200)]
    hosts = [f"10.{rng.randrange(40, 60)}.{rng.randrange(256)}.{rng.randrange(1, 255)}" for _ in range(2000)]
    macs = [f"12:{rng.randrange(256):02x}:{rng.randrange(256):02x}:{rng.randrange(256):02x}:"
            f"{rng.randrange(256):02x}:{rng.randrange(256):02x}" for _ in range(600)]
    templates = []
    for i in range(calls):
        caller, callee = f"user{rng.randrange(100000, 999999)}", f"user{rng.randrange(100000, 999999)}"
        dom_a, dom_b = rng.choice(domains), rng.choice(domains)
        a, b = rng.sample(hosts, 2)
        port_a, port_b = 16384 + 2 * rng.randrange(4000), 16384 + 2 * rng.randrange(4000)
        eth_a = Ether(src=rng.choice(macs), dst=rng.choice(macs))
        eth_b = Ether(src=eth_a.dst, dst=eth_a.src)
        tcp = i % 3 == 2
        transport = "TCP" if tcp else "UDP"
        call_id = f"Call-ID: 00000000@{a}"
        from_h = f"From: \"{caller.title()}\" <sip:{caller}@{dom_a}>;tag={rng.randrange(10**8)}"
        to_plain = f"To: <sip:{callee}@{dom_b}>"
        to_tag = f"{to_plain};tag={rng.randrange(10**8)}"
        via_a = f"Via: SIP/2.0/{transport} {a}:5060;branch=z9hG4bK{rng.randrange(10**10)}"
        via_bye = f"Via: SIP/2.0/{transport} {a}:5060;branch=z9hG4bK{rng.randrange(10**10)}"
        contact_a, contact_b = f"Contact: <sip:{caller}@{a}:5060>", f"Contact: <sip:{callee}@{b}:5060>"
        invite_sdp, answer_sdp = sdp(caller, a, port_a, rng.randrange(10**9)), sdp(callee, b, port_b, rng.randrange(10**9))
        ruri = f"sip:{callee}@{b}:5060"
        messages = [
            (0, sip_message(f"INVITE {ruri} SIP/2.0", [via_a, "Max-Forwards: 70", from_h, to_plain, call_id,
                                                       "CSeq: 1 INVITE", contact_a], invite_sdp)),
            (1, sip_message("SIP/2.0 100 Trying", [via_a, from_h, to_plain, call_id, "CSeq: 1 INVITE"])),
            (1, sip_message("SIP/2.0 180 Ringing", [via_a, from_h, to_tag, call_id, "CSeq: 1 INVITE", contact_b])),
            (1, sip_message("SIP/2.0 200 OK", [via_a, from_h, to_tag, call_id, "CSeq: 1 INVITE", contact_b],
                            answer_sdp)),
            (0, sip_message(f"ACK {ruri} SIP/2.0", [via_a, "Max-Forwards: 70", from_h, to_tag, call_id, "CSeq: 1 ACK"])),
            None,   # the RTP streams
            (0, sip_message(f"BYE {ruri} SIP/2.0", [via_bye, "Max-Forwards: 70", from_h, to_tag, call_id, "CSeq: 2 BYE"])),
            (1, sip_message("SIP/2.0 200 OK", [via_bye, from_h, to_tag, call_id, "CSeq: 2 BYE"])),
        ]
        ends = ((eth_a, a), (eth_b, b))
        stream = TcpStream(eth_a, eth_b, IP(src=a, dst=b), IP(src=b, dst=a), rng.randrange(1024, 65535), 5060) \
            if tcp else None
        for message in messages:
            if message is None:
                # With TCP the signalling before the media goes in here once the whole connection
                # (and so the step of each round) is known.
                signalling_at, signalling_count = len(templates), len(stream.packets) if stream else 0
                ssrc = (rng.randrange(2**32), rng.randrange(2**32))
                seq0, ts0 = (rng.randrange(65536), rng.randrange(65536)), (rng.randrange(2**32), rng.randrange(2**32))
                for k in range(2 * RTP_PER_DIRECTION):
                    d = k % 2
                    (eth, src), (_, dst) = ends[d], ends[1 - d]
                    sport, dport = (port_a, port_b) if d == 0 else (port_b, port_a)
                    rtp = struct.pack("!BBHII", 0x80, 0x80 if k < 2 else 0, (seq0[d] + k // 2) & 0xFFFF,
                                      (ts0[d] + 160 * (k // 2)) & 0xFFFFFFFF, ssrc[d]) + rng.randbytes(160)
                    p = eth / IP(src=src, dst=dst) / UDP(sport=sport, dport=dport, chksum=0) / Raw(rtp)
                    templates.append(Template(bytes(p), vary=rtp_vary(len(p) - len(rtp))))
                continue
            d, payload = message
            if stream is not None:
                stream.send(d, payload)
                continue
            (eth, src), (_, dst) = ends[d], ends[1 - d]
            p = eth / IP(src=src, dst=dst) / UDP(sport=5060, dport=5060, chksum=0) / Raw(payload)
            templates.append(Template(bytes(p), vary=call_id_vary(i, calls)))
        if stream is not None:
            connection = stream.templates()
            for t in connection:
                t.vary = call_id_vary(i, calls, t.steps[0][0])
            templates[signalling_at:signalling_at] = connection[:signalling_count]
            templates.extend(connection[signalling_count:])
    return templates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--packets", type=int, default=200_000)
    ap.add_argument("--calls", type=int, default=1_500)
    ap.add_argument("--seed", type=int, default=5060)
    args = ap.parse_args()
    write_rounds(args.output, build_templates(args.calls, random.Random(args.seed)), args.packets)


if __name__ == "__main__":
    main()
