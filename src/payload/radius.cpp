// RADIUS attribute values (RFC 2865 section 5, RFC 2866, RFC 3579): the identities of a message and every
// place the same message repeats them (EAP identity, Reply-Message, accounting session ids, vendor
// text), each rewritten at its own length. The attributes the rules name are rewritten by the field
// dispatch first; what it left (no rule, no field) is rewritten here.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "slicing/slicing.h"

namespace {

constexpr char kField[] = "radius.payload.value";
// Families shared with the RADIUS rules of the mobile-core profile, so a value rewritten by a rule and
// its copies rewritten here get one pseudonym.
constexpr char kIdentityFamily[] = "identifier:radius";
constexpr char kNasFamily[] = "diameter-host";
constexpr char kSessionFamily[] = "identifier:radius-session";

enum : std::uint8_t {
    kUserName = 1,
    kNasIpAddress = 4,
    kFramedIpAddress = 8,
    kCalledStationId = 30,
    kCallingStationId = 31,
    kNasIdentifier = 32,
    kVendorSpecific = 26,
    kAcctSessionId = 44,
    kAcctMultiSessionId = 50,
    kEapMessage = 79,
};

struct attribute {
    std::uint8_t type = 0;
    std::uint32_t value = 0;
    std::uint32_t length = 0;
};

// A value of a message's identity attributes, as read, with the family its pseudonym comes from.
struct identity {
    std::string text;
    const char* family = nullptr;
};

const char* family_of(std::uint8_t type) {
    switch (type) {
        case kUserName:
        case kCalledStationId:
        case kCallingStationId:
            return kIdentityFamily;
        case kNasIdentifier:
            return kNasFamily;
        case kAcctSessionId:
        case kAcctMultiSessionId:
            return kSessionFamily;
        default:
            return nullptr;
    }
}

// The attributes of the message at `p` as read; a warning when one is shorter than its own header or
// runs past the message (the rest is left alone).
std::vector<attribute> attributes_of(pktveil_packet_context& packet, std::uint32_t p, std::uint32_t end,
                                     std::uint32_t* message_end) {
    std::vector<attribute> out;
    const std::span<const std::uint8_t> original(packet.original_bytes.data(), end);
    std::uint16_t declared = 0;
    if (!pktveil_range_fits(end, p, 20) || !pktveil_read_be16(original, p + 2, &declared) || declared < 20 ||
        !pktveil_range_fits(end, p, declared)) {
        return out;
    }
    *message_end = p + declared;
    std::uint32_t off = p + 20;
    while (*message_end - off >= 2) {
        const std::uint8_t length = original[off + 1];
        if (length < 2 || length > *message_end - off) {
            char message[112];
            std::snprintf(message, sizeof message,
                          "RADIUS attribute type %u at %u has length %u, which does not fit; left alone.",
                          original[off], off, length);
            pktveil_diag_emit(*packet.run, PKTVEIL_SEV_WARNING, "RADIUS_ATTRIBUTE_MALFORMED", packet.packet_number,
                              kField, static_cast<int>(off), static_cast<int>(*message_end - off), message);
            break;
        }
        out.push_back({original[off], off + 2, length - 2u});
        off += length;
    }
    return out;
}

bool writable(const pktveil_packet_context& packet, std::uint32_t start, std::uint32_t length) {
    return length > 0 && pktveil_range_fits(packet.len, start, length) &&
           !pktveil_range_overlaps_patched(packet.patched_ranges, static_cast<int>(start), static_cast<int>(length));
}

void rewrite_ipv4(pktveil_packet_context& packet, std::uint32_t at) {
    if (!writable(packet, at, 4)) return;
    std::array<std::uint8_t, 4> original{};
    std::memcpy(original.data(), packet.data + at, 4);
    std::array<std::uint8_t, 4> mapped{};
    pktveil_allocate_ipv4(original, mapped, *packet.run);
    if (mapped == original) return;
    char from[16];
    char to[16];
    const std::string from_text(from, pktveil_format_ipv4(original, from));
    const std::string to_text(to, pktveil_format_ipv4(mapped, to));
    (void)pktveil_diameter_write_value(packet, kField, at, mapped, "ipv4", "pseudonymize_ipv4", from_text, to_text);
}

// Replaces every copy of the message's identities inside [start, end) by their pseudonyms.
void replace_identities(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t end,
                        const std::vector<identity>& identities) {
    for (const identity& id : identities) {
        const std::size_t n = id.text.size();
        for (std::uint32_t at = start; at + n <= end;) {
            if (std::memcmp(packet.data + at, id.text.data(), n) != 0 || !writable(packet, at, static_cast<std::uint32_t>(n))) {
                ++at;
                continue;
            }
            (void)pktveil_rewrite_text_value_as(packet, kField, at, static_cast<std::uint32_t>(n), id.family);
            at += static_cast<std::uint32_t>(n);
        }
    }
}

// Free text: the message's identities wherever they recur, then the identifiers the text scan finds.
bool rewrite_text(pktveil_packet_context& packet, std::uint32_t start, std::uint32_t length,
                  const std::vector<identity>& identities) {
    if (length == 0) return true;
    const std::uint32_t end = start + length;
    if (!pktveil_bytes_mostly_text(packet.bytes().subspan(start, length))) {
        return pktveil_diameter_scan_printable_runs(packet, start, end, kField);
    }
    replace_identities(packet, start, end, identities);
    return pktveil_diameter_scan_text(packet, start, end, pktveil_diameter_mask{}, "", kField);
}

// EAP-Response/Identity (RFC 3748 section 5.1) inside one EAP-Message attribute.
void rewrite_eap_identity(pktveil_packet_context& packet, const attribute& a) {
    const std::span<const std::uint8_t> v = packet.bytes().subspan(a.value, a.length);
    std::uint16_t eap_length = 0;
    if (v.size() < 6 || v[0] != 2 || v[4] != 1 || !pktveil_read_be16(v, 2, &eap_length) || eap_length <= 5) return;
    const std::uint32_t identity_length = std::min<std::uint32_t>(eap_length, a.length) - 5;
    (void)pktveil_rewrite_text_value_as(packet, kField, a.value + 5, identity_length, kIdentityFamily);
}

// Vendor-Specific (RFC 2865 section 5.26): vendor id, then sub-attributes of type, length and value.
bool rewrite_vendor_specific(pktveil_packet_context& packet, const attribute& a, std::uint32_t message_end,
                             const std::vector<identity>& identities) {
    std::uint32_t qos_value = 0;
    std::uint32_t qos_length = 0;
    const std::span<const std::uint8_t> bytes = packet.bytes().first(message_end);
    if (a.length < 4 ||
        pktveil_radius_vendor_specific_is_safe_3gpp_qos(bytes, a.value - 2, message_end, &qos_value, &qos_length)) {
        return true;
    }
    const std::uint32_t end = a.value + a.length;
    std::vector<attribute> subs;
    std::uint32_t off = a.value + 4;
    while (end - off >= 2) {
        const std::uint8_t length = bytes[off + 1];
        if (length < 2 || length > end - off) break;
        subs.push_back({bytes[off], off + 2, length - 2u});
        off += length;
    }
    if (off != end) return rewrite_text(packet, a.value + 4, a.length - 4, identities);
    for (const attribute& s : subs) {
        if (!rewrite_text(packet, s.value, s.length, identities)) return false;
    }
    return true;
}

}  // namespace

bool pktveil_apply_radius_value_rewrites(pktveil_packet_context& packet) {
    if (packet.run == nullptr || packet.data == nullptr || !packet.is_radius ||
        packet.original_bytes.size() != packet.len) {
        return true;
    }
    std::uint32_t payload = 0;
    if (!pktveil_transport_payload_offset(packet, &payload)) return true;
    const std::uint32_t end = std::min(pktveil_effective_network_caplen(packet), packet.len);
    std::uint32_t message_end = 0;
    const std::vector<attribute> attrs = attributes_of(packet, payload, end, &message_end);
    if (attrs.empty()) return true;

    std::vector<identity> identities;
    for (const attribute& a : attrs) {
        const char* family = family_of(a.type);
        const std::string_view text(reinterpret_cast<const char*>(packet.original_bytes.data()) + a.value, a.length);
        // Short values would match by chance inside unrelated text.
        if (family != nullptr && a.type != kAcctSessionId && a.type != kAcctMultiSessionId && a.length >= 4 &&
            pktveil_bytes_mostly_text({packet.original_bytes.data() + a.value, a.length})) {
            identities.push_back({std::string(text), family});
        }
    }
    // Longest first: a value that contains another is replaced whole.
    std::sort(identities.begin(), identities.end(),
              [](const identity& x, const identity& y) { return x.text.size() > y.text.size(); });

    for (const attribute& a : attrs) {
        switch (a.type) {
            case kNasIpAddress:
            case kFramedIpAddress:
                if (a.length == 4) rewrite_ipv4(packet, a.value);
                break;
            case kUserName:
            case kCalledStationId:
            case kCallingStationId:
            case kNasIdentifier:
            case kAcctSessionId:
            case kAcctMultiSessionId:
                if (writable(packet, a.value, a.length)) {
                    (void)pktveil_rewrite_text_value_as(packet, kField, a.value, a.length, family_of(a.type));
                }
                break;
            case kEapMessage:
                // Methods repeat the identity too (the Name of an MD5-Challenge response, RFC 3748 5.4).
                rewrite_eap_identity(packet, a);
                replace_identities(packet, a.value, a.value + a.length, identities);
                break;
            case kVendorSpecific:
                if (!rewrite_vendor_specific(packet, a, message_end, identities)) return false;
                break;
            default:
                if (!rewrite_text(packet, a.value, a.length, identities)) return false;
                break;
        }
    }
    return true;
}
