// Known raw texts: printable runs and tokens, whole-buffer and streamed in chunks.
#include "mapping/known_texts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/run_context.h"
#include "mapping/text_pseudonym.h"

namespace {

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

void check(const pktveil_run_context& run, const char* how) {
    for (const expectation& e : kExpect) {
        EXPECT_EQ(pktveil_known_text_contains(run.text_tables->known_raw_texts, e.text), e.registered)
            << how << ": " << e.text;
    }
    EXPECT_FALSE(pktveil_known_text_contains(run.text_tables->known_raw_texts, std::string(600, 'q')));
}

// Registers the printable runs of a whole buffer through the per-run entry point.
void register_whole(pktveil_run_context& run, const std::vector<std::uint8_t>& bytes) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] < 0x20 || bytes[i] > 0x7E) {
            if (i > start) pktveil_register_raw_text_tokens_from_run(run, bytes.data() + start, i - start);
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
            pktveil_raw_text_scanner_feed(run, sc, std::span<const std::uint8_t>(bytes.data() + off, n));
        }
        pktveil_raw_text_scanner_finish(run, sc);
        check(run, "streamed");
        EXPECT_EQ(run.text_tables->known_raw_texts.count, whole.text_tables->known_raw_texts.count) << chunk;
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
    EXPECT_TRUE(pktveil_register_raw_texts_from_file(run, path));
    check(run, "file");
    std::remove(path);
    EXPECT_FALSE(pktveil_register_raw_texts_from_file(run, "/nonexistent/pktveil-input"));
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

}  // namespace
