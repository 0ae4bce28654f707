// SIP header fields shown from reassembled or generated data, header-name restoration, and the SIP and
// SDP field predicates of the field dispatch and the text patcher.
#include "payload/sip_generated.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "patch/patch_stream.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/scratch.h"
#include "payload/sip_headers.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"
#include "rules/rules.h"
#include "slicing/slicing.h"

namespace {

// Exact, case-sensitive field abbreviations. A field listed here is reported as safe direct text
// and so is kept out of the packet-level SIP rewrite by the last function below.
constexpr std::string_view kSafeDirect[] = {
    "sip.from.host",     "sip.r-uri.host", "sip.to.host",      "sip.contact.host",
    "sip.pai.host",      "sip.ppi.host",   "sip.Via.received", "sip.Via.sent-by.address",
    "sip.r-uri.user",    "sip.from.user",  "sip.to.user",      "sip.contact.user",
    "sip.pai.user",      "sip.ppi.user",   "sip.pai.addr",     "sip.ppi.addr",
    "sip.auth.username", "sip.icid_value",
};
// Longest field span that is copied and rewritten: 4096 bytes still pass, 4097 are rejected before
// anything is allocated.
constexpr std::uint32_t kMaxGeneratedLength = 4096;
// Counted without the colon, so a name of 40 characters is still restored and one of 41 is left as
// it is.
constexpr std::size_t kMaxRestoredName = 40;

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// One byte outside this set makes the generated-header patch give up, so the text rewriters are
// not run over binary data.
bool text_byte(std::uint8_t c) {
    return c == '\t' || c == '\n' || c == '\r' || pktveil_ascii_is_printable(c);
}

void generated_debug(pktveil_packet_context& pkt, const pktveil_field_view& field, const char* code,
                     std::string_view message) {
    // Dereferences `pkt.run` unchecked, so callers must have ruled out a null run context first.
    if (!pkt.run->debug_spans) return;
    pktveil_diag_debug(*pkt.run, code, pkt.packet_number, field.abbrev, field.start, field.length, message);
}

// The value rewriters of a generated header, chosen by its abbreviation, over the scratch copy.
void rewrite_generated(pktveil_packet_context& scratch, std::string_view abbrev, const char* field,
                       std::uint32_t vs, std::uint32_t ve) {
    // Results of the rewriters are dropped in every branch. The caller learns whether anything
    // changed by comparing the scratch bytes with its own copy.
    if (abbrev == "sip.P-Charging-Vector" || abbrev == "sip.P-Charging-Function-Addresses") {
        (void)pktveil_rewrite_sip_param_value_header(scratch, vs, ve, field);
    } else if (abbrev == "sip.P-Access-Network-Info") {
        (void)pktveil_rewrite_generic_sip_value_range(scratch, vs, ve, field);
    } else if (abbrev == "sip.User-Agent" || abbrev == "sip.Server") {
        (void)pktveil_payload_replace(scratch, vs, ve, field, "text:sip-product", false);
    } else {
        (void)pktveil_rewrite_uri_tokens_in_range(scratch, vs, ve, field);
        (void)pktveil_rewrite_tel_number_literals_in_range(scratch, vs, ve, field);
        (void)pktveil_rewrite_e164_literals_in_range(scratch, vs, ve, field);
        // Host names outside a URI are looked for only in this header; the other headers of this
        // branch get the URI, number and parameter passes alone.
        if (abbrev == "sip.History-Info") {
            (void)pktveil_rewrite_hostname_literals_in_range(scratch, vs, ve, field);
            (void)pktveil_rewrite_exact_family_literals_in_range(scratch, vs, ve, field, "hostname:scan");
            (void)pktveil_rewrite_exact_family_literals_in_range(scratch, vs, ve, field, "hostname:sip-line");
        }
        (void)pktveil_rewrite_exact_family_literals_in_range(scratch, vs, ve, field, "msisdn");
        (void)pktveil_rewrite_sip_fragment_param_assignments(scratch, vs, ve, field);
    }
}

// Half-open offsets into the whole byte range that was scanned, not relative to the message start.
struct line_span {
    std::size_t start, end;
};

// The lines of [start, end), runs of CR and LF between them skipped.
std::vector<line_span> lines_of(std::span<const std::uint8_t> b, std::size_t start, std::size_t end) {
    // Blank lines leave no entry, so positions in the result count only lines with text. For "A:
    // 1", CR LF CR LF, "B: 2" starting at 0 the result is {0, 4} and {8, 12}.
    std::vector<line_span> lines;
    std::size_t i = start;
    while (i < end) {
        while (i < end && (b[i] == '\r' || b[i] == '\n')) ++i;
        std::size_t e = i;
        while (e < end && b[e] != '\r' && b[e] != '\n') ++e;
        // A trailing run of CR and LF leaves `i` at `end`, and this test keeps that empty span out
        // of the list.
        if (e > i) lines.push_back({i, e});
        i = e;
    }
    return lines;
}

// Message start and header end of the SIP message in `bytes` (working or as read), searched from the
// payload offset or the needle found at or after it.
bool locate_header_block(const pktveil_run_context& run, std::span<const std::uint8_t> bytes,
                         std::uint32_t payload, std::uint32_t* message, std::uint32_t* header_end) {
    std::uint32_t search = payload;
    std::uint32_t needle = 0;
    // A needle in front of the payload offset is ignored and the search starts at the payload, so
    // bytes of lower-layer headers are not taken for a message start.
    if (pktveil_find_sip_needle_offset(run, bytes, &needle) &&
        needle >= payload && needle < bytes.size()) {
        search = needle;
    }
    if (search >= bytes.size() ||
        !pktveil_select_sip_rewrite_start(run, bytes, search, u32(bytes.size()), message)) {
        return false;
    }
    *header_end = pktveil_find_text_header_end(bytes, *message);
    // A header end of 0 means none was found. It fails this comparison even when the message
    // starts at offset 0.
    return *header_end > *message;
}

}  // namespace

// Returns true only when changed bytes were propagated. A false return with `*considered` still
// false means the field was not eligible; with `*considered` true, the rewrite was tried and came
// to nothing.
bool pktveil_try_patch_generated_sip_header_value(pktveil_packet_context& pkt,
                                                  const pktveil_field_view& field, bool* considered) {
    *considered = false;
    if (pkt.run == nullptr || field.abbrev == nullptr || pkt.data == nullptr) return false;
    pktveil_run_context& run = *pkt.run;
    const auto& map = run.rules->sip_generated_header_map;
    // Every field of every packet comes here: without a map (the built-in profile) skip hashing its name.
    if (map.empty()) return false;
    const auto header = map.find(std::string_view(field.abbrev));
    if (header == map.end() || pkt.is_sip || pktveil_packet_looks_like_sip(pkt)) return false;
    std::uint32_t needle = 0;
    if (pktveil_find_sip_payload_offset_anywhere(pkt, &needle)) return false;

    // The sum is taken in 64 bits so that start plus length cannot wrap. In a packet of 140 bytes,
    // start 100 with length 50 gives 150 and is out of bounds. The sign of `start` is tested
    // before its cast for the same reason.
    const bool in_bounds =
        field.length != 0 && field.start >= 0 &&
        std::uint64_t{static_cast<std::uint32_t>(field.start)} + static_cast<std::uint32_t>(field.length) <=
            pkt.len;
    const bool foreign = pktveil_field_in_secondary_source(field);
    if (run.debug_spans) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "generated-sip-header span_in_bounds=%s foreign_tvb=%s caplen=%u start=%u length=%u",
                      in_bounds ? "true" : "false", foreign ? "true" : "false", pkt.len,
                      static_cast<unsigned>(field.start), static_cast<unsigned>(field.length));
        generated_debug(pkt, field, "GENERATED_SIP_HEADER_SEEN", message);
    }
    // Offsets of a field from a secondary source refer to another buffer, so they may fit the
    // packet by coincidence. Only a field that lies in the packet's own bytes is turned away here.
    if (in_bounds && !foreign) return false;
    if (field.length <= 0 || static_cast<std::uint32_t>(field.length) > kMaxGeneratedLength) {
        generated_debug(pkt, field, "GENERATED_SIP_HEADER_NO_PATCH",
                        "Generated SIP header helper rejected an invalid field span.");
        return false;
    }
    *considered = true;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(field.length));
    if (!pktveil_field_copy_source_bytes(field, 0, bytes)) {
        generated_debug(pkt, field, "GENERATED_SIP_HEADER_NO_PATCH",
                        "Generated SIP header helper could not resolve a local tvb span.");
        return false;
    }
    // A generated field shows the header's value: the line it stands for, when it has the field's length.
    std::string shown;
    if (pktveil_field_has_value(field) && pktveil_field_display_text(field, &shown)) {
        const std::string line = header->second + ": " + shown + "\r\n";
        // The rebuilt line may stand in only at exactly the field's length, because the result is
        // patched back over that span. With the name "Contact" and the value "<sip:a@b>" it has 7
        // + 2 + 9 + 2 = 20 bytes, so it is used only for a field of length 20.
        if (line.size() == bytes.size() && std::all_of(line.begin(), line.end(), [](char c) {
                return text_byte(static_cast<std::uint8_t>(c));
            })) {
            bytes.assign(line.begin(), line.end());
        }
    }
    if (!std::all_of(bytes.begin(), bytes.end(), text_byte)) {
        generated_debug(pkt, field, "GENERATED_SIP_HEADER_NO_PATCH",
                        "Generated SIP header helper copied a non-textual span.");
        return false;
    }
    // Copied after the possible swap for the rebuilt line, so the change test and the propagation
    // both compare against the text that was really rewritten.
    const std::vector<std::uint8_t> original = bytes;
    {
        const pktveil_scratch_scope scope(run);
        pktveil_packet_context scratch;
        // The scratch context works directly on the storage of `bytes`, so the rewriters' edits
        // land there. The vector must not be resized while the context is in use.
        pktveil_packet_context_init(scratch, &run, nullptr, bytes.data(), u32(bytes.size()),
                                    pkt.packet_number);
        const std::span<const std::uint8_t> b = scratch.bytes();
        std::size_t line_end = 0;
        while (line_end < b.size() && b[line_end] != '\r' && b[line_end] != '\n') ++line_end;
        // Only the value after the first line's colon is rewritten, which keeps the header name.
        // In "Server: x/1" the colon is at 6 and the line ends at 11, so the trimmed value is [8,
        // 11). Without a colon the whole buffer is the value.
        const std::size_t colon = pktveil_bytes_find(b, 0, line_end, ":");
        std::size_t vs = colon < line_end ? colon + 1 : 0;
        std::size_t ve = colon < line_end ? line_end : b.size();
        while (vs < ve && pktveil_ascii_is_space(b[vs])) ++vs;
        while (ve > vs && pktveil_ascii_is_space(b[ve - 1])) --ve;
        // A header with nothing but white space after its colon falls back to the whole buffer.
        if (vs >= ve) {
            vs = 0;
            ve = b.size();
        }
        rewrite_generated(scratch, field.abbrev, field.abbrev, u32(vs), u32(ve));
    }
    if (bytes == original) {
        generated_debug(pkt, field, "GENERATED_SIP_HEADER_NO_PATCH",
                        "Generated SIP header helper made no byte changes.");
        return false;
    }
    // Takes both the old and the new text. The packet flags and the counter below are set only
    // once this has succeeded.
    if (!pktveil_patch_authoritative_bytes_across_backing_streams(pkt, &field, original, bytes)) {
        generated_debug(pkt, field, "GENERATED_SIP_HEADER_NO_PATCH",
                        "Generated SIP header helper rewrite changed bytes but propagation failed.");
        return false;
    }
    pkt.modified = 1;
    pkt.sip_reassembled_patched = 1;
    ++run.counters.fields_modified;
    generated_debug(pkt, field, "GENERATED_SIP_HEADER_PATCHED",
                    "Generated SIP header helper patched the reassembled span.");
    return true;
}

// Every path returns true, also when nothing is restored. A name is put back only if both ranges
// are valid, both hold a colon and the names differ at equal length.
bool pktveil_restore_sip_header_name_span(pktveil_packet_context& pkt, std::uint32_t cur_start,
                                          std::uint32_t cur_end, std::uint32_t orig_start,
                                          std::uint32_t orig_end) {
    const std::span<const std::uint8_t> cur = pkt.bytes();
    const std::span<const std::uint8_t> orig = pkt.original_bytes;
    if (cur_end > cur.size() || orig_end > orig.size() || cur_start >= cur_end || orig_start >= orig_end)
        return true;
    const std::size_t cur_colon = pktveil_bytes_find(cur, cur_start, cur_end, ":");
    const std::size_t orig_colon = pktveil_bytes_find(orig, orig_start, orig_end, ":");
    // The search returns the end of its range when there is no colon.
    if (cur_colon == cur_end || orig_colon == orig_end) return true;
    const std::string_view cur_name = pktveil_bytes_text(cur, cur_start, cur_colon + 1);
    const std::string_view orig_name = pktveil_bytes_text(orig, orig_start, orig_colon + 1);
    // Equal length lets the name be overwritten in place without moving the value. "X-Foo:" can
    // become "X-Bar:", while "Via:" against "From:" is 4 bytes against 5 and stays.
    if (cur_name == orig_name || cur_name.size() != orig_name.size() ||
        orig_name.size() - 1 > kMaxRestoredName) {
        return true;
    }
    const bool token = std::all_of(orig_name.begin(), orig_name.end() - 1, [](char c) {
        return pktveil_ascii_is_alnum(static_cast<std::uint8_t>(c)) || c == '-';
    });
    // The token test passes for an empty name, so the size test is what stops a line that begins
    // with its colon.
    if (!token || orig_name.size() < 2) return true;
    (void)pktveil_apply_packet_edit(pkt, "sip.header-name", static_cast<int>(cur_start),
                                    orig.subspan(orig_start, orig_name.size()));
    return true;
}

bool pktveil_restore_sip_header_names_from_original(pktveil_packet_context& pkt) {
    if (pkt.run == nullptr || pkt.data == nullptr || pkt.original_bytes.empty()) return true;
    const pktveil_run_context& run = *pkt.run;
    const std::vector<std::string>& markers = run.rules->sip_header_restore_markers;
    std::uint32_t payload = 0;
    if (markers.empty() || !pktveil_transport_payload_offset(pkt, &payload) || payload >= pkt.len)
        return true;
    const std::span<const std::uint8_t> cur = pkt.bytes();
    const std::span<const std::uint8_t> orig = pkt.original_bytes;
    // Outside SIP only a header block holding a marker is restored; the block lies within the original
    // payload, so a payload without any marker needs no search for the block.
    const auto has_marker = [&](std::size_t from, std::size_t to) {
        // Markers are looked for in the bytes as read, since the working bytes may already have
        // been rewritten. A result equal to `to` means not found.
        return std::any_of(markers.begin(), markers.end(), [&](const std::string& m) {
            return !m.empty() && pktveil_bytes_find(orig, from, to, m) != to;
        });
    };
    if (!pkt.is_sip && (payload >= orig.size() || !has_marker(payload, orig.size()))) return true;
    std::uint32_t cur_message = 0;
    std::uint32_t cur_end = 0;
    std::uint32_t orig_message = 0;
    std::uint32_t orig_end = 0;
    if (!locate_header_block(run, cur, payload, &cur_message, &cur_end) ||
        !locate_header_block(run, orig, payload, &orig_message, &orig_end)) {
        return true;
    }
    // The earlier test covered the whole payload; this one stops a marker that occurs only outside
    // the header block from triggering a restore.
    if (!pkt.is_sip && !has_marker(orig_message, orig_end)) return true;
    const std::vector<line_span> cur_lines = lines_of(cur, cur_message, cur_end);
    const std::vector<line_span> orig_lines = lines_of(orig, orig_message, orig_end);
    // Lines are paired by position, up to the shorter list. Each edit is as long as what it
    // replaces, so the offsets collected beforehand stay valid throughout the loop.
    for (std::size_t k = 0; k < cur_lines.size() && k < orig_lines.size(); ++k) {
        (void)pktveil_restore_sip_header_name_span(pkt, u32(cur_lines[k].start), u32(cur_lines[k].end),
                                                   u32(orig_lines[k].start), u32(orig_lines[k].end));
    }
    // With blocks of equal size, lines are also paired by their distance from the message start,
    // which still works where a differing line count shifted the pairs above. Names already
    // restored compare equal and are skipped.
    if (cur_end - cur_message == orig_end - orig_message) {
        for (const line_span& o : orig_lines) {
            // An original line at 130 in a message starting at 100 maps to 84 when the current
            // message starts at 54.
            const std::size_t at = cur_message + (o.start - orig_message);
            (void)pktveil_restore_sip_header_name_span(pkt, u32(at), u32(at + (o.end - o.start)),
                                                       u32(o.start), u32(o.end));
        }
    }
    return true;
}

bool pktveil_field_is_safe_direct_sip_text(std::string_view abbrev) {
    // Matches by suffix, so it holds for a field of any protocol and not just for "sip." names.
    if (abbrev.ends_with(".display.info")) return true;
    return std::find(std::begin(kSafeDirect), std::end(kSafeDirect), abbrev) != std::end(kSafeDirect);
}

bool pktveil_field_uses_packet_level_sip_rewrite(std::string_view a) {
    // The exclusions must come before the prefix test, because names such as "sip.from.user" and
    // "sdp.phone" would pass it too.
    if (a.empty() || pktveil_field_is_safe_direct_sip_text(a) || a == "sdp.owner.address" ||
        a == "sdp.phone") {
        return false;
    }
    // The dot in the prefixes matters: "sip.Call-ID" matches, "sipfrag" does not.
    return a == "sip" || a == "sdp" || a.starts_with("sip.") || a.starts_with("sdp.");
}
