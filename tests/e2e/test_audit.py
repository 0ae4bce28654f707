"""End-to-end checks of the output audits: --paranoid (validation, leak verification, byte audit) on
fixtures and real captures, the standalone byte audit with planted originals, PDML against tshark,
and the leak-check display filter."""

import difflib
import json
import os
import re
import shutil
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ET

import pktveil_e2e as e2e

FIXTURES = ["mixed.pcap", "names.pcap", "streams.pcap", "tunnels.pcap", "two_interfaces.pcapng",
            "metadata_blocks.pcapng"]

# The engine preferences pktveil forces (generated fields nothing reads); tshark is given the same.
TSHARK_PREFS = ["-o", "tcp.calculate_timestamps:FALSE", "-o", "udp.calculate_timestamps:FALSE",
                "-o", "tcp.track_bytes_in_flight:FALSE"]


def diagnostics(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def report(path):
    with open(path) as f:
        return json.load(f)


# Rules that rewrite IPv4 source addresses only: the same addresses stay behind as destinations.
SOURCES_ONLY = {
    "rule_sets": [{
        "id": "sources-only",
        "rules": [{"id": "ip-src", "match": {"kind": "field_exact", "value": "ip.src"},
                   "transform": {"kind": "pseudonymize_ipv4"}}],
    }],
}


def _checksum(data):
    data += b"\0" * (len(data) % 2)
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _tcp_ack_packet(src, dst, ack):
    """Ethernet/IPv4/TCP 40000 -> 40001, flags ACK, no options, valid checksums."""
    tcp = struct.pack("!HHIIBBHHH", 40000, 40001, 1, ack, 5 << 4, 0x10, 8192, 0, 0)
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return bytes.fromhex("020000000002020000000001") + b"\x08\x00" + ip + tcp


def _write_pcap(path, packets):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(p), len(p)) + p)


class ParanoidRuns(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)

    def paranoid(self, capture, extra=(), name="out.pcapng", map_out=True):
        out = self.tmp.join(name)
        rep = self.tmp.join(name + ".report.json")
        diag = self.tmp.join(name + ".diag.jsonl")
        mapping = self.tmp.join(name + ".map.json")
        proc = e2e.run(["--no-progress", "--overwrite", "--paranoid", "--report", rep, "--diagnostics-out", diag]
                       + (["--map-out", mapping] if map_out else []) + list(extra) + ["-r", capture, "-w", out])
        return proc, out, rep, diag, mapping

    def test_clean_fixtures_pass_every_check(self):
        for name in FIXTURES:
            with self.subTest(name):
                proc, out, rep, diag, _ = self.paranoid(e2e.fixture(name))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("validation=on verify_leaks=on", proc.stderr)
                r = report(rep)
                self.assertTrue(r["validate_enabled"] and r["verify_leaks_enabled"] and r["coverage_scan_enabled"])
                self.assertEqual(r["packets_validated"], r["packets_modified"])
                self.assertEqual((r["validation_failures"], r["leak_matches_found"], r["leak_packets"]), (0, 0, 0))
                codes = [d["code"] for d in diagnostics(diag)]
                self.assertIn("VERIFY_AUDIT_SUMMARY", codes)
                self.assertFalse([c for c in codes if c.startswith(("VALIDATE_", "VERIFY_LEAK"))])
                self.assertTrue(os.path.exists(out))

    def test_surviving_originals_fail_closed_and_leave_no_output(self):
        rules = e2e.write_rules(self.tmp.path, SOURCES_ONLY, name="sources.json")
        # The byte audit knows the addresses' originals whether or not a mapping report is asked for.
        for map_out in (True, False):
            with self.subTest(map_out=map_out):
                proc, out, rep, diag, mapping = self.paranoid(e2e.fixture("mixed.pcap"), ["--rules", rules],
                                                              name="out-%s.pcapng" % map_out, map_out=map_out)
                self.assertEqual(proc.returncode, 3, proc.stderr)
                for path in (out, rep, mapping):
                    self.assertFalse(os.path.exists(path), path)
                found = [d for d in diagnostics(diag) if d["code"] == "VERIFY_AUDIT_ORIGINAL_FOUND"]
                self.assertTrue(found)
                self.assertTrue(all(d["severity"] == "error" for d in found))
                self.assertIn("ip.dst", {d["field"] for d in found})
        # Which value leaked is told only with --show-leaked-values.
        self.assertFalse(any("value=" in d["message"] for d in found))
        proc, _, _, diag, _ = self.paranoid(e2e.fixture("mixed.pcap"), ["--rules", rules, "--show-leaked-values"],
                                            name="shown.pcapng")
        self.assertEqual(proc.returncode, 3)
        self.assertTrue(all(re.search(r" value='[0-9.]+'\.$", d["message"])
                            for d in diagnostics(diag) if d["code"] == "VERIFY_AUDIT_ORIGINAL_FOUND"))

    def test_best_effort_reports_and_counts_agree(self):
        document = dict(SOURCES_ONLY, failure_policy={"mode": "best_effort"})
        rules = e2e.write_rules(self.tmp.path, document, name="best.json")
        proc, out, rep, diag, _ = self.paranoid(e2e.fixture("mixed.pcap"), ["--rules", rules])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.exists(out))
        r = report(rep)
        ds = diagnostics(diag)
        leaks = [d for d in ds if d["code"] in ("VERIFY_AUDIT_ORIGINAL_FOUND", "VERIFY_LEAK_ORIGINAL_VALUE_FOUND")]
        self.assertTrue(leaks)
        self.assertTrue(all(d["severity"] == "warning" for d in leaks))
        self.assertEqual(r["leak_matches_found"], len(leaks))
        self.assertEqual(r["leak_packets"], len({d["packet_number"] for d in leaks if d["packet_number"]}))
        validate_failures = [d for d in ds if d["code"].startswith("VALIDATE_")]
        self.assertEqual(r["validation_failures"], len(leaks) + len(validate_failures))
        self.assertEqual(r["diagnostics_warning"], len([d for d in ds if d["severity"] == "warning"]))

    def test_numbers_that_spell_an_original_are_no_leak(self):
        # Frame 2's acknowledgment number ends in 43 43 and its header length and flags are 50 10: the
        # bytes of frame 1's destination 67.67.80.16, which the run rewrites.
        capture = self.tmp.join("ack.pcap")
        _write_pcap(capture, [_tcp_ack_packet(bytes([10, 0, 0, 1]), bytes([67, 67, 80, 16]), 1),
                              _tcp_ack_packet(bytes([10, 0, 0, 2]), bytes([10, 0, 0, 3]), 0x4343)])
        proc, out, rep, diag, mapping = self.paranoid(capture)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ds = diagnostics(diag)
        chance = [d for d in ds if d["code"] == "VERIFY_AUDIT_CHANCE_MATCH"]
        self.assertEqual([(d["packet_number"], d["field"], d["severity"]) for d in chance], [(2, "tcp", "info")])
        self.assertFalse([d for d in ds if d["code"].startswith("VERIFY_AUDIT_ORIGINAL")])
        summary = next(d["message"] for d in ds if d["code"] == "VERIFY_AUDIT_SUMMARY")
        self.assertIn(": 0 found; 1 binary match(es) in counters or across integer fields not counted.", summary)
        r = report(rep)
        self.assertEqual((r["validation_failures"], r["leak_matches_found"], r["leak_packets"]), (0, 0, 0))
        # The standalone audit prints the match, tells why it proves nothing, and does not count it.
        audit = e2e.run(["--no-progress", "--audit-leaks", mapping, out])
        self.assertEqual(audit.returncode, 0, audit.stdout + audit.stderr)
        self.assertIn("in frame 2 at offset 44 (tcp); it lies in counters or across integer fields", audit.stdout)
        self.assertIn("0 original value(s) found", audit.stderr)
        self.assertIn("1 binary match(es) in counters or across integer fields not counted.", audit.stderr)

    def test_shared_captures(self):
        names = sorted(n for n in os.listdir(os.environ.get("PKTVEIL_SHARED_CAPTURES", "/nonexistent"))
                       if n.endswith((".pcap", ".pcapng"))) if e2e.shared_capture("SOURCES.md") else []
        if not names:
            self.skipTest("shared captures are not available")
        for name in names:
            with self.subTest(name):
                proc, out, rep, diag, _ = self.paranoid(e2e.shared_capture(name), name=name + ".out.pcapng")
                ds = diagnostics(diag) if os.path.exists(diag) else []
                if proc.returncode == 1:
                    # Failed closed before the audits (values it cannot rewrite in place).
                    self.assertTrue(any(d["severity"] == "fatal" for d in ds), proc.stderr)
                    continue
                self.assertIn(proc.returncode, (0, 3), proc.stderr)
                verify = [d for d in ds if d["code"].startswith(("VERIFY_LEAK_ORIGINAL", "VERIFY_AUDIT_ORIGINAL"))]
                if proc.returncode == 3:
                    self.assertTrue(verify or any(d["code"].startswith("VALIDATE_") for d in ds))
                    self.assertFalse(os.path.exists(out))
                    continue
                r = report(rep)
                self.assertEqual((r["validation_failures"], r["leak_matches_found"], r["leak_packets"]), (0, 0, 0))
                self.assertFalse(verify)
                self.assertEqual(r["packets_validated"], r["packets_modified"])


def _pcapng_option(code, value):
    return struct.pack("<HH", code, len(value)) + value + b"\0" * (-len(value) % 4)


def _rebuild_block(block_type, body):
    total = len(body) + 12
    return struct.pack("<II", block_type, total) + body + struct.pack("<I", total)


class PlantedOriginals(unittest.TestCase):
    """Originals planted into an anonymized capture in every encoding are each reported where they are."""

    def setUp(self):
        self.tmp = e2e.temp_dir(self)

    def test_every_planted_original_is_found(self):
        if shutil.which("editcap") is None:
            self.skipTest("editcap is not installed")
        source = self.tmp.join("names.pcapng")   # a pcapng input gives a pcapng output
        subprocess.run(["editcap", "-F", "pcapng", e2e.fixture("names.pcap"), source], check=True,
                       capture_output=True)
        out = self.tmp.join("anon.pcapng")
        mapping = self.tmp.join("map.json")
        proc = e2e.run(["--no-progress", "--unsupported-payload-policy", "keep", "--map-out", mapping,
                        "-r", source, "-w", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        clean = e2e.run(["--no-progress", "--audit-leaks", mapping, out])
        self.assertEqual(clean.returncode, 0, clean.stdout + clean.stderr)
        self.assertEqual(clean.stdout, "")

        with open(mapping) as f:
            doc = json.load(f)
        by_family = {}
        for r in doc["replacements"]:
            by_family.setdefault(r["family"].split(":")[0], r["original"])
        host = next(r["original"] for r in doc["replacements"]
                    if r["family"].startswith("hostname") and r["original"].count(".") >= 2)
        # Subscriber identities are families this capture has none of: added to the mapping by hand.
        imsi, msisdn = "001010123456789", "491701234567"
        doc["replacements"] += [
            {"type": "imsi", "family": "imsi", "original": imsi, "anonymized": "001019876543210"},
            {"type": "msisdn", "family": "msisdn", "original": msisdn, "anonymized": "491709876543"},
            {"type": "ipv6", "family": "ipv6", "original": "2001:db8:1:2::42", "anonymized": "2001:db8:9:9::1"},
        ]
        with open(mapping, "w") as f:
            json.dump(doc, f)

        def tbcd(digits):
            digits = digits + ("F" if len(digits) % 2 else "")
            return bytes(int(digits[i + 1], 16) << 4 | int(digits[i], 16) for i in range(0, len(digits), 2))

        def labels(name):
            return b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))

        ipv4 = by_family["ipv4"]
        mac = by_family["mac"]
        plants = [  # (family, encoding as the audit names it, bytes)
            ("ipv4", "binary IPv4", bytes(int(x) for x in ipv4.split("."))),
            ("ipv4", "text", b" " + ipv4.encode() + b" "),
            ("mac", "binary MAC", bytes(int(x, 16) for x in mac.split(":"))),
            ("mac", "text, other notation", b" " + mac.upper().replace(":", "-").encode() + b" "),
            ("hostname", "text", b" " + host.upper().encode() + b" "),
            ("hostname", "DNS labels", labels(host)),
            ("hostname", "UTF-16LE text", (" " + host + " ").encode("utf-16-le")),
            ("hostname", "UTF-16BE text", (" " + host + " ").encode("utf-16-be")),
            ("imsi", "TBCD", tbcd(imsi)),
            ("imsi", "text", b"=" + imsi.encode() + b";"),
            ("msisdn", "TBCD", tbcd(msisdn)),
            ("ipv6", "binary IPv6", bytes.fromhex("20010db8000100020000000000000042")),
            ("ipv6", "text, other notation", b" 2001:0DB8:0001:0002:0000:0000:0000:0042 "),
        ]

        with open(out, "rb") as f:
            data = bytearray(f.read())
        # Walk the blocks; plant into the packet bytes of frames with room, behind their headers.
        planted = []      # (family, encoding, frame, offset in the frame)
        blocks = []
        off, frame = 0, 0
        while off + 12 <= len(data):
            btype, total = struct.unpack_from("<II", data, off)
            blocks.append((off, btype, total))
            if btype == 6:
                frame += 1
                caplen = struct.unpack_from("<I", data, off + 20)[0]
                start = 60
                while plants and caplen >= start + len(plants[0][2]) + 4:
                    family, encoding, value = plants.pop(0)
                    data[off + 28 + start:off + 28 + start + len(value)] = value
                    lead = 1 if encoding in ("text", "text, other notation") and value[:1] in b" =" else 0
                    lead = 2 if encoding.startswith("UTF-16") else lead
                    if encoding == "UTF-16BE text":
                        lead = 2
                    planted.append((family, encoding, frame, start + lead))
                    start += len(value) + 8
            off += total
        self.assertFalse(plants, "the capture has too little room for every plant")
        # A host name in an interface description and in a packet comment.
        rebuilt = bytearray()
        option_plants = []
        frame = 0
        for off, btype, total in blocks:
            body = bytes(data[off + 8:off + total - 4])
            if btype == 1 and not option_plants:
                body = body[:8] + _pcapng_option(3, ("if " + host).encode()) + _pcapng_option(0, b"")
                option_plants.append("pcapng.idb.options")
            elif btype == 6:
                frame += 1
                if frame == 2:
                    caplen = struct.unpack_from("<I", body, 12)[0]
                    fixed = 20 + caplen + (-caplen % 4)
                    body = body[:fixed] + _pcapng_option(1, ("seen " + host).encode()) + _pcapng_option(0, b"")
                    option_plants.append("pcapng.epb.options")
            rebuilt += _rebuild_block(btype, body)
        planted_path = self.tmp.join("planted.pcapng")
        with open(planted_path, "wb") as f:
            f.write(rebuilt)
        self.assertTrue(e2e.tshark_reads_cleanly(planted_path))

        proc = e2e.run(["--no-progress", "--audit-leaks", mapping, planted_path])
        self.assertEqual(proc.returncode, 3, proc.stdout + proc.stderr)
        lines = proc.stdout.splitlines()
        for family, encoding, frame, offset in planted:
            want = "family '%s' as %s in frame %d at offset %d (" % (family, encoding, frame, offset)
            self.assertTrue(any(want in line for line in lines), "%s not in:\n%s" % (want, proc.stdout))
        for where in option_plants:
            self.assertTrue(any(line.endswith("(%s)" % where) for line in lines), where)
        self.assertFalse(any("value=" in line for line in lines))
        shown = e2e.run(["--no-progress", "--show-leaked-values", "--audit-leaks", mapping, planted_path])
        self.assertIn("value='%s'" % imsi, shown.stdout)

    def test_command_line_and_unreadable_inputs(self):
        mapping = self.tmp.join("map.json")
        with open(mapping, "w") as f:
            json.dump({"version": 2, "replacements": []}, f)
        notmap = self.tmp.join("rules.json")
        with open(notmap, "w") as f:
            json.dump({"rule_sets": []}, f)
        cases = [
            (["--audit-leaks", mapping], 1, "pktveil: --audit-leaks requires a capture to audit."),
            (["--audit-leaks", mapping, e2e.fixture("mixed.pcap"), "other.pcap"], 1, "takes no output path"),
            (["--audit-leaks", notmap, e2e.fixture("mixed.pcap")], 1, "is not a mapping report"),
            (["--audit-leaks", self.tmp.join("absent.json"), e2e.fixture("mixed.pcap")], 1, "cannot read the mapping report"),
            (["--audit-leaks", mapping, self.tmp.join("absent.pcap")], 9, "cannot read the capture"),
            (["--audit-leaks", mapping, e2e.fixture("mixed.pcap")], 0, "0 original value(s) found"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                proc = e2e.run(["--no-progress"] + args)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(text, proc.stderr)


def _structure(element, depth=0, lines=None):
    """The nesting of proto and field names of a PDML packet, without values, one indented line each."""
    lines = [] if lines is None else lines
    lines.append("  " * depth + str(element.get("name")))
    for child in element:
        if child.tag in ("proto", "field"):
            _structure(child, depth + 1, lines)
    return lines


class Pdml(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")

    def captures(self):
        names = [e2e.fixture(n) for n in FIXTURES]
        for shared in ("http-request-headers-split-across-tcp-segments.pcap",
                       "dns-responses-ipv4-ipv6-fragmented.pcap", "sip-sdp-rtp-udp-calls.pcap"):
            path = e2e.shared_capture(shared)
            if path:
                names.append(path)
        return names

    def test_pdml_matches_tshark_on_the_output_and_holds_no_original(self):
        for capture in self.captures():
            with self.subTest(os.path.basename(capture)):
                # Written in the input's own format: a pcap turned into pcapng would gain interface fields
                # the run's dissection of the pcap records never had.
                extension = os.path.splitext(capture)[1]
                out = self.tmp.join("out" + extension)
                plain = self.tmp.join("plain" + extension)
                mapping = self.tmp.join("map.json")
                proc = e2e.run(["--no-progress", "--overwrite", "--pdml", "--map-out", mapping, "-r", capture, "-w", out])
                self.assertEqual(proc.returncode, 0, proc.stderr)
                # The capture itself does not depend on --pdml.
                again = e2e.run(["--no-progress", "--overwrite", "-r", capture, "-w", plain])
                self.assertEqual(again.returncode, 0, again.stderr)
                with open(out, "rb") as a, open(plain, "rb") as b:
                    self.assertEqual(a.read(), b.read())
                ours = ET.fromstring(proc.stdout)
                # Only packet records are dissected by the run; tshark also shows journal entries.
                theirs = ET.fromstring(subprocess.run(["tshark", "-n", "-T", "pdml", "-Y", "!systemd_journal", "-r", out]
                                                      + TSHARK_PREFS,
                                                      capture_output=True, text=True, check=True).stdout)
                self.assertEqual(ours.tag, "pdml")
                ours_packets = ours.findall("packet")
                self.assertEqual(len(ours_packets), len(e2e.read_capture(out).packets()))
                theirs_packets = theirs.findall("packet")
                self.assertEqual(len(ours_packets), len(theirs_packets))
                # The first packet that differs, as a short diff (a diff of whole documents takes minutes).
                for number, (a, b) in enumerate(zip(ours_packets, theirs_packets), start=1):
                    a, b = _structure(a), _structure(b)
                    if a != b:
                        self.fail("packet %d differs from tshark's:\n%s" % (
                            number, "\n".join(difflib.unified_diff(a, b, "pktveil", "tshark", lineterm="", n=2))))
                with open(mapping) as f:
                    originals = {r["original"] for r in json.load(f)["replacements"] if len(r["original"]) >= 4}
                text = proc.stdout
                leaked = sorted(o for o in originals if re.search(r"(?<![0-9A-Za-z.])%s(?![0-9A-Za-z])" % re.escape(o), text))
                self.assertEqual(leaked, [])

    def test_empty_captures_give_an_empty_capture_and_empty_pdml(self):
        # A file header without records is a valid capture; a file without a single byte is none.
        pcap_header = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
        shb = _rebuild_block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
        idb = _rebuild_block(1, struct.pack("<HHI", 1, 0, 65535))
        for name, content in (("empty.pcap", pcap_header), ("empty.pcapng", shb + idb)):
            with self.subTest(name):
                source = self.tmp.join(name)
                with open(source, "wb") as f:
                    f.write(content)
                out = self.tmp.join("out-" + name)
                rep = self.tmp.join(name + ".report.json")
                proc = e2e.run(["--no-progress", "--paranoid", "--pdml", "--report", rep, "-r", source, "-w", out])
                self.assertEqual(proc.returncode, 0, proc.stderr)
                root = ET.fromstring(proc.stdout)
                self.assertEqual((root.tag, root.findall("packet")), ("pdml", []))
                self.assertEqual(e2e.read_capture(out).packets(), [])
                self.assertEqual(e2e.read_capture(out).format, os.path.splitext(name)[1][1:])
                self.assertTrue(e2e.tshark_reads_cleanly(out))
                with open(rep) as f:
                    r = json.load(f)
                self.assertEqual((r["packets_seen"], r["packets_written"], r["packets_dropped"]), (0, 0, 0))
        nothing = self.tmp.join("nothing.pcap")
        open(nothing, "wb").close()
        proc = e2e.run(["--no-progress", "--pdml", "-r", nothing, "-w", self.tmp.join("nothing-out.pcap")])
        self.assertEqual(proc.returncode, 9)
        self.assertIn('The file "%s" contains no packets or other records' % nothing, proc.stderr)
        self.assertFalse(os.path.exists(self.tmp.join("nothing-out.pcap")))

    def test_pdml_only_run_writes_no_capture(self):
        work = self.tmp.join("work")
        os.mkdir(work)
        shutil.copy(e2e.fixture("streams.pcap"), work)
        proc = e2e.run(["--no-progress", "--pdml", "streams.pcap"], cwd=work)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(sorted(os.listdir(work)), ["streams.pcap"])
        self.assertNotIn("summary", proc.stderr)
        root = ET.fromstring(proc.stdout)
        self.assertEqual(len(root.findall("packet")), len(e2e.read_capture(e2e.fixture("streams.pcap")).packets()))


class DisplayFilter(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)
        if shutil.which("tshark") is None:
            self.skipTest("tshark is not installed")

    def test_filter_matches_the_input_and_not_the_output(self):
        out = self.tmp.join("out.pcapng")
        proc = e2e.run(["--no-progress", "--display-filter", "-r", e2e.fixture("names.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        line = proc.stdout
        self.assertTrue(line.endswith("\n") and line.count("\n") == 1, line)
        terms = line.rstrip("\n").split(" or ")
        self.assertTrue(all(t.startswith('frame contains "') for t in terms))
        self.assertEqual(terms, sorted(terms))

        def count(path):
            return len(e2e.tshark_fields(path, ["frame.number"], display_filter=line.strip()))

        self.assertGreater(count(e2e.fixture("names.pcap")), 0)
        self.assertEqual(count(out), 0)


if __name__ == "__main__":
    unittest.main()
