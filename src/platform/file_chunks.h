#pragma once
// A whole file handed over piece by piece, for scans that need every byte once.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

// Calls `chunk` with consecutive pieces of the file, in order, together covering all of it unless
// `chunk` returns false to stop early; false when the file cannot be opened or read (pieces handed over
// before a read error stay handed over).
[[nodiscard]] bool pktveil_read_file_in_chunks(const char* path,
                                               const std::function<bool(std::span<const std::uint8_t>)>& chunk);

// A regular file opened for reads at any offset, from several threads at once.
struct pktveil_positional_file {
    int fd = -1;
    std::uint64_t size = 0;   // its size when opened
    pktveil_positional_file() = default;
    pktveil_positional_file(const pktveil_positional_file&) = delete;
    pktveil_positional_file& operator=(const pktveil_positional_file&) = delete;
    ~pktveil_positional_file();
};

// Opens `path` for reading; null when it is no regular file or cannot be opened.
[[nodiscard]] std::unique_ptr<pktveil_positional_file> pktveil_positional_file_open(const char* path);

// Reads up to buffer.size() bytes at `offset`: the count read, 0 at the end of the file, -1 on a read
// error.
[[nodiscard]] long pktveil_positional_read(const pktveil_positional_file& file, std::uint64_t offset,
                                           std::span<std::uint8_t> buffer);
