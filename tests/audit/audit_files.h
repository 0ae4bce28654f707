#pragma once
// Small capture files for the audit tests: little-endian pcap records and Ethernet/IPv4/UDP packets,
// written to temporary paths removed by the fixture that made them.

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace audit_files {

using bytes = std::vector<std::uint8_t>;

inline void put32(bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A pcap file (microsecond magic, Ethernet) holding the packets as captured and on the wire.
inline bytes pcap(const std::vector<bytes>& packets) {
    bytes out;
    put32(out, 0xA1B2C3D4);
    out.insert(out.end(), {2, 0, 4, 0});
    put32(out, 0);
    put32(out, 0);
    put32(out, 65535);
    put32(out, 1);
    std::uint32_t ts = 1700000000;
    for (const bytes& p : packets) {
        put32(out, ts++);
        put32(out, 0);
        put32(out, static_cast<std::uint32_t>(p.size()));
        put32(out, static_cast<std::uint32_t>(p.size()));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Ethernet + IPv4 (checksum left 0) + UDP 1000 -> 2000 around `payload`; the payload starts at 42.
inline bytes udp_packet(const bytes& payload, std::uint8_t host = 1) {
    bytes p = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, host, 0x08, 0x00};
    const auto ip_len = static_cast<std::uint16_t>(20 + 8 + payload.size());
    const bytes ip = {0x45, 0, static_cast<std::uint8_t>(ip_len >> 8), static_cast<std::uint8_t>(ip_len), 0, 1, 0, 0,
                      64,   17, 0, 0, 192, 0, 2, host, 198, 51, 100, 7};
    p.insert(p.end(), ip.begin(), ip.end());
    const auto udp_len = static_cast<std::uint16_t>(8 + payload.size());
    const bytes udp = {0x03, 0xe8, 0x07, 0xd0, static_cast<std::uint8_t>(udp_len >> 8), static_cast<std::uint8_t>(udp_len),
                       0, 0};
    p.insert(p.end(), udp.begin(), udp.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Ethernet + IPv4 10.0.0.1 -> `dst` (checksums left 0) + TCP 40000 -> 40001 with the given sequence and
// acknowledgment numbers, ACK flag and options (a multiple of 4 bytes) around `payload`; the TCP header
// starts at 34, its acknowledgment number at 42.
inline bytes tcp_packet(std::uint32_t seq, std::uint32_t ack, const bytes& options, const bytes& payload,
                        std::array<std::uint8_t, 4> dst = {10, 0, 0, 2}) {
    const auto be32 = [](bytes& out, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    bytes p = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
    const auto ip_len = static_cast<std::uint16_t>(20 + 20 + options.size() + payload.size());
    const bytes ip = {0x45, 0, static_cast<std::uint8_t>(ip_len >> 8), static_cast<std::uint8_t>(ip_len), 0, 1, 0x40, 0,
                      64,   6, 0, 0, 10, 0, 0, 1, dst[0], dst[1], dst[2], dst[3]};
    p.insert(p.end(), ip.begin(), ip.end());
    p.insert(p.end(), {0x9c, 0x40, 0x9c, 0x41});
    be32(p, seq);
    be32(p, ack);
    p.insert(p.end(), {static_cast<std::uint8_t>((20 + options.size()) / 4 << 4), 0x10, 0x20, 0x00, 0, 0, 0, 0});
    p.insert(p.end(), options.begin(), options.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// A file in the temporary directory, deleted when the object goes.
class temp_file {
public:
    explicit temp_file(const bytes& content, const char* suffix = ".pcap") {
        char name[] = "/tmp/pktveil-audit-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        path_ = std::string(name) + suffix;
        std::rename(name, path_.c_str());
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (f != nullptr) {
            if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
    }
    ~temp_file() { std::remove(path_.c_str()); }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Everything the run wrote to a diagnostics stream.
inline std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

}  // namespace audit_files
