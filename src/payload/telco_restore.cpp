// 3GPP QoS profiles (TS 29.061: 3GPP-GPRS-Negotiated-QoS-Profile, a Diameter AVP and a RADIUS
// vendor-specific attribute) are structured binary data that text scanners could mistake for
// identifiers. They are skipped by the walkers and, after all rewriting of a packet, copied back from
// the packet as read wherever anything changed them.

#include <algorithm>
#include <cstring>

#include "base/run_context.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "slicing/slicing.h"

namespace {

// Puts back 3GPP QoS profile values that rewriting has altered in RADIUS and Diameter packets. The
// entry point at the end finds the payload and picks the RADIUS, SCTP or plain Diameter walk. Each
// walk steps through packet.original_bytes, so a changed length field in the working bytes cannot
// steer it, and asks a recogniser about both buffers before restore_value copies. One offset
// serves both buffers, so the packet must still have its original length.
constexpr std::uint32_t kQosAvpCode = 5;
constexpr std::uint8_t kRadiusVendorSpecific = 26;
constexpr std::uint8_t kRadiusQosVendorType = 5;

// Copies original[value] back over the working bytes when both carry the structure there and differ.
void restore_value(pktveil_packet_context& packet, const char* field, std::uint32_t value, std::uint32_t length) {
    const std::uint8_t* was = packet.original_bytes.data() + value;
    if (std::memcmp(packet.data + value, was, length) == 0) return;
    (void)pktveil_apply_packet_edit(packet, field, static_cast<int>(value), std::span<const std::uint8_t>(was, length));
}

void restore_radius(pktveil_packet_context& packet, std::uint32_t payload, std::uint32_t end) {
    const std::span<const std::uint8_t> original(packet.original_bytes.data(), end);
    const std::span<const std::uint8_t> working = packet.bytes().first(end);
    // A RADIUS header takes 20 bytes and holds the total length at offset 2; a message declaring
    // fewer than 20 bytes, or more than end leaves room for, is left alone.
    std::uint16_t declared = 0;
    if (!pktveil_range_fits(end, payload, 20) || !pktveil_read_be16(original, payload + 2, &declared) ||
        declared < 20 || !pktveil_range_fits(end, payload, declared)) {
        return;
    }
    const std::uint32_t message_end = payload + declared;
    std::uint32_t off = payload + 20;
    // An attribute length of 0 would stall the walk, and one past message_end would make the
    // unsigned subtraction wrap, so either ends the loop.
    while (message_end - off >= 2) {
        const std::uint8_t length = original[off + 1];
        if (length < 2 || length > message_end - off) break;
        std::uint32_t value = 0;
        std::uint32_t value_length = 0;
        std::uint32_t now_value = 0;
        std::uint32_t now_length = 0;
        // The working bytes must still show the profile at the same place and size; where a
        // rewrite changed the attribute's type, vendor or lengths, nothing is copied.
        if (pktveil_radius_vendor_specific_is_safe_3gpp_qos(original, off, message_end, &value, &value_length) &&
            pktveil_radius_vendor_specific_is_safe_3gpp_qos(working, off, message_end, &now_value, &now_length) &&
            now_value == value && now_length == value_length) {
            restore_value(packet, "radius.3GPP_GPRS_Negotiated_QoS_profile", value, value_length);
        }
        off += length;
    }
}

// The top-level AVPs of one Diameter message read from the bytes as read.
void restore_diameter_message(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t length) {
    // A message header of 20 bytes plus the 12-byte header of a vendor-specific AVP is the least
    // that could lead to a profile.
    if (length < 32) return;
    const std::uint32_t end = start + length;
    const std::span<const std::uint8_t> original(packet.original_bytes.data(), end);
    const std::span<const std::uint8_t> working = packet.bytes().first(end);
    std::uint64_t off = start + 20;
    while (off + 12 <= end) {
        pktveil_diameter_avp avp;
        if (!pktveil_read_diameter_avp(original, static_cast<std::uint32_t>(off), end, &avp)) break;
        std::uint32_t value = 0, value_length = 0, padded = 0;
        std::uint32_t now_value = 0, now_length = 0, now_padded = 0;
        if (pktveil_diameter_avp_is_safe_3gpp_qos(original, avp.offset, end, &value, &value_length, &padded) &&
            pktveil_diameter_avp_is_safe_3gpp_qos(working, avp.offset, end, &now_value, &now_length, &now_padded) &&
            now_length == value_length) {
            restore_value(packet, "diameter.3GPP-GPRS-Negotiated-QoS-Profile", value, value_length);
        }
        // The step comes from the original bytes and includes the padding to four bytes: an AVP of
        // length 13 at offset 100 leads to 116. A grouped AVP is stepped over whole.
        off = avp.padded_end;
    }
}

void restore_diameter_messages(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end) {
    // Offsets within region count from start, so start is added back before a message is handed
    // on.
    const std::span<const std::uint8_t> region(packet.original_bytes.data() + start, end - start);
    std::uint32_t at = 0;
    std::uint32_t length = pktveil_diameter_message_length_at(region, 0, end - start);
    while (length != 0) {
        restore_diameter_message(packet, start + at, length);
        if (!pktveil_next_diameter_message(region, at + length, end - start, &at, &length)) break;
    }
}

// SCTP carries messages in the user data of its DATA chunks, not at the start of its payload.
void restore_sctp(pktveil_packet_context& packet, std::uint32_t payload, std::uint32_t end) {
    const std::span<const std::uint8_t> original(packet.original_bytes.data(), end);
    std::uint64_t off = payload;
    while (off + 4 <= end) {
        std::uint16_t chunk_length = 0;
        (void)pktveil_read_be16(original, off + 2, &chunk_length);
        // The length field leaves out the padding between chunks: 17 gives (17 + 3) & ~3 = 20, the
        // distance to the next chunk.
        const std::uint64_t padded = (std::uint64_t{chunk_length} + 3) & ~std::uint64_t{3};
        // A chunk length of 0 would never advance, so anything below the 4-byte chunk header ends
        // the walk.
        if (chunk_length < 4 || off + padded > end) break;
        // Type 0 is a DATA chunk with a 16-byte header; its user data ends at the unpadded length,
        // so padding is not read as Diameter.
        if (original[off] == 0 && chunk_length >= 16) {
            restore_diameter_messages(packet, static_cast<std::uint32_t>(off + 16),
                                      static_cast<std::uint32_t>(off + chunk_length));
        }
        off += padded;
    }
}

}  // namespace

// The vendor-specific AVP header takes 12 bytes, so a length of at least 13 guarantees a value
// that is not empty. The outputs are written only on success.
bool pktveil_diameter_avp_is_safe_3gpp_qos(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                           std::uint32_t end, std::uint32_t* value_offset,
                                           std::uint32_t* value_length, std::uint32_t* padded_length) {
    pktveil_diameter_avp avp;
    if (!pktveil_read_diameter_avp(bytes, offset, end, &avp) || avp.code != kQosAvpCode || !avp.vendor_specific ||
        avp.vendor_id != PKTVEIL_VENDOR_3GPP || avp.length < 13) {
        return false;
    }
    *value_offset = avp.value_offset;
    *value_length = avp.value_length;
    *padded_length = static_cast<std::uint32_t>(avp.padded_end - avp.offset);
    return true;
}

bool pktveil_radius_vendor_specific_is_safe_3gpp_qos(std::span<const std::uint8_t> bytes, std::uint32_t offset,
                                                     std::uint32_t end, std::uint32_t* value_offset,
                                                     std::uint32_t* value_length) {
    // RFC 2865 section 5.26: type 26, length, vendor id (4 bytes), then vendor type and vendor length.
    if (end > bytes.size() || offset > end || end - offset < 10) return false;
    const std::uint8_t length = bytes[offset + 1];
    std::uint32_t vendor = 0;
    (void)pktveil_read_be32(bytes, offset + 2, &vendor);
    const std::uint8_t vendor_type = bytes[offset + 6];
    const std::uint8_t vendor_length = bytes[offset + 7];
    // Requiring vendor_length to equal length - 6 means the attribute holds this one vendor item
    // and nothing behind it: length 21 needs vendor_length 15 and gives 13 value bytes at offset +
    // 8.
    if (bytes[offset] != kRadiusVendorSpecific || length < 10 || length > end - offset ||
        vendor != PKTVEIL_VENDOR_3GPP || vendor_type != kRadiusQosVendorType || vendor_length < 2 ||
        vendor_length != length - 6) {
        return false;
    }
    *value_offset = offset + 8;
    *value_length = length - 8u;
    return true;
}

// Returns true on every path: a packet that does not qualify is left as it stands and is not
// reported as a failure.
bool pktveil_restore_safe_telco_structured_values(pktveil_packet_context& packet) {
    if ((!packet.is_radius && !packet.is_diameter) || packet.data == nullptr || packet.len == 0 ||
        packet.original_bytes.size() != packet.len) {
        return true;
    }
    std::uint32_t network = 0;
    std::uint16_t ethertype = 0;
    std::uint8_t protocol = 0;
    std::uint32_t transport = 0;
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset(packet, &payload) ||
        !pktveil_packet_supports_variable_resize(packet, &network, &ethertype, &protocol, &transport)) {
        return true;
    }
    const std::uint32_t end = std::min(pktveil_effective_network_caplen(packet), packet.len);
    if (payload >= end) return true;
    if (packet.is_radius && protocol == PKTVEIL_IPPROTO_UDP) restore_radius(packet, payload, end);
    // Over SCTP the messages sit inside chunks and need the chunk walk; over any other protocol
    // they are looked for from the start of the payload.
    if (packet.is_diameter) {
        if (protocol == PKTVEIL_IPPROTO_SCTP) {
            restore_sctp(packet, payload, end);
        } else {
            restore_diameter_messages(packet, payload, end);
        }
    }
    return true;
}
