// Binary AVP values the walker rewrites by their encoding: addresses (RFC 6733 section 4.3.1), the
// Framed-IPv6-Prefix (RFC 3162), MSISDNs in TBCD (TS 29.329), PLMN identities (TS 24.008) and network
// names (TS 29.061), each at its own length.

#include <array>
#include <cstring>
#include <string>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/telecom_pseudonym.h"
#include "mapping/text_pseudonym.h"
#include "payload/diameter.h"
#include "payload/diameter_internal.h"
#include "pipeline/edit_records.h"
#include "platform/address_text.h"

namespace {

// The AVP's value lies in the packet and no earlier writer touched it.
bool value_writable(const pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    // The sum is taken in 64 bits because a 32-bit offset plus length could wrap and pass the
    // bounds test. That test also comes before the overlap query, so the casts to int see only a
    // range inside the packet. An empty value counts as not writable.
    return avp.value_length > 0 && std::uint64_t{avp.value_offset} + avp.value_length <= packet.len &&
           !pktveil_range_overlaps_patched(packet.patched_ranges, static_cast<int>(avp.value_offset),
                                           static_cast<int>(avp.value_length));
}

// Does no bounds check of its own, so callers run value_writable first. The span is a view of the
// packet's bytes, not a copy, so any text of the old value has to be made before the write.
std::span<const std::uint8_t> value_of(const pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    return packet.bytes().subspan(avp.value_offset, avp.value_length);
}

// Needs four readable bytes at the offset, which the caller has checked. The result is true on
// every path: it says the value was recognised as an address, not that bytes changed.
bool rewrite_ipv4(pktveil_packet_context& packet, std::uint32_t at) {
    std::array<std::uint8_t, 4> original{};
    std::memcpy(original.data(), packet.data + at, 4);
    std::array<std::uint8_t, 4> mapped{};
    pktveil_allocate_ipv4(original, mapped, *packet.run);
    // A mapping onto itself leaves the packet untouched and passes nothing to the writer.
    if (mapped == original) return true;
    char from[16];
    char to[16];
    const std::string from_text(from, pktveil_format_ipv4(original, from));
    const std::string to_text(to, pktveil_format_ipv4(mapped, to));
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, at, mapped, "ipv4", "pseudonymize_ipv4",
                                       from_text, to_text);
    return true;
}

bool rewrite_ipv6(pktveil_packet_context& packet, std::uint32_t at) {
    std::array<std::uint8_t, 16> original{};
    std::memcpy(original.data(), packet.data + at, 16);
    std::array<std::uint8_t, 16> mapped{};
    pktveil_allocate_ipv6(original, mapped, *packet.run);
    if (mapped == original) return true;
    char from[PKTVEIL_IPV6_TEXT_MAX];
    char to[PKTVEIL_IPV6_TEXT_MAX];
    // If either address can't be formatted, both texts are emptied so that the pair stays
    // consistent; the bytes are still rewritten.
    if (!pktveil_ipv6_to_text(original, from, sizeof from) || !pktveil_ipv6_to_text(mapped, to, sizeof to)) {
        from[0] = to[0] = '\0';
    }
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, at, mapped, "ipv6", "pseudonymize_ipv6",
                                       from, to);
    return true;
}

}  // namespace

// Returns false when the value lies outside the packet or has no known address shape, and true
// once the shape is recognised, even if nothing is written. The bounds are tested here first
// because the family bytes are read before value_writable runs.
bool pktveil_diameter_rewrite_address(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    const std::uint32_t n = avp.value_length;
    if (std::uint64_t{avp.value_offset} + n > packet.len) return false;
    const std::uint8_t* v = packet.data + avp.value_offset;
    // Framed-IP-Address, or an Address value whose family (IANA address family numbers) is 1 or 2.
    const bool ipv4 = (avp.code == 8 && n == 4) || (n == 6 && v[0] == 0 && v[1] == 1);
    // 18 is two family bytes plus a 16-byte address, just as 6 above is two plus four.
    const bool ipv6 = n == 18 && v[0] == 0 && v[1] == 2;
    if (!ipv4 && !ipv6) return false;
    // Length and bounds already hold at this point, so a refusal can only mean that an earlier
    // writer touched the range. The value is still an address, hence true.
    if (!value_writable(packet, avp)) return true;
    // A bare four-byte value starts with the address itself; the other forms have the family
    // first. With a value offset of 100 and length 18, the address is read and written from 102.
    const std::uint32_t at = avp.value_offset + (n == 4 ? 0 : 2);
    return ipv4 ? rewrite_ipv4(packet, at) : rewrite_ipv6(packet, at);
}

// Only the full ten-byte form is taken: two header bytes and eight prefix bytes. Unlike the
// address rewriter, this one also returns false when the range was already patched.
bool pktveil_diameter_rewrite_ipv6_prefix(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    if (avp.value_length != 10 || !value_writable(packet, avp)) return false;
    const std::span<const std::uint8_t> v = value_of(packet, avp);
    // RFC 3162 section 2.3: reserved byte, prefix length in bits, then the prefix.
    if (v[0] != 0 || v[1] < 8 || v[1] > 64 || v[1] % 8 != 0) return false;
    // The checks above leave 1 to 8 whole bytes. A length of 56 gives 7, so the eighth prefix byte
    // is neither read nor written.
    const std::size_t prefix_bytes = v[1] / 8u;
    // The allocator works on whole addresses, so the prefix is padded with zeros. A /56 and a /64
    // whose eighth byte is zero therefore look up the same address.
    std::array<std::uint8_t, 16> padded{};
    std::memcpy(padded.data(), v.data() + 2, prefix_bytes);
    std::array<std::uint8_t, 16> mapped{};
    pktveil_allocate_ipv6(padded, mapped, *packet.run);
    // Only the prefix bytes count, since only they are written; a difference further back in the
    // mapped address changes nothing in the packet.
    if (std::memcmp(mapped.data(), padded.data(), prefix_bytes) == 0) return true;
    char from[PKTVEIL_IPV6_TEXT_MAX];
    char to[PKTVEIL_IPV6_TEXT_MAX];
    if (!pktveil_ipv6_to_text(padded, from, sizeof from) || !pktveil_ipv6_to_text(mapped, to, sizeof to)) {
        from[0] = to[0] = '\0';
    }
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, avp.value_offset + 2,
                                       std::span<const std::uint8_t>(mapped.data(), prefix_bytes), "ipv6-prefix",
                                       "pseudonymize_ipv6_prefix", from, to);
    return true;
}

bool pktveil_diameter_rewrite_tbcd_msisdn(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    if (!value_writable(packet, avp)) return false;
    const std::span<const std::uint8_t> v = value_of(packet, avp);
    std::string digits;
    if (!pktveil_decode_tbcd_digits(v, &digits) || digits.empty()) return false;
    const std::string mapped = pktveil_diameter_telecom_pseudonym(*packet.run, "msisdn", digits);
    // The helper reports failure as an empty string. The digits are not empty here, so this size
    // test catches that case too.
    if (mapped.size() != digits.size()) return false;
    // Sized like the value, so the write keeps the AVP's length.
    std::vector<std::uint8_t> encoded(v.size());
    if (!pktveil_encode_tbcd_digits(mapped, encoded)) return false;
    if (std::equal(encoded.begin(), encoded.end(), v.begin())) return true;
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, avp.value_offset, encoded, "msisdn",
                                       "pseudonymize_msisdn", digits, mapped);
    return true;
}

// Handles two encodings: five or six ASCII digits, or three packed bytes. Both look up their
// digits in the same family, so an identity that gives the same digit string in either form shares
// one mapping. Other values are left alone.
void pktveil_diameter_rewrite_plmn(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    if (!value_writable(packet, avp)) return;
    const std::span<const std::uint8_t> v = value_of(packet, avp);
    const std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
    if ((v.size() == 5 || v.size() == 6) && pktveil_text_is_all_digits(text)) {
        const std::string mapped = pktveil_diameter_telecom_pseudonym(*packet.run, "plmn", text);
        if (mapped.size() != text.size() || mapped == text) return;
        (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, avp.value_offset,
                                           std::span<const std::uint8_t>(
                                               reinterpret_cast<const std::uint8_t*>(mapped.data()), mapped.size()),
                                           "plmn", "pseudonymize_plmn", std::string(text), mapped);
        return;
    }
    std::string digits;
    if (v.size() != 3 || !pktveil_decode_plmn_bytes(v, &digits)) return;
    const std::string mapped = pktveil_diameter_telecom_pseudonym(*packet.run, "plmn", digits);
    // An unchanged digit count keeps a five-digit identity from turning into a six-digit one; it
    // also rejects the helper's empty result.
    if (mapped.size() != digits.size() || mapped == digits) return;
    std::array<std::uint8_t, 3> encoded{};
    if (!pktveil_encode_plmn_bytes(mapped, encoded)) return;
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, avp.value_offset, encoded, "plmn",
                                       "pseudonymize_plmn", digits, mapped);
}

void pktveil_diameter_rewrite_network_name(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    if (!value_writable(packet, avp)) return;
    const std::span<const std::uint8_t> v = value_of(packet, avp);
    // A lone byte has no name after it, so it takes the text rewriter's path below.
    bool printable = v.size() > 1;
    // Starts at 1 because the first byte is a code and may lie outside the text range: 0x90
    // followed by "Net" still counts as printable.
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] != '\t' && (v[i] < 0x20 || v[i] > 0x7E)) printable = false;
    }
    if (!printable) {
        (void)pktveil_rewrite_diameter_text_value(packet, avp.value_offset, avp.value_length, "network-name");
        return;
    }
    // The first byte codes the name (TS 24.008 section 10.5.3.5a); the text after it is the name.
    const std::string name(reinterpret_cast<const char*>(v.data()) + 1, v.size() - 1);
    std::optional<std::string> mapped = pktveil_lookup_or_create_text_mapping(*packet.run, "network-name", name);
    // The equal size is what keeps the copy below inside the buffer, and the AVP at its length.
    if (!mapped || mapped->size() != name.size() || *mapped == name) return;
    // Starting from a copy of the value carries the coding byte over unchanged.
    std::vector<std::uint8_t> replaced(v.begin(), v.end());
    std::memcpy(replaced.data() + 1, mapped->data(), mapped->size());
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, avp.value_offset, replaced,
                                       "network-name", "rewrite_network_name", pktveil_hex_lower(v),
                                       pktveil_hex_lower(replaced));
}

// Tries the value as TBCD digits first and falls back to mapping the raw bytes. Values under four
// bytes are left alone.
void pktveil_diameter_rewrite_binary_imei(pktveil_packet_context& packet, const pktveil_diameter_avp& avp) {
    if (avp.value_length < 4 || !value_writable(packet, avp)) return;
    const std::span<const std::uint8_t> v = value_of(packet, avp);
    std::vector<std::uint8_t> replaced(v.size());
    std::string digits;
    // Stays empty until the digit path has fully succeeded, which is how the fallback below knows
    // it has to run.
    std::string mapped;
    if (pktveil_decode_tbcd_digits(v, &digits) && !digits.empty()) {
        pktveil_text_options opts;
        opts.digits_only = true;
        std::optional<std::string> m = pktveil_lookup_or_create_text_mapping(*packet.run, "imei", digits, opts);
        // Two digits share a byte, so 15 digits cover (15 + 1) / 2 = 8 bytes, and the original
        // bytes are restored from index 8 on.
        if (m && m->size() == digits.size() && pktveil_encode_tbcd_digits(*m, replaced)) {
            // Bytes past the digits (filler or padding) stay as they were.
            for (std::size_t i = (digits.size() + 1) / 2; i < v.size(); ++i) replaced[i] = v[i];
            mapped = *m;
        }
    }
    if (mapped.empty()) {
        if (!pktveil_lookup_or_create_bytes_mapping(*packet.run, "imei", v, &replaced) || replaced.size() != v.size()) {
            return;
        }
        // Overwrites any digits left from a failed first attempt, so that both texts describe the
        // raw bytes actually mapped.
        digits = pktveil_hex_lower(v);
        mapped = pktveil_hex_lower(replaced);
    }
    if (std::equal(replaced.begin(), replaced.end(), v.begin())) return;
    (void)pktveil_diameter_write_value(packet, PKTVEIL_DIAMETER_VALUE_FIELD, avp.value_offset, replaced, "imei",
                                       "pseudonymize_imei", digits, mapped);
}

// Gives a pseudonym with exactly as many digits as the input, or an empty string when there is
// none. Callers must test the size before encoding the result.
std::string pktveil_diameter_telecom_pseudonym(pktveil_run_context& run, std::string_view family,
                                               std::string_view digits) {
    pktveil_text_options opts;
    opts.digits_only = true;
    std::optional<std::string> mapped = pktveil_lookup_or_create_text_mapping(run, family, digits, opts);
    if (!mapped) {
        // Without subscriber mappings of their own, identities keep a digit-for-digit text pseudonym.
        const std::string fallback = "identifier:" + std::string(family);
        // The prefixed family, such as "identifier:msisdn", keeps these mappings apart from the
        // family's own. It is tried only when the first lookup gives no mapping at all; one of the
        // wrong length goes straight to the empty result.
        mapped = pktveil_lookup_or_create_text_mapping(run, fallback, digits, opts);
    }
    return mapped && mapped->size() == digits.size() ? *mapped : std::string();
}
