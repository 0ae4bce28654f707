"""Mobile core identities with examples/rules/mobile-core.json on the shared captures that carry GTP,
Diameter, S1AP, NGAP or NAS: every run succeeds, the output decodes with the input's protocol structure,
no original IMSI, MSISDN, IMEI/IMEISV or PLMN identity the engine decodes from the input is decoded from
the output, one identity gets one pseudonym in every protocol (an IMSI of GTPv2 and of Diameter
User-Name alike), and the raw bytes hold none of the originals as ASCII digits, TBCD or hex text.

Skipped when the shared captures are not there. PKTVEIL_CORPUS_ONLY narrows the set as for the corpus run.
"""

import collections
import functools
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402
import test_corpus  # noqa: E402

PROFILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "rules",
                       "mobile-core.json")

TELECOM_PROTOCOLS = {"gtp", "gtpv2", "diameter", "s1ap", "ngap", "nas-eps", "nas-5gs"}

# Identity fields the engine decodes, by kind. Values are compared as the engine prints them.
IDENTITY_FIELDS = {
    "imsi": ("e212.imsi", "e212.assoc.imsi", "nas_5gs.mm.suci.msin", "s1ap.iMSI", "diameter.User-Name",
             "diameter.Subscription-Id-Data", "diameter.Public-Identity"),
    "msisdn": ("e164.msisdn", "diameter.MSISDN", "e164.called_party_number.digits",
               "e164.calling_party_number.digits"),
    "imei": ("gtpv2.mei", "gsm_a.imei", "gsm_a.imeisv", "diameter.IMEI", "nas_5gs.mm.imeisv", "nas_eps.emm.imei",
             "s1ap.Masked_IMEISV", "ngap.MaskedIMEISV", "gtp.ext_imeisv"),
    "plmn": ("s1ap.pLMNidentity", "s1ap.PLMNidentity", "s1ap.pLMNIdentity", "s1ap.pLMN_Identity",
             "ngap.pLMNIdentity", "ngap.PLMNIdentity", "diameter.Visited-PLMN-Id", "diameter.3GPP-SGSN-MCC-MNC",
             "diameter.3GPP-GGSN-MCC-MNC", "diameter.3GPP-IMSI-MCC-MNC"),
}
ALL_FIELDS = tuple(f for fields in IDENTITY_FIELDS.values() for f in fields)

# The raw-bytes search covers the frames of mobile core signalling, the XML subscription documents of
# Diameter Cx user data included (the profile's Diameter value rewriting scans them). Identities in
# payloads other rewriters own (SIP messages, also tunnelled in GTP-U; HTTP bodies of the 5G service
# interfaces) and in other traffic (a subscriber database's wire protocol) are left out.
PAYLOAD_OWNED_PROTOCOLS = {"sip", "sdp", "http", "http2", "json", "http-urlencoded", "mime_multipart"}

# NAS messages ciphered with the null algorithm carry their identities in clear: decoded here as the
# tool decodes them.
TSHARK_PREFERENCES = ("-o", "nas-5gs.null_decipher:TRUE")


@functools.lru_cache(maxsize=None)
def frame_values(path, fields, display_filter=None):
    """frame number -> {field: [values]} for every frame where one of the fields occurs."""
    rows = e2e.tshark_fields(path, ("frame.number",) + tuple(fields), display_filter,
                             options=TSHARK_PREFERENCES + ("-E", "occurrence=a", "-E", "aggregator=\x1f"))
    out = {}
    for row in rows:
        values = {f: [v for v in cell.split("\x1f") if v] for f, cell in zip(fields, row[1:])}
        if any(values.values()):
            out[int(row[0])] = values
    return out


def rtp_as_data(protocols):
    """RTP is recognised from the SDP of the call, whose addresses the SIP rewriting (not these rules)
    owns: once the packet addresses are pseudonyms, the media may decode as plain data."""
    for media in (":rtp", ":rtcp"):
        if media in protocols:
            return protocols[:protocols.index(media)] + ":data"
    return protocols


@functools.lru_cache(maxsize=None)
def frame_protocols(path):
    return [row[0] if row else "" for row in e2e.tshark_fields(path, ("frame.protocols",))]


def tbcd(digits):
    """TBCD bytes of the complete digit pairs (whatever a filler nibble holds)."""
    pairs = len(digits) // 2 * 2
    return bytes(int(digits[i + 1]) << 4 | int(digits[i]) for i in range(0, pairs, 2))


def raw_forms(digits):
    """How an identity may stand in packet bytes: ASCII, TBCD (also shifted by one nibble, as in a mobile
    identity), and either as hex text. Packed forms shorter than 5 bytes would match by chance."""
    forms = {digits.encode()}
    for packed in (tbcd(digits), tbcd(digits[1:])):
        if len(packed) >= 5:
            forms |= {packed, packed.hex().encode(), packed.hex().upper().encode()}
    return forms


class MobileCoreProfile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        names = [n for n in test_corpus.captures()
                 if TELECOM_PROTOCOLS & set(":".join(frame_protocols(e2e.shared_capture(n))).split(":"))]
        if not names:
            raise unittest.SkipTest("no shared capture carries mobile core signalling")
        cls.dir = e2e.TempDir()
        cls.runs = {}
        for name in names:
            out = cls.dir.join(name + "-anon.pcapng")
            mapping = cls.dir.join(name + ".map.json")
            proc = e2e.run(["-r", e2e.shared_capture(name), "-w", out, "--rules", PROFILE,
                            "--unsupported-payload-policy", "keep", "--map-out", mapping], timeout=1200)
            cls.runs[name] = (proc, out, mapping)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def outputs(self):
        """(name, input, output, mapping report) of every capture, each checked first for a clean run."""
        out = []
        for name, (proc, path, mapping) in sorted(self.runs.items()):
            with self.subTest(capture=name, check="status"):
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
            if proc.returncode == 0:
                out.append((name, e2e.shared_capture(name), path, mapping))
        return out

    def test_same_protocol_structure(self):
        for name, src, out, _ in self.outputs():
            with self.subTest(capture=name):
                self.assertEqual([rtp_as_data(p) for p in frame_protocols(out)],
                                 [rtp_as_data(p) for p in frame_protocols(src)])

    def test_no_original_identity_decoded_from_output(self):
        checked = collections.Counter()
        for name, src, out, _ in self.outputs():
            before = frame_values(src, ALL_FIELDS)
            after = frame_values(out, ALL_FIELDS)
            for kind, fields in IDENTITY_FIELDS.items():
                originals = {v for frame in before.values() for f in fields for v in frame[f]}
                left = {v for frame in after.values() for f in fields for v in frame[f]}
                checked[kind] += len(originals)
                with self.subTest(capture=name, kind=kind):
                    self.assertEqual(originals & left, set())
        # The captures do carry each kind, or the test proves nothing.
        for kind in IDENTITY_FIELDS:
            self.assertGreater(checked[kind], 0, kind)

    def imsi_pseudonyms(self, src, out):
        """(original, where) -> pseudonyms seen, frame by frame, for the IMSI of GTPv2, NAS and Diameter."""
        pseudonyms = collections.defaultdict(set)
        for field, where in (("e212.imsi", "gtpv2"), ("e212.imsi", "nas-eps"), ("e212.imsi", "diameter"),
                             ("diameter.User-Name", "diameter")):
            before = frame_values(src, (field,), where)
            after = frame_values(out, (field,), where)
            self.assertEqual(sorted(before), sorted(after))
            for frame, values in before.items():
                self.assertEqual(len(values[field]), len(after[frame][field]))
                for original, pseudonym in zip(values[field], after[frame][field]):
                    pseudonyms[(original, where)].add(pseudonym)
        return pseudonyms

    def test_one_identity_one_pseudonym_across_protocols(self):
        """An IMSI is mapped alike in GTPv2 (TBCD) and in Diameter User-Name (ASCII), in every capture."""
        both = 0
        for name, src, out, _ in self.outputs():
            with self.subTest(capture=name):
                pseudonyms = self.imsi_pseudonyms(src, out)
                by_original = collections.defaultdict(set)
                for (original, _), seen in pseudonyms.items():
                    by_original[original] |= seen
                for original, seen in by_original.items():
                    self.assertEqual(len(seen), 1, "%s -> %s" % (original, seen))
                # No two subscribers share a pseudonym.
                flat = [min(s) for s in by_original.values()]
                self.assertEqual(len(flat), len(set(flat)))
                gtp = {o for (o, where) in pseudonyms if where == "gtpv2"}
                diameter = {o for (o, where) in pseudonyms if where == "diameter"}
                both += len(gtp & diameter)
        self.assertGreater(both, 0, "no IMSI of GTPv2 also seen in Diameter")

    def test_no_original_in_raw_bytes(self):
        digit_fields = IDENTITY_FIELDS["imsi"] + IDENTITY_FIELDS["msisdn"] + IDENTITY_FIELDS["imei"]
        for name, src, out, _ in self.outputs():
            values = frame_values(src, digit_fields)
            digits = {v for frame in values.values() for vs in frame.values() for v in vs
                      if v.isdigit() and len(v) >= 8}
            forms = {form: d for d in digits for form in raw_forms(d)}
            owned = [bool(PAYLOAD_OWNED_PROTOCOLS & set(p.split(":"))) or not TELECOM_PROTOCOLS & set(p.split(":"))
                     for p in frame_protocols(out)]
            packets = e2e.read_capture(out).packets()
            found = set()
            for number, (packet, skip) in enumerate(zip(packets, owned), start=1):
                if skip:
                    continue
                for form, d in forms.items():
                    if form in packet.data:
                        found.add((number, d, form))
            with self.subTest(capture=name):
                self.assertEqual(len(packets), len(owned))
                self.assertEqual(sorted(found)[:20], [])

    def test_mapping_report_names_telecom_families(self):
        families = collections.Counter()
        for name, _, _, mapping in self.outputs():
            with open(mapping) as f:
                for entry in json.load(f)["replacements"]:
                    families[entry["family"]] += 1
        for family in ("imsi", "msisdn", "imei", "plmn"):
            self.assertGreater(families[family], 0, family)


class TelecomFixtures(unittest.TestCase):
    """tests/fixtures/telecom*.pcap (generate_telecom.py): every encoding on one small capture, and the
    inputs that must fail closed."""

    def run_fixture(self, name, output=None):
        d = e2e.temp_dir(self)
        out = output or d.join("out.pcap")
        diag = d.join("diag.jsonl")
        proc = e2e.run(["-r", e2e.fixture(name), "-w", out, "--rules", PROFILE, "--unsupported-payload-policy",
                        "keep", "--diagnostics-out", diag])
        with open(diag) as f:
            records = [json.loads(line) for line in f if line.strip()]
        return proc, out, [r for r in records if r["severity"] != "debug"]

    def test_every_encoding_rewritten_alike(self):
        proc, out, diagnostics = self.run_fixture("telecom.pcap")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(diagnostics, [])
        src = e2e.fixture("telecom.pcap")
        fields = ("e212.imsi", "diameter.User-Name", "e164.msisdn", "isup.called", "isup.calling",
                  "diameter.Visited-PLMN-Id", "sccp.msg.fragment")
        before = e2e.tshark_fields(src, fields, options=("-E", "occurrence=f"))
        after = e2e.tshark_fields(out, fields, options=("-E", "occurrence=f"))
        self.assertEqual(len(before), len(after))
        # The GTPv2 IMSI (TBCD) and the Diameter User-Name (ASCII) are one subscriber: one pseudonym.
        self.assertEqual(after[0][0], after[1][1])
        self.assertEqual(after[0][0], after[1][0])
        self.assertNotEqual(after[0][0], before[0][0])
        self.assertEqual(len(after[0][0]), 15)
        # The MSISDN of GTPv2 (TBCD) and of MAP, split over two SCCP segments, alike.
        self.assertEqual(after[4][6], before[4][6])  # still reassembled from the SCCP segments
        self.assertEqual(after[4][2], after[0][2])
        self.assertNotEqual(after[0][2], before[0][2])
        for column in (3, 4, 5):
            self.assertNotEqual(after[2][column] or after[1][column], before[2][column] or before[1][column])
        # The raw bytes hold no original digits in any form, the SCTP checksums are valid again.
        data = b"".join(p.data for p in e2e.read_capture(out).packets())
        for digits in ("001011234567895", "491711234567", "490154203237518", "4930123456789", "4917012345678"):
            for form in raw_forms(digits):
                self.assertNotIn(form, data, digits)
        for frame, statuses in e2e.checksum_rows(out).items():
            self.assertNotIn("0", [status for _, status in statuses], frame)

    def test_identity_split_over_sctp_fragments_rewritten_in_both(self):
        proc, out, diagnostics = self.run_fixture("telecom_sctp_fragments.pcap")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(diagnostics, [])
        fields = ("diameter.User-Name", "diameter.Visited-PLMN-Id")
        before = e2e.tshark_fields(e2e.fixture("telecom_sctp_fragments.pcap"), fields, "diameter")
        after = e2e.tshark_fields(out, fields, "diameter")
        self.assertEqual(len(after), 1)
        self.assertEqual(before[0][0], "001011234567895")
        self.assertEqual(len(after[0][0]), 15)
        self.assertTrue(after[0][0].isdigit())
        self.assertNotEqual(after[0][0][:7], before[0][0][:7])  # the piece in the first fragment
        self.assertNotEqual(after[0][0][7:], before[0][0][7:])  # the piece in the second
        self.assertNotEqual(after[0][1], before[0][1])
        for frame, statuses in e2e.checksum_rows(out).items():
            self.assertNotIn("0", [status for _, status in statuses], frame)

    def test_identities_that_cannot_be_rewritten_whole_fail_closed(self):
        cases = [
            ("telecom_far_segments.pcap", "SPAN_UNPATCHABLE", "e164.msisdn", "MSISDN field span is not patchable."),
            ("telecom_far_sctp_fragments.pcap", "SPAN_UNPATCHABLE", "e212.imsi", "IMSI field span is not patchable."),
            ("telecom_bad_tbcd.pcap", "TELECOM_IDENTITY_MALFORMED", "e212.imsi",
             "IMSI field holds a TBCD nibble A-E where a digit belongs."),
            ("telecom_short_imsi.pcap", "TELECOM_IDENTITY_MALFORMED", "e212.imsi", "IMSI field holds 4 digits or fewer."),
            ("telecom_short_plmn.pcap", "TELECOM_IDENTITY_MALFORMED", "diameter.Visited-PLMN-Id",
             "PLMN field is no 3-byte PLMN identity, 5 or 6 digits or 6 hex digits."),
        ]
        for name, code, field, message in cases:
            with self.subTest(capture=name):
                proc, out, diagnostics = self.run_fixture(name)
                self.assertEqual(proc.returncode, 1)
                self.assertFalse(os.path.exists(out))
                first = diagnostics[0]
                self.assertEqual((first["severity"], first["code"], first["field"], first["message"]),
                                 ("fatal", code, field, message))


if __name__ == "__main__":
    unittest.main()
