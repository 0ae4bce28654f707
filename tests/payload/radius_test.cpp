// RADIUS attribute values and the Diameter unknown-vendor walk: identities and their copies in one
// message get one pseudonym, attributes with impossible lengths end the walk with a warning, the
// 3GPP QoS vendor attribute is recognised, vendor ids the engine does not know are replaced.

#include <gtest/gtest.h>

#include <string>

#include "mapping/text_pseudonym.h"
#include "payload/diameter.h"
#include "payload/diameter_test_util.h"
#include "pipeline/byte_io.h"
#include "pipeline/edit_records.h"
#include "pipeline/dissect_helpers.h"
#include "platform/engine.h"

namespace {

// The length octet counts the type and length octets as well, so a four-byte value gives 6. It is
// a single byte, so a value may hold at most 253 bytes before the sum wraps.
pktveil_test_bytes radius_attr(std::uint8_t type, const pktveil_test_bytes& value) {
    pktveil_test_bytes out = {type, static_cast<std::uint8_t>(2 + value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

pktveil_test_bytes radius_attr(std::uint8_t type, std::string_view text) {
    return radius_attr(type, pktveil_test_text_bytes(text));
}

pktveil_test_bytes radius_message(std::uint8_t code, const std::vector<pktveil_test_bytes>& attrs) {
    pktveil_test_bytes body;
    for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
    pktveil_test_bytes out = {code, 7};
    // Twenty header bytes come before the attributes: code, identifier, this two-byte length and
    // the 16-byte authenticator. An attribute area of 13 bytes thus gives a length of 33.
    pktveil_test_put_be(out, 20 + static_cast<std::uint32_t>(body.size()), 2);
    out.insert(out.end(), 16, 0xA5);  // authenticator
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string text_at(const pktveil_test_bytes& b, std::size_t at, std::size_t n) {
    return {reinterpret_cast<const char*>(b.data()) + at, n};
}

TEST(RadiusValues, IdentitiesAndTheirCopiesTakeOnePseudonym) {
    const std::string user = "alice.example";
    // The EAP length covers its own five header bytes and the name, here 5 + 13 = 18, in two bytes
    // of which the high one is zero.
    pktveil_test_bytes eap = {2, 1, 0, static_cast<std::uint8_t>(5 + user.size()), 1};  // Response/Identity
    eap.insert(eap.end(), user.begin(), user.end());
    pktveil_test_bytes vsa;
    pktveil_test_put_be(vsa, 14823, 4);
    // A vendor attribute holds a four-byte vendor id and then attributes in the same layout, so
    // the helper builds the inner one too. Its host name stands behind a plain word.
    const pktveil_test_bytes sub = radius_attr(1, "vendor host.example.test");
    vsa.insert(vsa.end(), sub.begin(), sub.end());
    const pktveil_test_bytes message = radius_message(
        1, {radius_attr(1, user), radius_attr(31, "00-14-22-E9-54-5E"), radius_attr(79, eap),
            radius_attr(18, "Hello, " + user), radius_attr(44, "00-14-22-E9-54-5E-0001"),
            radius_attr(4, pktveil_test_bytes{10, 0, 0, 1}), radius_attr(26, vsa)});
    pktveil_run_context run;
    const pktveil_test_bytes before = pktveil_test_udp(40000, 1812, message);
    pktveil_test_bytes after;
    ASSERT_TRUE(pktveil_test_rewrite_frame(run, before, pktveil_apply_radius_value_rewrites, &after));
    ASSERT_EQ(after.size(), before.size());
    for (const char* original : {"alice", "00-14-22-E9-54-5E", "host.example"}) {
        EXPECT_EQ(pktveil_test_find(after, original), std::string_view::npos) << original;
    }
    // Asked after the rewrite, the lookup returns the entry the rewrite stored for this name, so
    // the count below also ties the rewrite to this family.
    const std::string pseudonym = *pktveil_lookup_or_create_text_mapping(run, "identifier:radius", user);
    std::size_t copies = 0;
    for (std::size_t at = pktveil_test_find(after, pseudonym); at != std::string_view::npos;) {
        ++copies;
        // The search runs on a copy of the bytes from at + 1 on, so its result is relative to that
        // point: with at 10 and a result of 4 the next copy is at 15.
        const std::size_t next = pktveil_test_find(pktveil_test_bytes(after.begin() + static_cast<std::ptrdiff_t>(at + 1), after.end()), pseudonym);
        // npos is passed on as it is; adding at + 1 to it would wrap round to at and the loop
        // would never end.
        at = next == std::string_view::npos ? next : at + 1 + next;
    }
    EXPECT_EQ(copies, 3u);  // User-Name, EAP identity, Reply-Message
    // Types and lengths of every attribute stay.
    std::uint32_t off = 14 + 20 + 8 + 20;
    while (off + 2 <= before.size()) {
        EXPECT_EQ(after[off], before[off]);
        EXPECT_EQ(after[off + 1], before[off + 1]);
        // The step comes from the original frame, so a damaged length in the rewritten one fails a
        // comparison and does not send the walk astray. Each attribute built here is at least two
        // long, which keeps the loop moving.
        off += before[off + 1];
    }
    // The address is located in the original frame, as it should be gone from the other. The
    // explicit length is needed because a plain C string would end at the first zero byte.
    EXPECT_NE(text_at(after, pktveil_test_find(before, std::string_view("\x0a\x00\x00\x01", 4)), 4),
              std::string("\x0a\x00\x00\x01", 4));
}

TEST(RadiusValues, AttributesOfLengthZeroOrOneEndTheWalk) {
    for (const std::uint8_t bad : {0, 1}) {
        // A length counts its two header bytes, so 0 and 1 are impossible, and a walk stepping by
        // 0 would stay in place. The bytes are written by hand because radius_attr cannot produce
        // them.
        pktveil_test_bytes tail = {31, bad, 'x', 'y'};
        const pktveil_test_bytes message = radius_message(4, {radius_attr(1, "bob.example"), tail});
        pktveil_run_context run;
        const pktveil_test_bytes before = pktveil_test_udp(40000, 1813, message);
        pktveil_test_packet p(run, before);
        p.pkt.is_radius = 1;
        ASSERT_TRUE(pktveil_apply_radius_value_rewrites(p.pkt));
        EXPECT_EQ(pktveil_test_find(p.bytes(), "bob.example"), std::string_view::npos);
        EXPECT_EQ(text_at(p.bytes(), before.size() - 4, 4), text_at(before, before.size() - 4, 4));
        EXPECT_EQ(run.counters.diagnostics_warning, 1u) << int{bad};
    }
}

TEST(RadiusValues, QosVendorAttributeIsRecognisedAndRestored) {
    pktveil_test_bytes vsa;
    pktveil_test_put_be(vsa, PKTVEIL_VENDOR_3GPP, 4);
    const std::string profile = "08-5B921F7396FE742BFFFF00";
    // Behind the vendor id come type 5 and a length of 2 + 25 = 27. With the outer two-byte header
    // the profile text starts at 2 + 4 + 2 = 8, the offset expected below.
    vsa.push_back(5);
    vsa.push_back(static_cast<std::uint8_t>(2 + profile.size()));
    vsa.insert(vsa.end(), profile.begin(), profile.end());
    const pktveil_test_bytes attr = radius_attr(26, vsa);
    std::uint32_t value = 0, length = 0;
    ASSERT_TRUE(pktveil_radius_vendor_specific_is_safe_3gpp_qos(attr, 0, static_cast<std::uint32_t>(attr.size()),
                                                                &value, &length));
    EXPECT_EQ(value, 8u);
    EXPECT_EQ(length, profile.size());
    pktveil_test_bytes wrong_length = attr;
    // Byte 7 is the inner length. Taking one off makes it 26, so the inner attribute ends a byte
    // before the outer one and the recogniser must refuse it.
    wrong_length[7] = static_cast<std::uint8_t>(wrong_length[7] - 1);
    EXPECT_FALSE(pktveil_radius_vendor_specific_is_safe_3gpp_qos(
        wrong_length, 0, static_cast<std::uint32_t>(wrong_length.size()), &value, &length));

    pktveil_run_context run;
    const pktveil_test_bytes before = pktveil_test_udp(40000, 1813, radius_message(4, {attr}));
    pktveil_test_packet p(run, before);
    p.pkt.is_radius = 1;
    ASSERT_TRUE(pktveil_apply_radius_value_rewrites(p.pkt));
    EXPECT_EQ(p.bytes(), before);
    const std::uint8_t scribble[] = {'z', 'z'};
    // Overwriting the 5B behind the dash plays the part of another edit that hit the profile; the
    // restore call must bring the original bytes back.
    ASSERT_TRUE(pktveil_apply_packet_edit(p.pkt, "test", static_cast<int>(pktveil_test_find(before, "5B92")), scribble));
    ASSERT_TRUE(pktveil_restore_safe_telco_structured_values(p.pkt));
    EXPECT_EQ(p.bytes(), before);
}

TEST(DiameterVendorIds, UnknownVendorsTakeUnregisteredPseudonyms) {
    constexpr std::uint32_t kPrivate = 0x0badbeef;
    const pktveil_test_bytes message = pktveil_test_diameter(
        272, {pktveil_test_avp(264, "peer.example.test"), pktveil_test_avp(4321, "opaque", kPrivate)});
    const pktveil_test_bytes bytes = pktveil_test_tcp(3868, 40000, message);
    const std::size_t vendor_at = pktveil_test_find(bytes, std::string_view("\x0b\xad\xbe\xef", 4));
    ASSERT_NE(vendor_at, std::string_view::npos);

    pktveil_run_context run;
    std::vector<const char*> primes(pktveil_diameter_vendor_tree_field_names().begin(),
                                    pktveil_diameter_vendor_tree_field_names().end());
    std::uint32_t first = 0;
    // Dissector and packet are made anew each round while run stays, so the second round shows
    // that a vendor keeps its pseudonym from packet to packet.
    for (int round = 0; round < 2; ++round) {
        pktveil_test_dissector d;
        ASSERT_TRUE(d.dissect(bytes, primes));
        pktveil_packet_context pkt;
        d.context(pkt, &run);
        pkt.is_diameter = 1;
        ASSERT_TRUE(pktveil_rewrite_unknown_diameter_vendor_ids_in_node(pkt, d.dissection()));
        std::uint32_t vendor = 0;
        ASSERT_TRUE(pktveil_read_be32(pkt.bytes(), vendor_at, &vendor));
        // A pseudonym must lie at 0xF0000000 or above, the top sixteenth of the 32-bit range, and
        // also be missing from the registry.
        EXPECT_EQ(vendor & 0xF0000000u, 0xF0000000u);
        EXPECT_FALSE(pktveil_enterprise_number_registered(vendor));
        if (round == 0) first = vendor;
        EXPECT_EQ(vendor, first) << "the same vendor id maps alike";
        // The AVP the engine knows and its header are untouched.
        EXPECT_NE(pktveil_test_find(pktveil_test_bytes(pkt.data, pkt.data + pkt.len), "peer.example.test"),
                  std::string_view::npos);
    }
}

}  // namespace
