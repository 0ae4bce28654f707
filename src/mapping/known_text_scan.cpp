// The input's printable texts gathered on a second thread: the thread owns its job (the path, a set of
// its own, a stop flag) and nothing else, and its set joins the run's only after the thread has ended.
// A regular file is scanned piece by piece; once the set has taken to its filter (bits set in any order
// give the same filter) the run's thread, when it has to wait for the set, scans pieces as well, and
// both add their texts in batches under the job's lock.
#include "mapping/known_text_scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_chunks.h"

struct pktveil_known_text_scan_job {
    std::string path;
    pktveil_known_text_set set;
    std::atomic<bool> stop{false};
    std::size_t piece_bytes = PKTVEIL_KNOWN_TEXT_SCAN_PIECE;
    // Set by the scanning thread before `shared` is published, read-only after.
    std::unique_ptr<pktveil_positional_file> file;
    std::uint64_t pieces = 0;
    std::atomic<std::uint64_t> next_piece{0};
    std::atomic<bool> read_failed{false};   // no further piece is taken
    std::mutex lock;                        // guards `set` once `shared`, and the two flags
    std::condition_variable changed;
    bool shared = false;   // the set uses its filter: any thread may add to it, under `lock`
    bool done = false;     // the scanning thread has ended
};

namespace {

// Read size within a piece: as the whole-file reader's.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Scans piece k; with `shared`, the texts go to the set a chunk at a time under the lock.
bool scan_piece(pktveil_known_text_scan_job& job, std::uint64_t k, pktveil_raw_text_scanner& sc,
                std::vector<std::uint8_t>& buffer, bool shared) {
    const std::uint64_t begin = k * job.piece_bytes;
    // The last piece goes to the end of the file, however long it has grown.
    const std::uint64_t end = k + 1 == job.pieces ? std::numeric_limits<std::uint64_t>::max() : begin + job.piece_bytes;
    if (!shared) return pktveil_register_raw_texts_of_piece(job.set, sc, *job.file, begin, end, buffer, [] {});
    sc.batching = true;
    return pktveil_register_raw_texts_of_piece(job.set, sc, *job.file, begin, end, buffer, [&job, &sc] {
        {
            const std::lock_guard<std::mutex> hold(job.lock);
            pktveil_known_text_add_fingerprints(job.set, sc.batch);
        }
        sc.batch.clear();
    });
}

// Takes pieces until none is left (or the scan is stopped or a read failed).
void scan_pieces(pktveil_known_text_scan_job& job, pktveil_raw_text_scanner& sc, std::vector<std::uint8_t>& buffer,
                 bool shared) {
    for (;;) {
        if (job.stop.load(std::memory_order_relaxed) || job.read_failed.load(std::memory_order_relaxed)) return;
        const std::uint64_t k = job.next_piece.fetch_add(1, std::memory_order_relaxed);
        if (k >= job.pieces) return;
        if (!scan_piece(job, k, sc, buffer, shared)) {
            job.read_failed.store(true, std::memory_order_relaxed);
            return;
        }
        if (!shared && pktveil_known_text_is_filtered(job.set)) {
            shared = true;
            {
                const std::lock_guard<std::mutex> hold(job.lock);
                job.shared = true;
            }
            job.changed.notify_all();
        }
    }
}

void scan_file(pktveil_known_text_scan_job& job) {
    job.file = pktveil_positional_file_open(job.path.c_str());
    if (!job.file) {
        // No regular file (or none that opens): read from end to end. Unreadable: skipped, as the
        // inputs' texts only make pseudonyms avoid them.
        (void)pktveil_register_raw_texts_from_file(job.set, job.path.c_str(), &job.stop);
        return;
    }
    job.pieces = std::max<std::uint64_t>(1, (job.file->size + job.piece_bytes - 1) / job.piece_bytes);
    auto sc = std::make_unique<pktveil_raw_text_scanner>();
    std::vector<std::uint8_t> buffer(kChunk);
    scan_pieces(job, *sc, buffer, false);
}

void run_job(pktveil_known_text_scan_job* job) {
    scan_file(*job);
    {
        const std::lock_guard<std::mutex> hold(job->lock);
        job->done = true;
    }
    job->changed.notify_all();
}

// The thread that needs the set waits for the scan, and meanwhile scans pieces too once it may.
void help_and_wait(pktveil_known_text_scan& scan) {
    pktveil_known_text_scan_job& job = *scan.job;
    {
        std::unique_lock<std::mutex> hold(job.lock);
        job.changed.wait(hold, [&job] { return job.done || job.shared; });
        if (job.done) {
            hold.unlock();
            scan.thread.join();
            return;
        }
    }
    auto sc = std::make_unique<pktveil_raw_text_scanner>();
    std::vector<std::uint8_t> buffer(kChunk);
    scan_pieces(job, *sc, buffer, true);
    scan.thread.join();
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

pktveil_known_text_scan pktveil_known_text_scan_start(const char* path, pktveil_known_text_set into,
                                                      std::size_t piece_bytes) {
    pktveil_known_text_scan scan;
    scan.job = std::make_unique<pktveil_known_text_scan_job>();
    if (path != nullptr) scan.job->path = path;
    scan.job->set = std::move(into);
    scan.job->piece_bytes = std::max<std::size_t>(1, piece_bytes);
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
    if (scan.thread.joinable()) help_and_wait(scan);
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
