/*
 * Sets up and tears down the state that one process run shares, and puts two of its settings into
 * the form the report and the output writer take. The constructor creates the mapping, rule, loop,
 * edit and output records at once, so that code may use them without a null check; the session,
 * input scan, pseudonym key and SIP flows start out null.
 */
#include "base/run_context.h"

#include "app/progress.h"
#include "app/run_outputs.h"
#include "mapping/address_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"
#include "payload/sip_flows.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "pipeline/packet_loop.h"
#include "platform/capture.h"
#include "platform/session.h"
#include "rules/rules.h"

pktveil_run_context::pktveil_run_context()
    : address_tables(std::make_unique<pktveil_address_tables>()),
      mapping_registry(std::make_unique<pktveil_mapping_registry>()),
      text_tables(std::make_unique<pktveil_text_tables>()),
      rules(std::make_unique<pktveil_rules_state>()),
      coverage(std::make_unique<pktveil_coverage_state>()),
      loop(std::make_unique<pktveil_loop_state>()),
      edits(std::make_unique<pktveil_edit_ledger>()),
      progress_state(std::make_unique<pktveil_progress_state>()) {
    outputs = std::make_unique<pktveil_run_outputs>();
    // IPv4 pseudonyms must not spell a forbidden literal or another raw text of the input.
    address_tables->ipv4_text_conflicts = pktveil_text_literal_conflicts;
}

// Defaulted here and not in the header, because destroying the unique_ptr members needs the
// complete types, which the header only declares.
pktveil_run_context::~pktveil_run_context() = default;

const char* pktveil_payload_policy_name(std::uint32_t policy) {
    switch (policy) {
        case PKTVEIL_POLICY_KEEP: return "keep";
        case PKTVEIL_POLICY_TRUNCATE: return "truncate";
        case PKTVEIL_POLICY_ADAPTIVE_TRUNCATE: return "adaptive-truncate";
        case PKTVEIL_POLICY_ZERO_AFTER_BOUNDARY: return "zero-after-boundary";
        // An unknown value takes the name of the policy that a new run context starts with.
        default: return "adaptive-truncate";
    }
}

// The switches are copied one by one, so a new metadata option has no effect until it is added
// here.
pktveil_metadata_options pktveil_run_metadata_options(const pktveil_run_context& run) {
    pktveil_metadata_options o;
    o.preserve_name_resolution = run.preserve_name_resolution;
    o.preserve_decryption_secrets = run.preserve_decryption_secrets;
    o.preserve_comments = run.preserve_comments;
    o.preserve_application_metadata = run.preserve_application_metadata;
    o.preserve_interface_metadata = run.preserve_interface_metadata;
    o.preserve_address_info = run.preserve_address_info;
    return o;
}
