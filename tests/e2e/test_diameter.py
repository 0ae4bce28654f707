"""End-to-end: Diameter and RADIUS values with the mobile-core profile (examples/rules/mobile-core.json)
and --unsupported-payload-policy keep.

On the fixture (tests/fixtures/diameter.pcap, see generate_diameter.py) and on every shared capture that
carries Diameter or RADIUS: the run succeeds, the output decodes with the same Diameter commands, AVP
codes, flags and lengths and the same RADIUS attribute types and lengths, the engine reports nothing
malformed that it did not report for the input, and no original host, realm, session id, user name,
subscriber identity, station id or address that tshark decodes from the input survives, neither among
the same fields decoded from the output nor in the raw bytes of the packets that carry Diameter or
RADIUS (or a piece of it). The same host name gets one pseudonym in Diameter and DNS."""

import concurrent.futures
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402
from test_corpus import kept_on_purpose  # noqa: E402

PROFILE = os.path.join(e2e.HERE, "..", "..", "examples", "rules", "mobile-core.json")

CAPTURES = (
    "diameter-credit-control-tcp-msisdn.pcap",
    "diameter-gx-gy-s6a-sctp-4k-packets.pcapng",
    "diameter-gx-gy-s6a-sctp-fragmented.pcapng",
    "diameter-s6a-air-resync-sctp.pcap",
    "ims-registration-diameter-cx-rx-gx-s1ap.pcapng",
    "lte-attach-diameter-s6a-gx-gtpv2-s11.pcapng",
    "lte-roaming-diameter-s6a-gtpv2-s8-sctp.pcapng",
    "radius-accounting-vendor-attributes.pcap",
    "radius-eap-access-request-challenge.pcap",
)

# Identifying values whose originals must not survive.
VALUE_FIELDS = (
    "diameter.Origin-Host", "diameter.Origin-Realm", "diameter.Destination-Host", "diameter.Destination-Realm",
    "diameter.Session-Id", "diameter.User-Name", "diameter.Public-Identity", "diameter.Server-Name",
    "diameter.Subscription-Id-Data", "diameter.Framed-IP-Address.IPv4", "diameter.Calling-Station-Id",
    "diameter.Called-Station-Id", "diameter.Service-Selection", "diameter.Host-IP-Address.IPv4",
    "radius.User_Name", "radius.Calling_Station_Id", "radius.Called_Station_Id", "radius.NAS_IP_Address",
    "radius.Framed-IP-Address", "radius.Acct_Session_Id", "eap.identity",
)

# What must read the same before and after, frame by frame.
STRUCTURE_FIELDS = (
    "diameter.cmd.code", "diameter.flags", "diameter.length", "diameter.applicationId", "diameter.avp.code",
    "diameter.avp.flags", "diameter.avp.len", "radius.code", "radius.length",
    "radius.avp.type", "radius.avp.length",
)

# Frames that carry Diameter or RADIUS, or a piece of a message the engine reassembles into one.
CARRIER_FILTER = ("diameter || radius || tcp.port == 3868 || sctp.port == 3868 || udp.port == 3868 || "
                  "udp.port in {1812, 1813, 1645, 1646}")

MALFORMED_FILTER = "_ws.malformed || (_ws.expert.severity == 0x00800000 && _ws.expert.group == 0x07000000)"

QOS_FIELDS = ("diameter.3GPP-GPRS-Negotiated-QoS-Profile", "radius.3GPP_GPRS_Negotiated_QoS_profile")

ALL_OCCURRENCES = ["-E", "occurrence=a", "-E", "aggregator=\x01"]


def is_address_field(field):
    return field.endswith((".IPv4", "IP_Address", "IP-Address"))


def field_values(path):
    """field -> set of every value tshark decodes for it (addresses the pseudonyms keep on purpose, such
    as loopback and the RADIUS "assigned" marker 255.255.255.254, left out)."""
    rows = e2e.tshark_fields(path, VALUE_FIELDS, options=ALL_OCCURRENCES)
    values = {}
    for row in rows:
        for field, cell in zip(VALUE_FIELDS, row):
            found = {v for v in cell.split("\x01") if v}
            if is_address_field(field):
                found = {v for v in found if not kept_on_purpose("FT_IPv4", v)}
            values.setdefault(field, set()).update(found)
    return values


def structure(path):
    return e2e.tshark_fields(path, ("frame.number",) + STRUCTURE_FIELDS, options=ALL_OCCURRENCES)


def carrier_frames(path):
    frames = {int(row[0]) for row in e2e.tshark_fields(path, ("frame.number",), display_filter=CARRIER_FILTER)}
    # Fragments of an IP datagram or an SCTP message that reassembles into one of those frames (the
    # back references need the second pass).
    rows = e2e.tshark_fields(path, ("frame.number", "ip.reassembled_in", "sctp.reassembled_in"),
                             display_filter="ip.reassembled_in || sctp.reassembled_in", options=["-2"])
    for row in rows:
        if any(cell and int(cell.split(",")[0]) in frames for cell in row[1:]):
            frames.add(int(row[0]))
    return frames


def malformed_count(path):
    return len(e2e.tshark_fields(path, ("frame.number",), display_filter=MALFORMED_FILTER))


def raw_needles(values):
    """Byte strings an attacker would grep for: the values and, for session ids, their long pieces."""
    needles = set()
    for field, found in values.items():
        if is_address_field(field):
            continue  # addresses are checked decoded; their four bytes match by chance
        for v in found:
            pieces = [v] + (v.split(";") if field.endswith("Session-Id") or field.endswith("Session_Id") else [])
            needles.update(p.encode() for p in pieces if len(p) >= 6)
    return needles


def anonymize(source, out_dir):
    """Runs pktveil with the profile; (process, output path)."""
    out = os.path.join(out_dir, os.path.basename(source) + "-anon.pcapng")
    proc = e2e.run(["--no-progress", "--rules", PROFILE, "--unsupported-payload-policy", "keep", "-r", source,
                    "-w", out], cwd=out_dir, timeout=1800)
    return proc, out


class DiameterAndRadiusValues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every capture is anonymized once, two at a time; the tests read the outputs.
        cls.tmp = e2e.TempDir()
        sources = [e2e.fixture("diameter.pcap")] + [e2e.shared_capture(n) for n in CAPTURES if e2e.shared_capture(n)]
        jobs = int(os.environ.get("PKTVEIL_CORPUS_JOBS", "2"))
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
            cls.runs = dict(zip(sources, pool.map(lambda s: anonymize(s, cls.tmp.path), sources)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_capture(self, source):
        proc, out = self.runs[source]
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        for mark in ("ERROR: AddressSanitizer", "runtime error:"):
            self.assertNotIn(mark, proc.stderr)
        self.assertEqual(len(e2e.read_capture(out).packets()), len(e2e.read_capture(source).packets()))
        self.assertEqual(structure(out), structure(source))
        self.assertLessEqual(malformed_count(out), malformed_count(source))
        self.assertEqual(e2e.tshark_fields(out, QOS_FIELDS), e2e.tshark_fields(source, QOS_FIELDS))

        before = field_values(source)
        after = field_values(out)
        for field, values in before.items():
            self.assertEqual(values & after.get(field, set()), set(), field)
        frames = carrier_frames(source)
        written = e2e.read_capture(out).packets()
        for needle in raw_needles(before):
            hits = [n for n in sorted(frames) if needle in written[n - 1].data]
            self.assertEqual(hits, [], needle)
        return out

    def test_fixture(self):
        source = e2e.fixture("diameter.pcap")
        out = self.check_capture(source)
        before = field_values(source)
        self.assertIn("pcrf.core.operator.test", before["diameter.Origin-Host"])
        self.assertIn("001010000054321", before["diameter.User-Name"])
        self.assertIn("carol.radius.test", before["eap.identity"])
        # Each piece of a split message changed in the packet that carries it.
        original = e2e.read_capture(source).packets()
        written = e2e.read_capture(out).packets()
        for number in (2, 3, 5, 6, 7, 8, 9, 10):
            self.assertNotEqual(original[number - 1].data, written[number - 1].data, number)
        # One host name, one pseudonym: the DNS question and the Diameter Origin-Host.
        dns = e2e.tshark_fields(out, ("dns.qry.name",), display_filter="dns")[0][0]
        hosts = e2e.tshark_fields(out, ("diameter.Origin-Host",), display_filter="frame.number == 4")[0][0]
        self.assertEqual(dns, hosts)
        # The vendor the engine does not know has a pseudonymous id; the 3GPP ids stay.
        vendors = e2e.tshark_fields(out, ("diameter.avp.vendorId",), display_filter="frame.number == 4",
                                    options=ALL_OCCURRENCES)[0][0].split("\x01")
        self.assertEqual(vendors[:2], ["10415", "10415"])
        self.assertGreaterEqual(int(vendors[2]), 0xF0000000)
        bad = {n: rows for n, rows in e2e.checksum_rows(out).items() if any(s == 0 for _, s in rows)}
        self.assertEqual(bad, {})

    def test_shared_captures(self):
        found = [name for name in CAPTURES if e2e.shared_capture(name)]
        if not found:
            raise unittest.SkipTest("shared captures are not there")
        for name in found:
            with self.subTest(capture=name):
                self.check_capture(e2e.shared_capture(name))

    def test_same_host_in_diameter_and_dns(self):
        source = e2e.shared_capture("ims-registration-diameter-cx-rx-gx-s1ap.pcapng")
        if source is None:
            raise unittest.SkipTest("shared captures are not there")
        proc, out = self.runs[source]
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        # The S-CSCF is asked for in DNS and named in the Diameter Server-Name (as a SIP URI).
        order = [row[0] for row in e2e.tshark_fields(source, ("dns.qry.name",), display_filter="dns")]
        self.assertIn("scscf.ims.mnc001.mcc001.3gppnetwork.org", order)
        pseudonyms = [row[0] for row in e2e.tshark_fields(out, ("dns.qry.name",), display_filter="dns")]
        dns = pseudonyms[order.index("scscf.ims.mnc001.mcc001.3gppnetwork.org")]
        servers = {row[0] for row in e2e.tshark_fields(out, ("diameter.Server-Name",),
                                                        display_filter="diameter.Server-Name")}
        self.assertIn("sip:%s:6060" % dns, servers)

    def test_cx_user_data_takes_the_subscriber_pseudonyms(self):
        source = e2e.shared_capture("ims-registration-diameter-cx-rx-gx-s1ap.pcapng")
        if source is None:
            raise unittest.SkipTest("shared captures are not there")
        proc, out = self.runs[source]
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        # The subscription document of the Server-Assignment-Answer names the subscriber by the
        # IMSI-based identities and the number (as tel: and sip: URI).
        before = " ".join(row[0] for row in e2e.tshark_fields(source, ("xml.cdata",), display_filter="diameter && xml",
                                                                 options=ALL_OCCURRENCES))
        after = " ".join(row[0] for row in e2e.tshark_fields(out, ("xml.cdata",), display_filter="diameter && xml",
                                                                options=ALL_OCCURRENCES))
        for original in ("001011234567895", "0598765432100", "mnc001"):
            self.assertIn(original, before)
            self.assertNotIn(original, after)
        imsi = {row[0] for row in e2e.tshark_fields(out, ("e212.imsi",), display_filter="diameter && e212.imsi")}
        self.assertEqual(len(imsi), 1)
        self.assertEqual(after.count("sip:%s@" % imsi.pop()), 1)
        numbers = re.findall(r"tel:(\d+)", after)
        self.assertEqual(len(numbers), 1)
        self.assertIn("sip:%s," % numbers[0], after.replace("\x01", ","))


if __name__ == "__main__":
    unittest.main()
