// IP addresses written as text: the address pseudonym printed in the layout of the original text.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/text_pseudonym.h"

namespace {

// The text is part of the key beside the canonical address because each spelling needs a pseudonym
// in its own layout: 2001:DB8::1 and 2001:db8::1 share the middle part but get separate entries.
std::string ip_key(std::string_view family, std::string_view canonical, std::string_view text) {
    std::string key;
    key.reserve(family.size() + canonical.size() + text.size() + 2);
    key.append(family).push_back('|');
    key.append(canonical).push_back('|');
    key.append(text);
    return key;
}

const std::string* find_ip(const pktveil_run_context& run, std::string_view family,
                           std::string_view canonical, std::string_view text, std::string_view base) {
    // The family's own entry is asked first, then the index shared under the base, which may hold
    // a pseudonym another family stored for the same spelling. A hit in the index is not copied
    // into this family.
    if (const auto* entry = run.text_tables->text_mappings.find(ip_key(family, canonical, text)))
        return &entry->second;
    return pktveil_lookup_existing_ip_text_mapping(run, base, canonical, text);
}

// Stores under "family|canonical|text"; the text itself is what the uniqueness test treats as original.
void store_ip(pktveil_run_context& run, std::string_view family, std::string_view canonical,
              std::string_view text, std::string_view base, const std::string& pseudonym) {
    pktveil_text_tables& t = *run.text_tables;
    // try_emplace leaves an existing entry alone, so a repeated key is overwritten by hand.
    // mapped_originals counts only new keys, otherwise a replacement would count the same original
    // twice.
    auto [it, inserted] = t.text_mappings.try_emplace(ip_key(family, canonical, text), pseudonym);
    if (!inserted)
        it->second = pseudonym;
    else
        ++t.mapped_originals.try_emplace(text, 0U).first->second;
    pktveil_text_family_note_store(t, *it, inserted);
    // Only families that carry the base as prefix feed the shared index, and the first pseudonym
    // stored there stays.
    if (pktveil_family_has_prefix(family, base))
        t.ip_text_index.try_emplace(ip_key(base, canonical, text), pseudonym);
    pktveil_text_register_anon(run, family, text, pseudonym);
}

// How one group was written: its number of characters and its letter case. The value is not kept,
// since the pseudonym supplies a new one.
struct v6_group {
    std::size_t width;
    bool upper;
};

// Splits "a:b::c" into the groups before and after "::"; false for a second "::" or an empty group.
bool split_groups(std::string_view text, std::vector<v6_group>& head, std::vector<v6_group>& tail,
                  bool& compressed) {
    compressed = false;
    std::vector<v6_group>* out = &head;
    std::size_t i = 0;
    // A leading "::" is taken before the loop, which would see an empty group at position 0 and
    // fail. For "::" alone the loop does not run and both lists stay empty.
    if (text.substr(0, 2) == "::") {
        compressed = true;
        out = &tail;
        i = 2;
    }
    while (i < text.size()) {
        std::size_t end = text.find(':', i);
        if (end == std::string_view::npos) end = text.size();
        if (end == i) return false;
        v6_group g{end - i, false};
        for (std::size_t k = i; k < end; ++k) {
            // One capital letter makes the whole group upper case. A group of digits alone counts
            // as lower case, so letters in its pseudonym come out small.
            if (text[k] >= 'A' && text[k] <= 'F') g.upper = true;
        }
        out->push_back(g);
        if (end == text.size()) break;
        if (text.substr(end, 2) == "::") {
            if (compressed) return false;
            compressed = true;
            out = &tail;
            i = end + 2;
        } else {
            i = end + 1;
            // A single colon at the end is refused; a closing "::" has taken the branch above and
            // ends the loop normally.
            if (i == text.size()) return false;
        }
    }
    return true;
}

// The width is a minimum: 0x2a in a group of four prints as "002a", but 0x2a3f in a group of one
// still takes four characters. The length test at the end of layout_ipv6 catches that.
void append_group(std::string& out, std::uint16_t value, const v6_group& g) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, g.upper ? "%0*X" : "%0*x", static_cast<int>(g.width), value);
    out.append(buf, static_cast<std::size_t>(n));
}

// The pseudonym in the original's layout; null when the layout cannot hold it.
std::optional<std::string> layout_ipv6(std::string_view text, const std::uint8_t* anon) {
    std::vector<v6_group> head;
    std::vector<v6_group> tail;
    bool compressed = false;
    if (!split_groups(text, head, tail, compressed)) return std::nullopt;
    if (!compressed && head.size() != 8) return std::nullopt;
    if (head.size() + tail.size() > 8) return std::nullopt;
    auto group = [&](std::size_t idx) {
        return static_cast<std::uint16_t>((anon[2 * idx] << 8) | anon[2 * idx + 1]);
    };
    // For 2001:db8::1 the head has two groups and the tail one, so the tail starts at group 7 and
    // groups 2 to 6 lie under the "::". Those must be zero in the pseudonym too, as they have no
    // place in the text.
    const std::size_t tail_start = 8 - tail.size();
    for (std::size_t idx = head.size(); idx < tail_start; ++idx) {
        if (group(idx) != 0) return std::nullopt;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t idx = 0; idx < head.size(); ++idx) {
        if (idx > 0) out.push_back(':');
        append_group(out, group(idx), head[idx]);
    }
    if (compressed) out += "::";
    for (std::size_t j = 0; j < tail.size(); ++j) {
        if (j > 0) out.push_back(':');
        append_group(out, group(tail_start + j), tail[j]);
    }
    if (out.size() != text.size()) return std::nullopt;
    return out;
}

}  // namespace

const std::string* pktveil_lookup_existing_ip_text_mapping(const pktveil_run_context& run,
                                                           std::string_view base, std::string_view canonical,
                                                           std::string_view text) {
    const auto* entry = run.text_tables->ip_text_index.find(ip_key(base, canonical, text));
    return entry == nullptr ? nullptr : &entry->second;
}

std::optional<std::string> pktveil_lookup_or_create_ipv4_text_mapping(pktveil_run_context& run,
                                                                      std::string_view family,
                                                                      std::string_view text) {
    if (const std::string* stored = pktveil_text_mapping_find(run, family, text)) {
        if (*stored != text) {
            // Copied before the call below, which is made for its effect of registering the pair
            // in the reverse index; its verdict does not change the result.
            std::string pseudonym = *stored;
            (void)pktveil_text_anon_is_unique(run, family, text, pseudonym);
            return pseudonym;
        }
    }
    std::uint8_t octets[4];
    if (!pktveil_parse_ipv4_literal(text.data(), text.size(), std::span<std::uint8_t, 4>(octets)))
        return std::nullopt;
    // A text that already is a pseudonym comes back as it stands, so a second pass over the same
    // value does not map it again.
    if (pktveil_text_value_is_known_anon(run, family, text)) return std::string(text);
    char canonical[16];
    std::snprintf(canonical, sizeof canonical, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    if (const std::string* found = find_ip(run, family, canonical, text, "ipv4")) return *found;

    std::uint8_t anon[4];
    pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(octets), std::span<std::uint8_t, 4>(anon), run);
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        char buf[32];
        // Each octet is padded to the width it had: 7 in place of "010" prints as "007". An octet
        // wider than its place, such as 203 for "1", lengthens the text, and the size test below
        // then returns null before anything is stored.
        const int n = std::snprintf(buf, sizeof buf, "%0*u", static_cast<int>(dot - start), anon[i]);
        if (i > 0) out.push_back('.');
        out.append(buf, static_cast<std::size_t>(n));
        start = dot + 1;
    }
    if (out.size() != text.size()) return std::nullopt;
    store_ip(run, family, canonical, text, "ipv4", out);
    return out;
}

std::optional<std::string> pktveil_lookup_or_create_ipv6_text_mapping(pktveil_run_context& run,
                                                                      std::string_view family,
                                                                      std::string_view text) {
    // The length limit leaves room for the terminator in buf; inet_pton needs one, and a
    // string_view does not promise it.
    if (!pktveil_text_is_ipv6_literal(text) || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    std::uint8_t addr[16];
    if (inet_pton(AF_INET6, buf, addr) != 1) return std::nullopt;
    if (pktveil_text_value_is_known_anon(run, family, text)) return std::string(text);
    char canonical[INET6_ADDRSTRLEN];
    // inet_ntop gives the spellings of one address the same canonical text, which is what makes
    // the middle part of the key comparable.
    if (inet_ntop(AF_INET6, addr, canonical, sizeof canonical) == nullptr) return std::nullopt;
    if (const std::string* found = find_ip(run, family, canonical, text, "ipv6")) return *found;

    std::uint8_t anon[16];
    pktveil_allocate_ipv6(std::span<const std::uint8_t, 16>(addr), std::span<std::uint8_t, 16>(anon), run);
    std::optional<std::string> out = layout_ipv6(text, anon);
    if (!out) return std::nullopt;
    store_ip(run, family, canonical, text, "ipv6", *out);
    return out;
}
