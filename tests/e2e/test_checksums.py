"""End-to-end: every packet the tool modified is written with valid IPv4 header, ICMP, ICMPv6, TCP,
UDP and SCTP checksums, as the engine itself verifies them with checksum validation switched on.
The payload policy is "keep" so that whole datagrams reach the checks."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

# Public captures with SCTP, IPv6 and Linux cooked frames, when the shared folder is there.
SHARED = ("diameter-s6a-air-resync-sctp.pcap", "sip-over-ipv6-udp.pcap",
          "pcapng-comments-two-interfaces-ether-sll.pcapng", "dns-over-tcp-query-response.pcap")


def addresses(path):
    """Every IPv4 and IPv6 address the engine decodes, tunnelled ones included."""
    rows = e2e.tshark_fields(path, ["ip.addr", "ipv6.addr"], options=["-E", "occurrence=a", "-E", "aggregator=,"])
    return {a for row in rows for cell in row for a in cell.split(",") if a}


class ModifiedPacketsHaveValidChecksums(unittest.TestCase):
    def check_capture(self, source):
        tmp = e2e.temp_dir(self)
        out = tmp.join("out.pcapng")
        proc = e2e.run(["--no-progress", "--unsupported-payload-policy", "keep", "-r", source, "-w", out],
                       cwd=tmp.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        before = e2e.read_capture(source).packets()
        after = e2e.read_capture(out).packets()
        self.assertEqual(len(before), len(after))
        modified = [i + 1 for i, (a, b) in enumerate(zip(before, after)) if a.data != b.data]
        self.assertTrue(modified, "the run modified no packet")
        input_rows = e2e.checksum_rows(source)
        rows = e2e.checksum_rows(out)
        checked = 0
        for number in modified:
            # A checksum already bad in the input says nothing about the repair.
            bad_before = {f for f, v in input_rows.get(number, []) if v == "0"}
            for field, value in rows.get(number, []):
                if field in bad_before:
                    continue
                self.assertNotEqual(value, "0", "frame %d: %s is bad after repair" % (number, field))
                checked += value == "1"
        self.assertGreater(checked, 0, "no checksum was verified")
        return out

    def test_fixture_capture(self):
        self.check_capture(e2e.fixture("mixed.pcap"))

    def test_tunnelled_packets(self):
        """GTP-U, GRE (with its checksum), VXLAN, Geneve, IP-in-IP, 6in4 and Teredo: the inner packets'
        addresses are rewritten and their checksums, and the outer ones over them, are valid."""
        source = e2e.fixture("tunnels.pcap")
        out = self.check_capture(source)
        before = addresses(source)
        self.assertIn("10.1.0.1", before)
        self.assertIn("2001:db8:80::1", before)
        self.assertEqual(before & addresses(out), set())

    def test_shared_captures(self):
        found = [p for p in (e2e.shared_capture(name) for name in SHARED) if p]
        if not found:
            self.skipTest("no shared captures")
        for path in found:
            with self.subTest(capture=os.path.basename(path)):
                self.check_capture(path)


if __name__ == "__main__":
    unittest.main()
