"""End-to-end: keyed pseudonyms (--key-file and the rules document's key_file), outputs that do not
depend on payload removed by slicing, checksums inside ICMP and ICMPv6 quotes, and stale bytes of
Linux cooked headers."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

SECRET_A = b"e2e-secret-key-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
SECRET_B = b"e2e-secret-key-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"


def write_key(tmp, name, content, mode=0o600):
    path = tmp.join(name)
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


def addresses(path):
    rows = e2e.tshark_fields(path, ["ip.addr", "ipv6.addr"], options=["-E", "occurrence=a", "-E", "aggregator=,"])
    return {a for row in rows for cell in row for a in cell.split(",") if a}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class KeyFile(unittest.TestCase):
    def test_refused_key_files(self):
        tmp = e2e.temp_dir(self)
        cases = [
            (tmp.join("missing"), "cannot be opened"),
            (write_key(tmp, "short", b"k" * 31), "holds fewer than 32 bytes"),
            (write_key(tmp, "shared", SECRET_A, 0o644), "is accessible by group or others"),
            (tmp.path, "is not a regular file"),
        ]
        for path, reason in cases:
            with self.subTest(reason=reason):
                proc = e2e.run(["--no-progress", "--key-file", path, e2e.fixture("mixed.pcap"), tmp.join("o.pcapng")])
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("pktveil: --key-file: key file '%s' %s" % (path, reason), proc.stderr)
                self.assertFalse(os.path.exists(tmp.join("o.pcapng")))
        proc = e2e.run(["--no-progress", "--key-file"])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("pktveil: --key-file requires a path.", proc.stderr)

    def test_rules_document_names_the_key_file_never_the_key(self):
        tmp = e2e.temp_dir(self)
        write_key(tmp, "k", SECRET_A)
        default = tmp.join("default.json")
        self.assertEqual(e2e.run(["--write-default-rules", default]).returncode, 0)
        with open(default) as f:
            document = json.load(f)
        document.setdefault("transform_policy", {})["key_file"] = "k"  # relative to the document
        e2e.write_rules(tmp.path, document, "keyed.json")
        by_rules = tmp.join("by-rules.pcapng")
        proc = e2e.run(["--no-progress", "--rules", tmp.join("keyed.json"), e2e.fixture("mixed.pcap"), by_rules])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        by_option = tmp.join("by-option.pcapng")
        proc = e2e.run(["--no-progress", "--key-file", tmp.join("k"), e2e.fixture("mixed.pcap"), by_option])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(read(by_rules), read(by_option))
        document["transform_policy"]["key"] = SECRET_A.decode()
        e2e.write_rules(tmp.path, document, "inline.json")
        proc = e2e.run(["--no-progress", "--rules", tmp.join("inline.json"), e2e.fixture("mixed.pcap"),
                        tmp.join("inline.pcapng")])
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(os.path.exists(tmp.join("inline.pcapng")))


class KeyedOutputs(unittest.TestCase):
    def test_key_changes_pseudonyms_same_key_same_bytes(self):
        tmp = e2e.temp_dir(self)
        key_a = write_key(tmp, "a", SECRET_A)
        key_b = write_key(tmp, "b", SECRET_B)
        source = e2e.fixture("mixed.pcap")
        outputs = {}
        for name, key in (("plain", None), ("a1", key_a), ("a2", key_a), ("b", key_b)):
            out = tmp.join(name + ".pcapng")
            args = ["--no-progress", "--map-out", tmp.join(name + ".map.json"),
                    "--diagnostics-out", tmp.join(name + ".jsonl"), source, out]
            if key:
                args = ["--key-file", key] + args
            proc = e2e.run(args)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            outputs[name] = out
            for path in (out, tmp.join(name + ".map.json"), tmp.join(name + ".jsonl")):
                for secret in (SECRET_A, SECRET_B):
                    self.assertNotIn(secret, read(path))
            self.assertNotIn(SECRET_A.decode(), proc.stderr + proc.stdout)
        self.assertEqual(read(outputs["a1"]), read(outputs["a2"]))
        original = addresses(source)
        plain, keyed, other = addresses(outputs["plain"]), addresses(outputs["a1"]), addresses(outputs["b"])
        self.assertEqual(len(keyed), len(original))  # still one pseudonym per original
        changed = original - {"0.0.0.0", "255.255.255.255"}
        self.assertFalse(keyed & changed, "an original address survived")
        self.assertNotEqual(keyed - original, plain - original)
        self.assertNotEqual(keyed, other)


    def test_key_changes_telecom_identities(self):
        # The IMEI keeps its 15 digits, the IMSI and MSISDN their TBCD bytes' length: keyed they differ
        # from the unkeyed run and from another key's run, and the same key gives the same bytes.
        source = e2e.shared_capture("gtpv2-create-delete-session-imsi-msisdn-mei.pcap")
        if source is None:
            self.skipTest("public captures are not available")
        tmp = e2e.temp_dir(self)
        proc = e2e.run(["--write-default-rules", tmp.join("default.json")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(tmp.join("default.json")) as f:
            document = json.load(f)
        document["rule_sets"].append({"id": "telecom", "rules": [
            {"id": field, "match": {"kind": "field_exact", "value": field}, "transform": {"kind": kind}}
            for field, kind in (("gtpv2.mei", "pseudonymize_imei"), ("e212.imsi", "pseudonymize_bytes"),
                                ("e164.msisdn", "pseudonymize_bytes"))]})
        rules = e2e.write_rules(tmp.path, document, "telecom.json")
        keys = {"a1": write_key(tmp, "a", SECRET_A), "b": write_key(tmp, "b", SECRET_B)}
        keys["a2"] = keys["a1"]
        fields = ["gtpv2.mei", "e212.imsi", "e164.msisdn"]

        def identities(path):
            return [tuple(sorted({v for row in e2e.tshark_fields(path, [f]) for v in row if v})) for f in fields]

        outputs = {}
        for name in ("plain", "a1", "a2", "b"):
            out = tmp.join(name + ".pcapng")
            args = ["--no-progress", "--rules", rules, "--unsupported-payload-policy", "keep", source, out]
            if name in keys:
                args = ["--key-file", keys[name]] + args
            proc = e2e.run(args)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            outputs[name] = out
        self.assertEqual(read(outputs["a1"]), read(outputs["a2"]))
        original, plain, keyed, other = (identities(p) for p in (source, outputs["plain"], outputs["a1"], outputs["b"]))
        for field, o, p, k, b in zip(fields, original, plain, keyed, other):
            with self.subTest(field=field):
                self.assertEqual(len(o), 1)
                self.assertEqual(len(k), 1)
                self.assertNotIn(o[0], k + p + b)
                self.assertNotEqual(k, p, "the key changed nothing")
                self.assertNotEqual(k, b, "two keys gave one pseudonym")
        self.assertEqual(len(keyed[0][0]), 15)
        self.assertTrue(keyed[0][0].isdigit(), keyed[0])


class SlicedOutputs(unittest.TestCase):
    def test_inputs_differing_behind_the_boundary_give_identical_outputs(self):
        tmp = e2e.temp_dir(self)
        outs = []
        for name in ("behind_boundary_a.pcap", "behind_boundary_b.pcap"):
            out = tmp.join(name + ".pcapng")
            proc = e2e.run(["--no-progress", e2e.fixture(name), out])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            outs.append(read(out))
        self.assertNotEqual(read(e2e.fixture("behind_boundary_a.pcap")), read(e2e.fixture("behind_boundary_b.pcap")))
        self.assertEqual(outs[0], outs[1])
        packets = e2e.read_capture(tmp.join("behind_boundary_a.pcap.pcapng")).packets()
        self.assertEqual(len(packets), 4)
        for p in packets:
            self.assertNotIn(b"secret", p.data)


class QuotedChecksums(unittest.TestCase):
    def test_quotes_are_rewritten_and_their_checksums_hold(self):
        tmp = e2e.temp_dir(self)
        source = e2e.fixture("icmp_quotes.pcap")
        out = tmp.join("out.pcapng")
        proc = e2e.run(["--no-progress", "--unsupported-payload-policy", "keep", source, out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        before = addresses(source)
        self.assertIn("198.51.100.20", before)  # a quoted destination
        self.assertFalse(before & addresses(out))
        rows = e2e.checksum_rows(out)
        verified = 0
        for number, statuses in rows.items():
            for field, value in statuses:
                self.assertNotEqual(value, "0", "frame %d: %s is bad" % (number, field))
                verified += value == "1"
        # Outer ICMP/ICMPv6 sums, the quoted IPv4 headers and the complete quoted UDP datagrams.
        self.assertGreaterEqual(verified, 8)


class CookedSlack(unittest.TestCase):
    def test_stale_address_bytes_are_zeroed(self):
        tmp = e2e.temp_dir(self)
        out = tmp.join("out.pcapng")
        proc = e2e.run(["--no-progress", e2e.fixture("cooked_slack.pcap"), out])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        source = e2e.read_capture(e2e.fixture("cooked_slack.pcap")).packets()[0].data
        data = e2e.read_capture(out).packets()[0].data
        self.assertEqual(source[12:14], b"\xc6\x33")
        self.assertEqual(data[12:14], b"\x00\x00")


if __name__ == "__main__":
    unittest.main()
