// Text fragments of any payload: SDP bodies, SIP lines, and the generic rewriter for free text, JSON
// documents and query strings; printable runs inside binary values.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "payload/generic.h"
#include "payload/payload_text.h"
#include "payload/recognisers.h"
#include "payload/scanners.h"
#include "payload/sdp.h"
#include "payload/sip_headers.h"
#include "payload/xml_json.h"
#include "pipeline/packet_context.h"
#include "slicing/slicing.h"

namespace {

// Tested only at the position where SIP or SDP text was found to start, to tell a session
// description on its own from SIP lines.
constexpr std::string_view kSdpLinePrefixes[] = {"v=", "o=", "s=", "c=", "m=", "a=", "t="};

std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

// Tab, line breaks and printable ASCII. Bytes from 0x80 up are not text here, so UTF-8 letters
// outside ASCII end a printable run and lower the text share of a range.
bool text_byte(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); }

// Without a mask every byte is allowed; with one, positions past its end are not.
bool mask_allows(std::span<const std::uint8_t> mask, std::size_t i) {
    return mask.empty() || (i < mask.size() && mask[i] != 0);
}

// Calls `fn(run_start, run_end)` for every maximal run of bytes the mask allows in [start, end).
template <class Fn>
void for_each_allowed_run(std::span<const std::uint8_t> mask, std::size_t start, std::size_t end, Fn&& fn) {
    if (mask.empty()) {
        fn(start, end);
        return;
    }
    // The mask 0 1 1 0 1 over [0, 5) gives the runs (1, 3) and (4, 5). Hidden bytes at the end
    // give no call, so `fn` never gets an empty run from this loop.
    std::size_t i = start;
    while (i < end) {
        while (i < end && !mask_allows(mask, i)) ++i;
        std::size_t stop = i;
        while (stop < end && mask_allows(mask, stop)) ++stop;
        if (i < stop) fn(i, stop);
        i = stop;
    }
}

bool starts_sdp_line(std::span<const std::uint8_t> b, std::size_t at, std::size_t end) {
    for (std::string_view p : kSdpLinePrefixes) {
        if (pktveil_bytes_have_at(b, at, end, p)) return true;
    }
    return false;
}

// Query strings: the values of dnn/apn, imsi and msisdn parameters after "?" or "&".
void rewrite_query_parameters(pktveil_packet_context& pkt, std::size_t start, std::size_t end,
                              const char* field) {
    const std::span<const std::uint8_t> b = pkt.bytes();
    const auto stops = [](std::uint8_t c) { return c == '&' || c == ' ' || c == '\r' || c == '\n'; };
    for (std::size_t i = start; i < end; ++i) {
        if (b[i] != '?' && b[i] != '&') continue;
        std::size_t eq = i + 1;
        while (eq < end && b[eq] != '=' && !stops(b[eq])) ++eq;
        // A name without "=" has no value. The scan goes on from the next byte, so in
        // "?flag&dnn=x" the "&" that ended "flag" is still seen as the start of the next
        // parameter.
        if (eq >= end || b[eq] != '=') continue;
        const std::string_view name = pktveil_bytes_text(b, i + 1, eq);
        std::size_t value_end = eq + 1;
        while (value_end < end && !stops(b[value_end])) ++value_end;
        // Stays null for every other parameter name, whose value is then skipped unchanged.
        // `numeric` is set for the two number families only.
        const char* family = nullptr;
        bool numeric = false;
        if (pktveil_text_ieq(name, "dnn") || pktveil_text_ieq(name, "apn")) {
            family = "dnn";
        } else if (pktveil_text_ieq(name, "imsi")) {
            family = "imsi:json";
            numeric = true;
        } else if (pktveil_text_ieq(name, "msisdn")) {
            family = "msisdn:json";
            numeric = true;
        }
        if (family != nullptr) (void)pktveil_payload_replace(pkt, u32(eq + 1), u32(value_end), field, family, numeric);
        // Steps back by one so that the loop's increment lands on the byte that ended the value.
        // In "?dnn=net&imsi=1" the value ends at 8, i becomes 7 and then 8, where "&" opens the
        // next parameter. With an empty value i is the "=", so the loop still moves forward.
        i = value_end - 1;
    }
}

// Host-name tokens as "hostname:scan" (within the mask): the host-name scanner over each allowed run.
void rewrite_host_tokens(pktveil_packet_context& pkt, std::size_t start, std::size_t end, const char* field,
                         std::span<const std::uint8_t> mask) {
    // Each allowed run is scanned by itself, so a host name cannot be put together from bytes on
    // both sides of a hidden one.
    for_each_allowed_run(mask, start, end, [&](std::size_t s, std::size_t e) {
        (void)pktveil_rewrite_hostname_literals_in_range(pkt, u32(s), u32(e), field);
    });
}

// A SIP message from `sip` on: the bytes before it continue a message of an earlier segment.
// TODO(sip-lines): hand over to the SIP line passes once they are in; until then the generic rewriter.
bool rewrite_sip_text(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t sip, std::uint32_t end,
                      const char* field) {
    (void)sip;
    // Begins at `start` and not at `sip`, so the tail of an earlier message in front of the SIP
    // start is rewritten as well.
    return pktveil_rewrite_generic_text_fragments_in_range(pkt, start, end, field);
}

bool payload_has_any(std::span<const std::uint8_t> b, std::uint32_t start, std::uint32_t end,
                     std::initializer_list<std::string_view> markers) {
    for (std::string_view m : markers) {
        if (pktveil_payload_has_text_signature(b, start, end, m)) return true;
    }
    return false;
}

bool header_name_byte(std::uint8_t c) { return pktveil_ascii_is_alnum(c) || c == '-' || c == '_' || c == '.'; }

// The mask for the token rewriter: the caller's (or every byte) less the header names of a text message
// ("Name:" at the start of each line before the first empty one). Header names are protocol structure
// that the token rewriter would otherwise take for identifiers ("Content-Type:"), and outside SIP no
// later pass puts them back.
std::vector<std::uint8_t> without_header_names(std::span<const std::uint8_t> b, std::size_t start, std::size_t end,
                                               std::span<const std::uint8_t> mask) {
    std::vector<std::uint8_t> out(mask.begin(), mask.end());
    // The mask is indexed by packet offset, so the default one covers the whole packet and not
    // just the range.
    if (out.empty()) out.assign(b.size(), 1);
    std::size_t line = start;
    while (line < end) {
        std::size_t stop = line;
        while (stop < end && b[stop] != '\r' && b[stop] != '\n') ++stop;
        // In "A: b\r\n\r\nC: d" the second line starts at a line break and is therefore empty:
        // "A:" is hidden, while "C:" belongs to the body and stays open to the token rewriter.
        if (stop == line) break;   // the empty line ends the header block
        std::size_t colon = line;
        while (colon < stop && header_name_byte(b[colon])) ++colon;
        if (colon > line && colon < stop && b[colon] == ':') {
            // Hides the name together with its colon; the value after it keeps what the caller's
            // mask says. The size test covers a mask shorter than the packet.
            for (std::size_t i = line; i <= colon && i < out.size(); ++i) out[i] = 0;
        }
        line = stop;
        // Takes one line end, be it CR LF, a lone CR or a lone LF. Taking more would swallow the
        // empty line that ends the header block.
        if (line < end && b[line] == '\r') ++line;
        if (line < end && b[line] == '\n') ++line;
    }
    return out;
}

// pktveil_bytes_find gives `end` when it finds nothing. One marker anywhere in the range is enough
// to run the URI and token steps over all of it.
bool range_has_uri_marker(std::span<const std::uint8_t> b, std::size_t start, std::size_t end) {
    for (std::string_view m : {"sip:", "sips:", "tel:", "SIP/2.0"}) {
        if (pktveil_bytes_find(b, start, end, m) != end) return true;
    }
    return false;
}

}  // namespace

// Requires at least 90 percent text, as the division drops the fraction: 9 of 10 bytes give 90 and
// pass, 89 of 99 give 89 and fail. Empty ranges and ranges past the end are not text. The 64-bit
// count keeps the multiplication by 100 from overflowing.
bool pktveil_range_is_text(std::span<const std::uint8_t> bytes, std::uint32_t start, std::uint32_t end) {
    if (start >= end || end > bytes.size()) return false;
    std::uint64_t text = 0;
    for (std::uint32_t i = start; i < end; ++i) text += text_byte(bytes[i]) ? 1 : 0;
    return text * 100 / (end - start) > 89;
}

// Chooses the rewriter for one range: a bare session description, SIP text or generic text. True
// also covers a range that is not text and was left alone; false means that a rewriter failed, and
// callers stop on it.
bool pktveil_rewrite_text_fragments_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end,
                                             const char* field, std::span<const std::uint8_t> mask) {
    if (pkt.data == nullptr || pkt.run == nullptr || start >= end || end > pkt.len ||
        !pktveil_range_is_text(pkt.bytes(), start, end)) {
        return true;
    }
    const std::span<const std::uint8_t> b = pkt.bytes();
    std::uint32_t sip = 0;
    if (pktveil_select_sip_rewrite_start(*pkt.run, b, start, end, &sip)) {
        // Both conditions are needed, since a SIP message carries SDP lines too: the packet as a
        // whole must not look like SIP, and the text must open with an SDP line. This branch works
        // from `sip` on and leaves the bytes before it.
        if (!pktveil_packet_looks_like_sip(pkt) && starts_sdp_line(b, sip, end)) {
            // A session description on its own.
            if (!pktveil_rewrite_sdp_body_lines_in_range(pkt, sip, end)) return false;
            if (!pktveil_rewrite_ip_literals_in_range(pkt, sip, end, field, mask)) return false;
            return pktveil_rewrite_uri_tokens_in_range(pkt, sip, end, field);
        }
        return rewrite_sip_text(pkt, start, sip, end, field);
    }
    return pktveil_rewrite_generic_text_fragments_in_range(pkt, start, end, field, mask);
}

// Splits a binary value into its printable runs and treats each as a text range of its own. The
// first failure ends the walk, leaving later runs unvisited.
bool pktveil_rewrite_printable_runs_in_range(pktveil_packet_context& pkt, std::uint32_t start, std::uint32_t end) {
    if (pkt.data == nullptr || start >= end || end > pkt.len) return true;
    std::uint32_t i = start;
    while (i < end) {
        while (i < end && !text_byte(pkt.data[i])) ++i;
        std::uint32_t stop = i;
        while (stop < end && text_byte(pkt.data[stop])) ++stop;
        // Runs shorter than 8 bytes are passed over, as a few printable bytes in a row are common
        // in binary data.
        if (stop - i >= 8 && !pktveil_rewrite_text_fragments_in_range(pkt, i, stop, "diameter.payload.value")) {
            return false;
        }
        i = stop;
    }
    return true;
}

// Applies the rewriters from the most structured to the loosest: JSON strings and query
// parameters, where a key names the value, then literals recognised by their form, host names,
// exact known values and finally URIs and tokens. An earlier step therefore gets a value first.
bool pktveil_rewrite_generic_text_fragments_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                     std::uint32_t end, const char* field,
                                                     std::span<const std::uint8_t> mask) {
    if (pkt.data == nullptr || pkt.run == nullptr || start >= end || end > pkt.len ||
        !pktveil_range_is_text(pkt.bytes(), start, end)) {
        return true;
    }
    const std::span<const std::uint8_t> b = pkt.bytes();
    // Three cheap searches decide whether the JSON rewriter runs at all. Without a brace, a quote
    // and a colon somewhere in the range it is skipped, which is not a failure.
    if (pktveil_bytes_find(b, start, end, "{") != end && pktveil_bytes_find(b, start, end, "\"") != end &&
        pktveil_bytes_find(b, start, end, ":") != end && !pktveil_rewrite_json_strings(pkt, start, end, field)) {
        return false;
    }
    rewrite_query_parameters(pkt, start, end, field);
    // The chain runs in the order written and stops at the first rewriter that fails, so the ones
    // after it do not run.
    if (!pktveil_rewrite_charging_param_assignments_in_range(pkt, start, end, field) ||
        !pktveil_rewrite_sip_sid_params_in_range(pkt, start, end, field) ||
        !pktveil_rewrite_ip_literals_in_range(pkt, start, end, field, mask) ||
        !pktveil_rewrite_tel_number_literals_in_range(pkt, start, end, field) ||
        !pktveil_rewrite_e164_literals_in_range(pkt, start, end, field) ||
        !pktveil_rewrite_digit_at_host_literals_in_range(pkt, start, end, field) ||
        !pktveil_rewrite_at_host_literals_in_range(pkt, start, end, field)) {
        return false;
    }
    rewrite_host_tokens(pkt, start, end, field, mask);
    // The mapping counts are read only now, after the steps above, so a family that got its first
    // mapping from them is searched as well.
    for (std::string_view family : {"dnn", "msisdn", "imsi", "imei"}) {
        // Looking up the originals of a family walks every mapping: not for a family that has none.
        if (pktveil_text_mapping_count_for_base(*pkt.run, family) == 0) continue;
        if (!pktveil_rewrite_exact_family_literals_in_range(pkt, start, end, field, family)) return false;
    }
    if (range_has_uri_marker(b, start, end)) {
        if (!pktveil_rewrite_uri_tokens_in_range(pkt, start, end, field)) return false;
        // Built after the URI step, directly for the token rewriter: only that one gets the mask
        // with the header names taken out.
        const std::vector<std::uint8_t> tokens = without_header_names(b, start, end, mask);
        if (!pktveil_rewrite_token_range(pkt, start, end, "sip-scan", tokens)) return false;
    }
    return true;
}

bool pktveil_apply_generic_payload_rewrites(pktveil_packet_context& pkt) {
    // A segment of a SIP flow without a message start of its own still holds header names and values
    // that only the SIP rewriting may take. A segment of a PDU is not undecoded: its protocol decodes it
    // once reassembled. TLS is binary even where it shows text: a certificate's strings end in the next
    // element's tag byte, which text rewriting would change.
    if (pkt.data == nullptr || pkt.is_diameter || pkt.is_radius || pkt.is_ran_signalling || pkt.in_sip_flow ||
        pktveil_packet_has_sctp_upper_layer_payload(pkt) || pkt.has_upper_layer || pkt.tcp_pdu_segment ||
        pkt.binary_records) {
        return true;
    }
    std::uint32_t at = 0;
    std::uint32_t p = 0;
    if (pktveil_find_sip_payload_offset_anywhere(pkt, &at) || pktveil_packet_looks_like_sip(pkt) ||
        !pktveil_transport_payload_offset(pkt, &p) || p >= pkt.len) {
        return true;
    }
    constexpr const char* kField = "payload.generic";
    const std::span<const std::uint8_t> b = pkt.bytes();
    if (payload_has_any(b, p, pkt.len,
                        {"{\"", "\"dnn\"", "\"mcc\"", "\"mnc\"", "\"fqdn\"", "\"notifyUri\"", "\"servedGPSI\""})) {
        return pktveil_rewrite_text_fragments_in_range(pkt, p, pkt.len, kField);
    }
    if (payload_has_any(b, p, pkt.len, {"@", "sip:", "tel:", ".test", ".com", ".ie", ".org"})) {
        return pktveil_rewrite_ip_literals_in_range(pkt, p, pkt.len, kField) &&
               pktveil_rewrite_hostname_literals_in_range(pkt, p, pkt.len, kField) &&
               pktveil_rewrite_token_range(pkt, p, pkt.len, "payload-scan");
    }
    return true;
}
