#pragma once
// Consistent, class-preserving pseudonyms for MAC, IPv4 and IPv6 addresses.
//
// Unkeyed, pseudonyms follow only from the order in which addresses are first met, per-subnet counters,
// fixed scrambling constants and g_str_hash: the same input processed the same way gives the same
// output. With a key (mapping/pseudonym_key.h) every prefix is drawn per original from the keyed PRF
// and every counter starts at a keyed value. Either way no pseudonym is handed out twice: prefixes,
// last octets, interface identifiers and NIC numbers are checked against those already given, and a
// class with no value left fails the run. Tables live for the whole process so that
// --batch-coherent keeps one mapping across files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mapping/flat_map.h"

struct pktveil_run_context;

// One original IPv4 /24 (or one address when subnet shape is off) and the prefix it maps to.
struct pktveil_ipv4_subnet {
    std::array<std::uint8_t, 3> original{};
    std::array<std::uint8_t, 3> pseudonym{};
    std::array<std::uint32_t, 3> next_last_octet{};  // by decimal width of the last octet: 1, 2, 3 digits
    std::array<std::uint64_t, 4> used_last_octets{};  // last octets given out under the pseudonym /24
};

// One original IPv6 /64 (or one address when prefix shape is off) and the prefix it maps to.
struct pktveil_ipv6_prefix {
    std::array<std::uint8_t, 8> original{};
    std::array<std::uint8_t, 8> pseudonym{};
    std::uint64_t next_interface = 1;
    // Record whose counter numbers the interface identifiers: itself, or the first record that got the
    // same pseudonym prefix (prefixes that cannot move apart share one numbering instead of repeating it).
    pktveil_ipv6_prefix* counter_owner = nullptr;
};

// Next NIC number handed out under one MAC OUI.
struct pktveil_oui_counter {
    std::array<std::uint8_t, 3> oui{};
    std::uint32_t next_nic = 1;
    std::uint32_t advanced = 0;  // counter steps taken: NIC numbers run out after 2^24
};

// Presence of 24-bit values (pseudonym /24s) in one flat bit array: constant cost however full.
struct pktveil_prefix24_set {
    std::vector<std::uint64_t> bits;  // 2^24 bits once the first value is added
    bool contains(std::uint32_t v) const {
        v &= 0xffffffU;
        return !bits.empty() && ((bits[v >> 6] >> (v & 63)) & 1U) != 0;
    }
    void insert(std::uint32_t v) {
        if (bits.empty()) bits.assign((1U << 24) / 64, 0);
        v &= 0xffffffU;
        bits[v >> 6] |= std::uint64_t{1} << (v & 63);
    }
};

// Hash for fixed-size byte keys: tables are keyed by address bytes, never by formatted text.
struct pktveil_bytes_key_hash {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& key) const noexcept {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (std::uint8_t b : key) h = (h ^ b) * 0x100000001b3ULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

using pktveil_ipv6_bytes = std::array<std::uint8_t, 16>;
// Prefix-table key: class, full-address flag (prefix shape off), then the address bytes (prefix
// shape on: the first 8, the rest zero).
using pktveil_ipv6_prefix_key = std::array<std::uint8_t, 18>;

struct pktveil_address_tables {
    // Looked up per field: flat tables. original -> pseudonym, big-endian values.
    pktveil_flat_map<std::uint32_t, std::uint32_t, pktveil_int_key_hash> ipv4_mappings;
    pktveil_flat_map<pktveil_ipv6_bytes, pktveil_ipv6_bytes, pktveil_bytes_key_hash> ipv6_mappings;
    pktveil_flat_map<std::uint64_t, std::uint64_t, pktveil_int_key_hash> mac_mappings;  // 48-bit values
    std::unordered_map<std::uint64_t, pktveil_ipv4_subnet> ipv4_subnets;
    std::unordered_map<pktveil_ipv6_prefix_key, pktveil_ipv6_prefix, pktveil_bytes_key_hash> ipv6_prefixes;
    std::unordered_map<std::uint32_t, pktveil_oui_counter> mac_oui_counters;  // 24-bit OUI
    pktveil_prefix24_set ipv4_used_prefixes;  // pseudonym /24s as 24-bit values
    pktveil_flat_map<std::uint64_t, std::uint8_t, pktveil_int_key_hash>
        ipv6_used_prefixes;  // pseudonym /64s as 64-bit values
    pktveil_flat_map<std::uint64_t, pktveil_ipv6_prefix*, pktveil_int_key_hash>
        ipv6_prefix_owners;  // pseudonym /64 -> first record
    // Every IPv6 pseudonym handed out (and every address kept as it was): no two originals share one.
    pktveil_flat_map<pktveil_ipv6_bytes, std::uint8_t, pktveil_bytes_key_hash> ipv6_pseudonyms;

    // Asked by the IPv4 allocator whether a pseudonym's dotted text must not be handed out (it contains
    // a forbidden literal, or is a raw text of the input other than the original's). Installed by the
    // owner of those text sets; null while none are known.
    bool (*ipv4_text_conflicts)(const pktveil_run_context& run, std::string_view candidate,
                                std::string_view original) = nullptr;
};

// True when the address is never changed. With a null run only 0.0.0.0 and 255.255.255.255 are.
[[nodiscard]] bool pktveil_ipv4_is_preserved(std::span<const std::uint8_t, 4> addr,
                                             const pktveil_run_context* run);

// Writes the pseudonym of an IPv4 address (the original itself when preserved) into out.
void pktveil_allocate_ipv4(std::span<const std::uint8_t, 4> original, std::span<std::uint8_t, 4> out,
                           pktveil_run_context& run);

// Writes the pseudonym of an IPv6 address (the original itself when preserved) into out.
void pktveil_allocate_ipv6(std::span<const std::uint8_t, 16> original, std::span<std::uint8_t, 16> out,
                           pktveil_run_context& run);

// Writes the pseudonym of a MAC address (the original itself for group addresses) into out.
void pktveil_allocate_mac(std::span<const std::uint8_t, 6> original, std::span<std::uint8_t, 6> out,
                          pktveil_run_context& run);

// True when text[0..len) is exactly four dot-separated decimal numbers of value 0-255 (leading zeros
// allowed); stores the octets in out.
[[nodiscard]] bool pktveil_parse_ipv4_literal(const char* text, std::size_t len,
                                              std::span<std::uint8_t, 4> out);

// Dotted-decimal text of an IPv4 address into buf (at least 16 bytes); returns the text length.
std::size_t pktveil_format_ipv4(std::span<const std::uint8_t, 4> addr, char* buf);

// Lowercase colon-separated text of a MAC address into buf (at least 18 bytes); returns 17.
std::size_t pktveil_format_mac(std::span<const std::uint8_t, 6> addr, char* buf);
