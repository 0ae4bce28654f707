"""End-to-end: a header the engine cannot read (another IP version, an IPv4 header length under 20, an
Ethernet header cut short, an address cut short) has addresses no rule rewrites, so payload slicing
must not keep it as a header. The fixture's malformed frames carry the addresses of its well-formed
ones."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

ORIGINALS = (socket.inet_pton(socket.AF_INET, "192.0.2.81"), socket.inet_pton(socket.AF_INET, "198.51.100.81"),
             socket.inet_pton(socket.AF_INET6, "2001:db8:81::1"), socket.inet_pton(socket.AF_INET6, "2001:db8:81::2"),
             bytes.fromhex("02005e300082"))   # the destination MAC
UNREADABLE = (2, 3, 4, 5, 7)   # frames whose network header the engine does not decode
CUT_SHORT = 10                 # an Ethernet header cut short: nothing of it is decoded
CUT_IN_SOURCE, CUT_IN_DESTINATION = 11, 12   # IPv4 headers cut inside an address
IPV6_UNDER_IPV4_TYPE = 8       # read by the engine as IPv6, so rewritten and kept as a header


class UnreadableNetworkHeaders(unittest.TestCase):
    def anonymize(self, *options):
        tmp = e2e.temp_dir(self)
        out = tmp.join("out.pcap")
        proc = e2e.run(["--no-progress", *options, "-r", e2e.fixture("malformed_headers.pcap"), "-w", out],
                       cwd=tmp.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return out

    def test_no_original_address_is_left_in_any_frame(self):
        source = e2e.read_capture(e2e.fixture("malformed_headers.pcap")).packets()
        for options in ((), ("--paranoid",)):
            with self.subTest(options=options):
                out = self.anonymize(*options)
                written = e2e.read_capture(out).packets()
                self.assertEqual([p.ts for p in written], [p.ts for p in source])
                for number, packet in enumerate(written, 1):
                    for original in ORIGINALS:
                        self.assertNotIn(original, packet.data, "frame %d" % number)

    def test_unreadable_headers_are_cut_behind_the_link_layer(self):
        written = e2e.read_capture(self.anonymize()).packets()
        for number in UNREADABLE:
            self.assertEqual(len(written[number - 1].data), 14, "frame %d" % number)
        # Ethernet, IPv6 and UDP headers: kept, with the addresses rewritten.
        self.assertEqual(len(written[IPV6_UNDER_IPV4_TYPE - 1].data), 14 + 40 + 8)
        self.assertEqual(len(written[CUT_SHORT - 1].data), 0)
        self.assertEqual(written[CUT_SHORT - 1].length, 10)
        # A partial address is not decoded, so not rewritten: it goes, a whole source stays, rewritten.
        self.assertEqual(len(written[CUT_IN_SOURCE - 1].data), 14 + 12)
        self.assertEqual(len(written[CUT_IN_DESTINATION - 1].data), 14 + 16)


class InformationElementsAreNoHeaders(unittest.TestCase):
    """Behind a GTP-C header lie information elements, whatever their first byte looks like."""

    def test_gtpv2_location_is_not_kept_as_an_inner_ip_header(self):
        source = e2e.shared_capture("gtpv2-create-delete-session-imsi-msisdn-mei.pcap")
        if source is None:
            self.skipTest("the shared captures are not there")
        tmp = e2e.temp_dir(self)
        out = tmp.join("out.pcap")
        proc = e2e.run(["--no-progress", "-r", source, "-w", out], cwd=tmp.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # The Delete Session Request's first element (EPS bearer ID, type 0x49) once passed for an IPv4
        # header, keeping the user location (TAI and ECGI) behind it.
        uli = bytes.fromhex("0018987654123498765412")
        self.assertIn(uli, e2e.read_capture(source).packets()[2].data)
        for number, packet in enumerate(e2e.read_capture(out).packets(), 1):
            self.assertNotIn(uli[1:6], packet.data, "frame %d" % number)
            self.assertEqual(len(packet.data), 14 + 20 + 8 + 12, "frame %d" % number)

if __name__ == "__main__":
    unittest.main()
