// The forced generic payload pass: known replacements, parent domains of pseudonymized hosts and the
// text rewriters over the transport payload of every packet no dedicated protocol path owns; the params
// values over every packet.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "payload/generic.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/xml_json.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "pipeline/packet_loop.h"
#include "slicing/slicing.h"

namespace {

// Sorts packets by whether their transport payload may be read as generic text, then drives the
// rewriters over it in a fixed order: exact known originals, host-name tails, number and text
// recognisers, and a last pass for originals learned meanwhile. A packet owned by a protocol path,
// or one without a located payload, gets just the params values. For XML, a mask indexed by packet
// offset tells the known-value, tail and text-fragment passes which bytes they may touch; an empty
// mask allows everything. The replacement lists come from the caller or are built for the one
// packet.
constexpr const char* kForcedField = "payload.force.generic";

bool host_byte(std::uint8_t c) { return pktveil_ascii_is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The packet's own edit records serve as evidence: an edit whose field name starts with one of
// these prefixes means a protocol path has already changed it, even if the packet's flags do not
// say so.
bool has_structured_edits(const pktveil_run_context& run, std::uint32_t n) {
    for (const std::string_view prefix : {"sip.", "sdp.", "diameter.", "radius."}) {
        if (pktveil_count_packet_edit_field_prefix(&run, n, prefix) > 0) return true;
    }
    return false;
}

// A packet some protocol path rewrote (or would have) as a whole: its payload is not generic text.
bool owned_by_protocol_path(const pktveil_packet_context& pkt) {
    const pktveil_run_context& run = *pkt.run;
    // These flags count only together with has_upper_layer; a packet without it can still be
    // claimed by the frame set, the edit records or the SIP look at its bytes below.
    if (pkt.has_upper_layer && (pkt.is_sip || pkt.is_h248_m3ua_bctp || pkt.is_diameter || pkt.is_radius ||
                                pkt.is_ran_signalling || pkt.is_ftp_or_web)) {
        return true;
    }
    if (run.loop && run.loop->structured_protocol_frames.contains(pkt.packet_number)) return true;
    if (has_structured_edits(run, pkt.packet_number)) return true;
    std::uint32_t needle = 0;
    if (pktveil_packet_looks_like_sip(pkt) || pktveil_find_sip_payload_offset_anywhere(pkt, &needle)) return true;
    if (pkt.has_upper_layer) {
        std::uint32_t network = 0;
        std::uint32_t transport = 0;
        std::uint16_t ethertype = 0;
        std::uint8_t protocol = 0;
        // Here only the protocol number matters; the offsets and the ethertype are filled because
        // the call returns them together.
        if (pktveil_packet_supports_variable_resize(pkt, &network, &ethertype, &protocol, &transport) &&
            protocol == PKTVEIL_IPPROTO_SCTP) {
            return true;
        }
    }
    return false;
}

// A leading '<' and some '>' are not enough, as plain text can hold both; a declaration, a
// namespace or a closing tag must be there too. "<a>1</a>" passes through its "</", while a lone
// "<a/>" does not.
bool xml_document(std::span<const std::uint8_t> b, std::uint32_t start, std::uint32_t end) {
    std::uint32_t first = start;
    while (first < end && pktveil_ascii_is_space(b[first])) ++first;
    if (first >= end || b[first] != '<' || pktveil_bytes_find(b, first, end, ">") == end) return false;
    return pktveil_bytes_have_at(b, first, end, "<?xml") || pktveil_bytes_find(b, start, end, "xmlns") != end ||
           pktveil_bytes_find(b, start, end, "</") != end;
}

// A host-name token that equals the tail of a pseudonymized dotted host gets the same tail of its
// pseudonym: a parent domain follows its child.
std::uint32_t rewrite_host_suffixes(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                    const pktveil_known_replacement_list& list, std::span<const std::uint8_t> mask) {
    if (list.host_tails.empty()) return 0;
    // A position beyond a non-empty mask is refused, not allowed.
    const auto ok = [&](std::size_t i) { return mask.empty() || (i < mask.size() && mask[i] != 0); };
    std::uint32_t written = 0;
    std::string token;
    std::size_t i = start;
    while (i < end) {
        if (!pktveil_ascii_is_alnum(pkt.data[i]) || !ok(i)) {
            ++i;
            continue;
        }
        std::size_t stop = i;
        bool letter = false;
        bool dot = false;
        // The token also ends where the mask does, so a match never reaches into markup. It is
        // compared whole: "x.example.org" is not rewritten by the tail "example.org".
        while (stop < end && host_byte(pkt.data[stop]) && ok(stop)) {
            letter = letter || pktveil_ascii_is_alpha(pkt.data[stop]);
            dot = dot || pkt.data[stop] == '.';
            ++stop;
        }
        const std::string_view text = pktveil_bytes_text(pkt.bytes(), i, stop);
        // Bytes that an earlier edit patched are left alone; otherwise a pseudonym just written
        // could be taken for an original and replaced again.
        if (letter && dot && !pktveil_text_is_ipv4_literal(text) &&
            !pktveil_range_overlaps_patched(pkt.patched_ranges, static_cast<int>(i), static_cast<int>(stop - i))) {
            token.assign(text);
            for (char& c : token) c = static_cast<char>(pktveil_ascii_lower(static_cast<std::uint8_t>(c)));
            // The tails are stored in lower case and sorted, hence the folded token. When several
            // hosts share a parent domain, lower_bound lands on the first of the equal tails,
            // which belongs to the earliest entry, so one list gives that domain the same result
            // each time.
            auto it = std::lower_bound(list.host_tails.begin(), list.host_tails.end(), token,
                                       [](const pktveil_known_replacement_list::tail_ref& t, const std::string& k) {
                                           return t.tail < k;
                                       });
            if (it != list.host_tails.end() && it->tail == token) {
                const pktveil_known_replacement& e = list.entries[it->entry];
                // For the original "a.example.org" the tail "example.org" has offset 2 and 11
                // bytes, so bytes 2 to 12 of the 13-byte replacement are taken. This stays in
                // bounds because the index makes tails only for entries whose replacement is as
                // long as the original.
                const std::span<const std::uint8_t> tail(e.replacement.data() + it->offset, token.size());
                // A pseudonym may have kept this tail unchanged; then there is nothing to edit or
                // count.
                if (!std::equal(tail.begin(), tail.end(), pkt.data + i) &&
                    pktveil_apply_packet_edit(pkt, kForcedField, static_cast<int>(i), tail)) {
                    ++written;
                    pktveil_run_context& run = *pkt.run;
                    ++run.counters.fields_modified;
                    ++run.counters.forced_payload_rewrites;
                    if (run.map_out_path || run.display_filter) {
                        const std::string_view new_text(reinterpret_cast<const char*>(tail.data()), tail.size());
                        pktveil_record_map_event(run, pktveil_map_type_for_family(e.family), e.family.c_str(),
                                                 kForcedField, pktveil_transform_name_for_family(e.family, false),
                                                 "payload-postprocess", std::string(text), new_text);
                    }
                }
            }
        }
        i = stop;
    }
    return written;
}

// A SIP message the SIP path did not take (its switch off): its lines and session description are left
// to that path; only exact known values and params values are replaced in it.
bool starts_sip_message(std::span<const std::uint8_t> b, std::uint32_t start, std::uint32_t end) {
    std::uint32_t first = start;
    while (first < end && pktveil_ascii_is_space(b[first])) ++first;
    std::uint32_t stop = first;
    while (stop < end && b[stop] != '\r' && b[stop] != '\n') ++stop;
    // A response begins with the version and a request line ends with it. The length test keeps
    // stop - 8 from wrapping below zero and requires at least one byte ahead of the version.
    return pktveil_bytes_have_at(b, first, stop, "SIP/2.0 ") ||
           (stop - first > 8 && pktveil_bytes_have_at(b, stop - 8, stop, " SIP/2.0"));
}

// The count restarts at each non-digit, so "12345 678" has no run of 6 although it holds 8 digits.
bool has_digit_run(std::span<const std::uint8_t> b, std::uint32_t start, std::uint32_t end, std::size_t least) {
    std::size_t run = 0;
    for (std::uint32_t i = start; i < end; ++i) {
        run = pktveil_ascii_is_digit(b[i]) ? run + 1 : 0;
        if (run >= least) return true;
    }
    return false;
}

}  // namespace

// Returns false only when the text-fragment rewriter fails. A skipped packet counts as success,
// and the results of the other rewriters are discarded.
bool pktveil_apply_forced_generic_payload_rewrites_with_entries(pktveil_packet_context& pkt,
                                                                pktveil_forced_replacements* lists) {
    if (pkt.run == nullptr || !pkt.run->force_generic_payload_rewrite || pkt.data == nullptr || pkt.len == 0) {
        return true;
    }
    pktveil_run_context& run = *pkt.run;
    // While an output file is written the run applies the pass afterwards, over the written file.
    if (lists == nullptr && run.output_path) return true;
    // Lives until the function returns, because `lists` points into it once it is filled.
    std::optional<pktveil_forced_replacements> built;
    if (lists == nullptr) {
        built = pktveil_prepare_forced_replacements(run);
        lists = &*built;
    }
    std::uint32_t payload = 0;
    const bool located = pktveil_transport_payload_offset(pkt, &payload);
    // Without a transport header (another link layer, a later fragment) the params values are looked for
    // in the whole packet.
    const std::uint32_t params_from = located ? payload : 0;
    if (owned_by_protocol_path(pkt)) {
        if (run.debug_spans) {
            pktveil_diag_debug(run, "FORCED_PAYLOAD_REWRITE_SKIPPED", pkt.packet_number, kForcedField, 0,
                               static_cast<int>(pkt.len),
                               "Skipped forced generic payload rewrite for packet handled by a dedicated "
                               "protocol path.");
        }
        // Declared sensitive values go whatever path owns the packet.
        (void)pktveil_apply_params_replacements_in_range(pkt, params_from, pkt.len, lists->known);
        return true;
    }
    // A list built for this packet and found empty ends the pass here, text rewriters included. A
    // caller's lists go on even when `known` is empty, since `recent` may hold entries.
    if (built && built->known.entries.empty()) return true;
    if (!located || payload >= pkt.len) {
        (void)pktveil_apply_params_replacements_in_range(pkt, params_from, pkt.len, lists->known);
        return true;
    }
    const std::span<const std::uint8_t> b = pkt.bytes();
    const bool opaque = pktveil_payload_looks_obviously_opaque(b, payload, pkt.len) ||
                        (run.loop && run.loop->binary_record_frames.contains(pkt.packet_number));
    std::vector<std::uint8_t> mask;
    if (opaque) {
        if (run.debug_spans) {
            pktveil_diag_debug(run, "FORCED_PAYLOAD_REWRITE_OPAQUE", pkt.packet_number, kForcedField,
                               static_cast<int>(payload), static_cast<int>(pkt.len - payload),
                               "Payload looks opaque; applying only known same-length forced replacements.");
        }
    } else if (xml_document(b, payload, pkt.len)) {
        // The mask starts at zero for the whole packet, not just the payload, because the passes
        // index it by packet offset. Bytes the mask builder does not mark stay untouched.
        mask.assign(pkt.len, 0);
        pktveil_build_xml_value_mask(b, payload, pkt.len, mask);
    } else if (const std::uint32_t body = pktveil_find_text_header_end(b, payload);
               body > payload && body < pkt.len && xml_document(b, body, pkt.len)) {
        // An XML body behind a text header block (HTTP): the headers are text, the body keeps its markup.
        mask.assign(pkt.len, 0);
        // With the payload at 54 and the body at 254, the 200 header bytes are opened here and the
        // builder then decides about the bytes from 254 on.
        std::fill(mask.begin() + payload, mask.begin() + body, std::uint8_t{1});
        pktveil_build_xml_value_mask(b, body, pkt.len, mask);
    }
    // The counter belongs to the run, so the difference from this value gives the replacements
    // made in this packet.
    const std::uint64_t before = run.counters.forced_payload_rewrites;
    // Whole values from both lists come before any tail, so that a full original gets its own
    // replacement and the tail pass only deals with what is left.
    for (const pktveil_known_replacement_list* list : {&lists->known, &lists->recent}) {
        (void)pktveil_apply_known_replacements_in_range(pkt, payload, pkt.len, *list, false, mask);
    }
    for (const pktveil_known_replacement_list* list : {&lists->known, &lists->recent}) {
        (void)rewrite_host_suffixes(pkt, payload, pkt.len, *list, mask);
    }
    const std::uint64_t applied = run.counters.forced_payload_rewrites - before;
    if (run.debug_spans && applied > 0) {
        const std::string message = "Applied " + std::to_string(applied) + " forced payload replacements.";
        pktveil_diag_debug(run, "FORCED_PAYLOAD_REWRITE_APPLIED", pkt.packet_number, kForcedField,
                           static_cast<int>(payload), static_cast<int>(pkt.len - payload), message);
    }
    // Opaque payloads have had their known values replaced by now. The recognisers below go by the
    // shape of text, and binary bytes can resemble a number or a name by chance.
    if (opaque || starts_sip_message(b, payload, pkt.len)) return true;
    (void)pktveil_rewrite_tel_number_literals_in_range(pkt, payload, pkt.len, kForcedField);
    (void)pktveil_rewrite_e164_literals_in_range(pkt, payload, pkt.len, kForcedField);
    // Known MSISDNs are at least 6 digits long: a payload without such a run holds none.
    if (pktveil_text_mapping_count_for_base(run, "msisdn") > 0 && has_digit_run(b, payload, pkt.len, 6)) {
        (void)pktveil_rewrite_exact_family_literals_in_range(pkt, payload, pkt.len, kForcedField, "msisdn");
    }
    if (!pktveil_rewrite_text_fragments_in_range(pkt, payload, pkt.len, kForcedField, mask)) return false;
    // Values the text rewriters met first in this packet: their other occurrences here go too.
    pktveil_refresh_forced_replacements(run, *lists);
    (void)pktveil_apply_known_replacements_in_range(pkt, payload, pkt.len, lists->recent, false, mask);
    return true;
}
