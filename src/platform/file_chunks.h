#pragma once
// A whole file handed over piece by piece, for scans that need every byte once.

#include <cstdint>
#include <functional>
#include <span>

// Calls `chunk` with consecutive pieces of the file, in order, together covering all of it unless
// `chunk` returns false to stop early; false when the file cannot be opened or read (pieces handed over
// before a read error stay handed over).
[[nodiscard]] bool pktveil_read_file_in_chunks(const char* path,
                                               const std::function<bool(std::span<const std::uint8_t>)>& chunk);
