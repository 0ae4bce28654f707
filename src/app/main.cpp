// Entry point: start the libraries, read the command line, take exactly one action, tear down.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <memory>

#include "app/batch.h"
#include "app/cli.h"
#include "app/progress.h"
#include "app/run.h"
#include "audit/leak_audit.h"
#include "base/run_context.h"
#include "platform/engine.h"
#include "platform/session.h"
#include "rules/rules.h"

namespace {

// Runs the one handler that matches the scanned action; its return value becomes the exit status
// of the process. The handlers that produce output files or audits return their own status, while
// the text-only actions return 0. `argv0` may be null and is passed on for the current-directory
// batch alone.
int take_action(pktveil_run_context& run, const pktveil_cli_outcome& outcome, const char* argv0) {
    switch (outcome.action) {
        case pktveil_cli_action::error:
            pktveil_cmdarg_err("%s", outcome.message.c_str());
            if (outcome.show_usage) {
                pktveil_print_usage(stderr);
            }
            return 1;
        case pktveil_cli_action::help:
            pktveil_show_help_header(stdout, PKTVEIL_HELP_DESCRIPTION);
            pktveil_print_usage(stdout);
            return 0;
        case pktveil_cli_action::version:
            pktveil_show_version();
            return 0;
        case pktveil_cli_action::explain_defaults:
            pktveil_print_default_explanation(stdout);
            return 0;
        // The path is dereferenced here, so this action must come with `write_default_rules_path`
        // already set.
        case pktveil_cli_action::write_default_rules:
            return pktveil_write_default_rules(run.write_default_rules_path->c_str());
        case pktveil_cli_action::batch:
            return run.batch_coherent ? pktveil_run_batch_coherent(run) : pktveil_run_batch_current_dir(run, argv0);
        case pktveil_cli_action::audit_leaks:
            return pktveil_audit_leaks_command(run);
        case pktveil_cli_action::run:
            return pktveil_run(run);
    }
    // The switch has no default label, which lets compilers warn when a new action is not handled;
    // a value outside the enumerators ends up here as a failure.
    return 1;
}

// Takes the pointer by reference so that it is null after closing; a second call, or a stream that
// was never opened, does nothing.
void close_stream(std::FILE*& stream) {
    if (stream != nullptr) {
        std::fclose(stream);
        stream = nullptr;
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto run = std::make_unique<pktveil_run_context>();
    // Decides the progress style later on: one line redrawn in place on a terminal, separate lines
    // otherwise.
    run->stderr_is_tty = ::isatty(STDERR_FILENO) == 1;
    // A C program starts in the "C" locale; from here the environment's locale applies, including
    // the decimal separator that printf-style calls write.
    std::setlocale(LC_ALL, "");

    int status = pktveil_engine_prepare(argc, argv);
    if (status != 0) {
        return status;
    }
    // The command line needs no engine, and the input's printable texts (app/run.cpp) need only the
    // file: their scan overlaps the engine's start-up.
    const pktveil_cli_outcome outcome = pktveil_scan_command_line(*run, argc, argv);
    // Must come before the engine load to overlap with it, and is limited to the action that reads
    // one input file.
    if (outcome.action == pktveil_cli_action::run) pktveil_start_input_scan(*run);
    status = pktveil_engine_load(argc, argv);
    if (status != 0) {
        return status;
    }
    status = take_action(*run, outcome, argc > 0 ? argv[0] : nullptr);

    // Has to run while the context, its progress state and the output stream still exist. It does
    // nothing when progress is off or no phase is active, so it can follow every action.
    pktveil_progress_finish(*run, status == 0 ? "done" : "stopped");
    close_stream(run->diagnostics_file);
    // The teardown order matters: the session goes first, then the context that held it, and the
    // engine stops after both.
    run->session.reset();   // the dissection context and the input reader
    run.reset();
    pktveil_engine_stop();
    std::fflush(stdout);
    return status;
}
