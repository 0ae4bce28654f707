/*
 * Drives the command-line scanner through a table of argument lists and checks the text of the
 * usage message. Each table row names the arguments, the action, the error message, whether usage
 * should be shown and, where it matters, a check of the run context the scanner filled in. One
 * loop runs all rows, each on a fresh context, so rows do not influence one another. Two further
 * tests cover a preset that clears fields set beforehand and the column layout of the help text.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/run_context.h"

namespace {

using action = pktveil_cli_action;

// Puts a program name in front, as argv[0], and scans the rest. The pointers refer to the strings
// in args, which are gone once this returns, while callers go on to read run; the scanner must
// therefore leave no pointer into argv behind. Unlike the argv of main, this one has no null
// pointer at its end, so argc is the sole limit.
pktveil_cli_outcome scan(pktveil_run_context& run, std::vector<std::string> args) {
    std::vector<const char*> argv{"pktveil"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return pktveil_scan_command_line(run, static_cast<int>(argv.size()), argv.data());
}

// One command line and everything expected of it. A new row needs its four leading members; the
// check can be left out.
struct cli_case {
    // Without the program name, which scan adds.
    std::vector<std::string> args;
    action expected;
    const char* message;   // error message, or "" for none
    // Not the same as having an error: rows that refuse an option a batch mode cannot work with,
    // such as --batch with --map-out, expect a message but no usage text.
    bool usage;
    // Called after the outcome has been compared, on error rows too. The row -w -r fails for want
    // of an input, yet its check confirms that -w took "-r" as its value. When null, only the
    // outcome is compared.
    std::function<void(const pktveil_run_context&)> check = nullptr;
};

// The limit holds even when -w already names the output, and positional arguments on both sides of
// "--" are counted together.
constexpr const char* kTooMany = "pktveil: expected exactly two positional arguments, got more than two.";
// Covers zero, text after the digits, an empty value, a sign and overflow. 4294967296 is one above
// the 32-bit maximum. 18446744073709551616 is 2^64 and would wrap to 0 in 64 bits, and strtoull
// would turn -18446744073709551615 into 1, so neither may reach the range test in wrapped form.
// 4294967295 is the largest value accepted.
constexpr const char* kBadSnaplen = "pktveil: --snaplen requires a positive 32-bit byte count.";

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Rows are grouped by topic, and several differ from a neighbour only in the order of
// options, which is the point of having both.
const std::vector<cli_case>& cases() {
    static const std::vector<cli_case> table = {
        // Inputs, outputs and positional arguments.
        {{}, action::error, "pktveil: missing input path.", true},
        {{"in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_EQ(*r.input_path, "in.pcap");
             // With no output given, the name is derived from the input, and an input without a
             // directory gets "./" in front.
             EXPECT_EQ(*r.output_path, "./in-anon.pcapng");
         }},
        {{"dir/in.pcapng", "out.pcapng"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_EQ(*r.input_path, "dir/in.pcapng");
             // A second positional argument is the output and is taken as written, with no -anon
             // added.
             EXPECT_EQ(*r.output_path, "out.pcapng");
         }},
        {{"-r", "in.pcap", "extra"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_EQ(*r.input_path, "in.pcap");
             // Once -r has supplied the input, a lone positional argument becomes neither input
             // nor output: "extra" is accepted and leaves no trace here.
             EXPECT_EQ(*r.output_path, "./in-anon.pcapng");
         }},
        {{"-r", "a.pcap", "-r", "dir/b.cap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // A repeated -r replaces the earlier one, and the default output follows the last:
             // dir/b.cap gives dir/b-anon.pcapng and nothing of a.pcap remains.
             EXPECT_EQ(*r.input_path, "dir/b.cap");
             EXPECT_EQ(*r.output_path, "dir/b-anon.pcapng");
         }},
        {{"x", "y", "-w", "z"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_EQ(*r.input_path, "x");
             // -w wins over the second positional argument, even though "y" comes before it on the
             // command line.
             EXPECT_EQ(*r.output_path, "z");
         }},
        {{"a", "b", "c"}, action::error, kTooMany, true},
        {{"-w", "o", "a", "b", "c"}, action::error, kTooMany, true},
        {{"--", "-odd.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // After "--" a leading dash no longer marks an option, so the name is taken as a
             // path. The row with --bogus and -h below relies on the same rule: there -h is an
             // output path and not a request for help.
             EXPECT_EQ(*r.input_path, "-odd.pcap");
             EXPECT_EQ(*r.output_path, "./-odd-anon.pcapng");
         }},
        {{"a", "--", "b", "c"}, action::error, kTooMany, true},
        {{"--", "--bogus", "-h"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(*r.output_path, "-h"); }},
        {{"--pdml", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_TRUE(r.pdml);
             // --pdml suppresses the derived output name. An output that is given is still stored,
             // as the next row shows.
             EXPECT_FALSE(r.output_path.has_value());
         }},
        {{"--pdml", "in.pcap", "out.pcapng"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(*r.output_path, "out.pcapng"); }},
        {{"-w", "-r"}, action::error, "pktveil: missing input path.", true,
         [](const pktveil_run_context& r) { EXPECT_EQ(*r.output_path, "-r"); }},

        // Options that need a value, as the last argument.
        {{"-r"}, action::error, "pktveil: -r requires a path.", true},
        {{"-w"}, action::error, "pktveil: -w requires a path.", true},
        {{"--rules"}, action::error, "pktveil: --rules requires a path.", true},
        {{"--params"}, action::error, "pktveil: --params requires a path.", true},
        {{"--params-anon-out"}, action::error, "pktveil: --params-anon-out requires a path.", true},
        {{"--write-default-rules"}, action::error, "pktveil: --write-default-rules requires a path.", true},
        {{"--map-out"}, action::error, "pktveil: --map-out requires a path.", true},
        {{"--report"}, action::error, "pktveil: --report requires a path.", true},
        {{"--diagnostics-out"}, action::error, "pktveil: --diagnostics-out requires a path.", true},
        {{"--snaplen"}, action::error, "pktveil: --snaplen requires a byte count.", true},
        {{"--unsupported-payload-policy"}, action::error,
         "pktveil: --unsupported-payload-policy requires keep, truncate, adaptive-truncate, or zero-after-boundary.",
         true},
        {{"--unsupported-payload-policy", "drop", "in.pcap"}, action::error,
         "pktveil: invalid --unsupported-payload-policy 'drop' (expected keep, truncate, adaptive-truncate, or "
         "zero-after-boundary).",
         true},
        {{"--rules", "--bogus", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(*r.rules_path, "--bogus"); }},

        // Unknown options, help, version and logging options.
        {{"--bogus", "-h"}, action::error, "pktveil: unknown option '--bogus'.", true},
        {{"-h", "--bogus"}, action::help, "", false},
        {{"--help"}, action::help, "", false},
        {{"a", "b", "c", "-h"}, action::error, kTooMany, true},
        {{"-v"}, action::version, "", false},
        {{"--version", "--bogus"}, action::version, "", false},
        {{"-rw", "in.pcap"}, action::error, "pktveil: unknown option '-rw'.", true},
        {{"--rules=x", "in.pcap"}, action::error, "pktveil: unknown option '--rules=x'.", true},
        {{"-"}, action::error, "pktveil: unknown option '-'.", true},
        {{"--log-level=debug", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(*r.input_path, "in.pcap"); }},
        {{"--log-level", "debug", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // Only the form with "=" carries its value along. Written as two arguments,
             // --log-level is passed over by itself and "debug" becomes the first positional
             // argument, which pushes in.pcap into the output's place.
             EXPECT_EQ(*r.input_path, "debug");
             EXPECT_EQ(*r.output_path, "in.pcap");
         }},

        // Byte counts.
        {{"--snaplen", "0", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "4294967296", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "18446744073709551616", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "12x", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "-5", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "-18446744073709551615", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "", "in.pcap"}, action::error, kBadSnaplen, true},
        {{"--snaplen", "4294967295", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(r.snaplen_bytes, 4294967295u); }},

        // Slicing policy resolution.
        {{"in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // The state with no slicing option at all: slicing is on and adaptive, and
             // snaplen_bytes 0 means that no fixed length was asked for.
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE);
             EXPECT_TRUE(r.snaplen_enabled);
             EXPECT_TRUE(r.adaptive_snaplen);
             EXPECT_EQ(r.snaplen_bytes, 0u);
         }},
        {{"--snaplen", "64", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // A byte count alone does not select a fixed policy. The policy stays adaptive, and
             // the 64 bytes are kept beside it as a floor.
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE);
             EXPECT_EQ(r.snaplen_bytes, 64u);
             EXPECT_TRUE(r.adaptive_snaplen);
         }},
        {{"--unsupported-payload-policy", "truncate", "in.pcap"}, action::error,
         "pktveil: payload truncation policies require --snaplen <bytes>.", true},
        {{"--unsupported-payload-policy", "zero-after-boundary", "in.pcap"}, action::error,
         "pktveil: payload truncation policies require --snaplen <bytes>.", true},
        {{"--unsupported-payload-policy", "truncate", "--snaplen", "64", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_TRUNCATE);
             EXPECT_EQ(r.snaplen_bytes, 64u);
             EXPECT_TRUE(r.snaplen_enabled);
             // A fixed policy switches adaptive slicing off and depends on the byte count, which
             // is why the two rows above without --snaplen are errors.
             EXPECT_FALSE(r.adaptive_snaplen);
         }},
        {{"--snaplen", "64", "--unsupported-payload-policy", "zero-after-boundary", "in.pcap"}, action::run, "",
         false,
         [](const pktveil_run_context& r) {
             // The options come in the reverse order to the row before. The conflict between
             // policy and length is settled after all arguments are read, so --snaplen may stand
             // on either side.
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY);
             EXPECT_FALSE(r.adaptive_snaplen);
         }},
        {{"--unsupported-payload-policy", "keep", "--snaplen", "64", "in.pcap"}, action::error,
         "pktveil: --unsupported-payload-policy keep cannot be combined with --snaplen or --adaptive-snaplen.", true},
        {{"--adaptive-snaplen", "--unsupported-payload-policy", "keep", "in.pcap"}, action::error,
         "pktveil: --unsupported-payload-policy keep cannot be combined with --snaplen or --adaptive-snaplen.", true},
        {{"--snaplen", "64", "--nano-trace", "--unsupported-payload-policy", "keep", "in.pcap"}, action::run, "",
         false,
         [](const pktveil_run_context& r) {
             // The preset in the middle makes this row succeed. --snaplen 64 with keep is refused
             // two rows above, but --nano-trace discards the length given before it, so keep meets
             // no conflict and snaplen_bytes ends at 0.
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_KEEP);
             EXPECT_FALSE(r.snaplen_enabled);
             EXPECT_FALSE(r.adaptive_snaplen);
             EXPECT_EQ(r.snaplen_bytes, 0u);
         }},
        {{"--unsupported-payload-policy", "keep", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_KEEP);
             // keep turns slicing off altogether; it is not a length of zero with slicing still
             // on.
             EXPECT_FALSE(r.snaplen_enabled);
         }},
        {{"--unsupported-payload-policy", "truncate", "--public-share", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // The preset overrides the policy set before it. Had truncate survived, the missing
             // --snaplen would have made this an error.
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE);
         }},
        {{"--unsupported-payload-policy", "zero-after-boundary", "--adaptive-snaplen", "--snaplen", "9", "in.pcap"},
         action::error, "pktveil: fixed unsupported-payload policies conflict with --adaptive-snaplen.", true},
        {{"--unsupported-payload-policy", "adaptive-truncate", "--adaptive-snaplen", "in.pcap"}, action::run, "",
         false,
         [](const pktveil_run_context& r) {
             // Naming the adaptive policy and giving its switch agree, so this is accepted,
             // whereas a fixed policy beside the same switch is refused in the row above.
             EXPECT_EQ(r.unsupported_payload_policy, PKTVEIL_POLICY_ADAPTIVE_TRUNCATE);
             EXPECT_TRUE(r.snaplen_enabled);
             EXPECT_EQ(r.snaplen_bytes, 0u);
         }},

        // Explain and write-rules actions.
        {{"--explain-defaults", "-r", "x"}, action::error,
         "pktveil: --explain-defaults does not take input/output arguments.", true},
        {{"--explain-defaults", "x"}, action::error, "pktveil: --explain-defaults does not take input/output arguments.",
         true},
        {{"--explain-defaults", "--write-default-rules", "p"}, action::explain_defaults, "", false},
        {{"--explain-defaults", "--unsupported-payload-policy", "truncate"}, action::explain_defaults, "", false},
        {{"--write-default-rules", "p", "-r", "x", "-w", "y"}, action::write_default_rules, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(*r.write_default_rules_path, "p"); }},
        {{"--write-default-rules", "p", "x"}, action::error,
         "pktveil: --write-default-rules does not take input/output positional arguments.", true},

        // Batch modes.
        {{"--batch", "--recursive"}, action::batch, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_TRUE(r.batch);
             // Plain batch mode must leave this false, because the two modes accept different
             // options: --map-out, for one, is refused here and allowed with --batch-coherent.
             EXPECT_FALSE(r.batch_coherent);
             EXPECT_TRUE(r.recursive);
         }},
        {{"--batch-coherent"}, action::batch, "", false,
         [](const pktveil_run_context& r) {
             // --batch-coherent sets the batch flag as well, so code that only asks whether a
             // batch is running needs to test one field.
             EXPECT_TRUE(r.batch);
             EXPECT_TRUE(r.batch_coherent);
         }},
        {{"--recursive", "in.pcap"}, action::error, "pktveil: --recursive requires --batch.", true},
        {{"--batch", "-w", "out"}, action::error, "pktveil: batch modes do not take input/output positional arguments.",
         true},
        {{"--batch-coherent", "in.pcap"}, action::error,
         "pktveil: batch modes do not take input/output positional arguments.", true},
        {{"--batch", "--unsupported-payload-policy", "truncate"}, action::error,
         "pktveil: payload truncation policies require --snaplen <bytes>.", true},
        {{"--batch", "--map-out", "m.json"}, action::error,
         "pktveil: batch mode does not support --map-out, --report, or --diagnostics-out.", false},
        {{"--batch", "--diagnostics-out", "d.jsonl"}, action::error,
         "pktveil: batch mode does not support --map-out, --report, or --diagnostics-out.", false},
        {{"--batch", "--pdml", "--display-filter"}, action::batch, "", false},
        {{"--batch-coherent", "--map-out", "m.json"}, action::batch, "", false},
        {{"--batch-coherent", "--report", "r.json"}, action::error,
         "pktveil: --batch-coherent does not support --report or --diagnostics-out.", false},
        {{"--batch-coherent", "--safe-diagnostics"}, action::error,
         "pktveil: --batch-coherent does not support --display-filter or --safe-diagnostics.", false},
        {{"--batch-coherent", "--pdml"}, action::error, "pktveil: --batch-coherent does not support --pdml.", false},

        // Worker processes.
        {{"--batch"}, action::batch, "", false, [](const pktveil_run_context& r) { EXPECT_EQ(r.jobs, 0u); }},
        {{"--jobs", "3", "--batch", "--recursive"}, action::batch, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(r.jobs, 3u); }},
        {{"--batch", "--jobs", "256"}, action::batch, "", false,
         [](const pktveil_run_context& r) { EXPECT_EQ(r.jobs, 256u); }},
        {{"--batch-coherent", "--jobs", "1"}, action::batch, "", false},
        {{"--batch-coherent", "--jobs", "2"}, action::error,
         "pktveil: --batch-coherent runs one file at a time; --jobs above 1 applies to --batch only.", false},
        {{"--batch", "--jobs"}, action::error, "pktveil: --jobs requires a number of worker processes.", true},
        {{"--jobs", "2", "in.pcap"}, action::error, "pktveil: --jobs requires --batch.", true},
        {{"--batch", "--jobs", "0"}, action::error,
         "pktveil: --jobs requires a number of worker processes from 1 to 256.", true},
        {{"--batch", "--jobs", "257"}, action::error,
         "pktveil: --jobs requires a number of worker processes from 1 to 256.", true},
        {{"--batch", "--jobs", "-2"}, action::error,
         "pktveil: --jobs requires a number of worker processes from 1 to 256.", true},
        {{"--batch", "--jobs", "2x"}, action::error,
         "pktveil: --jobs requires a number of worker processes from 1 to 256.", true},

        // Switches.
        {{"--paranoid", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             // One switch stands for several: coverage scan, flagging, validation, leak scan and
             // failure explanations all come on together.
             EXPECT_TRUE(r.coverage_scan);
             EXPECT_TRUE(r.flag_unanonymized_fields);
             EXPECT_TRUE(r.validate_output);
             EXPECT_TRUE(r.verify_leaks);
             EXPECT_TRUE(r.explain_verify_failures);
             // Raw values stay off even here. They need a request of their own, through
             // --show-leaked-values or --debug-raw-values, which set the same field.
             EXPECT_FALSE(r.debug_raw_values);
         }},
        {{"--show-leaked-values", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_TRUE(r.debug_raw_values); }},
        {{"--debug-raw-values", "--explain-verify-failures", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) {
             EXPECT_TRUE(r.debug_raw_values);
             EXPECT_TRUE(r.explain_verify_failures);
             // Asking for explanations does not start the leak scan that they would explain; the
             // two stay separate switches.
             EXPECT_FALSE(r.verify_leaks);
         }},
        {{"--no-progress", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_FALSE(r.progress); }},
        {{"-no-progress", "--progress", "in.pcap"}, action::run, "", false,
         [](const pktveil_run_context& r) { EXPECT_TRUE(r.progress); }},
        {{"--overwrite", "--validate", "--verify-leaks", "--coverage-scan", "--flag-unanonymized-fields",
          "--rtp-silence-replacement", "--drop-transport-only", "--debug-spans", "--display-filter",
          "--safe-diagnostics", "--no-force-generic-payload-rewrite", "in.pcap"},
         action::run, "", false,
         [](const pktveil_run_context& r) {
             // Ten switches are joined in one condition, so a failure tells that one is missing
             // but not which. A new plain switch can be added to this row.
             EXPECT_TRUE(r.overwrite && r.validate_output && r.verify_leaks && r.coverage_scan &&
                         r.flag_unanonymized_fields && r.rtp_silence_replacement && r.drop_transport_only &&
                         r.debug_spans && r.display_filter && r.safe_diagnostics);
             EXPECT_FALSE(r.force_generic_payload_rewrite);
             // The reverse of the row with --explain-verify-failures: --verify-leaks does not
             // bring the explanations with it. Only --paranoid sets both.
             EXPECT_FALSE(r.explain_verify_failures);
         }},
        {{"--rules", "r.json", "--params", "p.txt", "--params-anon-out", "pa.txt", "--map-out", "m.json", "--report",
          "rep.json", "--diagnostics-out", "d.jsonl", "in.pcap"},
         action::run, "", false,
         [](const pktveil_run_context& r) {
             // Six options take a path, and each value differs, so one stored in the wrong field
             // shows up at once.
             EXPECT_EQ(*r.rules_path, "r.json");
             EXPECT_EQ(*r.params_path, "p.txt");
             EXPECT_EQ(*r.params_anon_out_path, "pa.txt");
             EXPECT_EQ(*r.map_out_path, "m.json");
             EXPECT_EQ(*r.report_path, "rep.json");
             EXPECT_EQ(*r.diagnostics_out_path, "d.jsonl");
         }},
    };
    return table;
}

// Failures do not stop the loop; the remaining rows still run and report.
TEST(cli, command_line_cases) {
    for (const cli_case& c : cases()) {
        std::string joined;
        for (const std::string& a : c.args) {
            // The brackets make an empty argument visible: the row with an empty byte count is
            // traced as [--snaplen] [] [in.pcap].
            joined += "[" + a + "] ";
        }
        // Attached to every failure until the end of this pass, including those raised inside the
        // row's check, which could not otherwise name its row.
        SCOPED_TRACE(joined);
        // Has to be new for each row, since the scanner writes into it and leftovers such as an
        // output path would leak into the next check.
        pktveil_run_context run;
        pktveil_cli_outcome outcome = scan(run, c.args);
        // Compared as integers so that a mismatch prints two readable numbers.
        EXPECT_EQ(static_cast<int>(outcome.action), static_cast<int>(c.expected));
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.show_usage, c.usage);
        if (c.check) {
            c.check(run);
        }
    }
}

// Both fields are set before the scan, so the test shows that the preset actively clears them and
// does not merely leave a default alone.
TEST(cli, public_share_clears_metadata_preservation) {
    pktveil_run_context run;
    run.preserve_comments = true;
    run.preserve_address_info = true;
    ASSERT_EQ(scan(run, {"--nano-trace", "in.pcap"}).action, action::run);
    EXPECT_FALSE(run.preserve_comments);
    EXPECT_FALSE(run.preserve_address_info);
}

// The text is split into lines and compared in places: the head, an excerpt of the options, the
// tail, the job options and finally the column rule. A changed option line must therefore be
// changed here too if it lies in one of those blocks, and an added one alters the line count.
TEST(cli, usage_text_layout) {
    const std::string text = pktveil_usage_text();
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline and gives no extra empty line for the last one. Whether the text
    // ends in a newline is invisible in lines, hence the separate check on text.back().
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(text.back(), '\n');
    // Keeps the fixed indexes 0 to 8 below within bounds.
    ASSERT_GE(lines.size(), 50u);
    // The text opens with an empty line, which shifts every index by one.
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Usage: pktveil [options] <input> [output]");
    EXPECT_EQ(lines[2], "       pktveil -r <input> [-w <output>] [options]");
    EXPECT_EQ(lines[3], "       pktveil --batch                 Batch-anonymize current-directory captures to *-anon.pcapng");
    EXPECT_EQ(lines[4], "       pktveil --batch-coherent        Batch-anonymize with one shared mapping context");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "Options:");
    EXPECT_EQ(lines[7], "  -r <path>                     Input capture path");
    EXPECT_EQ(lines[8], "  -w <path>                     Output capture path (default: <input-stem>-anon.pcapng)");
    // Continuation lines start their text at index 31, one column to the left of the descriptions
    // on option lines, which start at index 32.
    const std::string indent(31, ' ');
    const std::vector<std::string> expected_excerpt = {
        "  --overwrite                   Replace an existing output path",
        "  --nano-trace, --public-share  Select the default public-share profile explicitly",
        "  --paranoid                    Enable validation, leak scan, coverage scan warnings,",
        indent + "and failure explanations, then a byte audit of the output",
        "  --explain-defaults            Print default profile details and exit",
        "  --snaplen <bytes>             Add a fixed packet slicing floor; adaptive mode may preserve more",
        "  --unsupported-payload-policy <mode>",
        indent + "keep | truncate | adaptive-truncate | zero-after-boundary",
        indent + "keep disables default packet slicing unless --snaplen is supplied",
        "  --adaptive-snaplen            Preserve nested tunnel/L3/L4 headers before truncating (default)",
    };
    // Only the first excerpt line is searched for. The others must follow it directly, so an
    // option slipped in between fails the test even if all the lines are present.
    auto at = std::find(lines.begin(), lines.end(), expected_excerpt[0]);
    ASSERT_NE(at, lines.end());
    for (const std::string& want : expected_excerpt) {
        // Checked on each pass, as the text could end before the excerpt does.
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(*at, want);
        ++at;
    }
    const std::vector<std::string> tail = {
        "  --no-force-generic-payload-rewrite",
        indent + "Skip the default same-length generic L4 payload cleanup pass",
        "  --drop-transport-only         Keep undecoded TCP/UDP packets but replace bare transport payloads",
        indent + "with a visible same-length sanitized marker unless later reassembled",
        "  --debug-spans                 Emit span-level diagnostics",
        "  --debug-raw-values            Allow raw values in debug logs",
        "  --show-leaked-values          Include leaked original values in verify-leaks diagnostics",
        "  --explain-verify-failures     Emit safe failure/skip context for forced rewrite and verify-leaks",
        "  --audit-leaks <map>           Search a capture for every original of a mapping report and exit",
        indent + "(pktveil --audit-leaks map.json capture; status 3 when one is found)",
        "  -h, --help                    Display this help and exit",
        "  -v, --version                 Display version info and exit",
        "",
        "Built-in behavior: L2-L4 plus DHCP/DNS basics, safe HTTP/HTTP2/TLS host/name anonymization,",
        "and adaptive boundary packet slicing by default.",
        "Deeper application-layer anonymization still requires an external rules file.",
    };
    // The index below is an unsigned subtraction that would wrap if the text had fewer lines than
    // the tail.
    ASSERT_GE(lines.size(), tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        // Counted from the end, so options added earlier in the text do not shift this block. With
        // 58 lines and a tail of 16, comparison starts at index 42.
        EXPECT_EQ(lines[lines.size() - tail.size() + i], tail[i]);
    }
    const std::vector<std::string> jobs = {
        "  --recursive                   Recurse subdirectories in --batch mode",
        "  --jobs <n>                    Worker processes for --batch (default: one per core);",
        indent + "--batch-coherent always runs one file at a time",
    };
    // Searches from the top again, since this block stands on its own and its place relative to
    // the first excerpt is not fixed here.
    at = std::find(lines.begin(), lines.end(), jobs[0]);
    ASSERT_NE(at, lines.end());
    for (const std::string& want : jobs) {
        ASSERT_NE(at, lines.end());
        EXPECT_EQ(*at, want);
        ++at;
    }
    // One line per option, the continuation lines, two lone long options' descriptions.
    EXPECT_EQ(lines.size(), 7u + 40u + 7u + 4u);
    // Skips the seven lines of the head, up to "Options:", and the last four, an empty line and
    // the closing notes. Of 58 lines this leaves indexes 7 to 53, which are the 40 option lines
    // and 7 continuation lines counted above.
    for (std::size_t i = 7; i < lines.size() - 4; ++i) {
        const std::string& line = lines[i];
        SCOPED_TRACE(line);
        // Tested first, because a continuation line would fail the option line rule, which wants a
        // space at index 31.
        if (line.compare(0, 31, indent) == 0) {
            EXPECT_NE(line[31], ' ');
        } else if (line.size() > 32 && line.compare(2, 29, "--unsupported-payload-policy ") != 0 &&
                   line.compare(2, 29, "--no-force-generic-payload-re") != 0) {
            // For example, "  -r <path>" is 11 characters long and is padded with 21 spaces, so
            // its description begins at index 32. The two excluded options run past that column
            // and carry their description on the next line.
            EXPECT_EQ(line[31], ' ');
            EXPECT_NE(line[32], ' ');
        }
    }
}

}  // namespace
