#pragma once
// Every occurrence of many byte strings in one pass over a text (Aho-Corasick, compared ASCII
// case-insensitively; callers that need exact case check the bytes of each occurrence). The cost of a
// pass grows with the text and the occurrences found, not with the number of strings, so a run with
// 100,000 known values costs per packet what one with ten does.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/scan_work.h"

struct pktveil_multi_matcher {
    struct node {
        std::uint32_t fail = 0;         // longest proper suffix that is also a prefix of some string
        std::uint32_t dict = 0;         // nearest state along the fail links ending a string (0: none)
        std::uint32_t edge_begin = 0;   // edges of this state in `edges`, sorted by byte
        std::uint32_t edge_count = 0;
        std::uint32_t out_begin = 0;    // strings ending exactly here, in `outputs`
        std::uint32_t out_count = 0;
    };
    struct edge {
        std::uint8_t byte;
        std::uint32_t target;
    };
    std::vector<node> nodes;                 // node 0 is the root
    std::vector<edge> edges;
    std::vector<std::uint32_t> outputs;      // string indexes
    std::vector<std::uint32_t> lengths;      // length of each string
    std::uint32_t root_next[256] = {};       // the root's moves (0: stay at the root)
};

// Builds the matcher over `strings` (empty ones never match); string i is reported as index i.
[[nodiscard]] pktveil_multi_matcher pktveil_build_multi_matcher(std::span<const std::string_view> strings);

// The state reached from `state` by one lower-cased byte.
inline std::uint32_t pktveil_multi_matcher_step(const pktveil_multi_matcher& m, std::uint32_t state, std::uint8_t c) {
    for (;;) {
        if (state == 0) return m.root_next[c];
        const pktveil_multi_matcher::node& n = m.nodes[state];
        for (std::uint32_t i = n.edge_begin; i < n.edge_begin + n.edge_count; ++i) {
            if (m.edges[i].byte == c) return m.edges[i].target;
            if (m.edges[i].byte > c) break;
        }
        ++pktveil_scan_steps();
        state = n.fail;
    }
}

// Calls fn(string index, start offset) for every occurrence of a string in `text`, by end position.
template <class Fn>
void pktveil_multi_match(const pktveil_multi_matcher& m, std::span<const std::uint8_t> text, Fn&& fn) {
    if (m.nodes.size() <= 1) return;
    std::uint32_t state = 0;
    pktveil_scan_steps() += text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
        state = pktveil_multi_matcher_step(m, state, c);
        for (std::uint32_t s = m.nodes[state].out_count != 0 ? state : m.nodes[state].dict; s != 0;
             s = m.nodes[s].dict) {
            const pktveil_multi_matcher::node& n = m.nodes[s];
            for (std::uint32_t k = n.out_begin; k < n.out_begin + n.out_count; ++k) {
                ++pktveil_scan_steps();
                const std::uint32_t index = m.outputs[k];
                fn(index, i + 1 - m.lengths[index]);
            }
        }
    }
}
