// IPv6 pseudonyms: class-preserving /64 prefixes with per-prefix interface-identifier counters.
#include <algorithm>

#include "app/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/address_pseudonym_internal.h"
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

groups4 search_prefix(pktveil_address_tables& t, int cls, const groups4& g, std::uint32_t h) {
    std::uint32_t seeds[4] = {h, (h >> 16) + kB1, h + kB2, (h >> 16) + kB3};
    constexpr std::uint32_t kInc[4] = {kIncW, kIncY, kIncB, kIncX};
    std::uint16_t z = static_cast<std::uint16_t>(h << 8);
    for (std::uint32_t k = 0; k < kSearchTries; ++k) {
        groups4 c{};
        for (int i = 0; i < 4; ++i) c[i] = g[i] == 0 ? 0 : (seeds[i] % hex_modulus(g[i])) + 1;
        apply_class_groups(cls, c, (z & 0x100) != 0 ? 0x100 : 0);
        if (prefix_free(t, c, g)) {
            t.ipv6_used_prefixes.insert(pack_groups(c));
            return c;
        }
        for (int i = 0; i < 4; ++i) seeds[i] += kInc[i];
        z = static_cast<std::uint16_t>(z + 256);
    }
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
    const std::uint32_t h = pktveil_str_hash(text);

    const groups4 g = {group_at(o, 0), group_at(o, 1), group_at(o, 2), group_at(o, 3)};
    groups4 prefix{};
    bool chosen = false;
    if (shape) {
        prefix = rotated_prefix(cls, g);
        // Rotation drops the leading groups of link-local and global prefixes, so two originals can
        // rotate onto one prefix; the second then searches instead of sharing pseudonyms.
        if (prefix_free(t, prefix, g)) {
            t.ipv6_used_prefixes.insert(pack_groups(prefix));
            chosen = true;
        }
    }
    if (!chosen) prefix = search_prefix(t, cls, g, h);

    pktveil_ipv6_prefix rec;
    std::copy_n(o.begin(), 8, rec.original.begin());
    for (int i = 0; i < 4; ++i) {
        rec.pseudonym[2 * i] = static_cast<std::uint8_t>(prefix[i] >> 8);
        rec.pseudonym[2 * i + 1] = static_cast<std::uint8_t>(prefix[i]);
    }
    rec.next_interface = 1;
    pktveil_ipv6_prefix& stored = t.ipv6_prefixes.emplace(key, rec).first->second;
    // Element addresses of the table stay valid as it grows.
    auto [owner, first] = t.ipv6_prefix_owners.try_emplace(pack_groups(prefix), &stored);
    stored.counter_owner = first ? &stored : owner->second;
    return stored;
}

void write_interface_id(pktveil_ipv6_prefix& own, std::span<const std::uint8_t, 16> original,
                        std::span<std::uint8_t, 16> out) {
    pktveil_ipv6_prefix& rec = own.counter_owner != nullptr ? *own.counter_owner : own;
    std::uint64_t iid = 0;
    for (int i = 8; i < 16; ++i) iid = (iid << 8) | original[i];
    if (iid == 0 || iid == 1) return;
    std::uint64_t v = rec.next_interface == 0 ? 1 : rec.next_interface;
    for (int attempt = 0; attempt < 1024; ++attempt) {
        std::uint64_t w = v;
        for (int gi = 7; gi >= 4; --gi) {
            const std::uint32_t x = group_at(original, gi);
            if (x == 0) continue;
            const std::uint64_t h = hex_modulus(x);
            set_group(out, gi, static_cast<std::uint32_t>(w % h) + 1);
            w = w >= h ? w / h : 1;
        }
        if (!std::equal(original.begin(), original.end(), out.begin())) break;
        v = v == UINT64_MAX ? 1 : v + 1;
    }
    rec.next_interface = v + 1;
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
        t.ipv6_used_prefixes.insert(pack_groups(root));
        pktveil_ipv6_bytes pseudo;
        std::copy(out.begin(), out.end(), pseudo.begin());
        t.ipv6_mappings.emplace(key, pseudo);
        return;
    }

    pktveil_ipv6_prefix& rec = find_or_create_prefix(run, t, original);
    std::copy(rec.pseudonym.begin(), rec.pseudonym.end(), out.begin());
    write_interface_id(rec, original, out);
    pktveil_ipv6_bytes pseudo;
    std::copy(out.begin(), out.end(), pseudo.begin());
    t.ipv6_mappings.emplace(key, pseudo);
}
