#pragma once
// Phase-aware progress display on standard error: one redrawn status line on a terminal, otherwise a
// start line, a line at every tenth percent and an end line.

#include <cstdint>
#include <cstdio>
#include <string>

struct pktveil_run_context;

// Progress of the phase in hand; cleared by pktveil_progress_finish. Times are monotonic microseconds.
struct pktveil_progress_state {
    bool line_open = false;          // a status line without line feed is on the terminal
    bool active = false;             // a phase is running; `phase` names it
    std::string phase;
    std::uint64_t total_bytes = 0;   // 0 = unknown
    std::uint32_t total_packets = 0; // 0 = unknown
    std::int64_t started_at = 0;
    int last_percent = -1;
    std::uint32_t last_packet = 0;
    std::int64_t last_update_at = 0; // 0 = never
    std::size_t last_line_length = 0;

    std::FILE* stream = nullptr;          // standard error unless redirected (tests)
    std::int64_t (*clock)() = nullptr;    // the monotonic clock unless replaced (tests)
};

// Starts a phase ("anonymize", "force-rewrite", "validate", "verify-leaks"); totals of 0 are unknown.
void pktveil_progress_begin(pktveil_run_context& run, const char* phase, std::uint64_t total_bytes,
                            std::uint32_t total_packets);

// Reports reaching packet `packet_number` at input byte position `byte_position`; throttled, cheap
// when nothing is printed.
void pktveil_progress_update(pktveil_run_context& run, std::uint32_t packet_number,
                             std::uint64_t byte_position);

// Ends the active phase with a status text ("done", "stopped"); nothing when no phase is active.
void pktveil_progress_finish(pktveil_run_context& run, const char* status_text);

// Remaining time as shown after "eta": "00:00" for 0 or less, "MM:SS" below an hour, else "H:MM:SS";
// whole seconds rounded up.
std::string pktveil_progress_format_eta(double remaining_us);
