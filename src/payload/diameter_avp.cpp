// The Diameter AVP walker (RFC 6733 section 4): headers, grouped values, the family of each AVP code,
// and the text-value and host/realm fragment rewriters it hands values to.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_text.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"

namespace {

// Grouped AVPs are walked this deep; real dictionaries nest about six levels. Deeper contents are
// left alone with a warning rather than walked with unbounded recursion.
constexpr int kMaxGroupDepth = 32;

constexpr std::uint8_t kVendorFlag = 0x80;

// Plain, case-sensitive substring test. An empty text contains nothing that is searched for here,
// so empty values need no guard.
bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The scheme may stand anywhere in the value, so "<sip:a@b>" matches as well as "sip:a@b". "sips:"
// needs its own test because an "s" sits between "sip" and the colon.
bool contains_sip_scheme(std::string_view v) {
    return contains(v, "sip:") || contains(v, "sips:") || contains(v, "tel:");
}

// A value that, walked as AVPs, is exactly a sequence of well-formed AVPs.
bool value_is_grouped(std::span<const std::uint8_t> bytes, std::uint32_t start, std::uint32_t end) {
    // An empty range would otherwise pass as a sequence of zero AVPs.
    if (end <= start) return false;
    std::uint64_t off = start;
    // Each AVP read moves the offset on by at least its 8-byte header, so the loop ends. The
    // offset is 64 bits wide because the padded end of the last AVP can lie past the range.
    while (off < end) {
        pktveil_diameter_avp inner;
        if (!pktveil_read_diameter_avp(bytes, static_cast<std::uint32_t>(off), end, &inner)) return false;
        off = inner.padded_end;
    }
    // The last inner AVP must end exactly at the end with its padding included. With 16 bytes
    // available, one AVP of length 13 pads to 16 and counts as grouped; with 13 bytes available
    // the same AVP pads past the end and the value is treated as a plain one.
    return off == end;
}

// Subscription-Id-Type values (RFC 4006 section 8.47) of the Subscription-Id-Data beside them.
constexpr std::int64_t kEndUserE164 = 0;
// These constants are compared with the type read by subscription_type_in, which yields -1 when
// there is none; -1 matches none of them, so the choice then falls back to the value's length.
constexpr std::int64_t kEndUserImsi = 1;
constexpr std::int64_t kEndUserSipUri = 2;
constexpr std::int64_t kEndUserNai = 3;

// Where the walk is: nesting depth, whether the range is the head of a message cut short (an SCTP
// first fragment), and the Subscription-Id-Type of the enclosing group (-1 when none).
struct walk_context {
    // Starts at 0 for the range handed in and grows by one for each group entered; walk compares
    // it with kMaxGroupDepth before it recurses.
    int depth = 0;
    // Changes one thing: an AVP that does not fit ends the walk without a warning. It is cleared
    // inside groups, whose contents were already checked to be complete.
    bool partial = false;
    // 64 bits signed, so that every unsigned 32-bit type read from the packet stays distinct from
    // the -1 that means none.
    std::int64_t subscription_type = -1;
};

// The family of a value by AVP code (and, for a few codes, by content); empty for none.
std::string_view family_for(std::uint32_t code, std::string_view value, std::int64_t subscription_type) {
    // The returned views point at string literals and outlive the call. The subscription type
    // matters for code 444 alone; elsewhere the code decides, with a look at the content where one
    // code carries several kinds of value.
    switch (code) {
        case 1:  // User-Name: an IMSI (S6a, SWx) keeps its subscriber mapping
            return value.size() >= 14 && value.size() <= 15 && pktveil_text_is_all_digits(value) ? "imsi" : "identifier:diameter-avp";
        case 30:
            // Tested before the host check, because a SIP URI usually holds a "." or "@" too and
            // would otherwise be taken for a host name.
            if (contains_sip_scheme(value)) return "diameter-sip-value";
            return contains(value, ".") || contains(value, "@") ? "diameter-host" : "identifier:diameter-avp";
        case 263:
            return "diameter-session-id";
        case 264: case 293: case 600: case 1427: case 2402: case 2409: case 2713:
            return "diameter-host";
        case 282: case 3403: case 3404:
            return contains_sip_scheme(value) ? "diameter-sip-value" : "diameter-host";
        case 283: case 296:
            return "hostname:diameter-avp";
        case 444:  // Subscription-Id-Data: by its Subscription-Id-Type, else E.164 (13 digits) or IMSI by length
            if (subscription_type == kEndUserE164) return "msisdn";
            if (subscription_type == kEndUserImsi) return "imsi";
            if (subscription_type == kEndUserSipUri) return "diameter-sip-value";
            if (subscription_type == kEndUserNai) return "identifier:diameter-avp";
            // Reached when the group gave no type or one without a case above. By length, 13 bytes
            // are an MSISDN, 12 or 14 a plain identifier, and 15 or more an IMSI.
            if (value.size() == 13) return "msisdn";
            return value.size() <= 14 ? "identifier:diameter-avp" : "imsi";
        case 460: case 654:
            return "imei";
        case 461:
            return "diameter-service-context";
        case 493:
            return "dnn";
        case 505:
            return "sip-icid";
        case 601: case 610:
            return "identifier:diameter-avp";
        case 640: case 641: case 831: case 832: case 1251:
            return "diameter-sip-value";
        case 701: case 1433:
            return "msisdn";
        case 1407:
            return "plmn";
        case 1516: case 1517:
            return "network-name";
        default:
            return {};
    }
}

void debug(pktveil_packet_context& packet, const char* code, const char* field, std::uint32_t start,
           std::uint32_t length, const char* message) {
    pktveil_diag_debug(*packet.run, code, packet.packet_number, field, static_cast<int>(start),
                       static_cast<int>(length), message);
}

void warn(pktveil_packet_context& packet, const char* code, std::uint32_t start, std::uint32_t length,
          const char* message) {
    pktveil_diag_emit(*packet.run, PKTVEIL_SEV_WARNING, code, packet.packet_number, PKTVEIL_DIAMETER_VALUE_FIELD,
                      static_cast<int>(start), static_cast<int>(length), message);
}

// Nothing of the run or the packet changed since `before`.
struct change_mark {
    std::uint64_t fields_modified;
    int modified;
};
// Taken before a scan and compared after it. The scanners' own bool tells whether they failed, not
// whether they changed something, so this is how a caller learns that a value was edited.
change_mark mark_of(const pktveil_packet_context& packet) {
    return {packet.run->counters.fields_modified, packet.modified};
}
bool unchanged_since(const pktveil_packet_context& packet, const change_mark& m) {
    // Both counters must stand still: a change in either the run's count or the packet's own
    // counts as an edit.
    return packet.run->counters.fields_modified == m.fields_modified && packet.modified == m.modified;
}

// User-Name holding an IMS private identity "<IMSI>@<realm>" (TS 23.003 section 13.3): the IMSI keeps
// its subscriber mapping and the realm its host mapping. True when taken.
bool rewrite_imsi_private_identity(pktveil_packet_context& packet, const pktveil_diameter_avp& avp,
                                   std::string_view value) {
    // When there is no '@', find returns npos, which is greater than 15, so the next line rejects
    // the value before at + 1 could wrap to 0.
    const std::size_t at = value.find('@');
    // The '@' must follow 14 or 15 digits and have at least one byte of realm after it. On false
    // nothing has been written, and the caller goes on to treat the User-Name as one value.
    if (at < 14 || at > 15 || at + 1 >= value.size() || !pktveil_text_is_all_digits(value.substr(0, at))) return false;
    // The realm starts one byte past the '@'. With a 15-digit IMSI, at is 15 and the realm begins
    // at value offset + 16. The '@' belongs to neither replacement and stays as it is.
    const std::uint32_t host = avp.value_offset + static_cast<std::uint32_t>(at) + 1;
    (void)pktveil_rewrite_diameter_text_value(packet, avp.value_offset, static_cast<std::uint32_t>(at), "imsi");
    (void)pktveil_rewrite_diameter_text_value(packet, host, avp.value_offset + avp.value_length - host,
                                              "diameter-host");
    // The value counts as taken even if neither part was replaced, for instance because it was
    // already patched, so that it is not rewritten a second time as a whole.
    return true;
}

// Telephone URI in Calling/Called-Party-Address: the digits after "tel:+" as an MSISDN.
bool rewrite_tel_plus(pktveil_packet_context& packet, const pktveil_diameter_avp& avp, std::string_view value) {
    // The prefix takes 5 bytes. Requiring more guarantees that the loop stays inside the value and
    // that something follows the "+".
    if (value.size() <= 5) return false;
    static constexpr std::string_view kPrefix = "tel:+";
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        // Folds ASCII capitals by hand, so "TEL:+" and "Tel:+" match whatever the locale.
        const char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] - 'A' + 'a') : value[i];
        if (c != kPrefix[i]) return false;
    }
    (void)pktveil_replace_text_subrange(packet, static_cast<int>(avp.value_offset + 5),
                                        static_cast<int>(avp.value_offset + avp.value_length),
                                        PKTVEIL_DIAMETER_VALUE_FIELD, "msisdn", true);
    // True means the prefix matched, not that digits were changed. It keeps the value away from
    // the SIP scans in rewrite_value.
    return true;
}

// Values with SIP content: leading quotes, '<' and blanks and trailing quotes, '>' and blanks removed.
std::string_view trim_sip_value(std::string_view v, std::uint32_t* skipped) {
    // b and e close in from both ends and stop when they meet, so a value made of nothing but
    // quotes and blanks gives an empty view.
    std::size_t b = 0;
    std::size_t e = v.size();
    auto lead = [](char c) { return c == '"' || c == '\'' || c == '<' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto trail = [](char c) { return c == '"' || c == '\'' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && lead(v[b])) ++b;
    while (e > b && trail(v[e - 1])) --e;
    *skipped = static_cast<std::uint32_t>(b);
    // The count of skipped leading bytes lets the caller turn the view back into a packet offset.
    // For the 9 bytes "<sip:a@b>" it is 1 and the view is the 7 bytes "sip:a@b".
    return v.substr(b, e - b);
}

// SIP-valued AVPs (Path, Contact, Server-Name in URI form): numbers, the URI itself, then the text scan.
bool rewrite_sip_value(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    const std::uint32_t end = avp.value_offset + avp.value_length;
    // A false from any of the three scans is passed up and ends the whole walk; it does not mean
    // that nothing was found.
    if (!pktveil_diameter_scan_numbers(packet, avp.value_offset, end)) return false;
    std::uint32_t skipped = 0;
    // Read after the number scan, so the URI bounds are taken from the bytes as that scan left
    // them.
    const std::string_view uri =
        trim_sip_value(pktveil_packet_text(packet, avp.value_offset, avp.value_length), &skipped);
    if (uri.size() >= 4 && pktveil_starts_with_sip_scheme(uri) &&
        !pktveil_diameter_scan_uri(packet, avp.value_offset + skipped,
                                   avp.value_offset + skipped + static_cast<std::uint32_t>(uri.size()))) {
        return false;
    }
    // Covers the whole value again, including text outside the trimmed URI such as display names
    // or further parameters. The empty mask marks no bytes as excluded.
    return pktveil_diameter_scan_text(packet, avp.value_offset, end, pktveil_diameter_mask{}, "");
}

// Values of every other family, and of AVPs without one.
bool rewrite_other_value(pktveil_packet_context& packet, const pktveil_diameter_avp& avp, std::string_view family) {
    // A view of the packet's own bytes, so it shows edits as soon as they are made. The tests that
    // steer this method are therefore worked out here, before the first scan writes anything.
    const std::span<const std::uint8_t> value = packet.bytes().subspan(avp.value_offset, avp.value_length);
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    const bool mostly_text = pktveil_bytes_mostly_text(value);
    const bool angles = contains(text, "<") && contains(text, ">");
    const bool sip_like = angles || contains_sip_scheme(text) || contains(text, "SIP/2.0") ||
                          contains(text, "IN IP6") || contains(text, "IN IP4") || contains(text, "@");
    // Markup inside angle brackets (XML, name-addr brackets) stays; the text between it is scanned.
    std::vector<std::uint8_t> allowed;
    // Without brackets the list stays empty. With them it holds one entry per byte: 0 from '<' to
    // '>' inclusive, 1 elsewhere. "a<b>c" gives 1 0 0 0 1, and a '<' that is not closed excludes
    // the rest of the value.
    if (angles) {
        allowed.resize(value.size());
        bool inside = false;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '<') inside = true;
            allowed[i] = inside ? 0 : 1;
            if (value[i] == '>') inside = false;
        }
    }
    const pktveil_diameter_mask mask{avp.value_offset, allowed};
    // Must be taken before the scan below, since the comparison after it decides whether the value
    // still needs its family's pseudonym.
    const change_mark before = mark_of(packet);
    const std::uint32_t end = avp.value_offset + avp.value_length;
    // Binary values enter this scan too when they hold something SIP-like, but then with an empty
    // label.
    if (mostly_text || sip_like) {
        const std::string_view label = sip_like ? "sip-scan" : (family.empty() ? "" : "diameter-avp");
        if (!pktveil_diameter_scan_text(packet, avp.value_offset, end, mask, mostly_text ? label : "")) return false;
    }
    // Replacing the whole value is the fallback for when the scan changed nothing. After a partial
    // rewrite the value already holds pseudonyms, and replacing it as a whole would map those
    // instead of the original.
    if (unchanged_since(packet, before) && !family.empty()) {
        // A string_view does not promise a terminating zero, which the const char* parameter
        // needs, hence the copy.
        const std::string fam(family);
        (void)pktveil_rewrite_diameter_text_value(packet, avp.value_offset, avp.value_length, fam.c_str());
    }
    // Runs after the other steps whether or not they changed something, to reach readable
    // stretches inside a value that is mostly binary.
    if (!mostly_text && !pktveil_diameter_scan_printable_runs(packet, avp.value_offset, end)) return false;
    return true;
}

// One AVP that is not grouped.
bool rewrite_value(pktveil_packet_context& packet, const pktveil_diameter_avp& avp, const walk_context& ctx) {
    // The rewriters that understand a binary format come first; each returns true once it has
    // taken the value. What remains is classified as text, and the order below decides which
    // treatment wins.
    if (pktveil_diameter_rewrite_address(packet, avp)) return true;
    if (avp.code == 97 && pktveil_diameter_rewrite_ipv6_prefix(packet, avp)) return true;
    if ((avp.code == 701 || avp.code == 1433) && pktveil_diameter_rewrite_tbcd_msisdn(packet, avp)) return true;
    const std::string_view value = pktveil_packet_text(packet, avp.value_offset, avp.value_length);
    if (value.empty()) return true;
    const std::string_view family = family_for(avp.code, value, ctx.subscription_type);
    // Has to precede the SIP branch, because codes 831 and 1251 belong to the diameter-sip-value
    // family and would go there whatever their scheme.
    if ((avp.code == 831 || avp.code == 1251) && rewrite_tel_plus(packet, avp, value)) return true;
    if (avp.code == 1 && rewrite_imsi_private_identity(packet, avp, value)) return true;
    if (family == "plmn") {
        pktveil_diameter_rewrite_plmn(packet, avp);
        return true;
    }
    if (family == "network-name") {
        pktveil_diameter_rewrite_network_name(packet, avp);
        return true;
    }
    // A binary IMEI has to branch off here, since the text rewriter below rejects values that are
    // not mostly text. An IMEI in readable digits falls through to it.
    if (family == "imei" && !pktveil_bytes_mostly_text(packet.bytes().subspan(avp.value_offset, avp.value_length))) {
        pktveil_diameter_rewrite_binary_imei(packet, avp);
        return true;
    }
    // These values are one identifier from end to end, so they are replaced whole and not scanned
    // for parts. A refusal by the text rewriter leaves the value as it is and still lets the walk
    // go on.
    if (family == "diameter-session-id" || family == "imsi" || family == "msisdn" || family == "imei") {
        const std::string fam(family);
        (void)pktveil_rewrite_diameter_text_value(packet, avp.value_offset, avp.value_length, fam.c_str());
        return true;
    }
    if (family == "diameter-sip-value") return rewrite_sip_value(packet, avp);
    return rewrite_other_value(packet, avp, family);
}

// The Subscription-Id-Type (code 450) among the AVPs of a grouped value, or -1.
std::int64_t subscription_type_in(std::span<const std::uint8_t> bytes, std::uint32_t start, std::uint32_t end) {
    // Looks through the whole group before any of it is rewritten, so the type is found whether it
    // stands before or after the data. It does not descend into nested groups, and the first code
    // 450 with a 4-byte value wins.
    std::uint64_t off = start;
    pktveil_diameter_avp inner;
    while (off < end && pktveil_read_diameter_avp(bytes, static_cast<std::uint32_t>(off), end, &inner)) {
        std::uint32_t type = 0;
        if (inner.code == 450 && inner.value_length == 4 && pktveil_read_be32(bytes, inner.value_offset, &type)) {
            return type;
        }
        off = inner.padded_end;
    }
    return -1;
}

// Returns false only when a value rewriter failed; malformed or too deeply nested input returns
// true. Groups recurse into this same method with their own context, and the caller has already
// checked that the range lies inside the packet.
bool walk(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end, const walk_context& ctx) {
    pktveil_run_context& run = *packet.run;
    char message[160];   // room for the longest message with four 10-digit numbers
    if (run.debug_spans) {
        std::snprintf(message, sizeof message, "Scanning Diameter AVPs in range [%u,%u)", start, end);
        debug(packet, "DIAMETER_SCAN_RANGE", "diameter.payload", start, end - start, message);
    }
    const std::span<const std::uint8_t> bytes = packet.bytes();
    // 64 bits wide, because the padded end of an AVP close to the 32-bit limit does not fit in 32
    // bits.
    std::uint64_t off = start;
    // The first test protects the subtraction, which would wrap once padding carries the offset
    // past the end. Fewer than 8 trailing bytes cannot hold a header and end the walk without a
    // warning.
    while (off < end && end - off >= 8) {
        pktveil_diameter_avp avp;
        if (!pktveil_read_diameter_avp(bytes, static_cast<std::uint32_t>(off), end, &avp)) {
            // The head of a message cut short ends in an AVP the next fragment completes.
            if (ctx.partial) return true;
            // The loop condition guarantees 8 bytes here, so the 3 length bytes at offset + 5 can
            // be read even though the AVP itself was rejected.
            std::uint32_t declared = 0;
            (void)pktveil_read_be24(bytes, off + 5, &declared);
            std::snprintf(message, sizeof message,
                          "Diameter AVP at %u declares length %u, which does not fit [%u,%u); left alone.",
                          static_cast<unsigned>(off), declared, start, end);
            warn(packet, "DIAMETER_AVP_MALFORMED", static_cast<std::uint32_t>(off),
                 static_cast<std::uint32_t>(end - off), message);
            // Without a usable length there is no telling where the next AVP starts, so the rest
            // of the range is left alone. Edits made before this point stay.
            return true;
        }
        if (run.debug_spans) {
            std::snprintf(message, sizeof message, "Diameter AVP code=%u flags=0x%02x value_len=%u", avp.code,
                          avp.flags, avp.value_length);
            debug(packet, "DIAMETER_SCAN_AVP", PKTVEIL_DIAMETER_VALUE_FIELD, avp.offset, avp.length, message);
        }
        // Moved on before any of the continue statements below, so that no path visits the same
        // AVP twice. Values are rewritten at their own length, which keeps this position valid.
        off = avp.padded_end;
        std::uint32_t qos_value = 0, qos_length = 0, qos_padded = 0;
        if (avp.value_length == 0 ||
            pktveil_diameter_avp_is_safe_3gpp_qos(bytes, avp.offset, end, &qos_value, &qos_length, &qos_padded)) {
            continue;
        }
        const std::uint32_t value_end = avp.value_offset + avp.value_length;
        // Grouping is judged by content, not by a list of codes, so groups of unknown codes and
        // vendors are walked too.
        if (value_is_grouped(bytes, avp.value_offset, value_end)) {
            // The outermost range has depth 0, so a group met at depth 31 is still entered and one
            // met at depth 32 is skipped. The walk then continues with the AVP after it.
            if (ctx.depth >= kMaxGroupDepth) {
                std::snprintf(message, sizeof message,
                              "Grouped Diameter AVP at %u nests deeper than %d levels; its contents are left alone.",
                              avp.offset, kMaxGroupDepth);
                warn(packet, "DIAMETER_AVP_NESTING_TOO_DEEP", avp.offset, avp.length, message);
                continue;
            }
            walk_context inner = ctx;
            inner.depth = ctx.depth + 1;
            inner.partial = false;
            // Read afresh for each group, not inherited: a nested group without a type of its own
            // gets -1 even when the group around it has one.
            inner.subscription_type = subscription_type_in(bytes, avp.value_offset, value_end);
            if (!walk(packet, avp.value_offset, value_end, inner)) return false;
            continue;
        }
        if (!rewrite_value(packet, avp, ctx)) return false;
    }
    return true;
}

bool host_name_shaped(std::string_view v) {
    if (v.size() <= 2 || v.front() == '.' || v.back() == '.') return false;
    bool letter = false;
    bool dot = false;
    for (char c : v) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alpha) letter = true;
        if (c == '.') dot = true;
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.' && c != '_') return false;
    }
    return letter && dot;
}

}  // namespace

bool pktveil_bytes_mostly_text(std::span<const std::uint8_t> bytes) {
    // Also keeps the division below from dividing by zero.
    if (bytes.empty()) return false;
    const auto text = static_cast<std::uint64_t>(std::count_if(bytes.begin(), bytes.end(), pktveil_is_text_byte));
    // Integer division makes this "at least 90 percent": 9 of 10 bytes give 90 and pass, while 17
    // of 19 give 89 and fail. The 64-bit count keeps the multiplication from overflowing.
    return text * 100 / bytes.size() > 89;
}

std::string_view pktveil_packet_text(const pktveil_packet_context& packet, std::uint32_t start,
                                     std::uint32_t length) {
    // Yields an empty view for a packet without data or a range that does not fit, so callers test
    // for emptiness. The view refers to the packet's bytes without copying them and reflects later
    // edits.
    if (packet.data == nullptr || !pktveil_range_fits(packet.len, start, length)) return {};
    return {reinterpret_cast<const char*>(packet.data) + start, length};
}

bool pktveil_diameter_write_value(pktveil_packet_context& packet, const char* field, std::uint32_t start,
                                  std::span<const std::uint8_t> replacement, const char* family,
                                  const char* transform, const std::string& original_text,
                                  const std::string& pseudonym_text) {
    // The count and the reverse map follow only a successful edit, so they describe bytes that
    // really changed. The count is also what change_mark watches.
    if (!pktveil_apply_packet_edit(packet, field, static_cast<int>(start), replacement)) return false;
    ++packet.run->counters.fields_modified;
    pktveil_record_reverse_map(*packet.run, family, field, transform, original_text.c_str(), pseudonym_text.c_str());
    return true;
}

bool pktveil_read_diameter_avp(std::span<const std::uint8_t> bytes, std::uint32_t offset, std::uint32_t end,
                               pktveil_diameter_avp* out) {
    // The order matters: offset > end is ruled out before the subtraction, which would wrap
    // otherwise. After this line the fixed 8 header bytes are readable, so the results of the
    // reads below can be ignored.
    if (end > bytes.size() || offset > end || end - offset < 8) return false;
    pktveil_diameter_avp a;
    a.offset = offset;
    (void)pktveil_read_be32(bytes, offset, &a.code);
    a.flags = bytes[offset + 4];
    (void)pktveil_read_be24(bytes, offset + 5, &a.length);
    a.vendor_specific = (a.flags & kVendorFlag) != 0;
    a.header_length = a.vendor_specific ? 12 : 8;
    // Rejecting lengths shorter than the header keeps value_length from wrapping, and it also
    // proves that the 4 vendor id bytes are present before they are read.
    if (a.length < a.header_length || a.length > end - offset) return false;
    if (a.vendor_specific) (void)pktveil_read_be32(bytes, offset + 8, &a.vendor_id);
    a.value_offset = offset + a.header_length;
    a.value_length = a.length - a.header_length;
    // Rounds the length up to a multiple of 4 relative to the AVP's start: at offset 100 a length
    // of 13 becomes 16, giving 116. This may exceed the end, since only the unpadded length was
    // checked.
    a.padded_end = std::uint64_t{offset} + ((std::uint64_t{a.length} + 3) & ~std::uint64_t{3});
    *out = a;
    // The output is filled on success alone; after false it still holds what the caller put there.
    return true;
}

std::uint32_t pktveil_diameter_message_length_at(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                 std::uint32_t end) {
    // Clamping to the buffer lets callers pass an end beyond it, and makes the reads below safe.
    end = static_cast<std::uint32_t>(std::min<std::size_t>(end, bytes.size()));
    if (offset > end || end - offset < 20 || bytes[offset] != 1) return 0;
    std::uint32_t length = 0;
    (void)pktveil_read_be24(bytes, offset + 1, &length);
    // A message that is cut short, declaring more bytes than remain, counts as none, just like a
    // length below the 20-byte header.
    return length >= 20 && length <= end - offset ? length : 0;
}

bool pktveil_next_diameter_message(std::span<const std::uint8_t> bytes, std::uint32_t after, std::uint32_t end,
                                   std::uint32_t* start, std::uint32_t* length) {
    if (const std::uint32_t n = pktveil_diameter_message_length_at(bytes, after, end); n != 0) {
        *start = after;
        *length = n;
        return true;
    }
    // A message that began inside the previous one's declared bytes (a lying length): the nearest
    // header before `after` whose message reaches past it.
    for (std::uint32_t at = after; at-- > 0;) {
        const std::uint32_t n = pktveil_diameter_message_length_at(bytes, at, end);
        // The message must reach past the old end. With after at 100, a header at 60 with length
        // 80 ends at 140 and is taken; one at 40 with length 60 ends at 100 and is not. A caller
        // resuming at start + length therefore moves forward.
        if (n != 0 && std::uint64_t{at} + n > after) {
            *start = at;
            *length = n;
            return true;
        }
    }
    return false;
}

bool pktveil_rewrite_diameter_avps_in_range(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end) {
    // A range outside the packet counts as nothing to do and gives success.
    if (packet.run == nullptr || packet.data == nullptr || end > packet.len || start > end) return true;
    return walk(packet, start, end, walk_context{});
}

bool pktveil_rewrite_diameter_message_head(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end) {
    if (packet.run == nullptr || packet.data == nullptr || end > packet.len || start > end) return true;
    walk_context ctx;
    // The one difference from the walk over a complete range: the AVP cut off at the end is
    // expected here and brings no warning.
    ctx.partial = true;
    return walk(packet, start, end, ctx);
}

bool pktveil_rewrite_diameter_text_value(pktveil_packet_context& packet, std::uint32_t value_offset,
                                         std::uint32_t value_length, const char* family) {
    // Fixes the field name under which the edit is recorded; all checks and the mapping happen in
    // the called method.
    return pktveil_rewrite_text_value_as(packet, PKTVEIL_DIAMETER_VALUE_FIELD, value_offset, value_length, family);
}

bool pktveil_rewrite_text_value_as(pktveil_packet_context& packet, const char* field, std::uint32_t value_offset,
                                   std::uint32_t value_length, const char* family) {
    pktveil_run_context& run = *packet.run;
    // Keeps a null pointer away from the %s formats and from the string_view built below.
    const char* fam = family != nullptr ? family : "(null)";
    char message[256];
    // False means "not replaced" throughout this method, whether the value was unsuitable,
    // unchanged or could not be written. No such case leaves a partial edit here.
    if (value_length == 0 || !pktveil_range_fits(packet.len, value_offset, value_length)) {
        if (run.debug_spans) {
            std::snprintf(message, sizeof message, "family=%s value_offset=%u value_len=%u caplen=%u", fam,
                          value_offset, value_length, packet.len);
            debug(packet, "DIAMETER_TEXT_SKIP_BOUNDS", PKTVEIL_DIAMETER_VALUE_FIELD, value_offset, value_length,
                  message);
        }
        return false;
    }
    const std::span<const std::uint8_t> bytes = packet.bytes().subspan(value_offset, value_length);
    if (!pktveil_bytes_mostly_text(bytes)) {
        if (run.debug_spans) {
            std::snprintf(message, sizeof message, "family=%s raw_len=%u rejected as non-printable", fam, value_length);
            debug(packet, "DIAMETER_TEXT_SKIP_NONPRINTABLE", PKTVEIL_DIAMETER_VALUE_FIELD, value_offset,
                  value_length, message);
        }
        return false;
    }
    // A value a field rule or an earlier scan already rewrote is its pseudonym now.
    if (pktveil_range_overlaps_patched(packet.patched_ranges, static_cast<int>(value_offset),
                                       static_cast<int>(value_length))) {
        return false;
    }
    // A copy, because the edit overwrites these bytes in place and the reverse map needs the
    // original value afterwards.
    const std::string value(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string_view family_view(fam);
    std::optional<std::string> pseudonym;
    // Subscriber numbers go through the telecom mapping instead of the text mapping. An empty
    // result means that there is no pseudonym, and the value is then left alone.
    if (pktveil_family_has_prefix(family_view, "imsi") || pktveil_family_has_prefix(family_view, "msisdn")) {
        std::string digits = pktveil_diameter_telecom_pseudonym(run, family_view, value);
        if (!digits.empty()) pseudonym = std::move(digits);
    } else {
        pseudonym = pktveil_lookup_or_create_text_mapping(run, family_view, value);
    }
    // The replacement has to fill exactly the same bytes, or lengths in the AVP and message
    // headers would no longer be right. A pseudonym of another size is turned into one of the
    // value's length.
    if (pseudonym && pseudonym->size() != value.size()) {
        pseudonym = pktveil_generate_same_length_text_fallback(value, *pseudonym);
    }
    // The size is checked again after the fallback. A pseudonym equal to the value is not written,
    // so it neither raises the counters nor enters the reverse map.
    const bool usable = pseudonym && pseudonym->size() == value.size() && *pseudonym != value;
    if (!usable) {
        if (run.debug_spans) {
            // The original and its pseudonym appear in the diagnostic only with debug_raw_values
            // on; otherwise both print as "(hidden)". Long values are cut by snprintf at the
            // buffer's size.
            const bool raw = run.debug_raw_values;
            std::snprintf(message, sizeof message,
                          "family=%s anon_null=%s anon_len=%zu raw_len=%u no_change=%s raw=%s anon=%s", fam,
                          pseudonym ? "false" : "true", pseudonym ? pseudonym->size() : std::size_t{0}, value_length,
                          pseudonym && *pseudonym == value ? "true" : "false", raw ? value.c_str() : "(hidden)",
                          raw && pseudonym ? pseudonym->c_str() : "(hidden)");
            debug(packet, "DIAMETER_TEXT_SKIP_NOOP", PKTVEIL_DIAMETER_VALUE_FIELD, value_offset, value_length,
                  message);
        }
        return false;
    }
    const std::span<const std::uint8_t> replacement(reinterpret_cast<const std::uint8_t*>(pseudonym->data()),
                                                    pseudonym->size());
    if (!pktveil_diameter_write_value(packet, field, value_offset, replacement, fam,
                                      pktveil_transform_name_for_family(family_view, false), value, *pseudonym)) {
        return false;
    }
    if (run.debug_spans) {
        std::snprintf(message, sizeof message, "family=%s", fam);
        debug(packet, "DIAMETER_TEXT_PATCH", PKTVEIL_DIAMETER_VALUE_FIELD, value_offset, value_length, message);
    }
    return true;
}

bool pktveil_rewrite_diameter_host_realm_avp_fragments(pktveil_packet_context& packet, std::uint32_t start,
                                                       std::uint32_t end) {
    if (packet.run == nullptr || packet.data == nullptr || end > packet.len) return true;
    const std::span<const std::uint8_t> bytes = packet.bytes();
    std::uint32_t off = start;
    // Goes forward one byte at a time because a segment can start in the middle of an AVP, so no
    // 4-byte alignment can be assumed.
    while (off < end && end - off >= 8) {
        pktveil_diameter_avp avp;
        std::uint32_t code = 0;
        (void)pktveil_read_be32(bytes, off, &code);
        const bool wanted = code == 264 || code == 283 || code == 293 || code == 296;
        // The code comparison comes first, so the header is parsed only where the four bytes match
        // a host or realm code.
        if (!wanted || !pktveil_read_diameter_avp(bytes, off, end, &avp) || avp.value_length <= 2) {
            ++off;
            continue;
        }
        const std::string_view value = pktveil_packet_text(packet, avp.value_offset, avp.value_length);
        const bool realm = code == 283 || code == 296;
        // The rewrite is the last condition, so it is tried only on values shaped like host names.
        // If it declines, the search moves on by one byte, since a real AVP may begin inside a
        // chance match.
        if (pktveil_bytes_mostly_text(bytes.subspan(avp.value_offset, avp.value_length)) && host_name_shaped(value) &&
            pktveil_rewrite_diameter_text_value(packet, avp.value_offset, avp.value_length,
                                                realm ? "hostname:diameter-avp" : "diameter-host")) {
            // Skips the value just written, so it is not searched again. The clamp to the end,
            // done in 64 bits, keeps the cast from losing bits when padding runs past the range.
            off = static_cast<std::uint32_t>(std::min<std::uint64_t>(avp.padded_end, end));
            continue;
        }
        ++off;
    }
    return true;
}
