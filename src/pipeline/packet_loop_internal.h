#pragma once
// Pieces of the packet loop shared by its source files.

#include <cstdint>

struct pktveil_run_context;
struct pktveil_packet_context;
struct epan_dissect;

// Resolves the loop's field ids and the list of ids to prime (prime_fields first) for a new file.
void pktveil_loop_prepare_ids(pktveil_run_context& run);

// Tree stage of one dissected packet: flags, reassembly marks, primed and fallback walks, synthetic
// RADIUS attributes, then the packet-level stages of the tree. Returns 0 or the loop's failure status.
[[nodiscard]] int pktveil_loop_tree_stage(pktveil_run_context& run, const epan_dissect* edt,
                                          pktveil_packet_context& pkt);

// Packet-level rewriting stages that need the tree (run at the end of the tree stage); 0 or 1.
[[nodiscard]] int pktveil_loop_run_tree_payload_stages(pktveil_run_context& run, const epan_dissect* edt,
                                                       pktveil_packet_context& pkt);

// Packet-level stages after the tree is gone, up to and including checksum repair; 0 or 1.
[[nodiscard]] int pktveil_loop_run_packet_stages(pktveil_run_context& run, pktveil_packet_context& pkt,
                                                 bool had_tree);
