#!/usr/bin/python3
"""Address fields outside the primed list (DNS AAAA answers, neighbour-discovery targets, DHCPv6
addresses) are rewritten like every other address the engine decodes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

ORIGINALS = ["2a00:1450:4001:81c::200e", "2001:db8:2::abcd", "2001:db8:77::42", "198.51.100.77"]


def write_capture(path):
    from scapy.all import DNS, DNSQR, DNSRR, UDP, Ether, ICMPv6ND_NS, IPv6, IP, wrpcap
    from scapy.layers.dhcp6 import DHCP6_Reply, DHCP6OptIA_NA, DHCP6OptIAAddress
    packets = [
        Ether(src="00:11:22:33:44:55", dst="66:77:88:99:aa:bb") / IPv6(src="2001:db8:1::5", dst="2001:db8:2::9")
        / UDP(sport=53, dport=3333) / DNS(qr=1, qd=DNSQR(qname="a.example.org", qtype="AAAA"),
                                          an=DNSRR(rrname="a.example.org", type="AAAA", rdata=ORIGINALS[0])),
        Ether(src="00:11:22:33:44:55", dst="33:33:ff:00:00:09") / IPv6(src="fe80::1", dst="ff02::1:ff00:9")
        / ICMPv6ND_NS(tgt=ORIGINALS[1]),
        Ether(src="00:11:22:33:44:55", dst="66:77:88:99:aa:bb") / IPv6(src="fe80::2", dst="fe80::3")
        / UDP(sport=547, dport=546) / DHCP6_Reply(trid=7) / DHCP6OptIA_NA(
            iaid=1, ianaopts=[DHCP6OptIAAddress(addr=ORIGINALS[2])]),
        Ether(src="00:11:22:33:44:55", dst="66:77:88:99:aa:bb") / IP(src="10.1.1.1", dst="10.1.1.2")
        / UDP(sport=53, dport=3334) / DNS(qr=1, qd=DNSQR(qname="b.example.org"),
                                          an=DNSRR(rrname="b.example.org", rdata=ORIGINALS[3])),
    ]
    wrpcap(path, packets)


class AddressWalkTest(unittest.TestCase):
    def test_unprimed_address_fields_are_rewritten(self):
        d = e2e.temp_dir(self)
        src, out = d.join("in.pcap"), d.join("out.pcapng")
        write_capture(src)
        fields = ["dns.aaaa", "dns.a", "icmpv6.nd.ns.target_address", "dhcpv6.iaaddr.ip"]
        before = {v for row in e2e.tshark_fields(src, fields) for v in row if v}
        for original in ORIGINALS:
            self.assertIn(original, before)
        proc = e2e.run(["--no-progress", "--unsupported-payload-policy", "keep", src, out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        after = [v for row in e2e.tshark_fields(out, fields) for v in row if v]
        self.assertEqual(len(after), len(before))
        for original in ORIGINALS:
            self.assertNotIn(original, after)

    def test_protocol_constants_typed_as_addresses_are_kept(self):
        # The DHCP magic cookie is registered as an IPv4 address; rewriting it unmakes DHCP.
        d = e2e.temp_dir(self)
        out = d.join("out.pcapng")
        proc = e2e.run(["--no-progress", "--unsupported-payload-policy", "keep", e2e.fixture("mixed.pcap"), out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        cookies = [row[0] for row in e2e.tshark_fields(out, ["dhcp.cookie"]) if row and row[0]]
        self.assertTrue(cookies, "no DHCP decoded in the output")
        self.assertEqual(set(cookies), {"99.130.83.99"})


if __name__ == "__main__":
    unittest.main()
