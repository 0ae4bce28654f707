// The lists of known originals the payload scanners search for, one per scanned family.
#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "mapping/literal_set.h"
#include "mapping/mapping_registry.h"
#include "mapping/text_pseudonym.h"
#include "payload/payload_text.h"
#include "payload/scanners.h"

// Gathers the originals stored so far for the text families that match a prefix and hands them out
// as one shared literal set. The set is cached per prefix in the run's text tables: a call first
// checks whether the cached set still holds, then whether it can be extended with new entries, and
// otherwise builds it from all matching entries. A changed set is a new object, so a caller that
// holds the previous one can go on using it.
std::shared_ptr<const pktveil_literal_set> pktveil_known_family_literals(pktveil_run_context& run,
                                                                         std::string_view family) {
    pktveil_text_tables& t = *run.text_tables;
    pktveil_text_tables::literal_list& list = t.literal_lists.try_emplace(family).first->second;
    if (list.originals && list.family_stores == t.family_stores) return list.originals;
    std::uint64_t stamp = 0;
    std::uint64_t restores = 0;
    for (const auto& [name, f] : t.text_families) {
        if (!pktveil_family_has_prefix(name, family)) continue;
        stamp += f.generation;
        // Generation steps that added no entry: generation 7 with 6 entries gives 1. While this
        // sum stays the same, the entries already drawn are taken as unchanged and only later ones
        // are read.
        restores += f.generation - f.entries.size();
    }
    // Recorded before the stamp test, so a store in an unrelated family costs this list one pass
    // over the families and not one on each later call.
    list.family_stores = t.family_stores;
    if (list.originals && list.stamp == stamp) return list.originals;
    const bool grow = list.originals && list.restores == restores;
    const bool subscriber = pktveil_family_has_prefix(family, "msisdn") ||
                            pktveil_family_has_prefix(family, "imsi") ||
                            pktveil_family_has_prefix(family, "imei");
    const bool ip = pktveil_family_has_prefix(family, "ipv4") || pktveil_family_has_prefix(family, "ipv6");
    const bool hostname = pktveil_family_has_prefix(family, "hostname");
    // Views of the table's keys: text_mappings never drops an entry, and the lists live as long.
    std::vector<std::string_view> out;
    std::vector<std::pair<const pktveil_text_tables::family_entries*, std::size_t>> drawn;
    for (const auto& [name, f] : t.text_families) {
        if (!pktveil_family_has_prefix(name, family)) continue;
        std::size_t from = 0;
        if (grow) {
            // Families are recognised by address. With 5 entries drawn earlier and 8 now, k runs
            // from 5 to 7; a family not drawn before starts at 0.
            for (const auto& [seen, count] : list.drawn) {
                if (seen == &f) from = count;
            }
        }
        drawn.emplace_back(&f, f.entries.size());
        for (std::size_t k = from; k < f.entries.size(); ++k) {
            const auto* entry = f.entries[k];
            std::string_view original = std::string_view(entry->first).substr(name.size() + 1);
            // IP literals are kept as "family|canonical|text": the text is what stood in the packet.
            if (ip && original.find('|') != std::string_view::npos)
                original = original.substr(original.rfind('|') + 1);
            // Keeps only pairs of equal length, where the pseudonym fits exactly over the
            // original.
            if (original.size() != entry->second.size()) continue;
            if (subscriber ? original.size() < 6 : original.size() < 4) continue;
            // A host name without a letter ("1", "180") would be found in status codes, lengths and
            // version numbers.
            if (hostname && std::none_of(original.begin(), original.end(),
                                         [](char c) { return pktveil_ascii_is_alpha(c); }))
                continue;
            out.emplace_back(original);
        }
    }
    // Ties in length are broken by content, which puts equal texts side by side as std::unique
    // needs.
    const auto longest_first = [](std::string_view a, std::string_view b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    };
    std::sort(out.begin(), out.end(), longest_first);
    // std::merge needs both inputs in this same order, so the strings of the cached set must stay
    // sorted longest first.
    if (grow) {
        const std::vector<std::string_view>& before = list.originals->strings;
        std::vector<std::string_view> merged;
        merged.reserve(before.size() + out.size());
        std::merge(before.begin(), before.end(), out.begin(), out.end(), std::back_inserter(merged), longest_first);
        out.swap(merged);
    }
    out.erase(std::unique(out.begin(), out.end()), out.end());
    list.stamp = stamp;
    list.restores = restores;
    list.drawn = std::move(drawn);
    list.originals = std::make_shared<const pktveil_literal_set>(pktveil_build_literal_set(std::move(out)));
    return list.originals;
}
