// SDP lines in SIP bodies: origin and connection lines by their fields; attribute values get the
// address and URI scanners (the per-attribute rules of ICE candidates, fingerprints and SSRCs belong to
// the full SDP rewriter and are not part of this build).
#include "payload/sdp.h"

#include <string_view>

#include "mapping/text_pseudonym.h"
#include "payload/payload_text.h"
#include "payload/scanners.h"
#include "pipeline/packet_context.h"

namespace {

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

struct token {
    std::size_t start, end;
};

// Up to `most` white-space separated tokens of [start, end).
std::size_t split_tokens(std::span<const std::uint8_t> b, std::size_t start, std::size_t end, token* out,
                         std::size_t most) {
    std::size_t n = 0;
    std::size_t i = start;
    while (i < end && n < most) {
        while (i < end && pktveil_ascii_is_space(b[i])) ++i;
        if (i >= end) break;
        std::size_t e = i;
        while (e < end && !pktveil_ascii_is_space(b[e])) ++e;
        out[n++] = {i, e};
        i = e;
    }
    return n;
}

// An address token: a dotted quad or an IPv6 literal in its family, else the host-name scanner.
void rewrite_address(pktveil_packet_context& pkt, token t, const char* field) {
    const std::string_view v = pktveil_bytes_text(pkt.bytes(), t.start, t.end);
    if (pktveil_text_is_ipv4_literal(v)) {
        (void)pktveil_payload_replace(pkt, u32(t.start), u32(t.end), field, "ipv4:sdp-owner", false);
    } else if (pktveil_text_is_ipv6_literal(v)) {
        (void)pktveil_payload_replace(pkt, u32(t.start), u32(t.end), field, "ipv6:sdp-owner", false);
    } else {
        (void)pktveil_rewrite_hostname_literals_in_range(pkt, u32(t.start), u32(t.end), field);
    }
}

bool in_packet(const pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    return pkt.data != nullptr && start < end && end <= pkt.len;
}

}  // namespace

bool pktveil_rewrite_sdp_body_lines_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                             std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t line = start;
    while (line < end) {
        std::size_t line_end = line;
        while (line_end < end && b[line_end] != '\n') ++line_end;
        std::size_t value_end = line_end;
        if (value_end > line && b[value_end - 1] == '\r') --value_end;
        if (value_end - line >= 2 && b[line + 1] == '=') {
            std::size_t value = line + 2;
            while (value < value_end && pktveil_ascii_is_space(b[value])) ++value;
            if (value < value_end) {
                if (b[line] == 'o')
                    (void)pktveil_rewrite_sdp_owner_line_value(pkt, u32(value), u32(value_end));
                if (b[line] == 'c')
                    (void)pktveil_rewrite_sdp_connection_line_value(pkt, u32(value), u32(value_end));
                if (b[line] == 'a')
                    (void)pktveil_rewrite_sdp_attribute_line_value(pkt, u32(value), u32(value_end));
            }
        }
        line = line_end + 1;
    }
    return true;
}

bool pktveil_rewrite_sdp_owner_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                          std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    token t[6];
    const std::size_t n = split_tokens(pkt.bytes(), start, end, t, 6);
    // The username is the caller's user name more often than "-": it takes the pseudonym its SIP URI
    // user part takes, so that no user survives in the body of a message whose headers lost it.
    if (n >= 1) {
        const std::string_view user = pktveil_bytes_text(pkt.bytes(), t[0].start, t[0].end);
        if (user.find_first_not_of("0123456789") == std::string_view::npos) {
            (void)pktveil_payload_replace_subscriber_number(pkt, u32(t[0].start), u32(t[0].end), "sdp.owner");
        } else if (user != "-") {
            (void)pktveil_payload_replace(pkt, u32(t[0].start), u32(t[0].end), "sdp.owner", "sip-user:sip-line",
                                          false);
        }
    }
    for (std::size_t i = 1; i < 3 && i < n; ++i) {
        (void)pktveil_rewrite_generic_opaque_value(pkt, u32(t[i].start), u32(t[i].end), "sdp.owner",
                                                   "identifier:sdp-owner", "hostname:sdp-attr");
    }
    if (n == 6) rewrite_address(pkt, t[5], "sdp.owner");
    return true;
}

bool pktveil_rewrite_sdp_connection_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                               std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    token t[3];
    if (split_tokens(pkt.bytes(), start, end, t, 3) == 3) rewrite_address(pkt, t[2], "sdp.connection_info");
    return true;
}

bool pktveil_rewrite_sdp_attribute_line_value(pktveil_packet_context& pkt, std::uint32_t start,
                                              std::uint32_t end) {
    if (!in_packet(pkt, start, end)) return true;
    (void)pktveil_rewrite_ip_literals_in_range(pkt, start, end, "sdp.media_attribute.value");
    return pktveil_rewrite_uri_tokens_in_range(pkt, start, end, "sdp.media_attribute.value");
}

bool pktveil_rewrite_sdp_inline_ip_literals_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field) {
    if (!in_packet(pkt, start, end)) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    for (std::size_t i = start; i < end; ++i) {
        if (!pktveil_bytes_have_at(b, i, end, "IP4 ") && !pktveil_bytes_have_at(b, i, end, "IP6 ")) continue;
        // Origin and connection lines belong to their line rewriters.
        std::size_t line = i;
        while (line > start && b[line - 1] != '\n' && b[line - 1] != '\r') --line;
        const std::size_t value = i + 4;
        std::size_t value_end = value;
        while (value_end < end && !pktveil_ascii_is_space(b[value_end]) && b[value_end] != ',' &&
               b[value_end] != ';') {
            ++value_end;
        }
        if (!pktveil_bytes_have_at(b, line, end, "o=") && !pktveil_bytes_have_at(b, line, end, "c=")) {
            const std::string_view v = pktveil_bytes_text(b, value, value_end);
            if (pktveil_text_is_ipv4_literal(v)) {
                (void)pktveil_payload_replace(pkt, u32(value), u32(value_end), field, "ipv4:sip-line", false);
            } else if (pktveil_text_is_ipv6_literal(v)) {
                (void)pktveil_payload_replace(pkt, u32(value), u32(value_end), field, "ipv6:sip-line", false);
            }
        }
        i = value_end > i ? value_end - 1 : i;
    }
    return true;
}
