// Vendor ids of AVPs the engine's dictionary does not know: a private vendor id names the operator's
// or the equipment maker's own extensions, so it is replaced by a pseudonymous id (top four bits set,
// no registered IANA enterprise number), the same one for every occurrence in the run.

#include <array>
#include <cstdio>
#include <string>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_spans.h"
#include "platform/engine.h"
#include "platform/field_tree.h"

namespace {

constexpr char kFamily[] = "diameter-unknown-vendor-id";
constexpr char kVendorField[] = "diameter.avp.vendorId";
constexpr std::uint32_t kCandidates = 65536;

constexpr const char* kTreeNames[] = {"diameter.avp", "diameter.avp.code", "diameter.avp.code.unknown",
                                      kVendorField};

struct tree_ids {
    int avp = -1, code = -1, unknown = -1, vendor = -1;
};

bool subtree_holds(const _proto_node* node, int id) {
    for (const _proto_node* c = pktveil_tree_first_child(node); c != nullptr; c = pktveil_tree_next_sibling(c)) {
        if (pktveil_tree_node_field_id(c) == id || subtree_holds(c, id)) return true;
    }
    return false;
}

std::string hex_of(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// The stored pseudonym of a vendor id, or a new one: candidates from the family counter with the top
// four bits set (an enterprise number that far up is not assigned), skipping registered numbers and
// ids already handed out. False when none is found.
bool vendor_pseudonym(pktveil_run_context& run, std::uint32_t original, std::uint32_t* out) {
    const std::string key = hex_of(original);
    if (const std::string* stored = pktveil_text_mapping_find(run, kFamily, key)) {
        std::array<std::uint8_t, 4> b{};
        if (!pktveil_hex_decode(*stored, b)) return false;
        *out = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
        return true;
    }
    if (pktveil_text_value_is_known_anon(run, kFamily, key)) {
        *out = original;
        return true;
    }
    const std::uint64_t n = pktveil_next_counter(run, kFamily);
    for (std::uint32_t k = 0; k < kCandidates; ++k) {
        const auto candidate = static_cast<std::uint32_t>(n + 1 + PKTVEIL_SEED_STRIDE * k) | 0xF0000000u;
        const std::string text = hex_of(candidate);
        if (candidate == original || pktveil_enterprise_number_registered(candidate) ||
            pktveil_text_value_is_known_anon(run, kFamily, text)) {
            continue;
        }
        pktveil_text_mapping_store(run, kFamily, key, text);
        pktveil_text_register_anon(run, kFamily, key, text);
        *out = candidate;
        return true;
    }
    return false;
}

// One AVP node the engine marked unknown: its vendor id, when it lies in the packet's own bytes.
void rewrite_vendor_id(pktveil_packet_context& packet, const epan_dissect* edt, const _proto_node* vendor_node) {
    const pktveil_field_view view = pktveil_tree_node_view(vendor_node, edt);
    pktveil_range span;
    if (view.length != 4 || pktveil_field_in_secondary_source(view) ||
        !pktveil_resolve_field_span(packet, view, &span) || span.length != 4 ||
        !pktveil_range_fits(packet.len, static_cast<std::size_t>(span.start), 4) ||
        pktveil_range_overlaps_patched(packet.patched_ranges, span.start, span.length)) {
        return;
    }
    std::uint32_t original = 0;
    (void)pktveil_read_be32(packet.bytes(), static_cast<std::size_t>(span.start), &original);
    std::uint32_t mapped = 0;
    if (original == 0 || !vendor_pseudonym(*packet.run, original, &mapped) || mapped == original) return;
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(mapped >> 24), static_cast<std::uint8_t>(mapped >> 16),
                                               static_cast<std::uint8_t>(mapped >> 8), static_cast<std::uint8_t>(mapped)};
    (void)pktveil_diameter_write_value(packet, kVendorField, static_cast<std::uint32_t>(span.start), bytes, kFamily,
                                       "pseudonymize_uint", std::to_string(original), std::to_string(mapped));
}

// Parents before children; false once the run has seen a fatal failure.
bool walk(pktveil_packet_context& packet, const epan_dissect* edt, const tree_ids& ids, const _proto_node* node) {
    for (const _proto_node* c = pktveil_tree_first_child(node); c != nullptr; c = pktveil_tree_next_sibling(c)) {
        if (pktveil_tree_node_field_id(c) == ids.avp) {
            bool unknown = false;
            const _proto_node* vendor = nullptr;
            for (const _proto_node* k = pktveil_tree_first_child(c); k != nullptr; k = pktveil_tree_next_sibling(k)) {
                const int id = pktveil_tree_node_field_id(k);
                if (id == ids.code && subtree_holds(k, ids.unknown)) unknown = true;
                if (id == ids.vendor) vendor = k;
            }
            if (unknown && vendor != nullptr) {
                rewrite_vendor_id(packet, edt, vendor);
                if (packet.run->fatal_seen) return false;
            }
        }
        if (!walk(packet, edt, ids, c)) return false;
    }
    return true;
}

}  // namespace

std::span<const char* const> pktveil_diameter_vendor_tree_field_names() { return kTreeNames; }

bool pktveil_rewrite_unknown_diameter_vendor_ids_in_node(pktveil_packet_context& packet, const epan_dissect* edt) {
    if (packet.run == nullptr || packet.data == nullptr) return true;
    tree_ids ids;
    ids.avp = pktveil_field_id("diameter.avp");
    ids.code = pktveil_field_id("diameter.avp.code");
    ids.unknown = pktveil_field_id("diameter.avp.code.unknown");
    ids.vendor = pktveil_field_id(kVendorField);
    if (!pktveil_field_id_registered(ids.avp) || !pktveil_field_id_registered(ids.unknown)) return true;
    return walk(packet, edt, ids, pktveil_tree_root(edt));
}
