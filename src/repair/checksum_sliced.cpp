// Checksums of sliced packets: a transport checksum kept over removed payload would let anyone confirm
// a guess of that payload, so after the cut it is computed as if every removed byte were zero.
#include <algorithm>
#include <vector>

#include "repair/checksum.h"

void pktveil_reseal_sliced_checksums(std::span<std::uint8_t> bytes, std::uint32_t kept,
                                     std::span<const std::uint8_t> before, int encap,
                                     std::vector<std::uint8_t>& padded) {
    if (before.size() != bytes.size()) return;
    if (kept > bytes.size()) kept = static_cast<std::uint32_t>(bytes.size());
    // The full length with zeros behind the cut, so lengths and pseudo-headers stay as declared.
    padded.resize(bytes.size());
    std::copy(bytes.begin(), bytes.begin() + kept, padded.begin());
    std::fill(padded.begin() + kept, padded.end(), std::uint8_t{0});
    pktveil_checksum_outcome outcome;
    // A header the cut broke is no error here: whatever could be recomputed was.
    if (!pktveil_fixup_checksum_bytes(padded, before, encap, &outcome)) return;
    std::copy(padded.begin(), padded.begin() + kept, bytes.begin());
}

void pktveil_reseal_sliced_checksums(std::span<std::uint8_t> bytes, std::uint32_t kept,
                                     std::span<const std::uint8_t> before, int encap) {
    std::vector<std::uint8_t> padded;
    pktveil_reseal_sliced_checksums(bytes, kept, before, encap, padded);
}
