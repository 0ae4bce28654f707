// IPv6 pseudonyms: class-preserving /64 prefixes with per-prefix interface-identifier counters.
#include <algorithm>
#include <optional>
#include <string_view>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/address_pseudonym_internal.h"
#include "mapping/pseudonym_key.h"
#include "platform/engine.h"

namespace {

using namespace pktveil_scramble;

using groups4 = std::array<std::uint32_t, 4>;

// DNS root servers (IANA root hints), in table order.
constexpr pktveil_ipv6_bytes kIpv6Roots[13] = {
    {{0x20, 0x01, 0x05, 0x03, 0xba, 0x3e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x30}},
    {{0x28, 0x01, 0x01, 0xb8, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0b}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0c}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0xa8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0x2f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0d, 0x0d}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x53}},
    {{0x20, 0x01, 0x07, 0xfe, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x53}},
    {{0x20, 0x01, 0x05, 0x03, 0x0c, 0x27, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x30}},
    {{0x20, 0x01, 0x07, 0xfd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
    {{0x20, 0x01, 0x05, 0x00, 0x00, 0x9f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42}},
    {{0x20, 0x01, 0x0d, 0xc3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x35}},
};

std::uint32_t group_at(std::span<const std::uint8_t, 16> a, int i) {
    return (std::uint32_t{a[2 * i]} << 8) | a[2 * i + 1];
}

void set_group(std::span<std::uint8_t, 16> a, int i, std::uint32_t v) {
    a[2 * i] = static_cast<std::uint8_t>(v >> 8);
    a[2 * i + 1] = static_cast<std::uint8_t>(v);
}

std::uint64_t pack_groups(const groups4& g) {
    return (std::uint64_t{g[0]} << 48) | (std::uint64_t{g[1]} << 32) | (std::uint64_t{g[2]} << 16) | g[3];
}

// Rotation of a group within its hex width; keeps 0, never returns a non-zero x.
std::uint32_t rotate_hex(std::uint32_t x, std::uint32_t s) {
    if (x == 0) return 0;
    const std::uint32_t h = hex_modulus(x);
    std::uint32_t m = s % h;
    if (m == 0) m = 1;
    return ((x - 1 + m) % h) + 1;
}

// 2001:db8:5eed::/48 holds the DNS roots' fixed pseudonyms; nothing else is handed out there.
bool in_root_block(const groups4& g) { return g[0] == 0x2001 && g[1] == 0x0db8 && g[2] == kIpv6RootGroup2; }

// A prefix may be handed out when it changes the original and no other original prefix holds it.
bool prefix_free(const pktveil_address_tables& t, const groups4& cand, const groups4& orig) {
    return cand != orig && !in_root_block(cand) && !t.ipv6_used_prefixes.contains(pack_groups(cand));
}

groups4 rotated_prefix(int cls, const groups4& g) {
    switch (cls) {
        case 1:
            return {0xfc00 + ((g[0] + kE0) % 512), rotate_hex(g[1], kE1), rotate_hex(g[2], kE2),
                    rotate_hex(g[3], kE3)};
        case 2:
            return {0xfe80, rotate_hex(g[1], kE4), rotate_hex(g[2], kE5), rotate_hex(g[3], kE6)};
        default:
            return {0x2001, 0x0db8, rotate_hex(g[2], kE7), rotate_hex(g[3], kE8)};
    }
}

void apply_class_groups(int cls, groups4& c, std::uint32_t ula_high) {
    if (cls == 1) {
        std::uint32_t low = c[0] & 0xff;
        if (low == 0) low = 1;
        c[0] = 0xfc00 + ula_high + low;
    } else if (cls == 2) {
        c[0] = 0xfe80;
    } else {
        c[0] = 0x2001;
        c[1] = 0x0db8;
    }
}

// Walks every prefix of the class and shape (small classes only) for one not handed out yet.
std::optional<groups4> walk_prefixes(const pktveil_address_tables& t, int cls, const groups4& g) {
    constexpr std::uint64_t kWalkLimit = std::uint64_t{1} << 24;
    // Groups the class fixes are not free; zero groups stay zero.
    std::array<std::uint32_t, 4> size{1, 1, 1, 1};
    const int first_free = cls == 3 ? 2 : 1;
    std::uint64_t n = 1;
    for (int i = first_free; i < 4; ++i) {
        if (g[i] != 0) size[i] = hex_modulus(g[i]);
        n *= size[i];
    }
    const std::uint32_t ula_lows = cls == 1 ? 512 : 1;  // fc00-fdff for unique-local group 0
    n *= ula_lows;
    if (n > kWalkLimit) return std::nullopt;
    for (std::uint64_t idx = 0; idx < n; ++idx) {
        std::uint64_t r = idx;
        groups4 c{};
        for (int i = 3; i >= first_free; --i) {
            c[i] = g[i] == 0 ? 0 : static_cast<std::uint32_t>(r % size[i]) + 1;
            r /= size[i];
        }
        if (cls == 1) {
            c[0] = 0xfc00 + static_cast<std::uint32_t>(r);
        } else {
            apply_class_groups(cls, c, 0);
        }
        if (prefix_free(t, c, g)) return c;
    }
    return std::nullopt;
}

std::optional<groups4> search_prefix(const pktveil_address_tables& t, int cls, const groups4& g,
                                     std::uint32_t h, std::uint32_t h2) {
    std::uint32_t seeds[4] = {h, (h2 >> 16) + kB1, h + kB2, (h2 >> 16) + kB3};
    constexpr std::uint32_t kInc[4] = {kIncW, kIncY, kIncB, kIncX};
    std::uint16_t z = static_cast<std::uint16_t>(h << 8);
    for (std::uint32_t k = 0; k < kSearchTries; ++k) {
        groups4 c{};
        for (int i = 0; i < 4; ++i) c[i] = g[i] == 0 ? 0 : (seeds[i] % hex_modulus(g[i])) + 1;
        apply_class_groups(cls, c, (z & 0x100) != 0 ? 0x100 : 0);
        if (prefix_free(t, c, g)) return c;
        for (int i = 0; i < 4; ++i) seeds[i] += kInc[i];
        z = static_cast<std::uint16_t>(z + 256);
    }
    return walk_prefixes(t, cls, g);
}

// The fixed prefix of a class with no free prefix left for this shape.
groups4 fallback_prefix(int cls, const groups4& g) {
    constexpr std::uint32_t kFixed[4] = {kC0, kC1, kC2, kC3};
    groups4 c{};
    for (int i = 0; i < 4; ++i) c[i] = g[i] == 0 ? 0 : (kFixed[i] % hex_modulus(g[i])) + 1;
    if (cls == 1) {
        c[0] = kUlaFallbackGroup0;
    } else {
        apply_class_groups(cls, c, 0);
    }
    return c;
}

pktveil_ipv6_prefix& find_or_create_prefix(pktveil_run_context& run, pktveil_address_tables& t,
                                           std::span<const std::uint8_t, 16> o) {
    int cls = 3;
    if (run.ipv6_preserve_ula_class && (o[0] == 0xfc || o[0] == 0xfd)) {
        cls = 1;
    } else if (run.ipv6_preserve_link_local_class && o[0] == 0xfe && (o[1] & 0xc0) == 0x80) {
        cls = 2;
    }
    const bool shape = run.ipv6_preserve_prefix_shape;
    const std::size_t key_bytes = shape ? 8 : 16;
    pktveil_ipv6_prefix_key key{};
    key[0] = static_cast<std::uint8_t>(cls);
    key[1] = shape ? 0 : 1;
    std::copy_n(o.begin(), key_bytes, key.begin() + 2);
    if (auto it = t.ipv6_prefixes.find(key); it != t.ipv6_prefixes.end()) return it->second;

    // The published hash is taken over the text key "class|" plus the key bytes in lowercase hex.
    static constexpr char kHex[] = "0123456789abcdef";
    char text[3 + 32 + 1];
    char* p = text;
    *p++ = static_cast<char>('0' + cls);
    *p++ = '|';
    for (std::size_t i = 0; i < key_bytes; ++i) {
        *p++ = kHex[o[i] >> 4];
        *p++ = kHex[o[i] & 0xf];
    }
    *p = '\0';
    const std::string_view text_key(text, static_cast<std::size_t>(p - text));
    const bool keyed = pktveil_pseudonym_keyed(run);
    const std::uint32_t legacy_h = keyed ? 0 : pktveil_str_hash(text);
    const std::uint64_t seed = pktveil_keyed_seed(run, "ipv6", text_key, legacy_h);
    const std::uint32_t h = static_cast<std::uint32_t>(seed);
    // Unkeyed, the upper seeds come from the same 32-bit hash as they always did.
    const std::uint32_t h2 = keyed ? static_cast<std::uint32_t>(seed >> 32) : h;

    const groups4 g = {group_at(o, 0), group_at(o, 1), group_at(o, 2), group_at(o, 3)};
    groups4 prefix{};
    bool chosen = false;
    // Rotations share one shift among all prefixes of a class: unkeyed only.
    if (shape && !keyed) {
        prefix = rotated_prefix(cls, g);
        // Rotation drops the leading groups of link-local and global prefixes, so two originals can
        // rotate onto one prefix; the second then searches instead of sharing pseudonyms.
        if (prefix_free(t, prefix, g)) {
            t.ipv6_used_prefixes.try_emplace(pack_groups(prefix), 1);
            chosen = true;
        }
    }
    if (!chosen) {
        if (const std::optional<groups4> found = search_prefix(t, cls, g, h, h2)) {
            prefix = *found;
            t.ipv6_used_prefixes.try_emplace(pack_groups(prefix), 1);
        } else {
            // No prefix of the class and shape is free (fe80::/64, or /64s whose last two groups are
            // zero): the fixed prefix is shared, and its interface identifiers are numbered across
            // every original /64 on it, so addresses stay distinct even where subnets meet.
            prefix = fallback_prefix(cls, g);
        }
    }

    pktveil_ipv6_prefix rec;
    std::copy_n(o.begin(), 8, rec.original.begin());
    for (int i = 0; i < 4; ++i) {
        rec.pseudonym[2 * i] = static_cast<std::uint8_t>(prefix[i] >> 8);
        rec.pseudonym[2 * i + 1] = static_cast<std::uint8_t>(prefix[i]);
    }
    // Keyed, the interface numbering starts at a keyed value: it says nothing about the order seen.
    rec.next_interface = pktveil_keyed_seed(run, "ipv6-iid", text_key, 1);
    pktveil_ipv6_prefix& stored = t.ipv6_prefixes.emplace(key, rec).first->second;
    // Element addresses of the table stay valid as it grows.
    auto [owner, first] = t.ipv6_prefix_owners.try_emplace(pack_groups(prefix), &stored);
    stored.counter_owner = first ? &stored : *owner;
    return stored;
}

// Bounds the search for an unused interface identifier; only a /64 whose identifiers have a few narrow
// groups can fill up before it.
constexpr int kInterfaceTries = 1 << 16;

// Writes an unused interface identifier; false when none is left.
bool write_interface_id(pktveil_address_tables& t, pktveil_ipv6_prefix& own,
                        std::span<const std::uint8_t, 16> original, std::span<std::uint8_t, 16> out) {
    pktveil_ipv6_prefix& rec = own.counter_owner != nullptr ? *own.counter_owner : own;
    std::uint64_t iid = 0;
    for (int i = 8; i < 16; ++i) iid = (iid << 8) | original[i];
    if (iid == 0 || iid == 1) return true;
    std::uint64_t v = rec.next_interface == 0 ? 1 : rec.next_interface;
    for (int attempt = 0; attempt < kInterfaceTries; ++attempt) {
        std::uint64_t w = v;
        for (int gi = 7; gi >= 4; --gi) {
            const std::uint32_t x = group_at(original, gi);
            if (x == 0) continue;
            const std::uint64_t h = hex_modulus(x);
            set_group(out, gi, static_cast<std::uint32_t>(w % h) + 1);
            w = w >= h ? w / h : 1;
        }
        pktveil_ipv6_bytes cand;
        std::copy(out.begin(), out.end(), cand.begin());
        if (!std::equal(original.begin(), original.end(), out.begin()) && !t.ipv6_pseudonyms.contains(cand)) {
            rec.next_interface = v + 1;
            return true;
        }
        v = v == UINT64_MAX ? 1 : v + 1;
    }
    rec.next_interface = v + 1;
    return false;
}

}  // namespace

void pktveil_allocate_ipv6(std::span<const std::uint8_t, 16> original, std::span<std::uint8_t, 16> out,
                           pktveil_run_context& run) {
    std::copy(original.begin(), original.end(), out.begin());
    const bool unspecified_or_loopback =
        std::all_of(original.begin(), original.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
        original[15] <= 1;
    if (unspecified_or_loopback) return;
    if (run.ipv6_preserve_multicast_class && original[0] == 0xff) return;

    pktveil_address_tables& t = *run.address_tables;
    pktveil_ipv6_bytes key;
    std::copy(original.begin(), original.end(), key.begin());
    if (const pktveil_ipv6_bytes* found = t.ipv6_mappings.find(key)) {
        std::copy(found->begin(), found->end(), out.begin());
        return;
    }
    for (std::size_t n = 0; n < std::size(kIpv6Roots); ++n) {
        if (kIpv6Roots[n] != key) continue;
        const groups4 root = {0x2001, 0x0db8, kIpv6RootGroup2, static_cast<std::uint32_t>(n + 1)};
        for (int i = 0; i < 4; ++i) set_group(out, i, root[i]);
        t.ipv6_used_prefixes.try_emplace(pack_groups(root), 1);
        pktveil_ipv6_bytes pseudo;
        std::copy(out.begin(), out.end(), pseudo.begin());
        t.ipv6_mappings.emplace(key, pseudo);
        t.ipv6_pseudonyms.try_emplace(pseudo, 1);
        return;
    }

    pktveil_ipv6_prefix& rec = find_or_create_prefix(run, t, original);
    std::copy(rec.pseudonym.begin(), rec.pseudonym.end(), out.begin());
    if (!write_interface_id(t, rec, original, out)) {
        pktveil_report_pseudonym_exhausted(run, "ipv6", "interface identifiers of one /64 with these group widths");
    }
    pktveil_ipv6_bytes pseudo;
    std::copy(out.begin(), out.end(), pseudo.begin());
    t.ipv6_mappings.emplace(key, pseudo);
    t.ipv6_pseudonyms.try_emplace(pseudo, 1);
}
