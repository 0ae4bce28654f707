// MAC pseudonyms: the OUI is kept and the NIC part numbered per OUI.
#include <algorithm>

#include "base/run_context.h"
#include "mapping/address_pseudonym.h"
#include "mapping/pseudonym_key.h"

void pktveil_allocate_mac(std::span<const std::uint8_t, 6> original, std::span<std::uint8_t, 6> out,
                          pktveil_run_context& run) {
    std::copy(original.begin(), original.end(), out.begin());
    // Group addresses (broadcast and multicast, IEEE 802 I/G bit) keep their meaning.
    if ((original[0] & 0x01) != 0) return;

    pktveil_address_tables& t = *run.address_tables;
    std::uint64_t key = 0;
    for (std::uint8_t b : original) key = (key << 8) | b;
    if (const std::uint64_t* found = t.mac_mappings.find(key)) {
        for (int i = 5; i >= 0; --i)
            out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*found >> (8 * (5 - i)));
        return;
    }
    const std::uint32_t oui = static_cast<std::uint32_t>(key >> 24);
    auto [it, inserted] = t.mac_oui_counters.try_emplace(oui);
    pktveil_oui_counter& counter = it->second;
    if (inserted) {
        counter.oui = {original[0], original[1], original[2]};
        // Keyed, the numbering starts at a keyed value: it says nothing about the order seen.
        counter.next_nic = static_cast<std::uint32_t>(pktveil_keyed_seed(run, "mac", counter.oui, 1));
    }
    // NIC numbers are handed out in counter order, so they stay distinct until the 24 bits wrap.
    if (counter.advanced >= (1U << 24) - 1) {
        pktveil_report_pseudonym_exhausted(run, "mac", "NIC numbers of one OUI");
    }
    std::uint32_t c = counter.next_nic;
    counter.next_nic = c + 1;
    counter.advanced += 1;
    // The NIC part never repeats the original's own.
    if ((c & 0xffffffU) == (key & 0xffffffU)) {
        c += 1;
        counter.next_nic = c + 1;
        counter.advanced += 1;
    }
    out[3] = static_cast<std::uint8_t>(c >> 16);
    out[4] = static_cast<std::uint8_t>(c >> 8);
    out[5] = static_cast<std::uint8_t>(c);
    t.mac_mappings.emplace(key, (key & 0xffffff000000ULL) | (c & 0xffffffU));
}

std::size_t pktveil_format_mac(std::span<const std::uint8_t, 6> addr, char* buf) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = buf;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) *p++ = ':';
        *p++ = kHex[addr[static_cast<std::size_t>(i)] >> 4];
        *p++ = kHex[addr[static_cast<std::size_t>(i)] & 0xf];
    }
    *p = '\0';
    return 17;
}
