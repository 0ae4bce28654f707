#pragma once
// Run report: one compact JSON object with the paths, rule count, counters and settings of a run.

struct pktveil_run_context;

// Writes the report object to report_file and finishes the document; does nothing without a report file.
// The stream stays open (main closes it); write errors are not reported.
void pktveil_write_report(pktveil_run_context& run);
