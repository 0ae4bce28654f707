// Outputs written to temporaries and renamed into place only when the run commits; the signal
// handlers that remove the temporaries of an interrupted run.

#include "platform/atomic_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/engine.h"
#include "platform/files.h"
#include "platform/report.h"

namespace {

// Temporaries the signal handlers remove. Plain pointers into the outputs' own path strings, set
// and cleared with atomic stores so that a handler never sees half an update.
constexpr int kSignalSlots = 64;
std::atomic<const char*> g_pending[kSignalSlots];

extern "C" void remove_temporaries_and_exit(int sig) {
    for (std::atomic<const char*>& slot : g_pending) {
        if (const char* path = slot.load()) ::unlink(path);
    }
    static const char kMessage[] = "pktveil: interrupted; unfinished outputs removed.\n";
    // Nothing more can be done about a failed write to standard error in a signal handler.
    if (::write(STDERR_FILENO, kMessage, sizeof kMessage - 1) < 0) {
    }
    ::_exit(128 + sig);
}

void install_signal_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // nohup stays
        struct sigaction sa {};
        sa.sa_handler = remove_temporaries_and_exit;
        sigfillset(&sa.sa_mask);
        (void)::sigaction(sig, &sa, nullptr);
    }
}

int register_temporary(const char* path) {
    for (int i = 0; i < kSignalSlots; ++i) {
        const char* expected = nullptr;
        if (g_pending[i].compare_exchange_strong(expected, path)) return i;
    }
    return -1;   // more pending outputs than slots: this one is removed by the run, not by a signal
}

void unregister_temporary(pktveil_output& out) {
    if (out.signal_slot >= 0) g_pending[out.signal_slot].store(nullptr);
    out.signal_slot = -1;
}

// Blocks the three signals while files are being renamed into place, so that an interruption
// never leaves half of a run's outputs at their destinations.
class signals_blocked {
  public:
    signals_blocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        (void)::sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_blocked() { (void)::sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

  private:
    sigset_t old_{};
};

mode_t creation_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string resolved_target(const std::string& destination) {
    struct stat st {};
    if (::lstat(destination.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return destination;
    char resolved[PATH_MAX];
    if (::realpath(destination.c_str(), resolved) == nullptr) return destination;   // dangling link
    return resolved;
}

// Closes the output's stream or descriptor; false with *err set when closing reported an error.
bool close_output(pktveil_output& out, int* err) {
    int rc = 0;
    if (out.stream != nullptr) {
        rc = std::fclose(out.stream);
    } else if (out.fd >= 0) {
        rc = ::close(out.fd);
    }
    if (rc != 0 && err != nullptr) *err = errno;
    out.stream = nullptr;
    out.fd = -1;
    return rc == 0;
}

// Flush, fsync (temporaries only: a terminal cannot be synced), mode and close; each step checked.
bool finish_writing(pktveil_output& out, int* err) {
    errno = 0;
    if (out.stream != nullptr && (std::fflush(out.stream) != 0 || std::ferror(out.stream) != 0)) {
        *err = errno != 0 ? errno : EIO;
        return false;
    }
    if (!out.temp_path.empty()) {
        if (::fsync(out.fd) != 0) {
            *err = errno;
            return false;
        }
        struct stat st {};
        const mode_t mode = ::stat(out.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                                ? (st.st_mode & 07777)
                                : creation_mode();
        if (::fchmod(out.fd, mode) != 0) {
            *err = errno;
            return false;
        }
    }
    return close_output(out, err);
}

void discard_one(pktveil_output& out) {
    if (out.done) return;
    (void)close_output(out, nullptr);
    if (!out.temp_path.empty()) ::unlink(out.temp_path.c_str());
    unregister_temporary(out);
    out.done = true;
}

void sync_directory(const std::string& path) {
    const std::string dir = pktveil_path_dirname(path);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        pktveil_log_warning("pktveil: could not sync directory %s: %s", dir.c_str(), std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
}

// One rename of the commit, with what it needs to be undone.
struct placed {
    pktveil_output* out;
    std::string backup;   // hard link to the file the rename replaced; empty when there was none
    bool replaced_existing;
};

void undo(std::vector<placed>& done_so_far) {
    for (auto it = done_so_far.rbegin(); it != done_so_far.rend(); ++it) {
        if (!it->backup.empty()) {
            ::rename(it->backup.c_str(), it->out->target.c_str());
        } else if (!it->replaced_existing) {
            ::unlink(it->out->target.c_str());
        }
        // An earlier file that could not be linked aside stays replaced by a complete new one.
    }
}

}  // namespace

pktveil_output_set::~pktveil_output_set() { pktveil_output_discard_all(*this); }

pktveil_output* pktveil_output_begin(pktveil_output_set& set, const std::string& destination, const char* tag,
                                     int* err) {
    install_signal_handlers();
    auto out = std::make_unique<pktveil_output>();
    out->destination = destination;
    out->target = resolved_target(destination);
    struct stat st {};
    if (::stat(out->target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            *err = EISDIR;
            return nullptr;
        }
        // A device or a pipe: written in place, there is nothing to rename over it.
        out->fd = ::open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
        if (out->fd < 0) {
            *err = errno;
            return nullptr;
        }
    } else {
        // Appended piece by piece: GCC 12 at -O2 sees an overlapping copy in `"." + std::string` (a false
        // -Wrestrict that breaks the Release build).
        std::string leaf = ".";
        leaf += pktveil_path_basename(out->target);
        leaf += '.';
        leaf += tag;
        leaf += "-XXXXXX";
        std::string name = pktveil_path_join(pktveil_path_dirname(out->target), leaf);
        out->fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (out->fd < 0) {
            *err = errno;
            return nullptr;
        }
        out->temp_path = std::move(name);
        out->signal_slot = register_temporary(out->temp_path.c_str());
    }
    set.outputs.push_back(std::move(out));
    return set.outputs.back().get();
}

std::FILE* pktveil_output_stream(pktveil_output& out) {
    if (out.stream == nullptr && out.fd >= 0) out.stream = ::fdopen(out.fd, "wb");
    return out.stream;
}

int pktveil_output_dup_fd(const pktveil_output& out) { return ::fcntl(out.fd, F_DUPFD_CLOEXEC, 0); }

const std::string& pktveil_output_temp_path(const pktveil_output& out) {
    return out.temp_path.empty() ? out.target : out.temp_path;
}

void pktveil_output_discard(pktveil_output_set& set, pktveil_output* out) {
    (void)set;
    if (out != nullptr) discard_one(*out);
}

bool pktveil_output_commit_all(pktveil_output_set& set) {
    for (const std::unique_ptr<pktveil_output>& out : set.outputs) {
        if (out->done) continue;
        int err = 0;
        if (!finish_writing(*out, &err)) {
            pktveil_report_write_failure(out->destination.c_str(), err);
            pktveil_output_discard_all(set);
            return false;
        }
    }
    signals_blocked blocked;
    std::vector<placed> renamed;
    for (const std::unique_ptr<pktveil_output>& out : set.outputs) {
        if (out->done) continue;
        if (out->temp_path.empty()) {   // written in place
            out->done = true;
            continue;
        }
        placed p{out.get(), {}, pktveil_output_regular_file_exists(out->target)};
        if (p.replaced_existing) {
            std::string backup = out->temp_path + ".old";
            if (::link(out->target.c_str(), backup.c_str()) == 0) p.backup = std::move(backup);
        }
        if (::rename(out->temp_path.c_str(), out->target.c_str()) != 0) {
            const int err = errno;
            if (!p.backup.empty()) ::unlink(p.backup.c_str());
            pktveil_report_rename_failure(out->temp_path.c_str(), out->destination.c_str(), err);
            undo(renamed);
            for (const placed& q : renamed) {
                if (!q.backup.empty()) ::unlink(q.backup.c_str());
            }
            pktveil_output_discard_all(set);
            return false;
        }
        unregister_temporary(*out);
        out->done = true;
        renamed.push_back(std::move(p));
    }
    std::set<std::string> synced;
    for (const placed& p : renamed) {
        if (!p.backup.empty()) ::unlink(p.backup.c_str());
        if (synced.insert(pktveil_path_dirname(p.out->target)).second) sync_directory(p.out->target);
    }
    return true;
}

void pktveil_output_discard_all(pktveil_output_set& set) {
    for (const std::unique_ptr<pktveil_output>& out : set.outputs) discard_one(*out);
}

std::string pktveil_output_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return "inode:" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    // Not there yet: the same name in the same (resolved) directory is the same file to be.
    const std::string dir = pktveil_path_dirname(path);
    char resolved[PATH_MAX];
    const std::string base = ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved)
                                                                         : pktveil_path_canonical(dir);
    return "path:" + pktveil_path_join(base, pktveil_path_basename(path));
}

bool pktveil_output_regular_file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int pktveil_output_pending_temporaries() {
    int n = 0;
    for (const std::atomic<const char*>& slot : g_pending) n += slot.load() != nullptr ? 1 : 0;
    return n;
}
