#!/usr/bin/python3
"""End-to-end checks of generic payload scrubbing: params values gone from every byte of the output,
their pseudonyms listed by --params-anon-out, values and parent domains rewritten in header fields also
rewritten where they recur in payload text, JSON values chosen by key rewritten in the SBI captures
with the documents still parsing, XML markup kept, and the forced pass leaving no temporary file."""

import json
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

PARAMS = ["alice.smith", "bluebird", "4915550001", "pbx.corp-secret.example", "10.1.2.3"]
HOST = "api.corp-secret.example"

# HTTP/2 of the free5GC capture runs on these SBI ports (SOURCES.md).
SBI_HTTP2_PORTS = range(29502, 29519)


def forced_rules(directory):
    """The built-in profile with the generic payload stages and the forced pass switched on."""
    doc = e2e.default_rules_document(directory)
    doc["advanced_helpers"].update({"generic_payload_rewrites": True, "force_generic_payload_rewrite": True,
                                    "sdp_inline_rewrites": True})
    return e2e.write_rules(directory, doc, name="forced-rules.json")


def payload_of(data):
    """The TCP or UDP payload of an Ethernet/IPv4 frame."""
    ihl = (data[14] & 0x0F) * 4
    proto = data[14 + 9]
    l4 = 14 + ihl
    if proto == 6:
        return data[l4 + (data[l4 + 12] >> 4) * 4:]
    return data[l4 + 8:]


def body_of(payload):
    return payload.split(b"\r\n\r\n", 1)[1]


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)
        self.rules = forced_rules(self.tmp.path)

    def anonymize(self, src, name, *extra):
        out = self.tmp.join(name)
        proc = e2e.run(["--no-progress", "--rules", self.rules, "--unsupported-payload-policy", "keep",
                        "-r", src, "-w", out] + list(extra))
        return proc, out


class ParamsAndKnownValues(Case):
    def run_fixture(self):
        params = self.tmp.join("params.txt")
        with open(params, "w") as f:
            f.write("# the values to hide\n\n" + "\n".join(PARAMS) + "\r\n")
        anon = self.tmp.join("params-anon.txt")
        mapping = self.tmp.join("map.json")
        proc, out = self.anonymize(e2e.fixture("payloads.pcap"), "payloads-anon.pcap", "--params", params,
                                   "--params-anon-out", anon, "--map-out", mapping)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(anon) as f:
            pseudonyms = f.read().split("\n")
        with open(mapping) as f:
            entries = json.load(f)["replacements"]
        return out, pseudonyms, entries

    def test_no_params_value_survives_anywhere(self):
        out, pseudonyms, _ = self.run_fixture()
        self.assertFalse(os.path.exists(out + ".force.tmp"))
        with open(out, "rb") as f:
            raw = f.read()
        for value in PARAMS:
            self.assertNotIn(value.encode(), raw, value)
        # One pseudonym a line, in params order, each of its value's length but the address.
        self.assertEqual(pseudonyms[-1], "")
        self.assertEqual(len(pseudonyms), len(PARAMS) + 1)
        for value, pseudonym in zip(PARAMS[:-1], pseudonyms):
            self.assertEqual(len(value), len(pseudonym))
            self.assertNotEqual(value, pseudonym)
        self.assertIn(pseudonyms[0].encode(), raw)
        self.assertEqual(len(e2e.read_capture(out).packets()), 7)
        self.assertTrue(e2e.tshark_reads_cleanly(out))

    def test_header_values_and_parent_domains_recur_rewritten(self):
        out, _, entries = self.run_fixture()
        dns = {e["original"]: e["anonymized"] for e in entries if e["family"].startswith("hostname")}
        self.assertIn(HOST, dns)
        host_pseudonym = dns[HOST]
        parent = HOST.split(".", 1)[1]
        parent_pseudonym = host_pseudonym.split(".", 1)[1]
        address = {e["original"]: e["anonymized"] for e in entries if e["family"] == "ipv4"}
        packets = e2e.read_capture(out).packets()
        for index in (5, 6):   # the undecoded UDP datagram and TCP segment of free text
            text = payload_of(packets[index].data)
            self.assertIn(b"host=" + host_pseudonym.encode(), text, text)
            self.assertIn(b"zone=" + parent_pseudonym.encode(), text, text)
            self.assertNotIn(parent.encode(), text)
            self.assertIn(b"from " + address["192.168.7.20"].encode(), text, text)
        # The HTTP request names the server in its Host header and its JSON body.
        request = payload_of(packets[2].data)
        self.assertNotIn(HOST.encode(), request)
        self.assertNotIn(b"192.168.7.20", b"".join(payload_of(p.data) for p in packets))

    def test_json_and_xml_bodies_keep_their_structure(self):
        out, _, _ = self.run_fixture()
        packets = e2e.read_capture(out).packets()
        doc = json.loads(body_of(payload_of(packets[2].data)))
        self.assertEqual(list(doc), ["supi", "gpsi", "plmnId", "dnn", "owner", "notifyUri", "note"])
        self.assertRegex(doc["supi"], r"^imsi-\d{15}$")
        self.assertNotEqual(doc["supi"], "imsi-001010123456789")
        self.assertRegex(doc["gpsi"], r"^msisdn-\d{12}$")
        self.assertNotIn("491701234567", doc["gpsi"])
        self.assertNotEqual(doc["plmnId"]["mcc"] + doc["plmnId"]["mnc"], "00101")
        self.assertRegex(doc["plmnId"]["mcc"], r"^\d{3}$")
        self.assertNotEqual(doc["dnn"], "internet")
        xml = ElementTree.fromstring(body_of(payload_of(packets[3].data)))
        self.assertEqual(xml.tag, "{urn:example:subs}subscription")
        self.assertEqual([c.tag.split("}")[1] for c in xml], ["server", "msisdn", "note"])
        self.assertNotIn("corp-secret", xml[0].text)
        self.assertNotEqual(xml[1].text, "4915550001")
        self.assertEqual(len(xml[1].text), 10)
        fields = e2e.tshark_fields(out, ["http.request.method", "http.response.code"], "http")
        self.assertEqual(fields, [["POST", ""], ["", "201"]])

    def test_without_params_or_switch_nothing_is_post_processed(self):
        rules = e2e.write_rules(self.tmp.path, None, name="inert.json")
        out = self.tmp.join("plain.pcap")
        proc = e2e.run(["--progress", "--rules", rules, "-r", e2e.fixture("payloads.pcap"), "-w", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("force-rewrite", proc.stderr)
        proc = e2e.run(["--progress", "--rules", self.rules, "--overwrite", "-r", e2e.fixture("payloads.pcap"),
                        "-w", out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("[pktveil] force-rewrite started\n", proc.stderr)


def sbi_json_values(raw):
    """(key, value) of the string values under the keys the SBI rewriting chooses, found whole."""
    found = set()
    for key, value in re.findall(rb'"(supi|gpsi|dnn|mcc|mnc)"\s*:\s*"([^"\\]{2,64})"', raw):
        found.add((key.decode(), value.decode()))
    for value in re.findall(rb'"gpsis"\s*:\s*\[\s*"([^"\\]{2,64})"', raw):
        found.add(("gpsis", value.decode()))
    return found


class SbiCaptures(Case):
    def check_capture(self, name, decode_as=()):
        src = e2e.shared_capture(name)
        if src is None:
            self.skipTest("shared captures not available")
        proc, out = self.anonymize(src, name.replace(".pcapng", "-anon.pcapng"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        before = e2e.read_capture(src).packets()
        after = e2e.read_capture(out).packets()
        self.assertEqual(len(before), len(after))
        checked = 0
        for b, a in zip(before, after):
            self.assertEqual(len(b.data), len(a.data))
            for key, value in sbi_json_values(b.data):
                checked += 1
                if key in ("mcc", "mnc"):
                    continue   # paired into one PLMN; checked as a pair below
                digits = re.sub(r"^(imsi|msisdn)-", "", value)
                self.assertNotIn(digits.encode(), a.data, (key, value))
            pairs_before = re.findall(rb'"mcc"\s*:\s*"(\d{3})"\s*,\s*"mnc"\s*:\s*"(\d{2,3})"', b.data)
            pairs_after = re.findall(rb'"mcc"\s*:\s*"(\d{3})"\s*,\s*"mnc"\s*:\s*"(\d{2,3})"', a.data)
            self.assertEqual(len(pairs_before), len(pairs_after))
            for x, y in zip(pairs_before, pairs_after):
                self.assertNotEqual(x, y)
        self.assertGreater(checked, 20)
        # The documents still parse as they did: as many JSON bodies, no new malformed frames.
        options = []
        for port in decode_as:
            options += ["-d", "tcp.port==%d,http2" % port]
        for display_filter in ("json", "_ws.malformed", "http or http2"):
            self.assertEqual(len(e2e.tshark_fields(src, ["frame.number"], display_filter, options)),
                             len(e2e.tshark_fields(out, ["frame.number"], display_filter, options)),
                             display_filter)
        self.assertTrue(e2e.tshark_reads_cleanly(out))

    def test_http_multipart_sbi(self):
        self.check_capture("http-5g-sbi-json-multipart-ngap-pfcp.pcapng")

    def test_http2_sbi(self):
        self.check_capture("http2-5g-sbi-free5gc-ngap-pfcp.pcapng", SBI_HTTP2_PORTS)


if __name__ == "__main__":
    unittest.main()
