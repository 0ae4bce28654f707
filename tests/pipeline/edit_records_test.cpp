// Patched ranges and the edit-record ledger: overlap answers, recording, dropping with renumbering,
// prefix queries and the whole edit sequence.

#include "pipeline/edit_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/run_context.h"

namespace {

// One row of the table: the ranges to mark, in this order, then one query and the answer it must
// give. Start and length describe a half-open range, so {10, 4} covers bytes 10 to 13.
struct overlap_case {
    const char* name;
    std::vector<pktveil_range> marked;
    int start;
    int length;
    bool overlaps;
};

// Two ranges overlap when they share at least one byte. Against {10, 4}, a query at 6 of length 4
// ends with byte 9 and misses, while one at 7 reaches byte 10 and hits. A negative start or a
// length of zero or less gives false, whatever is marked.
TEST(PatchedRanges, OverlapTable) {
    // The row near int max is chosen so that both ends still fit: 2147483600 + 47 and 2147483646 +
    // 1 are both 2147483647, the largest int. The row with {0, 50} has its query at 40, far from
    // that range's start, so the answer has to come from where a range ends.
    const overlap_case cases[] = {
        {"empty set", {}, 0, 4, false},
        {"exact range", {{10, 4}}, 10, 4, true},
        {"touching before", {{10, 4}}, 6, 4, false},
        {"touching after", {{10, 4}}, 14, 2, false},
        {"one byte into the start", {{10, 4}}, 7, 4, true},
        {"one byte into the end", {{10, 4}}, 13, 5, true},
        {"query inside", {{10, 10}}, 12, 2, true},
        {"query covers", {{10, 2}}, 0, 100, true},
        {"negative start", {{0, 10}}, -1, 5, false},
        {"zero length query", {{0, 10}}, 2, 0, false},
        {"negative length query", {{0, 10}}, 2, -3, false},
        {"zero length mark never matches", {{5, 0}}, 0, 100, false},
        {"negative length mark never matches", {{5, -2}}, 0, 100, false},
        {"long early range reaches a later query", {{0, 50}, {60, 2}}, 40, 5, true},
        {"gap between ranges", {{0, 10}, {20, 10}}, 10, 10, false},
        {"near int max without overflow", {{2147483600, 47}}, 2147483646, 1, true},
        {"marked in reverse order", {{30, 2}, {20, 2}, {10, 2}}, 21, 1, true},
    };
    for (const auto& c : cases) {
        pktveil_packet_context pkt;
        // The context is new for this row, so marks cannot leak between rows. Ranges go in as
        // listed, which lets the reverse-order row show that the order of marking does not change
        // the answer.
        for (const auto& r : c.marked) pktveil_mark_range_patched(pkt, r.start, r.length);
        EXPECT_EQ(pktveil_range_overlaps_patched(pkt.patched_ranges, c.start, c.length), c.overlaps)
            << c.name;
    }
}

// Two marks are the same only when start and length both agree: {4, 6} given twice is kept once,
// and {4, 2} stays beside it although it lies inside. The set is ordered by start, then by length,
// giving {1, 2}, {4, 2}, {4, 6}, and ranges that overlap are not merged.
TEST(PatchedRanges, AddingTheSameRangeTwiceKeepsOne) {
    pktveil_packet_context pkt;
    pktveil_mark_range_patched(pkt, 4, 6);
    pktveil_mark_range_patched(pkt, 4, 6);
    pktveil_mark_range_patched(pkt, 4, 2);
    pktveil_mark_range_patched(pkt, 1, 2);
    ASSERT_EQ(pkt.patched_ranges.ranges.size(), 3u);
    EXPECT_EQ(pkt.patched_ranges.ranges[0].start, 1);
    EXPECT_EQ(pkt.patched_ranges.ranges[1].length, 2);
    EXPECT_EQ(pkt.patched_ranges.ranges[2].length, 6);
}

// Checks the ledger invariants: index is the position, every record is in its packet's list once
// and in no other packet's, and every listed record is in the file's list.
void expect_invariants(const pktveil_run_context& run) {
    // The ledger holds the same records twice: in one flat list for the file and in one list per
    // packet. Both hold pointers, so the checks below compare identity and not content.
    const auto& all = run.edits->edit_records;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A record stores its own position in the flat list. A drop that moves a record without
        // updating this number shows up here.
        EXPECT_EQ(all[i]->index, static_cast<int>(i));
        const auto recs = pktveil_packet_edit_records(&run, all[i]->packet_number);
        EXPECT_EQ(std::count(recs.begin(), recs.end(), all[i]), 1);
    }
    const auto& lists = run.edits->packet_edit_records;
    // The outer list is indexed by packet number, so packets without records have empty slots here
    // and add nothing to the sum.
    for (std::size_t num = 0; num < lists.size(); ++num) {
        const auto& list = lists[num];
        listed += list.size();
        for (const auto* r : list) {
            EXPECT_EQ(r->packet_number, num) << "listed under packet " << num;
            // The index is checked before it is used as a subscript. A failing ASSERT leaves this
            // helper but not the test that called it.
            ASSERT_GE(r->index, 0);
            ASSERT_LT(static_cast<std::size_t>(r->index), all.size());
            EXPECT_EQ(all[static_cast<std::size_t>(r->index)], r);
        }
    }
    // With the two loops this closes the circle: a leftover or doubled entry in a packet's list
    // would make the sum larger than the flat list.
    EXPECT_EQ(listed, all.size());
}

// Records one edit with filler bytes, since these tests look at positions and lengths. The ledger
// takes both lengths from the two spans, so len and new_len must not be negative; a negative value
// would turn into a huge vector size. A null field makes an unnamed record.
void record(pktveil_run_context& run, std::uint32_t pkt, const char* field, int start, int len, int new_len) {
    const std::vector<std::uint8_t> orig(static_cast<std::size_t>(len), 0xab);
    const std::vector<std::uint8_t> repl(static_cast<std::size_t>(new_len), 0x01);
    pktveil_record_edit_span_for_packet(&run, pkt, field, start, orig, repl);
}

// validate_output is off in a new run, and then recording does nothing. The prefix queries still
// have to answer, with zero and false, on the empty ledger.
TEST(EditRecords, NothingRecordedWithoutValidation) {
    pktveil_run_context run;
    record(run, 1, "ip.src", 26, 4, 4);
    EXPECT_TRUE(run.edits->edit_records.empty());
    EXPECT_EQ(pktveil_count_packet_edit_field_prefix(&run, 1, "ip."), 0u);
    EXPECT_FALSE(pktveil_packet_edit_field_prefix_overlaps(&run, 1, "ip.", 26, 4));
}

TEST(EditRecords, RecordKeepsBytesAsLowerHex) {
    pktveil_run_context run;
    run.validate_output = true;
    // The bytes are picked for the hex output: 0x00 and 0x0A need their leading zero, and 0xC0 and
    // 0xFF would reveal upper-case digits.
    const std::uint8_t orig[] = {0xC0, 0xA8, 0x00, 0x01};
    const std::uint8_t repl[] = {0x0A, 0xFF, 0x10};
    pktveil_record_edit_span_for_packet(&run, 7, "ip.src", 26, orig, repl);
    pktveil_record_edit_span_for_packet(&run, 7, nullptr, 40, {}, {});  // empty both ways: not kept
    ASSERT_EQ(run.edits->edit_records.size(), 1u);
    const auto& r = *run.edits->edit_records[0];
    EXPECT_EQ(r.packet_number, 7u);
    EXPECT_EQ(r.start, 26);
    // The replaced length and the written length are stored apart, because an edit may shrink a
    // span: here four bytes become three.
    EXPECT_EQ(r.length, 4);
    EXPECT_EQ(r.new_length, 3);
    EXPECT_EQ(pktveil_edit_original_hex(r), "c0a80001");
    EXPECT_EQ(pktveil_edit_replacement_hex(r), "0aff10");
    // The field is a pointer that is null for an unnamed edit, so it is checked before it is
    // followed.
    ASSERT_NE(r.field, nullptr);
    EXPECT_EQ(*r.field, "ip.src");
    pktveil_record_edit_span_for_packet(&run, 7, nullptr, 50, orig, {});  // a deletion is kept
    EXPECT_EQ(run.edits->edit_records.size(), 2u);
    EXPECT_EQ(run.edits->edit_records[1]->field, nullptr);
    // The name is the ledger's own copy, kept once: a caller's text may be gone by validation time.
    {
        std::string name = "udp.srcport";
        // Passes a pointer into a string that changes right after the call. Both texts are 11
        // characters long, so a ledger that kept the pointer could read the second one.
        pktveil_record_edit_span_for_packet(&run, 8, name.c_str(), 34, orig, repl);
        name = "overwritten";
    }
    pktveil_record_edit_span_for_packet(&run, 9, "udp.srcport", 34, orig, repl);
    ASSERT_EQ(run.edits->edit_records.size(), 4u);
    ASSERT_NE(run.edits->edit_records[2]->field, nullptr);
    EXPECT_EQ(*run.edits->edit_records[2]->field, "udp.srcport");
    // Compares the pointers, not the texts: two records with the same field name share one stored
    // copy, even though the callers passed different buffers.
    EXPECT_EQ(run.edits->edit_records[2]->field, run.edits->edit_records[3]->field);
    expect_invariants(run);
}

// The count on a record says how many later edits of the same packet wrote over its range. So b
// raises a's count, c raises b's, and the newest edit starts at zero. c starts at 12, past a's end
// at 10, and leaves a at 1.
TEST(EditRecords, OverwrittenCountsFollowLaterOverlappingWrites) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 1, "a", 0, 10, 10);  // [0,10)
    record(run, 1, "b", 5, 10, 10);  // [5,15) overlaps a
    record(run, 1, "c", 12, 2, 2);   // [12,14) overlaps b
    record(run, 2, "d", 0, 10, 10);  // other packet: no effect
    record(run, 1, "e", 20, 4, 0);   // writes nothing: overlaps nothing
    // The packet's list is in recording order and leaves out d, so position 3 is e.
    const auto recs = pktveil_packet_edit_records(&run, 1);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]->overwritten_count, 1);
    EXPECT_EQ(recs[1]->overwritten_count, 1);
    EXPECT_EQ(recs[2]->overwritten_count, 0);
    EXPECT_EQ(recs[3]->overwritten_count, 0);
    expect_invariants(run);
}

TEST(EditRecords, RecordingTheSameRangeTwiceLeavesOneRecord) {
    pktveil_run_context run;
    run.validate_output = true;
    for (int round = 0; round < 2; ++round) {
        // Drop first, then record, is the order that keeps one record per range. In round one
        // there is nothing to drop; in round two the old record goes before the new one arrives,
        // so no overwrite is counted.
        pktveil_drop_overlapping_edit_records_for_packet(&run, 3, 26, 4);
        record(run, 3, "ip.src", 26, 4, 4);
    }
    ASSERT_EQ(run.edits->edit_records.size(), 1u);
    EXPECT_EQ(run.edits->edit_records[0]->overwritten_count, 0);
    expect_invariants(run);
}

TEST(EditRecords, DroppingTheLastRecordLeavesNoStaleIndex) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 1, "a", 0, 4, 4);
    record(run, 2, "b", 0, 4, 4);
    record(run, 3, "c", 0, 4, 4);
    // The query covers one byte of c, which is enough to drop the whole record. c sits at the end
    // of the flat list, so there is no other record to move into its place.
    pktveil_drop_overlapping_edit_records_for_packet(&run, 3, 0, 1);
    ASSERT_EQ(run.edits->edit_records.size(), 2u);
    EXPECT_TRUE(pktveil_packet_edit_records(&run, 3).empty());
    // The packet's slot stays in the outer list after its last record is dropped. The size is
    // asserted first because the next check indexes slot 3 directly.
    ASSERT_GT(run.edits->packet_edit_records.size(), 3u);
    EXPECT_TRUE(run.edits->packet_edit_records[3].empty());  // the emptied list keeps no stale record
    expect_invariants(run);
}

// A drop fills the gap with the last record instead of shifting the rest. Of indexes 0 to 3,
// removing 0 moves d from 3 to 0, while b and c keep 1 and 2.
TEST(EditRecords, DroppingAnEarlierRecordRenumbersExactlyOne) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 1, "a", 0, 4, 4);
    record(run, 2, "b", 0, 4, 4);
    record(run, 3, "c", 0, 4, 4);
    record(run, 4, "d", 0, 4, 4);
    // These pointers stay usable over the drop, because it moves entries of the flat list and not
    // the records themselves.
    const pktveil_edit_record* last = run.edits->edit_records[3];
    const pktveil_edit_record* second = run.edits->edit_records[1];
    pktveil_drop_overlapping_edit_records_for_packet(&run, 1, 2, 1);
    ASSERT_EQ(run.edits->edit_records.size(), 3u);
    EXPECT_EQ(run.edits->edit_records[0], last);  // moved into the freed slot
    EXPECT_EQ(last->index, 0);
    EXPECT_EQ(second->index, 1);  // untouched
    expect_invariants(run);
}

TEST(EditRecords, DropLowersCountsOfEarlierOverlappingRecords) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 1, "a", 0, 7, 7);   // [0,7) overwritten by b and c
    record(run, 1, "b", 2, 2, 2);   // [2,4)
    record(run, 1, "c", 6, 4, 4);   // [6,10)
    record(run, 1, "z", 40, 2, 2);  // elsewhere
    // Confirms the starting point: b [2,4) and c [6,10) both reach into a's [0,7).
    ASSERT_EQ(pktveil_packet_edit_records(&run, 1)[0]->overwritten_count, 2);
    pktveil_drop_overlapping_edit_records_for_packet(&run, 1, 8, 1);  // drops c only
    auto recs = pktveil_packet_edit_records(&run, 1);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(*recs[0]->field, "a");
    // Dropping c takes back the one overwrite it had added to a, so the count goes from 2 to 1.
    // Without this, a would still look overwritten by an edit that is no longer in the ledger.
    EXPECT_EQ(recs[0]->overwritten_count, 1);
    EXPECT_EQ(*recs[1]->field, "b");
    EXPECT_EQ(*recs[2]->field, "z");  // order kept
    expect_invariants(run);

    // A range over everything drops a and b (from last to first) and leaves z.
    pktveil_drop_overlapping_edit_records_for_packet(&run, 1, 0, 10);
    // Asked again after the drop, because the earlier answer describes the ledger before it.
    recs = pktveil_packet_edit_records(&run, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(*recs[0]->field, "z");
    expect_invariants(run);
}

TEST(EditRecords, DropIgnoresEmptyRangesAndUnknownPackets) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 1, "a", 0, 10, 10);
    // Four calls that must change nothing: zero length, negative length, a packet without records,
    // and a null run.
    pktveil_drop_overlapping_edit_records_for_packet(&run, 1, 0, 0);
    pktveil_drop_overlapping_edit_records_for_packet(&run, 1, 0, -4);
    pktveil_drop_overlapping_edit_records_for_packet(&run, 9, 0, 10);
    pktveil_drop_overlapping_edit_records_for_packet(nullptr, 1, 0, 10);
    EXPECT_EQ(run.edits->edit_records.size(), 1u);
    expect_invariants(run);
}

// A record counts for a query when its packet, its name prefix and, for the overlap form, its byte
// range agree in that same record.
TEST(EditRecords, PrefixQueries) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 5, "sdp.owner.address", 100, 8, 8);
    record(run, 5, "sdp.owner.username", 120, 4, 4);
    record(run, 5, "sip.from.user", 10, 4, 4);
    record(run, 5, nullptr, 200, 4, 4);
    record(run, 6, "sdp.owner.address", 0, 4, 4);
    EXPECT_EQ(pktveil_count_packet_edit_field_prefix(&run, 5, "sdp.owner"), 2u);
    EXPECT_EQ(pktveil_count_packet_edit_field_prefix(&run, 5, "sip."), 1u);
    EXPECT_EQ(pktveil_count_packet_edit_field_prefix(&run, 5, ""), 3u);  // the unnamed record has no field
    EXPECT_EQ(pktveil_count_packet_edit_field_prefix(&run, 7, "sdp."), 0u);
    // The address record covers 100 to 107 and the username record starts at 120. Byte 107 is
    // therefore the last hit, and 108 with length 12 fits exactly into the gap.
    EXPECT_TRUE(pktveil_packet_edit_field_prefix_overlaps(&run, 5, "sdp.owner", 107, 1));
    EXPECT_FALSE(pktveil_packet_edit_field_prefix_overlaps(&run, 5, "sdp.owner", 108, 12));
    // The range hits the address record and the prefix fits sip.from.user at 10, but no single
    // record satisfies both.
    EXPECT_FALSE(pktveil_packet_edit_field_prefix_overlaps(&run, 5, "sip.", 100, 8));
    // A negative start is refused outright, even though this range would reach over both sdp
    // records.
    EXPECT_FALSE(pktveil_packet_edit_field_prefix_overlaps(&run, 5, "sdp.owner", -1, 200));
    EXPECT_FALSE(pktveil_packet_edit_field_prefix_overlaps(&run, 5, "sdp.owner", 100, 0));
}

TEST(EditRecords, ClearEmptiesBothCollections) {
    pktveil_run_context run;
    run.validate_output = true;
    record(run, 1, "a", 0, 4, 4);
    pktveil_edit_ledger_clear(*run.edits);
    EXPECT_TRUE(run.edits->edit_records.empty());
    // Clearing removes the per-packet slots too, unlike a drop, which leaves an emptied slot
    // behind.
    EXPECT_TRUE(run.edits->packet_edit_records.empty());
}

TEST(EditSequence, ApplyWritesRecordsAndMarks) {
    pktveil_run_context run;
    run.validate_output = true;
    std::vector<std::uint8_t> bytes = {0, 1, 2, 3, 4, 5, 6, 7};
    pktveil_packet_context pkt;
    // The context works on the caller's buffer, so edits show up in bytes directly, and it keeps
    // its own copy of the original content.
    pktveil_packet_context_init(pkt, &run, nullptr, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                4);
    const std::uint8_t first[] = {0xaa, 0xbb, 0xcc};
    ASSERT_TRUE(pktveil_apply_packet_edit(pkt, "x.one", 2, first));
    const std::uint8_t second[] = {0x11, 0x22};
    ASSERT_TRUE(pktveil_apply_packet_edit(pkt, "x.two", 3, second));  // drops the first record
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1, 0xaa, 0x11, 0x22, 5, 6, 7}));
    EXPECT_EQ(pkt.modified, 1);
    // Marks outlive the dropped record: {2, 3} from the first edit and {3, 2} from the second
    // together cover bytes 2 to 4. Byte 2 is thus still patched although the remaining record
    // starts at 3.
    EXPECT_TRUE(pktveil_range_overlaps_patched(pkt.patched_ranges, 2, 1));
    EXPECT_TRUE(pktveil_range_overlaps_patched(pkt.patched_ranges, 4, 1));
    EXPECT_FALSE(pktveil_range_overlaps_patched(pkt.patched_ranges, 5, 3));
    const auto recs = pktveil_packet_edit_records(&run, 4);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(pktveil_edit_original_hex(*recs[0]), "bbcc");  // the bytes in place when the second write came
    EXPECT_EQ(pktveil_edit_replacement_hex(*recs[0]), "1122");
    EXPECT_EQ(pkt.original_bytes[2], 2);  // originals untouched

    // Four bytes at offset 6 would end at 10 in an 8-byte packet. Such an edit must be refused as
    // a whole, without writing the part that would fit.
    const std::uint8_t too_long[] = {1, 2, 3, 4};
    EXPECT_FALSE(pktveil_apply_packet_edit(pkt, "x.three", 6, too_long));
    EXPECT_FALSE(pktveil_apply_packet_edit(pkt, "x.three", -1, second));
    EXPECT_EQ(bytes[6], 6);
    expect_invariants(run);
}

// A context is set up again for every packet with the buffers of the one before (the loop lends them
// to keep their capacity): nothing of the earlier packet's patched ranges may survive.
TEST(EditSequence, ContextSetUpAgainForgetsEarlierPatchedRanges) {
    pktveil_run_context run;
    std::vector<std::uint8_t> first = {0, 1, 2, 3, 4, 5, 6, 7};
    pktveil_packet_context pkt;
    pktveil_packet_context_init(pkt, &run, nullptr, first.data(), static_cast<std::uint32_t>(first.size()), 1);
    const std::uint8_t edit[] = {0xaa, 0xbb};
    ASSERT_TRUE(pktveil_apply_packet_edit(pkt, "x.one", 2, edit));
    // Asserted so that the checks after the second set-up mean something: there was a mark to
    // forget.
    ASSERT_TRUE(pktveil_range_overlaps_patched(pkt.patched_ranges, 2, 2));

    std::vector<std::uint8_t> second = {9, 8, 7, 6, 5, 4, 3, 2};
    pktveil_packet_context_init(pkt, &run, nullptr, second.data(), static_cast<std::uint32_t>(second.size()), 2);
    EXPECT_TRUE(pkt.patched_ranges.ranges.empty());
    EXPECT_FALSE(pktveil_range_overlaps_patched(pkt.patched_ranges, 2, 2));
    EXPECT_EQ(pkt.modified, 0);
    // The copy of the originals has to be taken anew as well, or later comparisons would use the
    // first packet's bytes.
    EXPECT_EQ(pkt.original_bytes, second);
    ASSERT_TRUE(pktveil_apply_packet_edit(pkt, "x.one", 2, edit));   // the same span is free again
    EXPECT_EQ(second[2], 0xaa);
}

}  // namespace
