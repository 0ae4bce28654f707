"""End-to-end: with the built-in profile, no Ethernet, IPv4 or IPv6 address of the input survives in
the address fields the engine decodes from the output, except the addresses that are kept on purpose
(broadcast, multicast, unspecified, loopback, link-local IPv4, and the few IPv6 addresses whose /64
cannot move and whose interface identifier is 0 or 1).

The tool rewrites the primed fields, the fallback fields, the fields named by exact rules of the profile
and every other registered address field present in a tree; both the walked fields and every decoded
address field are checked."""

import functools
import ipaddress
import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

# Public captures the built-in profile processes without values that exist only in reassembled buffers.
SHARED_CAPTURES = (
    "dhcpv4-discover-offer-request-nak.pcap",
    "dhcpv6-solicit-advertise-request-reply.pcap",
    "dns-over-tcp-query-response.pcap",
    "http-over-ipv6-four-streams.pcap",
    "sip-over-ipv6-udp.pcap",
    "radius-eap-access-request-challenge.pcap",
    "tls-sni-server-and-client-certificates.pcap",
)


@functools.lru_cache(maxsize=1)
def walked_fields():
    """Field names the tool hands to its rules with the built-in profile."""
    return frozenset(e2e.PRIMED_FIELDS | e2e.profile_exact_fields())


def canonical(kind, text):
    if kind == "FT_ETHER":
        return text.lower()
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        return None


def decoded_addresses(path):
    """(frame, field, occurrence) -> (type, canonical address) for every address field in the capture."""
    types = e2e.address_field_types()
    pdml = subprocess.run(["tshark", "-n", "-r", path, "-T", "pdml"], capture_output=True, check=True).stdout
    found = {}
    for frame, packet in enumerate(ET.fromstring(pdml).iter("packet"), start=1):
        seen = {}
        for field in packet.iter("field"):
            name = field.get("name")
            kind = types.get(name)
            if kind is None or name in e2e.CONSTANT_FIELDS or field.get("show") is None:
                continue
            value = canonical(kind, field.get("show"))
            if value is None:
                continue
            k = seen.get(name, 0)
            seen[name] = k + 1
            found[(frame, name, k)] = (kind, value)
    return found


def kept_on_purpose(kind, value):
    if kind == "FT_ETHER":
        return int(value.split(":")[0], 16) & 1 == 1   # group addresses, broadcast included
    addr = ipaddress.ip_address(value)
    if kind == "FT_IPv4" or addr.version == 4:
        return (addr == ipaddress.ip_address("0.0.0.0") or addr == ipaddress.ip_address("255.255.255.255")
                or addr in ipaddress.ip_network("127.0.0.0/8")
                or addr in ipaddress.ip_network("169.254.0.0/16") or int(addr) >> 24 >= 224)
    if addr.is_multicast or int(addr) <= 1:
        return True
    fixed_prefixes = (ipaddress.ip_network("fe80::/64"), ipaddress.ip_network("2001:db8::/64"))
    return (int(addr) & 0xFFFFFFFFFFFFFFFF) <= 1 and any(addr in net for net in fixed_prefixes)


class AddressesDoNotSurvive(unittest.TestCase):
    def anonymize(self, source):
        d = e2e.temp_dir(self)
        out = d.join("out.pcapng")
        map_out = d.join("map.json")
        proc = e2e.run(["--no-progress", "--map-out", map_out, "-r", source, "-w", out], cwd=d.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(map_out) as f:
            report = json.load(f)
        return out, report

    def check_capture(self, source, fields=None):
        """No original address of `fields` (all address fields when None) survives in those fields."""
        def chosen(found):
            return {k: v for k, v in found.items() if fields is None or k[1] in fields}

        before = chosen(decoded_addresses(source))
        originals = {v for v in before.values() if not kept_on_purpose(*v)}
        self.assertTrue(originals, "the input carries no address to rewrite")
        out, report = self.anonymize(source)
        after = chosen(decoded_addresses(out))

        # Same position, same value: the field was not rewritten.
        unchanged = sorted("frame %d %s[%d] = %s" % (key + (value[1],))
                           for key, value in after.items()
                           if value in originals and before.get(key) == value)
        self.assertEqual(unchanged, [], "addresses left in place")

        # Anywhere else: an original showing up is a leak unless it is also the pseudonym of another
        # address (a pseudonym may happen to equal an unrelated original).
        pseudonyms = {canonical(kind, r["anonymized"])
                      for r in report["replacements"] for kind in e2e.ADDRESS_TYPES
                      if r["type"] in ("mac", "ipv4", "ipv6")}
        leaked = sorted({"%s %s" % value for value in after.values()
                         if value in originals and value[1] not in pseudonyms})
        self.assertEqual(leaked, [], "original addresses decoded from the output")

        # Every mapping is reported once, and each rewritten address consistently.
        keys = [(r["type"], r["original"], r["anonymized"]) for r in report["replacements"]]
        self.assertEqual(len(keys), len(set(keys)))
        self.assertEqual(report["summary"]["unique_replacements"], len(keys))
        by_original = {}
        for kind, original, anonymized in keys:
            if kind in ("mac", "ipv4", "ipv6"):
                self.assertEqual(by_original.setdefault((kind, original), anonymized), anonymized)

    def shared(self):
        names = [n for n in SHARED_CAPTURES if e2e.shared_capture(n)]
        if not names:
            self.skipTest("shared captures are not available")
        return names

    def test_generated_fixture(self):
        self.check_capture(e2e.fixture("mixed.pcap"))

    def test_shared_captures_walked_fields(self):
        for name in self.shared():
            with self.subTest(capture=name):
                self.check_capture(e2e.shared_capture(name), walked_fields())

    def test_shared_captures_every_address_field(self):
        for name in self.shared():
            self.check_capture(e2e.shared_capture(name))


if __name__ == "__main__":
    unittest.main()
