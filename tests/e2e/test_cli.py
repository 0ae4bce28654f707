#!/usr/bin/python3
"""End-to-end checks of the command line and the batch modes: help, usage after errors, exit
statuses, and whole directories anonymized by --batch and --batch-coherent."""

import json
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

USAGE_HEAD = ("\nUsage: pktveil [options] <input> [output]\n"
              "       pktveil -r <input> [-w <output>] [options]\n")
USAGE_TAIL = ("  -h, --help                    Display this help and exit\n"
              "  -v, --version                 Display version info and exit\n"
              "\n"
              "Built-in behavior: L2-L4 plus DHCP/DNS basics, safe HTTP/HTTP2/TLS host/name anonymization,\n"
              "and adaptive boundary packet slicing by default.\n"
              "Deeper application-layer anonymization still requires an external rules file.\n")


_PIPELINE = None


def require_pipeline(test):
    """Skips a test that needs real runs while the build still refuses them."""
    global _PIPELINE
    if _PIPELINE is None:
        d = e2e.temp_dir(test)
        proc = e2e.run(["--no-progress", e2e.fixture("mixed.pcap"), d.join("probe.pcapng")])
        _PIPELINE = "not available in this build" not in proc.stderr
    if not _PIPELINE:
        test.skipTest("single runs are not available in this build yet")


class HelpAndErrors(unittest.TestCase):
    def test_help_on_stdout(self):
        for flag in ("-h", "--help"):
            proc = e2e.run([flag, "--bogus"])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertIn("Anonymize captures while preserving protocol structure.", proc.stdout)
            self.assertIn(USAGE_HEAD, proc.stdout)
            self.assertTrue(proc.stdout.endswith(USAGE_TAIL))
            self.assertEqual(proc.stderr, "")

    def test_version(self):
        proc = e2e.run(["-v"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("Pktveil", proc.stdout)

    def test_errors_print_message_then_usage(self):
        cases = [
            ([], "pktveil: missing input path."),
            (["--bogus", "-h"], "pktveil: unknown option '--bogus'."),
            (["a", "b", "c"], "pktveil: expected exactly two positional arguments, got more than two."),
            (["--snaplen", "0", "in.pcap"], "pktveil: --snaplen requires a positive 32-bit byte count."),
            (["-r"], "pktveil: -r requires a path."),
            (["--recursive"], "pktveil: --recursive requires --batch."),
            (["--explain-defaults", "-r", "x"], "pktveil: --explain-defaults does not take input/output arguments."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = e2e.run(args)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stdout, "")
                self.assertTrue(proc.stderr.startswith(message + "\n" + USAGE_HEAD), proc.stderr)
                self.assertTrue(proc.stderr.endswith(USAGE_TAIL))

    def test_batch_conflicts_print_no_usage(self):
        cases = [
            (["--batch", "--map-out", "m.json"],
             "pktveil: batch mode does not support --map-out, --report, or --diagnostics-out."),
            (["--batch-coherent", "--pdml"], "pktveil: --batch-coherent does not support --pdml."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = e2e.run(args)
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(proc.stderr, message + "\n")

    def test_write_default_rules_ignores_input_and_output(self):
        d = e2e.temp_dir(self)
        path = d.join("rules.json")
        proc = e2e.run(["--write-default-rules", path, "-r", d.join("none.pcap"), "-w", d.join("o.pcapng")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path) as f:
            json.load(f)
        self.assertFalse(os.path.exists(d.join("o.pcapng")))
        proc = e2e.run(["--write-default-rules", d.join("missing-dir", "rules.json")])
        self.assertEqual(proc.returncode, 1)

    def test_explain_defaults_wins_over_write_rules(self):
        d = e2e.temp_dir(self)
        proc = e2e.run(["--explain-defaults", "--write-default-rules", d.join("r.json")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotEqual(proc.stdout, "")
        self.assertFalse(os.path.exists(d.join("r.json")))

    def test_refused_pipe_input_waits_for_no_writer(self):
        # A refusal before the input is opened ends the run at once, even when the input is a pipe that
        # nobody writes to.
        d = e2e.temp_dir(self)
        pipe = d.join("in.pcap")
        os.mkfifo(pipe)
        proc = e2e.run(["--no-progress", "--report", pipe, pipe, d.join("out.pcapng")], timeout=60)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertIn("the input capture and --report name the same file", proc.stderr)
        self.assertEqual(sorted(os.listdir(d.path)), ["in.pcap"])

    def test_missing_input_file_is_status_9(self):
        require_pipeline(self)
        d = e2e.temp_dir(self)
        proc = e2e.run(["--no-progress", d.join("absent.pcap")])
        self.assertEqual(proc.returncode, 9, proc.stderr)


class ProgressLines(unittest.TestCase):
    def test_log_lines_off_a_terminal(self):
        require_pipeline(self)
        d = e2e.temp_dir(self)
        proc = e2e.run([e2e.fixture("many.pcap"), d.join("out.pcapng")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = [line for line in proc.stderr.splitlines() if line.startswith("[pktveil] anonymize")]
        self.assertEqual(lines[0], "[pktveil] anonymize started")
        self.assertEqual(lines[-1], "[pktveil] anonymize done: done")
        percents = [int(line.split()[2].rstrip("%")) for line in lines[1:-1]]
        self.assertEqual(percents, sorted(set(percents)))
        self.assertTrue(all(p % 10 == 0 for p in percents), lines)
        self.assertGreaterEqual(len(percents), 5, lines)

        quiet = e2e.run(["--no-progress", "--overwrite", e2e.fixture("many.pcap"), d.join("out.pcapng")])
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertNotIn("[pktveil]", quiet.stderr)

    def test_failed_run_ends_with_stopped(self):
        require_pipeline(self)
        d = e2e.temp_dir(self)
        proc = e2e.run([e2e.fixture("truncated.pcap"), d.join("out.pcapng")])
        self.assertEqual(proc.returncode, 3, proc.stderr)
        lines = [line for line in proc.stderr.splitlines() if line.startswith("[pktveil] ")]
        self.assertEqual(lines[-1], "[pktveil] anonymize done: stopped")


class EmptyBatch(unittest.TestCase):
    def test_batch_with_nothing_to_do(self):
        d = e2e.temp_dir(self)
        for mode, text in (("--batch", "batch mode"), ("--batch-coherent", "batch-coherent mode")):
            proc = e2e.run([mode, "--no-progress"], cwd=d.path)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(proc.stdout, "pktveil: %s found no capture files in the current directory.\n" % text)


def batch_dir(test, names):
    """A scratch directory holding a copy of the small mixed capture under each name."""
    d = e2e.temp_dir(test)
    for name in names:
        os.makedirs(os.path.dirname(d.join(name)), exist_ok=True)
        shutil.copy(e2e.fixture("mixed.pcap"), d.join(name))
    with open(d.join("notes.txt"), "w") as f:
        f.write("not a capture\n")
    return d


class BatchModes(unittest.TestCase):
    def setUp(self):
        require_pipeline(self)

    def test_batch_processes_only_captures_and_refuses_existing_outputs(self):
        d = batch_dir(self, ["a.pcap", "A.PCAP", "sub/x.pcap"])
        shutil.copy(e2e.fixture("mixed.pcap"), d.join("old-anon.pcapng"))
        proc = e2e.run(["--batch", "--no-progress"], cwd=d.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "pktveil: batch mode anonymized 1 capture file(s).\n")
        self.assertTrue(os.path.exists(d.join("a-anon.pcapng")))
        self.assertFalse(os.path.exists(d.join("sub", "x-anon.pcapng")))
        self.assertFalse(os.path.exists(d.join("A.PCAP-anon.pcapng")))
        self.assertFalse(os.path.exists(d.join("old-anon-anon.pcapng")))

        again = e2e.run(["--batch", "--no-progress"], cwd=d.path)
        self.assertEqual(again.returncode, 1)
        self.assertIn("output present", again.stderr)
        self.assertIn("batch mode failed for 1 of 1 files.", again.stderr)

    def test_batch_recursive_with_progress(self):
        d = batch_dir(self, ["a.pcap", "sub/x.pcap", "old-anon/y.pcap"])
        proc = e2e.run(["--batch", "--recursive"], cwd=d.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "pktveil: batch mode anonymized 2 capture file(s).\n")
        self.assertIn("[pktveil] batch file 1  %s -> %s\n" % (d.join("a.pcap"), d.join("a-anon.pcapng")),
                      proc.stderr)
        self.assertIn("[pktveil] batch file 2  %s -> %s\n" % (d.join("sub", "x.pcap"),
                                                              d.join("sub", "x-anon.pcapng")), proc.stderr)
        self.assertTrue(os.path.exists(d.join("sub", "x-anon.pcapng")))
        self.assertFalse(os.path.exists(d.join("old-anon", "y-anon.pcapng")))

    def test_coherent_order_and_shared_mapping(self):
        d = batch_dir(self, ["z.pcap", "a.pcap", "sub/x.pcap", "old-anon/y.pcap"])
        proc = e2e.run(["--batch-coherent", "--recursive"], cwd=d.path)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, "pktveil: batch-coherent mode anonymized 3 capture file(s).\n")
        lines = [line for line in proc.stderr.splitlines() if line.startswith("[pktveil] batch-coherent file")]
        expected = [("a.pcap", "a-anon.pcapng"), ("sub/x.pcap", "sub/x-anon.pcapng"), ("z.pcap", "z-anon.pcapng")]
        self.assertEqual(lines, ["[pktveil] batch-coherent file %d/3  %s -> %s" % (k + 1, d.join(i), d.join(o))
                                 for k, (i, o) in enumerate(expected)])
        # One mapping context: the same input gives the same output bytes in every file.
        first = e2e.read_capture(d.join("a-anon.pcapng")).packets()
        last = e2e.read_capture(d.join("z-anon.pcapng")).packets()
        self.assertEqual([p.data for p in first], [p.data for p in last])
        original = e2e.read_capture(d.join("a.pcap")).packets()
        self.assertNotEqual([p.data for p in first], [p.data for p in original])

        # A second run without --overwrite touches nothing.
        stamp = os.stat(d.join("a-anon.pcapng")).st_mtime_ns
        again = e2e.run(["--batch-coherent", "--recursive", "--no-progress"], cwd=d.path)
        self.assertEqual(again.returncode, 1)
        self.assertIn("Output path already exists: %s." % d.join("a-anon.pcapng"), again.stderr)
        self.assertEqual(os.stat(d.join("a-anon.pcapng")).st_mtime_ns, stamp)
        replaced = e2e.run(["--batch-coherent", "--recursive", "--no-progress", "--overwrite"], cwd=d.path)
        self.assertEqual(replaced.returncode, 0, replaced.stderr)
        self.assertNotIn("[pktveil]", replaced.stderr)


# Captures of several kinds for the worker-process tests; the truncated one fails (input cut short).
JOBS_FIXTURES = ["mixed.pcap", "names.pcap", "streams.pcap", "tunnels.pcap", "many.pcap",
                 "two_interfaces.pcapng", "metadata_blocks.pcapng", "truncated.pcap"]


def jobs_dir(test):
    """A scratch directory with the fixtures above and one more in a subdirectory."""
    d = e2e.temp_dir(test)
    for name in JOBS_FIXTURES:
        shutil.copy(e2e.fixture(name), d.join(name))
    os.makedirs(d.join("sub"))
    shutil.copy(e2e.fixture("names.pcap"), d.join("sub", "more.pcap"))
    return d


def without_run_details(text, root):
    """Log text without what differs between two runs: paths below the scratch directory, process ids
    and times of log lines."""
    return re.sub(r"\(pktveil:\d+\) [\d:.]+ ", "", text.replace(root, "<dir>"))


class BatchJobs(unittest.TestCase):
    def setUp(self):
        require_pipeline(self)

    def test_two_jobs_write_what_one_job_writes(self):
        one, two = jobs_dir(self), jobs_dir(self)
        seq = e2e.run(["--batch", "--recursive", "--jobs", "1", "--no-progress"], cwd=one.path)
        par = e2e.run(["--batch", "--recursive", "--jobs", "2", "--no-progress"], cwd=two.path)
        self.assertEqual(seq.returncode, 1, seq.stderr)
        self.assertEqual(par.returncode, 1, par.stderr)
        self.assertIn("pktveil: batch mode failed for 1 of 9 files.", par.stderr)
        # Without progress the whole display is the same, warnings in file order included.
        self.assertEqual(seq.stdout, par.stdout)
        self.assertEqual(without_run_details(seq.stderr, one.path), without_run_details(par.stderr, two.path))
        outputs = []
        for name in JOBS_FIXTURES[:-1] + ["sub/more.pcap"]:
            stem = name.rsplit(".", 1)[0]
            outputs.append(stem + "-anon.pcapng")
        for out in outputs:
            with self.subTest(out=out):
                with open(one.join(out), "rb") as a, open(two.join(out), "rb") as b:
                    self.assertEqual(a.read(), b.read())
        # The failed file leaves no output behind.
        self.assertFalse(os.path.exists(two.join("truncated-anon.pcapng")))

    def test_progress_of_two_jobs_is_one_display(self):
        d = jobs_dir(self)
        proc = e2e.run(["--batch", "--recursive", "--jobs", "2"], cwd=d.path)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        lines = proc.stderr.splitlines()
        # Whole lines only, each from this process's display, a child's own messages or the log.
        for line in lines:
            self.assertRegex(line, r"^(\[pktveil\] batch file \d+|pktveil: |The file | \*\* )", line)
        for k in range(1, 10):
            starts = [line for line in lines if line.startswith("[pktveil] batch file %d  " % k)]
            ends = [line for line in lines if line in ("[pktveil] batch file %d done" % k,
                                                      "[pktveil] batch file %d failed" % k)]
            self.assertEqual((len(starts), len(ends)), (1, 1), k)
            self.assertLess(lines.index(starts[0]), lines.index(ends[0]))
        self.assertEqual(sum(line.startswith("pktveil: summary: ") for line in lines), 8)
        self.assertEqual(proc.stdout, "")
        self.assertTrue(lines[-1].endswith("pktveil: batch mode failed for 1 of 9 files."), lines[-1])

    def test_files_sharing_an_output_do_not_race(self):
        # "a.pcap" and "a.pcapng" both map to "a-anon.pcapng": with two jobs the later file still meets
        # the earlier one's output and fails as it does with one job, leaving that output as it was.
        results = []
        for jobs in ("1", "2"):
            d = e2e.temp_dir(self)
            shutil.copy(e2e.fixture("mixed.pcap"), d.join("a.pcap"))
            shutil.copy(e2e.fixture("two_interfaces.pcapng"), d.join("a.pcapng"))
            proc = e2e.run(["--batch", "--jobs", jobs, "--no-progress"], cwd=d.path)
            self.assertEqual(proc.returncode, 1, proc.stderr)
            self.assertEqual(proc.stderr.count("Output path already exists: %s." % d.join("a-anon.pcapng")), 1)
            self.assertIn("pktveil: batch mode failed for 1 of 2 files.", proc.stderr)
            with open(d.join("a-anon.pcapng"), "rb") as f:
                results.append((without_run_details(proc.stderr, d.path), f.read()))
        self.assertEqual(results[0], results[1])

    def test_coherent_batch_stays_sequential(self):
        d = jobs_dir(self)
        proc = e2e.run(["--batch-coherent", "--jobs", "2"], cwd=d.path)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, "pktveil: --batch-coherent runs one file at a time; --jobs above 1 applies "
                                      "to --batch only.\n")
        proc = e2e.run(["--help"])
        self.assertIn("--batch-coherent always runs one file at a time", proc.stdout)


if __name__ == "__main__":
    unittest.main()
