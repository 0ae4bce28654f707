#pragma once
// Command line: the hand-written scan, the checks of options against each other, the input and output
// paths, and the one action the process then takes.

#include <cstdio>
#include <string>

struct pktveil_run_context;

// What main does after the command line is read.
enum class pktveil_cli_action {
    error,                 // report `message` (then the usage text if `show_usage`), exit 1
    help,                  // help header and usage on standard output, exit 0
    version,               // version text, exit 0
    explain_defaults,      // explanation of the built-in profile, exit 0
    write_default_rules,   // write the built-in rules document to write_default_rules_path
    batch,                 // --batch or --batch-coherent
    audit_leaks,           // --audit-leaks: byte audit of input_path against audit_leaks_map_path
    run,                   // one input file
};

struct pktveil_cli_outcome {
    pktveil_cli_action action = pktveil_cli_action::run;
    std::string message;      // the error message, "pktveil: ..." (error only)
    bool show_usage = false;  // the usage text follows the message on standard error
};

// Scans argv[1..argc) into the run context (which holds its defaults) and resolves the options; needs
// no started engine. Help and version act when the scan reaches them, so earlier errors win.
[[nodiscard]] pktveil_cli_outcome pktveil_scan_command_line(pktveil_run_context& run, int argc,
                                                            const char* const* argv);

// Writes the usage text (standard output for help, standard error after an error).
void pktveil_print_usage(std::FILE* out);

// The usage text as one string.
std::string pktveil_usage_text();

// Description shown under the help header.
inline constexpr const char* PKTVEIL_HELP_DESCRIPTION = "Anonymize captures while preserving protocol structure.";
