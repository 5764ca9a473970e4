// Read-ahead windows: the size arithmetic as a table, then the windows a
// one-page-at-a-time reader opens on a mapping whose readpage records the
// indices it is asked for, over real pages of the fixture memory map.
#include <vector>
#include <gtest/gtest.h>
#include "support/pa_fixture.h"
#undef EDEADLOCK // the kernel's value follows
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/radix-tree.h>
#include <morvu/pagemap.h>
#include <morvu/swap.h>
#include <morvu/backing-dev.h>
#include <morvu/blkdev.h>

namespace {

// Checks read-ahead at two levels: size and device look-ups on plain stack objects, then whole
// requests against the mapping that the fixture builds. In the fixture tests a request ends in
// recording_readpage, which appends the page index to the vector behind the global reads pointer,
// so the log can be compared with the window kept in ra. read_one plays the reader: a miss starts
// a window, and a hit on a marked page starts the next one. SetUp must run first, as it connects
// the log and the readpage operation.
TEST(readahead_sizes, ramp_up_and_cap_at_the_maximum)
{
    struct {
        unsigned long req, max, initial;
    } initial[] = {
        {1, 32, 4},   // 1 <= 32/32: four times
        {2, 32, 4},   // 2 <= 32/4: twice
        {3, 32, 8},   // rounded up to 4 first
        {8, 32, 16},
        {9, 32, 32},  // beyond a quarter: the maximum
        {16, 32, 32},
        {1, 128, 4},
        {5, 128, 16}, // 8 <= 128/4
        {1, 0, 0},
    };
    for (const auto &c : initial)
        EXPECT_EQ(ra_initial_size(c.req, c.max), c.initial) << c.req << " of " << c.max;
    // Growth has its own switch point: 7 of 128 is quadrupled to 28, while 8 is only doubled to
    // 16. Doubling 17 of 32 would give 34, which the maximum holds at 32.
    struct {
        unsigned long cur, max, next;
    } next[] = {
        {1, 32, 4}, {2, 32, 4}, {4, 32, 8}, {8, 32, 16}, {16, 32, 32}, {17, 32, 32}, {32, 32, 32},
        {7, 128, 28}, {8, 128, 16}, {64, 128, 128},
    };
    for (const auto &c : next)
        EXPECT_EQ(ra_next_size(c.cur, c.max), c.next) << c.cur << " of " << c.max;
}

// An open's window size is its mapping's device's, whichever way that
// device is found: each case answers as the general look-up does.
TEST(readahead_sizes, an_open_takes_the_window_of_its_mappings_device)
{
    backing_dev_info sb_bdi{}, disk_bdi{};
    sb_bdi.readahead_pages = 32;
    disk_bdi.readahead_pages = 64;
    // Read from the device instead of written as a number, so the cases hold whatever window the
    // fallback device has.
    const unsigned noop = (unsigned)noop_backing_dev_info.readahead_pages;
    super_block with{}, without{};
    with.s_bdi = &sb_bdi;
    block_device bdev{}, bare_bdev{};
    bdev.bd_bdi = &disk_bdi;
    struct {
        umode_t mode;
        super_block *sb;
        block_device *bdev;
        bool host, mapping;
        unsigned want;
    } cases[] = {
        {S_IFREG, &with, nullptr, true, true, 32},
        {S_IFDIR, &with, nullptr, true, true, 32},
        {S_IFREG, &without, nullptr, true, true, noop},
        {S_IFREG, nullptr, nullptr, true, true, noop},
        {S_IFBLK, &with, &bdev, true, true, 64},      // the device's own pages
        {S_IFBLK, &with, &bare_bdev, true, true, 32}, // a device without its own
        {S_IFBLK, &with, nullptr, true, true, 32},
        {S_IFREG, &with, nullptr, false, true, noop},
        {S_IFREG, &with, nullptr, false, false, noop},
    };
    for (const auto &c : cases) {
        inode host{};
        host.i_mode = c.mode;
        host.i_sb = c.sb;
        host.i_bdev = c.bdev;
        address_space m{};
        m.host = c.host ? &host : nullptr;
        address_space *mp = c.mapping ? &m : nullptr;
        file_ra_state ra{};
        // A leftover value unlike 32 and 64, so an init that left the field alone would fail those
        // cases.
        ra.ra_pages = 7;
        file_ra_state_init(&ra, mp);
        EXPECT_EQ(ra.ra_pages, c.want) << c.mode << " " << c.host << c.mapping;
        EXPECT_EQ(ra.ra_pages, mapping_backing_dev(mp)->readahead_pages);
        EXPECT_EQ(ra.prev_pos, -1);
    }
}

// readpage receives only a file and a page, so the log is reached through this global, which must
// point at a live vector before a page is read.
std::vector<unsigned long> *reads;

// Completes at once: the page is up to date and unlocked.
int recording_readpage(file *, page *pg)
{
    reads->push_back(pg->index);
    // Set before the unlock, so that whoever finds the page unlocked also finds it up to date.
    SetPageFlag(pg, PG_uptodate);
    unlock_page(pg);
    return 0;
}

address_space_operations recording_aops;

struct ra_fixture : ::testing::Test {
    pa_memory mem;
    inode host{}; // a file large enough that no window reaches its end
    address_space m{};
    file_ra_state ra{};
    std::vector<unsigned long> log;

    void SetUp() override
    {
        mem.setup(16, nullptr, true, false);
        page_wait_table_setup();
        // The node cache is global and outlives a test, so it is created only if no earlier
        // fixture did so.
        if (!radix_tree_node_cachep)
            radix_tree_cache_init();
        xa_init_flags(&m.i_pages, XA_FLAGS_LOCK_IRQ);
        m.gfp_mask = GFP_KERNEL;
        host.i_size = (loff_t)1 << 40;
        m.host = &host;
        recording_aops = {};
        recording_aops.readpage = recording_readpage;
        m.a_ops = &recording_aops;
        file_ra_state_init(&ra, &m);
        // Must follow file_ra_state_init, which overwrites the field: host has no superblock, so
        // the init picks the fallback device's window.
        ra.ra_pages = 32;
        reads = &log;
    }
    void TearDown() override
    {
        truncate_inode_pages(&m, 0);
        lru_drain_local();
        EXPECT_EQ(m.nrpages, 0u);
    }

    // What a buffered read of one page does about read-ahead.
    void read_one(unsigned long index)
    {
        readahead_request rac = {nullptr, &m, index, 0, 0};
        page *pg = find_get_page(&m, index);
        if (!pg) {
            page_cache_sync_ra(&rac, &ra, 1);
            // This look-up can succeed at once because recording_readpage finishes within the call
            // above.
            pg = find_get_page(&m, index);
        } else if (PageFlag(pg, PG_reclaim)) {
            page_cache_async_ra(&rac, &ra, pg, 1);
        }
        ASSERT_NE(pg, nullptr);
        put_page(pg);
        ra.prev_pos = (loff_t)index << PAGE_SHIFT;
    }
    // Looks the page up without calling read-ahead, so asking opens no window; an index that is
    // not cached counts as unmarked.
    bool marked(unsigned long index)
    {
        page *pg = find_get_page(&m, index);
        const bool r = pg && PageFlag(pg, PG_reclaim);
        if (pg)
            put_page(pg);
        return r;
    }
};

TEST_F(ra_fixture, a_sequential_reader_ramps_the_window_up)
{
    read_one(0);
    EXPECT_EQ(ra.start, 0u);
    EXPECT_EQ(ra.size, 4u);
    // One page was asked for and four were read, so three lie ahead and the mark sits on page 0 +
    // 4 - 3 = 1.
    EXPECT_EQ(ra.async_size, 3u);
    EXPECT_TRUE(marked(1));
    EXPECT_EQ(log, (std::vector<unsigned long>{0, 1, 2, 3}));
    struct {
        unsigned long read, start, size, async, mark;
    } steps[] = {
        {1, 4, 8, 8, 4},
        {4, 12, 16, 16, 12},
        {12, 28, 32, 32, 28},
        {28, 60, 32, 32, 60},
    };
    // Only marked pages are read here, since a plain hit opens no window. Each new window starts
    // where the last one ended: 0 + 4 = 4, then 4 + 8 = 12. The sizes 4, 8, 16, 32 and 32 add up
    // to the 92 reads expected below.
    for (const auto &s : steps) {
        read_one(s.read);
        EXPECT_EQ(ra.start, s.start) << "after reading " << s.read;
        EXPECT_EQ(ra.size, s.size);
        EXPECT_EQ(ra.async_size, s.async);
        EXPECT_TRUE(marked(s.mark));
        EXPECT_FALSE(marked(s.read));
    }
    // Every page was read once, in order.
    ASSERT_EQ(log.size(), 92u);
    for (size_t i = 0; i < log.size(); i++)
        EXPECT_EQ(log[i], i);
}

TEST_F(ra_fixture, a_first_large_read_takes_the_maximum)
{
    readahead_request rac = {nullptr, &m, 0, 0, 0};
    // 16 pages are more than a quarter of 32, so the window is the full 32 and the mark falls on
    // page 16, the first one beyond the request.
    page_cache_sync_ra(&rac, &ra, 16);
    EXPECT_EQ(ra.size, 32u);
    EXPECT_EQ(ra.async_size, 16u);
    EXPECT_TRUE(marked(16));
    EXPECT_EQ(log.size(), 32u);
}

TEST_F(ra_fixture, a_read_without_cached_history_reads_exactly_what_was_asked)
{
    // A window over pages 7 to 11 and a last position in page 3: index 100 continues neither, so
    // this state must come through unchanged.
    ra.start = 7;
    ra.size = 5;
    ra.async_size = 2;
    ra.prev_pos = 3 << PAGE_SHIFT;
    readahead_request rac = {nullptr, &m, 100, 0, 0};
    page_cache_sync_ra(&rac, &ra, 3);
    EXPECT_EQ(log, (std::vector<unsigned long>{100, 101, 102}));
    EXPECT_EQ(ra.start, 7u);
    EXPECT_EQ(ra.size, 5u);
    EXPECT_EQ(ra.async_size, 2u);
    EXPECT_FALSE(marked(100) || marked(101) || marked(102));
}

TEST_F(ra_fixture, cached_pages_are_stepped_over)
{
    readahead_request rac = {nullptr, &m, 10, 0, 0};
    page_cache_ra_unbounded(&rac, 2, 0);
    log.clear();
    rac = {nullptr, &m, 8, 0, 0};
    // Six pages from 8 cover 8 to 13, of which 10 and 11 are cached by the call above. The mark
    // goes two pages before the end, at 8 + 6 - 2 = 12, and the request index still advances past
    // the cached pages to 14.
    page_cache_ra_unbounded(&rac, 6, 2);
    EXPECT_EQ(log, (std::vector<unsigned long>{8, 9, 12, 13}));
    EXPECT_TRUE(marked(12));
    EXPECT_EQ(rac.index, 14u);
}

TEST_F(ra_fixture, no_maximum_and_no_file_reads_nothing)
{
    ra.ra_pages = 0;
    readahead_request rac = {nullptr, &m, 0, 0, 0};
    page_cache_sync_ra(&rac, &ra, 4);
    EXPECT_TRUE(log.empty());
}

} // namespace
