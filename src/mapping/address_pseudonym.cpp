// IPv4 pseudonyms: class-preserving prefixes per original /24 and per-width last-octet counters.
#include "mapping/address_pseudonym.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/run_context.h"
#include "mapping/address_pseudonym_internal.h"
#include "mapping/pseudonym_key.h"
#include "mapping/text_pseudonym.h"
#include "platform/engine.h"

namespace {

using namespace pktveil_scramble;

constexpr std::uint32_t pack4(std::span<const std::uint8_t, 4> a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}

void unpack4(std::uint32_t v, std::span<std::uint8_t, 4> out) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

// Packs a /24 into the low 24 bits, the form kept in ipv4_used_prefixes. The masks keep a value
// above 255 from spilling into the neighbouring octet.
constexpr std::uint32_t prefix24(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return ((a & 0xffU) << 16) | ((b & 0xffU) << 8) | (c & 0xffU);
}

// DNS root servers (IANA root hints), in table order; they map under one fixed /16.
constexpr std::uint32_t kIpv4Roots[13] = {
    0xc6290004U,  // 198.41.0.4
    0xaaf7aa02U,  // 170.247.170.2
    0xc021040cU,  // 192.33.4.12
    0xc7075b0dU,  // 199.7.91.13
    0xc0cbe60aU,  // 192.203.230.10
    0xc00505f1U,  // 192.5.5.241
    0xc0702404U,  // 192.112.36.4
    0xc661be35U,  // 198.97.190.53
    0xc0249411U,  // 192.36.148.17
    0xc03a801eU,  // 192.58.128.30
    0xc1000e81U,  // 193.0.14.129
    0xc707532aU,  // 199.7.83.42
    0xca0c1b21U,  // 202.12.27.33
};

int ipv4_class(const pktveil_run_context& run, std::uint8_t o1, std::uint8_t o2) {
    if (run.ipv4_preserve_rfc1918_class) {
        if (o1 == 10) return 1;
        if (o1 == 172 && o2 >= 16 && o2 <= 31) return 2;
        if (o1 == 192 && o2 == 168) return 3;
    }
    if (o1 == 100 && o2 >= 64 && o2 <= 127) return 4;  // RFC 6598 shared space
    return 5;
}

// Rotation within the decimal width class of x; never returns x.
std::uint32_t rotate_dec(std::uint32_t x, std::uint32_t s) {
    const int w = dec_width(x);
    // The shift is reduced to 1 up to size - 1, since a shift of 0 would map x to itself. In a
    // class with base 10 and size 90, x = 95 and s = 7 give 10 + (85 + 7) % 90 = 12. One shift
    // sends different x to different results, so rotations do not collide.
    std::uint32_t m = s % kDecSize[w];
    if (m == 0) m = 1;
    return kDecBase[w] + ((x - kDecBase[w] + m) % kDecSize[w]);
}

// Value of x's decimal width drawn from s, stepped past x.
std::uint32_t pick_dec(std::uint32_t x, std::uint32_t s) {
    const int w = dec_width(x);
    // Unlike the rotation, two different x can draw the same value here, so whoever uses the
    // result has to check whether the prefix is taken.
    return step_past(kDecBase[w] + s % kDecSize[w], x, kDecBase[w], kDecBase[w] + kDecSize[w] - 1);
}

// Second octet of the shared space (100.64.0.0/10) drawn from s inside o2's part: 64-99 or 100-127.
std::uint32_t pick_shared_o2(std::uint32_t o2, std::uint32_t s) {
    // The split at 100 keeps the number of digits: 36 values from 64 to 99, 28 from 100 to 127.
    // For o2 = 70 and s = 40 the draw is 64 + 40 % 36 = 68.
    if (o2 < 100) return step_past(64 + s % 36, o2, 64, 99);
    return step_past(100 + s % 28, o2, 100, 127);
}

// Ranges a searched public prefix must avoid: private, loopback, multicast and reserved, shared,
// link-local, documentation and benchmarking space (RFC 1918, 5735, 5737, 6598), and the /16 the DNS
// roots map to, so that a later root never lands on a /24 handed out already.
bool public_prefix_rejected(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // Applied to class 5 alone, by prefix_acceptable; the private and shared classes have to land
    // inside the ranges refused here.
    if (a == 0 || a == 10 || a == 127 || a >= 224) return true;
    if (a == 100 && b >= 64 && b <= 127) return true;
    if (a == 169 && b == 254) return true;
    if (a == 172 && b >= 16 && b <= 31) return true;
    if (a == 192 && b == 168) return true;
    if (a == 192 && b == 0 && c == 2) return true;
    if (a == 198 && (b == 18 || b == 19)) return true;
    if (a == 198 && b == 51 && c == 100) return true;
    if (a == 203 && b == 0 && c == 113) return true;
    if (a == kIpv4RootOctet1 && b == kIpv4RootOctet2) return true;
    return false;
}

// Appends `v` in two lowercase hex digits.
char* put_hex2(char* p, std::uint32_t v) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = kHex[(v >> 4) & 0xf];
    *p++ = kHex[v & 0xf];
    return p;
}

// One fixed shift per octet gives different /24s of a class different prefixes without a search,
// and the third octet always changes, so the result is never the original. Valid for classes 1 to
// 4 only: the default branch is class 4 and relies on a second octet of at least 64.
std::uint32_t rotated_prefix(int cls, std::uint32_t o2, std::uint32_t o3) {
    switch (cls) {
        case 1:
            return prefix24(10, rotate_dec(o2, kR1), rotate_dec(o3, kR2));
        case 2:
            return prefix24(172, 16 + ((o2 - 16 + kR3) % 16), rotate_dec(o3, kR4));
        case 3:
            return prefix24(192, 168, rotate_dec(o3, kR5));
        default: {
            const std::uint32_t o2r = o2 < 100 ? 64 + ((o2 - 64 + kR7) % 36) : 100 + ((o2 - 100 + kR7) % 28);
            return prefix24(100, o2r, rotate_dec(o3, kR6));
        }
    }
}

// One try of the unkeyed search: a drives the second octet and b the third, within the class and
// the digit count of the original. The result may be taken already or, for class 5, lie in a
// refused range, which the caller checks.
std::uint32_t candidate_prefix(int cls, std::uint32_t o1, std::uint32_t o2, std::uint32_t o3, std::uint32_t a,
                               std::uint32_t b) {
    switch (cls) {
        case 1:
            return prefix24(10, pick_dec(o2, a), pick_dec(o3, b));
        case 2:
            return prefix24(172, step_past(16 + a % 16, o2, 16, 31), pick_dec(o3, b));
        case 3:
            return prefix24(192, 168, pick_dec(o3, b));
        case 4:
            return prefix24(100, pick_shared_o2(o2, a), pick_dec(o3, b));
        default: {
            // The first octet gets its own value derived from b; the unsigned subtraction may
            // wrap, which is well defined. For o1 = 203 and t = 130 the draw is 100 + 130 % 124 =
            // 106. The upper range ends at 223, so the result stays below multicast even when o1
            // is 224 or more.
            const std::uint32_t t = b - kA3;
            std::uint32_t p = 0;
            if (o1 <= 9) {
                p = step_past(1 + t % 9, o1, 1, 9);
            } else if (o1 <= 99) {
                p = step_past(10 + t % 90, o1, 10, 99);
            } else {
                p = step_past(100 + t % 124, o1, 100, 223);
            }
            return prefix24(p, pick_dec(o2, a), pick_dec(o3, b));
        }
    }
}

// Last way out once the search has found the class exhausted: computed directly from the original
// and not compared with the prefixes in use. The caller has reported the exhaustion before.
std::uint32_t fallback_prefix(int cls, std::uint32_t o2, std::uint32_t o3) {
    switch (cls) {
        case 1:
            return prefix24(10, o2 ^ kM1, o3 ^ kM2);
        case 2:
            return prefix24(172, 16 + ((o2 - 16 + kR8) % 16), o3 ^ kM1);
        case 3:
            return prefix24(192, 168, o3 ^ kM1);
        case 4:
            return prefix24(100, 64 + ((o2 - 64 + kR9) % 64), o3 ^ kM1);
        default:
            return prefix24(kF5, o2 ^ kM1, o3 ^ kM2);
    }
}

// Unkeyed prefixes first try the candidates they always had, so ordinary captures keep their
// pseudonyms; past these tries (many /24s of one shape) the draw per original takes over, whose cost
// does not grow with the number of prefixes handed out.
constexpr std::uint32_t kLegacyTries = 64;
// Number of random draws before draw_prefix turns to walking the whole class.
constexpr std::uint32_t kDrawTries = 64;

// Covers the values first to first + count - 1.
struct octet_range {
    std::uint32_t first;
    std::uint32_t count;
};

// Values a pseudonym prefix of this class may take, octet by octet, each octet in its width class.
std::array<octet_range, 3> prefix_domain(int cls, std::uint32_t o1, std::uint32_t o2, std::uint32_t o3) {
    // Keeping the digit count of an octet keeps the length of the written address. The product of
    // the three counts is the size of the search space: an original 192.168.50.x has 1 * 1 * 90 =
    // 90 possible prefixes when the two-digit class holds 10 to 99.
    auto dec = [](std::uint32_t x) {
        const int w = dec_width(x);
        return octet_range{kDecBase[w], kDecSize[w]};
    };
    switch (cls) {
        case 1:
            return {{{10, 1}, dec(o2), dec(o3)}};
        case 2:
            return {{{172, 1}, {16, 16}, dec(o3)}};
        case 3:
            return {{{192, 1}, {168, 1}, dec(o3)}};
        case 4:
            return {{{100, 1}, o2 < 100 ? octet_range{64, 36} : octet_range{100, 28}, dec(o3)}};
        default: {
            const octet_range first = o1 <= 9 ? octet_range{1, 9} : (o1 <= 99 ? octet_range{10, 90} : octet_range{100, 124});
            return {{first, dec(o2), dec(o3)}};
        }
    }
}

// Both the legacy tries and the draws pass through this test. Refusing the original prefix matters
// later too: last_resort_octet may hand back the original last octet because the /24 is known to
// differ.
bool prefix_acceptable(const pktveil_address_tables& t, int cls, std::uint32_t cand, std::uint32_t original) {
    if (cls == 5 && public_prefix_rejected(cand >> 16, (cand >> 8) & 0xff, cand & 0xff)) return false;
    return cand != original && !t.ipv4_used_prefixes.contains(cand);
}

// A prefix of the class drawn per original from `seed`; when the draws keep hitting taken prefixes the
// whole class is walked, and none left gives nothing.
std::optional<std::uint32_t> draw_prefix(const pktveil_address_tables& t, int cls, std::uint32_t o1,
                                         std::uint32_t o2, std::uint32_t o3, std::uint64_t seed) {
    const std::array<octet_range, 3> d = prefix_domain(cls, o1, o2, o3);
    const std::uint64_t n = std::uint64_t{d[0].count} * d[1].count * d[2].count;
    const std::uint32_t original = prefix24(o1, o2, o3);
    // Reads an index as a number with mixed digits, the third octet changing fastest. With ranges
    // 172, 16 to 31 and 10 to 99, index 200 gives 10 + 200 % 90 = 30, then 200 / 90 = 2 and 16 + 2
    // = 18, so 172.18.30.
    auto decode = [&](std::uint64_t idx) {
        const std::uint32_t c = d[2].first + static_cast<std::uint32_t>(idx % d[2].count);
        idx /= d[2].count;
        const std::uint32_t b = d[1].first + static_cast<std::uint32_t>(idx % d[1].count);
        idx /= d[1].count;
        return prefix24(d[0].first + static_cast<std::uint32_t>(idx), b, c);
    };
    // k starts at 1 because the unmodified seed is used for the start of the walk below.
    for (std::uint32_t k = 1; k <= kDrawTries; ++k) {
        const std::uint32_t cand = decode(pktveil_splitmix64_mix(seed + PKTVEIL_SPLITMIX_GAMMA * k) % n);
        if (prefix_acceptable(t, cls, cand, original)) return cand;
    }
    const std::uint64_t start = pktveil_splitmix64_mix(seed) % n;
    // Starting at a seeded index and wrapping, the walk visits each of the n indexes exactly once,
    // so an empty result means that no acceptable prefix is left.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t cand = decode((start + i) % n);
        if (prefix_acceptable(t, cls, cand, original)) return cand;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> search_prefix(const pktveil_address_tables& t, int cls, std::uint32_t o1,
                                           std::uint32_t o2, std::uint32_t o3, std::uint32_t h,
                                           std::uint64_t seed, bool legacy) {
    if (legacy) {
        const std::uint32_t original = prefix24(o1, o2, o3);
        // Both inputs move on by kSigma per try from the same hash, so the sequence depends on the
        // subnet's text key alone and repeats from run to run. Keyed runs pass legacy as false and
        // skip it.
        for (std::uint32_t k = 0; k < kLegacyTries; ++k) {
            const std::uint32_t a = h + kA1 + kSigma * k;
            const std::uint32_t b = h + kA2 + kSigma * k;
            const std::uint32_t cand = candidate_prefix(cls, o1, o2, o3, a, b);
            if (prefix_acceptable(t, cls, cand, original)) return cand;
        }
    }
    return draw_prefix(t, cls, o1, o2, o3, seed);
}

const char* class_name(int cls) {
    switch (cls) {
        case 1: return "10.0.0.0/8";
        case 2: return "172.16.0.0/12";
        case 3: return "192.168.0.0/16";
        case 4: return "100.64.0.0/10";
        default: return "public";
    }
}

pktveil_ipv4_subnet& find_or_create_subnet(pktveil_run_context& run, pktveil_address_tables& t, int cls,
                                           std::span<const std::uint8_t, 4> o) {
    const bool shape = run.ipv4_preserve_subnet_shape;
    const std::uint64_t key = (std::uint64_t{static_cast<std::uint32_t>(cls)} << 40) |
                              (shape ? (std::uint64_t{pack4(o)} >> 8) : ((1ULL << 36) | pack4(o)));
    if (auto it = t.ipv4_subnets.find(key); it != t.ipv4_subnets.end()) return it->second;

    // The text key is what the published hash is taken over: "class|o1o2o3[o4]" in hex.
    char text[16];
    char* p = text;
    *p++ = static_cast<char>('0' + cls);
    *p++ = '|';
    for (int i = 0; i < (shape ? 3 : 4); ++i) p = put_hex2(p, o[i]);
    *p = '\0';
    const std::string_view text_key(text, static_cast<std::size_t>(p - text));
    const bool keyed = pktveil_pseudonym_keyed(run);
    // The unkeyed hash is left at 0 in a keyed run, so that nothing there derives from it.
    const std::uint32_t h = keyed ? 0 : pktveil_str_hash(text);
    const std::uint64_t seed = pktveil_keyed_seed(run, "ipv4", text_key, pktveil_splitmix64_mix(h));

    pktveil_ipv4_subnet rec;
    rec.original = {o[0], o[1], o[2]};
    std::optional<std::uint32_t> prefix;
    // Rotations share one shift among all /24s of a class: unkeyed only.
    if (shape && cls <= 4 && !keyed) {
        const std::uint32_t rotated = rotated_prefix(cls, o[1], o[2]);
        // A rotation that is already in use leaves prefix empty, and the search below takes over.
        if (!t.ipv4_used_prefixes.contains(rotated)) prefix = rotated;
    }
    if (!prefix) prefix = search_prefix(t, cls, o[0], o[1], o[2], h, seed, !keyed);
    if (!prefix) {
        // Exhaustion is reported and the run carries on with the computed prefix, so a subnet
        // record always results.
        pktveil_report_pseudonym_exhausted(run, "ipv4", std::string("/24 prefixes of the ") + class_name(cls) +
                                                            " class with these octet widths");
        prefix = fallback_prefix(cls, o[1], o[2]);
    }
    // From here on no other subnet can be given this prefix by rotation or search.
    t.ipv4_used_prefixes.insert(*prefix);
    rec.pseudonym = {static_cast<std::uint8_t>(*prefix >> 16), static_cast<std::uint8_t>(*prefix >> 8),
                     static_cast<std::uint8_t>(*prefix)};
    if (keyed) {
        // Counters start at a keyed value: the numbering says nothing about the order seen.
        const std::uint64_t start = pktveil_keyed_seed(run, "ipv4-host", text_key, 0);
        // One start per digit count, within 2 to 9, 10 to 99 and 100 to 253, each from different
        // bits of the value. For start = 330251 they are 2 + 3 = 5, 10 + 1290 % 90 = 40 and 100 +
        // 5 = 105.
        rec.next_last_octet = {2 + static_cast<std::uint32_t>(start % 8),
                               10 + static_cast<std::uint32_t>((start >> 8) % 90),
                               100 + static_cast<std::uint32_t>((start >> 16) % 154)};
    }
    return t.ipv4_subnets.emplace(key, rec).first->second;
}

// Next value of the width class [first, last], wrapping.
std::uint32_t next_in_class(std::uint32_t v, int w) {
    const std::uint32_t first = kLastBase[w];
    const std::uint32_t last = kLastEnd[w];
    // A value beyond the end wraps as well, so a counter that has run past its class comes back to
    // the first value.
    return v >= last ? first : v + 1;
}

// The 256 possible octets are bits in 64-bit words: octet 200 is bit 8 of word 3, as 3 * 64 + 8 =
// 200.
bool last_used(const pktveil_ipv4_subnet& rec, std::uint32_t v) {
    return ((rec.used_last_octets[v >> 6] >> (v & 63)) & 1U) != 0;
}

void mark_last_used(pktveil_ipv4_subnet& rec, std::uint32_t v) {
    rec.used_last_octets[v >> 6] |= std::uint64_t{1} << (v & 63);
}

// When every value 2-253 of the width is taken: the width's special values if they are not kept for
// themselves, then the original's own last octet (the prefix differs, so the address still does).
std::optional<std::uint32_t> last_resort_octet(const pktveil_ipv4_subnet& rec, std::uint32_t o4, int w,
                                               bool specials_kept) {
    if (!specials_kept) {
        static constexpr std::uint32_t kSpecial[3][2] = {{0, 1}, {0, 0}, {254, 255}};
        // Two-digit octets have no special values; their row in the table is a filler that this
        // test keeps out of use.
        if (w != 1) {
            for (std::uint32_t v : kSpecial[w]) {
                if (!last_used(rec, v)) return v;
            }
        }
    }
    if (!last_used(rec, o4)) return o4;
    return std::nullopt;
}

// Hands out the next free last octet with as many digits as o4. It advances the counter but does
// not mark the octet as used, because avoid_conflicts may still change it; pktveil_allocate_ipv4
// marks the final one.
std::optional<std::uint32_t> choose_last_octet(pktveil_ipv4_subnet& rec, std::uint32_t o4, bool specials_kept) {
    const int w = dec_width(o4);
    std::uint32_t& counter = rec.next_last_octet[w];
    std::uint32_t v = 0;
    if (w == 0) {
        v = counter > 2 ? counter : 2;
        // After 9 has been handed out the counter stands at 10. The search then restarts at 0, and
        // the test in the loop steps over 0 and 1 to reach 2.
        if (v > 9) v = 0;
    } else if (w == 1) {
        v = counter < 10 ? 10 : counter;
        if (v > 99) v = 10;
    } else {
        v = counter < 100 ? 100 : counter;
        if (v > 253) v = 100;
    }
    // 254 steps are enough to go round the widest class, 100 to 253 with its 154 values, from any
    // starting point.
    for (int step = 0; step <= 253; ++step) {
        if (v != o4 && v >= 2 && dec_width(v) == w && !last_used(rec, v)) {
            counter = v + 1;
            return v;
        }
        v = next_in_class(v, w);
    }
    return last_resort_octet(rec, o4, w, specials_kept);
}

// Steps the last octet away from literals the pseudonym must not show (forbidden literals and raw texts
// of the input other than the original), never onto a last octet given out already. When every value
// conflicts the unused value chosen first is kept: a resemblance is better than a shared pseudonym.
void avoid_conflicts(const pktveil_run_context& run, const pktveil_address_tables& t,
                     pktveil_ipv4_subnet& rec, std::span<const std::uint8_t, 4> original,
                     std::span<std::uint8_t, 4> out) {
    // No check without a hook; the run context's constructor installs one.
    if (t.ipv4_text_conflicts == nullptr) return;
    char orig_text[16];
    char cand_text[16];
    const std::string_view orig{orig_text, pktveil_format_ipv4(original, orig_text)};
    // Formats out anew at each call, so out[3] has to be set before asking.
    auto conflicts = [&] {
        const std::string_view cand{cand_text, pktveil_format_ipv4(out, cand_text)};
        return t.ipv4_text_conflicts(run, cand, orig);
    };
    if (!conflicts()) return;
    const std::uint32_t chosen = out[3];
    const std::uint32_t o4 = original[3];
    const int w = dec_width(o4);
    std::uint32_t v = chosen;
    for (int attempt = 0; attempt < 253; ++attempt) {
        do {
            // Steps within the digit count of the original and passes over 0, 1 and the original
            // octet, which must not appear as a replacement here.
            v = next_in_class(v, w);
        } while (v == 0 || v == 1 || v == o4);
        if (last_used(rec, v) && v != chosen) continue;
        out[3] = static_cast<std::uint8_t>(v);
        if (!conflicts()) {
            // The counter moves behind the octet finally taken, so the next address of this /24
            // does not try the conflicting ones again first.
            rec.next_last_octet[w] = v + 1;
            return;
        }
    }
    out[3] = static_cast<std::uint8_t>(chosen);
}

}  // namespace

bool pktveil_ipv4_is_preserved(std::span<const std::uint8_t, 4> a, const pktveil_run_context* run) {
    const std::uint32_t v = pack4(a);
    if (v == 0 || v == 0xffffffffU) return true;
    if (run == nullptr) return false;
    if (run->ipv4_preserve_loopback_class && a[0] == 127) return true;
    if (run->ipv4_preserve_link_local_class && a[0] == 169 && a[1] == 254) return true;
    // The test covers everything from 224 up, so the reserved addresses from 240 on follow the
    // multicast switch too.
    if (run->ipv4_preserve_multicast_class && a[0] >= 224) return true;
    return false;
}

void pktveil_allocate_ipv4(std::span<const std::uint8_t, 4> original, std::span<std::uint8_t, 4> out,
                           pktveil_run_context& run) {
    // Out starts as a copy, so a preserved address is returned unchanged. The two spans must not
    // share storage: original is read again after out has been written, in the conflict check.
    std::copy(original.begin(), original.end(), out.begin());
    if (pktveil_ipv4_is_preserved(original, &run)) return;
    pktveil_address_tables& t = *run.address_tables;
    const std::uint32_t key = pack4(original);
    // An address seen before gets the same pseudonym again; nothing below runs twice for one
    // address.
    if (const std::uint32_t* found = t.ipv4_mappings.find(key)) {
        unpack4(*found, out);
        return;
    }
    for (std::uint32_t root : kIpv4Roots) {
        if (root != key) continue;
        const std::uint32_t pseudo = (kIpv4RootOctet1 << 24) | (kIpv4RootOctet2 << 16) | (key & 0xffffU);
        t.ipv4_used_prefixes.insert(pseudo >> 8);
        t.ipv4_mappings.emplace(key, pseudo);
        unpack4(pseudo, out);
        return;
    }

    const int cls = ipv4_class(run, original[0], original[1]);
    pktveil_ipv4_subnet& rec = find_or_create_subnet(run, t, cls, original);
    std::uint32_t last = original[3];
    const bool special = last == 0 || last == 1 || last == 254 || last == 255;
    const bool specials_kept = run.ipv4_preserve_last_octet_special_cases;
    if (!(specials_kept && special)) {
        const std::optional<std::uint32_t> chosen = choose_last_octet(rec, last, specials_kept);
        if (!chosen) {
            // With no octet left the original one stays, under the subnet's replaced prefix.
            pktveil_report_pseudonym_exhausted(run, "ipv4", "last octets of one /24");
        } else {
            last = *chosen;
        }
    }
    out[0] = rec.pseudonym[0];
    out[1] = rec.pseudonym[1];
    out[2] = rec.pseudonym[2];
    out[3] = static_cast<std::uint8_t>(last);
    // The order matters: the conflict check may replace the octet, so it has to run before the
    // octet is marked and before the mapping is stored, or the tables would hold a value that was
    // not given out.
    avoid_conflicts(run, t, rec, original, out);
    mark_last_used(rec, out[3]);
    t.ipv4_mappings.emplace(key, pack4(out));
}

// Accepts exactly four decimal parts over the whole length, with no spaces or trailing text. The
// text needs no terminator, and out is written only on success. Leading zeros count as decimal:
// "010" is 10.
bool pktveil_parse_ipv4_literal(const char* text, std::size_t len, std::span<std::uint8_t, 4> out) {
    if (text == nullptr) return false;
    std::uint8_t octets[4];
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= len || text[i] != '.') return false;
            ++i;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (i < len && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
            // Checked after each digit, so a long run of digits cannot overflow: "256" fails at 25
            // * 10 + 6.
            if (value > 255) return false;
            ++digits;
            ++i;
        }
        if (digits == 0) return false;
        octets[part] = static_cast<std::uint8_t>(value);
    }
    if (i != len) return false;
    std::copy(octets, octets + 4, out.begin());
    return true;
}

// The buffer needs 16 bytes: up to 15 characters and the terminator, which the returned length
// leaves out.
std::size_t pktveil_format_ipv4(std::span<const std::uint8_t, 4> addr, char* buf) {
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) *p++ = '.';
        const std::uint32_t v = addr[i];
        if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
        // The remainder by 10 is needed for three-digit octets: for 105 the middle digit is (105 /
        // 10) % 10 = 0.
        if (v >= 10) *p++ = static_cast<char>('0' + (v / 10) % 10);
        *p++ = static_cast<char>('0' + v % 10);
    }
    *p = '\0';
    return static_cast<std::size_t>(p - buf);
}
