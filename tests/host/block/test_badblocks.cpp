// Bad-block lists: ranges split at 512 blocks, acknowledgement merging,
// clearing with splits and a full list, the check's answer and reported
// range, block-size conversion, and the sysfs text in and out.
#include <string>
#include <vector>
#include <cerrno>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/badblocks.h>
#include <morvu/mm.h>
#include <morvu/string.h>

namespace {

struct entry {
    u64 off;
    int len;
    int ack;
    bool operator==(const entry &o) const { return off == o.off && len == o.len && ack == o.ack; }
};

struct BadBlocks : ::testing::Test {
    badblocks bb{};
    void SetUp() override { ASSERT_EQ(badblocks_init(&bb, 1), 0); }
    void TearDown() override { badblocks_exit(&bb); }
    std::vector<entry> entries() const
    {
        std::vector<entry> v;
        for (int i = 0; i < bb.count; i++)
            v.push_back({BB_OFFSET(bb.page[i]), BB_LEN(bb.page[i]), BB_ACK(bb.page[i])});
        return v;
    }
    std::string show(int unack = 0)
    {
        static char page[PAGE_SIZE + 1];
        ssize_t n = badblocks_show(&bb, page, unack);
        return std::string(page, (size_t)n);
    }
};

using V = std::vector<entry>;

TEST_F(BadBlocks, long_range_splits_at_512_and_stays_split)
{
    EXPECT_EQ(badblocks_set(&bb, 0, 1000, 1), 0);
    EXPECT_EQ(entries(), (V{{0, 512, 1}, {512, 488, 1}}));
    // Setting the boundary again must not join them past 512.
    EXPECT_EQ(badblocks_set(&bb, 510, 4, 1), 0);
    EXPECT_EQ(entries(), (V{{0, 512, 1}, {512, 488, 1}}));
}

TEST_F(BadBlocks, acknowledgement_of_merges)
{
    ASSERT_EQ(badblocks_set(&bb, 100, 50, 1), 0);
    EXPECT_EQ(bb.unacked_exist, 0);
    // Inside an acknowledged range, unacknowledged: the whole entry becomes unacknowledged.
    EXPECT_EQ(badblocks_set(&bb, 110, 10, 0), 0);
    EXPECT_EQ(entries(), (V{{100, 50, 0}}));
    EXPECT_EQ(bb.unacked_exist, 1);
    // Covering the entry from its start with acknowledgement takes the new state.
    EXPECT_EQ(badblocks_set(&bb, 100, 60, 1), 0);
    EXPECT_EQ(entries(), (V{{100, 60, 1}}));
    EXPECT_EQ(bb.unacked_exist, 0);
    // Touching neighbours join; the joined entry is acknowledged only if both were.
    EXPECT_EQ(badblocks_set(&bb, 170, 10, 0), 0);
    EXPECT_EQ(badblocks_set(&bb, 160, 10, 1), 0);
    EXPECT_EQ(entries(), (V{{100, 80, 0}}));
}

TEST_F(BadBlocks, set_bridging_several_entries_leaves_no_overlap)
{
    for (u64 s : {100, 300, 500, 700})
        ASSERT_EQ(badblocks_set(&bb, s, 10, 1), 0);
    EXPECT_EQ(badblocks_set(&bb, 50, 1000, 1), 0);
    EXPECT_EQ(entries(), (V{{50, 512, 1}, {562, 488, 1}}));
}

TEST_F(BadBlocks, clear_splits_trims_and_removes)
{
    ASSERT_EQ(badblocks_set(&bb, 100, 100, 1), 0);
    EXPECT_EQ(badblocks_clear(&bb, 140, 20), 0);
    EXPECT_EQ(entries(), (V{{100, 40, 1}, {160, 40, 1}}));
    ASSERT_EQ(badblocks_set(&bb, 300, 10, 0), 0);
    // Trims the head of one, removes one wholly covered, keeps the tail of the first.
    EXPECT_EQ(badblocks_clear(&bb, 120, 185), 0);
    EXPECT_EQ(entries(), (V{{100, 20, 1}, {305, 5, 0}}));
    EXPECT_EQ(badblocks_clear(&bb, 305, 5), 0);
    EXPECT_EQ(entries(), (V{{100, 20, 1}}));
    EXPECT_EQ(bb.unacked_exist, 0);
}

TEST_F(BadBlocks, split_of_a_full_list_is_refused_unchanged)
{
    for (int i = 0; i < MAX_BADBLOCKS; i++)
        ASSERT_EQ(badblocks_set(&bb, (u64)i * 20, 10, 1), 0);
    ASSERT_EQ(bb.count, MAX_BADBLOCKS);
    V before = entries();
    EXPECT_EQ(badblocks_clear(&bb, 42, 2), -ENOSPC);
    EXPECT_EQ(entries(), before);
    // No room for a new range either: the set reports it did not fit.
    EXPECT_EQ(badblocks_set(&bb, 100000, 8, 1), 1);
    EXPECT_EQ(entries(), before);
    // Trimming needs no room.
    EXPECT_EQ(badblocks_clear(&bb, 40, 2), 0);
    EXPECT_EQ(entries()[2], (entry{42, 8, 1}));
}

TEST_F(BadBlocks, check_answers_and_reports_the_lowest_overlap)
{
    ASSERT_EQ(badblocks_set(&bb, 100, 10, 1), 0);
    ASSERT_EQ(badblocks_set(&bb, 120, 10, 0), 0);
    ASSERT_EQ(badblocks_set(&bb, 140, 10, 1), 0);
    struct { u64 s; int n; int rv; u64 first; int len; } cases[] = {
        {0, 100, 0, 0, 0},     // ends where the first range starts
        {110, 10, 0, 0, 0},    // the gap
        {105, 2, 1, 100, 10},  // acknowledged only
        {95, 50, -1, 100, 10}, // all three: unacknowledged wins, lowest reported
        {129, 20, -1, 120, 10},
        {149, 1, 1, 140, 10},
    };
    for (auto &c : cases) {
        u64 first = 0;
        int len = 0;
        EXPECT_EQ(badblocks_check(&bb, c.s, c.n, &first, &len), c.rv) << c.s << "+" << c.n;
        if (c.rv) {
            EXPECT_EQ(first, c.first) << c.s;
            EXPECT_EQ(len, c.len) << c.s;
        }
    }
}

TEST_F(BadBlocks, block_shift_rounds_set_out_and_clear_in)
{
    bb.shift = 3;
    EXPECT_EQ(badblocks_set(&bb, 9, 2, 1), 0); // sectors 9..10: block 1
    EXPECT_EQ(entries(), (V{{1, 1, 1}}));
    EXPECT_EQ(badblocks_set(&bb, 15, 2, 1), 0); // sectors 15..16: blocks 1..2
    EXPECT_EQ(entries(), (V{{1, 2, 1}}));
    // A partial block stays bad.
    EXPECT_EQ(badblocks_clear(&bb, 9, 6), 0);
    EXPECT_EQ(entries(), (V{{1, 2, 1}}));
    EXPECT_EQ(badblocks_clear(&bb, 8, 8), 0);
    EXPECT_EQ(entries(), (V{{2, 1, 1}}));
    u64 first;
    int len;
    EXPECT_EQ(badblocks_check(&bb, 23, 1, &first, &len), 1);
    EXPECT_EQ(show(), "16 8\n");
}

TEST_F(BadBlocks, disabled_list_refuses_and_shows_nothing)
{
    badblocks off{};
    ASSERT_EQ(badblocks_init(&off, 0), 0);
    EXPECT_EQ(off.shift, -1);
    EXPECT_EQ(badblocks_set(&off, 0, 8, 1), 1);
    char page[16];
    EXPECT_EQ(badblocks_show(&off, page, 0), 0);
    EXPECT_EQ(badblocks_store(&off, "1 1", 3, 0), -ENOSPC);
    badblocks_exit(&off);
    EXPECT_EQ(off.page, nullptr);
    badblocks_exit(nullptr);
}

TEST_F(BadBlocks, ack_all_only_when_unchanged)
{
    ASSERT_EQ(badblocks_set(&bb, 0, 8, 0), 0);
    ack_all_badblocks(&bb); // the owner has not looked yet
    EXPECT_EQ(entries(), (V{{0, 8, 0}}));
    bb.changed = 0;
    ack_all_badblocks(&bb);
    EXPECT_EQ(entries(), (V{{0, 8, 1}}));
    EXPECT_EQ(bb.unacked_exist, 0);
}

TEST_F(BadBlocks, store_and_show_text)
{
    EXPECT_EQ(badblocks_store(&bb, "100 8", 5, 0), 5);
    EXPECT_EQ(entries(), (V{{100, 8, 1}}));
    EXPECT_EQ(show(), "100 8\n");
    EXPECT_EQ(badblocks_store(&bb, "200 4\n", 6, 1), 6);
    EXPECT_EQ(show(1), "200 4\n");
    EXPECT_EQ(show(), "100 8\n200 4\n");
    for (const char *bad : {"100 0", "100 -3", "100", "x 8", "100 8x", ""})
        EXPECT_EQ(badblocks_store(&bb, bad, strlen(bad), 0), -EINVAL) << bad;
    EXPECT_EQ(bb.count, 2);
    // Only unacknowledged wanted and none printed: the flag is dropped.
    bb.unacked_exist = 1;
    ASSERT_EQ(badblocks_clear(&bb, 200, 4), 0);
    bb.unacked_exist = 1;
    EXPECT_EQ(show(1), "");
    EXPECT_EQ(bb.unacked_exist, 0);
}

TEST_F(BadBlocks, offsets_beyond_the_entry_field_are_not_recorded)
{
    EXPECT_EQ(badblocks_store(&bb, "18446744073709551615 8", 22, 0), -ENOSPC);
    EXPECT_EQ(bb.count, 0);
    EXPECT_EQ(badblocks_set(&bb, BB_OFFSET_LIMIT - 4, 8, 1), 1);
    EXPECT_EQ(entries(), (V{{BB_OFFSET_LIMIT - 4, 4, 1}}));
}

TEST_F(BadBlocks, show_stops_at_one_page)
{
    for (int i = 0; i < MAX_BADBLOCKS; i++)
        ASSERT_EQ(badblocks_set(&bb, 1000000000000ull + (u64)i * 1000, 512, 1), 0);
    std::string s = show();
    EXPECT_LT(s.size(), (size_t)PAGE_SIZE);
    EXPECT_EQ(s.rfind("1000000000000 512\n", 0), 0u);
}

} // namespace
