#pragma once
// Generic payload scrubbing: identifiers in payload text that no protocol path owns (free text, JSON
// and XML documents, query strings, printable runs inside binary values), every surviving occurrence of
// a value pseudonymized elsewhere (known replacements), and the forced pass over whole payloads. Every
// rewrite keeps its length; ranges are half-open offsets into the packet's working bytes; a mask (one
// byte per packet byte, empty for none) limits matches and rewrites to the bytes whose mask byte is set.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mapping/known_replacements.h"
#include "mapping/multi_match.h"

struct pktveil_packet_context;
struct pktveil_run_context;

// Known replacements with the index the matcher finds them by. Entries keep the list's order (longest
// original first); build it once per list, not per packet.
struct pktveil_known_replacement_list {
    std::vector<pktveil_known_replacement> entries;
    pktveil_multi_matcher originals;   // string i is the original of entry i
    // Dotted host entries by the lower-cased text of each of their label-boundary tails: (tail, entry,
    // offset of the tail in the original), sorted by tail then list order.
    struct tail_ref {
        std::string tail;
        std::uint32_t entry;
        std::uint32_t offset;
    };
    std::vector<tail_ref> host_tails;
    bool has_params_values = false;   // some entry is a params value: the params-only search has work
};

// Indexes a list built by pktveil_build_known_replacements (its order is kept).
[[nodiscard]] pktveil_known_replacement_list pktveil_index_known_replacements(
    std::vector<pktveil_known_replacement> entries);

// What the forced pass searches for: the run's mappings when the pass began, and the mappings the pass
// made itself since (a value first met in a JSON body is then also replaced where it recurs, in the same
// packet and in later ones).
struct pktveil_forced_replacements {
    pktveil_known_replacement_list known;
    pktveil_known_replacement_list recent;
    std::unordered_set<std::string> recent_keys;   // entry keys of `recent`
    std::vector<std::string> journal;              // text mapping keys made since `recent` was indexed
};

// The lists for a forced pass over the run's current mappings.
[[nodiscard]] pktveil_forced_replacements pktveil_prepare_forced_replacements(const pktveil_run_context& run);

// Adds the mappings named in the journal to `recent` and empties the journal.
void pktveil_refresh_forced_replacements(const pktveil_run_context& run, pktveil_forced_replacements& lists);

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

// The packet-loop stage of generic_payload_rewrites: the transport payload of a packet no dissected layer,
// SIP path or SCTP upper layer owns, by the JSON markers through the text-fragment rewriter ("{\"",
// "\"dnn\"", ...), else by host markers through the IP-literal, host-name and token scanners (field
// "payload.generic"). Diameter, RADIUS and radio signalling packets are left alone.
[[nodiscard]] bool pktveil_apply_generic_payload_rewrites(pktveil_packet_context& pkt);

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
// dedicated protocol path owns the packet; params values are replaced in every packet. Mappings the
// text rewriters make go to the lists' journal when the run's text tables point there. Without lists
// it does nothing while the run writes an output file (the run applies it afterwards with lists), and
// otherwise builds them from the run's mappings. False only when a rewriter it calls fails.
[[nodiscard]] bool pktveil_apply_forced_generic_payload_rewrites_with_entries(pktveil_packet_context& pkt,
                                                                            pktveil_forced_replacements* lists);
