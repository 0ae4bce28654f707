// Payload classifiers (upper layer above transport, opaque payload) and the byte-level parts of the
// transport-only marker and RTP silence replacement.

#include <algorithm>
#include <array>

#include "pipeline/byte_io.h"
#include "slicing/slicing.h"

namespace {

bool is_transport_name(std::string_view name) { return name == "tcp" || name == "udp" || name == "sctp"; }

}  // namespace

bool pktveil_is_nonpayload_post_transport_protocol(std::string_view name) {
    // The engine's bookkeeping layers and undecoded data do not count as a protocol above transport.
    static constexpr std::array<std::string_view, 7> pseudo_layers = {
        "data", "expert", "_ws.expert", "tcp.analysis", "_ws.malformed", "_ws.short", "_ws.unreassembled"};
    // Two colons in a row, or an empty list, yield an empty name, which must not count as a
    // protocol.
    if (name.empty()) return false;
    return std::find(pseudo_layers.begin(), pseudo_layers.end(), name) == pseudo_layers.end();
}

// "eth:ip:tcp:http" gives true, while "eth:ip:tcp" and "eth:ip:tcp:data" give false.
bool pktveil_protocol_list_has_upper_layer(std::string_view protocols) {
    bool transport_seen = false;
    while (true) {
        const std::size_t colon = protocols.find(':');
        const std::string_view name = protocols.substr(0, colon);
        // Tested before the flag is set, otherwise the first transport name would count as its own
        // upper layer.
        if (transport_seen && pktveil_is_nonpayload_post_transport_protocol(name)) return true;
        if (is_transport_name(name)) transport_seen = true;
        if (colon == std::string_view::npos) return false;
        protocols.remove_prefix(colon + 1);
    }
}

bool pktveil_payload_looks_obviously_opaque(std::span<const std::uint8_t> bytes, std::uint32_t start,
                                            std::uint32_t end) {
    end = std::min<std::uint32_t>(end, static_cast<std::uint32_t>(bytes.size()));
    // Also guarantees that the fixed indexes below exist and that the later divisions never see a
    // zero length.
    if (start >= end || end - start < 32) return false;
    const std::span<const std::uint8_t> payload = bytes.subspan(start, end - start);
    // TLS record (RFC 8446 5.1), gzip (RFC 1952) and zlib (RFC 1950) starts.
    if ((payload[0] == 22 || payload[0] == 23) && payload[1] == 3 && payload[2] <= 4) return true;
    if (payload[0] == 0x1F && payload[1] == 0x8B) return true;
    // The two header bytes read as one number must be a multiple of 31: 0x789C is 30876 = 31 *
    // 996.
    if (payload[0] == 0x78 &&
        (payload[1] == 0x01 || payload[1] == 0x5E || payload[1] == 0x9C || payload[1] == 0xDA)) {
        return true;
    }
    std::uint64_t printable = 0;
    std::uint64_t zeros = 0;
    std::uint64_t high = 0;
    std::array<bool, 256> seen{};
    // At least 97 distinct values are required below, so payloads of 32 to 96 bytes can only pass
    // through the start bytes tested above.
    std::uint32_t distinct = 0;
    for (const std::uint8_t byte : payload) {
        if (byte == '\t' || byte == '\n' || byte == '\r' || (byte >= 0x20 && byte <= 0x7E)) ++printable;
        if (byte == 0) ++zeros;
        if (byte >= 0x80) ++high;
        if (!seen[byte]) {
            seen[byte] = true;
            ++distinct;
        }
    }
    // The percentages are rounded down: of 1000 bytes, 469 printable ones count as 46 and pass,
    // while 459 high ones count as 45 and fail.
    const std::uint64_t n = payload.size();
    // Uniformly random bytes are about 38 % printable and 50 % high: the printable bound must admit them.
    return printable * 100 / n <= 46 && high * 100 / n >= 46 && zeros * 100 / n <= 4 && distinct >= 97;
}

void pktveil_fill_transport_only_marker(std::span<std::uint8_t> payload) {
    const std::size_t marker_length = PKTVEIL_TRANSPORT_ONLY_MARKER.size();
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The marker repeats from the start of the payload and its last copy may be cut. It must
        // not be empty when there is payload to fill.
        payload[i] = static_cast<std::uint8_t>(PKTVEIL_TRANSPORT_ONLY_MARKER[i % marker_length]);
    }
}

// The output arguments are written only on success, so after false they keep whatever the caller
// put there.
bool pktveil_rtp_silence_range(std::span<const std::uint8_t> bytes, std::uint32_t payload_offset,
                               std::uint32_t datagram_end, std::uint32_t* media_start,
                               std::uint32_t* media_end, std::uint8_t* fill, std::uint8_t* payload_type) {
    std::uint64_t e = std::min<std::uint64_t>(datagram_end, bytes.size());
    const std::uint64_t p = payload_offset;
    if (p >= e || e - p < 12) return false;
    // RFC 3550 5.1: version 2 in the top bits, CSRC count, extension and padding flags.
    const std::uint8_t first = bytes[p];
    if ((first & 0xC0) != 0x80) return false;
    // The mask drops the marker bit, so 0x80 still means payload type 0.
    const std::uint8_t type = bytes[p + 1] & 0x7F;
    std::uint8_t silence = 0;
    if (type == 0) {
        silence = 0xFF;  // G.711 mu-law zero level
    } else if (type == 8) {
        silence = 0xD5;  // G.711 A-law zero level
    } else {
        return false;
    }
    // Each CSRC entry takes 4 bytes: a first byte of 0x82 puts m at p + 20.
    std::uint64_t m = p + 12 + 4u * (first & 0x0Fu);
    if (m > e) return false;
    if ((first & 0x10) != 0) {
        std::uint16_t words = 0;
        if (e - m < 4 || !pktveil_read_be16(bytes, static_cast<std::size_t>(m + 2), &words)) return false;
        // The extension is a 4-byte header plus the counted words, so 3 words take 16 bytes.
        // Checking before the addition keeps m at or below e.
        if (m + 4 + 4u * words > e) return false;
        m += 4 + 4u * words;
    }
    if ((first & 0x20) != 0) {
        const std::uint8_t padding = bytes[e - 1];
        // The last byte counts the padding including itself, so zero is invalid, and a count
        // beyond the media would move e in front of m.
        if (padding == 0 || m >= e || padding > e - m) return false;
        // Padding stays outside the range, so its count byte survives the rewrite.
        e -= padding;
    }
    if (m >= e) return false;
    const auto media = bytes.subspan(m, e - m);
    // Media that is already silent is reported as nothing to do, so a second run makes no further
    // edit.
    if (std::all_of(media.begin(), media.end(), [silence](std::uint8_t b) { return b == silence; }))
        return false;
    *media_start = static_cast<std::uint32_t>(m);
    *media_end = static_cast<std::uint32_t>(e);
    *fill = silence;
    *payload_type = type;
    return true;
}
