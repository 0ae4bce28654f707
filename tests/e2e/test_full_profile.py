"""The full rules profile (examples/rules/full.json) with payload kept and every audit on, over every
public capture of the shared set: the run succeeds, or fails closed for a reason listed here, without a
sanitizer report; a successful output has the same packets in the same order, nothing malformed that
was not malformed before, valid checksums where the input's were, and the byte-level leak audit finds
none of the mapping report's originals in it. Two runs with the same key give the same bytes.

Skipped when the shared captures are not there. PKTVEIL_CORPUS_JOBS sets how many runs go in parallel
(default 2); PKTVEIL_CORPUS_ONLY (comma-separated file names) narrows the set."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402
import test_corpus as corpus  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FULL = os.path.join(ROOT, "examples", "rules", "full.json")
KEY = b"full-profile-e2e-key-0123456789abcdef0123456789"

# Captures whose run fails closed, writing no output: name -> (status, diagnostic code the run must
# report, why). A listed capture that passes, or fails otherwise, makes the test fail.
KNOWN_FAIL_CLOSED = {
    "ims-registration-diameter-cx-rx-gx-s1ap.pcapng": (
        3, "VERIFY_AUDIT_ORIGINAL_FOUND",
        "words taken for identifiers in one place recur elsewhere as they were: SQL column names of the HSS "
        "database queries (\"impu.id\") read as host names, the SIP contact feature tag \"video\", the URI "
        "\"/generate_204\" in a later segment"),
    "http-5g-sbi-json-multipart-ngap-pfcp.pcapng": (
        3, "VERIFY_AUDIT_ORIGINAL_FOUND",
        "a request URI rewritten as text recurs in JSON bodies and later segments, which only take host and "
        "identifier values"),
    "http-get-in-ipv4-fragments.pcap": (
        1, "SPAN_UNPATCHABLE",
        "the request URI lies in a reassembled IP datagram, which field rewriting does not write back"),
    "pcapng-decryption-secrets-quic-http3.pcapng": (
        1, "SPAN_UNPATCHABLE",
        "the server name lies in decrypted QUIC CRYPTO frames, which cannot be written back"),
    "mixed-lan-android-arp-dhcp-dns-ipv6-tls.pcap": (
        3, "VERIFY_AUDIT_ORIGINAL_FOUND",
        "certificate names in an out-of-order copy of a TLS segment, which is not dissected"),
    "tls-multiple-sni-self-signed-cert.pcap": (
        3, "VERIFY_AUDIT_ORIGINAL_FOUND",
        "a certificate name split between two TCP segments and URLs in certificate extensions"),
    "sip-sdp-tcp-segmented-port-6060.pcap": (
        3, "VERIFY_AUDIT_ORIGINAL_FOUND",
        "words rewritten in the pass over one TCP segment stay in the rewrite of the whole message: the SDP "
        "owner name \"FreeSWITCH\" and the media type \"audio\" in segments that carry a piece of a message"),
}

# Captures whose determinism is checked with two keyed runs: one of each payload family.
DETERMINISM = ("sip-sdp-over-tcp-with-rtp.pcap", "diameter-credit-control-tcp-msisdn.pcap",
               "volte-gtpu-ipv6-sip-tcp-segmented-rtp-amr.pcap", "http2-h2c-upgrade-nghttp2.pcap")


def write_key(directory):
    path = os.path.join(directory, "key")
    with open(path, "wb") as f:
        f.write(KEY)
    os.chmod(path, 0o600)
    return path


def anonymize(name, workdir, tag="run"):
    """Runs the full profile on one capture; returns the result with the engine's view of both files."""
    res = corpus.Result()
    res.name = name
    res.source = e2e.shared_capture(name)
    d = os.path.join(workdir, "%s.%s.d" % (name, tag))
    os.mkdir(d)
    res.output = os.path.join(d, "out" + os.path.splitext(name)[1])
    res.map = os.path.join(d, "map.json")
    res.report = os.path.join(d, "report.json")
    write_key(d)
    # Names relative to the run's directory, so that two runs' reports name the same files.
    res.proc = e2e.run(["--no-progress", "--rules", FULL, "--unsupported-payload-policy", "keep", "--paranoid",
                        "--key-file", "key", "--map-out", "map.json", "--report", "report.json",
                        "-r", res.source, "-w", os.path.basename(res.output)], cwd=d, timeout=1200)
    res.audit = None
    res.before = res.after = res.bad_checksums = None
    if tag == "run":
        res.before = corpus.engine_view(res.source)
        if res.proc.returncode == 0 and os.path.exists(res.output):
            res.after = corpus.engine_view(res.output)
            res.bad_checksums = (corpus.bad_checksum_frames(res.source), corpus.bad_checksum_frames(res.output))
            res.audit = e2e.run(["--no-progress", "--audit-leaks", res.map, res.output], cwd=d)
    return res


def findings_of(res):
    if isinstance(res, Exception):
        return ["run or inspection failed: %r" % (res,)]
    stderr = res.proc.stderr
    findings = []
    if any(mark in stderr for mark in corpus.SANITIZER_MARKS):
        findings.append("sanitizer report:\n" + stderr[-4000:])
    if res.proc.returncode != 0:
        findings.append("status %d:\n%s" % (res.proc.returncode, stderr[-3000:]))
        if os.path.exists(res.output):
            findings.append("a failed run left its output capture behind")
        return findings
    if res.after is None:
        return findings + ["no output capture"]
    frames_in, malformed_in, _ = res.before
    frames_out, malformed_out, _ = res.after
    if frames_in != frames_out:
        findings.append("packets differ: %d in, %d out" % (len(frames_in), len(frames_out)))
    new_malformed = sorted(malformed_out - malformed_in)
    if new_malformed:
        findings.append("malformed in the output only: frames %s" % new_malformed[:20])
    before, after = res.bad_checksums
    broken = sorted(after - before)
    if broken:
        findings.append("checksums broken by the rewrite: frames %s" % broken[:20])
    if res.audit.returncode != 0:
        findings.append("byte audit status %d:\n%s" % (res.audit.returncode, res.audit.stderr[-3000:]))
    return findings


def read(path):
    with open(path, "rb") as f:
        return f.read()


class FullProfile(unittest.TestCase):
    def test_full_json_is_the_generated_union(self):
        proc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "make_full_profile.py"), "--check"],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)


class FullProfileCorpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names = corpus.captures()
        cls.results = {}
        if not cls.names:
            return
        e2e.binary()
        if shutil.which("tshark") is None:
            raise unittest.SkipTest("tshark is not installed")
        corpus.walked_address_fields()
        cls.workdir = e2e.TempDir()
        cls.results = corpus.run_parallel(cls.names, anonymize, cls.workdir.path)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "workdir", None):
            cls.workdir.cleanup()

    def test_every_capture(self):
        if not self.names:
            self.skipTest("shared captures are not available")
        for name in self.names:
            with self.subTest(capture=name):
                res = self.results[name]
                findings = findings_of(res)
                if name in KNOWN_FAIL_CLOSED and not isinstance(res, Exception):
                    status, code, reason = KNOWN_FAIL_CLOSED[name]
                    self.assertNotEqual(findings, [], "passes now: remove it from KNOWN_FAIL_CLOSED")
                    self.assertEqual(res.proc.returncode, status, "\n".join(findings))
                    self.assertIn("(%s)" % code, res.proc.stderr)
                    self.assertFalse(os.path.exists(res.output), "a failed run left its output capture behind")
                    self.assertFalse(any(m in res.proc.stderr for m in corpus.SANITIZER_MARKS), res.proc.stderr[-4000:])
                    self.skipTest("fails closed: " + reason)
                self.assertEqual(findings, [], "\n".join(findings))

    def test_same_key_same_bytes(self):
        names = [n for n in DETERMINISM if n in self.names]
        if not names:
            self.skipTest("shared captures are not available")
        for name in names:
            with self.subTest(capture=name):
                first = self.results[name]
                self.assertNotIsInstance(first, Exception)
                again = anonymize(name, self.workdir.path, tag="again")
                self.assertEqual(first.proc.returncode, again.proc.returncode, again.proc.stderr[-2000:])
                for attr in ("output", "map", "report"):
                    a, b = getattr(first, attr), getattr(again, attr)
                    self.assertEqual(os.path.exists(a), os.path.exists(b), attr)
                    if os.path.exists(a):
                        self.assertEqual(read(a), read(b), "%s differs between two runs" % attr)


if __name__ == "__main__":
    unittest.main()
