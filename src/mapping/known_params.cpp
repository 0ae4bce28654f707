// Params file: one sensitive value per line, each given its pseudonym before the packets are read.
#include "mapping/known_params.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "app/run_outputs.h"
#include "audit/diagnostics.h"
#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/mapping_registry.h"
#include "mapping/multi_match.h"
#include "mapping/text_pseudonym.h"
#include "pipeline/scan_work.h"

namespace {

// Reads a list of sensitive values, gives them pseudonyms and replaces the originals in later
// text. pktveil_load_params splits the file into trimmed lines; map_value picks the IPv4, IPv6 or
// text route, and add_mapping appends the pair to run.text_tables->param_mappings. That list is
// the shared state: the writer walks it to output the pseudonyms and
// pktveil_scrub_text_with_params takes its replacements from it, so values must be loaded before
// either has anything to work on. Load and write failures surface as a fatal diagnostic plus a
// false return.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's buffer, not a copy; a line of nothing but white space
// comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

void fatal(pktveil_run_context& run, const char* code, const char* field, const char* message) {
    pktveil_diag_emit(run, PKTVEIL_SEV_FATAL, code, 0, field, -1, -1, message);
}

bool read_whole(const std::string& path, std::string* out) {
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) return false;
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
        out->append(buf, n);
        // A short read means end of file or an error; the ferror check after the loop tells the
        // two apart.
        if (n < sizeof buf) break;
    }
    return std::ferror(f.get()) == 0;
}

bool digits_and_three_dots(std::string_view v) {
    int dots = 0;
    for (char c : v) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

void add_mapping(pktveil_run_context& run, const char* family, const char* transform,
                 const std::string& original, const std::string& pseudonym) {
    pktveil_record_reverse_map(run, family, "params", transform, original.c_str(), pseudonym.c_str());
    // Appended without a duplicate check, in the order of the params lines: a value listed twice
    // gives two entries and so two lines in the params-anon output.
    run.text_tables->param_mappings.push_back({original, pseudonym});
}

// Maps one value; false after PARAMS_MAPPING_FAILED. Unparsable addresses are skipped.
bool map_value(pktveil_run_context& run, std::string_view value) {
    // inet_pton needs a terminated string, which a view into the middle of the file text is not.
    const std::string v(value);
    if (digits_and_three_dots(value)) {
        std::uint8_t octets[4];
        // Returning true lets the load go on; the skipped value gets no entry, hence no line in
        // the params-anon output either.
        if (!pktveil_parse_ipv4_literal(v.data(), v.size(), std::span<std::uint8_t, 4>(octets))) return true;
        std::uint8_t anon[4];
        pktveil_allocate_ipv4(std::span<const std::uint8_t, 4>(octets), std::span<std::uint8_t, 4>(anon),
                              run);
        char text[16];
        const std::size_t n = pktveil_format_ipv4(std::span<const std::uint8_t, 4>(anon), text);
        add_mapping(run, "ipv4", "pseudonymize_ipv4", v, std::string(text, n));
        return true;
    }
    if (pktveil_text_is_ipv6_literal(value)) {
        std::uint8_t addr[16];
        if (inet_pton(AF_INET6, v.c_str(), addr) != 1) return true;
        std::uint8_t anon[16];
        pktveil_allocate_ipv6(std::span<const std::uint8_t, 16>(addr), std::span<std::uint8_t, 16>(anon),
                              run);
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, anon, text, sizeof text) == nullptr) return true;
        add_mapping(run, "ipv6", "pseudonymize_ipv6", v, text);
        return true;
    }
    // The family chosen here is part of the text mapping's key. Values of one or two characters
    // stay in "params" even when they look like a hostname.
    const char* family =
        value.size() > 2 && pktveil_text_looks_like_hostname_literal(value) ? "params-host" : "params";
    std::optional<std::string> p = pktveil_lookup_or_create_text_mapping(run, family, value, {});
    if (!p) {
        fatal(run, "PARAMS_MAPPING_FAILED", "params", "Failed to create a stable params mapping.");
        return false;
    }
    add_mapping(run, family, pktveil_transform_name_for_family(family, false), v, *p);
    return true;
}

// The pseudonyms in params order, one a line, into the run's temporary for --params-anon-out.
bool write_anon_out(pktveil_run_context& run) {
    int err = 0;
    std::FILE* f = pktveil_run_output_stream(run, pktveil_run_output_kind::params_anon, &err);
    if (f == nullptr) {
        fatal(run, "PARAMS_ANON_OPEN_FAILED", nullptr, "Failed to open params-anon output.");
        return false;
    }
    bool ok = true;
    for (const pktveil_param_mapping& m : run.text_tables->param_mappings) {
        if (std::fwrite(m.anonymized.data(), 1, m.anonymized.size(), f) != m.anonymized.size() ||
            std::fputc('\n', f) == EOF) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        fatal(run, "PARAMS_ANON_WRITE_FAILED", nullptr, "Failed to write params-anon output.");
        return false;
    }
    // Closing is the commit's; a buffer that cannot reach the file fails here already.
    if (std::fflush(f) != 0 || std::ferror(f) != 0) {
        fatal(run, "PARAMS_ANON_WRITE_FAILED", nullptr, "Failed to close params-anon output.");
        return false;
    }
    return true;
}

}  // namespace

bool pktveil_load_params(pktveil_run_context& run) {
    if (run.params_path) {
        std::string text;
        if (!read_whole(*run.params_path, &text)) {
            fatal(run, "PARAMS_OPEN_FAILED", nullptr, "Failed to read params file.");
            return false;
        }
        // Entries may already be in the list; only growth during this load switches the forced
        // rewrite on, so a file of comments and blank lines leaves the flag as it was.
        const std::size_t before = run.text_tables->param_mappings.size();
        std::size_t start = 0;
        // With <= a start equal to the size gives one last empty line, which is skipped. For
        // "a\nb" (size 3) start goes 0, 2, 4, so the last line counts without a closing newline,
        // and an empty file ends after one pass.
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            // Trimming also removes the '\r' of CRLF line ends, which would otherwise become part
            // of the value.
            const std::string_view line = trim(std::string_view(text).substr(start, end - start));
            // The '#' test sees the trimmed line, so indented comments are skipped too. The first
            // value that cannot be mapped ends the load, before any params-anon output is written.
            if (!line.empty() && line.front() != '#' && !map_value(run, line)) return false;
            start = end + 1;
        }
        if (run.text_tables->param_mappings.size() > before) run.force_generic_payload_rewrite = true;
    }
    return pktveil_write_params_anon_out(run);
}

bool pktveil_write_params_anon_out(pktveil_run_context& run) {
    return !run.params_anon_out_path || write_anon_out(run);
}

std::string pktveil_scrub_text_with_params(const pktveil_run_context& run, std::string_view text) {
    // Every occurrence of every original is found in one pass over the text; then, longest original first and left to right, each one not overlapping a
    // replacement already made is replaced. That is the result of replacing original after original,
    // longest first, without a pass over the whole text per params value.
    struct candidate {
        // A rank in `order`, not an index into params: order[mapping] gives the index.
        std::uint32_t mapping;
        std::size_t at;
    };
    const std::vector<pktveil_param_mapping>& params = run.text_tables->param_mappings;
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < params.size(); ++i) {
        if (!params[i].original.empty()) order.push_back(i);
    }
    // The stable sort keeps originals of equal length in params order, so the earlier entry has
    // the lower rank and goes first when two compete for a place.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return params[a].original.size() > params[b].original.size();
    });
    std::vector<std::string_view> originals;
    // The views point into the params entries, which stay unchanged for the whole call.
    originals.reserve(order.size());
    for (const std::uint32_t i : order) originals.emplace_back(params[i].original);
    const pktveil_multi_matcher matcher = pktveil_build_multi_matcher(originals);
    std::vector<candidate> found;
    pktveil_multi_match(matcher,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        [&](std::uint32_t rank, std::size_t at) {
                            // The matcher ignores case; params values are replaced as written.
                            if (text.compare(at, originals[rank].size(), originals[rank]) == 0) {
                                found.push_back({rank, at});
                            }
                        });
    // Rank order is length order, so this sort puts the candidates longest original first and,
    // within one original, left to right.
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
        return a.mapping != b.mapping ? a.mapping < b.mapping : a.at < b.at;
    });
    // Kept replacements by start: (start, end, mapping), checked for overlap before each new one.
    std::map<std::size_t, std::pair<std::size_t, std::uint32_t>> kept;
    // No candidate has this rank, so the first one already starts a new group.
    std::uint32_t rank = UINT32_MAX;
    std::size_t resume = 0;
    for (const candidate& c : found) {
        if (c.mapping != rank) {
            rank = c.mapping;
            resume = 0;
        }
        const std::size_t length = params[order[c.mapping]].original.size();
        // Skips occurrences overlapping the last kept one of the same original: for "aa" in "aaa"
        // the match at 0 is kept, resume becomes 2 and the match at 1 is dropped.
        if (c.at < resume) continue;
        // Kept ranges never overlap each other, so checking the two neighbours is enough: the next
        // must start at or after this one's end, the previous must end at or before its start.
        // With "abcd" kept at 0 to 4, "cde" at 2 fails on the previous range.
        auto next = kept.lower_bound(c.at);
        if (next != kept.end() && next->first < c.at + length) continue;
        if (next != kept.begin() && std::prev(next)->second.first > c.at) continue;
        kept.emplace(c.at, std::make_pair(c.at + length, order[c.mapping]));
        resume = c.at + length;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // The map iterates by start and its ranges are disjoint, so pos never passes the next start.
    // Pseudonyms may differ in length from their originals, since the text is rebuilt rather than
    // patched.
    for (const auto& [start, span] : kept) {
        out.append(text.substr(pos, start - pos));
        out += params[span.second].anonymized;
        pos = span.first;
    }
    out.append(text.substr(pos));
    return out;
}
