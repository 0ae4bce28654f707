// Generic token rewriter: the last sweep of the SIP, Diameter and payload rewriters over text whose
// structure is unknown. Parameter assignments, E.164 runs, numeric and address tokens, URIs, host
// names and identifiers, each by its shape.
#include <algorithm>
#include <string>

#include "base/run_context.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_text.h"
#include "payload/scanners.h"
#include "pipeline/edit_records.h"
#include "pipeline/packet_context.h"

namespace {

// Sweeps a byte range once from left to right, cuts it into tokens by character class and has each
// one rewritten in the packet according to its shape. The range function builds one token_scan,
// through which the helpers share the packet, the byte view, the end and the pseudonym families.
// At each position a SIP or SDP parameter assignment is tried first, then a "+" number, then a
// plain token that is either numeric or a word. Offsets and the byte view are kept across edits,
// so the sweep relies on replacements that leave the length of the text unchanged.
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

bool value_stop(std::uint8_t c) {
    return pktveil_ascii_is_space(c) ||
           std::string_view("\"&,;<>?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token_char(std::uint8_t c) {
    return pktveil_ascii_is_alnum(c) ||
           std::string_view("@+-.:;=[]_").find(static_cast<char>(c)) != std::string_view::npos;
}

bool numeric_token_char(std::uint8_t c) {
    return pktveil_ascii_is_hex(c) || c == ':' || c == '-' || c == '.';
}

struct token_scan {
    pktveil_packet_context& pkt;
    std::span<const std::uint8_t> b;
    std::size_t end;
    const char* field;
    std::string id_family;
    std::string host_family;
    bool sip_label;
};

// A parameter assignment at `at` whose "=" is at `eq`: the value goes to the parameter-value rewriter
// under the name that runs back to the previous "&", ",", ";" or "?". Returns where scanning goes on.
std::size_t rewrite_assignment(token_scan& s, std::size_t at, std::size_t eq) {
    std::size_t value_end = eq + 1;
    while (value_end < s.end && !value_stop(s.b[value_end])) ++value_end;
    if (value_end > eq + 1) {
        // For "a;tag=x1" with `at` 0 and `eq` 5 the name runs back to offset 2, giving "tag", and
        // the value is "x1". An empty value, as in "tag=;", calls no rewriter and returns `eq` +
        // 1.
        std::size_t name = eq;
        while (name > at &&
               std::string_view("&,;?").find(static_cast<char>(s.b[name - 1])) == std::string_view::npos) {
            --name;
        }
        (void)pktveil_rewrite_uri_param_value(s.pkt, u32(eq + 1), u32(value_end), s.field,
                                              pktveil_bytes_text(s.b, name, eq));
    }
    return value_end;
}

// Position of an "=" after `at` that comes before any "<", double quote or white space; `end` if none.
std::size_t assignment_at(const token_scan& s, std::size_t at) {
    // The byte at `at` counts too: text that begins with "=" yields `at` itself, and the parameter
    // name is then empty.
    std::size_t j = at;
    while (j < s.end && s.b[j] != '=' && s.b[j] != '<' && s.b[j] != '"' && !pktveil_ascii_is_space(s.b[j]))
        ++j;
    return (j < s.end && s.b[j] == '=') ? j : s.end;
}

void rewrite_numeric_token(token_scan& s, std::size_t at, std::size_t stop) {
    const std::string_view token = pktveil_bytes_text(s.b, at, stop);
    if (pktveil_text_is_ipv6_literal(token)) {
        (void)pktveil_payload_replace(s.pkt, u32(at), u32(stop), s.field, "ipv6:scan", false);
    } else if (pktveil_text_is_ipv4_literal(token) && token.size() > 6) {
        (void)pktveil_payload_replace(s.pkt, u32(at), u32(stop), s.field, "ipv4:scan", false);
    } else if (std::count_if(token.begin(), token.end(), [](char c) { return pktveil_ascii_is_digit(c); }) >
               6) {
        (void)pktveil_payload_replace(s.pkt, u32(at), u32(stop), s.field, "identifier:scan", true);
    }
}

void rewrite_word_token(token_scan& s, std::size_t at, std::size_t stop) {
    const std::string_view token = pktveil_bytes_text(s.b, at, stop);
    if (token.size() > 4 && pktveil_bytes_start_uri_scheme(s.b, at, stop)) {
        (void)pktveil_rewrite_uri_like_token(s.pkt, u32(at), u32(stop), s.field);
        return;
    }
    const std::size_t eq = token.find('=');
    if (s.sip_label && eq != std::string_view::npos) {
        (void)rewrite_assignment(s, at, at + eq);
        return;
    }
    const bool letter =
        std::any_of(token.begin(), token.end(), [](char c) { return pktveil_ascii_is_alpha(c); });
    if (token.size() > 5 && letter && token.find('.') != std::string_view::npos) {
        (void)pktveil_payload_replace(s.pkt, u32(at), u32(stop), s.field, s.host_family, false);
    } else if (token.size() > 6 && letter && token.find_first_of("@:;=") != std::string_view::npos) {
        (void)pktveil_payload_replace(s.pkt, u32(at), u32(stop), s.field, s.id_family, false);
    }
}

}  // namespace

bool pktveil_rewrite_token_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                 std::string_view label, std::span<const std::uint8_t> mask) {
    if (pkt.run == nullptr || !pkt.run->text_tables || pkt.data == nullptr || start >= end || end > pkt.len)
        return true;
    token_scan s{pkt,
                 pkt.bytes(),
                 end,
                 label.starts_with("diameter") ? "diameter.payload.value" : "sip.payload.generic",
                 "identifier:" + std::string(label),
                 "hostname:" + std::string(label),
                 label.starts_with("sip") || label.starts_with("sdp")};
    // An empty mask admits every byte; otherwise a position counts only if the mask reaches it and
    // is non-zero there. The main loop asks this for the byte where a token may begin, not for
    // each byte of the token.
    const auto skipped = [&](std::size_t i) {
        return (!mask.empty() && (i >= mask.size() || mask[i] == 0)) ||
               pktveil_range_overlaps_patched(pkt.patched_ranges, static_cast<int>(i), 1);
    };
    std::size_t i = start;
    while (i < end) {
        if (skipped(i)) {
            ++i;
            continue;
        }
        const std::uint8_t c = s.b[i];
        // A URI is left to the word branch below, which hands it over as a URI; otherwise the "="
        // of a parameter inside it would be taken for an assignment here.
        if (s.sip_label && !pktveil_ascii_is_space(c) && !pktveil_bytes_start_uri_scheme(s.b, i, end)) {
            const std::size_t eq = assignment_at(s, i);
            if (eq < end) {
                i = std::max(rewrite_assignment(s, i, eq), eq + 1);
                continue;
            }
        }
        if (c == '+') {
            std::size_t digits_end = i + 1;
            while (digits_end < end && pktveil_ascii_is_digit(s.b[digits_end])) ++digits_end;
            // With fewer than eight digits the "+" is merely stepped over and the digits are met
            // as a token of their own: "+1234567" ends as the seven-digit token 1234567.
            if (digits_end - (i + 1) >= 8) {
                // The "+" stays: the number keeps its international form and the pseudonym of its digits.
                (void)pktveil_payload_replace_number(pkt, u32(i + 1), u32(digits_end), s.field,
                                                     "msisdn:scan");
                i = digits_end;
                continue;
            }
        }
        if (!pktveil_ascii_is_alnum(c)) {
            ++i;
            continue;
        }
        std::size_t stop = i;
        while (stop < end && token_char(s.b[stop])) ++stop;
        // Numeric means a decimal digit first and after it only hex digits, ":", "-" or ".":
        // 2001:db8::1 qualifies, 5060;lr does not.
        bool numeric = pktveil_ascii_is_digit(c);
        for (std::size_t k = i; numeric && k < stop; ++k) numeric = numeric_token_char(s.b[k]);
        if (numeric) {
            rewrite_numeric_token(s, i, stop);
        } else {
            rewrite_word_token(s, i, stop);
        }
        i = stop;
    }
    return true;
}
