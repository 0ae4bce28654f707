#pragma once
// Keyed hashing and secret-key files: HMAC-SHA-256 from GLib, and a key file read only when it is a
// private regular file.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using pktveil_sha256_digest = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
pktveil_sha256_digest pktveil_hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Overwrites secret bytes in a way the compiler does not drop.
void pktveil_wipe_secret(std::span<std::uint8_t> bytes);

// Reads a secret key file: a regular file (not a link target outside the check), no permission bits for
// group or others, at least `min_bytes` and at most 1 MiB. On failure `error` says why in words that
// name the path but never the content.
[[nodiscard]] bool pktveil_read_key_file(const std::string& path, std::size_t min_bytes,
                                         std::vector<std::uint8_t>& key, std::string& error);
