"""End-to-end: values whose bytes travel in several packets (an HTTP Host line and a DNS answer split
between TCP segments, DNS responses in IPv4 and IPv6 fragments) are rewritten in every packet that
carries a piece, the earlier packets included, and no original value is left in the output."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

VALUE_FIELDS = ("http.host", "dns.qry.name", "dns.resp.name", "dns.a", "dns.aaaa", "ip.addr", "ipv6.addr")
# Texts of the fixture that must not survive anywhere in the output bytes.
RAW_TEXTS = (b"split-host", b"stream", b"tcp-answer", b"frag4", b"frag6", b"host1", b"test")
# Frames that carry only the first pieces of a value shown in a later frame.
EARLY_PIECES = (1, 3, 5, 6, 7, 8, 10)


def values(path):
    """Every value of VALUE_FIELDS the engine decodes, over all frames."""
    rows = e2e.tshark_fields(path, VALUE_FIELDS, options=["-E", "occurrence=a", "-E", "aggregator=,"])
    return {v for row in rows for cell in row for v in cell.split(",") if v}


class ValuesAcrossPackets(unittest.TestCase):
    def anonymize(self, *options):
        tmp = e2e.temp_dir(self)
        out = tmp.join("out.pcap")
        proc = e2e.run(["--no-progress", *options, "-r", e2e.fixture("streams.pcap"), "-w", out], cwd=tmp.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return out

    def test_every_piece_is_rewritten(self):
        source = e2e.fixture("streams.pcap")
        out = self.anonymize("--unsupported-payload-policy", "keep")
        before = values(source)
        self.assertIn("split-host.stream.test", before)
        self.assertIn("host19.frag4.stream.test", before)
        self.assertIn("2001:db8:77::10b", before)
        self.assertEqual(before & values(out), set())
        with open(out, "rb") as f:
            data = f.read()
        for text in RAW_TEXTS:
            self.assertNotIn(text, data)

        original = e2e.read_capture(source).packets()
        written = e2e.read_capture(out).packets()
        self.assertEqual(len(original), len(written))
        for number in EARLY_PIECES:
            a, b = original[number - 1].data, written[number - 1].data
            self.assertEqual(len(a), len(b))
            # Beyond the addresses of the headers: the payload piece itself changed.
            self.assertNotEqual(a[62:], b[62:], "frame %d keeps its piece" % number)

    def test_checksums_of_early_pieces_are_repaired(self):
        out = self.anonymize("--unsupported-payload-policy", "keep")
        for number, statuses in e2e.checksum_rows(out).items():
            for field, status in statuses:
                self.assertNotEqual(status, "0", "frame %d: %s" % (number, field))

    def test_default_policy_leaves_no_original_text(self):
        out = self.anonymize()
        with open(out, "rb") as f:
            data = f.read()
        for text in RAW_TEXTS:
            self.assertNotIn(text, data)
        self.assertTrue(e2e.tshark_reads_cleanly(out))


if __name__ == "__main__":
    unittest.main()
