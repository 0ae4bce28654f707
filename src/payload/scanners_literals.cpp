// Literal scanners: IP literals, telephone and E.164 numbers, user at host, 3GPP private identities,
// host names, named values and the known originals of a family, found anywhere in a byte range.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/literal_set.h"
#include "mapping/mapping_registry.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_text.h"
#include "payload/payload_text.h"
#include "payload/scanners.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"

namespace {

// Home-network domain suffix of IMS private identities and the organisation's own domain (TS 23.003).
constexpr std::string_view kHomeNetworkDomain = "3gppnetwork.org";
constexpr std::string_view kThreeGppDomain = "3gpp.org";

// A literal name and how its value is replaced. `name` includes the "=", because the value is read
// from the byte right after the name; `numeric` is handed on to pktveil_payload_replace unchanged.
struct named_pattern {
    std::string_view name;
    std::string_view family;
    bool numeric;
};
// Tried in this order, first match wins. The scanner's first-byte table is built from these names,
// so a new entry needs no change there, but a name must not be empty because its first byte is
// read.
constexpr named_pattern kNamedPatterns[] = {
    {"utran-cell-id-3gpp=", "identifier:sip-line", false},
    {"saved-pvni=", "hostname:sip-line", false},
    {"EriBindingId=", "identifier:sip-line", true},
    {"eribind-generated-at=", "ipv4:sip-line", false},
};

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// A colon is no host character, so "host.example:5060" yields the host without its port.
bool host_char(std::uint8_t c) { return pktveil_ascii_is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// [start, end) lies wholly inside the union of the packet's patched ranges.
bool fully_patched(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    // `covered` is the first byte not yet known to be patched. The sweep relies on ranges ordered
    // by start: for [10, 20), ranges 8-14 and 14-20 move it to 14 and then 20, while a second
    // range starting at 15 leaves byte 14 open and ends the search.
    std::size_t covered = start;
    for (const pktveil_range& r : pkt.patched_ranges.ranges) {
        if (r.length <= 0) continue;
        const auto r_start = static_cast<std::size_t>(std::max(r.start, 0));
        if (r_start > covered) break;
        covered = std::max(covered, r_start + static_cast<std::size_t>(r.length));
        if (covered >= end) return true;
    }
    return covered >= end;
}

// Every letter, digit and non-ASCII byte of [start, end) was written by an earlier rewriter: what is
// left between them (the "@" of user@host, dots, quotes) identifies nobody, so the range holds pseudonyms only. A
// value whose parts took their own pseudonyms (the user and host of a digest user name) is then not
// taken whole by a later pass, which would stack a pseudonym on theirs.
bool identity_bytes_patched(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    // Bytes from 0x80 up count as identity, so a UTF-8 name between two patched parts is not
    // mistaken for punctuation.
    const auto separators_only = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (pktveil_ascii_is_alnum(pkt.data[i]) || pkt.data[i] >= 0x80) return false;
        }
        return true;
    };
    std::size_t covered = start;
    for (const pktveil_range& r : pkt.patched_ranges.ranges) {
        if (r.length <= 0) continue;
        const auto r_start = static_cast<std::size_t>(std::max(r.start, 0));
        const std::size_t r_end = r_start + static_cast<std::size_t>(r.length);
        // Ranges that end before the value, or inside what is already covered, say nothing new;
        // skipping them keeps the gap test from running on bytes outside the value.
        if (r_end <= covered) continue;
        if (r_start >= end) break;
        if (r_start > covered && !separators_only(covered, r_start)) return false;
        covered = std::max(covered, r_end);
        if (covered >= end) return true;
    }
    // Judges what lies behind the last range, or the whole value when no range touches it. A value
    // of ASCII punctuation alone therefore counts as done and is never replaced.
    return separators_only(covered, end);
}

bool overlaps_patched(const pktveil_packet_context& pkt, std::size_t start, std::size_t end) {
    return pktveil_range_overlaps_patched(pkt.patched_ranges, static_cast<int>(start),
                                          static_cast<int>(end - start));
}

// A colon does not end a value, so an unquoted IPv6 address is read in one piece.
bool value_stop(std::uint8_t c) {
    return c == ';' || c == '\n' || c == '\r' || c == '"' || c == ',' || c == '<' || c == '>' ||
           pktveil_ascii_is_space(c);
}

// A named value at `from`: double-quoted (quotes left out) or up to the value delimiters. Returns the
// value range in *vs, *ve and where scanning goes on.
std::size_t named_value_range(std::span<const std::uint8_t> b, std::size_t from, std::size_t end,
                              std::size_t* vs, std::size_t* ve) {
    if (from < end && b[from] == '"') {
        // Inside quotes the other delimiters lose their meaning, so "a;b" is one value. Without a
        // closing quote the value runs to the end of the range, and there is no quote to step
        // over.
        std::size_t close = from + 1;
        while (close < end && b[close] != '"') ++close;
        *vs = from + 1;
        *ve = close;
        return close < end ? close + 1 : close;
    }
    // A delimiter right after the name gives an empty value, which the replacers ignore. The
    // returned offset still lies behind the name, so the caller's scan moves on.
    std::size_t stop = from;
    while (stop < end && !value_stop(b[stop])) ++stop;
    *vs = from;
    *ve = stop;
    return stop;
}

void replace_bare(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field) {
    // An empty value would otherwise be classed as a host name; leaving here keeps the classifier
    // to real text.
    if (start >= end) return;
    (void)pktveil_payload_replace(pkt, u32(start), u32(end), field,
                                  pktveil_bare_host_family(pktveil_bytes_text(pkt.bytes(), start, end)),
                                  false);
}

// "dsl-location=" fields separated by ";": 2 a host, 3 a number and an optional "@host", 4 an identifier.
void rewrite_dsl_location(pktveil_packet_context& pkt, std::size_t vs, std::size_t ve, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t field_start = vs;
    for (int index = 1; field_start <= ve && index <= 4; ++index) {
        std::size_t field_end = field_start;
        while (field_end < ve && b[field_end] != ';') ++field_end;
        if (index == 2) {
            replace_bare(pkt, field_start, field_end, field);
        } else if (index == 3) {
            // The number ends at "#", or at the field's end when there is none. The search for "@"
            // starts from that point, so a host is only taken from the part behind the "#".
            std::size_t hash = field_start;
            while (hash < field_end && b[hash] != '#') ++hash;
            (void)pktveil_payload_replace(pkt, u32(field_start), u32(hash), field, "msisdn", true);
            std::size_t at = hash;
            while (at < field_end && b[at] != '@') ++at;
            if (at < field_end) {
                (void)pktveil_payload_replace(pkt, u32(at + 1), u32(field_end), field, "hostname:sip-line",
                                              false);
            }
        } else if (index == 4) {
            // A one-character prefix with a colon is kept: "a:id7" gives "id7". The length test
            // comes first, so the second byte is read only when it belongs to the field, and a
            // bare "a:" is not cut down to nothing.
            const std::size_t id =
                (field_end - field_start > 2 && b[field_start + 1] == ':') ? field_start + 2 : field_start;
            (void)pktveil_payload_replace(pkt, u32(id), u32(field_end), field, "identifier:sip-line", false);
        }
        // Steps over the ";". After the last field this becomes ve + 1, which ends the loop,
        // whereas an empty field after a closing ";" starts exactly at ve and is still visited.
        field_start = field_end + 1;
    }
}

// A dot is not a word character, so a known original followed by "." still counts as a whole word;
// a hyphen or underscore beside it does not allow that.
bool word_char(std::uint8_t c) { return pktveil_ascii_is_alnum(c) || c == '_' || c == '-'; }

// The address pseudonym of an IPv6 text printed into the text's own groups, each group taking as many
// low-order hex digits of the pseudonym's group as it has; groups hidden by "::" stay hidden. Null
// when the address is kept as it is.
std::optional<std::string> ipv6_layout_fallback(pktveil_run_context& run, std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminating zero, so the text must be shorter than the buffer.
    // The copy is needed because inet_pton wants a terminated string and a string_view has no
    // terminator to offer.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::uint8_t addr[16];
    if (inet_pton(AF_INET6, buf, addr) != 1) return std::nullopt;
    std::uint8_t anon[16];
    pktveil_allocate_ipv6(std::span<const std::uint8_t, 16>(addr), std::span<std::uint8_t, 16>(anon), run);
    if (std::equal(std::begin(addr), std::end(addr), std::begin(anon))) return std::nullopt;
    // Splits the text at "::" so that each side can be matched to its groups in the full address.
    // Without "::" the head is the whole text and the tail is empty.
    const std::size_t gap = text.find("::");
    const std::string_view head = text.substr(0, gap == std::string_view::npos ? text.size() : gap);
    const std::string_view tail = gap == std::string_view::npos ? std::string_view() : text.substr(gap + 2);
    const auto groups = [](std::string_view part) {
        return part.empty() ? std::size_t{0}
                            : static_cast<std::size_t>(std::count(part.begin(), part.end(), ':')) + 1;
    };
    std::string out(text);
    // Overwrites the digits of one side in place and leaves the colons alone. If the pseudonym
    // starts fd12:3456 and ends in abcd, "2001:db8::1" becomes "fd12:456::d": four digits of group
    // 0, the low three of group 1 and the low one of group 7.
    const auto fill = [&](std::size_t offset, std::string_view part, std::size_t first_group) {
        std::size_t group = first_group;
        std::size_t i = 0;
        while (i < part.size()) {
            std::size_t e = part.find(':', i);
            if (e == std::string_view::npos) e = part.size();
            // Letter case is chosen per group: one capital A-F makes the group's new digits upper
            // case, while a group of decimal digits alone gets lower case.
            const bool upper = std::any_of(part.begin() + static_cast<std::ptrdiff_t>(i),
                                           part.begin() + static_cast<std::ptrdiff_t>(e),
                                           [](char c) { return c >= 'A' && c <= 'F'; });
            // Group n is held in bytes 2n and 2n + 1, high byte first. The bound keeps the index
            // inside the 16 bytes.
            unsigned value = group < 8 ? (unsigned{anon[2 * group]} << 8) | anon[2 * group + 1] : 0;
            // Runs from the last digit to the first, taking the lowest nibble each time, so high
            // digits that have no room are dropped and the text keeps its length.
            for (std::size_t k = e; k > i; --k) {
                const unsigned nibble = value & 0xFu;
                value >>= 4;
                out[offset + k - 1] = (upper ? "0123456789ABCDEF" : "0123456789abcdef")[nibble];
            }
            ++group;
            i = e + 1;
        }
    };
    fill(0, head, 0);
    // The tail's groups are counted back from the end of the address: one group starts at 7, two
    // start at 6. An empty tail, as in "2001:db8::", starts at 8 and writes nothing. The minimum
    // keeps the unsigned subtraction from wrapping.
    if (gap != std::string_view::npos) fill(gap + 2, tail, 8 - std::min<std::size_t>(8, groups(tail)));
    return out;
}

std::optional<std::string> fallback_pseudonym(pktveil_run_context& run, std::string_view family,
                                              std::string_view value, bool numeric) {
    // The shape of the value decides before its family does, so an IPv6 text filed under another
    // family gets the layout treatment too. The fallback is only for a value with no ordinary text
    // mapping.
    if (pktveil_text_is_ipv6_literal(value)) {
        if (pktveil_lookup_or_create_ipv6_text_mapping(run, family, value)) return std::nullopt;
        return ipv6_layout_fallback(run, value);
    }
    const bool subscriber = pktveil_family_has_prefix(family, "msisdn") ||
                            pktveil_family_has_prefix(family, "imsi") ||
                            pktveil_family_has_prefix(family, "imei");
    if (!subscriber || pktveil_text_is_ipv4_literal(value) ||
        pktveil_lookup_or_create_text_mapping(run, family, value)) {
        return std::nullopt;
    }
    // The fallback mapping lives under a family of its own, "identifier:msisdn" for "msisdn",
    // apart from the entries of the subscriber family. A numeric field asks for digits only.
    pktveil_text_options digits;
    digits.digits_only = numeric;
    return pktveil_lookup_or_create_text_mapping(run, "identifier:" + std::string(family), value, digits);
}

// Digits right before "@" and a dotted host: the digits as a subscriber number, the host as a host
// name. `home_network_only` takes only IMSI-based private identities (more than 13 digits at a host
// under "3gppnetwork.org").
bool rewrite_digits_at_host(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end, const char* field,
                            bool home_network_only) {
    // The view is taken once and read again after each edit. This relies on replacements being
    // made in place and keeping their length; an edit that moved bytes would make the offsets
    // below point at the wrong text.
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    for (std::size_t at = start; at < end; ++at) {
        if (b[at] != '@') continue;
        // Walks back from the "@" over digits, but not past `start`, so a number cut by the range
        // is taken from the cut onwards.
        std::size_t digits = at;
        while (digits > start && pktveil_ascii_is_digit(b[digits - 1])) --digits;
        std::size_t host_end = at + 1;
        while (host_end < end && host_char(b[host_end])) ++host_end;
        const std::string_view host = pktveil_bytes_text(b, at + 1, host_end);
        if (digits == at || host.find('.') == std::string_view::npos) continue;
        if (home_network_only &&
            (at - digits <= 13 || host.size() <= kHomeNetworkDomain.size() ||
             !pktveil_text_ieq(host.substr(host.size() - kHomeNetworkDomain.size()), kHomeNetworkDomain))) {
            continue;
        }
        (void)pktveil_payload_replace_subscriber_number(pkt, u32(digits), u32(at), field);
        (void)pktveil_payload_replace(pkt, u32(at + 1), u32(host_end), field, "hostname:sip-line", false);
        // The loop's increment then lands on the first byte behind the host. host_end is at least
        // at + 1, so the scan cannot step back.
        at = host_end - 1;
    }
    return true;
}

}  // namespace

// The scanners in this file write through here. The regular replacement is tried first; whether it
// worked is read from the bytes, and only an unchanged value goes to the fallback, which then has
// to do its own edit, count and reverse-map entry.
bool pktveil_payload_replace(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                             const char* field, std::string_view family, bool numeric) {
    if (pkt.data == nullptr || pkt.run == nullptr || start >= end || end > pkt.len) return true;
    // Bytes written by an earlier rewriter hold a pseudonym: taking it for an original would only
    // stack pseudonyms.
    if (identity_bytes_patched(pkt, start, end)) return true;
    // A copy, not a view: the edit overwrites these bytes, and the original is needed afterwards
    // for the comparison, the fallback and the reverse map.
    const std::string value(pktveil_bytes_text(pkt.bytes(), start, end));
    // A long value that is already a pseudonym of the family was written into an earlier segment and
    // is seen again through the reassembled message: no original (pseudonyms never equal one), and a
    // second pseudonym would split one Call-ID or tag into two.
    if (value.size() >= 8 && pkt.run->text_tables && pktveil_text_is_known_pseudonym(*pkt.run, family, value))
        return true;
    (void)pktveil_replace_text_subrange(pkt, static_cast<int>(start), static_cast<int>(end), field, family,
                                        numeric);
    if (pktveil_bytes_text(pkt.bytes(), start, end) != value) return true;
    // The mapping may have no pseudonym of this length: an IPv6 text whose groups are too narrow for
    // the address pseudonym, or a subscriber number without a subscriber mapping. Such a value must
    // not stay as it is.
    const std::optional<std::string> fallback = fallback_pseudonym(*pkt.run, family, value, numeric);
    // The edit is made in place, so a fallback of another length cannot be used, and one equal to
    // the value would record a change that did not happen.
    if (!fallback || fallback->size() != value.size() || *fallback == value) return true;
    if (!pktveil_apply_packet_edit(
            pkt, field, static_cast<int>(start),
            {reinterpret_cast<const std::uint8_t*>(fallback->data()), fallback->size()})) {
        return true;
    }
    // Reached only after the fallback edit was applied. The reverse map gets the family the caller
    // asked for, not the "identifier:" one the fallback was stored under.
    ++pkt.run->counters.fields_modified;
    const std::string fam(family);
    pktveil_record_reverse_map(*pkt.run, fam.c_str(), field,
                               pktveil_transform_name_for_family(family, numeric), value.c_str(),
                               fallback->c_str());
    return true;
}

bool pktveil_payload_replace_number(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                    const char* field, std::string_view family) {
    (void)pktveil_payload_replace(pkt, start, end, field, family, true);
    // The prefix is marked only when the digits are wholly patched. If the number was left as it
    // is, the "+" stays free and a later scanner can still find the number by it.
    if (start >= end || end > pkt.len || !fully_patched(pkt, start, end)) return true;
    if (start >= 1 && pkt.data[start - 1] == '+') {
        pktveil_mark_range_patched(pkt, static_cast<int>(start - 1), 1);
    } else if (start >= 3 && pktveil_bytes_have_at_ci(pkt.bytes(), start - 3, start, "%2b")) {
        // The percent-encoded plus takes three bytes, and all three are marked.
        pktveil_mark_range_patched(pkt, static_cast<int>(start - 3), 3);
    }
    return true;
}

std::string_view pktveil_subscriber_digits_family(const pktveil_run_context& run, std::string_view digits,
                                                  bool plus) {
    if (plus) return "msisdn";
    // These lookups create nothing. The IMSI table is asked first, so digits known to both
    // families stay "imsi".
    if (pktveil_text_mapping_find(run, "imsi", digits) != nullptr) return "imsi";
    if (pktveil_text_mapping_find(run, "msisdn", digits) != nullptr) return "msisdn";
    // For numbers not mapped yet: 15 digits such as "001010123456789" give "imsi" and 11 digits
    // give "msisdn". With a "+" the same 15 digits were already settled as "msisdn" above.
    return digits.size() == 14 || digits.size() == 15 ? "imsi" : "msisdn";
}

bool pktveil_payload_replace_subscriber_number(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end, const char* field) {
    // Checked here as well as in pktveil_payload_replace, because the bytes before and inside the
    // range are read before that call.
    if (pkt.data == nullptr || pkt.run == nullptr || start >= end || end > pkt.len) return true;
    // Looks at packet bytes in front of `start`, so callers pass the digits alone and the plus
    // still decides the family.
    const bool plus = (start >= 1 && pkt.data[start - 1] == '+') ||
                      (start >= 3 && pktveil_bytes_have_at_ci(pkt.bytes(), start - 3, start, "%2b"));
    const std::string_view family =
        pktveil_subscriber_digits_family(*pkt.run, pktveil_bytes_text(pkt.bytes(), start, end), plus);
    return pktveil_payload_replace_number(pkt, start, end, field, family);
}

namespace {

// Length of the address in "192.0.2.1:5060" (an IPv4 literal, a colon, a port of 1-5 digits), else 0:
// the colon made the whole run neither an IPv4 nor an IPv6 literal, and the address stayed.
std::size_t ipv4_port_split(std::string_view run) {
    // The first colon decides: in "2001:db8::1" the text before it is "2001", no IPv4 literal, so
    // an IPv6 address is never split here.
    const std::size_t colon = run.find(':');
    if (colon == std::string_view::npos || !pktveil_text_is_ipv4_literal(run.substr(0, colon))) return 0;
    const std::string_view port = run.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !pktveil_text_is_all_digits(port)) return 0;
    return colon;
}

}  // namespace

bool pktveil_rewrite_ip_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                          const char* field, std::span<const std::uint8_t> mask) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    // The mask is indexed by packet offset, not by distance from `start`. Bytes beyond a mask that
    // is too short count as not allowed.
    const auto allowed = [&](std::size_t i) { return mask.empty() || (i < mask.size() && mask[i] != 0); };
    std::size_t i = start;
    while (i < end) {
        if (!allowed(i)) {
            ++i;
            continue;
        }
        if (b[i] == '[') {
            std::size_t close = i + 1;
            while (close < end && b[close] != ']' && (pktveil_ascii_is_hex(b[close]) || b[close] == ':'))
                ++close;
            // The brackets themselves stay; only the address between them is replaced.
            if (close < end && b[close] == ']' &&
                pktveil_text_is_ipv6_literal(pktveil_bytes_text(b, i + 1, close))) {
                (void)pktveil_payload_replace(pkt, u32(i + 1), u32(close), field, "ipv6:sip-line", false);
                i = close + 1;
                continue;
            }
            ++i;
            continue;
        }
        if (!pktveil_ascii_is_hex(b[i]) && b[i] != ':') {
            ++i;
            continue;
        }
        // Takes the longest run of address characters and tests it as a whole. Ordinary words
        // contribute runs too, such as "face" in "surface"; they match none of the tests and are
        // passed over.
        std::size_t run_end = i;
        while (run_end < end && allowed(run_end) &&
               (pktveil_ascii_is_hex(b[run_end]) || b[run_end] == '.' || b[run_end] == ':')) {
            ++run_end;
        }
        const std::string_view run = pktveil_bytes_text(b, i, run_end);
        // One overlap with patched bytes rules out the whole run, so an address is not pieced
        // together from a pseudonym and the text beside it.
        if (!overlaps_patched(pkt, i, run_end)) {
            // Tests go from strict to loose: IPv6 without dots, IPv4, IPv4 with a port (the port
            // stays), and last a dotted run right behind an "@" that is no address, for example
            // "@10.20.30", which is treated as a Call-ID host.
            const bool dotted = run.find('.') != std::string_view::npos;
            if (!dotted && pktveil_text_is_ipv6_literal(run)) {
                (void)pktveil_payload_replace(pkt, u32(i), u32(run_end), field, "ipv6:sip-line", false);
            } else if (pktveil_text_is_ipv4_literal(run)) {
                (void)pktveil_payload_replace(pkt, u32(i), u32(run_end), field, "ipv4:sip-line", false);
            } else if (const std::size_t port = ipv4_port_split(run); port != 0) {
                (void)pktveil_payload_replace(pkt, u32(i), u32(i + port), field, "ipv4:sip-line", false);
            } else if (i > start && b[i - 1] == '@' && dotted) {
                (void)pktveil_payload_replace(pkt, u32(i), u32(run_end), field, "callid-host:sip-line",
                                              false);
            }
        }
        // The run holds at least the byte at i, so this always advances, whether or not something
        // was replaced.
        i = run_end;
    }
    return true;
}

bool pktveil_rewrite_tel_number_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                  std::uint32_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    for (std::size_t i = start; i < end; ++i) {
        if (!pktveil_bytes_have_at_ci(b, i, end, "tel:")) continue;
        std::size_t digits = i + 4;
        // The plus is left out of the range; pktveil_payload_replace_subscriber_number looks back
        // for it to choose the family.
        if (digits < end && b[digits] == '+') ++digits;
        std::size_t digits_end = digits;
        while (digits_end < end && pktveil_ascii_is_digit(b[digits_end])) ++digits_end;
        (void)pktveil_payload_replace_subscriber_number(pkt, u32(digits), u32(digits_end), field);
        // Continues right behind the digits. With no digits this is just behind "tel:" or its "+",
        // and the empty range above changed nothing.
        i = digits_end - 1;
    }
    return true;
}

bool pktveil_rewrite_e164_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                            std::uint32_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    for (std::size_t i = start; i < end; ++i) {
        std::size_t digits = 0;
        // In "a+123456" the plus follows a letter and is not taken for a number prefix. At the
        // start of the range the preceding byte is not consulted.
        if (b[i] == '+' && (i == start || !(pktveil_ascii_is_alnum(b[i - 1]) || b[i - 1] == '_'))) {
            digits = i + 1;
        } else if (pktveil_bytes_have_at_ci(b, i, end, "%2b")) {
            digits = i + 3;
        } else {
            continue;
        }
        std::size_t digits_end = digits;
        while (digits_end < end && pktveil_ascii_is_digit(b[digits_end])) ++digits_end;
        // "+12345" has five digits and stays; "+123456" has six and is replaced.
        if (digits_end - digits > 5) {
            (void)pktveil_payload_replace_number(pkt, u32(digits), u32(digits_end), field, "msisdn");
        }
        // Resumes at the first byte behind the digits, and at the next byte when none followed the
        // plus.
        i = std::max(i, digits_end - 1);
    }
    return true;
}

bool pktveil_rewrite_digit_at_host_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field) {
    return rewrite_digits_at_host(pkt, start, end, field, false);
}

bool pktveil_rewrite_at_host_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    // The "@" is not in this set and is tested separately below, so neither the user nor the host
    // runs across a second "@".
    const auto stop = [](std::uint8_t c) {
        return pktveil_ascii_is_space(c) ||
               std::string_view("\"&'(),:;<=>[]").find(static_cast<char>(c)) != std::string_view::npos;
    };
    for (std::size_t at = start; at < end; ++at) {
        if (b[at] != '@') continue;
        std::size_t user = at;
        while (user > start && !stop(b[user - 1]) && b[user - 1] != '@') --user;
        std::size_t host_end = at + 1;
        while (host_end < end && !stop(b[host_end]) && b[host_end] != '@') ++host_end;
        if (user == at || host_end == at + 1) continue;
        if (pktveil_bytes_text(b, at + 1, host_end).find('.') == std::string_view::npos) continue;
        (void)pktveil_payload_replace(pkt, u32(user), u32(at), field, "identifier:sip-line", false);
        // The colon ends the host, so a port stays. A dotted quad goes to the IPv4 family and a
        // name to the host-name family.
        replace_bare(pkt, at + 1, host_end, field);
    }
    return true;
}

bool pktveil_rewrite_3gpp_impi_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end, const char* field) {
    return rewrite_digits_at_host(pkt, start, end, field, true);
}

bool pktveil_rewrite_hostname_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                std::uint32_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    std::size_t i = start;
    while (i < end) {
        // A token has to begin with a letter or digit; leading dots, hyphens and underscores are
        // skipped and stay outside the replaced range.
        if (!pktveil_ascii_is_alnum(b[i])) {
            ++i;
            continue;
        }
        std::size_t token_end = i;
        bool letter = false;
        bool dot = false;
        while (token_end < end && host_char(b[token_end])) {
            letter = letter || pktveil_ascii_is_alpha(b[token_end]);
            dot = dot || b[token_end] == '.';
            ++token_end;
        }
        const std::string_view token = pktveil_bytes_text(b, i, token_end);
        // The test is purely by form: "1.25" lacks a letter and stays, but a word such as "v1.2"
        // qualifies as a host name. A token that overlaps patched bytes is left alone entirely.
        if (letter && dot && !pktveil_text_is_ipv4_literal(token) && !overlaps_patched(pkt, i, token_end) &&
            !pktveil_text_ieq(token, kThreeGppDomain)) {
            (void)pktveil_payload_replace(pkt, u32(i), u32(token_end), field, "hostname:scan", false);
        }
        i = token_end;
    }
    return true;
}

bool pktveil_rewrite_named_value_tokens_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                 std::uint32_t end, const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || end > b.size()) return true;
    // Bytes that begin no name are passed over at once.
    static const std::array<bool, 256> begins_name = [] {
        std::array<bool, 256> t{};
        for (const named_pattern& p : kNamedPatterns) t[static_cast<std::uint8_t>(p.name[0])] = true;
        t['i'] = t['I'] = t['d'] = true;  // "ip=" in either case, "dsl-location="
        return t;
    }();
    std::size_t i = start;
    while (i < end) {
        if (!begins_name[b[i]]) {
            ++i;
            continue;
        }
        std::size_t vs = 0;
        std::size_t ve = 0;
        // Keeps "ip=" at the end of a longer name, as in "zip=", from being taken for the
        // parameter.
        const bool ip_boundary = i == start || b[i - 1] == ';' || b[i - 1] == '<' || b[i - 1] == ',' ||
                                 pktveil_ascii_is_space(b[i - 1]);
        if (ip_boundary && pktveil_bytes_have_at_ci(b, i, end, "ip=")) {
            std::size_t stop = i + 3;
            while (stop < end && !value_stop(b[stop])) ++stop;
            replace_bare(pkt, i + 3, stop, field);
            // Resumes at the delimiter, not behind it: a ";" there serves as the boundary for an
            // "ip=" that follows directly.
            i = std::max(stop, i + 3);
            continue;
        }
        const named_pattern* hit = nullptr;
        for (const named_pattern& p : kNamedPatterns) {
            if (pktveil_bytes_have_at(b, i, end, p.name)) {
                hit = &p;
                break;
            }
        }
        if (hit != nullptr) {
            // The value starts right behind the name; `next` lies behind a closing quote if there
            // is one, otherwise at the delimiter.
            const std::size_t next = named_value_range(b, i + hit->name.size(), end, &vs, &ve);
            (void)pktveil_payload_replace(pkt, u32(vs), u32(ve), field, hit->family, hit->numeric);
            i = next;
            continue;
        }
        if (pktveil_bytes_have_at(b, i, end, "dsl-location=")) {
            // 13 is the length of "dsl-location=", counting the equals sign.
            const std::size_t next = named_value_range(b, i + 13, end, &vs, &ve);
            rewrite_dsl_location(pkt, vs, ve, field);
            i = next;
            continue;
        }
        // Reached when the byte could begin a name but none matched; a single step keeps a name
        // that starts one byte later in reach.
        ++i;
    }
    return true;
}

bool pktveil_rewrite_exact_family_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                    std::uint32_t end, const char* field,
                                                    std::string_view family) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (pkt.data == nullptr || pkt.run == nullptr || !pkt.run->text_tables || start >= end || end > b.size())
        return true;
    // A host name may be part of a longer one, so it is replaced without looking at its
    // neighbours. Other families need a word boundary on both sides.
    const bool anywhere = pktveil_family_has_prefix(family, "hostname");
    const bool numeric = pktveil_family_has_prefix(family, "msisdn") ||
                         pktveil_family_has_prefix(family, "imsi") ||
                         pktveil_family_has_prefix(family, "imei");
    // Held while replacing: a replacement may add mappings and so rebuild the family's list.
    const std::shared_ptr<const pktveil_literal_set> literals = pktveil_known_family_literals(*pkt.run, family);
    // Only the originals that occur in the range are searched for, in list order. A replacement
    // changes bytes of the range, and so which originals occur in it: they are listed again then.
    std::vector<std::uint32_t> present;
    pktveil_literal_set_present(*literals, b.subspan(start, end - start), present);
    // `present` holds positions in the literal list, and `next` is the place within `present`. The
    // list runs from longest to shortest, so a long original is replaced before a shorter one
    // contained in it.
    for (std::size_t next = 0; next < present.size();) {
        const std::uint32_t index = present[next++];
        const std::string_view original = literals->strings[index];
        bool replaced = false;
        // A result at or beyond `end` means there is no further occurrence.
        for (std::size_t at = pktveil_bytes_find(b, start, end, original); at < end;
             at = pktveil_bytes_find(b, at + 1, end, original)) {
            const std::size_t stop = at + original.size();
            // Neighbours are read from the packet, even outside [start, end), so a range that cuts
            // through a longer word does not make its fragment look whole: "123456" is skipped in
            // "x123456" and taken in ":123456;".
            if (!anywhere && ((at > 0 && word_char(b[at - 1])) || (stop < b.size() && word_char(b[stop]))))
                continue;
            (void)pktveil_payload_replace(pkt, u32(at), u32(stop), field, family, numeric);
            replaced = true;
            // The next search begins at at + 1, that is at `stop`, so the bytes just written are
            // not searched again for the same original.
            at = stop - 1;
        }
        if (replaced) {
            pktveil_literal_set_present(*literals, b.subspan(start, end - start), present);
            // Goes on with the first entry above `index`; this needs `present` in ascending order.
            // After entry 2, a new list of 1, 5, 7 continues at 5. Entries already passed are not
            // taken up again, so each is handled at most once and the loop ends even when new
            // pseudonyms contain known originals.
            next = static_cast<std::size_t>(std::upper_bound(present.begin(), present.end(), index) -
                                            present.begin());
        }
    }
    return true;
}
