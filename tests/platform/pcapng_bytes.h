/*
 * Builds small capture files in a byte vector and takes them apart again. Each block function
 * fills a body of its own, appends the options and passes it to put_block, which frames it with
 * the type and both lengths. Blocks land in call order, so a section header has to come first and
 * an interface description before the packets that name it. The walker goes the other way and
 * keeps just the type and option codes of each block, while write_file and read_file move the same
 * vector to and from disk.
 */
#pragma once
// Little-endian pcapng built and walked byte by byte, so tests check what a file really holds.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace pcapng_bytes {

// The value is held without padding; its size becomes the 16-bit length in the file, so it must
// stay below 65536 bytes.
struct option {
    std::uint16_t code;
    std::vector<std::uint8_t> value;
};

inline option text_option(std::uint16_t code, const std::string& text) {
    return {code, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Takes 32 bits so that sizes and halves of words can be passed in, but writes only the low 16:
// 0x12345 gives 45 23.
inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
// Aligns to the start of the vector, which works for a body because each one starts empty and is
// padded before it is framed.
inline void pad4(std::vector<std::uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

inline void put_options(std::vector<std::uint8_t>& body, const std::vector<option>& opts) {
    // Without options even the end marker is left out, and the block ends right after its fixed
    // part.
    if (opts.empty()) return;
    for (const option& o : opts) {
        put16(body, o.code);
        // The length leaves out the padding: a 9-byte value is stored as 9 but takes 4 + 9 + 3 =
        // 16 bytes.
        put16(body, static_cast<std::uint32_t>(o.value.size()));
        body.insert(body.end(), o.value.begin(), o.value.end());
        pad4(body);
    }
    put32(body, 0);   // end of options
}

// A whole block: type, total length, body, total length.
inline void put_block(std::vector<std::uint8_t>& out, std::uint32_t type, const std::vector<std::uint8_t>& body) {
    // The 12 extra bytes are the type and the two lengths. Nothing is padded here, so the body
    // must already be a multiple of four.
    const auto total = static_cast<std::uint32_t>(body.size() + 12);
    put32(out, type);
    put32(out, total);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, total);
}

inline void shb(std::vector<std::uint8_t>& out, const std::vector<option>& opts) {
    std::vector<std::uint8_t> body;
    // The byte-order magic, stored as 4D 3C 2B 1A, tells a reader that the section is
    // little-endian.
    put32(body, 0x1A2B3C4D);
    put16(body, 1);
    put16(body, 0);
    // Both halves of the 64-bit section length are all ones, meaning unspecified, so later blocks
    // can be appended without coming back here.
    put32(body, 0xffffffff);
    put32(body, 0xffffffff);
    put_options(body, opts);
    put_block(out, 0x0A0D0D0A, body);
}

inline void idb(std::vector<std::uint8_t>& out, std::uint16_t link_type, const std::vector<option>& opts) {
    std::vector<std::uint8_t> body;
    put16(body, link_type);
    put16(body, 0);
    put32(body, 65535);
    put_options(body, opts);
    put_block(out, 1, body);
}

inline void epb(std::vector<std::uint8_t>& out, std::uint32_t interface_id, std::uint32_t ts_low,
                const std::vector<std::uint8_t>& data, const std::vector<option>& opts) {
    std::vector<std::uint8_t> body;
    put32(body, interface_id);
    // The high half of the timestamp stays zero, so ts_low alone carries the time, in the units of
    // the interface.
    put32(body, 0);
    put32(body, ts_low);
    // Captured and original length are equal, so a packet never looks shortened by a snap length.
    put32(body, static_cast<std::uint32_t>(data.size()));
    put32(body, static_cast<std::uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    pad4(body);
    put_options(body, opts);
    put_block(out, 6, body);
}

// Name resolution block with one IPv4 record.
inline void nrb(std::vector<std::uint8_t>& out, const std::uint8_t (&ip)[4], const std::string& name) {
    std::vector<std::uint8_t> body;
    put16(body, 1);
    // Address, name and its NUL, without padding: "host" gives 4 + 4 + 1 = 9.
    put16(body, static_cast<std::uint32_t>(4 + name.size() + 1));
    body.insert(body.end(), ip, ip + 4);
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    pad4(body);
    put32(body, 0);   // end of records
    put_block(out, 4, body);
}

// Decryption secrets block holding a TLS key log line.
inline void dsb(std::vector<std::uint8_t>& out, const std::string& secrets) {
    std::vector<std::uint8_t> body;
    put32(body, 0x544c534b);
    put32(body, static_cast<std::uint32_t>(secrets.size()));
    body.insert(body.end(), secrets.begin(), secrets.end());
    pad4(body);
    put_block(out, 0x0A, body);
}

struct block {
    std::uint32_t type;
    std::vector<std::uint16_t> option_codes;   // in order, end-of-options excluded
};

// Does no bounds check: four bytes must exist at off. The top byte is widened to unsigned before
// its shift, because a value of 0x80 or more would reach the sign bit of an int.
inline std::uint32_t get32(const std::vector<std::uint8_t>& in, std::size_t off) {
    return in[off] | (in[off + 1] << 8) | (in[off + 2] << 16) | (static_cast<std::uint32_t>(in[off + 3]) << 24);
}
inline std::uint16_t get16(const std::vector<std::uint8_t>& in, std::size_t off) {
    return static_cast<std::uint16_t>(in[off] | (in[off + 1] << 8));
}

// Length of the fixed part of a block body, before its options (0: options not walked).
inline std::size_t fixed_part(const std::vector<std::uint8_t>& in, std::size_t body, std::uint32_t type,
                              std::size_t body_len) {
    switch (type) {
        case 0x0A0D0D0A: return 16;
        case 1: return 8;
        // Five 32-bit words, then the packet rounded up to four bytes. The captured length is the
        // fourth word, at body + 12; 61 bytes of data give 20 + 64 = 84.
        case 6: return 20 + ((get32(in, body + 12) + 3) & ~3u);
        default: return body_len;   // NRB, DSB ...: options not needed by the tests
    }
}

// Walks a little-endian pcapng file; an empty result when it is malformed.
inline std::vector<block> walk(const std::vector<std::uint8_t>& in) {
    std::vector<block> blocks;
    std::size_t off = 0;
    while (off + 12 <= in.size()) {
        const std::uint32_t type = get32(in, off);
        const std::uint32_t total = get32(in, off + 4);
        // A total of 0 would keep the loop on the same block, and one below 12 would wrap
        // body_len. One bad length discards the blocks already collected too.
        if (total < 12 || off + total > in.size()) return {};
        block b{type, {}};
        const std::size_t body = off + 8;
        const std::size_t body_len = total - 12;
        std::size_t opt = body + fixed_part(in, body, type, body_len);
        const std::size_t end = body + body_len;
        // Options may also end with the body instead of an end marker; blocks whose options are
        // not walked start at the end and skip the loop.
        while (opt + 4 <= end) {
            const std::uint16_t code = get16(in, opt);
            const std::uint16_t len = get16(in, opt + 2);
            if (code == 0) break;
            b.option_codes.push_back(code);
            opt += 4 + ((len + 3u) & ~3u);
        }
        blocks.push_back(b);
        off += total;
    }
    return blocks;
}

inline bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first so that the file is closed after a short write too, and because buffered
    // bytes may fail only at that point.
    return std::fclose(f) == 0 && ok;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::vector<std::uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // A file that can't be opened gives the same empty vector as an empty file.
    if (f == nullptr) return out;
    std::uint8_t chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

}  // namespace pcapng_bytes
