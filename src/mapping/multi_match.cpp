// Aho-Corasick matcher construction: a trie of the lower-cased strings, failure links by breadth-first
// order, and the flattened tables the scan walks.
#include "mapping/multi_match.h"

#include <algorithm>
#include <deque>

namespace {

using edge = pktveil_multi_matcher::edge;

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up pass unchanged. The scan in
// the header folds text the same way, and the two must stay alike or strings would be missed.
std::uint8_t lower(std::uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c - 'A' + 'a') : c; }

// 0 can mean "no child" because the root is never anyone's child. The search is linear because
// edges are not sorted until the end of the build.
std::uint32_t child_of(const std::vector<std::vector<edge>>& kids, std::uint32_t node, std::uint8_t c) {
    for (const edge& e : kids[node]) {
        if (e.byte == c) return e.target;
    }
    return 0;
}

}  // namespace

pktveil_multi_matcher pktveil_build_multi_matcher(std::span<const std::string_view> strings) {
    pktveil_multi_matcher m;
    m.nodes.emplace_back();
    std::vector<std::vector<edge>> kids(1);
    std::vector<std::vector<std::uint32_t>> outs(1);
    m.lengths.reserve(strings.size());
    for (std::uint32_t index = 0; index < strings.size(); ++index) {
        const std::string_view s = strings[index];
        // Empty strings get a length too, which keeps indexes aligned with the caller's.
        m.lengths.push_back(static_cast<std::uint32_t>(s.size()));
        if (s.empty()) continue;
        std::uint32_t node = 0;
        for (const char ch : s) {
            const std::uint8_t c = lower(static_cast<std::uint8_t>(ch));
            std::uint32_t next = child_of(kids, node, c);
            if (next == 0) {
                next = static_cast<std::uint32_t>(m.nodes.size());
                m.nodes.emplace_back();
                kids.emplace_back();
                outs.emplace_back();
                kids[node].push_back({c, next});
            }
            node = next;
        }
        // Strings equal after folding, such as "AB" and "ab", end at one node and are both
        // reported.
        outs[node].push_back(index);
    }
    // Filled before the failure links, which read it.
    for (const edge& e : kids[0]) m.root_next[e.byte] = e.target;

    // Failure and dictionary links, shallow states first.
    std::deque<std::uint32_t> queue;
    for (const edge& e : kids[0]) queue.push_back(e.target);
    while (!queue.empty()) {
        const std::uint32_t u = queue.front();
        queue.pop_front();
        for (const edge& e : kids[u]) {
            // Follows the parent's failure chain until some state can also move on this byte. For
            // "he" and "she", the state "sh" fails to "h", so "she" fails to "he".
            std::uint32_t f = m.nodes[u].fail;
            std::uint32_t target = 0;
            for (;;) {
                target = f == 0 ? m.root_next[e.byte] : child_of(kids, f, e.byte);
                if (target != 0 || f == 0) break;
                f = m.nodes[f].fail;
            }
            const std::uint32_t v = e.target;
            m.nodes[v].fail = target == v ? 0 : target;
            const std::uint32_t fv = m.nodes[v].fail;
            // Breadth-first order means the shallower `fv` is already complete. In the example
            // "she" links to "he", so reading "she" reports both.
            m.nodes[v].dict = !outs[fv].empty() ? fv : m.nodes[fv].dict;
            queue.push_back(v);
        }
    }

    // Flat tables: edges sorted by byte per state, outputs per state.
    for (std::uint32_t n = 0; n < m.nodes.size(); ++n) {
        // The scan stops at the first larger byte, so unsorted edges would hide matches.
        std::sort(kids[n].begin(), kids[n].end(), [](const edge& a, const edge& b) { return a.byte < b.byte; });
        m.nodes[n].edge_begin = static_cast<std::uint32_t>(m.edges.size());
        m.nodes[n].edge_count = static_cast<std::uint32_t>(kids[n].size());
        m.edges.insert(m.edges.end(), kids[n].begin(), kids[n].end());
        m.nodes[n].out_begin = static_cast<std::uint32_t>(m.outputs.size());
        m.nodes[n].out_count = static_cast<std::uint32_t>(outs[n].size());
        m.outputs.insert(m.outputs.end(), outs[n].begin(), outs[n].end());
    }
    return m;
}
