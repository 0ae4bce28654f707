// Address field patchers on dissected byte-array packets: rewrites in place, counters, edit records,
// mapping entries, and the cases that must leave the packet alone.
#include "patch/patch_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_context.h"
#include "mapping/mapping_registry.h"
#include "pipeline/dissect_helpers.h"
#include "pipeline/edit_records.h"
#include "pipeline/field_dispatch.h"
#include "platform/field_tree.h"

namespace {

// The hex is lowercase without separators, so expected strings in the tables below must be written
// the same way, such as "0a040902".
std::string to_hex(std::span<const std::uint8_t> bytes) { return pktveil_hex_lower(bytes); }

// Ethernet broadcast from 00:1a:2b:3c:4d:5e, IPv4 10.1.2.3 -> 8.8.8.8, UDP.
constexpr std::string_view kIpv4Udp =
    "ffffffffffff001a2b3c4d5e0800450000200001000040115eb90a0102030808080804d2270f000cf31a61626364";
// To 33:33:00:00:00:01, IPv6 2001:db8:1234:5678::abcd -> ff02::1, UDP.
constexpr std::string_view kIpv6Udp =
    "333300000001001a2b3c4d5e86dd60000000000c114020010db812345678000000000000abcdff020000000000000000000000"
    "00000104d2270f000ccdf761626364";
// ARP request from 192.168.1.10 (00:1a:2b:3c:4d:5e) for 192.168.1.1.
constexpr std::string_view kArp =
    "ffffffffffff001a2b3c4d5e08060001080006040001001a2b3c4d5ec0a8010a000000000000c0a80101";

// One dissected frame with a packet context over its bytes.
class dissected_frame : public pktveil_test_dissector {
public:
    // The base class is constructed before ok_, so the inherited dissect() can run in the
    // initializer list. Its result is kept for ok(), because a constructor cannot return it; each
    // test asserts ok() before it uses the frame. An empty abbrevs list is enough for tests that
    // build their views with synthetic().
    dissected_frame(std::string_view hex, const std::vector<const char*>& abbrevs)
        : ok_(dissect(pktveil_test_hex(hex), abbrevs)) {}

    bool ok() const { return ok_; }

    // Returns the first occurrence; a test that needs a later one, such as the inner UDP port of a
    // tunnel, indexes fields() itself. ASSERT macros return void and cannot be used here, so a
    // missing field records a failure and yields a default view instead of calling front() on an
    // empty list.
    pktveil_field_view field(const char* abbrev) {
        auto all = fields(abbrev);
        EXPECT_FALSE(all.empty()) << abbrev;
        return all.empty() ? pktveil_field_view{} : all.front();
    }

    // Start and length are passed on unchecked, which lets tests describe spans that the dissected
    // frame does not contain, including negative offsets and ends beyond the last byte.
    pktveil_field_view synthetic(const char* abbrev, pktveil_field_type type, int start, int length) {
        return pktveil_field_view_synthetic(dissection(), abbrev, type, start, length);
    }

private:
    bool ok_ = false;
};

// An Ethernet MAC field, as the dispatch passes it (not a SLAAC view).
bool patch_mac(pktveil_packet_context& pkt, const pktveil_field_view& f) { return pktveil_patch_mac_field(pkt, f, false); }

// A field through the whole dispatch, which tells a SLAAC view by its name; true when bytes changed.
bool dispatched(pktveil_packet_context& pkt, const pktveil_field_view& f) {
    // The result is the packet's modified flag, not the outcome of this one call. It therefore
    // needs a context in which nothing has been rewritten yet, or an earlier edit would make it
    // true.
    pktveil_process_field_info(pkt, f);
    return pkt.modified != 0;
}

// One row of the rewrite table. For a row with changed false, expect_hex repeats the original
// bytes, so the same comparison proves that the field was left alone.
struct rewrite_case {
    const char* name;
    std::string_view packet;
    const char* abbrev;
    // The MAC patcher takes a third argument and does not fit this signature, which is why the
    // rows use the patch_mac adapter.
    bool (*patch)(pktveil_packet_context&, const pktveil_field_view&);
    bool changed;
    int offset;              // where the field's bytes lie in the frame
    const char* expect_hex;  // bytes there afterwards
};

// Each case runs from empty tables.
TEST(PatchAddress, RewritesFieldsInPlace) {
    // The expected pseudonyms are the first ones given out by a fresh run. The MAC rows keep the
    // leading 00:1a:2b and replace the last three bytes with 00:00:01. The IPv6 source keeps
    // 2001:db8, maps 1234:5678 to 3e85:94df and ends in 2. Broadcast and multicast destinations
    // stay as they are. Sharing one run between rows could shift these numbers, so a new row must
    // not depend on its position.
    const rewrite_case cases[] = {
        {"ipv4 source", kIpv4Udp, "ip.src", pktveil_patch_ipv4_field, true, 26, "0a040902"},  // 10.4.9.2
        {"ipv4 public destination", kIpv4Udp, "ip.dst", pktveil_patch_ipv4_field, true, 30,
         "07070502"},  // 7.7.5.2
        {"ethernet source", kIpv4Udp, "eth.src", patch_mac, true, 6, "001a2b000001"},
        {"ethernet broadcast", kIpv4Udp, "eth.dst", patch_mac, false, 0, "ffffffffffff"},
        {"ethernet multicast", kIpv6Udp, "eth.dst", patch_mac, false, 0, "333300000001"},
        {"ipv6 source", kIpv6Udp, "ipv6.src", pktveil_patch_ipv6_field, true, 22,
         "20010db83e8594df0000000000000002"},
        {"ipv6 multicast", kIpv6Udp, "ipv6.dst", pktveil_patch_ipv6_field, false, 38,
         "ff020000000000000000000000000001"},
        {"arp sender ipv4", kArp, "arp.src.proto_ipv4", pktveil_patch_ipv4_field, true, 28,
         "c0a8040b"},  // 192.168.4.11
        {"arp sender mac", kArp, "arp.src.hw_mac", patch_mac, true, 22, "001a2b000001"},
    };
    for (const rewrite_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame is declared before the packet context and so outlives it, which matters
        // because the context lies over the frame's bytes.
        dissected_frame frame(c.packet, {c.abbrev});
        ASSERT_TRUE(frame.ok());
        pktveil_run_context run;
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        const pktveil_field_view f = frame.field(c.abbrev);
        EXPECT_EQ(c.patch(pkt, f), c.changed);
        // Two hex digits stand for one byte, so the compared length is half the string: "0a040902"
        // has 8 digits and covers the 4 bytes at offset 26.
        EXPECT_EQ(
            to_hex(pkt.bytes().subspan(static_cast<std::size_t>(c.offset), std::strlen(c.expect_hex) / 2)),
            c.expect_hex);
        EXPECT_EQ(pkt.modified, c.changed ? 1 : 0);
        // The run is new for each row, so the counter can be compared with exactly 1 or 0.
        EXPECT_EQ(run.counters.fields_modified, c.changed ? 1u : 0u);
        // Everything outside the field is as read.
        for (std::size_t i = 0; i < pkt.len; ++i) {
            // Skips the half-open range from offset to offset + length, for example bytes 26 to 29
            // for the IPv4 source. Those bytes were compared above.
            if (i >= static_cast<std::size_t>(c.offset) && i < static_cast<std::size_t>(c.offset + f.length))
                continue;
            // Comparing with original_bytes works after a rewrite because edits go to pkt.data and
            // the original copy keeps the bytes as read.
            EXPECT_EQ(pkt.data[i], pkt.original_bytes[i]) << "byte " << i;
        }
        // Leaving a broadcast or multicast address alone is a normal outcome, so it must not raise
        // a diagnostic either.
        EXPECT_EQ(run.counters.diagnostics_total, 0u);
    }
}

// Patches four fields of one packet and expects three changes. The broadcast destination is the
// fourth and must show up in no counter, no edit record and no mapping entry.
TEST(PatchAddress, CountersEditRecordsAndMappingReport) {
    dissected_frame frame(kIpv4Udp, {"ip.src", "ip.dst", "eth.src", "eth.dst"});
    ASSERT_TRUE(frame.ok());
    pktveil_run_context run;
    run.validate_output = true;
    run.display_filter = true;
    pktveil_packet_context pkt;
    frame.context(pkt, &run);
    EXPECT_TRUE(pktveil_patch_ipv4_field(pkt, frame.field("ip.src")));
    EXPECT_TRUE(pktveil_patch_ipv4_field(pkt, frame.field("ip.dst")));
    EXPECT_TRUE(pktveil_patch_mac_field(pkt, frame.field("eth.src"), false));
    EXPECT_FALSE(pktveil_patch_mac_field(pkt, frame.field("eth.dst"), false));
    // The total covers both kinds: two IPv4 rewrites plus one MAC rewrite.
    EXPECT_EQ(run.counters.fields_modified, 3u);
    EXPECT_EQ(run.counters.ipv4_fields_modified, 2u);
    EXPECT_EQ(run.counters.mac_fields_modified, 1u);

    const auto records = pktveil_packet_edit_records(&run, pkt.packet_number);
    // Stops the test on a wrong count, since the lines below index the list. Records follow the
    // order of the patch calls: source IP, destination IP, source MAC.
    ASSERT_EQ(records.size(), 3u);
    ASSERT_NE(records[0]->field, nullptr);
    EXPECT_EQ(*records[0]->field, "ip.src");
    EXPECT_EQ(records[0]->start, 26);
    EXPECT_EQ(records[0]->length, 4);
    // Each record holds both the old and the new bytes, so the original stays readable after the
    // packet has been overwritten.
    EXPECT_EQ(pktveil_edit_original_hex(*records[0]), "0a010203");
    EXPECT_EQ(pktveil_edit_replacement_hex(*records[0]), "0a040902");
    ASSERT_NE(records[2]->field, nullptr);
    EXPECT_EQ(*records[2]->field, "eth.src");
    EXPECT_EQ(pktveil_edit_original_hex(*records[2]), "001a2b3c4d5e");

    // Mapping entries also follow the order of the patch calls. They hold addresses as text, while
    // the edit records above give raw bytes in hex.
    const auto& entries = run.mapping_registry->map_entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->type, "ipv4");
    // The transform is optional; value_or turns a missing one into a plain mismatch instead of
    // reading an empty optional.
    EXPECT_EQ(entries[0]->transform.value_or(""), "pseudonymize_ipv4");
    EXPECT_EQ(entries[0]->original, "10.1.2.3");
    EXPECT_EQ(entries[0]->anonymized, "10.4.9.2");
    EXPECT_EQ(entries[2]->type, "mac");
    EXPECT_EQ(entries[2]->original, "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(entries[2]->anonymized, "00:1a:2b:00:00:01");
}

// The source bytes 20010db8 12345678 00000000 0000abcd must appear with leading zeros dropped and
// the zero run collapsed to "::", and the pseudonym must be written by the same rules.
TEST(PatchAddress, Ipv6MappingTextIsStandardForm) {
    dissected_frame frame(kIpv6Udp, {"ipv6.src"});
    ASSERT_TRUE(frame.ok());
    pktveil_run_context run;
    run.map_out_path = "unused";
    pktveil_packet_context pkt;
    frame.context(pkt, &run);
    EXPECT_TRUE(pktveil_patch_ipv6_field(pkt, frame.field("ipv6.src")));
    ASSERT_EQ(run.mapping_registry->map_entries.size(), 1u);
    EXPECT_EQ(run.mapping_registry->map_entries[0]->original, "2001:db8:1234:5678::abcd");
    EXPECT_EQ(run.mapping_registry->map_entries[0]->anonymized, "2001:db8:3e85:94df::2");
    // An IPv6 rewrite adds to neither the IPv4 nor the MAC counter.
    EXPECT_EQ(run.counters.ipv4_fields_modified + run.counters.mac_fields_modified, 0u);
}

// A second field over bytes already rewritten in this packet is left alone, silently.
TEST(PatchAddress, AlreadyPatchedRangeIsLeftAlone) {
    dissected_frame frame(kIpv4Udp, {"eth.src", "eth.addr", "ip.src", "ip.addr"});
    ASSERT_TRUE(frame.ok());
    pktveil_run_context run;
    pktveil_packet_context pkt;
    frame.context(pkt, &run);
    // These two calls must succeed, hence ASSERT: without a first rewrite, the checks below would
    // not be testing a second one.
    ASSERT_TRUE(pktveil_patch_mac_field(pkt, frame.field("eth.src"), false));
    ASSERT_TRUE(pktveil_patch_ipv4_field(pkt, frame.field("ip.src")));
    // A copy of the bytes after the first rewrites, taken by value so that later writes to
    // pkt.data cannot change it.
    const std::vector<std::uint8_t> after(pkt.data, pkt.data + pkt.len);
    // eth.addr covers both Ethernet addresses. No filter is needed, because the source is already
    // patched and the destination is broadcast, so both views must be refused.
    for (const pktveil_field_view& f : frame.fields("eth.addr"))
        EXPECT_FALSE(pktveil_patch_mac_field(pkt, f, false));
    for (const pktveil_field_view& f : frame.fields("ip.addr")) {
        // ip.addr also has a view of the destination at offset 30, which has not been patched and
        // would be rewritten. Only the view at 26 overlaps an earlier edit.
        if (f.start == 26) {
            EXPECT_FALSE(pktveil_patch_ipv4_field(pkt, f));
        }
    }
    EXPECT_EQ(std::vector<std::uint8_t>(pkt.data, pkt.data + pkt.len), after);
    // Still the two rewrites from the start of the test; refused repeats do not count.
    EXPECT_EQ(run.counters.fields_modified, 2u);
    EXPECT_EQ(run.counters.diagnostics_total, 0u);
}

struct unpatchable_case {
    const char* name;
    const char* abbrev;
    pktveil_field_type type;
    int start;
    int length;
    bool (*patch)(pktveil_packet_context&, const pktveil_field_view&);
    bool reported;
};

TEST(PatchAddress, UnpatchableSpansAreReportedAndLeaveBytes) {
    // The frame is 46 bytes long. The 5-byte MAC and the 6-byte IPv4 field lie inside it and fail
    // on their length alone. The others have a valid length but a bad position: 42 + 6 = 48 and 43
    // + 4 = 47 pass the end, and -2 lies before the start.
    const unpatchable_case cases[] = {
        {"mac of 5 bytes", "eth.src", PKTVEIL_FT_ETHER, 6, 5, patch_mac, true},
        {"mac past the end", "eth.src", PKTVEIL_FT_ETHER, 42, 6, patch_mac, true},
        {"ipv4 of 6 bytes", "ip.src", PKTVEIL_FT_IPv4, 26, 6, pktveil_patch_ipv4_field, true},
        {"ipv4 past the end", "ip.src", PKTVEIL_FT_IPv4, 43, 4, pktveil_patch_ipv4_field, true},
        {"ipv4 at a negative offset", "ip.src", PKTVEIL_FT_IPv4, -2, 4, pktveil_patch_ipv4_field, true},
    };
    for (const unpatchable_case& c : cases) {
        SCOPED_TRACE(c.name);
        dissected_frame frame(kIpv4Udp, {});
        ASSERT_TRUE(frame.ok());
        pktveil_run_context run;
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        EXPECT_FALSE(c.patch(pkt, frame.synthetic(c.abbrev, c.type, c.start, c.length)));
        // Compares the whole frame, so a partial write before the refusal would also be caught.
        EXPECT_EQ(std::vector<std::uint8_t>(pkt.data, pkt.data + pkt.len), pkt.original_bytes);
        EXPECT_EQ(pkt.modified, 0);
        EXPECT_EQ(run.counters.diagnostics_fatal, c.reported ? 1u : 0u);  // fail-closed by default
    }
}

// The dispatch tells a SLAAC-derived MAC by its name (kept per engine field): a span of one that cannot
// be written is passed over without a report, where an Ethernet MAC's is reported (fail-closed).
TEST(PatchAddress, UnwritableSlaacViewsAreSkippedSilently) {
    // This table has no patcher pointer, because every row goes through the dispatch, whose choice
    // by name is what is being tested.
    struct slaac_case {
        const char* abbrev;
        int start;
        int length;
        bool reported;
    };
    // Rows with equal spans and different names show that the name decides about reporting. The
    // span at 30 with length 8 ends at 38, inside the frame, so its length is the problem. The
    // last row ends at 40 + 6 = 46, exactly the end of the frame, and must still leave the bytes
    // alone without a report.
    const slaac_case cases[] = {
        {"eth.src", -2, 6, true},
        {"ipv6.slaac_mac", -2, 6, false},
        // The engine's per-address views span the 8-byte interface identifier.
        {"eth.src", 30, 8, true},
        {"ipv6.src_slaac_mac", 30, 8, false},
        {"ipv6.dst_slaac_mac", -2, 6, false},
        {"ipv6.dst_slaac_mac", 40, 6, false},
    };
    for (const slaac_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.abbrev << " at " << c.start);
        dissected_frame frame(kIpv4Udp, {});
        ASSERT_TRUE(frame.ok());
        pktveil_run_context run;
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        // The type is the Ethernet one in every row, so it cannot be what tells the two kinds
        // apart.
        EXPECT_FALSE(dispatched(pkt, frame.synthetic(c.abbrev, PKTVEIL_FT_ETHER, c.start, c.length)));
        EXPECT_EQ(std::vector<std::uint8_t>(pkt.data, pkt.data + pkt.len), pkt.original_bytes);
        EXPECT_EQ(run.counters.diagnostics_fatal, c.reported ? 1u : 0u);
    }
}

TEST(PatchAddress, ShortAddressFieldsCarryAPrefix) {
    // An EDNS client subnet carries only the leading bytes of its address: they are rewritten with the
    // leading bytes of the pseudonym, the same in every packet, and nothing around them changes.
    struct prefix_case {
        const char* abbrev;
        pktveil_field_type type;
        int length;
        bool (*patch)(pktveil_packet_context&, const pktveil_field_view&);
    };
    // Three bytes are a 24-bit IPv4 prefix and seven bytes a 56-bit IPv6 prefix. Fields shorter
    // than an address are accepted, unlike the 6-byte IPv4 field in the test above.
    const prefix_case cases[] = {
        {"dns.opt.client.addr4", PKTVEIL_FT_IPv4, 3, pktveil_patch_ipv4_field},
        {"dns.opt.client.addr6", PKTVEIL_FT_IPv6, 7, pktveil_patch_ipv6_field},
    };
    for (const prefix_case& c : cases) {
        SCOPED_TRACE(c.abbrev);
        // Declared outside the round loop so that both rounds share the same mapping tables. With
        // a run per round, equal results would not show that a known prefix is looked up again.
        pktveil_run_context run;
        std::vector<std::uint8_t> first;
        for (int round = 0; round < 2; ++round) {
            dissected_frame frame(kIpv4Udp, {});
            ASSERT_TRUE(frame.ok());
            pktveil_packet_context pkt;
            frame.context(pkt, &run);
            // The frame has no client subnet option, so the synthetic field borrows the bytes at
            // the IPv4 source. The 7-byte case covers 26 to 32 and runs into the destination
            // address.
            constexpr int kStart = 26;
            EXPECT_TRUE(c.patch(pkt, frame.synthetic(c.abbrev, c.type, kStart, c.length)));
            const std::vector<std::uint8_t> now(pkt.data, pkt.data + pkt.len);
            for (std::size_t i = 0; i < now.size(); ++i) {
                const bool inside = i >= kStart && i < static_cast<std::size_t>(kStart + c.length);
                if (!inside) {
                    EXPECT_EQ(now[i], pkt.original_bytes[i]) << i;
                }
            }
            // At least one byte of the prefix must differ; a single byte may keep its value by
            // coincidence of the mapping.
            EXPECT_FALSE(std::equal(now.begin() + kStart, now.begin() + kStart + c.length,
                                    pkt.original_bytes.begin() + kStart));
            if (round == 0) {
                first = now;
            } else {
                // Both rounds start from the same hex, so equal frames mean equal pseudonym bytes.
                EXPECT_EQ(now, first);
            }
        }
        EXPECT_EQ(run.counters.diagnostics_total, 0u);
    }
}

TEST(PatchAddress, BestEffortReportsAWarning) {
    dissected_frame frame(kIpv4Udp, {});
    ASSERT_TRUE(frame.ok());
    pktveil_run_context run;
    // The 5-byte MAC span is the one that counts as fatal in the fail-closed test. Here the field
    // is refused just the same, and only the severity drops to a warning.
    run.fail_closed = 0;
    pktveil_packet_context pkt;
    frame.context(pkt, &run);
    EXPECT_FALSE(pktveil_patch_mac_field(pkt, frame.synthetic("eth.src", PKTVEIL_FT_ETHER, 6, 5), false));
    EXPECT_EQ(run.counters.diagnostics_fatal, 0u);
    EXPECT_EQ(run.counters.diagnostics_warning, 1u);
}

TEST(PatchAddress, DebugSpansEmitsOneRecordPerRewrite) {
    dissected_frame frame(kIpv4Udp, {"ip.src", "eth.src"});
    ASSERT_TRUE(frame.ok());
    pktveil_run_context run;
    run.debug_spans = true;
    pktveil_packet_context pkt;
    frame.context(pkt, &run);
    EXPECT_TRUE(pktveil_patch_ipv4_field(pkt, frame.field("ip.src")));
    EXPECT_TRUE(pktveil_patch_mac_field(pkt, frame.field("eth.src"), false));
    EXPECT_EQ(run.counters.diagnostics_total, 2u);
    // The two span records are counted in the total but belong to neither severity, so debug
    // output does not look like a problem in the run.
    EXPECT_EQ(run.counters.diagnostics_warning + run.counters.diagnostics_fatal, 0u);
}

// Without the mapping report the byte audit still gets every distinct rewrite once, however often an
// address recurs and whichever kind it is; with the report every rewrite counts.
TEST(PatchAddress, RepeatedRewritesRecordEachMappingOnce) {
    // Both passes do the same work and differ only in map_out_path, so any difference in the
    // counts comes from the report being requested.
    for (const bool report : {false, true}) {
        pktveil_run_context run;
        run.audit_output = true;
        if (report) run.map_out_path = "unused";
        for (int i = 0; i < 3; ++i) {
            for (const std::string_view packet : {kIpv4Udp, kArp}) {
                dissected_frame frame(packet, {"ip.src", "arp.src.proto_ipv4", "eth.src"});
                ASSERT_TRUE(frame.ok());
                // A new context per frame is required: the patched ranges belong to the packet,
                // and reusing one would make the later calls return false.
                pktveil_packet_context pkt;
                frame.context(pkt, &run);
                // Each packet has just one of the two address fields, and asking field() for the
                // absent one would fail the test.
                const char* address = packet == kArp ? "arp.src.proto_ipv4" : "ip.src";
                EXPECT_TRUE(pktveil_patch_ipv4_field(pkt, frame.field(address)));
                EXPECT_TRUE(pktveil_patch_mac_field(pkt, frame.field("eth.src"), false));
            }
        }
        const auto& entries = run.mapping_registry->map_entries;
        // Both packets share one source MAC, so six MAC rewrites and two times three IPv4 rewrites
        // leave three distinct mappings. They are ordered by first appearance: the IPv4 packet's
        // address, the MAC, then the ARP sender.
        ASSERT_EQ(entries.size(), 3u) << (report ? "with the report" : "without");
        EXPECT_EQ(entries[0]->original, "10.1.2.3");
        EXPECT_EQ(entries[1]->original, "00:1a:2b:3c:4d:5e");
        EXPECT_EQ(entries[2]->original, "192.168.1.10");
        EXPECT_EQ(entries[0]->count, report ? 3u : 0u);
        // The MAC is rewritten once in each of 3 x 2 frames, which gives 6. Without the report the
        // entry exists but its count stays 0.
        EXPECT_EQ(entries[1]->count, report ? 6u : 0u);
        EXPECT_EQ(entries[2]->count, report ? 3u : 0u);
        // Three rounds of two packets with two fields each make 12; this counter does not depend
        // on the report.
        EXPECT_EQ(run.counters.fields_modified, 12u);
    }
}

// The same address in two packets gets one pseudonym.
TEST(PatchAddress, ConsistentAcrossPackets) {
    // The run outlives both frames and carries the mapping from the first packet to the second.
    pktveil_run_context run;
    std::string first;
    for (int i = 0; i < 2; ++i) {
        dissected_frame frame(kArp, {"arp.src.proto_ipv4"});
        ASSERT_TRUE(frame.ok());
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        EXPECT_TRUE(pktveil_patch_ipv4_field(pkt, frame.field("arp.src.proto_ipv4")));
        const std::string now = to_hex(pkt.bytes().subspan(28, 4));
        // The first pass only stores the value and compares it with itself; the second pass does
        // the real check.
        if (i == 0) first = now;
        EXPECT_EQ(now, first);
    }
}

}  // namespace

namespace {

// GTP-U (TEID 0x11223344) between 10.1.2.3 and 10.1.2.4, IP id 0; inner UDP from port 2.
constexpr std::string_view kGtpU =
    "001a2b000009001a2b3c4d5e08004500004200000000401162a30a0102030a01020408680868002e877430ff001e11223344"
    "4500001e00070000401154a60a0909090a09090800021388000a5dc46869";

// One row of the integer table. It needs no patcher pointer, since every row uses
// pktveil_patch_uint_field.
struct uint_case {
    const char* name;
    const char* abbrev;
    int occurrence;  // which record of the abbreviation
    bool changed;
    int offset;
    const char* expect_hex;
};

// Each case runs from empty tables.
TEST(PatchUint, FirstPseudonymOfAFamily) {
    // The pseudonym keeps the width of its field: the value 2 is written as four bytes for the
    // TEID and as two for the port. In the third row, candidate 2 equals the original, so the
    // stride is added and the low 16 bits are kept: e409 is 2 plus e407. A zero IP id is not
    // replaced.
    const uint_case cases[] = {
        {"teid", "gtp.teid", 0, true, 46, "00000002"},  // counter 1, first candidate 1 + 1
        {"outer port", "udp.srcport", 0, true, 34, "0002"},
        {"port equal to 2", "udp.srcport", 1, true, 70, "e409"},  // 2 is the original: 2 + stride, 16 bits
        {"zero ip id", "ip.id", 0, false, 18, "0000"},
    };
    for (const uint_case& c : cases) {
        SCOPED_TRACE(c.name);
        dissected_frame frame(kGtpU, {c.abbrev});
        ASSERT_TRUE(frame.ok());
        pktveil_run_context run;
        run.display_filter = true;
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        // The whole list is needed because udp.srcport occurs twice, with the outer header first
        // and the tunnelled one second.
        const auto fields = frame.fields(c.abbrev);
        ASSERT_GT(fields.size(), static_cast<std::size_t>(c.occurrence));
        EXPECT_EQ(pktveil_patch_uint_field(pkt, fields[static_cast<std::size_t>(c.occurrence)]), c.changed);
        EXPECT_EQ(
            to_hex(pkt.bytes().subspan(static_cast<std::size_t>(c.offset), std::strlen(c.expect_hex) / 2)),
            c.expect_hex);
        EXPECT_EQ(run.counters.fields_modified, c.changed ? 1u : 0u);
        // The untouched zero value must not leave a mapping entry either.
        EXPECT_EQ(run.mapping_registry->map_entries.size(), c.changed ? 1u : 0u);
        EXPECT_EQ(run.counters.diagnostics_total, 0u);
    }
}

// A TEID seen under two protocols keeps one pseudonym; another field gets its own counter.
TEST(PatchUint, FamiliesShareAndSeparate) {
    // One run spans both blocks below, so pseudonyms and counts persist while each block starts
    // from an unpatched packet.
    pktveil_run_context run;
    run.map_out_path = "map.json";   // the counts are kept for the mapping report
    {
        dissected_frame frame(kGtpU, {"gtp.teid", "udp.srcport"});
        ASSERT_TRUE(frame.ok());
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        EXPECT_TRUE(pktveil_patch_uint_field(pkt, frame.field("gtp.teid")));
        const auto ports = frame.fields("udp.srcport");
        ASSERT_EQ(ports.size(), 2u);
        // The order of these two calls matters. Patching the outer port first gives 2152 the
        // pseudonym 2, which is what makes the inner port 2 look already replaced. From empty
        // tables, as in the test above, the same inner port is rewritten to e409.
        EXPECT_TRUE(pktveil_patch_uint_field(pkt, ports[0]));
        // The inner port 2 reads as the pseudonym just handed out to 2152, so it stays as it is.
        EXPECT_FALSE(pktveil_patch_uint_field(pkt, ports[1]));
        EXPECT_EQ(to_hex(pkt.bytes().subspan(34, 2)), "0002");
        EXPECT_EQ(to_hex(pkt.bytes().subspan(70, 2)), "0002");
        EXPECT_FALSE(pktveil_patch_uint_field(pkt, frame.field("gtp.teid")));  // already patched here
    }
    {
        dissected_frame frame(kGtpU, {"gtp.teid"});
        ASSERT_TRUE(frame.ok());
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        pktveil_field_view other = frame.field("gtp.teid");
        // The view is a local copy, so renaming it leaves the dissected frame alone. The bytes and
        // value stay those of the GTP TEID, and only the protocol name differs.
        other.abbrev = "s1ap.gTP_TEID";
        EXPECT_TRUE(pktveil_patch_uint_field(pkt, other));
        EXPECT_EQ(to_hex(pkt.bytes().subspan(46, 4)), "00000002");
    }
    const auto& entries = run.mapping_registry->map_entries;
    // The untouched inner port adds no entry, so one TEID and one port remain.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->type, "teid");
    EXPECT_EQ(entries[0]->original, "11223344");
    EXPECT_EQ(entries[0]->anonymized, "00000002");
    // Two rewrites, one in each packet; the refused repeat in the first packet is not counted.
    EXPECT_EQ(entries[0]->count, 2u);
    // A port has no shared family, so its type is built from the field's own name, whereas both
    // TEID names are filed under "teid".
    EXPECT_EQ(entries[1]->type, "uint:udp.srcport");
}

TEST(PatchUint, UnusableSpansAndValues) {
    // One frame serves all cases here. That works because the refused ones leave its bytes
    // unchanged, and the call that does rewrite comes last.
    dissected_frame frame(kGtpU, {});
    ASSERT_TRUE(frame.ok());
    struct bad_case {
        const char* name;
        pktveil_field_type type;
        int start;
        int length;
    };
    // The frame is 80 bytes long. The 9-byte span ends at 55 and fails on its length, while 78 + 4
    // = 82 passes the end. The last row has a usable span and fails for lack of a value.
    const bad_case cases[] = {
        {"longer than 8 bytes", PKTVEIL_FT_BYTES, 46, 9},
        {"past the end", PKTVEIL_FT_BYTES, 78, 4},
        {"no value", PKTVEIL_FT_UINT32, 46, 4},  // a synthetic integer field carries no value
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        pktveil_run_context run;
        pktveil_packet_context pkt;
        frame.context(pkt, &run);
        EXPECT_FALSE(pktveil_patch_uint_field(pkt, frame.synthetic("test.value", c.type, c.start, c.length)));
        EXPECT_EQ(run.counters.diagnostics_fatal, 1u);
        EXPECT_EQ(std::vector<std::uint8_t>(pkt.data, pkt.data + pkt.len), pkt.original_bytes);
    }
    // A byte-string field is taken whole.
    pktveil_run_context run;
    pktveil_packet_context pkt;
    frame.context(pkt, &run);
    // The same four bytes as in the "no value" case, now typed as bytes, so the value can be taken
    // from the packet itself. The run is fresh, so the result is again the first pseudonym, 2.
    EXPECT_TRUE(pktveil_patch_uint_field(pkt, frame.synthetic("test.value", PKTVEIL_FT_BYTES, 46, 4)));
    EXPECT_EQ(to_hex(pkt.bytes().subspan(46, 4)), "00000002");
}

}  // namespace
