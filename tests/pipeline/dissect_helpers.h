#pragma once
// Byte-array packets with known field offsets and a small helper that dissects them and hands back the
// field views of one abbreviation. Packets are written by span_packets.py (scapy; documentation addresses,
// ".test").

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/packet_context.h"
#include "platform/capture.h"
#include "platform/engine.h"
#include "platform/engine_test_env.h"
#include "platform/field_tree.h"

inline std::vector<std::uint8_t> pktveil_test_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::vector<std::uint8_t> pktveil_test_ascii(std::string_view s) { return {s.begin(), s.end()}; }

// ARP request 192.0.2.10 (02:00:5e:10:00:01) asking for 192.0.2.1.
inline constexpr std::string_view k_arp_hex =
    "ffffffffffff02005e1000010806000108000604000102005e100001c000020a000000000000c0000201";
// ICMPv6 echo request 2001:db8::10 -> 2001:db8:1::20.
inline constexpr std::string_view k_ipv6_hex =
    "02005e10000202005e10000186dd60000000000c3a4020010db800000000000000000000001020010db80001000000000000"
    "0000002080005f4d0001000161626364";
// DNS query for www.example.test (A).
inline constexpr std::string_view k_dns_query_hex =
    "02005e10000202005e10000108004500003e000100004011f66ec000020ac00002359c400035002a193b1234010000010000"
    "0000000003777777076578616d706c6504746573740000010001";
// DNS response: www.example.test A 198.51.100.20 (answer name written out, not compressed).
inline constexpr std::string_view k_dns_response_hex =
    "02005e10000202005e10000108004500005e000100004011f64ec0000235c000020a00359c40004abb7c1234818000010001"
    "0000000003777777076578616d706c650474657374000001000103777777076578616d706c65047465737400000100010000"
    "003c0004c6336414";
// DHCP request from 02:00:5e:10:00:01: requested address 192.0.2.10, host name "client-host".
inline constexpr std::string_view k_dhcp_hex =
    "02005e10000202005e10000108004500012300010000401179ca00000000ffffffff00440043010f279d0101060011223344"
    "000000000000000000000000000000000000000002005e100001000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000638253633501033204c000020a0c0b636c69656e742d"
    "686f7374ff";
// HTTP GET with "Host: www.example.test" in one TCP segment.
inline constexpr std::string_view k_http_hex =
    "02005e10000202005e10000108004500006b0001000040068e3ac000020ac63364149c410050000003e80000000150182000"
    "57c00000474554202f696e6465782e68746d6c20485454502f312e310d0a486f73743a207777772e6578616d706c652e7465"
    "73740d0a557365722d4167656e743a20740d0a0d0a";
// TLS ClientHello with server name "secure.example.test".
inline constexpr std::string_view k_tls_hex =
    "02005e10000202005e10000108004500007a0001000040068e2bc000020ac63364149c4201bb000003e80000000150182000"
    "63f90000160301004d010000490303000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f000004"
    "1301002f0100001c0000001800160000137365637572652e6578616d706c652e74657374";

// HTTP request in two TCP segments; the Host line lies whole in the second.
inline constexpr std::string_view k_http_seg1_hex =
    "02005e10000202005e1000010800450000420001000040068e63c000020ac63364149c430050000003e80000000150182000"
    "4e310000474554202f696e6465782e68746d6c20485454502f312e310d0a";
inline constexpr std::string_view k_http_seg2_hex =
    "02005e10000202005e1000010800450000510001000040068e54c000020ac63364149c430050000004020000000150182000"
    "0c710000486f73743a207777772e6578616d706c652e746573740d0a557365722d4167656e743a20740d0a0d0a";
// The same request cut inside "Host": the line is spread over both segments.
inline constexpr std::string_view k_http_split1_hex =
    "02005e10000202005e1000010800450000440001000040068e61c000020ac63364149c440050000003e80000000150182000"
    "05bf0000474554202f696e6465782e68746d6c20485454502f312e310d0a486f";
inline constexpr std::string_view k_http_split2_hex =
    "02005e10000202005e10000108004500004f0001000040068e56c000020ac63364149c440050000004040000000150182000"
    "54df000073743a207777772e6578616d706c652e746573740d0a557365722d4167656e743a20740d0a0d0a";

// M3UA DATA over SCTP carrying an ISUP IAM: called party 4930123456789, calling party 4917012345678.
inline constexpr std::string_view k_isup_iam_hex =
    "ffffffffffff000000000000080045000068000100004084f60dc0000201c00002020b590b59000000004229f119000300480000"
    "000100010000000000030100010100000038021000300000000100000002050200012301010020010a00020b0983109403214365"
    "87090a0983139471103254760800";

// Dissects packets one after the other (one conversation state) and returns views of one field.
class pktveil_test_dissector {
public:
    explicit pktveil_test_dissector(pktveil_link_type link = pktveil_link_type::ethernet)
        : d_(pktveil_scratch_dissector_new(link)), encap_(link == pktveil_link_type::ethernet ? 1 : 7) {}

    // Dissects `bytes` priming `abbrevs`; false when the engine refused.
    bool dissect(const std::vector<std::uint8_t>& bytes, const std::vector<const char*>& abbrevs) {
        ids_.clear();
        for (const char* a : abbrevs) ids_.push_back(pktveil_field_id(a));
        return d_ && pktveil_scratch_dissect(*d_, bytes, ids_);
    }

    std::vector<pktveil_field_view> fields(const char* abbrev) {
        std::vector<pktveil_field_view> out;
        pktveil_tree_visit_field_id(pktveil_scratch_dissection(*d_), pktveil_field_id(abbrev),
                                    [&](const pktveil_field_view& f) {
                                        out.push_back(f);
                                        return true;
                                    });
        return out;
    }

    epan_dissect* dissection() { return pktveil_scratch_dissection(*d_); }

    // A packet context over the dissected copy of the last frame's bytes; its record gives the link type.
    void context(pktveil_packet_context& pkt, pktveil_run_context* run) {
        const auto bytes = pktveil_scratch_bytes(*d_);
        EXPECT_TRUE(pktveil_record_set_packet(*rec_, bytes, static_cast<std::uint32_t>(bytes.size()), encap_));
        pktveil_packet_context_init(pkt, run, rec_.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                    pktveil_scratch_frame_number(*d_));
    }

private:
    pktveil_scratch_dissector_ptr d_;
    int encap_;
    pktveil_record_ptr rec_ = pktveil_record_new();
    std::vector<int> ids_;
};
