// Engine start, field ids, the GLib wrappers and raw byte-array dissection.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/engine.h"
#include "platform/engine_test_env.h"

#include <epan/proto.h>

namespace {

// Ethernet / IPv4 / UDP 53 / DNS query for "example.com" (A).
const std::vector<std::uint8_t> k_dns_query = {
    0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0x08, 0x00,   // ethernet
    0x45, 0x00, 0x00, 0x39, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,               // ipv4
    0xc0, 0xa8, 0x01, 0x0a, 0x08, 0x08, 0x08, 0x08,                                       //  10 -> 8.8.8.8
    0xd4, 0x31, 0x00, 0x35, 0x00, 0x25, 0x00, 0x00,                                       // udp
    0xab, 0xcd, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,               // dns header
    0x07, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x03, 'c', 'o', 'm', 0x00, 0x00, 0x01, 0x00, 0x01,
};

// The IP header then starts at offset 0 and every field offset drops by 14. The frame has to hold
// at least 14 bytes.
std::vector<std::uint8_t> without_ethernet(const std::vector<std::uint8_t>& frame) {
    return {frame.begin() + 14, frame.end()};
}

// Field records of one id in the last dissection's tree.
GPtrArray* finfos(pktveil_scratch_dissector& d, int id) {
    // The array belongs to the dissection tree, so it must not be freed here or used after the
    // next frame is dissected. It can be null when the field was not found, so callers check
    // before indexing.
    return proto_get_finfo_ptr_array(pktveil_scratch_tree(d), id);
}

TEST(EngineFieldIds, RegisteredAndUnknownNames) {
    struct row {
        const char* name;
        bool registered;
    };
    const row rows[] = {
        {"ip.src", true}, {"eth.dst", true}, {"dns.qry.name", true}, {"frame.protocols", true},
        {"no.such.field", false}, {"", false},
    };
    // Unknown names are judged by whether their id counts as registered, so the test does not fix
    // which number stands for "not found".
    for (const row& r : rows) {
        EXPECT_EQ(pktveil_field_id_registered(pktveil_field_id(r.name)), r.registered) << r.name;
    }
    EXPECT_FALSE(pktveil_field_id_registered(pktveil_field_id(nullptr)));
}

TEST(EngineFieldIds, MarkReferencedKeepsProtocolIndirect) {
    const int id = pktveil_field_id("udp.srcport");
    ASSERT_GE(id, 1);
    pktveil_mark_field_referenced(id);
    // The registry is indexed by field id, and the field's parent is the id of its protocol, here
    // udp.
    header_field_info* field = proto_registrar_get_nth(static_cast<guint>(id));
    header_field_info* parent = proto_registrar_get_nth(static_cast<guint>(field->parent));
    EXPECT_EQ(field->ref_type, HF_REF_TYPE_DIRECT);
    // The protocol has to be referenced as well, because the engine may leave out tree items
    // nobody refers to, and the field would go with its parent.
    EXPECT_NE(parent->ref_type, HF_REF_TYPE_NONE);
    pktveil_mark_field_referenced(-1);   // ignored
}

TEST(EngineDissect, EthernetFrameKeepsPrimedFields) {
    auto d = pktveil_scratch_dissector_new(pktveil_link_type::ethernet);
    ASSERT_TRUE(d);
    // These ids are handed to the dissection so that their records can be looked up afterwards.
    const int ids[] = {pktveil_field_id("ip.src"), pktveil_field_id("dns.qry.name")};
    ASSERT_TRUE(pktveil_scratch_dissect(*d, k_dns_query, ids));
    ASSERT_NE(pktveil_scratch_tree(*d), nullptr);
    ASSERT_NE(pktveil_scratch_frame_tvb(*d), nullptr);
    EXPECT_EQ(pktveil_scratch_frame_number(*d), 1u);

    GPtrArray* src = finfos(*d, ids[0]);
    ASSERT_NE(src, nullptr);
    ASSERT_EQ(src->len, 1u);
    auto* fi = static_cast<field_info*>(g_ptr_array_index(src, 0));
    // The source address follows 14 Ethernet bytes and 12 bytes of the IPv4 header: 14 + 12 = 26.
    EXPECT_EQ(fi->start, 26);
    EXPECT_EQ(fi->length, 4);
    // g_ntohl turns the stored value into host order, so the constant reads as the address: c0 a8
    // 01 0a is 192.168.1.10.
    EXPECT_EQ(g_ntohl(fvalue_get_uinteger(&fi->value)), 0xc0a8010au);   // kept in network order

    GPtrArray* name = finfos(*d, ids[1]);
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->len, 1u);
    fi = static_cast<field_info*>(g_ptr_array_index(name, 0));
    // The name follows the headers: 14 + 20 + 8 + 12 = 54. Its 13 bytes are a length byte and
    // "example" (8), a length byte and "com" (4), and the closing zero.
    EXPECT_EQ(fi->start, 54);
    EXPECT_EQ(fi->length, 13);   // the label encoding, not the dotted text
}

TEST(EngineDissect, RawIpAndSuccessiveFrames) {
    auto d = pktveil_scratch_dissector_new(pktveil_link_type::raw_ip);
    ASSERT_TRUE(d);
    const int ids[] = {pktveil_field_id("ip.dst")};
    const auto packet = without_ethernet(k_dns_query);
    // One dissector handles all three frames, so the numbering has to run on from 1 to 3 instead
    // of starting over.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(pktveil_scratch_dissect(*d, packet, ids));
        EXPECT_EQ(pktveil_scratch_frame_number(*d), n);
        GPtrArray* dst = finfos(*d, ids[0]);
        ASSERT_NE(dst, nullptr) << "frame " << n;   // priming survives the reset between frames
        auto* fi = static_cast<field_info*>(g_ptr_array_index(dst, 0));
        // Without an Ethernet header the destination address sits at its plain IPv4 offset, 16.
        EXPECT_EQ(fi->start, 16);
    }
    // The dissector still holds the last packet, 71 - 14 = 57 bytes, the same as the IPv4 total
    // length 0x39.
    EXPECT_EQ(pktveil_scratch_bytes(*d).size(), packet.size());
}

TEST(EngineDissect, TruncatedFrameDoesNotCrash) {
    auto d = pktveil_scratch_dissector_new(pktveil_link_type::ethernet);
    ASSERT_TRUE(d);
    // Thirty bytes end right after the source address, 16 bytes into the 20-byte IPv4 header, so
    // the dissector runs out of data in the middle of it.
    const std::vector<std::uint8_t> cut(k_dns_query.begin(), k_dns_query.begin() + 30);
    EXPECT_TRUE(pktveil_scratch_dissect(*d, cut));
    EXPECT_NE(pktveil_scratch_tree(*d), nullptr);
    // An empty frame also counts as dissected.
    EXPECT_TRUE(pktveil_scratch_dissect(*d, {}));
}

TEST(EngineGlib, StrHashIsGlibs) {
    // g_str_hash is the djb2 variant h = h * 33 + c from 5381.
    EXPECT_EQ(pktveil_str_hash(""), 5381u);
    // One step of the recurrence: 5381 * 33 + 97 = 177670.
    EXPECT_EQ(pktveil_str_hash("a"), 5381u * 33u + 'a');
}

TEST(EngineGlib, AsciiStrtoull) {
    char* end = nullptr;
    // A successful conversion leaves errno alone, so it is cleared before each call; otherwise an
    // old ERANGE could be taken for a new one.
    errno = 0;
    EXPECT_EQ(pktveil_ascii_strtoull("4294967295", &end, 10), 4294967295u);
    EXPECT_EQ(*end, '\0');
    errno = 0;
    // Parsing stops at the first character that is no digit, and end points to it, which lets a
    // caller reject trailing text.
    EXPECT_EQ(pktveil_ascii_strtoull("12x", &end, 10), 12u);
    EXPECT_EQ(*end, 'x');
    errno = 0;
    // The number is far above the 64-bit maximum of about 1.8e19. Only errno is checked, since the
    // returned value alone cannot tell an overflow from a real maximum.
    pktveil_ascii_strtoull("99999999999999999999999", &end, 10);
    EXPECT_EQ(errno, ERANGE);
}

TEST(EngineText, VersionAndHelpHeader) {
    const std::string text = pktveil_version_text();
    EXPECT_EQ(text.rfind("Pktveil ", 0), 0u);
    EXPECT_NE(text.find(pktveil_version_string()), std::string::npos);
    EXPECT_NE(text.find("Running on"), std::string::npos);

    // The file is deleted by the system when it is closed.
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    pktveil_show_help_header(out, "Anonymize captures while preserving protocol structure.");
    // Switching a stdio stream from writing to reading needs a repositioning in between.
    std::rewind(out);
    char line1[256] = {};
    char line2[256] = {};
    ASSERT_NE(std::fgets(line1, sizeof line1, out), nullptr);
    ASSERT_NE(std::fgets(line2, sizeof line2, out), nullptr);
    EXPECT_EQ(std::string(line1).rfind(std::string("Pktveil ") + pktveil_version_string(), 0), 0u);
    // fgets keeps the line end, so this also shows that the header adds the newline itself. The
    // end-of-file check below then makes sure that nothing follows the second line.
    EXPECT_STREQ(line2, "Anonymize captures while preserving protocol structure.\n");
    EXPECT_EQ(std::fgetc(out), EOF);
    std::fclose(out);
}

TEST(EngineText, WarningsGoToTheMainDomain) {
    ::testing::internal::CaptureStderr();
    pktveil_log_warning("pktveil: dumper close error %d: %s", -11, "unknown error");
    // Ends the capture before the checks, so their own failure messages reach the real error
    // output.
    const std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("Main"), std::string::npos) << text;
    EXPECT_NE(text.find("pktveil: dumper close error -11: unknown error"), std::string::npos) << text;
}

}  // namespace
