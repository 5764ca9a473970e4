// Swap-area arithmetic: the header page's checks in both byte orders, the
// one-byte slot counts with their continuation digits, and the read-ahead
// window.
#include <gtest/gtest.h>
#include <cstring>
#include <algorithm>
#include <array>
#include <vector>
#include "seam/host_names.h"
#include <morvu/swap_count.h>

namespace {

// Tests the swap-area arithmetic on plain memory, with no device behind it. This type builds a
// header page in either byte order for swap_header_check. Further down, slot supplies the
// callbacks through which the count functions reach continuation digits, and lambdas supply the
// block map and record the extents of the block-map walk. The read-ahead, slot-hint and cluster
// tests compare results with tables of worked values.
struct header_page {
    alignas(4) u8 b[4096] = {};
    explicit header_page(u32 version, u32 last_page, std::vector<u32> bad = {}, bool foreign = false)
    {
        auto put = [&](unsigned off, u32 v) {
            // Foreign order is made by swapping each 32-bit word. The signature is a byte string
            // and is the same in both orders.
            if (foreign)
                v = __builtin_bswap32(v);
            std::memcpy(b + off, &v, 4);
        };
        put(SWAP_HEADER_VERSION_OFF, version);
        put(SWAP_HEADER_LAST_PAGE_OFF, last_page);
        put(SWAP_HEADER_NR_BAD_OFF, (u32)bad.size());
        // The count above is stored in full but the list is clipped, so a header can claim 638 bad
        // pages without writing past the list's room.
        for (size_t i = 0; i < bad.size() && i < SWAP_HEADER_BADPAGES_MAX; i++)
            put(SWAP_HEADER_BADPAGES_OFF + 4 * (unsigned)i, bad[i]);
        // Copies exactly ten bytes; the literal's terminating null would not belong to the
        // signature.
        std::memcpy(b + SWAP_HEADER_MAGIC_OFF, "SWAPSPACE2", 10);
    }
};

TEST(SwapHeader, refusals_each_name_their_fault)
{
    // A device size of 0 means unknown and skips the size check: last page 4095 is refused on 2048
    // pages but accepted there. 637 bad pages is the most a header can list, and even one is
    // refused on a regular file.
    struct {
        const char *what;
        header_page h;
        u64 dev_pages;
        bool regular;
        swap_header_fault want;
    } cases[] = {
        {"good 8 MB partition", header_page(1, 2047), 2048, false, swap_header_fault::none},
        {"version 2", header_page(2, 2047), 2048, false, swap_header_fault::bad_version},
        {"last page 0", header_page(1, 0), 2048, false, swap_header_fault::empty},
        {"beyond the device", header_page(1, 4095), 2048, false, swap_header_fault::too_short},
        {"size unknown", header_page(1, 4095), 0, false, swap_header_fault::none},
        {"637 bad pages", header_page(1, 2047, std::vector<u32>(637, 5)), 2048, false, swap_header_fault::none},
        {"638 bad pages", header_page(1, 2047, std::vector<u32>(638, 5)), 2048, false, swap_header_fault::silent},
        {"bad pages on a file", header_page(1, 2047, {3}), 2048, true, swap_header_fault::silent},
        {"foreign 638 bad pages", header_page(1, 2047, std::vector<u32>(638, 5), true), 2048, false,
         swap_header_fault::silent},
    };
    // Taken by reference to non-const because the check may rewrite a foreign header in place.
    for (auto &c : cases) {
        swap_header_info info;
        EXPECT_EQ(swap_header_check(c.h.b, c.dev_pages, c.regular, &info), c.want) << c.what;
    }
    header_page old(1, 2047);
    // 4096 - 10 = 4086, so the older signature fills the last ten bytes of the page.
    std::memcpy(old.b + 4086, "SWAP-SPACE", 10);
    swap_header_info info;
    EXPECT_EQ(swap_header_check(old.b, 2048, false, &info), swap_header_fault::no_signature);
}

TEST(SwapHeader, foreign_byte_order_is_swapped_with_its_bad_page_list)
{
    header_page h(1, 2047, {7, 9, 2047}, true);
    swap_header_info info;
    ASSERT_EQ(swap_header_check(h.b, 2048, false, &info), swap_header_fault::none);
    EXPECT_EQ(info.last_page, 2047u);
    // Slots are numbered from 0, so last page 2047 means 2048 slots.
    EXPECT_EQ(info.maxpages, 2048u);
    ASSERT_EQ(info.nr_badpages, 3u);
    EXPECT_EQ(swap_header_badpage(h.b, 0), 7u);
    EXPECT_EQ(swap_header_badpage(h.b, 1), 9u);
    EXPECT_EQ(swap_header_badpage(h.b, 2), 2047u);
    // Checking again sees our own order now and leaves it.
    ASSERT_EQ(swap_header_check(h.b, 2048, false, &info), swap_header_fault::none);
    // A second swap would have turned 9 into 0x09000000.
    EXPECT_EQ(swap_header_badpage(h.b, 1), 9u);
}

TEST(SwapHeader, oversized_areas_are_cut_to_the_largest_area)
{
    // The limit is 16777216 slots. The truncated flag is set once last_page itself is above that
    // number, so the second row is not flagged. In the last row, adding one to last_page in 32
    // bits would wrap to 0, yet the result has to be the limit.
    struct {
        u32 last_page;
        u32 maxpages;
        bool truncated;
    } cases[] = {
        {16777215, 16777216, false}, {16777216, 16777216, false}, {16777217, 16777216, true}, {0xffffffff, 16777216, true}};
    for (auto c : cases) {
        header_page h(1, c.last_page);
        swap_header_info info;
        ASSERT_EQ(swap_header_check(h.b, 0, false, &info), swap_header_fault::none) << c.last_page;
        EXPECT_EQ(info.maxpages, c.maxpages) << c.last_page;
        EXPECT_EQ(info.truncated, c.truncated) << c.last_page;
    }
}

// One slot: its byte and up to three continuation pages' digits.
struct slot {
    u8 byte = 0;
    u8 digits[3] = {};
    unsigned pages = 0;
    // Null tells the digit walker that no continuation page exists at that depth.
    u8 *digit(unsigned i) { return i < pages ? &digits[i] : nullptr; }
    // A carry out of a full low digit goes on to the walker even with no page, so that the walker
    // reports the missing one. For other values a missing first page ends the matter here with
    // false.
    bool cont(u8 c)
    {
        if (c != SWAP_COUNT_MAX && !digit(0))
            return false;
        return swap_count_continue_digits([this](unsigned i) { return digit(i); }, c);
    }
    // The byte is replaced only on success, so a refused use leaves it as it was.
    int dup(u8 usage = 1)
    {
        u8 nb;
        int err = swap_count_dup(byte, usage, [this](u8 c) { return cont(c); }, &nb);
        if (!err)
            byte = nb;
        return err;
    }
    void put() { byte = swap_count_put(byte, [this](u8 c) { return cont(c); }); }
    // The total count: low digit plus 63 times the continuation number.
    unsigned long total() const
    {
        // Digits are base 128 with the lowest first, so the loop starts at the top. Digits {7, 2}
        // give 2 * 128 + 7 = 263, and a low digit of 59 then makes 59 + 63 * 263 = 16628.
        unsigned long n = 0;
        for (int i = (int)pages - 1; i >= 0; i--)
            n = n * 128 + (digits[i] & SWAP_CONT_DIGIT_MAX);
        return (swap_count_of(byte) & ~SWAP_COUNT_CONTINUED) + 63 * n;
    }
};

TEST(SwapCount, the_63rd_reference_carries_into_a_continuation_digit_and_borrows_back)
{
    slot s;
    // In the swap cache with no other use. The 62 calls below fill the low digit, whose largest
    // value is 62.
    s.byte = SWAP_COUNT_CACHED;
    for (int i = 0; i < 62; i++)
        ASSERT_EQ(s.dup(), 0);
    EXPECT_EQ(s.byte, SWAP_COUNT_CACHED | SWAP_COUNT_MAX);
    // Without a continuation page the carry asks for one.
    EXPECT_EQ(s.dup(), -ENOMEM);
    EXPECT_EQ(s.byte, SWAP_COUNT_CACHED | SWAP_COUNT_MAX);
    // Plays the part of a caller that adds a continuation page after -ENOMEM and tries again.
    s.pages = 1;
    ASSERT_EQ(s.dup(), 0);
    // The low digit restarts at 0 and the continuation digit becomes 1: 0 + 63 * 1 = 63.
    EXPECT_EQ(s.byte, SWAP_COUNT_CACHED | SWAP_COUNT_CONTINUED);
    EXPECT_EQ(s.digits[0], 1);
    EXPECT_EQ(s.total(), 63u);
    // The low digit is 0, so the put borrows: the digit falls to 0, the low digit returns to 62
    // and the continued flag goes.
    s.put();
    EXPECT_EQ(s.byte, SWAP_COUNT_CACHED | SWAP_COUNT_MAX);
    EXPECT_EQ(s.digits[0], 0);
    EXPECT_EQ(s.total(), 62u);
    // 63 more after the first overflow give digit 2.
    for (int i = 0; i < 1 + 63; i++)
        ASSERT_EQ(s.dup(), 0);
    EXPECT_EQ(s.byte, SWAP_COUNT_CACHED | SWAP_COUNT_CONTINUED);
    EXPECT_EQ(s.digits[0], 2);
    // 62 + 64 = 126, or twice 63 with a low digit of 0.
    EXPECT_EQ(s.total(), 126u);
}

TEST(SwapCount, counts_round_trip_across_several_digits)
{
    slot s;
    s.byte = 1;
    s.pages = 3;
    // n is 16628, whose continuation number 263 is 2 * 128 + 7, so the second digit reaches 2 and
    // the third page stays unused.
    const unsigned long n = 63ul * 128 * 2 + 500; // needs the second digit
    for (unsigned long i = 1; i < n; i++) {
        ASSERT_EQ(s.dup(), 0) << i;
        // The total is checked after every step, so a carry that loses or repeats a count fails at
        // the very reference where it happens.
        ASSERT_EQ(s.total(), i + 1) << i;
    }
    EXPECT_NE(s.digits[1] & SWAP_CONT_DIGIT_MAX, 0);
    for (unsigned long i = n; i > 1; i--) {
        s.put();
        ASSERT_EQ(s.total(), i - 1) << i;
    }
    EXPECT_EQ(s.byte, 1);
    s.put();
    EXPECT_EQ(s.byte, 0);
}

TEST(SwapCount, special_bytes_refuse_the_uses_they_cannot_take)
{
    // A free slot (0) and a bad one can take no use, a second cache reference is refused as
    // already there, and a shared-memory slot takes no counted one. Each row also checks the byte
    // afterwards: refusals must not change it.
    struct {
        u8 byte;
        u8 usage;
        int want;
        u8 after;
    } cases[] = {
        {SWAP_COUNT_SHMEM, 1, -EINVAL, SWAP_COUNT_SHMEM},
        {SWAP_COUNT_BAD, 1, -ENOENT, SWAP_COUNT_BAD},
        {SWAP_COUNT_BAD, SWAP_COUNT_CACHED, -ENOENT, SWAP_COUNT_BAD},
        {0, 1, -ENOENT, 0},
        {0, SWAP_COUNT_CACHED, -ENOENT, 0},
        {SWAP_COUNT_CACHED | 1, SWAP_COUNT_CACHED, -EEXIST, SWAP_COUNT_CACHED | 1},
        {3, SWAP_COUNT_CACHED, 0, SWAP_COUNT_CACHED | 3},
        {SWAP_COUNT_CACHED, 1, 0, SWAP_COUNT_CACHED | 1},
        {SWAP_COUNT_CACHED, SWAP_COUNT_SHMEM, 0, SWAP_COUNT_CACHED | SWAP_COUNT_SHMEM},
    };
    for (auto c : cases) {
        slot s;
        s.byte = c.byte;
        EXPECT_EQ(s.dup(c.usage), c.want) << std::hex << (int)c.byte << " usage " << (int)c.usage;
        EXPECT_EQ(s.byte, c.after) << std::hex << (int)c.byte;
    }
    slot shm;
    shm.byte = SWAP_COUNT_CACHED | SWAP_COUNT_SHMEM;
    // The shared-memory mark is not a number, so the put removes it whole and does not subtract
    // one from it.
    shm.put();
    EXPECT_EQ(shm.byte, SWAP_COUNT_CACHED) << "a shared-memory slot counts as one use";
}

TEST(SwapReadahead, window_grows_with_hits_and_shrinks_by_half_at_most)
{
    // With hits, the window is hits + 2 rounded up to a power of two, at least 4 and at most max:
    // 1 hit gives 4, 3 give 8, and 7 would give 16 but are capped at 8. With none, neighbouring
    // offsets give 2 pages and others 1. The result does not fall below half the last window, so 1
    // becomes 4 after a window of 8.
    struct {
        unsigned long prev, cur;
        unsigned hits, max, last, want;
    } cases[] = {
        {10, 20, 0, 8, 0, 1}, // random access: one page
        {10, 11, 0, 8, 0, 2}, // sequential up
        {11, 10, 0, 8, 0, 2}, // sequential down
        {0, 0, 4, 8, 0, 8},   // the start-up hits give the largest window
        {0, 50, 1, 8, 0, 4},  {0, 50, 3, 8, 0, 8}, {0, 50, 7, 8, 0, 8},
        {0, 50, 4, 1, 0, 1},  // page-cluster 0
        {10, 20, 0, 8, 8, 4}, // halving from 8
        {10, 20, 0, 8, 2, 1},
    };
    for (auto c : cases)
        EXPECT_EQ(swap_ra_window(c.prev, c.cur, c.hits, c.max, c.last), c.want)
            << c.prev << " " << c.cur << " " << c.hits;
}

// A non-rotating area's next scan start: within one 16384-slot block the
// hint follows the scan; leaving it moves the hint to a block start picked
// within the free range.
TEST(SwapSlots, next_slot_hint_stays_in_its_block_or_jumps_to_a_block_start)
{
    // For the third block, 33000 / 16384 = 2 and 2 * 16384 = 32768. A block start below the lowest
    // free slot is raised to that slot, as with 0 to 1 and with 20000. When lowest is not below
    // highest there is no range to pick from and the old hint stays.
    struct {
        const char *what;
        u32 old_hint, next, lowest, highest, random, want;
    } cases[] = {
        {"same block", 100, 101, 1, 40000, 7, 101},
        {"same block, its last slot", 100, 16383, 1, 40000, 7, 16383},
        {"into the next block", 16383, 16384, 1, 40000, 20000, 16384},
        {"into the next block, random in the first", 16383, 16384, 1, 40000, 5, 1},
        {"random lands in the third block", 100, 16384, 1, 40000, 33000, 32768},
        {"block start below the lowest free slot", 100, 16384, 20000, 40000, 100, 20000},
        {"full area keeps the old hint", 100, 16384, 40001, 0, 5, 100},
        {"one free slot left keeps the old hint", 100, 16384, 30000, 30000, 5, 100},
    };
    for (auto c : cases)
        EXPECT_EQ(swap_next_slot_hint(c.old_hint, c.next, c.lowest, c.highest, c.random), c.want) << c.what;
}

// The region read-ahead's placement: with the direction of travel, and
// cut short at the region's ends and at the 4 MB span of one page table.
TEST(SwapReadahead, region_window_follows_the_direction_and_stays_in_region_and_span)
{
    // Numbers are page numbers, and last is exclusive. Centring 8 pages on 0x1050 starts 3 before
    // it: 0x104d to 0x1055. Cutting does not shift the window: around 0x1001 it would be 0xffe to
    // 0x1006, and the cut leaves the six pages from 0x1000. A span is 0x400 pages, so a window
    // going up from 0x13fe ends at 0x1400.
    struct {
        const char *what;
        unsigned long cur, prev;
        unsigned window;
        unsigned long start, end, first, last;
    } cases[] = {
        {"moving up", 0x1005, 0x1004, 8, 0x1000, 0x1100, 0x1005, 0x100d},
        {"moving down", 0x1005, 0x1006, 8, 0x1000, 0x1100, 0x1000, 0x1006},
        {"moving down, region start", 0x1005, 0x1006, 8, 0x1003, 0x1100, 0x1003, 0x1006},
        {"centred", 0x1050, 0x1000, 8, 0x1000, 0x1100, 0x104d, 0x1055},
        {"centred, region start", 0x1001, 0x1090, 8, 0x1000, 0x1100, 0x1000, 0x1006},
        {"centred, region end", 0x10fe, 0x1000, 8, 0x1000, 0x1100, 0x10fb, 0x1100},
        {"up across a span end", 0x13fe, 0x13fd, 8, 0x1000, 0x2000, 0x13fe, 0x1400},
        {"down across a span start", 0x1401, 0x1402, 8, 0x1000, 0x2000, 0x1400, 0x1402},
        {"one page", 0x1050, 0x1000, 1, 0x1000, 0x1100, 0x1050, 0x1051},
    };
    for (auto c : cases) {
        unsigned long first = 0, last = 0;
        swap_ra_region_place(c.cur, c.prev, c.window, c.start, c.end, &first, &last);
        EXPECT_EQ(first, c.first) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
        // However the window is cut, the faulting page itself has to stay inside it.
        EXPECT_TRUE(first <= c.cur && c.cur < last) << c.what;
    }
}

TEST(SwapReadahead, region_word_packs_address_window_and_hits)
{
    // An all-zero word stands for a region with no history.
    const swap_ra_info fresh = swap_ra_info_unpack(0);
    EXPECT_EQ(fresh.addr, 0u);
    EXPECT_EQ(fresh.window, 0u);
    EXPECT_EQ(fresh.hits, 4u) << "a region that never faulted starts with 4 hits";
    // The window and the hits live in the address's low 12 bits, so 0x7fff3abc comes back as
    // 0x7fff3000. The 70 hits must stop at 63, or they would spill into the window's bits.
    const swap_ra_info back = swap_ra_info_unpack(swap_ra_info_pack(0x7fff3abc, 8, 70));
    EXPECT_EQ(back.addr, 0x7fff3000u);
    EXPECT_EQ(back.window, 8u);
    EXPECT_EQ(back.hits, 63u) << "hits stop at 63";
    // Address and window make this word non-zero, which keeps it apart from the fresh case.
    EXPECT_EQ(swap_ra_info_unpack(swap_ra_info_pack(0x5000, 2, 0)).hits, 0u) << "a stored 0 hits is 0, not 4";
}

// A file's block map as runs of disk blocks; the walk's extents recorded
// as add_swap_extent makes them, joining a page that continues the last.
struct blockmap_case {
    const char *name;
    // Base-2 logarithm of the block size: 10 for 1 KiB blocks, four to a page, and 12 for one
    // block to a page.
    unsigned blkbits;
    u64 size;
    // Upper limit on the slots the walk may hand out.
    u32 max;
    std::vector<u64> disk; // disk block of each file block; 0: a hole
    // The number of extents made, or a negative error.
    int ret;
    bool holes;
    u32 pages;
    // Highest minus lowest disk page plus one, leaving out the first page. Disk pages 7, 3, 4, 9
    // give 9 - 3 + 1 = 7.
    u64 span;
    std::vector<std::array<u64, 3>> extents; // first slot, slots, disk page
};

TEST(SwapBlockmap, file_blocks_become_extents_of_whole_aligned_pages)
{
    auto run = [](u64 first, unsigned n) {
        std::vector<u64> v;
        for (unsigned i = 0; i < n; i++)
            v.push_back(first + i);
        return v;
    };
    auto cat = [](std::vector<u64> a, const std::vector<u64> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the unaligned case block 41 is not a multiple of 4, so the probe moves to 44, disk page
    // 11. In the split case 48 is aligned but 60 does not follow it; 60, 50 and 51 are passed over
    // too, and 52 to 55 make disk page 13.
    const blockmap_case cases[] = {
        // 1 KiB blocks, all contiguous from disk page 10: one extent.
        {"contiguous", 10, 4 * 4096, 100, run(40, 16), 1, false, 4, 3, {{0, 4, 10}}},
        // The tail short of a page is not walked.
        {"partial tail", 10, 3 * 4096 + 3072, 100, run(40, 15), 1, false, 3, 2, {{0, 3, 10}}},
        // A first block off the page grain moves the probe on by one block.
        {"unaligned start", 10, 3 * 4096, 100, cat({41}, run(44, 11)), 1, false, 2, 1, {{0, 2, 11}}},
        // A page whose blocks do not follow each other on the disk is
        // skipped block by block until the next aligned whole page.
        {"split page", 10, 3 * 4096, 100, cat(cat(run(40, 4), {48, 60}), run(50, 6)), 2, false, 2, 1,
         {{0, 1, 10}, {1, 1, 13}}},
        // Pages in other places each start an extent; adjacent ones join.
        {"scattered", 12, 4 * 4096, 100, {7, 3, 4, 9}, 3, false, 4, 7, {{0, 1, 7}, {1, 2, 3}, {3, 1, 9}}},
        // The header's slot count bounds the area.
        {"bounded", 12, 6 * 4096, 3, run(5, 6), 1, false, 3, 2, {{0, 3, 5}}},
        {"hole", 10, 4 * 4096, 100, cat(run(40, 9), cat({0}, run(50, 6))), -EINVAL, true, 0, 0, {}},
        {"hole in the first page", 12, 2 * 4096, 100, {0, 5}, -EINVAL, true, 0, 0, {}},
        {"nothing whole", 10, 2048, 100, run(40, 2), 0, false, 1, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::array<u64, 3>> got;
        swap_blockmap_result r;
        const int ret = swap_blockmap_walk(
            c.blkbits, c.size, c.max,
            [&](u64 block, u64 *disk) {
                // Turns a probe past the end of the file's blocks into an error the case would
                // notice.
                if (block >= c.disk.size())
                    return -EIO;
                *disk = c.disk[block];
                return 0;
            },
            [&](u32 slot, u64 first) {
                // Slots have to be handed out without gaps, even where file blocks were skipped.
                EXPECT_TRUE(got.empty() || got.back()[0] + got.back()[1] == slot) << "slots in order";
                // The page joins when it follows the last extent on the disk: {1, 1, 3} and disk
                // page 4 become {1, 2, 3}. The return value is the number of extents added, 0 here
                // and 1 below, and the walk sums these.
                if (!got.empty() && got.back()[2] + got.back()[1] == first) {
                    got.back()[1]++;
                    return 0;
                }
                got.push_back({slot, 1, first});
                return 1;
            },
            &r);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(r.holes, c.holes);
        // After an error only the return value and the holes flag are compared.
        if (ret < 0)
            continue;
        EXPECT_EQ(r.pages, c.pages);
        EXPECT_EQ(r.span, c.span) << "the header's page is not part of the span";
        EXPECT_EQ(r.extents, (int)c.extents.size());
        EXPECT_EQ(got, c.extents);
    }
}

TEST(SwapBlockmap, a_failed_extent_ends_the_walk_with_its_error)
{
    swap_blockmap_result r;
    int calls = 0;
    // Disk blocks 100, 102, 104 and 106 do not touch, so each page is handed over as a new extent.
    // The second one fails, and a call count of 2 shows the walk went no further.
    const int ret = swap_blockmap_walk(
        12, 4 * 4096, 100,
        [](u64 block, u64 *disk) {
            *disk = 100 + 2 * block;
            return 0;
        },
        [&](u32, u64) { return ++calls == 2 ? -ENOMEM : 1; }, &r);
    EXPECT_EQ(ret, -ENOMEM);
    EXPECT_EQ(calls, 2);
    // A failed extent must not be reported as a hole in the file.
    EXPECT_FALSE(r.holes);
}

TEST(SwapCluster, lists_link_through_the_table_and_keep_their_flags)
{
    // The list keeps only its ends; the links are the data fields of the table's entries, so each
    // call needs the same table.
    swap_cluster table[8] = {};
    swap_cluster_list l;
    cluster_list_init(&l);
    EXPECT_TRUE(cluster_list_empty(&l));
    // Out of numeric order, so that the list has to keep the order of adding.
    for (u32 idx : {5u, 2u, 7u}) {
        cluster_set(&table[idx], 0, CLUSTER_FREE);
        cluster_list_add_tail(&l, table, idx);
    }
    EXPECT_FALSE(cluster_list_empty(&l));
    EXPECT_EQ(cluster_list_first(&l), 5u);
    EXPECT_EQ(cluster_data(table[5]), 2u) << "each links to the next";
    EXPECT_TRUE(cluster_is_free(table[5])) << "linking keeps the flags";
    const u32 order[] = {5, 2, 7};
    for (u32 want : order) {
        ASSERT_FALSE(cluster_list_empty(&l));
        EXPECT_EQ(cluster_list_del_first(&l, table), want);
    }
    EXPECT_TRUE(cluster_list_empty(&l)) << "the last one out empties the list";
    // Index 3 was not listed before. An emptied list has to start over with it as first and last
    // entry, whatever its old ends were.
    cluster_list_add_tail(&l, table, 3);
    EXPECT_EQ(cluster_list_first(&l), 3u);
    EXPECT_EQ(cluster_list_del_first(&l, table), 3u);
    EXPECT_TRUE(cluster_list_empty(&l));
}

TEST(SwapCluster, the_free_list_spreads_over_the_columns_and_skips_used_clusters)
{
    // Clusters are visited by column, 64 apart: 0, 64, 128, then 1, 65, 129, then 2, 66, as 130
    // does not exist. A cluster has 256 slots, so the hint 3 * 256 + 7 = 775 lies in cluster 3 and
    // the walk starts in column 3. It still reaches all 130, wrapping to the columns before it.
    const struct {
        const char *name;
        u32 clusters, next_slot;
        std::vector<u32> used, want_first;
        u32 want_count;
    } cases[] = {
        // 130 clusters: columns of rows 0..2; column 0 first.
        {"from column 0", 130, 0, {}, {0, 64, 128, 1, 65, 129, 2, 66}, 130},
        // A hint in cluster 3 starts at column 3 and wraps.
        {"from the hint's column", 130, 3 * 256 + 7, {}, {3, 67, 4, 68, 5}, 130},
        // Used clusters (the header's, a bad page's) are never free.
        {"used ones left out", 130, 0, {0, 65}, {64, 128, 1, 129, 2}, 128},
        {"fewer than a row", 3, 0, {1}, {0, 2}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<swap_cluster> table(c.clusters);
        // A count of 1 with no flags marks the cluster as in use before the list is built.
        for (u32 u : c.used)
            cluster_set(&table[u], 1, 0);
        swap_cluster_list l;
        cluster_free_list_build(&l, table.data(), c.clusters, c.next_slot);
        std::vector<u32> got;
        // Emptying the list yields the order and, by the number taken out, shows that no cluster
        // was lost or listed twice.
        while (!cluster_list_empty(&l))
            got.push_back(cluster_list_del_first(&l, table.data()));
        EXPECT_EQ(got.size(), c.want_count);
        // Has to stop the test here, because the next line would otherwise step past the end of
        // got.
        ASSERT_GE(got.size(), c.want_first.size());
        EXPECT_EQ(std::vector<u32>(got.begin(), got.begin() + (long)c.want_first.size()), c.want_first);
        for (u32 u : c.used)
            EXPECT_EQ(std::count(got.begin(), got.end(), u), 0);
    }
}

} // namespace
