// Known raw texts: printable runs and tokens, whole-buffer and streamed in chunks.
#include "mapping/known_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/run_context.h"
#include "mapping/random_text_bytes.h"
#include "mapping/text_pseudonym.h"

namespace {

pktveil_known_text_set& known(pktveil_run_context& run) {
    return pktveil_known_texts_settled(run.text_tables->known_raw_texts);
}

std::vector<std::uint8_t> sample_bytes() {
    std::string s;
    s += std::string("\x00\x01", 2);
    s += "GET /index.html HTTP/1.1";
    s += std::string("\r\n", 2);
    s += "Host: www.example.com";
    s += std::string("\x00\xff", 2);
    s += "abc";  // too short to register
    s += std::string("\x02", 1);
    // A run longer than 512 bytes: only its tokens count; one token is itself too long.
    s += "start-of-long-run ";
    s += std::string(600, 'q');
    s += " (tail-token);";
    for (int i = 0; i < 40; ++i) s += " filler" + std::to_string(i);
    s += std::string("\x7f", 1);
    s += "<user@example.org>";
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

struct expectation {
    const char* text;
    bool registered;
};

const expectation kExpect[] = {
    {"GET /index.html HTTP/1.1", true},
    {"/index.html", true},
    {"HTTP/1.1", true},
    {"GET", false},
    {"Host: www.example.com", true},
    {"Host:", true},
    {"www.example.com", true},
    {"abc", false},
    {"start-of-long-run", true},
    {"tail-token", true},
    {"filler12", true},
    {"<user@example.org>", true},
    {"user@example.org", true},
    {"example", false},
    {"", false},
};

void check(pktveil_run_context& run, const char* how) {
    for (const expectation& e : kExpect) {
        EXPECT_EQ(pktveil_known_text_contains(known(run), e.text), e.registered)
            << how << ": " << e.text;
    }
    EXPECT_FALSE(pktveil_known_text_contains(known(run), std::string(600, 'q')));
}

// Registers the printable runs of a whole buffer through the per-run entry point.
void register_whole(pktveil_run_context& run, const std::vector<std::uint8_t>& bytes) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] < 0x20 || bytes[i] > 0x7E) {
            if (i > start) pktveil_register_raw_text_tokens_from_run(known(run), bytes.data() + start, i - start);
            start = i + 1;
        }
    }
}

TEST(KnownTexts, WholeRuns) {
    pktveil_run_context run;
    register_whole(run, sample_bytes());
    check(run, "whole");
}

TEST(KnownTexts, StreamedChunksMatchWholeBuffer) {
    const std::vector<std::uint8_t> bytes = sample_bytes();
    pktveil_run_context whole;
    register_whole(whole, bytes);
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 513u, 100000u}) {
        pktveil_run_context run;
        pktveil_raw_text_scanner sc;
        for (std::size_t off = 0; off < bytes.size(); off += chunk) {
            const std::size_t n = std::min(chunk, bytes.size() - off);
            pktveil_raw_text_scanner_feed(known(run), sc, std::span<const std::uint8_t>(bytes.data() + off, n));
        }
        pktveil_raw_text_scanner_finish(known(run), sc);
        check(run, "streamed");
        EXPECT_EQ(known(run).count, known(whole).count) << chunk;
    }
}

TEST(KnownTexts, FromFile) {
    const std::vector<std::uint8_t> bytes = sample_bytes();
    char path[] = "/tmp/pktveil-known-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE* f = fdopen(fd, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    pktveil_run_context run;
    EXPECT_TRUE(pktveil_register_raw_texts_from_file(known(run), path));
    check(run, "file");
    std::remove(path);
    EXPECT_FALSE(pktveil_register_raw_texts_from_file(known(run), "/nonexistent/pktveil-input"));
}

TEST(KnownTexts, SetGrowsAndKeepsEverything) {
    pktveil_known_text_set set;
    for (int i = 0; i < 20000; ++i) pktveil_known_text_add(set, "value-" + std::to_string(i));
    for (int i = 0; i < 20000; ++i) pktveil_known_text_add(set, "value-" + std::to_string(i));
    EXPECT_EQ(set.count, 20000u);
    for (int i = 0; i < 20000; i += 97) {
        EXPECT_TRUE(pktveil_known_text_contains(set, "value-" + std::to_string(i)));
    }
    EXPECT_FALSE(pktveil_known_text_contains(set, "value-20000"));
}

// What the input holds, computed the plain way: maximal printable runs, each whole run of 4 to 512
// bytes, and every token of 4 to 512 bytes between separators.
std::set<std::string> reference_texts(const std::vector<std::uint8_t>& bytes) {
    const std::string separators = " \"'(),;<>[]{}";
    std::set<std::string> texts;
    auto keep = [&texts](const std::string& t) {
        if (t.size() >= 4 && t.size() <= 512) texts.insert(t);
    };
    std::string run;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x7E) {
            run.push_back(static_cast<char>(bytes[i]));
            continue;
        }
        keep(run);
        std::string token;
        for (char c : run + " ") {
            if (separators.find(c) != std::string::npos) {
                keep(token);
                token.clear();
            } else {
                token.push_back(c);
            }
        }
        run.clear();
    }
    return texts;
}

void scan_in_chunks(pktveil_run_context& run, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
    pktveil_raw_text_scanner sc;
    for (std::size_t off = 0; off < bytes.size(); off += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - off);
        pktveil_raw_text_scanner_feed(known(run), sc, std::span<const std::uint8_t>(bytes.data() + off, n));
    }
    pktveil_raw_text_scanner_finish(known(run), sc);
}

// The block-wise scan registers exactly the texts of the plain reading, whatever the density of text
// and wherever the chunks end.
TEST(KnownTexts, ScanMatchesPlainReading) {
    std::mt19937 rng(21);
    for (double share : {0.1, 0.37, 0.8, 0.97}) {
        const std::vector<std::uint8_t> bytes = random_text_bytes(rng, 20000, share);
        const std::set<std::string> expected = reference_texts(bytes);
        for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u, 1000u, 4096u, 1000000u}) {
            pktveil_run_context run;
            scan_in_chunks(run, bytes, chunk);
            const pktveil_known_text_set& set = known(run);
            EXPECT_EQ(set.count, expected.size()) << share << " " << chunk;
            for (const std::string& text : expected) {
                ASSERT_TRUE(pktveil_known_text_contains(set, text)) << share << " " << chunk << ": " << text;
            }
        }
    }
}

// The fingerprint as defined byte by byte: the text's length, its 8-byte little-endian words, then the
// remaining bytes as one zero-padded word. The sets answer by these values, so they must never change.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 33)) * 0xFF51AFD7ED558CCDULL;
    z = (z ^ (z >> 33)) * 0xC4CEB9FE1A85EC53ULL;
    return z ^ (z >> 33);
}

std::uint64_t reference_fingerprint(const std::vector<char>& text) {
    constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = mix64(text.size() * golden + 0x51ED270B27F3A9C1ULL);
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        for (std::size_t k = 0; k < 8; ++k) w |= std::uint64_t{static_cast<unsigned char>(text[i + k])} << (8 * k);
        h = mix64(h ^ w) + golden;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i < text.size(); ++i, ++k) {
        tail |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * k);
    }
    h = mix64(h ^ tail ^ 0xFF);
    return h == 0 ? 1 : h;
}

// Every length up to past the longest registered text, with bytes that differ at every position (a
// tail put together from the wrong bytes or shifted wrongly changes the value). Each text sits in a
// buffer of exactly its size, so a read past its end is a sanitizer report.
TEST(KnownTexts, FingerprintsAreTheDefinedValues) {
    for (std::size_t length = 1; length <= 530; ++length) {
        std::vector<char> text(length);
        for (std::size_t k = 0; k < length; ++k) text[k] = static_cast<char>(0x21 + (k * 37 + length) % 94);
        if (length % 3 == 0) text[length - 1] = static_cast<char>(0xF1);   // high bytes: no sign extension
        pktveil_known_text_set set;
        pktveil_known_text_add(set, std::string_view(text.data(), text.size()));
        std::vector<std::uint64_t> stored;
        for (std::size_t i = 0; i < set.slot_count; ++i) {
            if (set.slots[i] != 0) stored.push_back(set.slots[i]);
        }
        ASSERT_EQ(stored.size(), 1u) << length;
        EXPECT_EQ(stored[0], reference_fingerprint(text)) << "length " << length;
    }
}

// Past its exact budget the set answers from the filter: never "unknown" for a registered text, rarely
// "known" for another, and never more memory than the budget.
TEST(KnownTexts, FilterNeverMissesAndStaysWithinBudget) {
    pktveil_known_text_set set;
    set.exact_slot_limit = 256;
    set.filter_bytes = 64 * 1024;
    for (int i = 0; i < 4000; ++i) {
        pktveil_known_text_add(set, "text-" + std::to_string(i));
        EXPECT_LE(pktveil_known_text_memory(set), 256 * 8 + 64 * 1024 + 64u);
    }
    EXPECT_TRUE(pktveil_known_text_is_filtered(set));
    for (int i = 0; i < 4000; ++i) {
        ASSERT_TRUE(pktveil_known_text_contains(set, "text-" + std::to_string(i))) << i;
    }
    int false_positives = 0;
    for (int i = 0; i < 20000; ++i) false_positives += pktveil_known_text_contains(set, "other-" + std::to_string(i));
    // 4,000 texts in 1,024 blocks of 512 bits: about 0.5 % expected.
    EXPECT_LT(false_positives, 400);
}

TEST(KnownTexts, ScanIntoFilterNeverMisses) {
    std::mt19937 rng(7);
    const std::vector<std::uint8_t> bytes = random_text_bytes(rng, 200000, 0.37);
    pktveil_run_context run;
    known(run).exact_slot_limit = 1024;
    known(run).filter_bytes = 256 * 1024;
    scan_in_chunks(run, bytes, 65536);
    ASSERT_TRUE(pktveil_known_text_is_filtered(known(run)));
    for (const std::string& text : reference_texts(bytes)) {
        ASSERT_TRUE(pktveil_known_text_contains(known(run), text)) << text;
    }
}

// With the known texts in the filter, no pseudonym drawn equals a printable text of the input.
TEST(KnownTexts, PseudonymsAvoidFilteredTexts) {
    std::vector<std::string> values;
    std::vector<std::string> first_draws;
    {
        pktveil_run_context run;
        for (int i = 0; i < 300; ++i) {
            values.push_back("Host" + std::to_string(1000 + i) + "x");
            const std::optional<std::string> out =
                pktveil_lookup_or_create_text_mapping(run, "identifier:x", values.back(), {});
            ASSERT_TRUE(out.has_value());
            first_draws.push_back(*out);
        }
    }
    // The input now holds every pseudonym a fresh run would hand out, among many other texts.
    std::string input;
    for (const std::string& draw : first_draws) input += draw + std::string("\x01", 1);
    for (int i = 0; i < 5000; ++i) input += "filler-" + std::to_string(i) + std::string("\x02", 1);
    const std::vector<std::uint8_t> bytes(input.begin(), input.end());
    const std::set<std::string> texts = reference_texts(bytes);

    pktveil_run_context run;
    known(run).exact_slot_limit = 256;
    known(run).filter_bytes = 64 * 1024;
    scan_in_chunks(run, bytes, 4096);
    ASSERT_TRUE(pktveil_known_text_is_filtered(known(run)));
    for (const std::string& value : values) {
        const std::optional<std::string> out = pktveil_lookup_or_create_text_mapping(run, "identifier:x", value, {});
        ASSERT_TRUE(out.has_value()) << value;
        EXPECT_EQ(texts.count(*out), 0u) << value << " -> " << *out;
    }
}

}  // namespace
