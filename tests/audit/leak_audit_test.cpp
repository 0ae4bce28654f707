// Byte audit: the byte forms of each family, the matcher's boundaries, and the placement of matches in
// pcap and pcapng files (headers, packet bytes, options), plain and gzip-compressed.
#include "audit/leak_audit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audit/audit_files.h"
#include "platform/engine_test_env.h"
#include "platform/pcapng_bytes.h"

namespace {

using audit_files::bytes;
using enc = pktveil_audit_encoding;

// Takes int so that numbers and characters can share one list, as in b({3, 'w'}); each value is
// cut to its low eight bits.
bytes b(std::initializer_list<int> v) {
    bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}

// Each character becomes its byte followed by a zero byte, so "10" gives 31 00 30 00. This is
// correct UTF-16 for ASCII input, which is what the tests pass.
bytes utf16le(const std::string& s) {
    bytes out;
    for (char c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// Returns the first pattern with this encoding and exactly these bytes, or null. The pointer
// refers into ps, so it is valid only while that vector lives unchanged.
const pktveil_audit_pattern* find(const std::vector<pktveil_audit_pattern>& ps, enc e, const bytes& want) {
    for (const auto& p : ps) {
        if (p.encoding == e && p.bytes == want) return &p;
    }
    return nullptr;
}

TEST(LeakAuditEncode, EachFamilyGetsItsByteForms) {
    // The order matters: a pattern's value member is an index into this vector, and the last loop
    // of the test uses it to get back to the family.
    const std::vector<pktveil_audit_value> values = {
        {"ipv4", "10.1.2.3", "10.9.9.9"},
        {"ipv6", "2001:db8::1", "2001:db8::99"},
        {"mac", "00:1a:2b:3c:4d:5e", "00:1a:2b:00:00:01"},
        {"hostname:dns.qry.name", "www.example.com", "abc.xyzwvut.gzh"},
        {"imsi", "001010123456789", "001019999999999"},
        {"msisdn:diameter.Subscription-Id-Data", "2143658709f1", "2143658700f1"},
        {"text:http.request.uri", "/secret-path", "/zzzzzz-zzzz"},
    };
    const auto ps = pktveil_audit_patterns(values);
    struct want {
        enc e;
        bytes data;
        bool any_case;
    };
    // TBCD swaps the digits of each pair and fills an odd end with f: 001010123456789 splits into
    // 00 10 10 12 34 56 78 9 and gives 00 01 01 21 43 65 87 f9. The msisdn value is already in
    // swapped form, so its hex bytes are the text as it stands, and swapping back yields the
    // digits 12345678901. Case is ignored for host names and for the expanded IPv6 and MAC texts,
    // but not for binary forms or the path.
    const std::vector<want> cases = {
        {enc::text, audit_files::text("10.1.2.3"), false},
        {enc::ipv4_binary, b({10, 1, 2, 3}), false},
        {enc::utf16le, utf16le("10.1.2.3"), false},
        {enc::ipv6_binary, b({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
        {enc::text_expanded, audit_files::text("2001:0db8:0000:0000:0000:0000:0000:0001"), true},
        {enc::mac_binary, b({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), false},
        {enc::text_expanded, audit_files::text("00-1a-2b-3c-4d-5e"), true},
        {enc::text, audit_files::text("www.example.com"), true},
        {enc::dns_labels, b({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm'}), false},
        {enc::utf16le, utf16le("www.example.com"), true},
        {enc::tbcd, b({0x00, 0x01, 0x01, 0x21, 0x43, 0x65, 0x87, 0xf9}), false},
        {enc::text, audit_files::text("001010123456789"), false},
        {enc::hex_bytes, b({0x21, 0x43, 0x65, 0x87, 0x09, 0xf1}), false},
        {enc::digits, audit_files::text("12345678901"), false},
        {enc::text, audit_files::text("/secret-path"), false},
    };
    for (const want& w : cases) {
        SCOPED_TRACE(std::string(pktveil_audit_encoding_name(w.e)) + " " + std::string(w.data.begin(), w.data.end()));
        const pktveil_audit_pattern* p = find(ps, w.e, w.data);
        // ASSERT ends the test here, so the two checks below never read through a null pointer.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->any_case, w.any_case);
        EXPECT_FALSE(p->also_pseudonym);
    }
    // A text family has no binary or label forms.
    for (const auto& p : ps) {
        if (values[p.value].family.starts_with("text")) {
            EXPECT_TRUE(p.encoding == enc::text || p.encoding == enc::utf16le || p.encoding == enc::utf16be);
        }
    }
}

TEST(LeakAuditEncode, ChanceMatchesAndPseudonymsAreTold) {
    // The index in this list identifies a value below: "abc" is value 1. In the last row c3 b6 is
    // the UTF-8 form of U+00F6 and c2 9f that of U+009F, so each pair shrinks to one byte, f6 or
    // 9f.
    const std::vector<pktveil_audit_value> values = {
        {"identifier-bytes", "00000000", "44370237"},   // four equal bytes occur everywhere
        {"text", "abc", "xyz"},                         // under four bytes
        {"ipv4", "10.0.0.2", "10.0.0.3"},
        {"ipv4", "10.0.0.3", "10.0.0.4"},               // its original is the pseudonym above
        {"zero:dhcpv6.duidllt.link_layer_addr", "Lj\xc3\xb6\xc2\x9f\xc3\xb6'", "000000"},
    };
    const auto ps = pktveil_audit_patterns(values);
    EXPECT_EQ(find(ps, enc::hex_bytes, b({0, 0, 0, 0})), nullptr);
    // A value that is too short yields no pattern in any encoding, so its index must not occur at
    // all.
    for (const auto& p : ps) EXPECT_NE(p.value, 1u);
    const pktveil_audit_pattern* own = find(ps, enc::ipv4_binary, b({10, 0, 0, 2}));
    const pktveil_audit_pattern* shared = find(ps, enc::ipv4_binary, b({10, 0, 0, 3}));
    ASSERT_NE(own, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(own->also_pseudonym);
    EXPECT_TRUE(shared->also_pseudonym);
    // A value the mapping report holds as Latin-1 characters is searched as those bytes.
    EXPECT_NE(find(ps, enc::text, b({'L', 'j', 0xf6, 0x9f, 0xf6, '\''})), nullptr);
}

// Collects the offsets reported over the whole text and drops the pattern index. A position is
// therefore listed once for each pattern that matches there.
std::vector<std::size_t> positions(const pktveil_audit_matcher& m, const std::string& hay) {
    std::vector<std::size_t> out;
    const bytes h(hay.begin(), hay.end());
    pktveil_audit_matcher_scan(m, h, 0, h.size(), [&](std::uint32_t, std::size_t at) { out.push_back(at); });
    return out;
}

TEST(LeakAuditSearch, BoundariesAndCase) {
    struct row {
        const char* family;
        const char* original;
        std::string hay;
        std::vector<std::size_t> found;
    };
    const std::vector<row> rows = {
        {"ipv4", "10.0.0.1", "x 10.0.0.12 ", {}},
        {"ipv4", "10.0.0.1", "ip=10.0.0.1;", {3}},
        {"ipv4", "10.0.0.1", "110.0.0.1", {}},
        {"hostname", "example.com", "www.example.com", {4}},       // a parent domain of a name
        {"hostname", "example.com", "myexample.com", {}},
        {"hostname", "example.com", "example.com-x", {}},
        {"hostname", "example.com", "<EXAMPLE.COM>", {1}},
        {"text", "Secret", "SECRET secret Secret", {14}},           // text keeps its case
        {"text", "/path", "GET /path/x HTTP", {4}},                  // no boundary where the value has none
        {"text", "/path", "GET /paths", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.original) + " in " + r.hay);
        // The pseudonym is a word that occurs in none of the texts, so the result depends on the
        // original alone.
        const std::vector<pktveil_audit_value> values = {{r.family, r.original, "unrelated"}};
        const pktveil_audit_matcher m = pktveil_audit_matcher_build(pktveil_audit_patterns(values));
        EXPECT_EQ(positions(m, r.hay), r.found);
    }
    // Binary forms need no boundary; UTF-16 text looks one code unit away.
    const pktveil_audit_matcher m =
        pktveil_audit_matcher_build(pktveil_audit_patterns(std::vector<pktveil_audit_value>{{"ipv4", "10.0.0.1", "x"}}));
    // The letters on both sides of 10 0 0 1 would refuse a text match; the binary form is still
    // expected at offset 1.
    bytes hay = b({'a', 10, 0, 0, 1, 'b'});
    // Here the character before the address is x, stored as 78 00. The byte directly before the
    // match is the zero, so a check of one byte would miss the x and report this copy.
    const bytes u = utf16le("x10.0.0.1");
    hay.insert(hay.end(), u.begin(), u.end());
    const bytes u2 = utf16le(" 10.0.0.1 ");
    hay.insert(hay.end(), u2.begin(), u2.end());
    std::vector<std::pair<enc, std::size_t>> found;
    pktveil_audit_matcher_scan(m, hay, 0, hay.size(), [&](std::uint32_t p, std::size_t at) {
        found.emplace_back(m.patterns[p].encoding, at);
    });
    // The second offset is 6 bytes of the binary part, 18 bytes for the nine characters of u, and
    // 2 bytes for the leading space of u2. The copy inside u is absent because of its x.
    const std::vector<std::pair<enc, std::size_t>> expected = {{enc::ipv4_binary, 1}, {enc::utf16le, 6 + 18 + 2}};
    EXPECT_EQ(found, expected);
}

TEST(LeakAuditSearch, TokenBoundariesOfTheKnownReplacements) {
    // The patterns are filled in by hand, since this test is about the two token boundaries and
    // not about what a family produces.
    pktveil_audit_pattern p;
    p.bytes = audit_files::text("host.example");
    p.boundary = pktveil_audit_boundary::token_dot;
    p.any_case = true;
    // q starts as a copy of p, so each member in which the two must differ is set again below.
    pktveil_audit_pattern q = p;
    q.bytes = audit_files::text("alice");
    q.boundary = pktveil_audit_boundary::token;
    q.any_case = false;
    q.value = 1;
    const pktveil_audit_matcher m = pktveil_audit_matcher_build({p, q});
    // With token_dot a dot before the value refuses the match, so the copy in a.host.example is
    // skipped and only the one at 17 is left. The host name family above accepts such a parent
    // domain.
    EXPECT_EQ(positions(m, "a.host.example b HOST.EXAMPLE"), (std::vector<std::size_t>{17}));
    // For token a dot is a boundary, which is why alice.x matches at 0. A hyphen before or an
    // underscore after the value refuses the match, and parentheses do not, giving 23.
    EXPECT_EQ(positions(m, "alice.x -alice alice_ (alice)"), (std::vector<std::size_t>{0, 23}));
}

// A file of the given bytes, searched for the values.
pktveil_audit_scan scan_bytes(const bytes& file, const std::vector<pktveil_audit_value>& values, pktveil_audit_matcher& m,
                              const char* suffix = ".pcapng") {
    // m is an output for the caller: hits store indices into its patterns, so they can be read
    // only with the matcher that produced them.
    m = pktveil_audit_matcher_build(pktveil_audit_patterns(values));
    audit_files::temp_file f(file, suffix);
    pktveil_audit_scan s = pktveil_audit_scan_file(f.path().c_str(), m);
    // The second pass opens the file by its path again to name the field of each hit, so f must
    // live until it is done. Without this pass a hit in packet data has an empty where, as the
    // test of the broken structure shows.
    pktveil_audit_name_fields(f.path().c_str(), s.hits, m);
    return s;
}

// A hit in comparable form. Frame 0 means that it belongs to no packet, and offset -1 that it lies
// outside packet data, for example in a block's options.
struct placed {
    std::uint32_t frame;
    std::int64_t offset;
    std::string where;
    enc encoding;
};

// m must be the matcher of the scan, because the encoding is looked up through the hit's pattern
// index.
std::vector<placed> placements(const pktveil_audit_scan& s, const pktveil_audit_matcher& m) {
    std::vector<placed> out;
    for (const auto& h : s.hits) out.push_back({h.frame, h.offset, h.where, m.patterns[h.pattern].encoding});
    return out;
}

// All four members must agree. Extra hits are not noticed here, so the tests also compare the size
// of the list.
bool has(const std::vector<placed>& ps, std::uint32_t frame, std::int64_t offset, const std::string& where, enc e) {
    return std::any_of(ps.begin(), ps.end(), [&](const placed& p) {
        return p.frame == frame && p.offset == offset && p.where == where && p.encoding == e;
    });
}

const std::vector<pktveil_audit_value> kValues = {
    {"ipv4", "192.0.2.1", "10.0.0.1"},
    {"hostname:dns.qry.name", "secret.example.org", "abcdef.ghijklm.nop"},
};

TEST(LeakAuditScan, PcapngEveryBlockAndOptionIsSearched) {
    using namespace pcapng_bytes;
    bytes file;
    shb(file, {text_option(4, "made on secret.example.org")});   // shb_userappl
    idb(file, 1, {text_option(2, "if-secret.example.org")});     // if_name: "-" touches: no match
    idb(file, 1, {text_option(3, "on secret.example.org")});     // if_description
    epb(file, 0, 1, audit_files::udp_packet(audit_files::text(" SECRET.EXAMPLE.ORG ")), {});
    // With 9 as its second argument the packet holds no searched address, so frame 2 is reported
    // for its comment option alone.
    epb(file, 1, 2, audit_files::udp_packet({}, 9), {text_option(1, "see secret.example.org")});
    pktveil_audit_matcher m;
    const pktveil_audit_scan s = scan_bytes(file, kValues, m);
    ASSERT_TRUE(s.opened) << s.error;
    EXPECT_EQ(s.coverage, pktveil_audit_coverage::whole_file);
    EXPECT_EQ(s.frames, 2u);
    const auto ps = placements(s, m);
    EXPECT_TRUE(has(ps, 0, -1, "pcapng.shb.options", enc::text));
    EXPECT_TRUE(has(ps, 0, -1, "pcapng.idb.options", enc::text));
    EXPECT_TRUE(has(ps, 1, 26, "ip.src", enc::ipv4_binary));
    // Payload starts at 14 + 20 + 8 = 42, and the leading space moves the name to 43. The
    // upper-case spelling matches because host names ignore case.
    EXPECT_TRUE(has(ps, 1, 43, "data.data", enc::text));
    EXPECT_TRUE(has(ps, 2, -1, "pcapng.epb.options", enc::text));
    // One hit each from the section header, the second interface, the address, the payload and the
    // packet comment. A sixth would mean that "if-secret.example.org" was accepted.
    EXPECT_EQ(ps.size(), 5u);
}

TEST(LeakAuditScan, PcapRecordsAndGzip) {
    const bytes packet = audit_files::udp_packet(audit_files::text("x"));
    const bytes file = audit_files::pcap({packet, packet});
    pktveil_audit_matcher m;
    const pktveil_audit_scan plain = scan_bytes(file, kValues, m, ".pcap");
    ASSERT_TRUE(plain.opened);
    const auto ps = placements(plain, m);
    EXPECT_TRUE(has(ps, 1, 26, "ip.src", enc::ipv4_binary));
    EXPECT_TRUE(has(ps, 2, 26, "ip.src", enc::ipv4_binary));
    EXPECT_EQ(ps.size(), 2u);

    // The same bytes gzip-compressed are searched after decompression.
    audit_files::temp_file gz(bytes{}, ".pcap.gz");
    // The temporary file was created empty to obtain a path; gzopen now writes the compressed
    // bytes to it.
    gzFile out = gzopen(gz.path().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, file.data(), static_cast<unsigned>(file.size())), static_cast<int>(file.size()));
    // gzclose writes the remaining data and the trailer, so it has to come before the scan.
    ASSERT_EQ(gzclose(out), Z_OK);
    // Scans directly with the matcher filled by scan_bytes above, as the content was written after
    // the file was created. Frames and offsets are expected to refer to the decompressed bytes.
    pktveil_audit_scan z = pktveil_audit_scan_file(gz.path().c_str(), m);
    ASSERT_TRUE(z.opened);
    EXPECT_EQ(z.coverage, pktveil_audit_coverage::whole_file);
    ASSERT_EQ(z.hits.size(), 2u);
    EXPECT_EQ(z.hits[1].frame, 2u);
    EXPECT_EQ(z.hits[1].offset, 26);
}

TEST(LeakAuditScan, MatchAcrossTheReadWindowAndAfterLargeBlocks) {
    using namespace pcapng_bytes;
    // Large packets put the last one's bytes behind the first read window; a value placed to straddle
    // the window's edge is found once, in the right frame.
    bytes file;
    shb(file, {});
    idb(file, 1, {});
    // The edge of the read window that the test aims at, 1 MiB or 1048576 bytes into the file.
    const std::size_t edge = std::size_t{1} << 20;
    // Spaces match none of the patterns and also give the name planted below the boundary it needs
    // on both sides.
    const bytes filler(200000, 0x20);
    // Counts the packets written, which are also their frame numbers, since frames start at 1. The
    // loop adds fillers while another one would end before the edge: five fit, so the sixth packet
    // is the one that crosses it.
    std::uint32_t frames = 0;
    while (file.size() + 28 + filler.size() < edge) epb(file, 0, ++frames, filler, {});
    bytes straddling = filler;
    const std::string v = "secret.example.org";
    // 28 bytes come before the packet data in its block: 8 of block type and length and 20 of
    // fixed fields. The name has 18 bytes, so 5 lie before the edge and 13 after it.
    const std::size_t at = edge - file.size() - 28 - 5;   // file offset of straddling[at] is edge - 5
    std::copy(v.begin(), v.end(), straddling.begin() + static_cast<long>(at));
    epb(file, 0, ++frames, straddling, {});
    // An ordinary packet behind the edge shows that frame numbers and offsets are still right once
    // the window has moved on.
    epb(file, 0, ++frames, audit_files::udp_packet({}), {});
    pktveil_audit_matcher m;
    const pktveil_audit_scan s = scan_bytes(file, kValues, m);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.frames, frames);
    const auto ps = placements(s, m);
    // One hit for the name and one for the last packet's address. A name found in both windows
    // would make it three.
    EXPECT_EQ(ps.size(), 2u);
    ASSERT_FALSE(s.hits.empty());
    // file_offset counts from the start of the file, while offset below counts from the start of
    // the packet's data.
    EXPECT_EQ(s.hits[0].file_offset, edge - 5);
    EXPECT_EQ(s.hits[0].frame, frames - 1);
    EXPECT_EQ(s.hits[0].offset, static_cast<std::int64_t>(at));
    EXPECT_TRUE(has(ps, frames, 26, "ip.src", enc::ipv4_binary));
}

// The MSISDN 0900000000 is 90 00 00 00 00 in TBCD, 09 00 00 00 00 read as hexadecimal: a timestamp of
// 0x90 seconds (or high word) before a zero word reads as the one, a time resolution option of 9 with
// its padding and the end of options as the other. Lengths, interface ids, timestamps and the options'
// framing the writer produces hold no original; the same bytes in packet data are a leak.
TEST(LeakAuditScan, FileStructureFieldsAreNoLeak) {
    using namespace pcapng_bytes;
    const std::vector<pktveil_audit_value> values = {{"msisdn", "0900000000", "0911111111"}};
    const bytes tbcd = {0x90, 0, 0, 0, 0};
    bytes planted = tbcd;
    planted.insert(planted.begin(), ' ');
    planted.push_back(' ');

    bytes ng;
    shb(ng, {});
    // The one-byte value is padded with three zeros and followed by the zero bytes of the end of
    // options, which makes 09 00 00 00 00.
    idb(ng, 1, {{9, {9}}});  // if_tsresol
    // The blocks are put together by hand so that the timestamp words can be chosen. 0x90 is
    // stored as 90 00 00 00, and the zero word after it supplies the fifth byte of the pattern.
    // The second packet also carries the bytes in its payload.
    for (const bytes& data : {audit_files::udp_packet({}), audit_files::udp_packet(planted)}) {
        bytes body;
        put32(body, 0);
        put32(body, 0x90);   // timestamp, high word
        put32(body, 0);      // low word
        put32(body, static_cast<std::uint32_t>(data.size()));
        put32(body, static_cast<std::uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        pad4(body);
        put_block(ng, 6, body);
    }
    bytes pcap = audit_files::pcap({audit_files::udp_packet({}), audit_files::udp_packet(planted)});
    // The record headers start after the 24-byte file header and, for the second, after the first
    // record's 16-byte header and data. A header begins with the seconds, which are overwritten
    // here.
    for (std::size_t record : {std::size_t{24}, 24 + 16 + audit_files::udp_packet({}).size()}) {
        const bytes seconds = {0x90, 0, 0, 0};
        std::copy(seconds.begin(), seconds.end(), pcap.begin() + static_cast<long>(record));
    }
    for (const auto& [file, suffix] : {std::pair{ng, ".pcapng"}, std::pair{pcap, ".pcap"}}) {
        // The structure holds the bytes: found before the first packet's data (file offset 88 or 40).
        const bool ng_file = std::string(suffix) == ".pcapng";
        // Tells whether the form first occurs ahead of the first packet's data: 28 + 32 + 28 = 88
        // bytes in the pcapng file, 24 + 16 = 40 in the pcap file. Without this check the test
        // would also pass on files that hold nothing to dismiss.
        const auto before_data = [&](const bytes& form) {
            const auto first = std::search(file.begin(), file.end(), form.begin(), form.end());
            return static_cast<std::size_t>(first - file.begin()) < (ng_file ? 88u : 40u);
        };
        ASSERT_TRUE(before_data(tbcd)) << suffix;
        if (ng_file) {
            ASSERT_TRUE(before_data({9, 0, 0, 0, 0}));
        }
        pktveil_audit_matcher m;
        const pktveil_audit_scan s = scan_bytes(file, values, m, suffix);
        ASSERT_TRUE(s.opened) << suffix;
        // The planted copy in the second packet is the only hit allowed. Its offset 43 is the
        // payload start at 42 plus the space in front.
        ASSERT_EQ(s.hits.size(), 1u) << suffix;
        EXPECT_EQ(s.hits[0].frame, 2u) << suffix;
        EXPECT_EQ(s.hits[0].offset, 43) << suffix;
        EXPECT_EQ(m.patterns[s.hits[0].pattern].encoding, enc::tbcd) << suffix;
    }
}

TEST(LeakAuditScan, BrokenStructureStillSearchesEveryByte) {
    using namespace pcapng_bytes;
    bytes file;
    shb(file, {});
    idb(file, 1, {});
    epb(file, 0, 1, audit_files::udp_packet({}), {});
    file.insert(file.end(), {0x06, 0, 0, 0, 0x07, 0, 0, 0});   // a block length that is no multiple of 4
    // The name follows the bad block header, where no block can be told any more, with a space on
    // each side as its boundary.
    const std::string v = " secret.example.org ";
    file.insert(file.end(), v.begin(), v.end());
    pktveil_audit_matcher m;
    audit_files::temp_file f(file, ".pcapng");
    m = pktveil_audit_matcher_build(pktveil_audit_patterns(kValues));
    // The scan is called without the naming pass, so the address in the intact packet is expected
    // with an empty where. The bytes after the break get the place "capture file".
    const pktveil_audit_scan s = pktveil_audit_scan_file(f.path().c_str(), m);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.coverage, pktveil_audit_coverage::file_bytes);
    const auto ps = placements(s, m);
    EXPECT_TRUE(has(ps, 1, 26, "", enc::ipv4_binary));
    EXPECT_TRUE(std::any_of(ps.begin(), ps.end(), [](const placed& p) { return p.where == "capture file"; }));
}

// A binary address that decoded numbers spell by chance (the low half of an acknowledgment number with
// the header length and flags after it, a whole sequence number or timestamp) is told apart; the same
// bytes copied into payload or an address field stay leaks.
TEST(LeakAuditFields, NumbersThatSpellAnAddressAreChance) {
    const std::vector<pktveil_audit_value> values = {{"ipv4", "67.67.80.16", "10.9.9.9"}};
    const std::uint32_t value = 0x43435010;
    const bytes address = {0x43, 0x43, 0x50, 0x10};
    const bytes timestamps = {1, 1, 8, 10, 0x43, 0x43, 0x50, 0x10, 0, 0, 0, 7};   // NOP NOP TS tsval tsecr
    const bytes straddling = {1, 1, 8, 10, 0, 0, 0x43, 0x43, 0x50, 0x10, 0, 7};   // tsval end, tsecr start
    const bytes payload = {0xde, 0xad, 0x43, 0x43, 0x50, 0x10, 0xbe, 0xef};
    // The offsets follow from the layout: TCP starts at 34, so the sequence number is at 38, the
    // acknowledgment number at 42 and its low half at 44. Options or payload start at 54, which
    // puts tsval at 58 and the straddling copy at 60.
    struct {
        bytes packet;
        std::int64_t offset;
        bool chance;
        const char* where;  // nullptr: not checked
    } cases[] = {
        {audit_files::tcp_packet(1, 0x4343, {}, {}), 44, true, "tcp"},
        {audit_files::tcp_packet(value, 1, {}, {}), 38, true, nullptr},
        {audit_files::tcp_packet(1, value, {}, {}), 42, true, nullptr},
        {audit_files::tcp_packet(1, 2, timestamps, {}), 58, true, "tcp.options.timestamp.tsval"},
        {audit_files::tcp_packet(1, 2, straddling, {}), 60, true, nullptr},
        {audit_files::tcp_packet(1, 2, {}, payload), 56, false, nullptr},
        {audit_files::tcp_packet(1, 2, {}, {}, {67, 67, 80, 16}), 30, false, "ip.dst"},
        {audit_files::udp_packet(payload), 44, false, "data.data"},
    };
    std::vector<bytes> packets;
    for (const auto& c : cases) packets.push_back(c.packet);
    pktveil_audit_matcher m;
    const pktveil_audit_scan s = scan_bytes(audit_files::pcap(packets), values, m, ".pcap");
    ASSERT_TRUE(s.opened);
    // Chance matches stay in the list and are only marked, so there is one hit per packet and hit
    // i belongs to frame i + 1.
    ASSERT_EQ(s.hits.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const pktveil_audit_hit& h = s.hits[i];
        SCOPED_TRACE("frame " + std::to_string(i + 1) + " (" + h.where + ")");
        EXPECT_EQ(h.frame, i + 1);
        EXPECT_EQ(h.offset, cases[i].offset);
        EXPECT_EQ(h.chance, cases[i].chance);
        if (cases[i].where != nullptr) {
            EXPECT_EQ(h.where, cases[i].where);
        }
    }
    // Text forms are never chance, whatever field holds them.
    pktveil_audit_matcher text_m;
    const pktveil_audit_scan t = scan_bytes(audit_files::pcap({audit_files::udp_packet(audit_files::text(" 67.67.80.16 "))}),
                                            values, text_m, ".pcap");
    ASSERT_EQ(t.hits.size(), 1u);
    EXPECT_FALSE(t.hits[0].chance);
}

// The rule itself over spans of a match at [10, 14): undecoded bytes, payload, addresses and integer
// fields that may hold the value keep a match; counters and straddles of integers dismiss it.
TEST(LeakAuditFields, ChanceRuleOverFieldSpans) {
    using k = pktveil_audit_field_kind;
    // Spans are start, length and kind. In the second row the counter covers 10 and 11 and the
    // integer 12 and 13, so numbers explain all four bytes and the match is chance. One integer
    // lying exactly on 10 to 13 may hold the address itself and keeps the match, even beside a
    // counter of the same extent.
    const struct {
        std::vector<pktveil_audit_field_span> fields;
        bool chance;
    } cases[] = {
        {{}, false},
        {{{8, 4, k::counter}, {12, 2, k::integer}}, true},
        {{{8, 4, k::integer}, {12, 2, k::integer}, {0, 40, k::bytes}}, true},
        {{{10, 4, k::counter}}, true},
        {{{10, 4, k::counter}, {10, 1, k::integer}, {11, 3, k::integer}}, true},
        {{{10, 4, k::integer}}, false},
        {{{6, 8, k::integer}, {6, 4, k::integer}, {10, 4, k::integer}}, false},
        {{{10, 4, k::counter}, {10, 4, k::integer}}, false},
        {{{8, 4, k::integer}}, false},                           // 12 and 13 undecoded
        {{{8, 4, k::integer}, {0, 40, k::bytes}}, false},        // 12 and 13 only in a byte array
        {{{10, 4, k::bytes}}, false},
        {{{8, 4, k::counter}, {12, 4, k::other}}, false},        // touches an address
        {{{8, 4, k::integer}, {12, 2, k::integer}, {13, 1, k::other}}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pktveil_audit_chance_match(cases[i].fields, 10, 4), cases[i].chance);
    }
    // The flags tell integers and byte arrays apart, and the name then separates a counter from an
    // integer that may hold an address. With neither flag set the kind is other.
    EXPECT_EQ(pktveil_audit_field_kind_of("tcp.ack_raw", true, false), k::counter);
    EXPECT_EQ(pktveil_audit_field_kind_of("ip.dst", false, false), k::other);
    EXPECT_EQ(pktveil_audit_field_kind_of("tcp.options", false, true), k::bytes);
    EXPECT_EQ(pktveil_audit_field_kind_of("diameter.Host-IP-Address", true, false), k::integer);
}

TEST(LeakAuditMap, ReadsTheMappingReport) {
    std::vector<pktveil_audit_value> values;
    std::string error;
    // The second entry has neither a family nor a pseudonym: its type is taken as the family. The
    // null transform and the members beside the list do not disturb reading.
    ASSERT_TRUE(pktveil_audit_values_from_map_report(
        R"({"version":2,"summary":{},"replacements":[{"type":"ipv4","family":"ipv4","transform":null,)"
        R"("original":"10.0.0.1","anonymized":"10.3.7.1"},{"type":"text","original":"a\"b"}]})",
        values, error));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].family, "ipv4");
    EXPECT_EQ(values[0].anonymized, "10.3.7.1");
    EXPECT_EQ(values[1].family, "text");
    EXPECT_EQ(values[1].original, "a\"b");
    values.clear();
    // A report must be an object with a "replacements" list. An array at the top fails, and so
    // does an object without that member, whose name the error text must contain.
    EXPECT_FALSE(pktveil_audit_values_from_map_report("[1,2]", values, error));
    EXPECT_FALSE(pktveil_audit_values_from_map_report(R"({"rules":[]})", values, error));
    EXPECT_NE(error.find("replacements"), std::string::npos);
}

}  // namespace
