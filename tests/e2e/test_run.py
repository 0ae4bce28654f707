"""End-to-end checks of one single-file run: order and bytes of what is written, status codes, and
what a failing run leaves behind."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

SUMMARY_RE = re.compile(
    r"^pktveil: summary: packets=(\d+) written=(\d+) modified=(\d+) sliced=(\d+) "
    r"payload_bytes_removed=(\d+) policy=(\S+) validation=(on|off) verify_leaks=(on|off)$", re.M)

ETHERTYPE_IPV6 = b"\x86\xdd"

CHECKSUM_OPTIONS = ["-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                    "-o", "tcp.check_checksum:TRUE"]
BAD_CHECKSUM_FILTER = ("ip.checksum.status == \"Bad\" || udp.checksum.status == \"Bad\" || "
                       "tcp.checksum.status == \"Bad\" || icmp.checksum.status == \"Bad\" || "
                       "icmpv6.checksum.status == \"Bad\"")


def ipv6_rewritable_offsets(frame):
    """Offsets an Ethernet/IPv6 frame may change under the tool's fixed IPv6 fallback: the two
    addresses, and the upper-layer checksum that covers them (RFC 8200 section 8.1)."""
    offsets = set(range(14 + 8, 14 + 40))
    next_header = frame[14 + 6]
    if next_header == 17:       # UDP checksum
        offsets.update((14 + 40 + 6, 14 + 40 + 7))
    elif next_header == 58:     # ICMPv6 checksum
        offsets.update((14 + 40 + 2, 14 + 40 + 3))
    return offsets


class RunCase(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)
        self.rules = e2e.write_rules(self.tmp.path)

    def anonymize(self, src, out_name, *extra):
        out = self.tmp.join(out_name)
        proc = e2e.run(["--no-progress", "--rules", self.rules, "--unsupported-payload-policy", "keep",
                        "-r", src, "-w", out] + list(extra))
        return proc, out

    def assert_same_packets(self, src, out, allow_ipv6_rewrite=True):
        """Same packets in the same order with the same timestamps, lengths and interfaces; bytes equal
        except where the tool's fixed IPv6 fallback may rewrite addresses."""
        before = e2e.read_capture(src).packets()
        after = e2e.read_capture(out).packets()
        self.assertEqual(len(before), len(after))
        for i, (a, b) in enumerate(zip(before, after), start=1):
            with self.subTest(frame=i):
                self.assertEqual((a.ts, a.caplen, a.length, a.interface),
                                 (b.ts, b.caplen, b.length, b.interface))
                if allow_ipv6_rewrite and a.data[12:14] == ETHERTYPE_IPV6:
                    allowed = ipv6_rewritable_offsets(a.data)
                    changed = {k for k in range(len(a.data)) if a.data[k] != b.data[k]}
                    self.assertLessEqual(changed, allowed)
                else:
                    self.assertEqual(a.data.hex(), b.data.hex())


class SingleRunOutput(RunCase):
    def test_mixed_pcap_keeps_packets_order_and_bytes(self):
        src = e2e.fixture("mixed.pcap")
        proc, out = self.anonymize(src, "mixed-out.pcap")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cap = e2e.read_capture(out)
        self.assertEqual(cap.format, "pcap")      # the input's format is writable, so it is kept
        self.assertEqual(cap.linktype, 1)
        self.assert_same_packets(src, out)
        self.assertTrue(e2e.tshark_reads_cleanly(out))
        # The engine sees the same protocol stack in every frame.
        self.assertEqual(e2e.tshark_fields(src, ["frame.protocols"]),
                         e2e.tshark_fields(out, ["frame.protocols"]))

    def test_rewritten_packets_carry_valid_checksums(self):
        proc, out = self.anonymize(e2e.fixture("mixed.pcap"), "checksums.pcap")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        bad = e2e.tshark_fields(out, ["frame.number"], display_filter=BAD_CHECKSUM_FILTER,
                                options=CHECKSUM_OPTIONS)
        self.assertEqual(bad, [])

    def test_bare_transport_payload_gets_the_marker_only_on_request(self):
        src = e2e.fixture("mixed.pcap")
        marker = b"[sanitized transport payload]"
        for drop in (False, True):
            with self.subTest(drop_transport_only=drop):
                extra = ["--drop-transport-only"] if drop else []
                proc, out = self.anonymize(src, "transport-%d.pcap" % drop, *extra)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                before = e2e.read_capture(src).packets()
                after = e2e.read_capture(out).packets()
                udp_payload = 14 + 20 + 8    # frame 8: UDP to a port no dissector claims
                expected = before[7].data[udp_payload:]
                if drop:
                    expected = bytes(marker[i % len(marker)] for i in range(len(expected)))
                self.assertEqual(after[7].data[udp_payload:], expected)
                # Decoded protocols above the transport keep their payload.
                for frame in (4, 5, 6, 7):
                    self.assertEqual(after[frame - 1].data, before[frame - 1].data)
                self.assertEqual(e2e.tshark_fields(out, ["frame.number"], display_filter=BAD_CHECKSUM_FILTER,
                                                   options=CHECKSUM_OPTIONS), [])

    def test_summary_line(self):
        proc, _ = self.anonymize(e2e.fixture("mixed.pcap"), "summary.pcap")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        found = SUMMARY_RE.findall(proc.stderr)
        self.assertEqual(len(found), 1, proc.stderr)
        packets, written, modified, sliced, removed, policy, validation, leaks = found[0]
        self.assertEqual((packets, written, sliced, removed, policy, validation, leaks),
                         ("12", "12", "0", "0", "keep", "off", "off"))
        self.assertLessEqual(int(modified), 2)   # at most the two IPv6 packets

    def test_more_packets_than_the_queue_holds(self):
        src = e2e.fixture("many.pcap")
        proc, out = self.anonymize(src, "many-out.pcap")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(e2e.read_capture(src).packets()), 700)
        self.assert_same_packets(src, out)

    def test_interface_descriptions_and_other_records_keep_their_places(self):
        src = e2e.fixture("two_interfaces.pcapng")
        proc, out = self.anonymize(src, "two.pcapng")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cap = e2e.read_capture(out)
        self.assertEqual(cap.kinds(), ["shb", "idb", "packet", "packet", "packet", "idb", "packet",
                                       "packet", "journal", "packet", "packet"])
        self.assertEqual([p.interface for p in cap.packets()], [0, 0, 0, 1, 0, 1, 0])
        self.assertEqual([r.linktype for r in cap.records if r.kind == "idb"], [1, 101])
        self.assert_same_packets(src, out)

    def test_comments_and_identifying_metadata_are_stripped(self):
        src = e2e.fixture("two_interfaces.pcapng")
        proc, out = self.anonymize(src, "stripped.pcapng")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cap = e2e.read_capture(out)
        shb = cap.records[0]
        for code in (1, 2, 3, 4):    # comment, hardware, OS, user application
            self.assertNotIn(code, shb.option_codes())
        for idb in (r for r in cap.records if r.kind == "idb"):
            for code in (1, 2, 3, 4, 6, 12):   # comment, name, description, IPv4, MAC, OS
                self.assertNotIn(code, idb.option_codes())
            self.assertIn(9, idb.option_codes())   # timestamp resolution stays
        for packet in cap.packets():
            self.assertNotIn(1, packet.option_codes())

    def test_name_resolution_and_secrets_blocks_are_dropped(self):
        src = e2e.fixture("metadata_blocks.pcapng")
        proc, out = self.anonymize(src, "meta.pcapng")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cap = e2e.read_capture(out)
        self.assertNotIn("nrb", cap.kinds())
        self.assertNotIn("dsb", cap.kinds())
        self.assert_same_packets(src, out)

    def test_secrets_before_the_first_interface(self):
        src = e2e.fixture("secrets_first.pcapng")
        proc, out = self.anonymize(src, "secrets-first.pcapng")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cap = e2e.read_capture(out)
        self.assertNotIn("dsb", cap.kinds())
        self.assertEqual(cap.kinds().count("idb"), 1)
        self.assert_same_packets(src, out)

    def test_unwritable_input_format_falls_back_to_pcapng(self):
        src = e2e.fixture("null_packets.ts")
        proc, out = self.anonymize(src, "stream-out.ts")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertRegex(proc.stderr, r"pktveil: output format \S+ is not writable; falling back to "
                                      r"pcapng for " + re.escape(out))
        cap = e2e.read_capture(out)
        self.assertEqual(cap.format, "pcapng")
        self.assertEqual(len(cap.packets()), 8)
        self.assertTrue(all(len(p.data) == 188 and p.data[0] == 0x47 for p in cap.packets()))

    def test_params_file_of_comments_only(self):
        params = self.tmp.join("params.txt")
        with open(params, "w") as f:
            f.write("# nothing sensitive yet\n\n   \n")
        proc, out = self.anonymize(e2e.fixture("mixed.pcap"), "params.pcap", "--params", params)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertFalse(os.path.exists(out + ".force.tmp"))
        self.assert_same_packets(e2e.fixture("mixed.pcap"), out)

    def test_progress_reports_the_anonymize_phase(self):
        out = self.tmp.join("progress.pcap")
        proc = e2e.run(["--progress", "--rules", self.rules, "-r", e2e.fixture("mixed.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("[pktveil] anonymize started\n", proc.stderr)
        self.assertRegex(proc.stderr, r"\[pktveil\] anonymize done(: done)?\n")


class RunFailures(RunCase):
    def test_truncated_input_gives_status_3_and_no_output(self):
        proc, out = self.anonymize(e2e.fixture("truncated.pcap"), "cut.pcap")
        self.assertEqual(proc.returncode, 3, proc.stderr)
        self.assertIn("appears to have been cut short in the middle of a packet", proc.stderr)
        self.assertFalse(os.path.exists(out))
        self.assertNotRegex(proc.stderr, SUMMARY_RE)

    def test_failing_run_writes_nothing_but_keeps_diagnostics_and_earlier_files(self):
        out = self.tmp.join("fail.pcap")
        with open(out, "wb") as f:
            f.write(b"old output")
        paths = {name: self.tmp.join(name) for name in ("map.json", "report.json", "diag.jsonl")}
        proc = e2e.run(["--no-progress", "--overwrite", "--rules", self.rules,
                        "--map-out", paths["map.json"], "--report", paths["report.json"],
                        "--diagnostics-out", paths["diag.jsonl"],
                        "-r", e2e.fixture("truncated.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 3, proc.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old output")   # --overwrite replaces only with a finished run
        self.assertFalse(os.path.exists(paths["map.json"]))
        self.assertFalse(os.path.exists(paths["report.json"]))
        self.assertTrue(os.path.exists(paths["diag.jsonl"]))
        self.assertEqual(sorted(os.listdir(self.tmp.path)), ["diag.jsonl", "fail.pcap", "rules.json"])

    def test_existing_output_needs_overwrite(self):
        out = self.tmp.join("exists.pcap")
        report = self.tmp.join("report.json")
        with open(out, "wb") as f:
            f.write(b"keep me")
        proc = e2e.run(["--no-progress", "--rules", self.rules, "--report", report,
                        "-r", e2e.fixture("mixed.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("Output path already exists: %s. Choose a different output path or pass "
                      "--overwrite." % out, proc.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertFalse(os.path.exists(report))   # refused before any output was opened

        proc = e2e.run(["--no-progress", "--overwrite", "--rules", self.rules,
                        "-r", e2e.fixture("mixed.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(e2e.read_capture(out).packets()), 12)

    def test_output_that_is_the_input_is_refused_even_with_overwrite(self):
        src = self.tmp.join("in.pcap")
        link = self.tmp.join("link.pcap")
        with open(e2e.fixture("mixed.pcap"), "rb") as f:
            original = f.read()
        with open(src, "wb") as f:
            f.write(original)
        os.symlink(src, link)
        for out in (src, link):
            with self.subTest(out=out):
                proc = e2e.run(["--no-progress", "--overwrite", "--rules", self.rules, "-r", src, "-w", out])
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("pktveil: the input capture and the output capture name the same file", proc.stderr)
                with open(src, "rb") as f:
                    self.assertEqual(f.read(), original)

    def test_unreadable_inputs_give_status_9(self):
        text = self.tmp.join("notes.txt")
        with open(text, "w") as f:
            f.write("this is not a capture\n" * 20)
        cases = [
            (self.tmp.join("missing.pcap"), None),
            (text, "isn't a capture file in a format"),
            (self.tmp.path, "is a \"special file\" or socket or other non-regular file"),
        ]
        for src, message in cases:
            with self.subTest(src=src):
                out = self.tmp.join("never.pcapng")
                proc = e2e.run(["--no-progress", "--rules", self.rules, "-r", src, "-w", out])
                self.assertEqual(proc.returncode, 9, proc.stderr)
                if message:
                    self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(out))

    def test_unreadable_rules_file_fails_before_writing(self):
        out = self.tmp.join("norules.pcap")
        proc = e2e.run(["--no-progress", "--rules", self.tmp.join("absent.json"),
                        "-r", e2e.fixture("mixed.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
