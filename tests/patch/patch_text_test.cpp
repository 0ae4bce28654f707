// Text field patcher, safe direct-text path and replacement step on dissected byte-array packets.
#include "patch/patch_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/run_context.h"
#include "mapping/text_pseudonym.h"
#include "patch/patch_name.h"
#include "patch/patch_test_util.h"
#include "patch/replacement.h"
#include "pipeline/edit_records.h"

namespace {

const pktveil_rule kHostRule = pktveil_test_rule(PKTVEIL_TRANSFORM_SHAPE_PRESERVING_HOSTNAME);
const pktveil_rule kTextRule = pktveil_test_rule(PKTVEIL_TRANSFORM_SHAPE_PRESERVING_TEXT);

// The length is passed explicitly, so zero bytes in the headers do not cut the string short and a
// search covers the entire packet.
std::string packet_text(const pktveil_packet_context& pkt) {
    return std::string(reinterpret_cast<const char*>(pkt.data), pkt.len);
}

// Ethernet + IPv4 + TCP (40000 -> 80, PSH/ACK) around an HTTP request.
std::vector<std::uint8_t> http_packet(std::string_view request) {
    std::vector<std::uint8_t> payload(request.begin(), request.end());
    // Borrows the Ethernet and IPv4 headers from the UDP builder. The ports given here vanish with
    // the UDP header on the next line; the TCP header below brings its own.
    std::vector<std::uint8_t> p = pktveil_test_udp_packet(40000, 80, {});
    p.resize(34);  // Ethernet + IPv4 only
    p[23] = 6;     // protocol TCP
    // The IPv4 total length counts 20 bytes of IPv4, 20 of TCP and the request. It sits at bytes 2
    // and 3 of the IPv4 header, packet offsets 16 and 17.
    const std::size_t ip_len = 20 + 20 + payload.size();
    p[16] = static_cast<std::uint8_t>(ip_len >> 8);
    p[17] = static_cast<std::uint8_t>(ip_len);
    // 0x9c40 is port 40000 and 0x0050 port 80; sequence and acknowledgement numbers are 1. 0x50
    // means a header of five 32-bit words, and 0x18 sets PSH and ACK.
    const std::uint8_t tcp[] = {0x9c, 0x40, 0x00, 0x50, 0,    0,    0, 1, 0, 0,
                                0,    1,    0x50, 0x18, 0x20, 0x00, 0, 0, 0, 0};
    p.insert(p.end(), std::begin(tcp), std::end(tcp));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Keeps the dissector next to the context and field views taken from it, so that they live equally
// long.
struct dissected {
    pktveil_test_dissector d;
    pktveil_packet_context pkt;
    std::vector<pktveil_field_view> fields;
};

// The ASSERT macros need a function that returns void, so the results come back through x. The
// same x can be filled again with another packet; its fields and context are then replaced while
// the run carries on.
void dissect(dissected& x, pktveil_run_context& run, const std::vector<std::uint8_t>& bytes,
             const char* abbrev) {
    ASSERT_TRUE(x.d.dissect(bytes, {abbrev}));
    x.fields = x.d.fields(abbrev);
    ASSERT_FALSE(x.fields.empty()) << abbrev;
    x.d.context(x.pkt, &run);
}

TEST(PatchTextField, HostNamesInTlsAndDhcp) {
    struct row {
        std::string_view hex;
        const char* abbrev;
        const char* original;
    };
    const row rows[] = {
        {k_tls_hex, "tls.handshake.extensions_server_name", "secure.example.test"},
        {k_dhcp_hex, "dhcp.option.hostname", "client-host"},
    };
    for (const row& r : rows) {
        pktveil_run_context run;
        dissected x;
        dissect(x, run, pktveil_test_hex(r.hex), r.abbrev);
        const std::uint32_t len = x.pkt.len;
        const auto& f = x.fields.front();
        // The field must cover the name and nothing else, since the family lookup below uses the
        // bare name as its key.
        ASSERT_EQ(f.length, static_cast<int>(std::strlen(r.original)));
        ASSERT_TRUE(pktveil_patch_text_field(x.pkt, f, kHostRule)) << r.abbrev;
        EXPECT_EQ(x.pkt.len, len);
        EXPECT_EQ(run.counters.fields_modified, 1u);
        const std::string written = pktveil_test_bytes_text(x.pkt, f.start, f.length);
        // Searches the whole packet, so a second copy of the name outside the field would fail as
        // well.
        EXPECT_EQ(packet_text(x.pkt).find(r.original), std::string::npos) << r.abbrev;
        // The family carries the field's abbreviation, the same form the label-name patcher's test
        // looks up for DNS.
        const std::string family = std::string("hostname:") + r.abbrev;
        EXPECT_EQ(written, *pktveil_lookup_or_create_text_mapping(run, family, r.original)) << r.abbrev;
        // Already rewritten: the patched range is left alone.
        EXPECT_FALSE(pktveil_patch_text_field(x.pkt, f, kHostRule));
    }
}

TEST(PatchTextField, HttpHostAgreesWithDns) {
    // One dissector at a time: the DNS query first, then the HTTP request.
    pktveil_run_context run;
    dissected x;
    dissect(x, run, pktveil_test_hex(k_dns_query_hex), "dns.qry.name");
    ASSERT_TRUE(pktveil_patch_label_name_field(x.pkt, x.fields.front(), kHostRule, true));
    // The expected name comes from the DNS family, before the HTTP packet is looked at. The shared
    // run is what ties the two packets together.
    const auto dns_name =
        pktveil_lookup_or_create_text_mapping(run, "hostname:dns.qry.name", "www.example.test");

    // Replaces the DNS packet in x; its patched ranges and fields are not used again.
    dissect(x, run, pktveil_test_hex(k_http_hex), "http.host");
    bool handled = false;
    // The return value tells that the packet was changed, and the flag that this path took charge
    // of the field.
    ASSERT_TRUE(pktveil_try_patch_generated_safe_direct_text_value(x.pkt, x.fields.front(), &handled));
    EXPECT_TRUE(handled);
    const std::string text = packet_text(x.pkt);
    EXPECT_EQ(text.find("www.example.test"), std::string::npos);
    // The line end directly after the pseudonym shows that nothing of the old name trails behind
    // it.
    EXPECT_NE(text.find("Host: " + *dns_name + "\r\n"), std::string::npos) << text;
}

TEST(PatchTextField, HttpHostWithPortKeepsPort) {
    pktveil_run_context run;
    dissected x;
    // The host field's value contains the port, which is no part of the name to be mapped.
    dissect(x, run, http_packet("GET / HTTP/1.1\r\nHost: intranet.example.test:8080\r\n\r\n"), "http.host");
    bool handled = false;
    ASSERT_TRUE(pktveil_try_patch_generated_safe_direct_text_value(x.pkt, x.fields.front(), &handled));
    const std::string text = packet_text(x.pkt);
    EXPECT_EQ(text.find("intranet.example.test"), std::string::npos);
    const std::size_t host = text.find("Host: ");
    ASSERT_NE(host, std::string::npos);
    // 6 is the length of "Host: " and 21 that of "intranet.example.test". The port is found there
    // only if the new name is exactly as long as the old one.
    EXPECT_EQ(text.substr(host + 6 + 21, 7), ":8080\r\n") << text;
}

TEST(PatchTextField, Utf16LittleEndian) {
    pktveil_run_context run;
    // Four letters as two-byte units, low byte first, then a zero unit as terminator: 10 bytes.
    const std::vector<std::uint8_t> payload = {'h', 0, 'o', 0, 's', 0, 't', 0, 0, 0};
    dissected x;
    // The helper insists on a field that exists, and the source port is present in a UDP packet.
    // The field under test is made by hand at 42, where the UDP payload begins.
    dissect(x, run, pktveil_test_udp_packet(40000, 40001, payload), "udp.srcport");
    const auto f = pktveil_field_view_synthetic(x.d.dissection(), "test.utf16", PKTVEIL_FT_BYTES, 42, 10);
    ASSERT_TRUE(pktveil_patch_text_field(x.pkt, f, kTextRule));
    // Low bytes sit at even distances from 42 and must be lower-case letters again. The high bytes
    // between them must stay zero, or the units would stand for other characters.
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t c = x.pkt.data[42 + 2 * i];
        EXPECT_TRUE(c >= 'a' && c <= 'z') << i;
        EXPECT_EQ(x.pkt.data[43 + 2 * i], 0) << i;
    }
    EXPECT_EQ(x.pkt.data[50], 0);
    EXPECT_EQ(x.pkt.data[51], 0);
    // Compares the eight letter bytes and leaves out the terminator, which is the same before and
    // after.
    EXPECT_NE(std::memcmp(x.pkt.data + 42, payload.data(), 8), 0);
}

// A fixed-size field (the BOOTP server name) holds its host name followed by NUL padding: the name is
// rewritten, with the pseudonym it has elsewhere, and the padding stays.
TEST(PatchTextField, NulPaddedHostNameKeepsItsPadding) {
    pktveil_run_context run;
    const std::string name = "Lucas-iMac.local";
    std::vector<std::uint8_t> payload(name.begin(), name.end());
    // The name has 16 characters, so 16 NUL bytes follow it in the 32-byte field.
    payload.resize(32, 0);
    dissected x;
    dissect(x, run, pktveil_test_udp_packet(67, 68, payload), "udp.srcport");
    const auto f = pktveil_field_view_synthetic(x.d.dissection(), "test.server", PKTVEIL_FT_BYTES, 42, 32);
    ASSERT_TRUE(pktveil_patch_text_field(x.pkt, f, kHostRule));
    EXPECT_EQ(packet_text(x.pkt).find("Lucas"), std::string::npos);
    const std::string written = pktveil_test_bytes_text(x.pkt, 42, static_cast<int>(name.size()));
    // The key is the name without its padding, so the name agrees with an unpadded occurrence.
    EXPECT_EQ(written, *pktveil_lookup_or_create_text_mapping(run, "hostname:test.server", name));
    for (std::size_t i = 42 + name.size(); i < 42 + 32; ++i) EXPECT_EQ(x.pkt.data[i], 0) << i;
}

TEST(PatchTextField, KeptValuesAndTypeMismatch) {
    pktveil_run_context run;
    const std::vector<std::uint8_t> payload = {'k', 'r', 'b', 't', 'g', 't', 0x01, 0x02, 0x03, 0x04};
    dissected x;
    dissect(x, run, pktveil_test_udp_packet(40000, 40001, payload), "udp.srcport");
    // "krbtgt" is the well-known Kerberos ticket-granting service name. It is kept as it is, and
    // keeping it counts neither as a change nor as an error.
    const auto sname =
        pktveil_field_view_synthetic(x.d.dissection(), "kerberos.SNameString", PKTVEIL_FT_STRING, 42, 6);
    EXPECT_FALSE(pktveil_patch_text_field(x.pkt, sname, kTextRule));
    EXPECT_FALSE(x.pkt.modified);
    EXPECT_EQ(run.counters.diagnostics_fatal, 0u);
    // A number under a text rule is a mismatch: the field is refused too, but this time with a
    // fatal diagnostic. The counter was checked to be 0 just before, so the 1 comes from this
    // call.
    const auto num = pktveil_field_view_synthetic(x.d.dissection(), "test.number", PKTVEIL_FT_UINT32, 48, 4);
    EXPECT_FALSE(pktveil_patch_text_field(x.pkt, num, kTextRule));
    EXPECT_EQ(run.counters.diagnostics_fatal, 1u);
    EXPECT_FALSE(x.pkt.modified);
}

// Zero fill and masks give many values the same bytes: every value of the run is written, not only the
// first. Binary data (a MAC without a byte that reads as a letter, a socket address) is zeroed whole;
// text keeps its length, class and NUL padding.
TEST(PatchTextField, ZeroFillAndMaskRewriteEveryValue) {
    pktveil_rule mask = pktveil_test_rule(PKTVEIL_TRANSFORM_MASKED_TEXT);
    mask.mask_character = '#';
    const pktveil_rule zero = pktveil_test_rule(PKTVEIL_TRANSFORM_ZERO_FILL);
    struct row {
        const char* name;
        const pktveil_rule* rule;
        pktveil_field_type type;
        std::vector<std::uint8_t> first, second;
        std::vector<std::uint8_t> written;  // of both
    };
    // The first two rows give pairs that share a prefix and differ in their last bytes. In the
    // padded row, text is filled with the character '0' (0x30) and the NUL bytes stay zero. The
    // mask replaces letters and digits and leaves the hyphen.
    const std::vector<row> rows = {
        {"binary MAC", &zero, PKTVEIL_FT_STRING, {0x08, 0x00, 0x27, 0xfe, 0x8f, 0x95},
         {0x08, 0x00, 0x27, 0xd4, 0x10, 0xbb}, std::vector<std::uint8_t>(6, 0)},
        {"socket address", &zero, PKTVEIL_FT_BYTES, {0x02, 0x00, 0xca, 0xb4, 0xac, 0x10, 0x01, 0x0d},
         {0x02, 0x00, 0xca, 0xb4, 0xac, 0x10, 0x01, 0x0e}, std::vector<std::uint8_t>(8, 0)},
        {"padded text", &zero, PKTVEIL_FT_BYTES, {'a', 'b', '1', 0, 0}, {'x', 'y', '2', 0, 0},
         {'0', '0', '0', 0, 0}},
        {"masked text", &mask, PKTVEIL_FT_STRING, {'a', '-', '1', 'b'}, {'c', '-', '2', 'd'},
         {'#', '-', '#', '#'}},
    };
    for (const row& r : rows) {
        // One run serves both values of a row. The second value comes out as the same bytes as the
        // first, and it still has to be written.
        pktveil_run_context run;
        for (const auto* value : {&r.first, &r.second}) {
            dissected x;
            dissect(x, run, pktveil_test_udp_packet(40000, 40001, *value), "udp.srcport");
            const auto f = pktveil_field_view_synthetic(x.d.dissection(), "test.value", r.type, 42,
                                                        static_cast<int>(value->size()));
            ASSERT_TRUE(pktveil_patch_text_field(x.pkt, f, *r.rule)) << r.name;
            EXPECT_TRUE(std::equal(r.written.begin(), r.written.end(), x.pkt.data + 42)) << r.name;
        }
        // Two counted changes show that the second value was not taken for one already handled.
        EXPECT_EQ(run.counters.fields_modified, 2u) << r.name;
        EXPECT_EQ(run.counters.diagnostics_fatal, 0u) << r.name;
    }
}

TEST(Replacement, SameLengthFallbacks) {
    pktveil_run_context run;
    // 11 letters occupy packet offsets 42 to 52 and four binary bytes 53 to 56, one range for each
    // fallback below.
    const std::vector<std::uint8_t> payload = {'a', 'b', 'c', 'd',  'e',  'f',  'g', 'h',
                                               'i', 'j', 'k', 0x01, 0x02, 0x03, 0x04};
    dissected x;
    dissect(x, run, pktveil_test_udp_packet(40000, 40001, payload), "udp.srcport");
    const std::uint32_t len = x.pkt.len;

    // A 9-character replacement for an 11-byte string: an 11-byte text fallback.
    const auto text = pktveil_field_view_synthetic(x.d.dissection(), "test.text", PKTVEIL_FT_STRING, 42, 11);
    const std::string nine = "host.name";
    // The replacement is two characters short. The packet length may not change, so the nine
    // characters cannot simply be put in place.
    ASSERT_TRUE(pktveil_queue_or_apply_replacement(
        x.pkt, text,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(nine.data()), nine.size())));
    EXPECT_EQ(x.pkt.len, len);
    const std::string written = pktveil_test_bytes_text(x.pkt, 42, 11);
    EXPECT_NE(written, "abcdefghijk");
    // The fallback keeps the class of the original as well as its length; lower-case letters give
    // lower-case letters.
    for (char c : written) EXPECT_TRUE(c >= 'a' && c <= 'z') << written;

    // Binary fallback: the same value keeps its bytes, the next value of the field name takes the
    // next counter.
    const auto bin = pktveil_field_view_synthetic(x.d.dissection(), "test.binary", PKTVEIL_FT_UINT32, 53, 4);
    // Two bytes for a four-byte field force the binary fallback, whose output depends on the value
    // in the packet and not on these two bytes.
    const std::uint8_t two[] = {0xff, 0xfe};
    ASSERT_TRUE(pktveil_queue_or_apply_replacement(x.pkt, bin, two));
    // The first output byte is the original one XORed with a counter-dependent byte, so XOR with
    // the original 0x01 recovers that byte.
    const std::uint8_t k0 = static_cast<std::uint8_t>(x.pkt.data[53] ^ 0x01);
    const std::uint8_t first[4] = {x.pkt.data[53], x.pkt.data[54], x.pkt.data[55], x.pkt.data[56]};
    // Puts the original value back so that the next call meets it a second time. The range is
    // already marked as patched, and this function still accepts it, unlike the field patchers.
    std::memcpy(x.pkt.data + 53, "\x01\x02\x03\x04", 4);
    ASSERT_TRUE(pktveil_queue_or_apply_replacement(x.pkt, bin, two));
    EXPECT_EQ(std::memcmp(first, x.pkt.data + 53, 4), 0);
    std::memcpy(x.pkt.data + 53, "\x05\x06\x07\x08", 4);
    ASSERT_TRUE(pktveil_queue_or_apply_replacement(x.pkt, bin, two));
    // If k0 were 0x10, the first value would have given 0x01 ^ 0x10 = 0x11 and this one 0x05 ^
    // 0x11 = 0x14. The cast makes the step from 255 wrap to 0.
    EXPECT_EQ(static_cast<std::uint8_t>(x.pkt.data[53] ^ 0x05), static_cast<std::uint8_t>(k0 + 1));

    // An exact-length replacement equal to the bytes in place is still written and marked.
    pktveil_patched_ranges empty;
    // Clears the marks left by the calls above, so that the overlap found at the end can come from
    // the next call alone.
    x.pkt.patched_ranges = empty;
    const std::uint8_t same[4] = {x.pkt.data[53], x.pkt.data[54], x.pkt.data[55], x.pkt.data[56]};
    ASSERT_TRUE(pktveil_queue_or_apply_replacement(x.pkt, bin, same));
    EXPECT_TRUE(pktveil_range_overlaps_patched(x.pkt.patched_ranges, 53, 4));
}

TEST(Replacement, FieldOutsideThePacketIsRefused) {
    pktveil_run_context run;
    // With fail_closed off, the refusal is expected as a warning.
    run.fail_closed = 0;
    dissected x;
    dissect(x, run, pktveil_test_udp_packet(40000, 40001, {'a', 'b'}), "udp.srcport");
    // The payload has two bytes, so the packet ends at 44, while the field claims to reach 82.
    const auto past = pktveil_field_view_synthetic(x.d.dissection(), "test.text", PKTVEIL_FT_STRING, 42, 40);
    const std::uint8_t r[] = {'x'};
    EXPECT_FALSE(pktveil_queue_or_apply_replacement(x.pkt, past, r));
    EXPECT_EQ(run.counters.diagnostics_warning, 1u);
    EXPECT_FALSE(x.pkt.modified);
}

TEST(TextHelpers, SubrangeAndTypePrefix) {
    pktveil_run_context run;
    const std::string body = "to 10.1.2.3 via gw.example.test";
    dissected x;
    dissect(x, run,
            pktveil_test_udp_packet(40000, 40001, std::vector<std::uint8_t>(body.begin(), body.end())),
            "udp.srcport");
    // The end offset is exclusive: the address takes characters 3 to 10 of the text and the host
    // name 16 to 30. Each call keeps the length, so the offsets of the second remain right after
    // the first.
    EXPECT_TRUE(
        pktveil_replace_text_subrange(x.pkt, 42 + 3, 42 + 11, "payload.test", "ipv4:sip-line", false));
    EXPECT_TRUE(
        pktveil_replace_text_subrange(x.pkt, 42 + 16, 42 + 31, "payload.test", "hostname:scan", false));
    const std::string text = packet_text(x.pkt);
    EXPECT_EQ(text.find("gw.example.test"), std::string::npos);
    EXPECT_NE(text.find("to "), std::string::npos);
    EXPECT_EQ(run.counters.fields_modified, 2u);
    // Start 10 lies behind end 5, so there is nothing to replace; the call reports success.
    EXPECT_TRUE(pktveil_replace_text_subrange(x.pkt, 10, 5, "payload.test", "text", false));

    // The prefix matches in either case and takes the blanks after the number with it: 4 letters,
    // a blank, 2 digits and 2 blanks make 9, the index of "value".
    EXPECT_EQ(pktveil_skip_text_type_prefix("TYPE 12  value", 0, 14), 9u);
    // A return of the start offset means no prefix: here the word differs, and in the next check
    // no number follows it.
    EXPECT_EQ(pktveil_skip_text_type_prefix("Typo 12 value", 0, 13), 0u);
    EXPECT_EQ(pktveil_skip_text_type_prefix("type ", 0, 5), 0u);
}

}  // namespace
