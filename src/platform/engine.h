#pragma once
// Process start-up and shut-down of the capture-file library and the dissection engine, the
// command-line error reporter, help and version texts, warnings in the log domain "Main", field ids,
// and a small dissector for raw byte arrays (unit tests of other modules).

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Opaque handles of the dissection engine, handed to platform/field_tree.h.
struct epan_dissect;   // one dissection context with its protocol tree
struct _proto_node;    // a protocol tree node (the tree root is one)
struct tvbuff;         // a data source

inline constexpr int PKTVEIL_EXIT_ENGINE_FAILED = 8;

// Version of the tool, as printed by the help header and the version text.
const char* pktveil_version_string();

// Starts the libraries in their required order: logging (log options read from a copy of argv; an
// invalid one ends the process with status 1), process policies, configuration, report routines,
// the capture-file library, the engine, its settings, no name resolution, reassembly forced on,
// timestamp settings. Returns 0, or PKTVEIL_EXIT_ENGINE_FAILED after cleaning up what had started.
[[nodiscard]] int pktveil_engine_start(int argc, char** argv);
// pktveil_engine_start in two halves, so that the command line can be read in between: logging and
// process policies (cheap), then everything from the configuration on (the engine's slow start-up).
[[nodiscard]] int pktveil_engine_prepare(int argc, char** argv);
[[nodiscard]] int pktveil_engine_load(int argc, char** argv);

// True between a successful pktveil_engine_start and pktveil_engine_stop.
bool pktveil_engine_started();

// Shuts the engine and the capture-file library down; every session, reader and writer must be gone.
void pktveil_engine_stop();

// Command-line error reporter: writes the message and a line feed to standard error, prefixed with
// "pktveil: " unless the message already starts with it.
void pktveil_cmdarg_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void pktveil_vcmdarg_err(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
// Continuation line of an error: the message and a line feed, no prefix.
void pktveil_cmdarg_err_cont(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Help header: "Pktveil <version> (...)" and the description, one line each.
void pktveil_show_help_header(std::FILE* out, const char* description);
// Full version text: version line, compile-time and run-time information.
std::string pktveil_version_text();
// Prints pktveil_version_text() to standard output.
void pktveil_show_version();

// Logs a warning in the log domain "Main".
void pktveil_log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// On: the engine dissects each packet on its own, without TCP sequence analysis and without
// reassembling TCP streams, IP datagrams or SCTP messages; off: the preferences as they were. For passes
// that only ask whether each packet still dissects; set it only while no dissection session exists.
void pktveil_engine_set_packet_by_packet(bool on);

// Registered id of a field abbreviation; at least 1 when registered, otherwise -1 (or 0).
int pktveil_field_id(const char* abbrev);
// True when id names a registered field (id >= 1).
inline bool pktveil_field_id_registered(int id) { return id >= 1; }
// Marks a field as referenced so the tree keeps it, and its parent protocol as indirectly referenced
// unless that is referenced already. Unknown ids are ignored.
void pktveil_mark_field_referenced(int id);

// g_str_hash of a NUL-terminated string.
std::uint32_t pktveil_str_hash(const char* text);
// g_utf8_validate over the whole text (embedded NUL bytes make it invalid).
[[nodiscard]] bool pktveil_utf8_valid(std::string_view text);
// True when the engine's table of IANA private enterprise numbers names `number`.
[[nodiscard]] bool pktveil_enterprise_number_registered(std::uint32_t number);
// g_ascii_strtoull: sets errno as that function does; the caller clears errno first.
std::uint64_t pktveil_ascii_strtoull(const char* text, char** end, unsigned base);

// ---- Raw byte-array dissection (unit tests) ----

enum class pktveil_link_type { ethernet, raw_ip };

struct pktveil_scratch_dissector;
struct pktveil_scratch_dissector_deleter {
    void operator()(pktveil_scratch_dissector* d) const;
};
using pktveil_scratch_dissector_ptr = std::unique_ptr<pktveil_scratch_dissector, pktveil_scratch_dissector_deleter>;

// A dissection session of its own over packets handed in as byte arrays of one link type; frames are
// numbered from 1 and share conversation state (reassembly works across calls). Needs a started engine.
pktveil_scratch_dissector_ptr pktveil_scratch_dissector_new(pktveil_link_type link);

// Dissects the next frame with a visible tree that keeps the primed ids; the previous tree is dropped.
// The bytes are copied and stay readable (and patchable) through pktveil_scratch_bytes.
[[nodiscard]] bool pktveil_scratch_dissect(pktveil_scratch_dissector& d, std::span<const std::uint8_t> bytes,
                                           std::span<const int> prime_ids = {});

// Dissection context of the last frame (null before the first).
epan_dissect* pktveil_scratch_dissection(pktveil_scratch_dissector& d);
// Root of the last frame's protocol tree (null if none).
_proto_node* pktveil_scratch_tree(pktveil_scratch_dissector& d);
// Top-level data source (the frame's bytes) of the last frame.
tvbuff* pktveil_scratch_frame_tvb(pktveil_scratch_dissector& d);
// The last frame's bytes as dissected (the copy the tree points into).
std::span<std::uint8_t> pktveil_scratch_bytes(pktveil_scratch_dissector& d);
// Frame number of the last frame (0 before the first).
std::uint32_t pktveil_scratch_frame_number(const pktveil_scratch_dissector& d);

// Root of a dissection's protocol tree and its top-level data source (null when absent).
_proto_node* pktveil_dissection_tree(epan_dissect* edt);
tvbuff* pktveil_dissection_frame_tvb(epan_dissect* edt);
