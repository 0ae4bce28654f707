#pragma once
// Rewriting a copy of some bytes (a reassembled stream, a generated header) in a scratch packet: the
// run's edit records and its fields_modified counter are set aside meanwhile, since the scratch offsets
// are not packet offsets and only what is written back into real packets counts.

#include <cstdint>
#include <memory>

#include "base/run_context.h"
#include "pipeline/edit_records.h"

class pktveil_scratch_scope {
public:
    explicit pktveil_scratch_scope(pktveil_run_context& run)
        : run_(run), edits_(std::move(run.edits)), fields_modified_(run.counters.fields_modified) {
        run_.edits = std::make_unique<pktveil_edit_ledger>();
    }
    ~pktveil_scratch_scope() {
        run_.edits = std::move(edits_);
        run_.counters.fields_modified = fields_modified_;
    }
    pktveil_scratch_scope(const pktveil_scratch_scope&) = delete;
    pktveil_scratch_scope& operator=(const pktveil_scratch_scope&) = delete;

private:
    pktveil_run_context& run_;
    std::unique_ptr<pktveil_edit_ledger> edits_;
    std::uint64_t fields_modified_;
};
