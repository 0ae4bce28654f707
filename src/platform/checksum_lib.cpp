#include "platform/checksum_lib.h"

#ifndef WS_LOG_DOMAIN
#define WS_LOG_DOMAIN "Main"
#endif
#include <epan/tvbuff.h>
#include <wireshark.h>
#include <wsutil/crc32.h>
extern "C" {
#include <epan/in_cksum.h>
}

#include <climits>

std::uint16_t pktveil_internet_checksum(std::span<const std::span<const std::uint8_t>> parts) {
    vec_t vec[4];
    int count = 0;
    for (const auto& part : parts) {
        if (count == 4 || part.size() > static_cast<std::size_t>(INT_MAX)) return 0;
        vec[count].ptr = part.data();
        vec[count].len = static_cast<int>(part.size());
        ++count;
    }
    // in_cksum sums 16-bit words in memory order, so its result is already in network byte order.
    return g_ntohs(static_cast<guint16>(in_cksum(vec, count)));
}

std::uint16_t pktveil_internet_checksum(std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> parts[1] = {bytes};
    return pktveil_internet_checksum(parts);
}

std::uint32_t pktveil_crc32c(std::span<const std::span<const std::uint8_t>> parts) {
    // The no-swap variant keeps the reflected register as is, so parts chain through it; the final
    // complement gives the standard value.
    guint32 crc = CRC32C_PRELOAD;
    for (const auto& part : parts) {
        if (part.size() > static_cast<std::size_t>(INT_MAX)) return 0;
        crc = crc32c_calculate_no_swap(part.data(), static_cast<int>(part.size()), crc);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::uint32_t pktveil_crc32c(std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> parts[1] = {bytes};
    return pktveil_crc32c(parts);
}
