#pragma once
// Input reader, dissection session and context of the current file, with the frame data the engine
// needs between packets (reference, previous dissected and previous captured frames).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/capture.h"
#include "platform/engine.h"

// Dissection session, context and frame-data slots; defined in session.cpp.
struct pktveil_dissection_state;
struct pktveil_dissection_state_deleter {
    void operator()(pktveil_dissection_state* state) const;
};

struct pktveil_platform_session {
    pktveil_reader_ptr reader;   // input_capture; outlives the dissection state below
    int file_type = -1;          // file type of the input
    int snapshot_length = 0;     // snapshot length of the input
    // Declared after the reader so that it is destroyed first: the engine session reads the
    // reader's interface descriptions.
    std::unique_ptr<pktveil_dissection_state, pktveil_dissection_state_deleter> dissection;
};

// Opens the input and records its file type and snapshot length; on failure the library's error code
// (or a system errno) and text, for pktveil_report_cfile_open_failure.
[[nodiscard]] bool pktveil_session_open_input(pktveil_platform_session& session, const char* path, int& err,
                                              std::string& err_info);

// Creates the engine session over the open input with the tool's packet provider. False on failure.
[[nodiscard]] bool pktveil_session_new_epan(pktveil_platform_session& session);
// Creates the dissection context with a protocol tree; needs the engine session. A visible tree keeps
// every item with its true hidden/generated flags; without it only primed items are built (faster).
[[nodiscard]] bool pktveil_session_new_dissection(pktveil_platform_session& session, bool visible_tree = true);
// Frees the dissection context and engine session (the reader stays open).
void pktveil_session_free_dissection(pktveil_platform_session& session);

// The fields the trees of the following dissections keep (primed ids; empty for none), until the next
// call or the end of the dissection context. Set once for a file's frames, not compared per frame.
void pktveil_session_prime(pktveil_platform_session& session, std::span<const int> prime_ids);
// Dissects packet record rec as frame frame_number: frame data from the record, its data offset and
// cum_bytes; the tree keeps the primed ids. The record's block is held aside during dissection (the
// engine drops the record's reference) and handed back by pktveil_session_reset. The record must stay
// alive and unchanged in size until the reset. False when no dissection context exists or rec is no
// packet.
[[nodiscard]] bool pktveil_session_dissect(pktveil_platform_session& session, pktveil_record& rec,
                                           std::uint32_t frame_number, std::int64_t data_offset,
                                           std::uint32_t cum_bytes);
// Drops the tree (and the frame's data sources) and puts the record's block back into the record.
void pktveil_session_reset(pktveil_platform_session& session);
// After the reset: completes the frame data (cum_bytes grows by the frame's length) and keeps it as
// the previous dissected and captured frame.
void pktveil_session_after_dissect(pktveil_platform_session& session, std::uint32_t& cum_bytes);

// Called with the tree of a frame dissected aside; the tree exists only during the call.
using pktveil_aside_visit_fn = void (*)(epan_dissect* edt, void* ctx);

// Dissects rec as frame frame_number of a second sequence of frames on the session's engine session:
// its own dissection context with a visible tree, and frame times (reference and previous frame,
// cumulative bytes) of its own, so that it reads like a file of its own while the session's own frames
// keep theirs. Calls fn with the tree, then drops it. False without an engine session, for a record
// that is no packet, or when the context cannot be created.
[[nodiscard]] bool pktveil_session_dissect_aside(pktveil_platform_session& session, pktveil_record& rec,
                                                 std::uint32_t frame_number, pktveil_aside_visit_fn fn, void* ctx);

// Passes over a packet record without dissecting it: its frame data becomes the previous captured
// frame, as it would after a dissection, so that the next frame dissected finds its predecessor's time.
void pktveil_session_skip_frame(pktveil_platform_session& session, pktveil_record& rec, std::uint32_t frame_number,
                                std::int64_t data_offset, std::uint32_t& cum_bytes);

// The dissection context of the current frame (null outside dissect..reset).
epan_dissect* pktveil_session_dissection(pktveil_platform_session& session);
// Root of the current frame's tree and its top-level data source (null outside dissect..reset).
_proto_node* pktveil_session_tree(pktveil_platform_session& session);
tvbuff* pktveil_session_frame_tvb(pktveil_platform_session& session);
