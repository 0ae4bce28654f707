// XML bodies of SIP messages: IMPI element values (3GPP TS 24.229 registration bodies) and IMSI-based
// private identities anywhere in the body. Other XML text is covered by the SIP body pass; the markup
// mask and element-text passes of the generic payload rewriter are not part of this build.
#include "payload/xml_json.h"

#include "payload/payload_text.h"
#include "payload/scanners.h"
#include "payload/sip_headers.h"
#include "pipeline/packet_context.h"

bool pktveil_apply_sip_xml_body_rewrites(pktveil_packet_context& pkt, std::uint32_t /*message_start*/,
                                         std::uint32_t header_end) {
    if (pkt.data == nullptr || header_end >= pkt.len) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::uint32_t body = header_end;
    while (body < pkt.len && pktveil_ascii_is_space(b[body])) ++body;
    if (body >= pkt.len || b[body] != '<') return true;
    (void)pktveil_rewrite_sip_xml_impi_values(pkt, body, pkt.len, "sip.payload.generic");
    return pktveil_rewrite_3gpp_impi_literals_in_range(pkt, body, pkt.len, "sip.payload.generic");
}

bool pktveil_rewrite_sip_xml_impi_values(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                         const char* field) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::size_t i = start;
    while (end - i >= 6) {
        if (b[i] != '<' || !pktveil_bytes_have_at_ci(b, i + 1, end, "impi")) {
            ++i;
            continue;
        }
        std::size_t close = i + 5;
        while (close < end && b[close] != '>') ++close;
        if (close >= end) return true;
        const std::size_t value = close + 1;
        std::size_t value_end = value;
        while (value_end < end && b[value_end] != '<') ++value_end;
        const std::string_view v = pktveil_bytes_text(b, value, value_end);
        const std::size_t at = v.find('@');
        if (at != std::string_view::npos && at > 0 && at + 1 < v.size() &&
            v.find('.', at + 1) != std::string_view::npos) {
            (void)pktveil_payload_replace(pkt, static_cast<std::uint32_t>(value),
                                          static_cast<std::uint32_t>(value + at), field,
                                          "identifier:sip-line", false);
            (void)pktveil_payload_replace(pkt, static_cast<std::uint32_t>(value + at + 1),
                                          static_cast<std::uint32_t>(value_end), field, "hostname:sip-line",
                                          false);
        } else if (!v.empty()) {
            (void)pktveil_rewrite_generic_sip_value_range(pkt, static_cast<std::uint32_t>(value),
                                                          static_cast<std::uint32_t>(value_end), field);
        }
        i = value_end > i ? value_end : i + 1;
    }
    return true;
}
