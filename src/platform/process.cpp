// Child processes through GLib's spawning: argument vector only, never a shell.
#include "platform/process.h"

#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

// Spawns child processes in two ways. A single run blocks in g_spawn_sync and gets its output back
// whole. A run of many jobs keeps a list of running children and loops on the calling thread:
// start what may start, poll the pipes, append what arrived to the child's result and pass on
// complete lines, then reap children whose pipes are closed. Both ways turn the wait status into a
// result through take_wait_status.
struct gfree_deleter {
    void operator()(gchar* p) const { g_free(p); }
};
using gstring_ptr = std::unique_ptr<gchar, gfree_deleter>;

// unique_ptr skips its deleter for a null pointer, so g_error_free runs only when a GLib call
// really set an error.
struct gerror_deleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using gerror_ptr = std::unique_ptr<GError, gerror_deleter>;

// The argument vector as GLib takes it; points into `argv`.
std::vector<gchar*> spawn_arguments(const std::vector<std::string>& argv) {
    std::vector<gchar*> args;
    // The extra slot is for the null pointer that ends the vector.
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        // The cast only satisfies GLib's parameter type. The pointers hold only while the strings
        // in argv live unchanged, so argv must outlast the spawn call.
        args.push_back(const_cast<gchar*>(arg.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

// Fills `succeeded` and `error_text` from a wait status.
void take_wait_status(pktveil_child_result& result, gint wait_status) {
    GError* exit_error = nullptr;
    result.succeeded = g_spawn_check_wait_status(wait_status, &exit_error);
    // Ownership is taken after the call because the call sets the pointer; the message is copied
    // before the owner frees it.
    gerror_ptr exit_owner(exit_error);
    if (exit_owner) {
        result.error_text = exit_owner->message;
    }
}

// A child of pktveil_run_children while it runs.
struct running_child {
    std::size_t index = 0;
    GPid pid = 0;
    // -1 means closed or never opened. A child with both descriptors at -1 is due for reaping;
    // without stdout capture, out_fd is -1 from the start.
    int out_fd = -1;
    int err_fd = -1;
    std::size_t line_start = 0;   // where the next unfinished line of stderr_text begins
    pktveil_child_result result;
};

// Resetting the descriptor to -1 makes a repeated call harmless and tells the main loop that this
// stream has ended.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Hands the complete lines of standard error received so far to the callback.
void deliver_lines(running_child& child, const pktveil_child_events& events, bool at_end) {
    const std::string& text = child.result.stderr_text;
    while (child.line_start < text.size()) {
        // With "ab\ncd" and line_start 0, the feed is at 2: "ab" is delivered and line_start
        // becomes 3. "cd" then stays back until its feed arrives or at_end is set.
        const std::size_t end = text.find('\n', child.line_start);
        if (end == std::string::npos && !at_end) {
            return;
        }
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        if (events.stderr_line) {
            // The view points into stderr_text, which a later read may reallocate, so a callback
            // that keeps the line must copy it.
            events.stderr_line(child.index, std::string_view(text).substr(child.line_start, stop - child.line_start));
        }
        child.line_start = end == std::string::npos ? text.size() : end + 1;
    }
}

// Reads what is available on `fd` into `sink`; closes it at the end of the stream or on an error.
void drain(int& fd, std::string& sink) {
    char buffer[65536];
    // One read per wake-up keeps a talkative child from holding up the others; poll reports
    // whatever is left over again.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
    }
}

bool start_child(const pktveil_child_job& job, bool capture_stdout, running_child& child) {
    std::vector<gchar*> args = spawn_arguments(job.argv);
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would reap the child itself and finish_child could
    // not fetch its status with waitpid.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                          (capture_stdout ? G_SPAWN_DEFAULT : G_SPAWN_STDOUT_TO_DEV_NULL));
    GError* spawn_error = nullptr;
    const gboolean spawned = g_spawn_async_with_pipes(
        job.working_dir.empty() ? nullptr : job.working_dir.c_str(), args.data(), nullptr, flags, nullptr, nullptr,
        &child.pid, nullptr, capture_stdout ? &child.out_fd : nullptr, &child.err_fd, &spawn_error);
    gerror_ptr spawn_owner(spawn_error);
    if (!spawned) {
        child.result.error_text = spawn_owner ? spawn_owner->message : "could not start the child process";
        return false;
    }
    child.result.started = true;
    return true;
}

// Reaps a child whose pipes are closed.
void finish_child(running_child& child, const pktveil_child_events& events) {
    gint wait_status = 0;
    pid_t waited = -1;
    // A signal can interrupt the wait, so it is repeated. It blocks until the child exits, even if
    // the child closed its pipes earlier.
    do {
        waited = ::waitpid(child.pid, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    g_spawn_close_pid(child.pid);
    if (waited < 0) {
        child.result.error_text = "could not wait for the child process";
    } else {
        take_wait_status(child.result, wait_status);
    }
    // No more text can arrive now, so an unterminated last line goes out before the finished
    // callback.
    deliver_lines(child, events, true);
    if (events.finished) {
        events.finished(child.index, child.result);
    }
}

// Waits until a running child has output or its pipes close, and reads what arrived.
void poll_children(std::vector<running_child>& running, const pktveil_child_events& events) {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, bool>> owners;   // child, is standard error
    for (std::size_t k = 0; k < running.size(); ++k) {
        if (running[k].out_fd >= 0) {
            fds.push_back({running[k].out_fd, POLLIN, 0});
            owners.emplace_back(k, false);
        }
        if (running[k].err_fd >= 0) {
            fds.push_back({running[k].err_fd, POLLIN, 0});
            owners.emplace_back(k, true);
        }
    }
    // This happens when no child is running, for instance after every start in this round failed.
    // Polling nothing without a timeout could block for good.
    if (fds.empty()) {
        return;
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) {
            return;
        }
        // Reading is impossible: closing the pipes makes the children end instead of blocking on them.
        for (running_child& child : running) {
            close_fd(child.out_fd);
            close_fd(child.err_fd);
        }
        return;
    }
    for (std::size_t k = 0; k < fds.size(); ++k) {
        // Hang-ups and errors also show up in revents although only POLLIN was asked for; the read
        // then meets the end of the stream and closes the descriptor.
        if (fds[k].revents == 0) {
            continue;
        }
        running_child& child = running[owners[k].first];
        if (owners[k].second) {
            drain(child.err_fd, child.result.stderr_text);
            deliver_lines(child, events, false);
        } else {
            drain(child.out_fd, child.result.stdout_text);
        }
    }
}

}  // namespace

pktveil_child_result pktveil_run_child(const std::vector<std::string>& argv, const std::string& working_dir,
                                       bool capture) {
    pktveil_child_result result;
    if (argv.empty()) {
        result.error_text = "empty argument list";
        return result;
    }
    std::vector<gchar*> args = spawn_arguments(argv);
    auto flags = static_cast<GSpawnFlags>(capture ? G_SPAWN_DEFAULT : G_SPAWN_STDOUT_TO_DEV_NULL);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* spawn_error = nullptr;
    gboolean spawned = g_spawn_sync(working_dir.empty() ? nullptr : working_dir.c_str(), args.data(), nullptr,
                                    flags, nullptr, nullptr, capture ? &out : nullptr,
                                    capture ? &err : nullptr, &wait_status, &spawn_error);
    gstring_ptr out_owner(out);
    gstring_ptr err_owner(err);
    gerror_ptr spawn_owner(spawn_error);
    if (!spawned) {
        result.error_text = spawn_owner ? spawn_owner->message : "could not start the child process";
        return result;
    }
    result.started = true;
    if (out_owner) {
        result.stdout_text = out_owner.get();
    }
    if (err_owner) {
        result.stderr_text = err_owner.get();
    }
    take_wait_status(result, wait_status);
    return result;
}

unsigned pktveil_processor_count() {
    const guint count = g_get_num_processors();
    return count == 0 ? 1 : count;
}

void pktveil_run_children(const std::vector<pktveil_child_job>& jobs, unsigned parallel, bool capture_stdout,
                          const pktveil_child_events& events) {
    if (parallel == 0) {
        parallel = 1;
    }
    std::vector<running_child> running;
    std::vector<bool> ended(jobs.size(), false);
    std::size_t next = 0;
    // The job `after` names started earlier, so it is running or has ended: the wait always ends.
    const auto may_start = [&jobs, &ended](std::size_t k) {
        const std::size_t after = jobs[k].after;
        // PKTVEIL_NO_JOB is the largest size_t, so it passes the first test. For job 2 with after
        // = 0, 0 >= 2 is false and ended[0] decides.
        return after >= k || ended[after];
    };
    while (next < jobs.size() || !running.empty()) {
        // Only the job at next is tested, so a waiting job holds back all jobs behind it even when
        // there is room for more children.
        while (running.size() < parallel && next < jobs.size() && may_start(next)) {
            running_child child;
            child.index = next;
            if (events.starting) {
                events.starting(next);
            }
            const bool started = start_child(jobs[next], capture_stdout, child);
            ++next;
            if (!started) {
                // A job that could not start counts as ended; otherwise a job waiting for it would
                // never start and the outer loop would not finish.
                ended[child.index] = true;
                if (events.finished) {
                    events.finished(child.index, child.result);
                }
                continue;
            }
            running.push_back(std::move(child));
        }
        poll_children(running, events);
        // k advances only when nothing was erased, since erasing moves the following child into
        // position k.
        for (std::size_t k = 0; k < running.size();) {
            if (running[k].out_fd < 0 && running[k].err_fd < 0) {
                ended[running[k].index] = true;
                finish_child(running[k], events);
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
    }
}
