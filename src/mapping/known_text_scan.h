#pragma once
// The scan of an input for its printable texts, on a thread of its own while the run goes on, and the
// run's known-text set, which takes a scan's texts in before anyone reads it.

#include <cstddef>
#include <memory>
#include <thread>

#include "mapping/known_texts.h"

struct pktveil_known_text_scan_job;   // what the scanning thread alone touches: path, its own set

// Owner of one input's scan. Destroying (or assigning over) a scan under way stops it and waits for
// its thread; its texts are then dropped.
struct pktveil_known_text_scan {
    pktveil_known_text_scan();
    pktveil_known_text_scan(pktveil_known_text_scan&& other) noexcept;
    pktveil_known_text_scan& operator=(pktveil_known_text_scan&& other) noexcept;
    ~pktveil_known_text_scan();

    std::unique_ptr<pktveil_known_text_scan_job> job;   // null: no scan
    std::thread thread;                                 // not joinable: the scan ran inline or is joined
};

// A regular file is scanned in pieces of this many bytes, taken in turn; once the set uses its filter,
// where the order of adds no longer matters, a thread that waits for the scan takes pieces too.
inline constexpr std::size_t PKTVEIL_KNOWN_TEXT_SCAN_PIECE = std::size_t{8} << 20;

// Starts scanning `path` into `into` (an empty set carrying the limits to keep, see
// pktveil_known_text_set_like) on a thread of its own, or here and now when no thread can be had.
// `piece_bytes` (at least 1): see PKTVEIL_KNOWN_TEXT_SCAN_PIECE; tests make it small.
pktveil_known_text_scan pktveil_known_text_scan_start(const char* path, pktveil_known_text_set into,
                                                      std::size_t piece_bytes = PKTVEIL_KNOWN_TEXT_SCAN_PIECE);
// Waits for the scan and hands its set over: the texts of the chunks it could read, so an empty set for
// an unreadable input. While the scan's set uses its filter, the waiting thread scans pieces left as
// well. No scan (null job): an empty default set.
pktveil_known_text_set pktveil_known_text_scan_finish(pktveil_known_text_scan& scan);

// The known texts of the inputs so far, and the scan of the current input once it counts. The set is
// private: it is reached only through pktveil_known_texts_settled, which first waits for that scan and
// takes its texts in, so that no reader can see the set without them.
class pktveil_known_texts {
    pktveil_known_text_set set_;
    pktveil_known_text_scan scan_;
    friend pktveil_known_text_set& pktveil_known_texts_settled(pktveil_known_texts& known);
    friend void pktveil_known_texts_take_scan(pktveil_known_texts& known, pktveil_known_text_scan&& scan);
};

// The set with every handed-over scan's texts in it (waits for a scan still under way).
pktveil_known_text_set& pktveil_known_texts_settled(pktveil_known_texts& known);
// From now on the texts of `scan` are known texts: the next access to the set waits for them.
void pktveil_known_texts_take_scan(pktveil_known_texts& known, pktveil_known_text_scan&& scan);
