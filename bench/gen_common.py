"""Helpers shared by the benchmark capture generators.

A generator builds a set of distinct template packets once with scapy and writes them again and again
as live traffic would continue: TCP sequence and acknowledgement numbers move on by what the stream
carried in a round, and values that must not repeat forever (SIP Call-IDs, RTP sequence numbers) change
per round. Checksums stay valid: fields are changed with incremental checksum updates (RFC 1624).
"""
import struct

from scapy.all import IP, TCP, Ether, IPv6

PCAP_HEADER = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)


def ones_add(a: int, b: int) -> int:
    s = a + b
    return (s & 0xFFFF) + (s >> 16)


def advance_tcp_field(raw: bytes, tcp_off: int, field_off: int, delta: int) -> bytes:
    """Moves the 32-bit sequence (field_off 4) or acknowledgement (8) number, updating the checksum
    incrementally (RFC 1624)."""
    old = struct.unpack_from("!I", raw, tcp_off + field_off)[0]
    new = (old + delta) & 0xFFFFFFFF
    csum = struct.unpack_from("!H", raw, tcp_off + 16)[0]
    acc = (~csum) & 0xFFFF
    for old_w, new_w in ((old >> 16, new >> 16), (old & 0xFFFF, new & 0xFFFF)):
        acc = ones_add(acc, (~old_w) & 0xFFFF)
        acc = ones_add(acc, new_w)
    out = bytearray(raw)
    struct.pack_into("!I", out, tcp_off + field_off, new)
    struct.pack_into("!H", out, tcp_off + 16, (~acc) & 0xFFFF)
    return bytes(out)


def replace_bytes(raw: bytes, off: int, new: bytes, l4_off: int = -1, csum_off: int = -1) -> bytes:
    """Writes `new` at `off`; when l4_off is given, the 16-bit checksum at l4_off + csum_off (which
    covers the bytes from l4_off on) is updated for the change."""
    out = bytearray(raw)
    if l4_off < 0:
        out[off:off + len(new)] = new
        return bytes(out)
    # Whole 16-bit words, counted from the start of the transport header.
    start = off - ((off - l4_off) % 2)
    end = off + len(new)
    end += (end - l4_off) % 2
    old_words = bytes(out[start:end])
    out[off:off + len(new)] = new
    new_words = bytes(out[start:end])
    at = l4_off + csum_off
    acc = (~struct.unpack_from("!H", out, at)[0]) & 0xFFFF
    for k in range(0, len(old_words), 2):
        acc = ones_add(acc, (~((old_words[k] << 8) | old_words[k + 1])) & 0xFFFF)
        acc = ones_add(acc, (new_words[k] << 8) | new_words[k + 1])
    struct.pack_into("!H", out, at, (~acc) & 0xFFFF)
    return bytes(out)


def _crc32c_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


CRC32C_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    table = CRC32C_TABLE
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def sctp_data_round(sctp_off: int):
    """A `vary` for a packet with one SCTP DATA chunk: its TSN and stream sequence number move on by
    one per round (a repeated TSN is a retransmission to the engine), and the CRC32c is recomputed."""
    def vary(raw: bytes, rep: int, n: int) -> bytes:
        if not rep:
            return raw
        out = bytearray(raw)
        chunk = sctp_off + 12
        tsn = struct.unpack_from("!I", out, chunk + 4)[0]
        ssn = struct.unpack_from("!H", out, chunk + 10)[0]
        struct.pack_into("!I", out, chunk + 4, (tsn + rep) & 0xFFFFFFFF)
        struct.pack_into("!H", out, chunk + 10, (ssn + rep) & 0xFFFF)
        struct.pack_into("<I", out, sctp_off + 8, 0)
        struct.pack_into("<I", out, sctp_off + 8, crc32c(bytes(out[sctp_off:])))
        return bytes(out)
    return vary


def peer_ack(p):
    """The pure ACK the receiver of TCP data segment p sends back."""
    net = IP(src=p[IP].dst, dst=p[IP].src) if p.haslayer(IP) else IPv6(src=p[IPv6].dst, dst=p[IPv6].src)
    tcp = p[TCP]
    return Ether(src=p[Ether].dst, dst=p[Ether].src) / net / TCP(
        sport=tcp.dport, dport=tcp.sport, flags="A", seq=tcp.ack or 7000, ack=tcp.seq + len(tcp.payload))


def tcp_offset(p) -> int:
    """Offset of the (outermost) TCP header in the bytes of p."""
    return len(p) - len(p[TCP])


class Template:
    """One packet of a round. `steps` lists (offset of a TCP header, sequence step, acknowledgement
    step) moved on at every round; `vary(raw, rep, n)` may change further bytes."""

    __slots__ = ("raw", "steps", "vary")

    def __init__(self, raw: bytes, steps=(), vary=None):
        self.raw = raw
        self.steps = steps
        self.vary = vary

    def render(self, rep: int, n: int) -> bytes:
        raw = self.raw
        if rep:
            for tcp_off, seq_step, ack_step in self.steps:
                if seq_step:
                    raw = advance_tcp_field(raw, tcp_off, 4, rep * seq_step)
                if ack_step:
                    raw = advance_tcp_field(raw, tcp_off, 8, rep * ack_step)
        if self.vary is not None:
            raw = self.vary(raw, rep, n)
        return raw


class TcpStream:
    """A TCP connection between two endpoints whose segments are templates: each data segment is
    followed by the receiver's acknowledgement, and at every round both directions continue where
    the previous round left them."""

    def __init__(self, eth_a, eth_b, net_a, net_b, sport: int, dport: int):
        self.eth = (eth_a, eth_b)
        self.net = (net_a, net_b)
        self.ports = (sport, dport)
        self.next_seq = [1000, 50000]
        self.packets = []   # (scapy packet, direction)

    def send(self, direction: int, payload: bytes, ack: bool = True):
        """A data segment from side `direction` (0 client, 1 server) and, unless told otherwise, the
        other side's acknowledgement."""
        a, b = direction, 1 - direction
        seg = self.eth[a] / self.net[a] / TCP(sport=self.ports[a], dport=self.ports[b], flags="PA",
                                              seq=self.next_seq[a], ack=self.next_seq[b]) / payload
        self.packets.append((seg, a))
        self.next_seq[a] += len(payload)
        if ack:
            self.packets.append((self.eth[b] / self.net[b] / TCP(
                sport=self.ports[b], dport=self.ports[a], flags="A", seq=self.next_seq[b],
                ack=self.next_seq[a]), b))

    def templates(self, vary=None):
        """The stream's packets as templates that move on by one round of its data."""
        sent = [self.next_seq[0] - 1000, self.next_seq[1] - 50000]
        out = []
        for p, direction in self.packets:
            step = (tcp_offset(p), sent[direction], sent[1 - direction])
            out.append(Template(bytes(p), (step,), vary))
        return out


def write_rounds(path: str, templates, packets: int, start_ts: int = 1_700_000_000):
    """Writes `packets` packets: the templates in order, round after round, 1 us apart."""
    count = len(templates)
    with open(path, "wb") as f:
        f.write(PCAP_HEADER)
        for n in range(packets):
            raw = templates[n % count].render(n // count, n)
            f.write(struct.pack("<IIII", start_ts + n // 1_000_000, n % 1_000_000, len(raw), len(raw)))
            f.write(raw)


def cycled_id(n_in_round: int, rep: int, count: int, cycle: int = 5) -> bytes:
    """Eight hex digits that change with every round for `cycle` rounds, then recur (the engine's SIP
    tracking is quadratic in the repetitions of one Call-ID, and values new in every round would grow
    with the file)."""
    return b"%08x" % (n_in_round + count * (rep % cycle))
