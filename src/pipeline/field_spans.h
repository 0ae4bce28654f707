#pragma once
// Where a dissected field's bytes lie in the packet's working bytes, and which generated fields may
// still be patched.

#include "pipeline/packet_context.h"
#include "platform/field_tree.h"

struct pktveil_run_context;

// Locates the field's bytes in the packet's working bytes: its own offsets when they lie in the frame,
// else the raw offset of its data source, else a unique content match (head, then whole value up to
// 512 bytes). The resolved length is always the field's length. False: the field is not patchable.
[[nodiscard]] bool pktveil_resolve_field_span(const pktveil_packet_context& packet,
                                              const pktveil_field_view& field, pktveil_range* out);

// True when the field has bytes and [start, start + length) lies in the packet's working bytes.
[[nodiscard]] bool pktveil_field_lies_in_packet(const pktveil_packet_context& packet,
                                                const pktveil_field_view& field);

// Resolves the field's span and, when that gives a length above 0, marks it patched.
void pktveil_mark_span_patched(pktveil_packet_context& packet, const pktveil_field_view& field);

// Generated fields that may still be patched: the run's safe direct Diameter text fields, a few fixed
// RADIUS/HTTP2/X.509/XML/Diameter/NGAP names, and everything under "sip." and "sdp.".
[[nodiscard]] bool pktveil_field_can_patch_generated_span(const pktveil_run_context* run, const char* abbrev);
