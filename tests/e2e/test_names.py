#!/usr/bin/python3
"""End-to-end checks of host and service names: after a run the engine finds none of the original
DNS, DHCP, NetBIOS, HTTP and TLS names in the output, DNS messages decode with the same structure,
and two runs of the same input give byte-identical output."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

# Fields whose values are names the built-in profile (plus the NetBIOS rule below) rewrites.
NAME_FIELDS = [
    "dns.qry.name", "dns.resp.name", "dns.cname", "nbns.name", "dhcp.option.hostname",
    "dhcp.option.domain_name", "http.host", "tls.handshake.extensions_server_name",
]
# Per-frame DNS structure that must survive: flags, counts, types and the shape of every name.
DNS_STRUCTURE = [
    "dns.flags", "dns.count.queries", "dns.count.answers", "dns.count.auth_rr", "dns.count.add_rr",
    "dns.qry.type", "dns.resp.type", "dns.qry.name.len", "dns.count.labels", "dns.resp.len",
]

# Public captures with names of these kinds (used when the shared folder is there).
SHARED = [
    "dns-over-tcp-query-response.pcap",
    "dhcpv4-discover-offer-request-nak.pcap",
    "tls-sni-server-and-client-certificates.pcap",
    "netbios-nbns-nbdgm-browser.pcapng",
]

def rules_with_netbios(directory):
    """The built-in profile plus a rule for NetBIOS names."""
    doc = e2e.default_rules_document(directory)
    doc["rule_sets"].append({
        "id": "netbios-names",
        "rules": [{
            "id": "nbns-name",
            "match": {"kind": "field_exact", "value": "nbns.name"},
            "transform": {"kind": "shape_preserving_text"},
        }],
    })
    return e2e.write_rules(directory, doc, name="names-rules.json")


def name_values(path):
    """Every non-empty name the engine shows in the capture (NetBIOS suffixes dropped)."""
    values = set()
    for row in e2e.tshark_fields(path, NAME_FIELDS):
        for cell in row:
            for v in cell.split(","):
                v = v.split("<")[0].strip()
                if v.endswith(":8080"):
                    v = v[:-5]
                if len(v) >= 3:
                    values.add(v)
    return values


def anonymize(test, src, out, rules=None, extra=()):
    # Payload slicing would cut the DNS, HTTP and TLS payloads these checks read: keep them whole.
    args = ["--no-progress", "--overwrite", "--unsupported-payload-policy", "keep"]
    if rules:
        args += ["--rules", rules]
    proc = e2e.run(args + list(extra) + [src, out])
    test.assertEqual(proc.returncode, 0, "%s: %s" % (src, proc.stderr))
    return proc


class Names(unittest.TestCase):
    def setUp(self):
        self.dir = e2e.temp_dir(self)
        self.rules = rules_with_netbios(self.dir.path)

    def check_capture(self, src, expect_names=True):
        out1 = self.dir.join(os.path.basename(src) + "-1.pcapng")
        out2 = self.dir.join(os.path.basename(src) + "-2.pcapng")
        anonymize(self, src, out1, self.rules)
        anonymize(self, src, out2, self.rules)
        with open(out1, "rb") as a, open(out2, "rb") as b:
            self.assertEqual(a.read(), b.read(), "two runs differ: " + src)

        before = name_values(src)
        if expect_names:
            self.assertTrue(before, "no names in " + src)
        after = name_values(out1)
        self.assertEqual(before & after, set(), src)

        rows_in = e2e.tshark_fields(src, DNS_STRUCTURE)
        rows_out = e2e.tshark_fields(out1, DNS_STRUCTURE)
        self.assertEqual(rows_in, rows_out, "DNS structure changed: " + src)
        self.assertTrue(e2e.tshark_reads_cleanly(out1))
        return out1

    def test_fixtures(self):
        for name in ("names.pcap", "mixed.pcap"):
            with self.subTest(name=name):
                self.check_capture(e2e.fixture(name))

    def test_text_fields_leave_no_bytes_behind(self):
        out = self.check_capture(e2e.fixture("names.pcap"))
        with open(out, "rb") as f:
            data = f.read()
        for text in (b"intranet.corp", b"vpn.corp", b"bob-workstation", b"corp.example.test"):
            self.assertNotIn(text, data)
        # The port of a Host value is kept.
        self.assertIn(b":8080\r\n", data)

    def test_same_name_agrees_across_protocols(self):
        src = e2e.fixture("mixed.pcap")
        out = self.check_capture(src)
        rows = e2e.tshark_fields(out, ["dns.qry.name", "http.host"])
        dns = {r[0] for r in rows if r[0]}
        hosts = {r[1] for r in rows if len(r) > 1 and r[1]}
        before = e2e.tshark_fields(src, ["dns.qry.name", "http.host"])
        if any(r[0] == "www.example.test" for r in before) and any(len(r) > 1 and r[1] == "www.example.test"
                                                                     for r in before):
            self.assertTrue(dns & hosts, "DNS %r and HTTP %r pseudonyms differ" % (dns, hosts))

    def test_shared_captures(self):
        found = False
        for name in SHARED:
            path = e2e.shared_capture(name)
            if path is None:
                continue
            found = True
            with self.subTest(capture=name):
                self.check_capture(path, expect_names=False)
        if not found:
            self.skipTest("shared captures are not available")

    def test_names_in_fragments_are_rewritten_in_every_fragment(self):
        # DNS names inside reassembled IPv4 and IPv6 datagrams lie in earlier fragments: they are
        # rewritten there, and the DNS messages keep their structure.
        path = e2e.shared_capture("dns-responses-ipv4-ipv6-fragmented.pcap")
        if path is None:
            self.skipTest("shared captures are not available")
        self.check_capture(path)


if __name__ == "__main__":
    unittest.main()
