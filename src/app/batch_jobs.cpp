// --batch with several worker processes. Every child's standard error comes through a pipe and only
// this process writes the display: a start line per file, the children's phase lines (relayed with the
// file's number, or folded into one status line on a terminal), and each file's own messages as one
// block when it ends. Captured standard output and failure warnings follow in file order, so that
// without progress the batch prints exactly what one job prints.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/batch.h"
#include "base/run_context.h"

namespace {

constexpr std::string_view kProgressPrefix = "[pktveil] ";
constexpr std::size_t kStatusWidth = 79;   // the status line must not wrap on a common terminal

// What this process knows of one file of the batch.
struct file_state {
    bool running = false;
    bool ended = false;
    int percent = -1;   // of the child's current phase; -1 before its first figure
    pktveil_child_result result;
};

struct batch_display {
    const pktveil_run_context& run;
    const std::vector<pktveil_batch_file>& files;
    std::vector<file_state> states;
    std::size_t ended = 0;
    std::size_t reported = 0;          // files whose output and warning are out, in file order
    unsigned failed = 0;
    std::size_t status_length = 0;     // of the status line on the terminal, 0 when none is drawn
};

bool on_terminal(const batch_display& d) { return d.run.progress && d.run.stderr_is_tty; }

// Clears the status line so that whole lines can be written above it.
void clear_status(batch_display& d) {
    if (d.status_length == 0) {
        return;
    }
    std::fprintf(stderr, "\r%s\r", std::string(d.status_length, ' ').c_str());
    d.status_length = 0;
}

void draw_status(batch_display& d) {
    if (!on_terminal(d)) {
        return;
    }
    const std::size_t total = d.files.size();
    std::size_t sum = d.ended * 100;
    std::string running;
    for (std::size_t k = 0; k < total; ++k) {
        const file_state& s = d.states[k];
        if (!s.running) {
            continue;
        }
        const int percent = s.percent < 0 ? 0 : s.percent;
        sum += static_cast<std::size_t>(percent);
        running += "  #" + std::to_string(k + 1) + " " + std::to_string(percent) + "%";
    }
    char head[96];
    std::snprintf(head, sizeof head, "[pktveil] %-18s %3zu%%  %zu/%zu files", "batch", sum / total, d.ended, total);
    std::string line = head + running;
    if (line.size() > kStatusWidth) {
        line.resize(kStatusWidth);
    }
    const std::size_t previous = d.status_length;
    std::fprintf(stderr, "\r%s", line.c_str());
    if (previous > line.size()) {
        std::fprintf(stderr, "%s", std::string(previous - line.size(), ' ').c_str());
    }
    d.status_length = line.size() < previous ? previous : line.size();
    std::fflush(stderr);
}

// Writes whole lines to standard error above the status line.
void write_lines(batch_display& d, const std::string& text) {
    clear_status(d);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// Percent of a child's phase line ("[pktveil] anonymize 40% (...)", "... started", "... done"), or -1.
int phase_percent(std::string_view rest) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
        return -1;
    }
    std::string_view word = rest.substr(space + 1);
    if (word.starts_with("started")) {
        return 0;
    }
    if (word.starts_with("done")) {
        return 100;
    }
    int value = 0;
    std::size_t digits = 0;
    while (digits < word.size() && digits < 3 && word[digits] >= '0' && word[digits] <= '9') {
        value = value * 10 + (word[digits] - '0');
        ++digits;
    }
    return digits > 0 && digits < word.size() && word[digits] == '%' ? value : -1;
}

// A child's standard error without its phase lines: its summary and error messages.
std::string without_phase_lines(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(0, end);
        if (!line.starts_with(kProgressPrefix)) {
            kept += line;
        }
        text.remove_prefix(end);
    }
    if (!kept.empty() && kept.back() != '\n') {
        kept += '\n';
    }
    return kept;
}

void on_starting(batch_display& d, std::size_t k) {
    d.states[k].running = true;
    if (d.run.progress) {
        const pktveil_batch_file& file = d.files[k];
        write_lines(d, "[pktveil] batch file " + std::to_string(k + 1) + "  " + file.input_path + " -> " +
                           file.output_path + "\n");
        draw_status(d);
    }
}

void on_stderr_line(batch_display& d, std::size_t k, std::string_view line) {
    if (!d.run.progress || !line.starts_with(kProgressPrefix)) {
        return;
    }
    const std::string_view rest = line.substr(kProgressPrefix.size());
    const int percent = phase_percent(rest);
    if (percent >= 0) {
        d.states[k].percent = percent;
    }
    if (on_terminal(d)) {
        draw_status(d);
        return;
    }
    write_lines(d, "[pktveil] batch file " + std::to_string(k + 1) + ": " + std::string(rest) + "\n");
}

// Output and failure warning of every ended file whose predecessors are all reported.
void report_in_order(batch_display& d) {
    bool wrote = false;
    while (d.reported < d.files.size() && d.states[d.reported].ended) {
        const std::size_t k = d.reported++;
        pktveil_child_result& result = d.states[k].result;
        if (!wrote) {
            clear_status(d);
            wrote = true;
        }
        pktveil_print_batch_child_output(d.run, d.files[k], result);
        if (!result.started || !result.succeeded) {
            // With progress the child's messages were shown when it ended, as a shared standard error
            // would have shown them.
            if (d.run.progress) {
                result.stderr_text.clear();
            }
            pktveil_log_batch_child_failure(d.files[k], result);
        }
    }
    if (wrote) {
        draw_status(d);
    }
}

void on_finished(batch_display& d, std::size_t k, pktveil_child_result& result) {
    file_state& state = d.states[k];
    state.running = false;
    state.ended = true;
    ++d.ended;
    const bool ok = result.started && result.succeeded;
    if (!ok) {
        ++d.failed;
    }
    if (d.run.progress) {
        result.stderr_text = without_phase_lines(result.stderr_text);
        write_lines(d, "[pktveil] batch file " + std::to_string(k + 1) + (ok ? " done" : " failed") + "\n" +
                           result.stderr_text);
    }
    state.result = std::move(result);
    report_in_order(d);
    if (d.run.progress) {
        draw_status(d);
    }
}

}  // namespace

unsigned pktveil_run_batch_children(const pktveil_run_context& run, const std::vector<pktveil_batch_file>& files,
                                    const std::vector<pktveil_child_job>& jobs, unsigned parallel) {
    batch_display d{run, files, std::vector<file_state>(files.size())};
    pktveil_child_events events;
    events.starting = [&d](std::size_t k) { on_starting(d, k); };
    events.stderr_line = [&d](std::size_t k, std::string_view line) { on_stderr_line(d, k, line); };
    events.finished = [&d](std::size_t k, pktveil_child_result& result) { on_finished(d, k, result); };
    // Our own buffered output goes first, as before each child of a sequential batch.
    std::fflush(stdout);
    pktveil_run_children(jobs, parallel, !run.progress, events);
    clear_status(d);
    std::fflush(stderr);
    return d.failed;
}
