// The iomap library on the running machine: the file of ktfs-ext (1 KiB
// blocks over an extent table) on the test disk, read a page at a time and
// directly, written buffered and back, and truncated.
#include <morvu/ktest.h>
#include <morvu/bio.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/iomap.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>
#include <morvu/slab.h>
#include "ktest_blkdisk.h"
#include "ktfs.h"
#include "ktest_rcu.h"
#include "ktest_wq.h"
#include "ktest_block.h"
#include "ktest_pagecache.h"

namespace {

// One block of the file: a 4096-byte page holds four, so block n of page 0 spans bytes n * 1024 to
// n * 1024 + 1023.
constexpr loff_t K = 1024;
constexpr u64 disk_base = ktfs::ext_disk_base; // the file's first mapped byte on the disk
constexpr const char node[] = "/ktfsext";

using ext_row = ktfs::extent;

// Valid between a successful setup() and teardown(). The file is built by hand around the mounted
// inode rather than opened, so it has no reference to put.
struct ext_file {
    ktd::disk *d;
    dentry *root;
    super_block *sb;
    inode *in;
    file f;
};

// Byte i of the disk from the file's base holds this.
u8 disk_byte(u64 i) { return (u8)(i * 7 + 3); }

// Writes the pattern through the block device, beside the file's page cache. The device counts in
// 512-byte sectors, hence the shift by 9.
void fill_disk(ktest_ctx *kt, ext_file *f, unsigned bytes)
{
    u8 *buf = static_cast<u8 *>(kmalloc(bytes, GFP_KERNEL));
    KT_REQUIRE(buf);
    for (unsigned i = 0; i < bytes; i++)
        buf[i] = disk_byte(i);
    KT_EXPECT_EQ(ktd::rw(f->sb->s_bdev, req_op_write, disk_base >> 9, buf, bytes), 0);
    kfree(buf);
}

// On false, whatever was made has been taken down again, so the caller just returns and must not
// call teardown().
bool setup(ktest_ctx *kt, ext_file *f, const ext_row *rows, unsigned nrows, loff_t size)
{
    *f = ext_file{};
    // The disk must be there before the mount that looks it up by node, and a failed mount has to
    // drop it again.
    f->d = ktfs::make_disk(node);
    KT_EXPECT(f->d != nullptr);
    if (!f->d)
        return false;
    f->root = ktfs::mount(&ktfs::ext_type, node);
    KT_EXPECT(f->root != nullptr);
    if (!f->root) {
        ktfs::drop_disk(f->d, node);
        return false;
    }
    f->sb = f->root->d_sb;
    f->in = ktfs::file_of(f->sb);
    ktfs::set_extents(f->sb, rows, nrows, size);
    f->f.f_pagecache = f->in->i_mapping;
    f->f.f_inode = f->in;
    // 32 KiB reach past the longest extent table here (16 KiB), so every mapped or unwritten block
    // has known old contents beneath it.
    fill_disk(kt, f, 32 * 1024);
    // From here the log holds only the requests of the case itself, which lets the cases compare
    // nlog with exact counts.
    ktd::log_clear(f->d);
    return true;
}

// Undoes setup() in reverse. The cached pages go first, dirty ones included, while the inode still
// exists; the flushes at the end let deferred frees and work finish before the next case.
void teardown(ext_file *f)
{
    truncate_inode_pages(&f->in->i_data, 0);
    ktfs::umount(f->root);
    ktfs::drop_disk(f->d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}

const iomap_fs_ops &ext_ops = ktfs::ext_iomap_ops;

// A direct request through a kiocb over pages of our own.
struct dio_buf {
    page *pages[4];
    bvec vec[4];
    // The iterator refers to vec in this same object, so a dio_buf has to stay where it was built
    // and must not be copied.
    iov_iter it;
    kiocb iocb;
    dio_buf(file *filp, unsigned dir, loff_t pos, unsigned bytes)
    {
        for (unsigned i = 0; i < 4; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            // The filler serves both directions: for a write it is the data expected on the disk,
            // for a read it shows up wherever nothing was stored.
            memset(page_address(pages[i]), 0xee, PAGE_SIZE);
            vec[i] = {pages[i], PAGE_SIZE, 0};
        }
        // The vector spans all four pages, 16384 bytes, while the count limits the request; bytes
        // must not exceed that span.
        iov_iter_bvec(&it, dir, vec, 4, bytes);
        iocb = kiocb{};
        iocb.ki_filp = filp;
        iocb.ki_pos = pos;
    }
    ~dio_buf()
    {
        for (page *pg : pages)
            put_page(pg);
    }
    // Takes an offset into the whole buffer: at(4096) is byte 0 of the second page.
    u8 at(unsigned i) const { return static_cast<u8 *>(page_address(pages[i / PAGE_SIZE]))[i % PAGE_SIZE]; }
};

} // namespace

KTEST(iomap, readpage_reads_missing_blocks_and_zeroes_past_the_end)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    // Static, so it outlives the case; setup() clears it before use and a repeated run starts
    // afresh.
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 2500)) // block 2 holds the last byte
        return;
    page *pg = ktest::cached_page(kt, &f.in->i_data, 0);
    KT_REQUIRE(pg);
    // The per-block state has to exist before block 0 alone can be marked as read.
    iomap_page_state *iop = iomap_page_state_create(f.in, pg);
    KT_REQUIRE(iop);
    memset(page_address(pg), 'X', PAGE_SIZE);
    iomap_set_range_uptodate(pg, 0, 1024); // block 0 is cached already
    KT_EXPECT_EQ(iomap_readpage(pg, &ext_ops), 0);
    // A return of 0 means only that the read was started; its completion unlocks the page, and the
    // contents can be checked after that.
    wait_on_page_bit(pg, PG_locked);
    KT_EXPECT(PageFlag(pg, PG_uptodate));
    KT_EXPECT_EQ(f.d->nlog, 1u);
    // The disk pattern repeats every 256 bytes, so the data alone cannot tell one block from
    // another; the logged sector, two past the base, does.
    KT_EXPECT_EQ(f.d->log[0].sector, (disk_base + 1024) >> 9);
    // Size 2500 rounds up to 3072 in whole blocks. With block 0 skipped, blocks 1 and 2 are left:
    // 2048 bytes. Block 3 is zeroed in memory instead.
    KT_EXPECT_EQ(f.d->log[0].len, 2048u);
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    KT_EXPECT_EQ(p[1023], 'X');
    KT_EXPECT_EQ(p[1024], disk_byte(1024));
    // Past byte 2499 but in the last block read, so the disk's byte stays; zeroing starts at the
    // next block, 3072.
    KT_EXPECT_EQ(p[3071], disk_byte(3071));
    KT_EXPECT_EQ(p[3072], 0);
    KT_EXPECT_EQ(p[4095], 0);
    put_page(pg);
    teardown(&f);
}

KTEST(iomap, direct_read_stops_at_the_size_and_reads_holes_as_zeros)
{
    // No row covers 4 KiB to 8 KiB, which makes that gap the hole.
    static constexpr ext_row rows[] = {{0, 4 * K, IOMAP_MAPPED, 0}, {8 * K, 8 * K, IOMAP_UNWRITTEN, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 2, 10000))
        return;
    {
        // Asks for 4096 bytes at 8192 and gets 10000 - 8192 = 1808. The unwritten extent gives
        // zeros without any disk request.
        dio_buf b(&f.f, ITER_DEST, 10000 - 1808, 4096); // from 8192: unwritten
        KT_EXPECT_EQ(iomap_dio_rw(&b.iocb, &b.it, &ext_ops, nullptr, true), 1808);
        KT_EXPECT_EQ(b.at(0), 0);
        KT_EXPECT_EQ(b.iocb.ki_pos, 10000);
        KT_EXPECT_EQ(f.d->nlog, 0u);
    }
    {
        dio_buf b(&f.f, ITER_DEST, 10000, 4096);
        KT_EXPECT_EQ(iomap_dio_rw(&b.iocb, &b.it, &ext_ops, nullptr, true), 0);
    }
    {
        // Crosses all three kinds in one request: mapped to 4096, hole to 8192, unwritten to the
        // size. Of 12288 bytes asked for, 2288 stay in the iterator.
        dio_buf b(&f.f, ITER_DEST, 0, 3 * 4096);
        KT_EXPECT_EQ(iomap_dio_rw(&b.iocb, &b.it, &ext_ops, nullptr, true), 10000);
        KT_EXPECT_EQ(b.at(4095), disk_byte(4095));
        KT_EXPECT_EQ(b.at(4096), 0); // the hole
        KT_EXPECT_EQ(iov_iter_count(&b.it), (size_t)(3 * 4096 - 10000));
    }
    teardown(&f);
}

KTEST(iomap, direct_write_into_unwritten_zeroes_partial_head_and_tail)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_UNWRITTEN, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 16 * K))
        return;
    {
        // Bytes 1536 to 2559. The rest of both blocks, 1024 to 1535 and 2560 to 3071, must reach
        // the disk as zeros, or the old pattern would show once the blocks count as written.
        dio_buf b(&f.f, ITER_SOURCE, 1536, 1024); // half of block 1, half of block 2
        KT_EXPECT_EQ(iomap_dio_rw(&b.iocb, &b.it, &ext_ops, nullptr, true), 1024);
    }
    u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    KT_REQUIRE(buf);
    // Read from the device and not through the file, where an unwritten extent would read as zeros
    // whatever the disk holds.
    KT_EXPECT_EQ(ktd::rw(f.sb->s_bdev, req_op_read, disk_base >> 9, buf, 4096), 0);
    KT_EXPECT_EQ(buf[1023], disk_byte(1023));
    KT_EXPECT_EQ(buf[1024], 0);
    KT_EXPECT_EQ(buf[1535], 0);
    KT_EXPECT_EQ(buf[1536], 0xee);
    KT_EXPECT_EQ(buf[2559], 0xee);
    KT_EXPECT_EQ(buf[2560], 0);
    KT_EXPECT_EQ(buf[3071], 0);
    KT_EXPECT_EQ(buf[3072], disk_byte(3072));
    kfree(buf);
    teardown(&f);
}

// --- Buffered writes and writeback -----------------------------------------------------

namespace {

// Writes from kernel memory at pos and returns the bytes taken. The position lives in the local
// kiocb, so the file's own offset plays no part.
ssize_t buffered_write(file *filp, loff_t pos, const void *src, unsigned len)
{
    kvec kv = {const_cast<void *>(src), len};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
    kiocb iocb{};
    iocb.ki_filp = filp;
    iocb.ki_pos = pos;
    return iomap_file_buffered_write(&iocb, &it, &ext_ops);
}

// Writes all dirty pages of the file; the budget of 64 pages is far above the two a case dirties
// at most.
int write_back(ext_file *f)
{
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 64;
    wbc.range_end = LLONG_MAX;
    // This starts the writes; the wait after it lets callers look at page flags, the log and the
    // disk without racing the completion.
    const int ret = f->in->i_data.a_ops->writepages(&f->in->i_data, &wbc);
    (void)filemap_fdatawait_range(&f->in->i_data, 0, LLONG_MAX);
    return ret;
}

} // namespace

KTEST(iomap, buffered_write_reads_only_partly_covered_blocks_and_writes_back_those)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 16 * K))
        return;
    char data[1024];
    memset(data, 'w', sizeof(data));
    KT_EXPECT_EQ(buffered_write(&f.f, 2048, data, 1024), 1024);
    KT_EXPECT_EQ(f.d->nlog, 0u); // a whole block reads nothing
    // Bytes 1100 to 1199 cover only part of block 1, so the block has to be read first to keep its
    // other bytes.
    KT_EXPECT_EQ(buffered_write(&f.f, 1100, data, 100), 100);
    KT_EXPECT_EQ(f.d->nlog, 1u); // the rest of block 1 comes from the disk
    KT_EXPECT_EQ(f.d->log[0].sector, (disk_base + 1024) >> 9);
    KT_EXPECT_EQ(f.d->log[0].len, 1024u);
    page *pg = find_get_page(&f.in->i_data, 0);
    KT_REQUIRE(pg);
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    KT_EXPECT_EQ(p[1099], disk_byte(1099));
    KT_EXPECT_EQ(p[1100], 'w');
    KT_EXPECT_EQ(p[1200], disk_byte(1200));
    // Blocks 0 and 3 were neither read nor written, so the page as a whole is not up to date.
    // Write-back must skip them too, since their memory holds nothing valid.
    KT_EXPECT(!PageFlag(pg, PG_uptodate));
    KT_EXPECT(PageFlag(pg, PG_dirty));
    ktd::log_clear(f.d);
    KT_EXPECT_EQ(write_back(&f), 0);
    KT_EXPECT(!PageFlag(pg, PG_dirty));
    KT_EXPECT(!PageFlag(pg, PG_writeback));
    KT_EXPECT_EQ(f.d->nlog, 1u); // blocks 1 and 2 in one extent
    KT_EXPECT_EQ(f.d->log[0].sector, (disk_base + 1024) >> 9);
    KT_EXPECT_EQ(f.d->log[0].len, 2048u);
    u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    KT_REQUIRE(buf);
    KT_EXPECT_EQ(ktd::rw(f.sb->s_bdev, req_op_read, disk_base >> 9, buf, 4096), 0);
    KT_EXPECT_EQ(buf[1100], 'w');
    KT_EXPECT_EQ(buf[2048], 'w');
    KT_EXPECT_EQ(buf[3072], disk_byte(3072));
    kfree(buf);
    put_page(pg);
    teardown(&f);
}

// Two pages next to each other in memory join one vector of the bio, as
// freshly freed memory often hands them out: reading and writing them
// back still ends each page on its own part of the vector.
KTEST(iomap, neighbouring_pages_in_one_vector_each_complete)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 8 * K))
        return;
    page *pair = alloc_pages(GFP_KERNEL, 1);
    KT_EXPECT(pair != nullptr);
    if (!pair) {
        teardown(&f);
        return;
    }
    // An order-1 allocation is one unit; after the split each page has its own reference count and
    // can enter and leave the cache alone.
    split_page(pair, 1);
    // Locked in the cache, each with the reference readahead hands over.
    bool cached[2];
    for (unsigned long i = 0; i < 2; i++) {
        cached[i] = add_to_page_cache_lru(pair + i, &f.in->i_data, i, GFP_KERNEL) == 0;
        KT_EXPECT(cached[i]);
    }
    // A page that did enter the cache is locked and must be unlocked; both lose the reference from
    // the allocation, and teardown() empties the cache.
    if (!cached[0] || !cached[1]) {
        for (unsigned long i = 0; i < 2; i++) {
            if (cached[i])
                unlock_page(pair + i);
            put_page(pair + i);
        }
        teardown(&f);
        return;
    }
    readahead_request rac = {nullptr, &f.in->i_data, 0, 2, 0};
    // Uses up the lock and the reference of each page. Afterwards the cache alone keeps them, so
    // pair is good until teardown() and gets no put_page() here.
    iomap_readahead(&rac, &ext_ops);
    for (unsigned long i = 0; i < 2; i++) {
        wait_on_page_bit(pair + i, PG_locked);
        KT_EXPECT(PageFlag(pair + i, PG_uptodate));
    }
    KT_EXPECT_EQ(f.d->nlog, 1u);
    const u8 *p = static_cast<const u8 *>(page_address(pair));
    KT_EXPECT_EQ(p[4095], disk_byte(4095));
    KT_EXPECT_EQ(p[8191], disk_byte(8191)); // the second page, through the first's address

    // Across the pages' border; write-back takes both whole pages.
    char data[2048];
    memset(data, 'n', sizeof(data));
    // Bytes 3072 to 5119, 1024 in each page. Both pages were read in full, so every block is valid
    // and write-back sends all 8192 bytes.
    KT_EXPECT_EQ(buffered_write(&f.f, 3 * K, data, sizeof(data)), (ssize_t)sizeof(data));
    ktd::log_clear(f.d);
    KT_EXPECT_EQ(write_back(&f), 0);
    for (unsigned long i = 0; i < 2; i++)
        KT_EXPECT(!PageFlag(pair + i, PG_writeback) && !PageFlag(pair + i, PG_dirty));
    KT_EXPECT_EQ(f.d->nlog, 1u);
    KT_EXPECT_EQ(f.d->log[0].len, 8192u);
    teardown(&f);
}

KTEST(iomap, writeback_zeroes_the_tail_of_the_last_page_and_leaves_pages_past_the_end)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 8 * K))
        return;
    char data[4096];
    memset(data, 'v', sizeof(data));
    KT_EXPECT_EQ(buffered_write(&f.f, 0, data, 4096), 4096);
    KT_EXPECT_EQ(buffered_write(&f.f, 4096, data, 4096), 4096);
    // Set directly, so page 1 stays cached and dirty with old data past the new end at 4196, which
    // is what write-back has to deal with.
    f.in->i_size = 4096 + 100; // as a truncation would leave it
    ktd::log_clear(f.d);
    KT_EXPECT_EQ(write_back(&f), 0);
    page *pg = find_get_page(&f.in->i_data, 1);
    KT_REQUIRE(pg);
    KT_EXPECT_EQ(static_cast<const u8 *>(page_address(pg))[100], 0);
    KT_EXPECT_EQ(static_cast<const u8 *>(page_address(pg))[99], 'v');
    KT_EXPECT_EQ(f.d->nlog, 1u);
    KT_EXPECT_EQ(f.d->log[0].len, 4096u + 1024u); // page 0 and the block holding the end
    put_page(pg);
    f.in->i_size = 4096; // page 1 now wholly past the end
    pg = find_get_page(&f.in->i_data, 1);
    lock_page(pg);
    // The first write-back left the page clean, so it is dirtied by hand; 1 means it was not dirty
    // before.
    KT_EXPECT_EQ(__set_page_dirty_nobuffers(pg), 1);
    unlock_page(pg);
    ktd::log_clear(f.d);
    KT_EXPECT_EQ(write_back(&f), 0);
    KT_EXPECT_EQ(f.d->nlog, 0u);
    // A page wholly past the end is neither written nor cleaned; teardown() discards it.
    KT_EXPECT(PageFlag(pg, PG_dirty));
    put_page(pg);
    teardown(&f);
}

KTEST_REPORTS(iomap, direct_write_into_a_hole_is_refused)
{
    static constexpr ext_row rows[] = {{0, 4 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 16 * K))
        return;
    // Within the 16 KiB size, so it is the missing extent and not the end of the file that refuses
    // the write.
    dio_buf b(&f.f, ITER_SOURCE, 8 * K, 4096); // past the mapped extent: a hole
    // Announced ahead of the call that raises it.
    KT_EXPECT_WARNING_FROM("fs/iomap/direct-io.cpp");
    KT_EXPECT_EQ(iomap_dio_rw(&b.iocb, &b.it, &ext_ops, nullptr, true), -EIO);
    KT_EXPECT_EQ(f.d->nlog, 0u);
    teardown(&f);
}

KTEST(iomap, truncate_page_zeroes_to_the_block_end_only_off_a_boundary)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 16 * K))
        return;
    bool did_zero = false;
    KT_EXPECT_EQ(iomap_truncate_page(f.in, 2048, &did_zero, &ext_ops), 0);
    KT_EXPECT(!did_zero);
    KT_EXPECT_EQ(f.in->i_data.nrpages, 0ul);
    KT_EXPECT_EQ(f.d->nlog, 0u);
    // Byte 2148 lies in block 2, so 2148 to 3071 are zeroed, 924 bytes, in the cache only; the
    // page is left dirty for a later write-back.
    KT_EXPECT_EQ(iomap_truncate_page(f.in, 2048 + 100, &did_zero, &ext_ops), 0);
    KT_EXPECT(did_zero);
    page *pg = find_get_page(&f.in->i_data, 0);
    KT_REQUIRE(pg);
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    KT_EXPECT_EQ(p[2048 + 99], disk_byte(2048 + 99)); // read back before zeroing
    KT_EXPECT_EQ(p[2048 + 100], 0);
    KT_EXPECT_EQ(p[3071], 0);
    KT_EXPECT(PageFlag(pg, PG_dirty));
    put_page(pg);
    teardown(&f);
}

KTEST(iomap, seek_data_and_hole_follow_the_extent_table)
{
    static constexpr ext_row hole[] = {{0, 16 * K, IOMAP_HOLE, 0}};
    static constexpr ext_row mapped[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static constexpr ext_row mixed[] = {{0, 4 * K, IOMAP_MAPPED, 0}, {4 * K, 4 * K, IOMAP_HOLE, 0},
                                        {8 * K, 8 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, hole, 1, 16 * K))
        return;
    const auto seek = [&](loff_t at, int whence) { return f.in->i_fop->llseek(&f.f, at, whence); };
    KT_EXPECT_EQ(seek(0, seek_data), -ENXIO);
    KT_EXPECT_EQ(seek(0, seek_hole), 0);
    // Swapping the table under the live mount works here because seeking leaves no cached pages
    // that could disagree with it.
    ktfs::set_extents(f.sb, mapped, 1, 16 * K);
    // With no hole in the table, the end of the file counts as one.
    KT_EXPECT_EQ(seek(0, seek_hole), 16 * K);
    KT_EXPECT_EQ(seek(100, seek_data), 100);
    KT_EXPECT_EQ(seek(16 * K, seek_data), -ENXIO); // at the size
    ktfs::set_extents(f.sb, mixed, 3, 16 * K);
    KT_EXPECT_EQ(seek(0, seek_hole), 4 * K);
    // From inside the hole the seek lands on the start of the next mapped extent, and the file's
    // offset moves there.
    KT_EXPECT_EQ(seek(4 * K + 5, seek_data), 8 * K);
    KT_EXPECT_EQ(f.f.f_offset, 8 * K);
    KT_EXPECT_EQ(f.d->nlog, 0u);
    teardown(&f);
}

// Adjacent on the disk, but a written and an unwritten extent go to the
// disk as two writeback extents; two written ones as one.
KTEST(iomap, writeback_keeps_extents_of_different_state_apart)
{
    static constexpr ext_row split[] = {{0, 4 * K, IOMAP_MAPPED, 0}, {4 * K, 4 * K, IOMAP_UNWRITTEN, 0}};
    static constexpr ext_row joined[] = {{0, 4 * K, IOMAP_MAPPED, 0}, {4 * K, 4 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, split, 2, 8 * K))
        return;
    char *data = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
    KT_REQUIRE(data);
    memset(data, 's', 8192);
    struct {
        const ext_row *rows;
        u32 extents;
    } cases[] = {{split, 2}, {joined, 1}};
    for (const auto &c : cases) {
        ktfs::set_extents(f.sb, c.rows, 2, 8 * K);
        // The count adds up over write-backs, so each round starts it from zero.
        ktfs::info(f.sb)->n.extents = 0;
        // In the second round the pages are still cached from the first; writing them again makes
        // them dirty under the new table.
        KT_EXPECT_EQ(buffered_write(&f.f, 0, data, 8192), 8192);
        KT_EXPECT_EQ(write_back(&f), 0);
        KT_EXPECT_EQ(ktfs::info(f.sb)->n.extents, c.extents);
    }
    kfree(data);
    u8 *buf = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
    KT_REQUIRE(buf);
    KT_EXPECT_EQ(ktd::rw(f.sb->s_bdev, req_op_read, disk_base >> 9, buf, 8192), 0);
    KT_EXPECT(buf[0] == 's' && buf[8191] == 's');
    kfree(buf);
    teardown(&f);
}
