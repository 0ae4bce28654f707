// Phase progress on standard error; the packet loop calls the update once per packet, so it formats
// nothing unless a line is actually written.
#include "app/progress.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "base/run_context.h"

namespace {

// Microseconds between refreshes while the same packet is reported again at an unchanged
// percentage.
constexpr std::int64_t kSameFrameRefreshUs = 1000000;
// Microseconds between refreshes when packets advance but the percentage does not, so at most five
// such redraws a second.
constexpr std::int64_t kMinRedrawUs = 200000;
// A rate taken over the first moments would swing wildly, so rate and ETA are left out until half
// a second has passed.
constexpr std::int64_t kRateAfterUs = 500000;

// Returns microseconds from the clock set in the state, or else from the steady clock, which does
// not jump when the system time is changed. The values are good for differences, not as dates.
std::int64_t now_us(const pktveil_progress_state& state) {
    if (state.clock != nullptr) {
        return state.clock();
    }
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

std::FILE* out_stream(const pktveil_progress_state& state) {
    return state.stream != nullptr ? state.stream : stderr;
}

// Uses the packet total when it is known, then the byte total, and gives 0 when neither is. Both
// inputs are capped at their total, so the result stays within 0 to 100. Packet 50 of 200 gives 50
// * 100 / 200 = 25.
int percent_of(const pktveil_progress_state& state, std::uint32_t packet, std::uint64_t position) {
    if (state.total_packets > 0) {
        // The 64-bit type matters: a 32-bit packet count times 100 could overflow.
        std::uint64_t n = std::min(packet, state.total_packets);
        return static_cast<int>(n * 100 / state.total_packets);
    }
    if (state.total_bytes > 0) {
        std::uint64_t b = std::min(position, state.total_bytes);
        // Multiplying first is exact but overflows for huge totals; those divide the total by 100
        // first, which also cannot be zero at that size.
        if (state.total_bytes <= UINT64_MAX / 100) {
            return static_cast<int>(b * 100 / state.total_bytes);
        }
        return static_cast<int>(b / (state.total_bytes / 100));
    }
    return 0;
}

// Writes `line` after a carriage return, blanking what is left of a longer previous line.
void redraw(pktveil_progress_state& state, std::FILE* out, const char* line, std::size_t length) {
    std::fputc('\r', out);
    std::fwrite(line, 1, length, out);
    // If the previous line had 60 characters and this one has 52, eight blanks wipe out the old
    // tail.
    for (std::size_t i = length; i < state.last_line_length; ++i) {
        std::fputc(' ', out);
    }
    state.last_line_length = length;
}

// snprintf returns the length the full text would have had, not what was stored. A result of 300
// for a 256-byte buffer becomes 255, leaving out the terminator, and an error gives 0, so redraw
// never reads past the buffer.
std::size_t clamp_length(int written, std::size_t capacity) {
    if (written < 0) {
        return 0;
    }
    return std::min(static_cast<std::size_t>(written), capacity - 1);
}

}  // namespace

// Rounds up to whole seconds and adds hours from 3600 on: 61,200,000 us becomes 62 s and "01:02",
// while 3725 s becomes "1:02:05".
std::string pktveil_progress_format_eta(double remaining_us) {
    // Written as a negation so that NaN, for which every comparison is false, also gives "00:00".
    if (!(remaining_us > 0.0)) {
        return "00:00";
    }
    double whole = std::ceil(remaining_us / 1000000.0);
    unsigned long seconds = whole >= 1e18 ? 999999999999UL : static_cast<unsigned long>(whole);
    char text[64];
    if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%02lu:%02lu", seconds / 60, seconds % 60);
    } else {
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", seconds / 3600, (seconds / 60) % 60,
                      seconds % 60);
    }
    return text;
}

// Starts a phase by resetting all per-phase counters, while the configured stream and clock stay
// as they are. A null phase name becomes an empty one.
void pktveil_progress_begin(pktveil_run_context& run, const char* phase, std::uint64_t total_bytes,
                            std::uint32_t total_packets) {
    if (!run.progress) {
        return;
    }
    pktveil_progress_state& state = *run.progress_state;
    std::FILE* out = out_stream(state);
    // The previous phase may have left a terminal line without a newline; ending it here keeps the
    // new phase from drawing over it.
    if (state.line_open) {
        std::fputc('\n', out);
        state.line_open = false;
    }
    state.active = true;
    state.phase = phase != nullptr ? phase : "";
    state.total_bytes = total_bytes;
    state.total_packets = total_packets;
    state.started_at = now_us(state);
    // Zero means that no update has been accepted yet, which switches off both throttles for the
    // first one.
    state.last_update_at = 0;
    // No real percentage equals -1, so the first update counts as a change and is shown even at
    // 0%.
    state.last_percent = -1;
    state.last_packet = 0;
    state.last_line_length = 0;
    if (!run.stderr_is_tty) {
        std::fprintf(out, "[pktveil] %s started\n", state.phase.c_str());
        std::fflush(out);
    }
}

void pktveil_progress_update(pktveil_run_context& run, std::uint32_t packet_number,
                             std::uint64_t byte_position) {
    if (!run.progress || !run.progress_state->active) {
        return;
    }
    pktveil_progress_state& state = *run.progress_state;
    const int percent = percent_of(state, packet_number, byte_position);
    // Off a terminal an unchanged percentage prints nothing whatever the throttle decides, so the
    // clock (a system call on some hosts) is not read for it.
    if (!run.stderr_is_tty && percent == state.last_percent) {
        return;
    }
    const std::int64_t now = now_us(state);
    // Falls back to 0 if the clock has not moved past the start, which in turn suppresses rate and
    // ETA.
    const std::int64_t elapsed =
        (state.started_at > 0 && state.started_at < now) ? now - state.started_at : 0;
    const std::int64_t since_update = now - state.last_update_at;

    // A changed percentage skips both throttles. Updates that return here leave the recorded time
    // alone, so the intervals run from the last accepted update.
    if (percent == state.last_percent) {
        if (packet_number == state.last_packet && state.last_update_at != 0 &&
            since_update < kSameFrameRefreshUs) {
            return;
        }
        // Packet 0 and 100% are exempt from this shorter limit.
        if (state.last_update_at != 0 && percent <= 99 && packet_number != 0 &&
            since_update < kMinRedrawUs) {
            return;
        }
    }

    // Off a terminal only decades are written; everything else just records the update.
    const bool decade = percent != state.last_percent && percent % 10 == 0;
    if (run.stderr_is_tty || decade) {
        std::FILE* out = out_stream(state);
        char packet_text[64];
        if (state.total_packets > 0) {
            std::snprintf(packet_text, sizeof packet_text, "packet %" PRIu32 "/%" PRIu32, packet_number,
                          state.total_packets);
        } else {
            std::snprintf(packet_text, sizeof packet_text, "packet %" PRIu32, packet_number);
        }
        bool have_rate = false;
        bool have_eta = false;
        char rate_text[64] = "";
        std::string eta;
        if (elapsed >= kRateAfterUs && packet_number != 0) {
            // This is the average since the phase began, not a momentary speed: 5000 packets in
            // 2,000,000 us give 2500.0 pkt/s.
            const double rate = static_cast<double>(packet_number) * 1000000.0 / static_cast<double>(elapsed);
            std::snprintf(rate_text, sizeof rate_text, "%.1f pkt/s", rate);
            have_rate = true;
            if (state.total_packets > packet_number && rate > 0.0) {
                // With 5000 packets left at 2500 pkt/s this passes 2,000,000 us, shown as "00:02".
                eta = pktveil_progress_format_eta(
                    static_cast<double>(state.total_packets - packet_number) * 1000000.0 / rate);
                have_eta = true;
            } else if (percent >= 1 && percent <= 99) {
                // Without a packet total, the time is projected from the percentage: 30 s spent at
                // 25% means 120 s in all, so 90 s remain and "01:30" is shown. The lower bound of
                // 1 also prevents a division by zero.
                eta = pktveil_progress_format_eta(
                    static_cast<double>(elapsed * 100 / percent - elapsed));
                have_eta = true;
            }
        }
        const char* phase = state.phase.c_str();
        if (run.stderr_is_tty) {
            char line[256];
            int written;
            if (have_eta) {
                written = std::snprintf(line, sizeof line, "[pktveil] %-18s %3d%%  %-16s  %9s  eta %s", phase,
                                        percent, packet_text, rate_text, eta.c_str());
            } else if (have_rate) {
                written = std::snprintf(line, sizeof line, "[pktveil] %-18s %3d%%  %-16s  %9s", phase, percent,
                                        packet_text, rate_text);
            } else {
                written = std::snprintf(line, sizeof line, "[pktveil] %-18s %3d%%  %s", phase, percent,
                                        packet_text);
            }
            redraw(state, out, line, clamp_length(written, sizeof line));
            // The line has no newline yet; the next begin or the finish has to end it.
            state.line_open = true;
        } else if (have_eta) {
            std::fprintf(out, "[pktveil] %s %d%% (%s, %s, eta %s)\n", phase, percent, packet_text, rate_text,
                         eta.c_str());
        } else if (have_rate) {
            std::fprintf(out, "[pktveil] %s %d%% (%s, %s)\n", phase, percent, packet_text, rate_text);
        } else {
            std::fprintf(out, "[pktveil] %s %d%% (%s)\n", phase, percent, packet_text);
        }
        std::fflush(out);
    }
    // Recorded even when nothing was written, so that off a terminal the next packet at the same
    // percentage returns before the clock is read.
    state.last_percent = percent;
    state.last_packet = packet_number;
    state.last_update_at = now;
}

// Ends the active phase with a closing line; a second call finds the state inactive and does
// nothing.
void pktveil_progress_finish(pktveil_run_context& run, const char* status_text) {
    if (!run.progress || !run.progress_state->active) {
        return;
    }
    pktveil_progress_state& state = *run.progress_state;
    std::FILE* out = out_stream(state);
    const char* status = status_text != nullptr ? status_text : "";
    if (run.stderr_is_tty) {
        char line[128];
        int written = std::snprintf(line, sizeof line, "[pktveil] %-18s 100%%  %s", state.phase.c_str(), status);
        // Going through redraw blanks out the rest of a longer update line before the newline
        // makes the result permanent.
        redraw(state, out, line, clamp_length(written, sizeof line));
        std::fputc('\n', out);
    } else if (status[0] == '\0') {
        std::fprintf(out, "[pktveil] %s done\n", state.phase.c_str());
    } else {
        std::fprintf(out, "[pktveil] %s done: %s\n", state.phase.c_str(), status);
    }
    std::fflush(out);
    // The stream and clock are settings rather than phase data, so they are carried across the
    // reset. Everything else returns to its defaults, and updates are ignored until the next
    // begin.
    std::FILE* stream = state.stream;
    std::int64_t (*clock)() = state.clock;
    state = pktveil_progress_state{};
    state.stream = stream;
    state.clock = clock;
}
