#include "pipeline/field_spans.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "pipeline/edit_records.h"
#include "platform/capture.h"
#include "repair/checksum.h"
#include "slicing/slicing.h"
#include "rules/rules.h"

namespace {

constexpr std::uint64_t kPieceMax = 32;         // head and tail compared when locating a value by content
constexpr std::uint64_t kWholeSearchMax = 512;  // longest value ever searched for whole

// Inputs of one resolution, all widened so no sum overflows ("all comparisons unsigned").
struct span_query {
    const std::uint8_t* data;
    std::uint64_t n;                         // packet length
    std::uint64_t start;                     // field start in its source
    std::uint64_t length;                    // field length
    std::uint64_t end;                       // start + length
    std::span<const std::uint8_t> original;  // the packet as read
    std::span<const std::uint8_t> head;      // first bytes of the value (secondary sources)
};

bool bytes_at(const span_query& q, std::uint64_t at, std::span<const std::uint8_t> want) {
    return at <= q.n && want.size() <= q.n - at && std::memcmp(q.data + at, want.data(), want.size()) == 0;
}

bool set_span(std::uint64_t start, std::uint64_t length, pktveil_range* out) {
    out->start = static_cast<int>(start);
    out->length = static_cast<int>(length);
    return true;
}

// Offset of the only occurrence of `needle` in the packet; false when absent or found twice.
bool find_unique(const span_query& q, std::span<const std::uint8_t> needle, std::uint64_t* at) {
    if (needle.empty() || needle.size() > q.n) return false;
    const std::uint8_t* end = q.data + q.n;
    const auto* first = static_cast<const std::uint8_t*>(memmem(q.data, q.n, needle.data(), needle.size()));
    if (first == nullptr) return false;
    const std::uint8_t* next = first + 1;
    if (static_cast<std::uint64_t>(end - next) >= needle.size() &&
        memmem(next, static_cast<std::size_t>(end - next), needle.data(), needle.size()) != nullptr) {
        return false;
    }
    *at = static_cast<std::uint64_t>(first - q.data);
    return true;
}

// The value's first bytes stand at `at` in the packet as read (earlier rewrites in this packet do not
// count against it).
bool head_as_read_at(const span_query& q, std::uint64_t at, std::span<const std::uint8_t> head) {
    return at <= q.original.size() && head.size() <= q.original.size() - at &&
           std::memcmp(q.original.data() + at, head.data(), head.size()) == 0;
}

// Raw fallback: the raw-offset candidate p when it lies in the packet. The engine reports offset 0 for
// every buffer that is no slice of the frame (reassembled data among them), so p is accepted only
// where the packet as read holds the value's first bytes; otherwise it would aim at unrelated bytes.
bool raw_fallback(const span_query& q, bool enabled, std::uint64_t p, pktveil_range* out) {
    if (!enabled || p > INT_MAX || p + q.length > q.n || !head_as_read_at(q, p, q.head)) return false;
    return set_span(p, q.length, out);
}

// Whole-value search: the value's only occurrence in the packet.
bool whole_value_search(const span_query& q, const pktveil_field_view& f, bool fallback, std::uint64_t p,
                        pktveil_range* out) {
    std::array<std::uint8_t, kWholeSearchMax> small{};
    std::vector<std::uint8_t> large;
    std::span<std::uint8_t> value;
    if (q.length <= small.size()) {
        value = {small.data(), static_cast<std::size_t>(q.length)};
    } else {
        large.resize(static_cast<std::size_t>(q.length));
        value = large;
    }
    std::uint64_t at = 0;
    if (pktveil_field_copy_source_bytes(f, 0, value) && find_unique(q, value, &at) && at + q.length <= q.n) {
        return set_span(at, q.length, out);
    }
    return raw_fallback(q, fallback, p, out);
}

// Head search: the only occurrence of the first bytes, confirmed by the last bytes.
bool head_search(const span_query& q, const pktveil_field_view& f, std::span<const std::uint8_t> head,
                 std::span<const std::uint8_t> tail, bool fallback, std::uint64_t p, pktveil_range* out) {
    std::uint64_t i = 0;
    if (find_unique(q, head, &i) && i + q.length <= q.n &&
        (q.length == 0 || bytes_at(q, i + q.length - tail.size(), tail))) {
        return set_span(i, q.length, out);
    }
    if (q.length <= std::min(q.n, kWholeSearchMax)) return whole_value_search(q, f, fallback, p, out);
    return raw_fallback(q, fallback, p, out);
}

// Where the data a packet contributes to a reassembly starts: its transport payload, or for an IP
// fragment the bytes behind its network header(s).
bool starts_packet_data(const pktveil_packet_context& packet, std::uint64_t at) {
    std::uint32_t offset = 0;
    if (pktveil_transport_payload_offset(packet, &offset) && offset == at) return true;
    const std::span<const std::uint8_t> bytes = packet.bytes();
    const int encap = packet.rec != nullptr ? pktveil_record_encap(*packet.rec) : -1;
    std::uint16_t ethertype = 0;
    if (pktveil_locate_network_header(bytes, encap, &offset, &ethertype) != pktveil_l3_status::found) return false;
    if (ethertype == PKTVEIL_ETHERTYPE_IPV4 && offset < bytes.size()) return offset + (bytes[offset] & 0x0Fu) * 4 == at;
    pktveil_ipv6_chain chain;
    return ethertype == PKTVEIL_ETHERTYPE_IPV6 && pktveil_walk_ipv6_extension_headers(bytes, offset, &chain) &&
           chain.transport_offset == at;
}

// A value of another data source found in the frame lies there only where the source's bytes around
// it (up to 8 on each side, as far as both reach) are the frame's as read too, or the value starts or
// ends where the packet's share of the reassembled data does. A value that merely recurs in the frame,
// such as a name spelled out again as the tail of a longer one, lies elsewhere, and rewriting the
// recurrence would leave the value itself in place.
bool context_agrees(const pktveil_packet_context& packet, const span_query& q, const pktveil_field_view& f,
                    std::uint64_t at) {
    constexpr std::uint64_t kContext = 8;
    const std::uint64_t source_length = pktveil_field_source_length(f);
    const std::uint64_t frame_length = q.original.size();
    if (at + q.length > frame_length || q.end > source_length) return false;
    std::array<std::uint8_t, kContext> around{};
    const std::uint64_t before = std::min({kContext, q.start, at});
    pktveil_field_view earlier = f;
    earlier.start = static_cast<int>(q.start - before);
    if (before > 0 && !starts_packet_data(packet, at) &&
        (!pktveil_field_copy_source_bytes(earlier, 0, {around.data(), static_cast<std::size_t>(before)}) ||
         std::memcmp(q.original.data() + at - before, around.data(), before) != 0)) {
        return false;
    }
    const std::uint64_t after = std::min({kContext, source_length - q.end, frame_length - at - q.length});
    return after == 0 || at + q.length == pktveil_effective_network_caplen(packet) ||
           (pktveil_field_copy_source_bytes(f, static_cast<std::size_t>(q.length),
                                            {around.data(), static_cast<std::size_t>(after)}) &&
            std::memcmp(q.original.data() + at + q.length, around.data(), after) == 0);
}

bool in_top_level_source(const pktveil_packet_context& packet, const pktveil_field_view& f) {
    // Without a run or a known top-level source every field is taken as lying in the frame's bytes.
    return packet.run == nullptr || f.top_source == nullptr || f.source == f.top_source;
}

constexpr std::string_view kGeneratedAllowed[] = {
    "radius.Called_Station_Id",
    "radius.Calling_Station_Id",
    "radius.NAS_Identifier",
    "radius.User_Name",
    "http2.headers.authority",
    "x509sat.uTF8String",
    "xml.cdata",
    "diameter.SGSN-Address.IPv4",
    "diameter.SGSN-Address.IPv6",
    "diameter.Framed-IPv6-Prefix",
    "diameter.framed_ipv6_prefix_bytes",
    "ngap.AMF_UE_NGAP_ID",
    "ngap.RAN_UE_NGAP_ID",
};

// Member of the rules' safe direct Diameter text fields.
bool diameter_safe_direct_text_field(const pktveil_run_context* run, std::string_view abbrev) {
    return run != nullptr && run->rules && run->rules->diameter_safe_direct_text_fields.contains(abbrev);
}

// Where the bytes of a value of another data source sit in the frame, by offsets or by content.
bool resolve_in_frame(span_query& q, const pktveil_field_view& f, pktveil_range* out) {
    const int raw = pktveil_field_source_raw_offset(f);
    const std::uint64_t piece = std::min(q.length, kPieceMax);
    std::array<std::uint8_t, kPieceMax> head_buf{};
    std::array<std::uint8_t, kPieceMax> tail_buf{};
    const std::span<std::uint8_t> head{head_buf.data(), static_cast<std::size_t>(piece)};
    const std::span<std::uint8_t> tail{tail_buf.data(), static_cast<std::size_t>(piece)};
    if (!pktveil_field_copy_source_bytes(f, 0, head) ||
        !pktveil_field_copy_source_bytes(f, static_cast<std::size_t>(q.length - piece), tail)) {
        return false;  // the value is not all in its own source: nothing to compare with
    }

    q.head = head;
    if (raw < 0) {
        // Offsets in a buffer that is no slice of the frame are the frame's only where its bytes agree.
        if (q.end <= q.n && head_as_read_at(q, q.start, head)) return set_span(q.start, q.length, out);
        if (piece <= q.n) return head_search(q, f, head, tail, false, 0, out);
        if (q.length <= q.n) return whole_value_search(q, f, false, 0, out);
        return false;
    }

    const std::uint64_t p = q.start + static_cast<std::uint64_t>(raw);
    const bool head_at_start = q.end <= q.n && bytes_at(q, q.start, head);
    if (bytes_at(q, p, head) && p <= INT_MAX && p + q.length <= q.n) return set_span(p, q.length, out);
    if (head_at_start) return set_span(q.start, q.length, out);
    return head_search(q, f, head, tail, true, p, out);
}
}  // namespace

bool pktveil_resolve_field_span(const pktveil_packet_context& packet, const pktveil_field_view& f,
                                pktveil_range* out) {
    if (f.length <= 0) return false;
    span_query q{};
    q.data = packet.data;
    q.n = packet.data != nullptr ? packet.len : 0;
    q.start = static_cast<std::uint32_t>(f.start);
    q.length = static_cast<std::uint32_t>(f.length);
    q.end = q.start + q.length;
    q.original = packet.original_bytes;

    // No data source, or the frame's own one: the offsets are the packet's.
    if (f.source == nullptr) return q.end <= q.n && set_span(q.start, q.length, out);
    if (in_top_level_source(packet, f)) {
        if (q.end <= q.n) return set_span(q.start, q.length, out);
        if (q.length <= std::min(q.n, kWholeSearchMax)) return whole_value_search(q, f, false, 0, out);
        return false;
    }

    // Another data source (reassembled, decompressed, decoded): find where its bytes sit in the frame.
    return resolve_in_frame(q, f, out) && context_agrees(packet, q, f, static_cast<std::uint64_t>(out->start));
}

bool pktveil_field_lies_in_packet(const pktveil_packet_context& packet, const pktveil_field_view& f) {
    return f.length > 0 && f.start >= 0 && packet.data != nullptr &&
           static_cast<std::uint64_t>(f.start) + static_cast<std::uint64_t>(f.length) <= packet.len;
}

void pktveil_mark_span_patched(pktveil_packet_context& packet, const pktveil_field_view& field) {
    pktveil_range r;
    if (pktveil_resolve_field_span(packet, field, &r) && r.length > 0) {
        pktveil_mark_range_patched(packet, r.start, r.length);
    }
}

bool pktveil_field_can_patch_generated_span(const pktveil_run_context* run, const char* abbrev) {
    if (abbrev == nullptr) return false;
    const std::string_view a(abbrev);
    if (a.starts_with("diameter.") && diameter_safe_direct_text_field(run, a)) return true;
    if (std::find(std::begin(kGeneratedAllowed), std::end(kGeneratedAllowed), a) !=
        std::end(kGeneratedAllowed)) {
        return true;
    }
    return a.starts_with("sip.") || a.starts_with("sdp.");
}
