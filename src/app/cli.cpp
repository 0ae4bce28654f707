// Command line: a literal scan over the arguments (no getopt: options are never combined, abbreviated
// or given with "="), then the resolution of paths and slicing options.
#include "app/cli.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "app/batch.h"
#include "base/run_context.h"
#include "mapping/pseudonym_key.h"
#include "platform/engine.h"

namespace {

// Values that live only while the command line is read; the slicing resolution needs them.
struct scan_marks {
    // The marks record what was typed. The fields of the run context cannot show that, since
    // snaplen_enabled and adaptive_snaplen can be true by default profile alone.
    bool snaplen_given = false;
    bool policy_given = false;
    // Meaningful only while policy_given is true; resolve_slicing does not read it otherwise.
    std::uint32_t policy = PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    bool adaptive_given = false;
};

// One option that takes a path. The member pointer tells the scan loop which field to fill, so a
// new path option needs a table row and no parsing code.
struct path_option {
    std::string_view name;
    std::optional<std::string> pktveil_run_context::*field;
    const char* missing_message;
};

// Names are compared in full, so "--params" cannot catch "--params-anon-out" and the order of rows
// does not matter for matching.
constexpr path_option kPathOptions[] = {
    {"-r", &pktveil_run_context::input_path, "pktveil: -r requires a path."},
    {"-w", &pktveil_run_context::output_path, "pktveil: -w requires a path."},
    {"--rules", &pktveil_run_context::rules_path, "pktveil: --rules requires a path."},
    {"--params", &pktveil_run_context::params_path, "pktveil: --params requires a path."},
    {"--params-anon-out", &pktveil_run_context::params_anon_out_path, "pktveil: --params-anon-out requires a path."},
    {"--write-default-rules", &pktveil_run_context::write_default_rules_path,
     "pktveil: --write-default-rules requires a path."},
    {"--map-out", &pktveil_run_context::map_out_path, "pktveil: --map-out requires a path."},
    {"--key-file", &pktveil_run_context::key_file_path, "pktveil: --key-file requires a path."},
    {"--report", &pktveil_run_context::report_path, "pktveil: --report requires a path."},
    {"--diagnostics-out", &pktveil_run_context::diagnostics_out_path, "pktveil: --diagnostics-out requires a path."},
    {"--audit-leaks", &pktveil_run_context::audit_leaks_map_path, "pktveil: --audit-leaks requires a mapping report path."},
};

// Acts at its place in the argument list: "--snaplen 100 --public-share" loses the 100, while
// "--public-share --snaplen 100" keeps it. Paths, batch options and diagnostics set earlier stay
// as they are.
void restore_public_share_defaults(pktveil_run_context& run, scan_marks& marks) {
    run.snaplen_bytes = 0;
    run.unsupported_payload_policy = PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    run.snaplen_enabled = true;
    run.adaptive_snaplen = true;
    run.preserve_name_resolution = false;
    run.preserve_decryption_secrets = false;
    run.preserve_comments = false;
    run.preserve_application_metadata = false;
    run.preserve_interface_metadata = false;
    run.preserve_address_info = false;
    // The marks must be reset with the fields. A leftover snaplen_given would let a fixed policy
    // through resolve_slicing with a length of 0.
    marks = scan_marks{};
}

// Sets flags and clears none, so it can be combined with the single switches in either order or
// repeated.
void set_paranoid(pktveil_run_context& run) {
    run.coverage_scan = true;
    run.flag_unanonymized_fields = true;
    run.validate_output = true;
    run.verify_leaks = true;
    run.explain_verify_failures = true;
    run.audit_output = true;
}

// Applies an option without a value; false when `arg` is none of them.
bool apply_switch(pktveil_run_context& run, scan_marks& marks, std::string_view arg) {
    struct flag_option {
        std::string_view name;
        bool pktveil_run_context::*field;
        bool value;
    };
    // Several names may share a field, as --debug-raw-values and --show-leaked-values do. For
    // --progress and --no-progress the later argument wins, because the scan runs from left to
    // right and simply overwrites.
    static constexpr flag_option kFlags[] = {
        {"--batch", &pktveil_run_context::batch, true},
        {"--recursive", &pktveil_run_context::recursive, true},
        {"--pdml", &pktveil_run_context::pdml, true},
        {"--display-filter", &pktveil_run_context::display_filter, true},
        {"--safe-diagnostics", &pktveil_run_context::safe_diagnostics, true},
        {"--overwrite", &pktveil_run_context::overwrite, true},
        {"--explain-defaults", &pktveil_run_context::explain_defaults, true},
        {"--coverage-scan", &pktveil_run_context::coverage_scan, true},
        {"--flag-unanonymized-fields", &pktveil_run_context::flag_unanonymized_fields, true},
        {"--validate", &pktveil_run_context::validate_output, true},
        {"--verify-leaks", &pktveil_run_context::verify_leaks, true},
        {"--rtp-silence-replacement", &pktveil_run_context::rtp_silence_replacement, true},
        {"--progress", &pktveil_run_context::progress, true},
        {"-no-progress", &pktveil_run_context::progress, false},
        {"--no-progress", &pktveil_run_context::progress, false},
        {"--no-force-generic-payload-rewrite", &pktveil_run_context::force_generic_payload_rewrite, false},
        {"--drop-transport-only", &pktveil_run_context::drop_transport_only, true},
        {"--debug-spans", &pktveil_run_context::debug_spans, true},
        {"--debug-raw-values", &pktveil_run_context::debug_raw_values, true},
        {"--show-leaked-values", &pktveil_run_context::debug_raw_values, true},
        {"--explain-verify-failures", &pktveil_run_context::explain_verify_failures, true},
    };
    for (const flag_option& flag : kFlags) {
        if (arg == flag.name) {
            // The member access in flag.field binds tighter than .*, so this writes the field of
            // `run` that the table row points to.
            run.*flag.field = flag.value;
            return true;
        }
    }
    if (arg == "--batch-coherent") {
        // Setting `batch` as well lets checks that ask for a batch of either kind test one field;
        // batch_coherent then tells the two apart. A later --batch does not undo it.
        run.batch = true;
        run.batch_coherent = true;
    } else if (arg == "--nano-trace" || arg == "--public-share") {
        restore_public_share_defaults(run, marks);
    } else if (arg == "--paranoid") {
        set_paranoid(run);
    } else if (arg == "--adaptive-snaplen") {
        // The field may be true already. The mark is what allows an explicit request to conflict
        // with keep or a fixed policy later.
        run.adaptive_snaplen = true;
        marks.adaptive_given = true;
    } else {
        // False does not yet mean an error: the caller still lets arguments that begin with
        // "--log-" pass.
        return false;
    }
    return true;
}

// A byte count of 1 to 2^32-1. The conversion accepts a sign and wraps negative numbers around, so a
// leading minus is refused outright rather than left to the range check.
std::optional<std::uint32_t> parse_snaplen(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {   // the white space the conversion skips
        ++p;
    }
    // The range check would catch "-1", which wraps to 18446744073709551615, but not
    // "-18446744073709551615", which wraps to 1. Leading white space is skipped first so that "
    // -5" is caught as well.
    if (*p == '-') {
        return std::nullopt;
    }
    // Cleared beforehand because a successful conversion does not reset errno, and an old error
    // would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const std::uint64_t value = pktveil_ascii_strtoull(text, &end, 10);
    // A remainder such as the "k" of "100k" leaves `end` short of the terminator and is refused.
    // An empty text converts to 0 and fails the lower bound. 4294967295 is the largest count
    // accepted.
    if (errno != 0 || end == nullptr || *end != '\0' || value < 1 || value > 4294967295ULL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Each worker holds two pipes in this process; more would only compete for the same cores.
constexpr unsigned kMaxJobs = 256;

// A number of worker processes, 1 to kMaxJobs, in decimal digits only.
std::optional<unsigned> parse_jobs(std::string_view text) {
    // Three digits bound the value at 999, so the sum below cannot overflow. The limit is on
    // characters, not on the value: "007" gives 7, but "0008" is refused.
    if (text.empty() || text.size() > 3) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        // Stricter than the snaplen parser: signs and white space are refused too, so "+4" and "
        // 4" fail.
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // Zero must not get through, as in the run context it means that --jobs was not given. "256"
    // passes, "257" and "000" do not.
    if (value < 1 || value > kMaxJobs) {
        return std::nullopt;
    }
    return value;
}

// A batch parent hands its policy to the children by the name from pktveil_payload_policy_name, so
// these spellings have to agree with that function's. Matching is exact, including case.
std::optional<std::uint32_t> parse_policy(std::string_view text) {
    if (text == "keep") return PKTVEIL_POLICY_KEEP;
    if (text == "truncate") return PKTVEIL_POLICY_TRUNCATE;
    if (text == "adaptive-truncate") return PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    if (text == "zero-after-boundary") return PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
    return std::nullopt;
}

// `usage` says whether the usage text should go with the message. Callers pass false where the
// command line was well formed but a key file or a batch combination was refused.
pktveil_cli_outcome failure(std::string message, bool usage = true) {
    return {pktveil_cli_action::error, std::move(message), usage};
}

constexpr const char* kTooManyPositional = "pktveil: expected exactly two positional arguments, got more than two.";
// Shared by the messages for a missing and for an invalid policy, so the two lists of modes cannot
// drift apart.
constexpr const char* kPolicyModes = "keep, truncate, adaptive-truncate, or zero-after-boundary";

// Resolution step 4: the payload policy against --snaplen and --adaptive-snaplen.
std::optional<pktveil_cli_outcome> resolve_slicing(pktveil_run_context& run, const scan_marks& marks) {
    // An explicit policy decides and the other slicing options must fit it. Without one, the
    // fields set by the other options choose the policy further down.
    if (marks.policy_given) {
        // The two fixed policies cut or blank at a given length, so they need an explicit
        // --snaplen and cannot go with adaptive slicing.
        const bool fixed = marks.policy == PKTVEIL_POLICY_TRUNCATE || marks.policy == PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY;
        if (marks.policy == PKTVEIL_POLICY_KEEP) {
            if (marks.snaplen_given || marks.adaptive_given) {
                return failure(
                    "pktveil: --unsupported-payload-policy keep cannot be combined with --snaplen or --adaptive-snaplen.");
            }
            // Both fields are cleared because the defaults may have slicing enabled, which would
            // contradict keep.
            run.snaplen_enabled = false;
            run.snaplen_bytes = 0;
            run.unsupported_payload_policy = PKTVEIL_POLICY_KEEP;
        } else if (fixed && marks.adaptive_given) {
            return failure("pktveil: fixed unsupported-payload policies conflict with --adaptive-snaplen.");
        } else if (fixed && !marks.snaplen_given) {
            return failure("pktveil: payload truncation policies require --snaplen <bytes>.");
        } else {
            // Reached by the adaptive policy, and by a fixed one that came with --snaplen.
            // "truncate" with "--snaplen 96" keeps the 96 bytes stored during the scan.
            run.unsupported_payload_policy = marks.policy;
            // Only the adaptive policy can get here without a length. Slicing is then on with 0
            // bytes, meaning no fixed floor.
            if (!marks.snaplen_given) {
                run.snaplen_enabled = true;
                run.snaplen_bytes = 0;
            }
        }
    } else if (run.adaptive_snaplen) {
        // --snaplen alone does not turn adaptive slicing off: its count stays in snaplen_bytes as
        // a floor under the adaptive policy.
        run.unsupported_payload_policy = PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    } else {
        run.unsupported_payload_policy = run.snaplen_enabled ? PKTVEIL_POLICY_TRUNCATE : PKTVEIL_POLICY_KEEP;
    }
    // Brings the flag into line with the final policy. After "--unsupported-payload-policy
    // truncate --snaplen 96" it becomes false even if the default had it true.
    run.adaptive_snaplen = run.unsupported_payload_policy == PKTVEIL_POLICY_ADAPTIVE_TRUNCATE;
    return std::nullopt;
}

// The order of the blocks is the order of precedence: the modes that print, write rules or audit
// return first, with slicing unresolved and no key loaded. `positional` is taken by value because
// the audit branch removes an entry from it.
pktveil_cli_outcome resolve(pktveil_run_context& run, const scan_marks& marks, std::vector<std::string> positional) {
    if (run.explain_defaults) {
        if (!positional.empty() || run.input_path || run.output_path) {
            return failure("pktveil: --explain-defaults does not take input/output arguments.");
        }
        return {pktveil_cli_action::explain_defaults, {}, false};
    }
    if (run.write_default_rules_path) {
        if (!positional.empty()) {
            return failure("pktveil: --write-default-rules does not take input/output positional arguments.");
        }
        return {pktveil_cli_action::write_default_rules, {}, false};
    }
    // The mapping report is the option's own value, so in "--audit-leaks map.json capture" the
    // capture is the first positional argument. It may come from -r instead.
    if (run.audit_leaks_map_path) {
        if (run.batch) return failure("pktveil: --audit-leaks audits one capture and cannot be combined with batch modes.");
        if (!run.input_path) {
            if (positional.empty()) return failure("pktveil: --audit-leaks requires a capture to audit.");
            run.input_path = positional[0];
            // Removed once used, so that whatever is left counts as an unwanted output path in the
            // next test.
            positional.erase(positional.begin());
        }
        if (run.output_path || !positional.empty()) {
            return failure("pktveil: --audit-leaks audits one capture and writes none: it takes no output path.");
        }
        return {pktveil_cli_action::audit_leaks, {}, false};
    }
    if (run.batch) {
        // A batch finds its inputs in the current directory and derives each output, so a path
        // given here would have no use.
        if (run.input_path || run.output_path || !positional.empty()) {
            return failure("pktveil: batch modes do not take input/output positional arguments.");
        }
    } else if (run.recursive) {
        return failure("pktveil: --recursive requires --batch.");
    } else if (run.jobs != 0) {
        // Covers a single run. With --batch-coherent the count reaches
        // pktveil_batch_option_conflict, which refuses values above 1.
        return failure("pktveil: --jobs requires --batch.");
    }
    // Comes after the mode checks and before the key file, so contradictory slicing options are
    // reported without reading the key. It serves single and batch runs alike; a batch passes the
    // resolved policy on to its children.
    if (std::optional<pktveil_cli_outcome> refused = resolve_slicing(run, marks)) {
        return *refused;
    }
    // A refused key file stops the run before any file is opened or written.
    if (run.key_file_path) {
        std::string error;
        // In --batch mode the children get the path and read the key themselves. Loading it here
        // as well turns a bad key file into one message instead of a failure per capture.
        if (!pktveil_pseudonym_key_load(run, *run.key_file_path, error)) {
            return failure("pktveil: --key-file: " + error, false);
        }
    }
    if (run.batch) {
        // Checked after slicing and key, and returned without usage text, since each option is
        // valid by itself and just the combination is refused.
        if (const char* conflict = pktveil_batch_option_conflict(run)) {
            return failure(conflict, false);
        }
        return {pktveil_cli_action::batch, {}, false};
    }
    // From here on it is a single run. A path given with -r takes precedence over the first
    // positional argument.
    if (!run.input_path) {
        if (positional.empty()) {
            return failure("pktveil: missing input path.");
        }
        run.input_path = positional[0];
    }
    if (!run.output_path) {
        // With "in.pcap out.pcapng" the second argument becomes the output, unless -w has set one.
        if (positional.size() == 2) {
            run.output_path = positional[1];
        } else if (!run.pdml) {
            // "in.pcap" alone gives "in-anon.pcapng" beside the input. With --pdml nothing is
            // derived and output_path stays unset, as that mode writes to standard output.
            std::optional<std::string> derived = pktveil_batch_output_path_for_input(*run.input_path);
            if (!derived || *derived == *run.input_path) {
                return failure("pktveil: failed to derive default output path.");
            }
            run.output_path = std::move(derived);
        }
    }
    return {pktveil_cli_action::run, {}, false};
}

// One option in the help text. `option` is display text with placeholders and may hold several
// spellings; it is not used for matching.
struct usage_row {
    const char* option;
    const char* text;
    const char* continued;   // second description line, or null
};

// Printed in this order. The table is separate from the parsing tables, so a new option has to be
// entered in both places.
constexpr usage_row kUsageRows[] = {
    {"-r <path>", "Input capture path", nullptr},
    {"-w <path>", "Output capture path (default: <input-stem>-anon.pcapng)", nullptr},
    {"--rules <path>", "Rules JSON path for advanced/custom anonymization", nullptr},
    {"--params <path>", "Line-based sensitive values file for forced payload scrubbing", nullptr},
    {"--params-anon-out <path>", "Write anonymized params values one per line", nullptr},
    {"--write-default-rules <path>", "Write the built-in basic network/infrastructure rules JSON and exit", nullptr},
    {"--map-out <path>", "Write anonymization mapping report JSON", nullptr},
    {"--key-file <path>", "Key pseudonyms with a secret file (32+ bytes, owner-only)", nullptr},
    {"--batch", "Batch-anonymize current-directory capture files", nullptr},
    {"--batch-coherent", "Like --batch, but preserve one mapping context across files", nullptr},
    {"--recursive", "Recurse subdirectories in --batch mode", nullptr},
    {"--jobs <n>", "Worker processes for --batch (default: one per core);",
     "--batch-coherent always runs one file at a time"},
    {"--pdml", "Write anonymized PDML to stdout", nullptr},
    {"--display-filter", "Print a leak-check display filter to stdout", nullptr},
    {"--safe-diagnostics", "Print safe structural diagnostics to stdout", nullptr},
    {"--report <path>", "Write summary report JSON", nullptr},
    {"--diagnostics-out <path>", "Write diagnostics JSONL", nullptr},
    {"--overwrite", "Replace an existing output path", nullptr},
    {"--nano-trace, --public-share", "Select the default public-share profile explicitly", nullptr},
    {"--paranoid", "Enable validation, leak scan, coverage scan warnings,",
     "and failure explanations, then a byte audit of the output"},
    {"--explain-defaults", "Print default profile details and exit", nullptr},
    {"--snaplen <bytes>", "Add a fixed packet slicing floor; adaptive mode may preserve more", nullptr},
    {"--unsupported-payload-policy <mode>", "keep | truncate | adaptive-truncate | zero-after-boundary",
     "keep disables default packet slicing unless --snaplen is supplied"},
    {"--adaptive-snaplen", "Preserve nested tunnel/L3/L4 headers before truncating (default)", nullptr},
    {"--coverage-scan", "Emit coverage diagnostics for unanonymized fields", nullptr},
    {"--flag-unanonymized-fields", "Promote uncovered fields to warnings", nullptr},
    {"--validate", "Redisect modified output packets after write", nullptr},
    {"--verify-leaks", "Scan output payloads for leaked original values", nullptr},
    {"--rtp-silence-replacement", "Replace supported RTP voice payloads with codec-valid silence", nullptr},
    {"--progress", "Show phase-aware progress on stderr (default)", nullptr},
    {"-no-progress, --no-progress", "Disable phase-aware progress output", nullptr},
    {"--no-force-generic-payload-rewrite", "Skip the default same-length generic L4 payload cleanup pass", nullptr},
    {"--drop-transport-only", "Keep undecoded TCP/UDP packets but replace bare transport payloads",
     "with a visible same-length sanitized marker unless later reassembled"},
    {"--debug-spans", "Emit span-level diagnostics", nullptr},
    {"--debug-raw-values", "Allow raw values in debug logs", nullptr},
    {"--show-leaked-values", "Include leaked original values in verify-leaks diagnostics", nullptr},
    {"--explain-verify-failures", "Emit safe failure/skip context for forced rewrite and verify-leaks", nullptr},
    {"--audit-leaks <map>", "Search a capture for every original of a mapping report and exit",
     "(pktveil --audit-leaks map.json capture; status 3 when one is found)"},
    {"-h, --help", "Display this help and exit", nullptr},
    {"-v, --version", "Display version info and exit", nullptr},
};

// An option text of up to 29 characters shares a line with its description.
// "--unsupported-payload-policy <mode>" has 35 and gets a line of its own, with the description
// below.
constexpr std::size_t kOptionWidth = 29;
constexpr std::size_t kContinuationIndent = 31;

}  // namespace

// Writes into `run` while it reads, so after a failure the context may hold the options seen
// before the bad one. Checks that depend on several options wait for resolve, which keeps most of
// them independent of argument order.
pktveil_cli_outcome pktveil_scan_command_line(pktveil_run_context& run, int argc, const char* const* argv) {
    scan_marks marks;
    std::vector<std::string> positional;
    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; i < argc; ++i) {
        const char* raw = argv[i];
        std::string_view arg(raw);
        if (arg == "--") {
            // Everything after "--" is positional, which allows file names that begin with a dash.
            for (int j = i + 1; j < argc; ++j) {
                // Tested before adding, so the list never holds more than two entries and resolve
                // need not handle a third.
                if (positional.size() == 2) {
                    return failure(kTooManyPositional);
                }
                positional.emplace_back(argv[j]);
            }
            break;
        }
        // The emptiness test guards arg[0]. An empty argument counts as positional, while a lone
        // "-" goes on to option matching and ends as an unknown option.
        if (arg.empty() || arg[0] != '-') {
            if (positional.size() == 2) {
                return failure(kTooManyPositional);
            }
            positional.emplace_back(arg);
            continue;
        }
        // Tells only that another argument follows, not what it looks like: after -w, even a text
        // that begins with a dash is taken as the path.
        const bool has_value = i + 1 < argc;
        bool matched = false;
        for (const path_option& option : kPathOptions) {
            if (arg == option.name) {
                if (!has_value) {
                    return failure(option.missing_message);
                }
                // Advancing `i` consumes the value, so the loop does not see it again as an
                // argument. If the option is repeated, the last path wins.
                run.*option.field = argv[++i];
                matched = true;
                break;
            }
        }
        if (matched) {
            continue;
        }
        if (arg == "--snaplen") {
            if (!has_value) {
                return failure("pktveil: --snaplen requires a byte count.");
            }
            std::optional<std::uint32_t> bytes = parse_snaplen(argv[++i]);
            if (!bytes) {
                return failure("pktveil: --snaplen requires a positive 32-bit byte count.");
            }
            // The count is stored at once, but whether it fits the policy is decided in
            // resolve_slicing, which needs the mark to know it was typed.
            run.snaplen_bytes = *bytes;
            run.snaplen_enabled = true;
            marks.snaplen_given = true;
        } else if (arg == "--unsupported-payload-policy") {
            if (!has_value) {
                return failure(std::string("pktveil: --unsupported-payload-policy requires ") + kPolicyModes + ".");
            }
            const char* mode = argv[++i];
            std::optional<std::uint32_t> policy = parse_policy(mode);
            if (!policy) {
                return failure(std::string("pktveil: invalid --unsupported-payload-policy '") + mode + "' (expected " +
                               kPolicyModes + ").");
            }
            // Recorded rather than applied, so that the policy may stand before or after
            // --snaplen. A repeated option replaces the earlier choice.
            marks.policy_given = true;
            marks.policy = *policy;
        } else if (arg == "--jobs") {
            if (!has_value) {
                return failure("pktveil: --jobs requires a number of worker processes.");
            }
            std::optional<unsigned> jobs = parse_jobs(argv[++i]);
            if (!jobs) {
                return failure("pktveil: --jobs requires a number of worker processes from 1 to 256.");
            }
            run.jobs = *jobs;
        } else if (arg == "-h" || arg == "--help") {
            // Returns at once: later arguments are not looked at, and a missing input path is no
            // error. An invalid option before it is still reported first.
            return {pktveil_cli_action::help, {}, false};
        } else if (arg == "-v" || arg == "--version") {
            return {pktveil_cli_action::version, {}, false};
        } else if (!apply_switch(run, marks, arg) && !arg.starts_with("--log-")) {
            return failure("pktveil: unknown option '" + std::string(arg) + "'.");
        }
    }
    return resolve(run, marks, std::move(positional));
}

// Builds the whole text as a string and leaves the writing to the caller, so the text can be used
// without a stream.
std::string pktveil_usage_text() {
    std::string text =
        "\n"
        "Usage: pktveil [options] <input> [output]\n"
        "       pktveil -r <input> [-w <output>] [options]\n"
        "       pktveil --batch                 Batch-anonymize current-directory captures to *-anon.pcapng\n"
        "       pktveil --batch-coherent        Batch-anonymize with one shared mapping context\n"
        "\n"
        "Options:\n";
    const std::string indent(kContinuationIndent, ' ');
    for (const usage_row& row : kUsageRows) {
        std::string option(row.option);
        text += "  ";
        text += option;
        // This test also keeps the padding below from going wrong, as 29 minus a longer size would
        // wrap around. A 28-character option gets one blank of padding plus the separating one.
        if (option.size() > kOptionWidth) {
            text += "\n" + indent + row.text + "\n";
        } else {
            text += std::string(kOptionWidth - option.size(), ' ') + " " + row.text + "\n";
        }
        if (row.continued != nullptr) {
            text += indent + row.continued + "\n";
        }
    }
    text +=
        "\n"
        "Built-in behavior: L2-L4 plus DHCP/DNS basics, safe HTTP/HTTP2/TLS host/name anonymization,\n"
        "and adaptive boundary packet slicing by default.\n"
        "Deeper application-layer anonymization still requires an external rules file.\n";
    return text;
}

void pktveil_print_usage(std::FILE* out) {
    const std::string text = pktveil_usage_text();
    // Written by length and not as a format string, so a percent sign in a description would need
    // no escaping.
    std::fwrite(text.data(), 1, text.size(), out);
}
