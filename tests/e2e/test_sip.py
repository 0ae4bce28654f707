#!/usr/bin/python3
"""End-to-end: the VoIP rules document on the public SIP captures (UDP, TCP segmented, IPv6, inside
GTP-U, a non-standard port) with payload kept. Every run succeeds, every message still decodes as SIP
with the same methods, status codes and header names, no user, host, URI, Call-ID, tag, branch,
contact, asserted identity or product text of the input is left in the output, decoded or in the raw
bytes in any of the encodings checked, and an address gets one pseudonym in SIP and in IP."""

import ipaddress
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

VOIP_RULES = os.path.join(e2e.HERE, "..", "..", "examples", "rules", "voip.json")

# capture -> extra tshark options (SIP on a port the engine does not know).
CAPTURES = {
    "sip-over-ipv6-udp.pcap": (),
    "sip-sdp-over-tcp-with-rtp.pcap": (),
    "sip-sdp-rtp-udp-calls.pcap": (),
    "sip-sdp-tcp-segmented-port-6060.pcap": ("-d", "tcp.port==6060,sip"),
    "volte-gtpu-ipv6-sip-tcp-segmented-rtp-amr.pcap": (),
    "ims-registration-diameter-cx-rx-gx-s1ap.pcapng": (),
}

# Captures whose other payloads the keep policy leaves as they are (database rows, TLS and HTTP
# bodies that hold the subscriber's identity too): their raw bytes are checked in the SIP frames.
SIP_FRAMES_ONLY = {"ims-registration-diameter-cx-rx-gx-s1ap.pcapng"}

IMS = "ims-registration-diameter-cx-rx-gx-s1ap.pcapng"
MOBILE_CORE_RULES = os.path.join(e2e.HERE, "..", "..", "examples", "rules", "mobile-core.json")

# Values that identify someone: none may survive.
IDENTITY_FIELDS = (
    "sip.r-uri", "sip.r-uri.user", "sip.r-uri.host", "sip.from.addr", "sip.from.user", "sip.from.host",
    "sip.to.addr", "sip.to.user", "sip.to.host", "sip.contact.user",
    "sip.contact.host", "sip.pai.addr", "sip.pai.user", "sip.pai.host", "sip.ppi.user", "sip.ppi.host",
    "sip.Call-ID", "sip.tag", "sip.Via.branch", "sip.Via.sent-by.address", "sip.Via.received",
    "sip.User-Agent", "sip.Server", "sip.P-Asserted-Identity", "sip.auth.username", "sip.auth.realm",
    "sip.display.info", "sdp.owner.username", "sdp.connection_info.address", "sdp.owner.address",
)
# Values that recur across messages of a dialog and must read the same in every one.
CONSISTENT_FIELDS = ("sip.tag", "sip.Via.branch", "sip.Call-ID", "sip.from.user", "sip.to.user",
                     "sip.contact.user", "sip.from.host", "sip.contact.host")
STRUCTURE_FIELDS = ("sip.Method", "sip.Status-Code", "sip.msg_hdr")

# Shorter values (a 3-digit extension, a 4-letter tag) are checked in the decoded fields only: as raw
# bytes they turn up by chance in media and binary headers.
RAW_MIN_LENGTH = 5


def decoded(path, fields, options):
    """Per frame: {field: [values]} of the SIP frames."""
    rows = e2e.tshark_fields(path, ("frame.number",) + tuple(fields), display_filter="sip",
                             options=["-E", "occurrence=a", "-E", "aggregator=\x1f", *options])
    out = {}
    for row in rows:
        out[int(row[0])] = {f: [v for v in cell.split("\x1f") if v] for f, cell in zip(fields, row[1:])}
    return out


def header_names(block):
    """Header names of a message as the engine shows it (the body, if shown, is left out)."""
    names = []
    for line in block.split("\\r\\n"):
        if not line or (len(line) > 1 and line[1] == "="):
            break
        if ":" in line and not line[0].isspace():
            names.append(line.split(":", 1)[0].strip())
    return names


def tbcd(digits):
    padded = digits + ("F" if len(digits) % 2 else "")
    return bytes(int(padded[i + 1], 16) << 4 | int(padded[i], 16) for i in range(0, len(padded), 2))


def encodings(value):
    """The byte forms a value may take in a capture: text in either case, UTF-16, packed digits,
    an address in binary."""
    text = value.encode("utf-8", "replace")
    forms = {text, text.lower(), text.upper(), value.encode("utf-16-le"), value.encode("utf-16-be")}
    digits = value.lstrip("+")
    if digits.isdigit() and len(digits) >= 6:
        forms.add(tbcd(digits))
    try:
        forms.add(ipaddress.ip_address(value.strip("[]")).packed)
    except ValueError:
        pass
    return forms


def kept_by_design(value):
    """Values that identify nobody and stay: the prefix of a link-local or site-local IPv6 literal
    (which the engine shows as a host when the URI has no brackets), loopback and unspecified
    addresses, and the "-" of an SDP origin without a user name."""
    if value.lower() in ("fe80", "fec0", "-"):
        return True
    try:
        address = ipaddress.ip_address(value.strip("[]"))
    except ValueError:
        return False
    return address.is_loopback or address.is_unspecified


class SipCaptures(unittest.TestCase):
    def anonymize(self, source, rules=VOIP_RULES):
        tmp = e2e.temp_dir(self)
        out = tmp.join("out" + os.path.splitext(source)[1])
        proc = e2e.run(["--no-progress", "--overwrite", "--rules", rules, "--unsupported-payload-policy",
                        "keep", source, out], cwd=tmp.path, timeout=900)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertTrue(e2e.tshark_reads_cleanly(out))
        return out

    def test_captures(self):
        ran = 0
        for name, options in CAPTURES.items():
            source = e2e.shared_capture(name)
            if source is None:
                continue
            ran += 1
            with self.subTest(capture=name):
                self.check_capture(source, options, name in SIP_FRAMES_ONLY)
        if ran == 0:
            self.skipTest("no shared SIP captures")

    def check_capture(self, source, options, sip_frames_only):
        out = self.anonymize(source)
        self.assertEqual(len(e2e.read_capture(source).packets()), len(e2e.read_capture(out).packets()))
        before = decoded(source, STRUCTURE_FIELDS + IDENTITY_FIELDS, options)
        after = decoded(out, STRUCTURE_FIELDS + IDENTITY_FIELDS, options)
        self.assertEqual(sorted(before), sorted(after), "frames that decode as SIP")
        for frame, fields in before.items():
            self.assertEqual(fields["sip.Method"], after[frame]["sip.Method"], frame)
            self.assertEqual(fields["sip.Status-Code"], after[frame]["sip.Status-Code"], frame)
            self.assertEqual([header_names(b) for b in fields["sip.msg_hdr"]],
                             [header_names(b) for b in after[frame]["sip.msg_hdr"]], frame)

        # One original, one pseudonym: a value rewritten by two passes would show the pseudonym of its
        # pseudonym in some messages.
        for f in CONSISTENT_FIELDS:
            seen = {}
            for frame, fields in before.items():
                if len(fields[f]) != len(after[frame][f]):
                    continue
                for original, pseudonym in zip(fields[f], after[frame][f]):
                    seen.setdefault(original, set()).add(pseudonym)
            split = {v: sorted(p) for v, p in seen.items() if len(p) > 1}
            self.assertEqual(split, {}, f)

        originals = {v for fields in before.values() for f in IDENTITY_FIELDS for v in fields[f]}
        originals = {v for v in originals if not kept_by_design(v)}
        left = {v for fields in after.values() for f in IDENTITY_FIELDS for v in fields[f]}
        self.assertEqual(sorted(originals & left), [], "original values decoded from the output")
        if sip_frames_only:
            packets = e2e.read_capture(out).packets()
            data = b"".join(packets[frame - 1].data for frame in after)
        else:
            with open(out, "rb") as f:
                data = f.read()
        # The SDP session name ("s=") is kept; it often repeats the origin's user name when that is
        # the product's name, so origin user names are checked in the decoded fields only.
        raw_checked = {v for fields in before.values() for f in IDENTITY_FIELDS if f != "sdp.owner.username"
                       for v in fields[f]} & originals
        raw = sorted(v for v in raw_checked if len(v) >= RAW_MIN_LENGTH
                     and any(form in data for form in encodings(v)))
        self.assertEqual(raw, [], "original values in the output bytes")

    def test_one_address_one_pseudonym(self):
        """A Via sent-by address that is the packet's source address takes the source's pseudonym."""
        source = e2e.shared_capture("sip-sdp-rtp-udp-calls.pcap")
        if source is None:
            self.skipTest("no shared SIP captures")
        out = self.anonymize(source)
        fields = ("ip.src", "sip.Via.sent-by.address")
        before, after = decoded(source, fields, ()), decoded(out, fields, ())
        same = 0
        for frame, row in before.items():
            if row["ip.src"] and row["sip.Via.sent-by.address"][-1:] == row["ip.src"]:
                self.assertEqual(after[frame]["sip.Via.sent-by.address"][-1:], after[frame]["ip.src"], frame)
                self.assertNotEqual(after[frame]["ip.src"], row["ip.src"], frame)
                same += 1
        self.assertGreater(same, 0)

    def test_one_subscriber_one_pseudonym(self):
        """With the subscriber rules of the mobile-core document added, the IMSI of an IMS
        registration takes one pseudonym in S1AP/NAS, Diameter and SIP, and its home-network realm
        one host pseudonym in Diameter and SIP."""
        source = e2e.shared_capture(IMS)
        if source is None:
            self.skipTest("shared captures are not available")
        with open(VOIP_RULES) as f:
            document = json.load(f)
        with open(MOBILE_CORE_RULES) as f:
            mobile = {s["id"]: s for s in json.load(f)["rule_sets"]}
        document["rule_sets"] = [mobile["subscriber-imsi"], mobile["subscriber-msisdn"]] + document["rule_sets"]
        tmp = e2e.temp_dir(self)
        out = self.anonymize(source, e2e.write_rules(tmp.path, document))
        fields = ("e212.imsi", "diameter.User-Name", "sip.from.user", "sip.auth.username")

        def identities(path):
            imsis, realms = set(), set()
            for row in e2e.tshark_fields(path, fields, display_filter="e212.imsi or diameter or sip",
                                         options=["-E", "occurrence=a", "-E", "aggregator=\x1f"]):
                for cell in row:
                    for value in filter(None, cell.strip('"').split("\x1f")):
                        user, _, realm = value.strip('"').partition("@")
                        if len(user) == 15 and user.isdigit():
                            imsis.add(user)
                            if realm:
                                realms.add(realm)
            return imsis, realms

        before, before_realms = identities(source)
        after, after_realms = identities(out)
        self.assertEqual(len(before), 1, before)
        self.assertEqual(len(after), 1, after)
        self.assertNotEqual(after, before)
        self.assertEqual(len(before_realms), 1, before_realms)
        self.assertEqual(len(after_realms), 1, after_realms)
        self.assertNotEqual(after_realms, before_realms)


if __name__ == "__main__":
    unittest.main()
