"""Every public capture of the shared set, anonymized with the built-in profile: the run succeeds
without a sanitizer report, the same packets come out in the same order, the engine finds nothing
malformed in the output that it did not find in the input, and no address the profile rewrites
(the address-typed fields the tool walks) survives in the output's decoded address fields.

Skipped when the shared captures are not there. PKTVEIL_CORPUS_JOBS sets how many runs go in
parallel (default 2); PKTVEIL_CORPUS_ONLY (comma-separated file names) narrows the set."""

import concurrent.futures
import functools
import ipaddress
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

CAPTURE_EXTENSIONS = (".pcap", ".pcapng")

# Captures whose run is expected to end with another status than 0: name -> (status, why).
EXPECTED_STATUS = {}

# Captures whose run fails closed for a known, missing capability: name -> (status, diagnostic code the
# run must end on, reason). The failed run writes no output, so nothing leaks. A listed capture that
# passes, or fails any other way, makes the test fail.
KNOWN_FAILURES = {}

# Captures whose output has checksums the rewrite broke: name -> reason.
KNOWN_BAD_CHECKSUMS = {}

MALFORMED_FILTER = "_ws.malformed || (_ws.expert.severity == 0x00800000 && _ws.expert.group == 0x07000000)"

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "SUMMARY: UndefinedBehaviorSanitizer")


def captures():
    root = os.environ.get("PKTVEIL_SHARED_CAPTURES", "")
    if not root or not os.path.isdir(root):
        return []
    only = {n for n in os.environ.get("PKTVEIL_CORPUS_ONLY", "").split(",") if n}
    return sorted(n for n in os.listdir(root)
                  if n.endswith(CAPTURE_EXTENSIONS) and (not only or n in only))


@functools.lru_cache(maxsize=1)
def walked_address_fields():
    """Address-typed fields the tool hands to its rules with the built-in profile, in a fixed order."""
    types = e2e.address_field_types()
    walked = (e2e.PRIMED_FIELDS | e2e.profile_exact_fields()) - e2e.CONSTANT_FIELDS
    return tuple(sorted((name, types[name]) for name in walked if name in types))


def canonical(kind, text):
    if kind == "FT_ETHER":
        return text.lower()
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        return None


def kept_on_purpose(kind, value):
    """Addresses the pseudonyms keep: group MACs, IPv4 unspecified, broadcast, loopback, link-local and
    multicast, IPv6 unspecified, loopback and multicast, and the interface identifiers 0 and 1 under a
    prefix that cannot move."""
    if kind == "FT_ETHER":
        return int(value.split(":")[0], 16) & 1 == 1
    addr = ipaddress.ip_address(value)
    if addr.version == 4:
        return (int(addr) in (0, 0xFFFFFFFF) or addr in ipaddress.ip_network("127.0.0.0/8")
                or addr in ipaddress.ip_network("169.254.0.0/16") or int(addr) >> 28 >= 0xE)
    if addr.is_multicast or int(addr) <= 1:
        return True
    fixed_prefixes = (ipaddress.ip_network("fe80::/64"), ipaddress.ip_network("2001:db8::/64"))
    return (int(addr) & 0xFFFFFFFFFFFFFFFF) <= 1 and any(addr in net for net in fixed_prefixes)


def engine_view(path):
    """(frames, malformed, addresses): per frame (time, wire length, interface); the set of malformed
    frame numbers; {(frame, field, occurrence): (type, address)} for the walked address fields."""
    fields = walked_address_fields()
    cmd = ["tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
           "-E", "aggregator=,", "-e", "frame.time_epoch", "-e", "frame.len", "-e", "frame.interface_id"]
    for name, _ in fields:
        cmd += ["-e", name]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    frames = []
    addresses = {}
    for number, line in enumerate(out.splitlines(), start=1):
        cols = line.split("\t")
        frames.append(tuple(cols[:3]))
        for (name, kind), cell in zip(fields, cols[3:]):
            for k, text in enumerate(t for t in cell.split(",") if t):
                value = canonical(kind, text)
                if value is not None:
                    addresses[(number, name, k)] = (kind, value)
    bad = subprocess.run(["tshark", "-n", "-r", path, "-Y", MALFORMED_FILTER, "-T", "fields", "-e", "frame.number"],
                         capture_output=True, text=True, check=True).stdout
    malformed = {int(n) for n in bad.split()}
    return frames, malformed, addresses


def bad_checksum_frames(path):
    """Frame numbers with a checksum the engine finds wrong (status 0) once it is asked to check them."""
    return {n for n, statuses in e2e.checksum_rows(path).items() if any(v == "0" for _, v in statuses)}


class Result:
    pass


def run_parallel(names, anonymize, workdir):
    """{name: anonymize(name, workdir)} over the captures, PKTVEIL_CORPUS_JOBS at a time (default 2),
    largest first so the long runs do not end up alone at the end; an exception (a tshark or timeout
    failure) is that capture's result only."""
    jobs = max(1, int(os.environ.get("PKTVEIL_CORPUS_JOBS", "2")))
    order = sorted(names, key=lambda n: -os.path.getsize(e2e.shared_capture(n)))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {n: pool.submit(anonymize, n, workdir) for n in order}
        for n, fut in futures.items():
            try:
                results[n] = fut.result()
            except Exception as exc:
                results[n] = exc
    return results


def anonymize_one(name, workdir):
    """Runs the tool on one capture and collects everything the checks need."""
    res = Result()
    res.name = name
    res.source = e2e.shared_capture(name)
    d = os.path.join(workdir, name + ".d")
    os.mkdir(d)
    res.output = os.path.join(d, "out" + os.path.splitext(name)[1])
    map_out = os.path.join(d, "map.json")
    # The built-in profile: the run's directory holds no rules file.
    res.proc = e2e.run(["--no-progress", "--map-out", map_out, "-r", res.source, "-w", res.output], cwd=d,
                       timeout=1200)
    res.before = engine_view(res.source)
    res.after = None
    res.report = None
    res.bad_checksums = None
    if res.proc.returncode == 0 and os.path.exists(res.output):
        res.after = engine_view(res.output)
        res.bad_checksums = (bad_checksum_frames(res.source), bad_checksum_frames(res.output))
        if os.path.exists(map_out):
            with open(map_out) as f:
                res.report = json.load(f)
    return res


class CorpusRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names = captures()
        cls.results = {}
        if not cls.names:
            return
        e2e.binary()
        if shutil.which("tshark") is None:
            raise unittest.SkipTest("tshark is not installed")
        walked_address_fields()
        cls.workdir = e2e.TempDir()
        cls.results = run_parallel(cls.names, anonymize_one, cls.workdir.path)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "workdir", None):
            cls.workdir.cleanup()

    def check(self, res):
        """All checks of one capture; returns the list of findings."""
        if isinstance(res, Exception):
            return ["run or inspection failed: %r" % (res,)]
        findings = []
        stderr = res.proc.stderr
        for mark in SANITIZER_MARKS:
            if mark in stderr:
                findings.append("sanitizer report:\n" + stderr[-4000:])
                break
        status, _ = EXPECTED_STATUS.get(res.name, (0, None))
        if res.proc.returncode != status:
            findings.append("status %d, expected %d:\n%s" % (res.proc.returncode, status, stderr[-4000:]))
        if res.proc.returncode != 0:
            if os.path.exists(res.output):
                findings.append("a failed run left its output capture behind")
            return findings
        if res.after is None:
            findings.append("no output capture")
            return findings

        frames_in, malformed_in, addr_in = res.before
        frames_out, malformed_out, addr_out = res.after
        if frames_in != frames_out:
            diff = next((i for i, (a, b) in enumerate(zip(frames_in, frames_out)) if a != b),
                        min(len(frames_in), len(frames_out)))
            findings.append("packets differ: %d in, %d out; first difference at frame %d"
                            % (len(frames_in), len(frames_out), diff + 1))
        new_malformed = sorted(malformed_out - malformed_in)
        if new_malformed:
            findings.append("malformed in the output only: frames %s" % new_malformed[:20])

        originals = {v for v in addr_in.values() if not kept_on_purpose(*v)}
        unchanged = sorted("frame %d %s[%d] = %s" % (key + (value[1],)) for key, value in addr_out.items()
                           if value in originals and addr_in.get(key) == value)
        if unchanged:
            findings.append("addresses left in place (%d): %s" % (len(unchanged), unchanged[:20]))
        # Elsewhere an original is a leak unless it is also the pseudonym of another address.
        pseudonyms = set()
        for r in (res.report or {}).get("replacements", []):
            if r.get("type") in ("mac", "ipv4", "ipv6"):
                for kind in e2e.ADDRESS_TYPES:
                    pseudonyms.add((kind, canonical(kind, r["anonymized"])))
        leaked = sorted({"%s %s" % value for value in addr_out.values()
                         if value in originals and value not in pseudonyms})
        if leaked:
            findings.append("original addresses decoded from the output: %s" % leaked[:20])
        return findings

    def test_every_capture(self):
        if not self.names:
            self.skipTest("shared captures are not available")
        for name in self.names:
            with self.subTest(capture=name):
                res = self.results[name]
                findings = self.check(res)
                if name in KNOWN_FAILURES and not isinstance(res, Exception):
                    status, code, reason = KNOWN_FAILURES[name]
                    self.assertNotEqual(findings, [], "passes now: remove it from KNOWN_FAILURES")
                    expected = (res.proc.returncode == status and code in res.proc.stderr and len(findings) == 1
                                and findings[0].startswith("status "))
                    self.assertTrue(expected, "fails otherwise than known:\n" + "\n".join(findings))
                    self.skipTest("known: " + reason)
                self.assertEqual(findings, [], "\n".join(findings))

    def test_checksums_of_rewritten_packets(self):
        """A checksum that was right in the input is right in the output."""
        if not self.names:
            self.skipTest("shared captures are not available")
        for name in self.names:
            res = self.results[name]
            if isinstance(res, Exception) or res.bad_checksums is None:
                continue
            with self.subTest(capture=name):
                before, after = res.bad_checksums
                broken = sorted(after - before)[:20]
                if name in KNOWN_BAD_CHECKSUMS:
                    self.assertNotEqual(broken, [], "passes now: remove it from KNOWN_BAD_CHECKSUMS")
                    self.skipTest("known: " + KNOWN_BAD_CHECKSUMS[name])
                self.assertEqual(broken, [], "checksums broken by the rewrite")

if __name__ == "__main__":
    unittest.main()
