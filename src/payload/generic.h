#pragma once
// Generic payload scrubbing: identifiers in payload text that no protocol path owns (free text, JSON
// and XML documents, query strings, printable runs inside binary values), every surviving occurrence of
// a value pseudonymized elsewhere (known replacements), and the forced pass over whole payloads. Every
// rewrite keeps its length; ranges are half-open offsets into the packet's working bytes; a mask (one
// byte per packet byte, empty for none) limits matches and rewrites to the bytes whose mask byte is set.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mapping/known_replacements.h"

struct pktveil_packet_context;

// Known replacements with the index the matcher looks them up by. Entries keep the list's order
// (longest original first); build it once per list, not per packet.
struct pktveil_known_replacement_list {
    std::vector<pktveil_known_replacement> entries;
    // Entries of 4 bytes or more by the ASCII lower-case form of their first 4 bytes: (key, entry),
    // sorted, with a bit filter over the keys so that most positions cost one bit test.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_prefix;
    std::vector<std::uint64_t> prefix_filter;
    // Shorter entries, tried where their lower-cased first byte is marked.
    std::vector<std::uint32_t> short_entries;
    std::vector<std::uint64_t> short_first;
    // Dotted host entries by the lower-cased text of each of their label-boundary tails: (tail, entry,
    // offset of the tail in the original), sorted by tail then list order.
    struct tail_ref {
        std::string tail;
        std::uint32_t entry;
        std::uint32_t offset;
    };
    std::vector<tail_ref> host_tails;
};

// Indexes a list built by pktveil_build_known_replacements (its order is kept).
[[nodiscard]] pktveil_known_replacement_list pktveil_index_known_replacements(
    std::vector<pktveil_known_replacement> entries);

// Text bytes are TAB, LF, CR and 0x20 to 0x7E; a range is text when more than 89 % of it is.
[[nodiscard]] bool pktveil_range_is_text(std::span<const std::uint8_t> bytes, std::uint32_t start,
                                         std::uint32_t end);

// Payload text of any kind: an SDP body, SIP message lines, or the generic rewriter below. True unless
// a rewriter it calls fails.
[[nodiscard]] bool pktveil_rewrite_text_fragments_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                           std::uint32_t end, const char* field,
                                                           std::span<const std::uint8_t> mask = {});

// Every run of at least 8 text bytes inside a binary value, through the text-fragment rewriter (edits
// under "diameter.payload.value").
[[nodiscard]] bool pktveil_rewrite_printable_runs_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                           std::uint32_t end);

// Free text, JSON and query strings: JSON values by key and MCC/MNC pairs, query parameters, charging
// and session parameters, IP, telephone, E.164 and user-at-host literals, host names, known subscriber
// literals and URIs. Nothing is done unless the range is text.
[[nodiscard]] bool pktveil_rewrite_generic_text_fragments_in_range(pktveil_packet_context& pkt,
                                                                   std::uint32_t start, std::uint32_t end,
                                                                   const char* field,
                                                                   std::span<const std::uint8_t> mask = {});

// Every occurrence of a known original in [start, end), entries in list order, positions ascending.
// Rewrite mode writes the replacement (field "payload.force.generic") unless the match touches bytes
// already rewritten; verify mode writes nothing and reports each match as a surviving original
// (VERIFY_LEAK_ORIGINAL_VALUE_FOUND, and VERIFY_LEAK_MATCH_CONTEXT with explain_verify_failures).
// Returns the number of matches found, written or not.
std::uint32_t pktveil_apply_known_replacements_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                        std::uint32_t end,
                                                        const pktveil_known_replacement_list& list,
                                                        bool verify, std::span<const std::uint8_t> mask = {});

// The same in rewrite mode for the params values of the list only.
std::uint32_t pktveil_apply_params_replacements_in_range(pktveil_packet_context& pkt, std::uint32_t start,
                                                         std::uint32_t end,
                                                         const pktveil_known_replacement_list& list);

// The forced generic payload pass over one packet (force_generic_payload_rewrite): known replacements,
// parent domains of pseudonymized hosts and the text rewriters over its transport payload, unless a
// dedicated protocol path owns the packet; params values are replaced in every packet. Without a list
// it does nothing while the run writes an output file (the run applies it afterwards with a list), and
// otherwise builds one from the run's mappings. False only when a rewriter it calls fails.
[[nodiscard]] bool pktveil_apply_forced_generic_payload_rewrites_with_entries(
    pktveil_packet_context& pkt, const pktveil_known_replacement_list* list);
