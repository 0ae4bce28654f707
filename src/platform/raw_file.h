#pragma once
// The bytes of a capture file as the capture library reads them: gzip-compressed files decompressed,
// other files as they are.

#include <cstdint>
#include <memory>
#include <span>

struct pktveil_raw_file;
struct pktveil_raw_file_deleter {
    void operator()(pktveil_raw_file* file) const;
};
using pktveil_raw_file_ptr = std::unique_ptr<pktveil_raw_file, pktveil_raw_file_deleter>;

// How a file's first bytes say it is stored.
enum class pktveil_raw_storage {
    plain,
    gzip,
    other_compression,  // zstd or LZ4: the library reads it, these bytes would be the compressed ones
};

// Opens a file for reading; null with errno in err when it cannot be opened.
[[nodiscard]] pktveil_raw_file_ptr pktveil_raw_file_open(const char* path, int& err);

// How the file is stored (read from its first bytes at open).
[[nodiscard]] pktveil_raw_storage pktveil_raw_file_storage(const pktveil_raw_file& file);

// Reads the next bytes into out: the count read, 0 at the end, -1 on a read or decompression error.
[[nodiscard]] long pktveil_raw_file_read(pktveil_raw_file& file, std::span<std::uint8_t> out);
