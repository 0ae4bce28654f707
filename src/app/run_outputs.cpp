// The run's files: conflicting and existing paths are refused before anything is written, and every
// output waits in a temporary until the run commits.

#include "app/run_outputs.h"

#include <optional>
#include <vector>

#include "app/run.h"
#include "base/run_context.h"
#include "platform/report.h"

namespace {

// The entry borrows: `path` points at the optional inside the run context, so a list of these must
// not outlive the context it was built from.
struct named_path {
    const char* option;   // how the messages name it
    const std::optional<std::string>* path;
    bool is_output;
};

// Inputs stand before outputs on purpose. pktveil_refuse_conflicting_paths compares an output just
// with the entries ahead of it, so an input listed after an output would never be compared with
// that output.
std::vector<named_path> named_paths(const pktveil_run_context& run) {
    return {
        {"the input capture", &run.input_path, false},
        {"--rules", &run.rules_path, false},
        {"--params", &run.params_path, false},
        {"--key-file", &run.key_file_path, false},
        {"the output capture", &run.output_path, true},
        {"--map-out", &run.map_out_path, true},
        {"--report", &run.report_path, true},
        {"--params-anon-out", &run.params_anon_out_path, true},
        {"--diagnostics-out", &run.diagnostics_out_path, true},
    };
}

// Unset and empty both count as absent. Callers test this before they dereference the path.
bool present(const named_path& p) { return *p.path && !(*p.path)->empty(); }

const std::optional<std::string>& path_of(const pktveil_run_context& run, pktveil_run_output_kind kind) {
    switch (kind) {
        case pktveil_run_output_kind::capture: return run.output_path;
        case pktveil_run_output_kind::map: return run.map_out_path;
        case pktveil_run_output_kind::report: return run.report_path;
        case pktveil_run_output_kind::params_anon: return run.params_anon_out_path;
    }
    // Reached just for a value outside the four enumerators; without it the function would end
    // with no return value, which is undefined behaviour.
    return run.output_path;
}

// Hands back a reference to the pointer itself, so that pktveil_run_output_stream can store a
// newly begun output in the slot.
pktveil_output*& slot_of(pktveil_run_outputs& outputs, pktveil_run_output_kind kind) {
    switch (kind) {
        case pktveil_run_output_kind::capture: return outputs.capture;
        case pktveil_run_output_kind::map: return outputs.map;
        case pktveil_run_output_kind::report: return outputs.report;
        case pktveil_run_output_kind::params_anon: return outputs.params_anon;
    }
    return outputs.capture;
}

// The set owns the outputs, so clearing it leaves the four slot pointers dangling; they are reset
// in the same step. `written` is kept, because a later run's check for existing files reads it.
void forget_pending(pktveil_run_context& run) {
    pktveil_run_outputs& outputs = *run.outputs;
    outputs.pending.outputs.clear();
    outputs.capture = outputs.map = outputs.report = outputs.params_anon = nullptr;
    run.report_file = nullptr;   // it was the report's temporary stream
}

}  // namespace

int pktveil_refuse_conflicting_paths(const pktveil_run_context& run) {
    const std::vector<named_path> paths = named_paths(run);
    // Runs parallel to `paths`; an absent path keeps an empty identity, which is why the loops
    // below test present() before they compare.
    std::vector<std::string> identities(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (present(paths[i])) identities[i] = pktveil_output_identity(**paths[i].path);
    }
    for (std::size_t j = 0; j < paths.size(); ++j) {
        if (!present(paths[j]) || !paths[j].is_output) continue;
        // For example, when --rules (index 1) and --report (index 6) have the same identity, the
        // pair is found at j = 6, i = 1, and the message asks for a different --report path.
        for (std::size_t i = 0; i < j; ++i) {
            if (!present(paths[i]) || identities[i] != identities[j]) continue;
            pktveil_report_failure("pktveil: %s and %s name the same file (%s). Choose a different path for %s.",
                                   paths[i].option, paths[j].option, (*paths[j].path)->c_str(), paths[j].option);
            return PKTVEIL_STATUS_FAILED;
        }
    }
    return PKTVEIL_STATUS_OK;
}

// --diagnostics-out is not among the paths checked here, so an existing file there does not stop
// the run.
int pktveil_refuse_existing_outputs(const pktveil_run_context& run) {
    if (run.overwrite) return PKTVEIL_STATUS_OK;
    for (const std::optional<std::string>* path :
         {&run.output_path, &run.map_out_path, &run.report_path, &run.params_anon_out_path}) {
        if (!*path || (*path)->empty() || !pktveil_output_regular_file_exists(**path)) continue;
        if (run.outputs->written.count(pktveil_output_identity(**path)) != 0) continue;
        pktveil_report_failure("Output path already exists: %s. Choose a different output path or pass --overwrite.",
                               (*path)->c_str());
        return PKTVEIL_STATUS_FAILED;
    }
    return PKTVEIL_STATUS_OK;
}

// The temporary belongs to the pending set and the caller gets a borrowed pointer. No slot is
// filled here: the caller has to store the result itself.
pktveil_output* pktveil_begin_run_output(pktveil_run_context& run, const std::string& path, const char* tag,
                                         int* err) {
    return pktveil_output_begin(run.outputs->pending, path, tag, err);
}

std::FILE* pktveil_run_output_stream(pktveil_run_context& run, pktveil_run_output_kind kind, int* err) {
    *err = 0;
    const std::optional<std::string>& path = path_of(run, kind);
    if (!path) return nullptr;
    pktveil_output*& slot = slot_of(*run.outputs, kind);
    // A failed begin leaves the slot null, so a later call tries again; after a success the same
    // output is reused.
    if (slot == nullptr) slot = pktveil_begin_run_output(run, *path, "tmp", err);
    if (slot == nullptr) return nullptr;
    std::FILE* stream = pktveil_output_stream(*slot);
    // errno is read directly after the failed call, before another library call can overwrite it.
    if (stream == nullptr) *err = errno;
    return stream;
}

bool pktveil_commit_run_outputs(pktveil_run_context& run) {
    pktveil_run_outputs& outputs = *run.outputs;
    std::vector<std::string> placed;
    for (const std::unique_ptr<pktveil_output>& out : outputs.pending.outputs) {
        // Read before the commit runs, so the list holds just the outputs that were still waiting.
        if (!out->done) placed.push_back(out->target);
    }
    const bool ok = pktveil_output_commit_all(outputs.pending);
    if (ok) {
        for (const std::string& target : placed) outputs.written.insert(pktveil_output_identity(target));
    }
    // Done on failure too, so that no slot or report stream of this run is left for a later one.
    forget_pending(run);
    return ok;
}

void pktveil_discard_run_outputs(pktveil_run_context& run) {
    // The discard has to come first: forget_pending empties the set that it works on.
    pktveil_output_discard_all(run.outputs->pending);
    forget_pending(run);
}

// While a temporary is pending this is its path; after a commit has cleared the slot, the same
// call gives the final path. The reference points into the output or the run, so do not keep it
// across a commit or discard.
const std::string& pktveil_run_written_capture_path(const pktveil_run_context& run) {
    if (run.outputs && run.outputs->capture) return pktveil_output_temp_path(*run.outputs->capture);
    return *run.output_path;
}
