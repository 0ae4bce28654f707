// The session primes its whole field list once and afterwards only restores the reference marks each
// reset clears. The engine's marks must then be, after every frame, exactly those that priming the
// whole list again gives.

#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/proto.h>
#include <gtest/gtest.h>
#include <wireshark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/capture.h"
#include "platform/engine_test_env.h"
#include "platform/field_tree.h"
#include "platform/session.h"

namespace {

// Protocols next to some of their own fields, fields whose protocol is not primed, and (added below)
// every address field, as the packet loop primes them.
constexpr const char* kNames[] = {
    "frame.protocols",
    "eth",
    "eth.src",
    "ip",
    "ip.src",
    "ip.dst",
    "ip.ttl",
    "ipv6.src",
    "tcp",
    "tcp.port",
    "udp.port",
    "dns",
    "dns.qry.name",
    "dns.a",
    "dhcp.option.hostname",
    "arp.src.hw_mac",
    "http.host",
    "sip.From",
    "tls.handshake.extensions_server_name",
    "icmpv6",
    "tcp.segments",
};

std::vector<int> prime_list(bool with_addresses) {
    std::vector<int> ids;
    for (const char* name : kNames) {
        const int id = pktveil_field_id(name);
        if (pktveil_field_id_registered(id)) ids.push_back(id);
    }
    if (with_addresses) {
        for (int id : pktveil_registered_address_field_ids()) {
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    return ids;
}

// Marks of every listed field and of its parent.
std::vector<int> marks(const std::vector<int>& ids) {
    std::vector<int> out;
    for (int id : ids) {
        const header_field_info* hf = proto_registrar_get_nth(static_cast<guint>(id));
        out.push_back(hf->ref_type);
        out.push_back(hf->parent >= 0 ? proto_registrar_get_nth(static_cast<guint>(hf->parent))->ref_type
                                      : -1);
    }
    return out;
}

// The engine's own priming of the whole list, through a context of its own (marks are global).
std::vector<int> marks_after_full_prime(const std::vector<int>& ids) {
    epan_dissect_t* edt = epan_dissect_new(nullptr, TRUE, FALSE);
    for (int id : ids) epan_dissect_prime_with_hfid(edt, id);
    epan_dissect_free(edt);
    return marks(ids);
}

// What the dissection needs of the marks, checked without priming anything: every listed field
// directly referenced, every parent of one at least indirectly.
void expect_primed(const std::vector<int>& ids, const char* who, int round) {
    for (int id : ids) {
        const header_field_info* hf = proto_registrar_get_nth(static_cast<guint>(id));
        EXPECT_EQ(hf->ref_type, HF_REF_TYPE_DIRECT) << who << " round " << round << " " << hf->abbrev;
        if (hf->parent >= 0) {
            EXPECT_NE(proto_registrar_get_nth(static_cast<guint>(hf->parent))->ref_type, HF_REF_TYPE_NONE)
                << who << " round " << round << " parent of " << hf->abbrev;
        }
    }
}

struct open_capture {
    pktveil_platform_session session;
    std::int64_t offset = 0;
    std::uint32_t cum_bytes = 0;
    std::uint32_t frame = 0;
};

bool open(open_capture& c, const std::string& path) {
    int err = 0;
    std::string info;
    return pktveil_session_open_input(c.session, path.c_str(), err, info) &&
           pktveil_session_new_epan(c.session) && pktveil_session_new_dissection(c.session, false);
}

// Dissects the next packet of the capture with `ids` (null: the list given before) and resets; false at
// the end of the file. `fields_indexed` counts the primed fields the tree held (each is a mark the
// reset cleared).
bool dissect_next(open_capture& c, pktveil_record& rec, const std::vector<int>* ids, int* fields_indexed) {
    int err = 0;
    std::string info;
    while (pktveil_reader_read(*c.session.reader, rec, err, info, c.offset)) {
        if (!pktveil_record_is_packet(rec)) continue;
        pktveil_record_ensure_block(rec);
        if (ids != nullptr) pktveil_session_prime(c.session, *ids);
        EXPECT_TRUE(pktveil_session_dissect(c.session, rec, ++c.frame, c.offset, c.cum_bytes));
        std::vector<int> present;
        pktveil_tree_present_primed_ids(pktveil_session_dissection(c.session), present);
        if (fields_indexed != nullptr) *fields_indexed += static_cast<int>(present.size());
        pktveil_session_reset(c.session);
        pktveil_session_after_dissect(c.session, c.cum_bytes);
        return true;
    }
    EXPECT_EQ(err, 0) << info;
    return false;
}

std::vector<std::string> captures() {
    std::vector<std::string> out = {std::string(PKTVEIL_FIXTURES_DIR) + "/mixed.pcap"};
    const std::string shared = std::string(PKTVEIL_SOURCE_DIR) + "/../shared/captures/";
    for (const char* name :
         {"mixed-lan-android-arp-dhcp-dns-ipv6-tls.pcap", "dhcpv6-solicit-advertise-request-reply.pcap",
          "sip-over-ipv6-udp.pcap", "http-request-headers-split-across-tcp-segments.pcap"}) {
        if (std::filesystem::exists(shared + name)) out.push_back(shared + name);
    }
    return out;
}

TEST(Repriming, MarksAfterEveryFrameEqualAFullPrime) {
    const std::vector<int> ids = prime_list(true);
    for (const std::string& path : captures()) {
        if (!std::filesystem::exists(path)) continue;  // fixtures are generated by the run's script
        SCOPED_TRACE(path);
        open_capture c;
        ASSERT_TRUE(open(c, path));
        auto rec = pktveil_record_new();
        int fields_indexed = 0;
        pktveil_session_prime(c.session, ids);   // once, as the packet loop gives it
        while (dissect_next(c, *rec, nullptr, &fields_indexed)) {
            const std::vector<int> now = marks(ids);
            const std::vector<int> full = marks_after_full_prime(ids);
            ASSERT_EQ(now, full) << "frame " << c.frame;
        }
        EXPECT_GT(c.frame, 3u);
        EXPECT_GT(fields_indexed, static_cast<int>(c.frame));  // the resets did clear marks
    }
}

// The list changes between frames of one session (wide, narrow, narrow, ...) and sessions follow one
// another: every change and every new session must prime its whole list again, since the previous
// list's resets left marks this one does not know about.
TEST(Repriming, ChangingListsAndSessionsEachSeeTheirFullPrime) {
    const std::string path = std::string(PKTVEIL_FIXTURES_DIR) + "/mixed.pcap";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "fixtures not generated";
    const std::vector<int> wide = prime_list(true);
    const std::vector<int> narrow = prime_list(false);
    for (int session = 0; session < 2; ++session) {
        open_capture c;
        ASSERT_TRUE(open(c, path));
        auto rec = pktveil_record_new();
        for (int round = 0; round < 4; ++round) {
            const std::vector<int>& first = session == 0 ? wide : narrow;
            const std::vector<int>& second = session == 0 ? narrow : wide;
            if (!dissect_next(c, *rec, &first, nullptr)) break;
            expect_primed(first, "first", round);
            for (int i = 0; i < 2; ++i) {  // the second frame restores only what the first reset cleared
                if (!dissect_next(c, *rec, &second, nullptr)) break;
                expect_primed(second, "second", round);
            }
        }
        EXPECT_GE(c.frame, 12u);
    }
}

}  // namespace
