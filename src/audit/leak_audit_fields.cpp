// The byte audit's second look at the frames with matches in packet bytes: each match is named by the
// field the engine decodes over it, and a binary address that the decoded fields show to be made of
// numbers (a sequence number, or the end of one and the flags after it) is told apart as a coincidence.
#include <algorithm>
#include <array>
#include <set>

#include "audit/leak_audit.h"
#include "platform/capture.h"
#include "platform/field_tree.h"
#include "platform/session.h"

namespace {

// Integer fields of 32 bits or more that count, stamp or check and never carry an address; a match
// inside one of them is chance. Shorter ones (ports, lengths, identification, 16-bit checksums) cannot
// hold a whole match: matches across them are handled as straddles.
constexpr std::array<std::string_view, 20> kCounters = {
    "tcp.seq",
    "tcp.seq_raw",
    "tcp.ack",
    "tcp.ack_raw",
    "tcp.nxtseq",
    "tcp.options.timestamp.tsval",
    "tcp.options.timestamp.tsecr",
    "tcp.options.sack_le",
    "tcp.options.sack_re",
    "sctp.verification_tag",
    "sctp.initiate_tag",
    "sctp.checksum",
    "sctp.data_tsn",
    "sctp.data_tsn_raw",
    "sctp.sack_cumulative_tsn_ack",
    "gre.sequence_number",
    "esp.sequence",
    "icmp.originate_timestamp",
    "icmp.receive_timestamp",
    "icmp.transmit_timestamp",
};

// The binary address forms; text, digits and labels are not numbers a header could spell by chance.
bool binary_address(pktveil_audit_encoding e) {
    return e == pktveil_audit_encoding::ipv4_binary || e == pktveil_audit_encoding::ipv6_binary ||
           e == pktveil_audit_encoding::mac_binary || e == pktveil_audit_encoding::prefix_binary;
}

// A field record of the frame's own bytes, as the naming and the chance test read it.
struct frame_field {
    const char* abbrev;
    int start;
    int length;
    bool hidden;
    bool generated;
    bool decodes;  // not generated, not a protocol or label: it decodes its bytes
    pktveil_audit_field_kind kind;
};

std::vector<frame_field> frame_fields(epan_dissect* edt) {
    std::vector<frame_field> out;
    pktveil_tree_visit_all(edt, [&](const pktveil_field_view& f) {
        if (f.abbrev == nullptr || f.source == nullptr || f.source != f.top_source || f.length <= 0) return true;
        const bool decodes = !f.generated && f.type != PKTVEIL_FT_PROTOCOL && f.type != PKTVEIL_FT_NONE;
        const bool integer = (pktveil_field_type_is_uint(f.type) && f.type != PKTVEIL_FT_CHAR &&
                              f.type != PKTVEIL_FT_FRAMENUM) ||
                             pktveil_field_is_boolean(f);
        out.push_back({f.abbrev, f.start, f.length, f.hidden, f.generated, decodes,
                       pktveil_audit_field_kind_of(f.abbrev, integer, pktveil_field_type_is_bytes(f.type))});
        return true;
    });
    return out;
}

// The smallest field of the frame's own bytes over the whole match, else over its first byte; shown
// fields before hidden or generated ones over the same bytes.
std::string field_name(const std::vector<frame_field>& fields, int start, int length) {
    for (const int want : {length, 1}) {
        long best = -1;
        const char* name = nullptr;
        for (const frame_field& f : fields) {
            if (f.start > start || start + want > f.start + f.length) continue;
            const long rank = static_cast<long>(f.length) * 4 + (f.hidden ? 2 : 0) + (f.generated ? 1 : 0);
            if (best < 0 || rank <= best) {
                best = rank;
                name = f.abbrev;
            }
        }
        if (name != nullptr) return name;
    }
    return {};
}

bool chance_match(const std::vector<frame_field>& fields, int start, int length) {
    std::vector<pktveil_audit_field_span> spans;
    for (const frame_field& f : fields) {
        if (f.decodes) spans.push_back({f.start, f.length, f.kind});
    }
    return pktveil_audit_chance_match(spans, start, length);
}

}  // namespace

pktveil_audit_field_kind pktveil_audit_field_kind_of(std::string_view abbrev, bool integer_type, bool bytes_type) {
    if (integer_type) {
        return std::find(kCounters.begin(), kCounters.end(), abbrev) != kCounters.end() ? pktveil_audit_field_kind::counter
                                                                                         : pktveil_audit_field_kind::integer;
    }
    return bytes_type ? pktveil_audit_field_kind::bytes : pktveil_audit_field_kind::other;
}

bool pktveil_audit_chance_match(std::span<const pktveil_audit_field_span> fields, int start, int length) {
    using kind = pktveil_audit_field_kind;
    const int end = start + length;
    const auto overlaps = [&](const pktveil_audit_field_span& f) { return f.start < end && start < f.start + f.length; };
    const auto is_integer = [](const pktveil_audit_field_span& f) { return f.kind == kind::integer || f.kind == kind::counter; };
    if (length <= 0) return false;
    for (const pktveil_audit_field_span& f : fields) {
        if (overlaps(f) && f.kind == kind::other) return false;
    }
    // Every byte decoded, and its smallest decoding an integer: a byte array is only a container here.
    for (int at = start; at < end; ++at) {
        int smallest = -1;
        bool integer = true;
        for (const pktveil_audit_field_span& f : fields) {
            if (f.start > at || at >= f.start + f.length) continue;
            if (smallest < 0 || f.length < smallest) {
                smallest = f.length;
                integer = is_integer(f);
            } else if (f.length == smallest) {
                integer = integer && is_integer(f);
            }
        }
        if (smallest < 0 || !integer) return false;
    }
    // Inside counters only, or across two or more integer fields none of which holds it whole; an
    // integer field over the whole match that is no counter may carry the value itself.
    return std::none_of(fields.begin(), fields.end(), [&](const pktveil_audit_field_span& f) {
        return f.kind == kind::integer && f.start <= start && end <= f.start + f.length;
    });
}

void pktveil_audit_name_fields(const char* path, std::vector<pktveil_audit_hit>& hits, const pktveil_audit_matcher& m) {
    std::set<std::uint32_t> frames;
    for (const pktveil_audit_hit& h : hits) {
        if (h.frame != 0 && h.offset >= 0 && h.where.empty()) frames.insert(h.frame);
    }
    if (frames.empty()) return;
    pktveil_platform_session session;
    int err = 0;
    std::string err_info;
    if (!pktveil_session_open_input(session, path, err, err_info) || !pktveil_session_new_epan(session) ||
        !pktveil_session_new_dissection(session, true)) {
        return;
    }
    pktveil_record_ptr rec = pktveil_record_new();
    std::int64_t data_offset = 0;
    std::uint32_t n = 0;
    std::uint32_t cum_bytes = 0;
    const std::uint32_t last = *frames.rbegin();
    while (n < last && pktveil_reader_read(*session.reader, *rec, err, err_info, data_offset)) {
        if (!pktveil_record_is_packet(*rec)) continue;
        if (!frames.count(++n)) {
            pktveil_session_skip_frame(session, *rec, n, data_offset, cum_bytes);
            continue;
        }
        pktveil_record_ensure_block(*rec);
        if (!pktveil_session_dissect(session, *rec, n, data_offset, cum_bytes)) continue;
        const std::vector<frame_field> fields = frame_fields(pktveil_session_dissection(session));
        for (pktveil_audit_hit& h : hits) {
            if (h.frame != n || h.offset < 0 || !h.where.empty()) continue;
            const pktveil_audit_pattern& p = m.patterns[h.pattern];
            const auto start = static_cast<int>(h.offset);
            const auto length = static_cast<int>(p.bytes.size());
            h.where = field_name(fields, start, length);
            h.chance = binary_address(p.encoding) && chance_match(fields, start, length);
        }
        pktveil_session_reset(session);
        pktveil_session_after_dissect(session, cum_bytes);
    }
}
