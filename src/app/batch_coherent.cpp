// --batch-coherent: every capture file runs in this process on the one run context, so rules, params
// and all mapping tables are shared and a value gets the same pseudonym in every output.
#include <cstdio>

#include "app/batch.h"
#include "app/run.h"
#include "base/run_context.h"
#include "platform/engine.h"
#include "platform/files.h"
#include "platform/report.h"

namespace {

constexpr int kStatusFailed = 1;
constexpr int kStatusOpen = 9;

}  // namespace

int pktveil_run_batch_coherent(pktveil_run_context& run) {
    if (const char* conflict = pktveil_batch_option_conflict(run)) {
        pktveil_cmdarg_err("%s", conflict);
        return kStatusFailed;
    }
    std::vector<pktveil_batch_file> files;
    if (!pktveil_collect_batch_files_in_dir(pktveil_current_dir(), run.recursive, &files)) {
        return kStatusOpen;
    }
    // Refuse before touching anything: a half-replaced batch would mix two mapping contexts.
    if (!run.overwrite) {
        std::vector<std::string> outputs;
        for (const pktveil_batch_file& file : files) outputs.push_back(file.output_path);
        // The mapping report is written after every file; only one written before this batch is refused.
        if (run.map_out_path && !files.empty()) outputs.push_back(*run.map_out_path);
        for (const std::string& output : outputs) {
            if (pktveil_file_exists(output)) {
                pktveil_report_failure("Output path already exists: %s. Choose a different output path or pass --overwrite.",
                                       output.c_str());
                return kStatusFailed;
            }
        }
    }
    if (files.empty()) {
        std::printf("pktveil: batch-coherent mode found no capture files in the current directory.\n");
        return 0;
    }

    const unsigned total = static_cast<unsigned>(files.size());
    const std::optional<std::string> own_input = run.input_path;
    const std::optional<std::string> own_output = run.output_path;
    unsigned failed = 0;
    int last_failing_status = 0;
    for (unsigned k = 0; k < total; ++k) {
        const pktveil_batch_file& file = files[k];
        pktveil_reset_per_file_state(run);
        run.input_path = file.input_path;
        run.output_path = file.output_path;
        if (run.progress) {
            std::fprintf(stderr, "[pktveil] batch-coherent file %u/%u  %s -> %s\n", k + 1, total,
                         file.input_path.c_str(), file.output_path.c_str());
            std::fflush(stderr);
        }
        const int status = pktveil_run(run);
        run.input_path = own_input;
        run.output_path = own_output;
        if (status != 0) {
            ++failed;
            last_failing_status = status;
        }
    }
    pktveil_reset_per_file_state(run);

    if (failed > 0) {
        pktveil_report_failure("pktveil: batch-coherent mode failed for %u file(s).", failed);
        return last_failing_status;
    }
    std::printf("pktveil: batch-coherent mode anonymized %u capture file(s).\n", total);
    return 0;
}
