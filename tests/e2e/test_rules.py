"""End-to-end checks of the rules document, the built-in profile, the run report and the diagnostics
stream as the binary uses them."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

REPORT_MEMBERS = [
    "input_path", "output_path", "rules_path", "rules_loaded", "packets_seen", "packets_written",
    "packets_dropped", "packets_modified", "packets_sliced", "payload_bytes_removed",
    "packets_zeroed_after_boundary", "payload_boundary_unknown_packets", "packets_validated",
    "validation_failures", "fields_modified", "forced_payload_rewrites", "leak_matches_found", "leak_packets",
    "fields_walked", "ipv4_fields_modified", "mac_fields_modified", "checksum_repairs", "uncovered_field_hits",
    "packets_with_tree", "diagnostics_total", "diagnostics_warning", "diagnostics_error", "diagnostics_fatal",
    "unsupported_payload_policy", "snaplen_bytes", "adaptive_snaplen", "validate_enabled",
    "verify_leaks_enabled", "coverage_scan_enabled",
]


def read_pairs(path):
    with open(path) as f:
        return json.load(f, object_pairs_hook=lambda pairs: pairs)


class RulesCase(unittest.TestCase):
    def setUp(self):
        self.tmp = e2e.temp_dir(self)

    def anonymize(self, name, *extra, cwd=None):
        out = self.tmp.join(name + ".pcapng")
        report = self.tmp.join(name + "-report.json")
        proc = e2e.run(["--no-progress", "-r", e2e.fixture("mixed.pcap"), "-w", out, "--report", report]
                       + list(extra), cwd=cwd or self.tmp.path)
        return proc, out, report

    def test_written_profile_equals_the_built_in_one(self):
        path = self.tmp.join("default.json")
        proc = e2e.run(["--write-default-rules", path])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(path, "rb") as f:
            text = f.read()
        self.assertEqual(len(text), 26735)
        self.assertEqual(text.count(b"\n"), 1037)
        self.assertTrue(text.endswith(b"}"))

        builtin, builtin_out, builtin_report = self.anonymize("builtin")
        self.assertEqual(builtin.returncode, 0, builtin.stderr)
        from_file, file_out, file_report = self.anonymize("fromfile", "--rules", path)
        self.assertEqual(from_file.returncode, 0, from_file.stderr)
        with open(builtin_out, "rb") as a, open(file_out, "rb") as b:
            self.assertEqual(a.read(), b.read())

        members = read_pairs(builtin_report)
        self.assertEqual([k for k, _ in members], REPORT_MEMBERS)
        report = dict(members)
        self.assertIsNone(report["rules_path"])
        self.assertEqual(report["rules_loaded"], 78)
        self.assertEqual(report["packets_dropped"], 0)
        self.assertEqual(report["unsupported_payload_policy"], "adaptive-truncate")
        self.assertEqual(report["snaplen_bytes"], 0)
        self.assertIs(report["adaptive_snaplen"], True)
        for switch in ("validate_enabled", "verify_leaks_enabled", "coverage_scan_enabled"):
            self.assertIs(report[switch], False)
        self.assertEqual(dict(read_pairs(file_report))["rules_path"], path)

    def test_rules_file_in_current_directory_is_used(self):
        e2e.write_rules(self.tmp.path, {"rule_sets": []}, name="pktveil-rules.json")
        proc, _, report = self.anonymize("cwd")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(dict(read_pairs(report))["rules_loaded"], 0)

    def test_broken_rules_leave_no_report_and_one_fatal_diagnostic(self):
        rules = e2e.write_rules(self.tmp.path, {"rule_sets": [{"rules": [
            {"id": "bad", "match": {"kind": "field_exact", "value": "ip.src"},
             "transform": {"kind": "encrypt"}}]}]})
        diag = self.tmp.join("diag.jsonl")
        proc, out, report = self.anonymize("broken", "--rules", rules, "--diagnostics-out", diag)
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(report))
        with open(diag) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1)
        record = json.loads(lines[0], object_pairs_hook=lambda pairs: pairs)
        self.assertEqual(record, [("severity", "fatal"), ("code", "RULE_UNSUPPORTED_TRANSFORM"),
                                  ("packet_number", 0), ("field", "bad"), ("span_start", -1),
                                  ("span_length", -1),
                                  ("message", "Enabled rule uses an unsupported transform.kind.")])
        # The console still gets the one plain line, without log decoration.
        self.assertIn("pktveil: bad: Enabled rule uses an unsupported transform.kind. (RULE_UNSUPPORTED_TRANSFORM)\n",
                      proc.stderr)
        self.assertNotIn("WARNING", proc.stderr)

    def test_fatal_rules_finding_is_printed_or_also_copied_to_stdout(self):
        rules = e2e.write_rules(self.tmp.path, {"sip_header_rules": [{"name": "Via", "field": "sip.Via",
                                                                      "handler": "drop"}],
                                                "rule_sets": []})
        line = "pktveil: sip_header_rules entry uses an unsupported handler. (RULES_INVALID_SIP_HEADER_HANDLER)\n"
        proc, _, _ = self.anonymize("logged", "--rules", rules)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(line, proc.stderr)
        self.assertEqual(proc.stdout, "")

        proc, _, _ = self.anonymize("safe", "--rules", rules, "--safe-diagnostics", "--overwrite")
        self.assertEqual(proc.returncode, 1)
        self.assertIn(line, proc.stderr)
        record = json.loads(proc.stdout.splitlines()[0])
        self.assertEqual(record["code"], "RULES_INVALID_SIP_HEADER_HANDLER")
        self.assertEqual(record["severity"], "fatal")


if __name__ == "__main__":
    unittest.main()
