// Raw capture-file bytes through zlib's gzip reader, which passes uncompressed files through unchanged.
#include "platform/raw_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Reads a capture file as a stream of decompressed bytes and remembers how the file is stored.
// Opening creates the zlib reader first, then looks at the leading bytes through a separate
// handle, so the reader's position is untouched. The handle's deleter closes the reader.
struct pktveil_raw_file {
    gzFile gz = nullptr;
    pktveil_raw_storage storage = pktveil_raw_storage::plain;
};

void pktveil_raw_file_deleter::operator()(pktveil_raw_file* file) const {
    if (file == nullptr) return;
    if (file->gz != nullptr) gzclose(file->gz);
    delete file;
}

namespace {

pktveil_raw_storage storage_of(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return pktveil_raw_storage::plain;
    unsigned char head[4] = {};
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // Two bytes are enough for gzip, while the other magics need all four; a shorter file counts
    // as plain.
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b) return pktveil_raw_storage::gzip;
    // Frame magics of zstd (RFC 8878) and LZ4, little-endian.
    static constexpr unsigned char kZstd[4] = {0x28, 0xb5, 0x2f, 0xfd};
    static constexpr unsigned char kLz4[4] = {0x04, 0x22, 0x4d, 0x18};
    if (n == 4 && (std::memcmp(head, kZstd, 4) == 0 || std::memcmp(head, kLz4, 4) == 0)) {
        return pktveil_raw_storage::other_compression;
    }
    return pktveil_raw_storage::plain;
}

}  // namespace

pktveil_raw_file_ptr pktveil_raw_file_open(const char* path, int& err) {
    err = 0;
    // Cleared so that a stale errno is not reported; zlib can fail for lack of memory without
    // setting it, hence the ENOMEM fallback.
    errno = 0;
    gzFile gz = gzopen(path, "rb");
    if (gz == nullptr) {
        err = errno != 0 ? errno : ENOMEM;
        return nullptr;
    }
    pktveil_raw_file_ptr file(new pktveil_raw_file);
    file->gz = gz;
    file->storage = storage_of(path);
    // The buffer size, 131072 bytes, must be set before the first read.
    gzbuffer(gz, 1 << 17);
    return file;
}

pktveil_raw_storage pktveil_raw_file_storage(const pktveil_raw_file& file) { return file.storage; }

long pktveil_raw_file_read(pktveil_raw_file& file, std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    // gzread returns an int, so a request is capped at 1 GiB: a 3 GiB span gets at most 1 GiB per
    // call and the caller reads on.
    const unsigned want = out.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(out.size());
    const int n = gzread(file.gz, out.data(), want);
    return n < 0 ? -1 : n;
}
