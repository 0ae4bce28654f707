"""End-to-end: the fast dissection (no visible tree, only primed items built) gives exactly the output
of the full visible tree (PKTVEIL_VISIBLE_TREE): same capture bytes, mapping report, run report and
diagnostics, on every fixture and every public capture.

The fast tree marks every item hidden and can mark a primed parent generated when a dissector flags a
child that was never built; the dispatch reads the generated flag, so this is checked, not assumed."""

import glob
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pktveil_e2e as e2e  # noqa: E402

CAPTURE_PATTERNS = ("*.pcap", "*.pcapng", "*.cap", "*.ts")

# Run-report members that vary between two runs of the same input.
VOLATILE = re.compile(r'"(elapsed[a-z_]*|duration[a-z_]*|[a-z_]*seconds|[a-z_]*time[a-z_]*)"\s*:\s*[-0-9.e+]+')


def captures():
    found = []
    roots = [os.environ.get("PKTVEIL_FIXTURES", os.path.join(e2e.HERE, "..", "fixtures")),
             os.path.join(e2e.HERE, "..", "..", "examples"),
             os.environ.get("PKTVEIL_SHARED_CAPTURES", "")]
    for root in roots:
        if not root or not os.path.isdir(root):
            continue
        for pattern in CAPTURE_PATTERNS:
            found.extend(sorted(glob.glob(os.path.join(root, pattern))))
    return found


def read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def run_mode(directory, capture, visible):
    out = os.path.join(directory, "out.pcapng")
    args = ["--overwrite", "--no-progress", "--map-out", os.path.join(directory, "map.json"),
            "--report", os.path.join(directory, "report.json"),
            "--diagnostics-out", os.path.join(directory, "diag.jsonl"), capture, out]
    env = {"PKTVEIL_VISIBLE_TREE": "1"} if visible else {}
    proc = e2e.run(args, env_extra=env)
    report = read(os.path.join(directory, "report.json"))
    if report is not None:
        report = VOLATILE.sub(r'"\1": 0', report.decode("utf-8", "replace")).encode()
    return {"status": proc.returncode, "stderr": proc.stderr, "capture": read(out),
            "map": read(os.path.join(directory, "map.json")), "report": report,
            "diagnostics": read(os.path.join(directory, "diag.jsonl"))}


class FastTreeEquivalence(unittest.TestCase):
    def test_same_outputs_in_both_tree_modes(self):
        paths = captures()
        self.assertTrue(paths, "no captures found")
        for capture in paths:
            with self.subTest(capture=os.path.basename(capture)):
                # One directory for both runs: the reports name the output path.
                directory = e2e.temp_dir(self).path
                fast = run_mode(directory, capture, visible=False)
                full = run_mode(directory, capture, visible=True)
                for key in ("status", "capture", "map", "report", "diagnostics"):
                    self.assertEqual(fast[key], full[key], f"{key} differs; stderr: {fast['stderr'][-500:]}")


if __name__ == "__main__":
    unittest.main()
