// Block-level page state of the iomap library: narrowing a read to the
// blocks still missing, marking ranges up to date, merging writeback
// extents, and swap-file activation over fake extent tables.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#undef EDEADLOCK
#include "seam/seam.h"
#include "seam/seam_swap.h"
#include <morvu/blkdev.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/iomap.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/swapfile.h>

namespace {

// One block in these tests, since the fixture sets i_blkbits to 10. A 4096-byte page then has four
// blocks, held in bits 0 to 3 of the uptodate bitmap.
constexpr loff_t K = 1024;

struct PageState : ::testing::Test {
    super_block sb{};
    inode in{};
    page pg{};

    void SetUp() override
    {
        sb.s_maxbytes = LLONG_MAX;
        in.i_sb = &sb;
        in.i_blkbits = 10; // four blocks per page
        in.i_mapping = &in.i_data;
        in.i_data.host = &in;
        in.i_size = 1 << 20;
        pg.mapping = &in.i_data;
        // With index 0, an offset within the page equals the position in the file, which keeps the
        // expected values in the tables easy to compare.
        pg.index = 0;
        // This one reference is the test's own. Attached state holds a second one, so TearDown
        // expects to find 1 again after the release.
        atomic_set(&pg._refcount, 1);
    }
    void TearDown() override
    {
        // Release checks the bitmap against the page flag.
        if (iomap_page_state_of(&pg)) {
            // A dirty page or one under writeback refuses release, which would leave the state
            // attached and its reference held.
            ClearPageFlag(&pg, PG_dirty);
            ClearPageFlag(&pg, PG_writeback);
            EXPECT_EQ(iomap_releasepage(&pg, 0), 1);
        }
        EXPECT_EQ(atomic_read(&pg._refcount), 1) << "the state's page reference is dropped";
    }
    // Writes the bitmap directly and leaves the page's PG_uptodate flag alone, even when all four
    // bits are set. A test that uses this must clear the bits again before the page is released.
    void mark_blocks(unsigned mask)
    {
        iomap_page_state *iop = iomap_page_state_create(&in, &pg);
        iop->uptodate[0] = mask;
    }
};

TEST_F(PageState, pages_of_one_block_get_no_state)
{
    // A block as large as the page needs no bitmap, so no state is created, and marking the full
    // range sets the page's own flag directly.
    in.i_blkbits = 12;
    EXPECT_EQ(iomap_page_state_create(&in, &pg), nullptr);
    iomap_set_range_uptodate(&pg, 0, 4096);
    EXPECT_TRUE(PageFlag(&pg, PG_uptodate));
}

TEST_F(PageState, read_range_narrows_to_missing_blocks)
{
    // In "skip then stop" 0x9 means that blocks 0 and 3 are cached: the start moves to block 1 and
    // the read stops before block 3, giving offset 1024 and length 2048. With a size of 1500 the
    // last byte, 1499, is in block 1, so blocks 0 and 1 are read, 2048 bytes in all. When
    // everything is cached the position moves to the page's end and the length is 0.
    const struct {
        const char *name;
        unsigned uptodate; // bit per 1 KiB block
        loff_t isize;
        loff_t pos, length;
        loff_t want_pos;
        unsigned want_off, want_len;
    } cases[] = {
        {"nothing cached reads the page", 0, 1 << 20, 0, 4 * K, 0, 0, 4096},
        {"leading blocks cached are skipped", 0x3, 1 << 20, 0, 4 * K, 2 * K, 2048, 2048},
        {"stops before a later cached block", 0x4, 1 << 20, 0, 4 * K, 0, 0, 2048},
        {"skip then stop", 0x9, 1 << 20, 0, 4 * K, K, 1024, 2048},
        {"all cached leaves nothing", 0xf, 1 << 20, 0, 4 * K, 4 * K, 4096, 0},
        {"range never passes the page", 0, 1 << 20, 3 * K, 10 * K, 3 * K, 3072, 1024},
        {"straddling the end keeps the block with the last byte", 0, 1500, 0, 4 * K, 0, 0, 2048},
        {"end on a block boundary", 0, 2 * K, 0, 4 * K, 0, 0, 2048},
        {"end inside the first block", 0, 1, 0, 4 * K, 0, 0, 1024},
        {"range wholly past the end is not narrowed", 0, 1500, 2 * K, 2 * K, 2 * K, 2048, 2048},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in.i_size = c.isize;
        iomap_page_state *iop = nullptr;
        // Cases with no cached block pass a null state, so the function also has to work without a
        // bitmap.
        if (c.uptodate) {
            mark_blocks(c.uptodate);
            iop = iomap_page_state_of(&pg);
        }
        loff_t pos = c.pos;
        // Preset to values that no case expects, so an output the function fails to set shows up
        // as a mismatch.
        unsigned off = ~0u, len = ~0u;
        iomap_adjust_read_range(&in, iop, &pos, c.length, &off, &len);
        EXPECT_EQ(pos, c.want_pos);
        EXPECT_EQ(off, c.want_off);
        EXPECT_EQ(len, c.want_len);
        if (iop) {
            // Keep the release check quiet: the test set bits by hand.
            iop->uptodate[0] = 0;
            ClearPageFlag(&pg, PG_uptodate);
            // Dropping the state after each case lets the next one attach a fresh bitmap, and lets
            // a case with no cached blocks run on a page without state.
            EXPECT_EQ(iomap_releasepage(&pg, 0), 1);
        }
    }
}

TEST_F(PageState, page_is_up_to_date_only_when_every_block_is)
{
    iomap_page_state *iop = iomap_page_state_create(&in, &pg);
    ASSERT_NE(iop, nullptr);
    // The bytes run from 100 to 1099, and a block the range merely touches is marked in full, so
    // bits 0 and 1 are set.
    iomap_set_range_uptodate(&pg, 100, 1000); // blocks 0 and 1 (ends at 1099)
    EXPECT_EQ(iop->uptodate[0], 0x3ul);
    EXPECT_FALSE(PageFlag(&pg, PG_uptodate));
    EXPECT_EQ(iomap_is_partially_uptodate(&pg, 0, 2048), 1);
    // The range's last byte is 1024 + 1025 - 1 = 2048, the first byte of block 2, which is still
    // missing.
    EXPECT_EQ(iomap_is_partially_uptodate(&pg, 1024, 1025), 0) << "touches block 2";
    // Adds blocks 2 and 3. The bitmap is then full, and that is what sets the page flag.
    iomap_set_range_uptodate(&pg, 2048, 2048);
    EXPECT_TRUE(PageFlag(&pg, PG_uptodate));
}

TEST_F(PageState, errored_page_stays_not_up_to_date)
{
    iomap_page_state *iop = iomap_page_state_create(&in, &pg);
    // With the error flag set, marking the range leaves both the bitmap and the page flag
    // untouched, although the range covers the full page.
    SetPageFlag(&pg, PG_error);
    iomap_set_range_uptodate(&pg, 0, 4096);
    EXPECT_EQ(iop->uptodate[0], 0ul);
    EXPECT_FALSE(PageFlag(&pg, PG_uptodate));
}

TEST_F(PageState, state_of_an_up_to_date_page_starts_full_and_release_refuses_dirty)
{
    SetPageFlag(&pg, PG_uptodate);
    iomap_page_state *iop = iomap_page_state_create(&in, &pg);
    // State made for a page that is already up to date takes over that knowledge: four blocks give
    // 0xf. Starting from zero would make the bitmap disagree with the page flag.
    EXPECT_EQ(iop->uptodate[0], 0xful);
    EXPECT_EQ(atomic_read(&pg._refcount), 2);
    SetPageFlag(&pg, PG_dirty);
    // A refused release returns 0 and leaves the state in place, which is why the later release,
    // with both flags cleared, can still succeed and detach it.
    EXPECT_EQ(iomap_releasepage(&pg, 0), 0);
    ClearPageFlag(&pg, PG_dirty);
    SetPageFlag(&pg, PG_writeback);
    EXPECT_EQ(iomap_releasepage(&pg, 0), 0);
    ClearPageFlag(&pg, PG_writeback);
    EXPECT_EQ(iomap_releasepage(&pg, 0), 1);
    EXPECT_EQ(iomap_page_state_of(&pg), nullptr);
}

// --- Writeback extents ------------------------------------------------------------

struct fake_ioend {
    iomap_wb_extent e{};
    fake_ioend(loff_t off, u32 size, u16 type, u16 flags = 0, blk_status_code st = blk_sts_ok)
    {
        INIT_LIST_HEAD(&e.io_list);
        e.io_offset = off;
        e.io_size = size;
        e.io_type = type;
        e.io_flags = flags;
        // The pointer refers to this object's own inline bio, so a copy of the object still points
        // into the one it was copied from.
        e.io_bio = &e.io_inline_bio;
        e.io_inline_bio.status = st;
    }
};

TEST(IomapIoend, merges_only_adjacent_extents_of_one_kind)
{
    fake_ioend a(0, 4096, IOMAP_MAPPED), b(4096, 4096, IOMAP_MAPPED), c(8192, 4096, IOMAP_UNWRITTEN),
        d(12288, 4096, IOMAP_UNWRITTEN);
    LIST_HEAD(more);
    list_add_tail(&b.e.io_list, &more);
    list_add_tail(&c.e.io_list, &more);
    list_add_tail(&d.e.io_list, &more);
    // Merging takes extents from the front of the list and stops at the first that does not fit.
    // Here b makes a 4096 + 4096 = 8192 bytes long and moves onto its io_list. c starts right at
    // 8192 but is unwritten, so it stays at the head of the list with d behind it.
    iomap_ioend_try_merge(&a.e, &more, nullptr);
    EXPECT_EQ(a.e.io_size, 8192u) << "b joins; c differs in unwritten state";
    EXPECT_EQ(a.e.io_list.next, &b.e.io_list);
    EXPECT_EQ(more.next, &c.e.io_list);

    // Each entry differs from the base extent, bytes 0 to 4095, in a single respect. The gap is
    // one byte: the base ends at 4096 and the next starts at 4097.
    const struct {
        const char *name;
        fake_ioend next;
    } refused[] = {
        {"gap", fake_ioend(4097, 4096, IOMAP_MAPPED)},
        {"shared differs", fake_ioend(4096, 4096, IOMAP_MAPPED, IOMAP_F_SHARED)},
        {"status differs", fake_ioend(4096, 4096, IOMAP_MAPPED, 0, blk_sts_ioerr)},
        {"unwritten differs", fake_ioend(4096, 4096, IOMAP_UNWRITTEN)},
    };
    fake_ioend base(0, 4096, IOMAP_MAPPED);
    for (const auto &r : refused) {
        SCOPED_TRACE(r.name);
        fake_ioend n = r.next;
        // The copy's io_bio still points into the table entry, so it is set to the copy's own
        // inline bio, which carries the same status.
        n.e.io_bio = &n.e.io_inline_bio;
        EXPECT_FALSE(iomap_ioend_can_merge(&base.e, &n.e));
    }
}

TEST(IomapIoend, sort_orders_by_offset_and_keeps_equal_ones_in_order)
{
    // The sizes 1 to 4 serve as names for the extents. Sorted by offset the order is b, d, a, c,
    // so the sizes read 2, 4, 1, 3, and a stays before c because both start at 8192 and a was
    // added first.
    fake_ioend a(8192, 1, IOMAP_MAPPED), b(0, 2, IOMAP_MAPPED), c(8192, 3, IOMAP_MAPPED), d(4096, 4, IOMAP_MAPPED);
    LIST_HEAD(l);
    for (fake_ioend *x : {&a, &b, &c, &d})
        list_add_tail(&x->e.io_list, &l);
    iomap_sort_ioends(&l);
    std::vector<u32> sizes;
    iomap_wb_extent *e;
    list_for_each_entry(e, &l, io_list) sizes.push_back(e->io_size);
    EXPECT_EQ(sizes, (std::vector<u32>{2, 4, 1, 3}));
}

// --- Swap files ----------------------------------------------------------------------

struct swap_row {
    loff_t offset, length;
    u16 type, flags;
    u64 addr;
    // Selects which of the two devices swap_begin reports, so that a file can appear to lie
    // outside the swap device.
    bool other_dev;
};
// Points at the running test's rows, since swap_begin is given no pointer to them. The fixture
// sets it before each test.
std::vector<swap_row> *swap_rows;
block_device swap_dev, other_dev;

int swap_begin(inode *, loff_t pos, loff_t length, unsigned flags, iomap_mapping *map, iomap_mapping *)
{
    // Activation may look at the file's layout but must not ask for blocks to be allocated, so the
    // plain report flag is expected on each call.
    EXPECT_EQ(flags, IOMAP_REPORT);
    for (const swap_row &r : *swap_rows) {
        if (pos >= r.offset && pos < r.offset + r.length) {
            map->offset = r.offset;
            map->length = (u64)r.length;
            map->type = r.type;
            map->flags = r.flags;
            map->addr = r.addr;
            map->bdev = r.other_dev ? &other_dev : &swap_dev;
            return 0;
        }
    }
    map->offset = pos;
    map->length = (u64)length;
    map->type = IOMAP_HOLE;
    return 0;
}

constexpr iomap_fs_ops swap_ops = {.iomap_begin = swap_begin, .iomap_end = nullptr};

int fsync_calls;
// Counts the syncs and insists on a data-only one. Activation has to sync the file so that the
// layout it reads is settled.
int count_fsync(file *, loff_t, loff_t, int datasync)
{
    EXPECT_EQ(datasync, 1);
    fsync_calls++;
    return 0;
}
constexpr file_operations swap_fops = {.fsync = count_fsync};

struct SwapFile : ::testing::Test {
    super_block sb{};
    inode in{};
    file f{};
    swap_info sis{};
    std::vector<swap_row> rows;
    void SetUp() override
    {
        in.i_sb = &sb;
        in.i_blkbits = 9;
        in.i_mapping = &in.i_data;
        in.i_data.host = &in;
        f.f_pagecache = &in.i_data;
        f.f_inode = &in;
        f.f_ops = &swap_fops;
        sis.bdev = &swap_dev;
        // Large enough that the file's size sets the limit, not the header, unless a test lowers
        // it.
        sis.max = 0x1000000; // the header's slot count
        swap_rows = &rows;
        seam_swap_extent_count = 0;
        fsync_calls = 0;
        seam_log_clear();
    }
    bool logged(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
};

TEST_F(SwapFile, joins_runs_that_continue_on_disk_and_cuts_to_pages)
{
    // 40 KiB plus 100 bytes is cut to 40960 bytes, ten whole pages, so the 100 extra bytes of the
    // last row are never used.
    in.i_size = 40 * 1024 + 100; // the tail past the last whole page is not walked
    rows = {
        {0, 8192, IOMAP_MAPPED, 0, 1 << 20, false},
        {8192, 8192, IOMAP_UNWRITTEN, 0, (1 << 20) + 8192, false}, // continues on disk
        {16384, 8192, IOMAP_MAPPED, 0, 3 * (1 << 20) + 512, false}, // one whole page inside
        {24576, 16384 + 100, IOMAP_MAPPED, 0, 5 * (1 << 20), false},
    };
    u64 span = 0;
    // The first two rows join into four pages at block 1 MiB / 4096 = 256. The third starts 512
    // bytes into a disk page: rounding its start up and its end down leaves the single page 769.
    // The last gives four pages from block 1280. Slots are numbered without gaps, so the page lost
    // in the third row takes no slot and the total is 4 + 1 + 4 = 9.
    const int ret = iomap_swapfile_activate(&sis, &f, &span, &swap_ops);
    EXPECT_EQ(fsync_calls, 1);
    ASSERT_EQ(ret, 3);
    ASSERT_EQ(seam_swap_extent_count, 3u);
    EXPECT_EQ(seam_swap_extents[0].start_slot, 0u);
    EXPECT_EQ(seam_swap_extents[0].nr_slots, 4u);
    EXPECT_EQ(seam_swap_extents[0].start_block, 256u);
    EXPECT_EQ(seam_swap_extents[1].start_slot, 4u);
    EXPECT_EQ(seam_swap_extents[1].nr_slots, 1u);
    EXPECT_EQ(seam_swap_extents[1].start_block, 769u);
    EXPECT_EQ(seam_swap_extents[2].start_slot, 5u);
    EXPECT_EQ(seam_swap_extents[2].nr_slots, 4u);
    EXPECT_EQ(seam_swap_extents[2].start_block, 1280u);
    EXPECT_EQ(sis.max, 9u);
    EXPECT_EQ(sis.pages, 8u) << "the header page is not usable";
    EXPECT_EQ(sis.highest_bit, 8u);
    // The highest block used is 1280 + 3 = 1283. The lowest is 257, not 256, because block 256
    // holds the header, and counting both ends gives 1027.
    EXPECT_EQ(span, 1 + 1283u - 257u) << "the header page is not part of the span";
}

// A file longer than its header says: the slots past the header's count
// have no byte in the count map and are not handed out.
TEST_F(SwapFile, stops_at_the_slots_the_header_names)
{
    in.i_size = 16 * 4096;
    rows = {
        {0, 8 * 4096, IOMAP_MAPPED, 0, 1 << 20, false},
        {8 * 4096, 8 * 4096, IOMAP_MAPPED, 0, 3 << 20, false},
    };
    // The file has 16 pages but the header allows 6. The first run of eight is cut to six and the
    // second run adds no extent. Without the header page, blocks 257 to 261 remain, which gives
    // five usable pages and a span of 5.
    sis.max = 6;
    u64 span = 0;
    ASSERT_EQ(iomap_swapfile_activate(&sis, &f, &span, &swap_ops), 1);
    ASSERT_EQ(seam_swap_extent_count, 1u);
    EXPECT_EQ(seam_swap_extents[0].nr_slots, 6u);
    EXPECT_EQ(sis.max, 6u);
    EXPECT_EQ(sis.pages, 5u);
    EXPECT_EQ(span, 5u) << "the span ends at the last slot used";
}

TEST_F(SwapFile, refuses_files_that_cannot_be_swapped_on)
{
    const struct {
        const char *name;
        swap_row row;
        const char *message;
    } cases[] = {
        {"sub-page extents", {0, 2048, IOMAP_MAPPED, 0, 512, false}, "swapon: Cannot find a single usable page in file."},
        {"inline", {0, 8192, IOMAP_INLINE, 0, 0, false}, "swapon: file is inline"},
        {"hole", {0, 4096, IOMAP_MAPPED, 0, 0, false}, "swapon: file has unallocated extents"},
        {"delayed", {0, 8192, IOMAP_DELALLOC, 0, 0, false}, "swapon: file has unallocated extents"},
        {"dirty", {0, 8192, IOMAP_MAPPED, IOMAP_F_DIRTY, 0, false}, "swapon: file is not committed"},
        {"shared", {0, 8192, IOMAP_MAPPED, IOMAP_F_SHARED, 0, false}, "swapon: file has shared extents"},
        {"other device", {0, 8192, IOMAP_MAPPED, 0, 0, true}, "swapon: file is on multiple devices"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so that a message found below was logged by this case and not by
        // an earlier one.
        seam_log_clear();
        seam_swap_extent_count = 0;
        in.i_size = 8192;
        rows = {c.row};
        // Two half-page extents fill one page of the file, but on disk the first ends at 2560 and
        // the second starts at 8192. They cannot join, and neither holds a whole page by itself.
        if (std::string(c.name) == "sub-page extents") {
            in.i_size = 4096;
            rows.push_back({2048, 2048, IOMAP_MAPPED, 0, 8192, false}); // not contiguous with the first
        }
        u64 span = 0;
        EXPECT_EQ(iomap_swapfile_activate(&sis, &f, &span, &swap_ops), -EINVAL);
        EXPECT_TRUE(logged(c.message)) << seam_log();
    }
}

} // namespace
