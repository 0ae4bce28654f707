"""Outputs that never lie: one table of runs that used to lose data, report failure as success or say
nothing useful, each with the status, the console line and the files it must leave.

Full disks are real: a small tmpfs mounted in a private mount namespace (unshare), skipped where the
machine allows no such namespace. Interruptions are real signals sent to a running process."""

import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

QUIC = "pcapng-decryption-secrets-quic-http3.pcapng"
IMS = "ims-registration-diameter-cx-rx-gx-s1ap.pcapng"
SHARED_DIAMETER = "diameter-gx-gy-s6a-sctp-fragmented.pcapng"


def listing(path):
    return sorted(os.listdir(path))


def write(path, data):
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def repeated_pcap(src, path, times):
    """A pcap holding the records of `src` `times` over: long enough to be interrupted mid-run."""
    data = read(src)
    header, records = data[:24], data[24:]
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    assert struct.unpack(endian + "I", data[:4])[0] in (0xA1B2C3D4, 0xA1B23C4D)
    write(path, header + records * times)
    return path


def namespace_prefix():
    """The command that gives a private mount namespace, or None when this machine allows none."""
    probe_dir = e2e.TempDir()
    try:
        for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
            if shutil.which(prefix[0]) is None:
                return None
            probe = subprocess.run(prefix + ["sh", "-c", 'mount -t tmpfs -o size=16k tmpfs "$0"', probe_dir.path],
                                   capture_output=True)
            if probe.returncode == 0:
                return prefix
        return None
    finally:
        probe_dir.cleanup()


class FullDisk:
    """Runs pktveil with `directory` a tmpfs of `size` bytes (pre-filled with `fill` bytes) inside a
    private mount namespace; the files left there are listed before the namespace goes away."""
    SCRIPT = ('mount -t tmpfs -o size="$1" tmpfs "$0" || exit 97; '
              'if [ -n "$3" ]; then printf old > "$0/$3"; fi; '
              'if [ "$2" -gt 0 ]; then head -c "$2" /dev/zero > "$0/filler" 2>/dev/null; fi; '
              'shift 3; "$@"; status=$?; '
              'echo "@@status=$status"; for f in "$0"/* "$0"/.[!.]*; do [ -e "$f" ] && '
              'echo "@@file=$(basename "$f") $(wc -c < "$f")"; done; exit 0')

    def __init__(self, prefix, directory):
        self.prefix = prefix
        self.directory = directory

    def run(self, args, size, fill=0, old_file=""):
        cmd = self.prefix + ["sh", "-c", self.SCRIPT, self.directory, str(size), str(fill), old_file,
                             e2e.binary(), "--no-progress"] + args
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        status = None
        files = {}
        for line in proc.stdout.splitlines():
            if line.startswith("@@status="):
                status = int(line.split("=", 1)[1])
            elif line.startswith("@@file="):
                name, size_text = line[len("@@file="):].rsplit(" ", 1)
                files[name] = int(size_text)
        files.pop("filler", None)
        return status, proc.stderr, files


class OutputsCase(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)
        self.rules = e2e.write_rules(self.tmp.path)
        self.mixed = e2e.fixture("mixed.pcap")

    def pktveil(self, *args, cwd=None):
        return e2e.run(["--no-progress"] + list(args), cwd=cwd or self.tmp.path)

    def assert_run(self, proc, status, console, case):
        self.assertEqual(proc.returncode, status, "%s:\n%s" % (case, proc.stderr))
        for line in console:
            self.assertIn(line, proc.stderr, case)
        # Console lines of the tool carry no log decoration.
        self.assertNotIn("[Main WARNING]", proc.stderr, case)


class FullDiskAndInterruptions(OutputsCase):
    """Case 1 (full disk), 3 (SIGINT, SIGTERM) and 4 (--overwrite on a failing run)."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = namespace_prefix()

    def test_full_disk_fails_the_run_and_leaves_only_the_earlier_file(self):
        if self.prefix is None:
            self.skipTest("no private mount namespace for a small tmpfs on this machine")
        disk = self.tmp.join("disk")
        os.mkdir(disk)
        many = e2e.fixture("many.pcap")
        out = os.path.join(disk, "out.pcapng")
        cases = [
            # (name, args, tmpfs size, pre-filled bytes, console lines)
            ("capture larger than the disk", ["--overwrite", "--unsupported-payload-policy", "keep",
                                              "--rules", self.rules, "-r", many, "-w", out],
             16384, 0, ["pktveil: Failed to write output packet ", ": No space left on device\n"]),
            ("full when the capture is closed", ["--overwrite", "--rules", self.rules, "-r", self.mixed, "-w", out],
             8192, 8192, ['pktveil: Not all the packets could be written to the file "%s" because there is no '
                          'space left on the file system.\n' % out]),
            ("mapping report larger than the disk", ["--overwrite", "--unsupported-payload-policy", "keep",
                                                     "-r", many, "-w", self.tmp.join("never.pcapng"),
                                                     "--map-out", os.path.join(disk, "map.json")],
             4096, 0, ["pktveil: Failed to write reverse-map output. (MAP_WRITE_FAILED)\n"]),
            ("run report on a full disk", ["--overwrite", "--rules", self.rules, "-r", self.mixed,
                                           "-w", self.tmp.join("never.pcapng"),
                                           "--report", os.path.join(disk, "report.json")],
             4096, 4096, ['pktveil: An error occurred while writing to the file "%s": No space left on device.\n'
                          % os.path.join(disk, "report.json")]),
        ]
        for name, args, size, fill, console in cases:
            with self.subTest(name):
                status, stderr, files = FullDisk(self.prefix, disk).run(
                    args, size, fill, old_file="out.pcapng")
                self.assertEqual(status, 15, stderr)
                for line in console:
                    self.assertIn(line, stderr)
                self.assertNotIn("pktveil: summary:", stderr)
                # The earlier output is there untouched; no temporary, no partial report.
                self.assertEqual(files, {"out.pcapng": 3}, stderr)
                self.assertFalse(os.path.exists(self.tmp.join("never.pcapng")))

    def test_signals_remove_unfinished_outputs(self):
        long_input = repeated_pcap(e2e.fixture("many.pcap"), self.tmp.join("long.pcap"), 60)
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=sig.name):
                work = self.tmp.join(sig.name)
                os.mkdir(work)
                out = write(os.path.join(work, "out.pcapng"), b"earlier")
                args = [e2e.binary(), "--no-progress", "--overwrite", "--rules", self.rules, "-r", long_input,
                        "-w", out, "--map-out", os.path.join(work, "map.json"),
                        "--report", os.path.join(work, "report.json"),
                        "--diagnostics-out", os.path.join(work, "diag.jsonl")]
                # The signal must reach the tool with its default disposition, however the tests run.
                proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
                deadline = time.time() + 120
                while time.time() < deadline and proc.poll() is None:
                    if any(n.startswith(".out.pcapng.tmp-") for n in os.listdir(work)):
                        break
                    time.sleep(0.05)
                time.sleep(0.3)   # well inside the packet loop
                self.assertIsNone(proc.poll(), "the run ended before it could be interrupted")
                proc.send_signal(sig)
                _, stderr = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, status, stderr)
                self.assertIn("pktveil: interrupted; unfinished outputs removed.\n", stderr)
                self.assertEqual(listing(work), ["diag.jsonl", "out.pcapng"])
                self.assertEqual(read(out), b"earlier")

    def test_overwrite_keeps_the_earlier_output_when_the_run_fails(self):
        out = write(self.tmp.join("out.pcapng"), b"a good earlier output")
        report = write(self.tmp.join("report.json"), "{}")
        proc = self.pktveil("--overwrite", "--rules", self.rules, "--report", report,
                            "-r", e2e.fixture("truncated.pcap"), "-w", out)
        self.assert_run(proc, 3, ["appears to have been cut short in the middle of a packet."], "truncated")
        self.assertEqual(read(out), b"a good earlier output")
        self.assertEqual(read(report), b"{}")
        self.assertEqual(listing(self.tmp.path), ["out.pcapng", "report.json", "rules.json"])


class PathsThatWouldDestroyFiles(OutputsCase):
    """Case 2: no output may replace an input or another output, nor an existing file unasked."""

    def test_conflicting_and_existing_paths_are_refused_before_anything_is_written(self):
        src = shutil.copy(self.mixed, self.tmp.join("in.pcap"))
        out = self.tmp.join("out.pcapng")
        existing = write(self.tmp.join("existing.json"), "{}")
        params = write(self.tmp.join("params.txt"), "# none\n")
        key = write(self.tmp.join("secret.key"), b"k" * 32)
        os.chmod(key, 0o600)
        cases = [
            ("report names the input", ["--report", src],
             "the input capture and --report name the same file (%s). Choose a different path for --report." % src),
            ("map names the input", ["--map-out", src], "the input capture and --map-out name the same file"),
            ("map names the output", ["--map-out", out], "the output capture and --map-out name the same file"),
            ("report and map alike", ["--map-out", self.tmp.join("m.json"), "--report", self.tmp.join("m.json")],
             "--map-out and --report name the same file"),
            ("same file through another spelling", ["--report", self.tmp.join(".", "out.pcapng")],
             "the output capture and --report name the same file"),
            ("diagnostics over the rules", ["--diagnostics-out", self.rules],
             "--rules and --diagnostics-out name the same file"),
            ("params output over the params", ["--params", params, "--params-anon-out", params],
             "--params and --params-anon-out name the same file"),
            ("report over the key file", ["--key-file", key, "--report", key],
             "--key-file and --report name the same file"),
            ("existing report", ["--report", existing],
             "Output path already exists: %s. Choose a different output path or pass --overwrite." % existing),
            ("existing map", ["--map-out", existing], "Output path already exists: %s." % existing),
        ]
        before = {name: read(self.tmp.join(name)) for name in listing(self.tmp.path)}
        for name, extra, message in cases:
            with self.subTest(name):
                # Only an existing file is refused for want of --overwrite; no other conflict yields to it.
                overwrite = [] if name.startswith("existing") else ["--overwrite"]
                proc = self.pktveil(*overwrite, "--rules", self.rules, "-r", src, "-w", out, *extra)
                self.assert_run(proc, 1, ["pktveil: " + message], name)
                self.assertEqual({n: read(self.tmp.join(n)) for n in listing(self.tmp.path)}, before)

        # A key file the rules name is an input as well.
        keyed_rules = e2e.write_rules(self.tmp.path, {"transform_policy": {"key_file": key}, "rule_sets": []},
                                      name="keyed.json")
        before["keyed.json"] = read(keyed_rules)
        proc = self.pktveil("--overwrite", "--rules", keyed_rules, "-r", src, "-w", out, "--map-out", key)
        self.assert_run(proc, 1, ["pktveil: --key-file and --map-out name the same file"], "map over the rules' key")
        self.assertEqual({n: read(self.tmp.join(n)) for n in listing(self.tmp.path)}, before)

        # With --overwrite an existing report is replaced, once the run has succeeded.
        proc = self.pktveil("--overwrite", "--rules", self.rules, "-r", src, "-w", out, "--report", existing)
        self.assert_run(proc, 0, [], "overwrite")
        self.assertEqual(json.loads(read(existing))["packets_seen"], 12)


class ConsoleLines(OutputsCase):
    """Case 5: a failing run says why on the console, in one plain line, even when everything else goes
    to the diagnostics file."""

    def test_failures_print_one_plain_line(self):
        bad_rules = e2e.write_rules(self.tmp.path, {"rule_sets": [{"rules": [
            {"id": "bad", "match": {"kind": "field_exact", "value": "ip.src"}, "transform": {"kind": "encrypt"}}]}]},
            name="bad.json")
        cases = [("rules failure", ["--rules", bad_rules, "-r", self.mixed], 1,
                  ["pktveil: bad: Enabled rule uses an unsupported transform.kind. (RULE_UNSUPPORTED_TRANSFORM)\n",
                   "pktveil: hint: fix the rules file"])]
        quic = e2e.shared_capture(QUIC)
        if quic:
            cases.append(("packet-loop failure", ["--unsupported-payload-policy", "keep", "-r", quic], 1,
                          ["pktveil: frame 1: tls.handshake.extensions_server_name: Field bytes are not in the "
                           "packet's own data and cannot be patched in place. (SPAN_UNPATCHABLE)\n",
                           "pktveil: hint: the value cannot be rewritten where it lies; without "
                           "--unsupported-payload-policy keep, payload slicing removes such bytes"]))
        for name, args, status, console in cases:
            with self.subTest(name):
                diag = self.tmp.join(name + ".jsonl")
                out = self.tmp.join(name + ".pcapng")
                proc = self.pktveil("--diagnostics-out", diag, *args, "-w", out)
                self.assert_run(proc, status, console, name)
                self.assertFalse(os.path.exists(out))
                self.assertGreater(os.path.getsize(diag), 0)


class InputsThatAreNotCaptures(OutputsCase):
    """Case 6, with the capture-file failure sentences: every unusable input or output names the file
    in a full sentence and ends with the documented status."""

    def test_unusable_files_give_the_sentence_and_the_status(self):
        text = write(self.tmp.join("notes.txt"), "hello\n")
        cut_pcapng = write(self.tmp.join("cut.pcapng"), read(e2e.fixture("two_interfaces.pcapng"))[:20])
        cut_pcap = write(self.tmp.join("cut.pcap"), read(self.mixed)[:10])
        empty = write(self.tmp.join("empty.pcap"), b"")
        json_file = write(self.tmp.join("data.json"), '{"a": 1}\n')
        truncated = e2e.fixture("truncated.pcap")
        missing = self.tmp.join("missing.pcap")
        directory = self.tmp.join("adir")
        os.mkdir(directory)
        out = self.tmp.join("out.pcapng")
        cases = [
            # (name, input, output, status, sentence)
            ("text file", text, out, 9, 'The file "%s" isn\'t a capture file in a format pktveil understands.' % text),
            ("JSON document", json_file, out, 9, 'The file "%s" isn\'t a capture file in a format pktveil '
                                                 'understands.' % json_file),
            ("pcapng cut in its header", cut_pcapng, out, 9,
             'The file "%s" appears to have been cut short in the middle of a packet or other data.' % cut_pcapng),
            ("pcap cut in its header", cut_pcap, out, 9,
             'The file "%s" appears to have been cut short in the middle of a packet or other data.' % cut_pcap),
            ("empty file", empty, out, 9,
             'The file "%s" contains no packets or other records; there is nothing to anonymize.' % empty),
            ("truncated capture", truncated, out, 3,
             'The file "%s" appears to have been cut short in the middle of a packet.' % truncated),
            ("missing input", missing, out, 9, 'The file "%s" doesn\'t exist.' % missing),
            ("directory as input", directory, out, 9,
             'The file "%s" is a "special file" or socket or other non-regular file.' % directory),
            ("output in a missing directory", self.mixed, self.tmp.join("nodir", "out.pcapng"), 9,
             'The path to the file "%s" doesn\'t exist.' % self.tmp.join("nodir", "out.pcapng")),
            ("output is a directory", self.mixed, directory, 9, '"%s" is a directory (folder), not a file.' % directory),
            ("report in a missing directory", self.mixed, out, 9,
             'The path to the file "%s" doesn\'t exist.' % self.tmp.join("nodir", "report.json"),
             "--report", self.tmp.join("nodir", "report.json")),
            ("mapping report is a directory", self.mixed, out, 9, '"%s" is a directory (folder), not a file.' % directory,
             "--map-out", directory),
            ("diagnostics in a missing directory", self.mixed, out, 9,
             'The path to the file "%s" doesn\'t exist.' % self.tmp.join("nodir", "d.jsonl"),
             "--diagnostics-out", self.tmp.join("nodir", "d.jsonl")),
        ]
        for name, src, dst, status, sentence, *extra in cases:
            with self.subTest(name):
                proc = self.pktveil("--overwrite", "--rules", self.rules, "-r", src, "-w", dst, *extra)
                self.assert_run(proc, status, ["pktveil: " + sentence + "\n"], name)
                self.assertFalse(os.path.exists(out))
                self.assertNotIn("summary", proc.stderr)
                self.assertEqual([n for n in listing(self.tmp.path) if n.startswith(".")], [])


class UnpatchableValuesThatAreNotWritten(OutputsCase):
    """Case 7: a value that cannot be rewritten in place stops the run only if the output would hold
    it; the default payload slicing removes the bytes that carry these."""

    def test_real_captures_pass_sliced_and_fail_closed_whole(self):
        # The IMS capture used to belong here too: its values in SCTP pieces are now written in every piece.
        names = [n for n in (QUIC,) if e2e.shared_capture(n)]
        if not names:
            self.skipTest("shared captures are not available")
        for name in names:
            src = e2e.shared_capture(name)
            with self.subTest(capture=name):
                out = self.tmp.join("sliced-" + name)
                diag = self.tmp.join(name + ".jsonl")
                proc = self.pktveil("--debug-spans", "--diagnostics-out", diag, "-r", src, "-w", out)
                self.assert_run(proc, 0, ["pktveil: summary: unpatchable_values_sliced="], name)
                self.assertEqual(len(e2e.read_capture(out).packets()), len(e2e.read_capture(src).packets()))
                with open(diag) as f:
                    codes = [json.loads(line)["code"] for line in f]
                self.assertIn("SPAN_UNPATCHABLE_SLICED", codes)
                self.assertNotIn("SPAN_UNPATCHABLE", codes)

                kept = self.tmp.join("kept-" + name)
                proc = self.pktveil("--unsupported-payload-policy", "keep", "-r", src, "-w", kept)
                self.assert_run(proc, 1, ["(SPAN_UNPATCHABLE)\n"], name + " keep")
                self.assertFalse(os.path.exists(kept))


class RulesThatMeanSomethingElse(OutputsCase):
    """Case 8: a rules file that says something other than its author meant is refused."""

    def test_rules_documents(self):
        good = {"rule_sets": [{"rules": [{"id": "dns", "match": {"kind": "field_exact", "value": "dns.qry.name"},
                                          "transform": {"kind": "shape_preserving_hostname"}}]}]}
        text = json.dumps(good)
        misspelt = json.loads(text)
        misspelt["rule_sets"][0]["rules"][0]["match"]["value"] = "dns.qry.nam"
        optional = json.loads(json.dumps(misspelt))
        optional["rule_sets"][0]["rules"][0]["optional"] = True
        fifo = self.tmp.join("rules.fifo")
        os.mkfifo(fifo)
        cases = [
            ("misspelt field", write(self.tmp.join("misspelt.json"), json.dumps(misspelt)), 1,
             ['pktveil: rule dns: Rule matches field_exact "dns.qry.nam", a field the dissection engine does '
              'not register. (RULE_FIELD_UNKNOWN)\n', "(RULES_UNKNOWN_FIELDS)"]),
            ("misspelt field marked optional", write(self.tmp.join("optional.json"), json.dumps(optional)), 0,
             ["pktveil: rule dns: Rule matches field_exact \"dns.qry.nam\""]),
            ("trailing comma", write(self.tmp.join("comma.json"), text + ","), 1,
             ["pktveil: Failed to parse rules JSON file. (RULES_PARSE_FAILED)\n"]),
            ("two documents", write(self.tmp.join("two.json"), text + text), 1,
             ["pktveil: Failed to parse rules JSON file. (RULES_PARSE_FAILED)\n"]),
            ("comma before a closing bracket", write(self.tmp.join("inner.json"), text[:-2] + ",]}"), 1,
             ["(RULES_PARSE_FAILED)"]),
            ("a pipe as rules file", fifo, 1, ["pktveil: Failed to read rules JSON file. (RULES_OPEN_FAILED)\n"]),
            ("the same document, well formed", write(self.tmp.join("good.json"), text), 0, []),
        ]
        for k, (name, rules, status, console) in enumerate(cases):
            with self.subTest(name):
                out = self.tmp.join("out-%d.pcapng" % k)
                proc = e2e.run(["--no-progress", "--rules", rules, "-r", self.mixed, "-w", out],
                               cwd=self.tmp.path, timeout=120)
                self.assert_run(proc, status, console, name)
                self.assertEqual(os.path.exists(out), status == 0)


class OutputFormat(OutputsCase):
    """Case 9: a name ending in .pcapng gets pcapng; any other keeps the input's format."""

    def test_format_follows_the_name(self):
        cases = [("out.pcapng", "pcapng"), ("OUT.PCAPNG", "pcapng"), ("out.pcap", "pcap"), ("out.cap", "pcap")]
        for name, fmt in cases:
            with self.subTest(name):
                out = self.tmp.join(name)
                proc = self.pktveil("--rules", self.rules, "-r", self.mixed, "-w", out)
                self.assert_run(proc, 0, [], name)
                capture = e2e.read_capture(out)
                self.assertEqual(capture.format, fmt)
                self.assertEqual(len(capture.packets()), 12)


if __name__ == "__main__":
    unittest.main()
