#pragma once
// Leak verification of the written output against the known replacements, and the leak-check display
// filter over the original values of the mapping report.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "audit/leak_audit.h"

struct pktveil_run_context;
struct pktveil_packet_context;
struct pktveil_known_replacement;
struct pktveil_frame_set;

// Known replacements arranged for counting survivors: the ones of four bytes or more indexed, the
// shorter ones searched one by one.
struct pktveil_survivor_search {
    std::span<const pktveil_known_replacement> list;
    std::vector<std::uint32_t> short_entries;
    pktveil_audit_matcher matcher;
};

[[nodiscard]] pktveil_survivor_search pktveil_survivor_search_build(std::span<const pktveil_known_replacement> list);

// Verify mode of the known-replacement matcher over [start, end) of the packet: every occurrence of an
// original (ASCII case ignored for host-like entries, on token boundaries for text entries) is a
// survivor; each one counts in leak_matches_found and is reported (VERIFY_LEAK_ORIGINAL_VALUE_FOUND,
// with --explain-verify-failures also VERIFY_LEAK_MATCH_CONTEXT), in list order, then position order.
// Changes no byte. Returns the number of survivors.
[[nodiscard]] unsigned pktveil_count_known_replacement_survivors(pktveil_packet_context& pkt, std::uint32_t start,
                                                                 std::uint32_t end,
                                                                 const pktveil_survivor_search& search);

// The leak verification step of a run: 0 go on; 3 a survivor (or the output could not be read) in
// fail-closed mode. Frames with survivors are added to leak_frames (leak_packets counts new ones).
[[nodiscard]] int pktveil_verify_output_leaks(pktveil_run_context& run, pktveil_frame_set& leak_frames);

// Byte order of two strings (strcmp), for sorting filter terms.
[[nodiscard]] int pktveil_compare_strings(const char* a, const char* b);

// The leak-check display filter of the mapping report's originals ("frame contains ..." terms joined
// by " or ", with a line feed), empty when no original qualifies.
[[nodiscard]] std::string pktveil_display_filter_text(const pktveil_run_context& run);

// Writes the display filter to out when the run asks for it; false when out is in error afterwards.
[[nodiscard]] bool pktveil_print_display_filter(const pktveil_run_context& run, std::FILE* out);
