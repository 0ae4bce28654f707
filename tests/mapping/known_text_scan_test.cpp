// The input scan on its own thread: the set it hands over answers exactly as the scan done in place,
// alone or added to the texts of earlier inputs; the run's set gains nothing before the hand-over and
// nothing from an unreadable input or an abandoned scan.
#include "mapping/known_text_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mapping/random_text_bytes.h"
#include "platform/file_chunks.h"

namespace {

std::vector<std::uint8_t> random_bytes_seeded(std::uint32_t seed, std::size_t size, double printable_share) {
    std::mt19937 rng(seed);
    return random_text_bytes(rng, size, printable_share);
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::vector<std::uint8_t>& bytes) {
        char name[] = "/tmp/pktveil-scan-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        const bool written = f != nullptr && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
        if (f != nullptr) std::fclose(f);
        EXPECT_TRUE(written) << path;
    }
    ~temp_file() { std::remove(path.c_str()); }
};

pktveil_known_text_set limited(std::size_t exact_slots, std::size_t filter_bytes) {
    pktveil_known_text_set set;
    set.exact_slot_limit = exact_slots;
    set.filter_bytes = filter_bytes;
    return set;
}

// Every 3- to 9-byte printable window of the input (texts and non-texts alike) and strings it never
// holds: two sets that agree on all of them agree on their filter bits too, false positives included.
std::vector<std::string> probes(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 9 <= bytes.size() && out.size() < 60000; i += 5) {
        for (std::size_t n = 3; n <= 9; ++n) out.emplace_back(reinterpret_cast<const char*>(&bytes[i]), n);
    }
    for (int i = 0; i < 20000; ++i) out.push_back("never-" + std::to_string(i));
    return out;
}

void expect_same_answers(const pktveil_known_text_set& got, const pktveil_known_text_set& want,
                         const std::vector<std::string>& texts, const char* how) {
    EXPECT_EQ(pktveil_known_text_is_filtered(got), pktveil_known_text_is_filtered(want)) << how;
    std::size_t known = 0;
    for (const std::string& t : texts) {
        const bool expected = pktveil_known_text_contains(want, t);
        known += expected;
        ASSERT_EQ(pktveil_known_text_contains(got, t), expected) << how << ": " << t;
    }
    EXPECT_GT(known, 0u) << how;
}

struct merge_case {
    const char* name;
    std::size_t earlier_bytes;   // texts of an earlier input, already in the run's set
    std::size_t input_bytes;     // the input scanned on the thread
    std::size_t exact_slots;
    std::size_t filter_bytes;
    bool earlier_filtered;       // the states the sizes are chosen for: before the input, and after
    bool filtered;
};

// Exact and exact; exact, and the input crosses into the filter; filter and a small input; filter and
// filter; and a first input (nothing earlier) in each state.
const merge_case kMergeCases[] = {
    {"first input, exact", 0, 20000, std::size_t{1} << 21, 32u << 20, false, false},
    {"first input, filtered", 0, 200000, 1024, 256 * 1024, false, true},
    {"exact + exact", 20000, 20000, std::size_t{1} << 21, 32u << 20, false, false},
    {"exact + crossing", 120000, 85000, 1024, 256 * 1024, false, true},
    {"filtered + exact", 200000, 500, 1024, 256 * 1024, true, true},
    {"filtered + filtered", 200000, 200000, 1024, 256 * 1024, true, true},
};

// Piece sizes of the scan: the default (one piece for these inputs), and pieces small enough that the
// scan goes through many of them, shared with the waiting thread once the set is filtered.
const std::size_t kPieceSizes[] = {PKTVEIL_KNOWN_TEXT_SCAN_PIECE, 4096, 333};

TEST(KnownTextScan, HandedOverSetAnswersAsTheScanInPlace) {
    for (const std::size_t piece : kPieceSizes)
    for (std::uint32_t seed = 1; const merge_case& c : kMergeCases) {
        SCOPED_TRACE(piece);
        const std::vector<std::uint8_t> earlier = random_bytes_seeded(seed++, c.earlier_bytes, 0.37);
        const std::vector<std::uint8_t> input = random_bytes_seeded(seed++, c.input_bytes, 0.37);
        const temp_file earlier_file(earlier);
        const temp_file input_file(input);

        // One set filled in place, input after input, as a run without the thread does.
        pktveil_known_text_set in_place = limited(c.exact_slots, c.filter_bytes);
        if (!earlier.empty()) {
            ASSERT_TRUE(pktveil_register_raw_texts_from_file(in_place, earlier_file.path.c_str()));
        }
        ASSERT_TRUE(pktveil_register_raw_texts_from_file(in_place, input_file.path.c_str()));

        pktveil_known_texts known;
        pktveil_known_texts_settled(known) = limited(c.exact_slots, c.filter_bytes);
        if (!earlier.empty()) {
            ASSERT_TRUE(pktveil_register_raw_texts_from_file(pktveil_known_texts_settled(known), earlier_file.path.c_str()));
        }
        const std::size_t count_before = pktveil_known_texts_settled(known).count;
        EXPECT_EQ(pktveil_known_text_is_filtered(pktveil_known_texts_settled(known)), c.earlier_filtered) << c.name;
        pktveil_known_text_scan scan = pktveil_known_text_scan_start(
            input_file.path.c_str(), pktveil_known_text_set_like(pktveil_known_texts_settled(known)), piece);
        // Until the hand-over the set is the earlier inputs' alone (what the rules step sees).
        EXPECT_EQ(pktveil_known_texts_settled(known).count, count_before) << c.name;
        pktveil_known_texts_take_scan(known, std::move(scan));

        std::vector<std::string> texts = probes(earlier);
        const std::vector<std::string> more = probes(input);
        texts.insert(texts.end(), more.begin(), more.end());
        EXPECT_EQ(pktveil_known_text_is_filtered(in_place), c.filtered) << c.name;
        expect_same_answers(pktveil_known_texts_settled(known), in_place, texts, c.name);
        if (!pktveil_known_text_is_filtered(in_place)) {
            EXPECT_EQ(pktveil_known_texts_settled(known).count, in_place.count) << c.name;
        }
    }
}

// Every piece of a file on its own, in any order, registers exactly the texts of the whole file: a run
// crossing any number of piece ends is registered once, whole and by its tokens, by the piece it begins in.
TEST(KnownTextScan, PiecesRegisterTheTextsOfTheWholeFile) {
    struct input_case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> one_run(3000);
    for (std::size_t i = 0; i < one_run.size(); ++i) one_run[i] = static_cast<std::uint8_t>(i % 53 == 0 ? ' ' : 'a' + i % 26);
    std::vector<std::uint8_t> ends_printable = random_bytes_seeded(41, 20000, 0.9);
    ends_printable.insert(ends_printable.end(), 700, 'x');
    const input_case inputs[] = {
        {"random bytes", random_bytes_seeded(40, 30000, 0.37)},
        {"mostly text, long runs", random_bytes_seeded(42, 30000, 0.97)},
        {"ends inside a run", ends_printable},
        {"one run, no other byte", one_run},
        {"empty", {}},
    };
    const std::size_t pieces[] = {1, 3, 64, 1000, 1 << 20};
    for (const input_case& in : inputs) {
        SCOPED_TRACE(in.name);
        const temp_file file(in.bytes);
        pktveil_known_text_set whole;
        ASSERT_TRUE(pktveil_register_raw_texts_from_file(whole, file.path.c_str()));
        const std::unique_ptr<pktveil_positional_file> opened = pktveil_positional_file_open(file.path.c_str());
        ASSERT_NE(opened, nullptr);
        for (const std::size_t piece : pieces) {
            for (const bool backwards : {false, true}) {
                SCOPED_TRACE(testing::Message() << "piece " << piece << (backwards ? ", last first" : ""));
                const std::uint64_t count = std::max<std::uint64_t>(1, (in.bytes.size() + piece - 1) / piece);
                pktveil_known_text_set got;
                pktveil_raw_text_scanner sc;
                std::vector<std::uint8_t> buffer(100);   // chunks shorter than runs and pieces
                for (std::uint64_t i = 0; i < count; ++i) {
                    const std::uint64_t k = backwards ? count - 1 - i : i;
                    const std::uint64_t end = k + 1 == count ? UINT64_MAX : (k + 1) * piece;
                    ASSERT_TRUE(pktveil_register_raw_texts_of_piece(got, sc, *opened, k * piece, end, buffer, [] {}));
                }
                EXPECT_EQ(got.count, whole.count);   // exact sets: distinct texts
                std::vector<std::string> texts = probes(in.bytes);
                texts.emplace_back(reinterpret_cast<const char*>(one_run.data()) + 1, 52);   // its first token
                if (whole.count > 0) expect_same_answers(got, whole, texts, in.name);
            }
        }
    }
}

// A batching scanner adds nothing itself: its owner adds the batch, and the set answers the same.
TEST(KnownTextScan, BatchedFingerprintsAnswerAsAddedOneByOne) {
    const std::vector<std::uint8_t> bytes = random_bytes_seeded(43, 100000, 0.37);
    for (const std::size_t exact_slots : {std::size_t{1} << 21, std::size_t{1024}}) {
        SCOPED_TRACE(exact_slots);
        pktveil_known_text_set direct = limited(exact_slots, 256 * 1024);
        pktveil_raw_text_scanner one;
        pktveil_raw_text_scanner_feed(direct, one, bytes);
        pktveil_raw_text_scanner_finish(direct, one);

        pktveil_known_text_set batched = limited(exact_slots, 256 * 1024);
        pktveil_known_text_set untouched = limited(exact_slots, 256 * 1024);
        pktveil_raw_text_scanner sc;
        sc.batching = true;
        pktveil_raw_text_scanner_feed(untouched, sc, bytes);
        pktveil_raw_text_scanner_finish(untouched, sc);
        EXPECT_EQ(untouched.count, 0u);
        pktveil_known_text_add_fingerprints(batched, sc.batch);
        expect_same_answers(batched, direct, probes(bytes), "batched");
    }
}

TEST(KnownTextScan, UnreadableInputAddsNothing) {
    pktveil_known_texts known;
    pktveil_known_text_add(pktveil_known_texts_settled(known), "earlier-text");
    pktveil_known_texts_take_scan(
        known, pktveil_known_text_scan_start("/nonexistent/pktveil-input",
                                             pktveil_known_text_set_like(pktveil_known_texts_settled(known))));
    const pktveil_known_text_set& set = pktveil_known_texts_settled(known);
    EXPECT_EQ(set.count, 1u);
    EXPECT_TRUE(pktveil_known_text_contains(set, "earlier-text"));
    // A directory opens but cannot be read.
    pktveil_known_texts_take_scan(known, pktveil_known_text_scan_start("/tmp", pktveil_known_text_set_like(set)));
    EXPECT_EQ(pktveil_known_texts_settled(known).count, 1u);
}

// A run that fails before the hand-over drops its scan: the thread is stopped and joined, and none of
// its texts reaches the set. So does a scan replaced by the next one.
TEST(KnownTextScan, AbandonedScanStopsAndAddsNothing) {
    std::vector<std::uint8_t> bytes = random_bytes_seeded(9, std::size_t{8} << 20, 0.37);
    const std::string marker = "\x01marker-text-of-the-input\x01";
    bytes.insert(bytes.begin(), marker.begin(), marker.end());
    const temp_file input(bytes);
    pktveil_known_texts known;
    {
        pktveil_known_text_scan scan =
            pktveil_known_text_scan_start(input.path.c_str(), pktveil_known_text_set_like(pktveil_known_texts_settled(known)));
        scan = pktveil_known_text_scan_start(input.path.c_str(), pktveil_known_text_set{});
    }
    EXPECT_EQ(pktveil_known_texts_settled(known).count, 0u);
    EXPECT_FALSE(pktveil_known_text_contains(pktveil_known_texts_settled(known), "marker-text-of-the-input"));
    // A scan handed over and then replaced by the next input's is taken in first.
    pktveil_known_texts_take_scan(known, pktveil_known_text_scan_start(input.path.c_str(), pktveil_known_text_set{}));
    pktveil_known_texts_take_scan(known, pktveil_known_text_scan_start("/nonexistent", pktveil_known_text_set{}));
    EXPECT_TRUE(pktveil_known_text_contains(pktveil_known_texts_settled(known), "marker-text-of-the-input"));
}

TEST(KnownTextScan, FinishWithoutScanGivesAnEmptySet) {
    pktveil_known_text_scan none;
    EXPECT_EQ(pktveil_known_text_scan_finish(none).count, 0u);
}

}  // namespace
