// Known raw texts: fingerprints of the printable runs and tokens of every input file.
#include "mapping/known_texts.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/run_context.h"
#include "mapping/text_pseudonym.h"

namespace {

constexpr std::size_t kMinText = 4;
constexpr std::size_t kMaxText = 512;
constexpr std::size_t kReadChunk = 1 << 20;

std::uint64_t fingerprint(std::string_view text) {
    std::uint64_t h = pktveil_splitmix64_mix(text.size() * PKTVEIL_SPLITMIX_GAMMA + 0x51ED270B27F3A9C1ULL);
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, text.data() + i, 8);
        h = pktveil_splitmix64_mix(h ^ w) + PKTVEIL_SPLITMIX_GAMMA;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = 0; i < text.size(); ++i, ++k) {
        tail |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * k);
    }
    h = pktveil_splitmix64_mix(h ^ tail ^ 0xFF);
    return h == 0 ? 1 : h;
}

void insert_slot(std::vector<std::uint64_t>& slots, std::uint64_t fp) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = fp & mask;
    while (slots[i] != 0) {
        if (slots[i] == fp) return;
        i = (i + 1) & mask;
    }
    slots[i] = fp;
}

bool is_printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// ASCII white space and the separators that split a printable run into tokens.
bool is_token_separator(std::uint8_t b) {
    switch (b) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case '"':
        case '\'':
        case '(':
        case ')':
        case ',':
        case ';':
        case '<':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

void register_text(pktveil_run_context& run, const std::uint8_t* bytes, std::size_t length) {
    if (length < kMinText || length > kMaxText) return;
    pktveil_known_text_add(run.text_tables->known_raw_texts,
                           std::string_view(reinterpret_cast<const char*>(bytes), length));
}

void end_token(pktveil_run_context& run, pktveil_raw_text_scanner& sc) {
    if (sc.token_length <= kMaxText) register_text(run, sc.token.data(), sc.token_length);
    sc.token.clear();
    sc.token_length = 0;
}

void end_run(pktveil_run_context& run, pktveil_raw_text_scanner& sc) {
    end_token(run, sc);
    if (sc.run_length <= kMaxText) register_text(run, sc.run_bytes.data(), sc.run_length);
    sc.run_bytes.clear();
    sc.run_length = 0;
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

void pktveil_known_text_add(pktveil_known_text_set& set, std::string_view text) {
    if (text.empty()) return;
    if (set.slots.empty()) set.slots.assign(1024, 0);
    if ((set.count + 1) * 2 > set.slots.size()) {
        std::vector<std::uint64_t> bigger(set.slots.size() * 2, 0);
        for (std::uint64_t fp : set.slots) {
            if (fp != 0) insert_slot(bigger, fp);
        }
        set.slots.swap(bigger);
    }
    const std::uint64_t fp = fingerprint(text);
    const std::size_t mask = set.slots.size() - 1;
    std::size_t i = fp & mask;
    while (set.slots[i] != 0) {
        if (set.slots[i] == fp) return;
        i = (i + 1) & mask;
    }
    set.slots[i] = fp;
    ++set.count;
}

bool pktveil_known_text_contains(const pktveil_known_text_set& set, std::string_view text) {
    if (set.count == 0 || text.empty()) return false;
    const std::uint64_t fp = fingerprint(text);
    const std::size_t mask = set.slots.size() - 1;
    for (std::size_t i = fp & mask;; i = (i + 1) & mask) {
        if (set.slots[i] == fp) return true;
        if (set.slots[i] == 0) return false;
    }
}

void pktveil_register_raw_text_tokens_from_run(pktveil_run_context& run, const std::uint8_t* bytes,
                                               std::size_t length) {
    if (bytes == nullptr || length == 0) return;
    register_text(run, bytes, length);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= length; ++i) {
        if (i == length || is_token_separator(bytes[i])) {
            register_text(run, bytes + start, i - start);
            start = i + 1;
        }
    }
}

void pktveil_raw_text_scanner_feed(pktveil_run_context& run, pktveil_raw_text_scanner& sc,
                                   std::span<const std::uint8_t> chunk) {
    for (std::uint8_t b : chunk) {
        if (!is_printable(b)) {
            if (sc.run_length > 0) end_run(run, sc);
            continue;
        }
        if (sc.run_length < kMaxText) sc.run_bytes.push_back(b);
        ++sc.run_length;
        if (is_token_separator(b)) {
            end_token(run, sc);
        } else {
            if (sc.token_length < kMaxText) sc.token.push_back(b);
            ++sc.token_length;
        }
    }
}

void pktveil_raw_text_scanner_finish(pktveil_run_context& run, pktveil_raw_text_scanner& sc) {
    if (sc.run_length > 0) end_run(run, sc);
}

bool pktveil_register_raw_texts_from_file(pktveil_run_context& run, const char* path) {
    if (path == nullptr) return false;
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path, "rb"));
    if (!f) return false;
    std::vector<std::uint8_t> buf(kReadChunk);
    pktveil_raw_text_scanner sc;
    sc.run_bytes.reserve(kMaxText);
    sc.token.reserve(kMaxText);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) pktveil_raw_text_scanner_feed(run, sc, std::span<const std::uint8_t>(buf.data(), n));
        if (n < buf.size()) break;
    }
    if (std::ferror(f.get()) != 0) return false;
    pktveil_raw_text_scanner_finish(run, sc);
    return true;
}
