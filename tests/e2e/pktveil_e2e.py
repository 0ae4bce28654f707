"""Shared helpers for the end-to-end tests: run the pktveil binary and read the captures it writes.

Captures are read two ways: with a small block-level reader below (exact bytes, block order, options,
which the engine's command-line tool does not show), and with tshark for what the dissection sees.
Environment: PKTVEIL_BIN (the binary), PKTVEIL_FIXTURES (tests/fixtures), PKTVEIL_SHARED_CAPTURES
(optional public captures).
"""

import functools
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def binary():
    path = os.environ.get("PKTVEIL_BIN")
    if not path:
        raise unittest.SkipTest("PKTVEIL_BIN is not set")
    return path


def fixture(name):
    root = os.environ.get("PKTVEIL_FIXTURES", os.path.join(HERE, "..", "fixtures"))
    return os.path.join(root, name)


def shared_capture(name):
    """Path of a public capture, or None when the shared folder is not there."""
    root = os.environ.get("PKTVEIL_SHARED_CAPTURES", "")
    path = os.path.join(root, name)
    return path if root and os.path.exists(path) else None


def run(args, cwd=None, env_extra=None, timeout=300):
    """Runs pktveil with `args` (progress off unless the caller asks) and returns the CompletedProcess."""
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([binary()] + list(args), cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)


class TempDir:
    """A scratch directory removed at the end of a test (use with addCleanup)."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="pktveil-e2e-")

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def temp_dir(test):
    d = TempDir()
    test.addCleanup(d.cleanup)
    return d


# A rules document whose only rule never matches a field: nothing but the tool's fixed fallbacks
# (IPv6 addresses) is rewritten, so byte comparisons with the input stay meaningful.
INERT_RULES = {
    "rule_sets": [{
        "id": "inert",
        "rules": [{
            "id": "never-matches",
            "match": {"kind": "field_type", "value": "FT_NONE"},
            "transform": {"kind": "pseudonymize_uint"},
        }],
    }],
}


def default_rules_document(directory):
    """The built-in profile as --write-default-rules writes it (into `directory`), parsed."""
    path = os.path.join(directory, "default-rules.json")
    proc = run(["--write-default-rules", path], cwd=directory)
    if proc.returncode != 0:
        raise AssertionError("--write-default-rules failed: " + proc.stderr)
    with open(path) as f:
        return json.load(f)


def write_rules(directory, document=None, name="rules.json"):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump(INERT_RULES if document is None else document, f)
    return path


# --- block-level capture reader --------------------------------------------------------------------

class Record:
    """One entry of a capture in file order.

    kind: "shb", "idb", "packet", "nrb", "dsb", "journal" or "block:<type>" for other pcapng blocks.
    For packets: interface, ts (integer ticks as stored), caplen, length, data, options.
    For idb: linktype, snaplen, options. options: list of (code, bytes) in file order.
    """

    def __init__(self, kind, **fields):
        self.kind = kind
        self.options = []
        self.__dict__.update(fields)

    def option_codes(self):
        return [code for code, _ in self.options]

    def __repr__(self):
        return "Record(%s)" % ", ".join("%s=%r" % kv for kv in sorted(self.__dict__.items())
                                         if kv[0] != "data")


class Capture:
    def __init__(self, fmt, records, linktype=None):
        self.format = fmt          # "pcap" or "pcapng"
        self.records = records
        self.linktype = linktype   # pcap only

    def packets(self):
        return [r for r in self.records if r.kind == "packet"]

    def kinds(self):
        return [r.kind for r in self.records]


def _parse_options(data, endian):
    opts = []
    off = 0
    while off + 4 <= len(data):
        code, length = struct.unpack_from(endian + "HH", data, off)
        off += 4
        if code == 0:
            break
        opts.append((code, data[off:off + length]))
        off += length + (-length % 4)
    return opts


def _read_pcapng(data):
    records = []
    off = 0
    endian = "<"
    while off + 12 <= len(data):
        block_type = struct.unpack_from("<I", data, off)[0]
        if block_type == 0x0A0D0D0A:
            bom = data[off + 8:off + 12]
            endian = "<" if bom == b"\x4d\x3c\x2b\x1a" else ">"
        total = struct.unpack_from(endian + "I", data, off + 4)[0]
        if total < 12 or off + total > len(data):
            raise ValueError("pcapng block at %d runs past the end of the file" % off)
        body = data[off + 8:off + total - 4]
        if block_type == 0x0A0D0D0A:
            rec = Record("shb")
            rec.options = _parse_options(body[16:], endian)
        elif block_type == 0x00000001:
            linktype, _, snaplen = struct.unpack_from(endian + "HHI", body, 0)
            rec = Record("idb", linktype=linktype, snaplen=snaplen)
            rec.options = _parse_options(body[8:], endian)
        elif block_type == 0x00000006:
            if_id, ts_hi, ts_lo, caplen, length = struct.unpack_from(endian + "IIIII", body, 0)
            rec = Record("packet", interface=if_id, ts=(ts_hi << 32) | ts_lo, caplen=caplen,
                         length=length, data=bytes(body[20:20 + caplen]))
            rec.options = _parse_options(body[20 + caplen + (-caplen % 4):], endian)
        elif block_type == 0x00000003:
            length = struct.unpack_from(endian + "I", body, 0)[0]
            rec = Record("packet", interface=0, ts=None, caplen=len(body) - 4, length=length,
                         data=bytes(body[4:]))
        elif block_type == 0x00000004:
            rec = Record("nrb", data=bytes(body))
        elif block_type == 0x0000000A:
            rec = Record("dsb", data=bytes(body))
        elif block_type == 0x00000009:
            rec = Record("journal", data=bytes(body))
        else:
            rec = Record("block:%08x" % block_type, data=bytes(body))
        records.append(rec)
        off += total
    return Capture("pcapng", records)


def _read_pcap(data):
    magic = data[:4]
    endians = {b"\xd4\xc3\xb2\xa1": ("<", 1000), b"\xa1\xb2\xc3\xd4": (">", 1000),
               b"\x4d\x3c\xb2\xa1": ("<", 1), b"\xa1\xb2\x3c\x4d": (">", 1)}
    endian, ns_per_tick = endians[magic]
    linktype = struct.unpack_from(endian + "I", data, 20)[0] & 0x0FFFFFFF
    records = []
    off = 24
    while off + 16 <= len(data):
        sec, frac, caplen, length = struct.unpack_from(endian + "IIII", data, off)
        off += 16
        if off + caplen > len(data):
            raise ValueError("pcap record at %d runs past the end of the file" % (off - 16))
        records.append(Record("packet", interface=0, ts=(sec * 1_000_000_000 + frac * ns_per_tick),
                              caplen=caplen, length=length, data=bytes(data[off:off + caplen])))
        off += caplen
    return Capture("pcap", records, linktype=linktype)


def read_capture(path):
    """Reads a pcap or pcapng file block by block (pcap timestamps in nanoseconds)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x0a\x0d\x0d\x0a":
        return _read_pcapng(data)
    return _read_pcap(data)


# --- the engine's view -----------------------------------------------------------------------------

def tshark_fields(path, fields, display_filter=None, options=()):
    """Rows of the requested fields, one list per frame, as tshark prints them; `options` are extra
    tshark arguments (preferences)."""
    if shutil.which("tshark") is None:
        raise unittest.SkipTest("tshark is not installed")
    cmd = ["tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=\t"] + list(options)
    for f in fields:
        cmd += ["-e", f]
    if display_filter:
        cmd += ["-Y", display_filter]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def tshark_reads_cleanly(path):
    """True when tshark reads the whole file without an error message."""
    proc = subprocess.run(["tshark", "-n", "-r", path], capture_output=True, text=True)
    errors = [line for line in proc.stderr.splitlines() if "Running as user" not in line]
    return proc.returncode == 0 and not errors


# --- addresses and checksums the engine decodes -------------------------------------------------------

ADDRESS_TYPES = ("FT_ETHER", "FT_IPv4", "FT_IPv6")

# Protocol constants typed as addresses, never identifying anyone (the DHCP magic cookie).
CONSTANT_FIELDS = {"dhcp.cookie"}

# Fields every packet hands to the rules, besides the profile's exact rules.
PRIMED_FIELDS = {
    "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "eth.src", "eth.dst", "arp.src.proto_ipv4",
    "arp.dst.proto_ipv4", "arp.src.hw_mac", "arp.dst.hw_mac", "dhcp.hw.mac_addr", "dhcp.ip.client",
    "dhcp.ip.relay", "dhcp.ip.server", "dhcp.ip.your", "dhcp.option.dhcp_server_id",
    "dhcp.option.domain_name_server", "dhcp.option.ntp_server", "dhcp.option.requested_ip_address",
    "dhcp.option.router", "dhcp.option.sip_server.address", "radius.Framed-IP-Address",
    "radius.NAS_IP_Address",
}


@functools.lru_cache(maxsize=1)
def profile_exact_fields():
    """Field names of the built-in profile's exact-name rules."""
    d = TempDir()
    try:
        profile = default_rules_document(d.path)
    finally:
        d.cleanup()
    return frozenset(rule["match"]["value"] for rule_set in profile.get("rule_sets", [])
                     for rule in rule_set["rules"] if rule.get("match", {}).get("kind") == "field_exact")


@functools.lru_cache(maxsize=1)
def address_field_types():
    """Abbreviation -> field type for every registered address field of the engine."""
    if shutil.which("tshark") is None:
        raise unittest.SkipTest("tshark is not installed")
    out = subprocess.run(["tshark", "-G", "fields"], capture_output=True, text=True, check=True).stdout
    types = {}
    for line in out.splitlines():
        cols = line.split("\t")
        if len(cols) > 3 and cols[0] == "F" and cols[3] in ADDRESS_TYPES:
            types[cols[2]] = cols[3]
    return types


CHECKSUM_STATUS_FIELDS = ("ip.checksum.status", "tcp.checksum.status", "udp.checksum.status",
                          "icmp.checksum.status", "icmpv6.checksum.status", "sctp.checksum.status",
                          "gre.checksum.status")
CHECKSUM_PREFS = ("ip.check_checksum:TRUE", "tcp.check_checksum:TRUE", "udp.check_checksum:TRUE",
                  "sctp.checksum:CRC-32C")


def checksum_rows(path):
    """frame number -> list of (field, status) with status 0 bad, 1 good, 2 unverified, once the engine
    is asked to check every checksum it can."""
    if shutil.which("tshark") is None:
        raise unittest.SkipTest("tshark is not installed")
    cmd = ["tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
           "-E", "aggregator=,", "-e", "frame.number"]
    for pref in CHECKSUM_PREFS:
        cmd += ["-o", pref]
    for field in CHECKSUM_STATUS_FIELDS:
        cmd += ["-e", field]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        cells = line.split("\t")
        statuses = []
        for field, cell in zip(CHECKSUM_STATUS_FIELDS, cells[1:]):
            statuses += [(field, value) for value in cell.split(",") if value]
        rows[int(cells[0])] = statuses
    return rows
