// The input's printable texts gathered on a second thread: the thread owns its job (the path, a set of
// its own, a stop flag) and nothing else, and its set joins the run's only after the thread has ended.
#include "mapping/known_text_scan.h"

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

struct pktveil_known_text_scan_job {
    std::string path;
    pktveil_known_text_set set;
    std::atomic<bool> stop{false};
};

namespace {

void run_job(pktveil_known_text_scan_job* job) {
    // Unreadable: skipped, as the inputs' texts only make pseudonyms avoid them.
    (void)pktveil_register_raw_texts_from_file(job->set, job->path.c_str(), &job->stop);
}

void stop_and_join(pktveil_known_text_scan& scan) {
    if (!scan.thread.joinable()) return;
    scan.job->stop.store(true, std::memory_order_relaxed);
    scan.thread.join();
}

}  // namespace

pktveil_known_text_scan::pktveil_known_text_scan() = default;

pktveil_known_text_scan::pktveil_known_text_scan(pktveil_known_text_scan&& other) noexcept
    : job(std::move(other.job)), thread(std::move(other.thread)) {}

pktveil_known_text_scan& pktveil_known_text_scan::operator=(pktveil_known_text_scan&& other) noexcept {
    if (this != &other) {
        stop_and_join(*this);
        job = std::move(other.job);
        thread = std::move(other.thread);
    }
    return *this;
}

pktveil_known_text_scan::~pktveil_known_text_scan() { stop_and_join(*this); }

pktveil_known_text_scan pktveil_known_text_scan_start(const char* path, pktveil_known_text_set into) {
    pktveil_known_text_scan scan;
    scan.job = std::make_unique<pktveil_known_text_scan_job>();
    if (path != nullptr) scan.job->path = path;
    scan.job->set = std::move(into);
    try {
        scan.thread = std::thread(run_job, scan.job.get());
    } catch (const std::system_error&) {
        // No thread to be had: the scan takes its time here, before the packets, as it would alone.
        run_job(scan.job.get());
    }
    return scan;
}

pktveil_known_text_set pktveil_known_text_scan_finish(pktveil_known_text_scan& scan) {
    if (!scan.job) return {};
    if (scan.thread.joinable()) scan.thread.join();
    pktveil_known_text_set set = std::move(scan.job->set);
    scan.job.reset();
    return set;
}

pktveil_known_text_set& pktveil_known_texts_settled(pktveil_known_texts& known) {
    if (known.scan_.job) pktveil_known_text_merge(known.set_, pktveil_known_text_scan_finish(known.scan_));
    return known.set_;
}

void pktveil_known_texts_take_scan(pktveil_known_texts& known, pktveil_known_text_scan&& scan) {
    (void)pktveil_known_texts_settled(known);
    known.scan_ = std::move(scan);
}
