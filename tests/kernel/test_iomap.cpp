// The iomap library on the running machine: an extent-mapped test file of
// 1 KiB blocks over the test disk, read a page at a time and directly, and
// the block-mapped direct I/O over a fixed run table.
#include <morvu/ktest.h>
#include <morvu/bio.h>
#include <morvu/direct-io.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/iomap.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>
#include <morvu/slab.h>
#include "ktest_blkdisk.h"
#include "ktest_block.h"
#include "ktest_pagecache.h"
#include "ktest_mm.h"
#include <morvu/mman.h>
#include <morvu/mm_gup.h>

namespace {

constexpr loff_t K = 1024;
constexpr u64 disk_base = 64 * 1024; // the file's first mapped byte on the disk

struct ext_row {
    loff_t offset, length;
    u16 type, flags;
};

struct ext_file {
    super_block sb;
    inode in;
    file f;
    ktd::disk *d;
    const ext_row *rows;
    unsigned nrows;
};

ext_file *cur;

int ext_begin(inode *, loff_t pos, loff_t length, unsigned, iomap_mapping *map, iomap_mapping *)
{
    for (unsigned i = 0; i < cur->nrows; i++) {
        const ext_row &r = cur->rows[i];
        if (pos >= r.offset && pos < r.offset + r.length) {
            map->offset = r.offset;
            map->length = (u64)r.length;
            map->type = r.type;
            map->flags = r.flags;
            map->addr = r.type == IOMAP_HOLE ? IOMAP_NULL_ADDR : disk_base + (u64)r.offset;
            map->bdev = &cur->d->bdev;
            return 0;
        }
    }
    map->offset = pos;
    map->length = (u64)length;
    map->type = IOMAP_HOLE;
    map->addr = IOMAP_NULL_ADDR;
    return 0;
}

constexpr iomap_fs_ops ext_ops = {.iomap_begin = ext_begin, .iomap_end = nullptr};

constexpr address_space_operations ext_aops = {
    .set_page_dirty = iomap_set_page_dirty,
    .invalidatepage = iomap_invalidatepage,
    .releasepage = iomap_releasepage,
    .is_partially_uptodate = iomap_is_partially_uptodate,
};

// Byte i of the disk from the file's base holds this.
u8 disk_byte(u64 i) { return (u8)(i * 7 + 3); }

void fill_disk(ktest_ctx *kt, ktd::disk *d, unsigned bytes)
{
    u8 *buf = static_cast<u8 *>(kmalloc(bytes, GFP_KERNEL));
    KT_REQUIRE(buf);
    for (unsigned i = 0; i < bytes; i++)
        buf[i] = disk_byte(i);
    KT_EXPECT_EQ(ktd::rw(&d->bdev, req_op_write, disk_base >> 9, buf, bytes), 0);
    kfree(buf);
}

bool setup(ktest_ctx *kt, ext_file *f, const ext_row *rows, unsigned nrows, loff_t size)
{
    *f = ext_file{};
    ktd::config c;
    f->d = ktd::create(c);
    KT_EXPECT(f->d != nullptr);
    if (!f->d)
        return false;
    strlcpy(f->sb.s_id, "ktfs-ext", sizeof(f->sb.s_id));
    f->in.i_sb = &f->sb;
    f->in.i_blkbits = 10;
    f->in.i_size = size;
    f->in.i_mapping = &f->in.i_data;
    ktest::mapping_setup(&f->in.i_data);
    f->in.i_data.host = &f->in;
    f->in.i_data.a_ops = &ext_aops;
    atomic_set(&f->in.i_dio_count, 0);
    INIT_LIST_HEAD(&f->in.i_wb_list);
    INIT_LIST_HEAD(&f->in.i_io_list);
    INIT_LIST_HEAD(&f->sb.s_inodes_wb);
    f->f.f_pagecache = &f->in.i_data;
    f->f.f_inode = &f->in;
    f->rows = rows;
    f->nrows = nrows;
    cur = f;
    fill_disk(kt, f->d, 32 * 1024);
    ktd::log_clear(f->d);
    return true;
}

void teardown(ext_file *f)
{
    truncate_inode_pages(&f->in.i_data, 0);
    ktd::destroy(f->d);
    cur = nullptr;
}

// A direct request through a kiocb over pages of our own.
struct dio_buf {
    page *pages[4];
    bvec vec[4];
    iov_iter it;
    kiocb iocb;
    dio_buf(file *filp, unsigned dir, loff_t pos, unsigned bytes)
    {
        for (unsigned i = 0; i < 4; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            memset(page_address(pages[i]), 0xee, PAGE_SIZE);
            vec[i] = {pages[i], PAGE_SIZE, 0};
        }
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
    u8 at(unsigned i) const { return static_cast<u8 *>(page_address(pages[i / PAGE_SIZE]))[i % PAGE_SIZE]; }
};

} // namespace

KTEST(iomap, readpage_reads_missing_blocks_and_zeroes_past_the_end)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 2500)) // block 2 holds the last byte
        return;
    page *pg = ktest::cached_page(kt, &f.in.i_data, 0);
    KT_REQUIRE(pg);
    iomap_page_state *iop = iomap_page_state_create(&f.in, pg);
    KT_REQUIRE(iop);
    memset(page_address(pg), 'X', PAGE_SIZE);
    iomap_set_range_uptodate(pg, 0, 1024); // block 0 is cached already
    KT_EXPECT_EQ(iomap_readpage(pg, &ext_ops), 0);
    wait_on_page_bit(pg, PG_locked);
    KT_EXPECT(PageFlag(pg, PG_uptodate));
    KT_EXPECT_EQ(f.d->nlog, 1u);
    KT_EXPECT_EQ(f.d->log[0].sector, (disk_base + 1024) >> 9);
    KT_EXPECT_EQ(f.d->log[0].len, 2048u);
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    KT_EXPECT_EQ(p[1023], 'X');
    KT_EXPECT_EQ(p[1024], disk_byte(1024));
    KT_EXPECT_EQ(p[3071], disk_byte(3071));
    KT_EXPECT_EQ(p[3072], 0);
    KT_EXPECT_EQ(p[4095], 0);
    put_page(pg);
    teardown(&f);
}

KTEST(iomap, direct_read_stops_at_the_size_and_reads_holes_as_zeros)
{
    static constexpr ext_row rows[] = {{0, 4 * K, IOMAP_MAPPED, 0}, {8 * K, 8 * K, IOMAP_UNWRITTEN, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 2, 10000))
        return;
    {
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
        dio_buf b(&f.f, ITER_SOURCE, 1536, 1024); // half of block 1, half of block 2
        KT_EXPECT_EQ(iomap_dio_rw(&b.iocb, &b.it, &ext_ops, nullptr, true), 1024);
    }
    u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    KT_REQUIRE(buf);
    KT_EXPECT_EQ(ktd::rw(&f.d->bdev, req_op_read, disk_base >> 9, buf, 4096), 0);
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

// --- Block-mapped direct I/O -------------------------------------------------------

namespace {

// File blocks of 4 KiB: 0-1 mapped at disk block 16, 2 a hole, 3 mapped at
// disk block 40.
int run_get_block(inode *, u64 block, buffer_head *bh, int)
{
    bh->b_bdev = &cur->d->bdev;
    if (block < 2) {
        bh->b_blocknr = 16 + block;
        bh->b_size = (u32)min<u64>(bh->b_size, (2 - block) << 12);
        bh->b_state |= 1ul << bh_mapped;
    } else if (block == 3) {
        bh->b_blocknr = 40;
        bh->b_size = 4096;
        bh->b_state |= 1ul << bh_mapped;
    }
    return 0;
}

} // namespace

KTEST(iomap, legacy_direct_read_zeroes_holes_and_stops_at_the_size)
{
    static ext_file f;
    if (!setup(kt, &f, nullptr, 0, 3 * 4096 + 100))
        return;
    f.in.i_blkbits = 12;
    u8 *buf = static_cast<u8 *>(kmalloc(4096, GFP_KERNEL));
    KT_REQUIRE(buf);
    memset(buf, 0x5a, 4096);
    KT_EXPECT_EQ(ktd::rw(&f.d->bdev, req_op_write, 40 * 8, buf, 4096), 0);
    ktd::log_clear(f.d);
    {
        dio_buf b(&f.f, ITER_DEST, 0, 4 * 4096);
        KT_EXPECT_EQ(__blockdev_direct_IO(&b.iocb, &f.in, &f.d->bdev, &b.it, run_get_block, nullptr, nullptr, 0),
                     3 * 4096 + 100);
        KT_EXPECT_EQ(b.at(2 * 4096), 0);
        KT_EXPECT_EQ(b.at(3 * 4096), 0x5a);
        KT_EXPECT_EQ(f.d->nlog, 2u);
    }
    {
        dio_buf b(&f.f, ITER_DEST, 3 * 4096 + 100, 4096);
        KT_EXPECT_EQ(__blockdev_direct_IO(&b.iocb, &f.in, &f.d->bdev, &b.it, run_get_block, nullptr, nullptr, 0),
                     0);
    }
    {
        // 512-byte aligned, not 4 KiB: served in sectors.
        dio_buf b(&f.f, ITER_DEST, 512, 1024);
        KT_EXPECT_EQ(__blockdev_direct_IO(&b.iocb, &f.in, &f.d->bdev, &b.it, run_get_block, nullptr, nullptr, 0),
                     1024);
        KT_EXPECT_EQ(b.at(0), disk_byte(16 * 4096 - disk_base + 512));
        // Misaligned for the device too.
        dio_buf c(&f.f, ITER_DEST, 100, 1024);
        KT_EXPECT_EQ(__blockdev_direct_IO(&c.iocb, &f.in, &f.d->bdev, &c.it, run_get_block, nullptr, nullptr, 0),
                     -EINVAL);
    }
    {
        dio_buf b(&f.f, ITER_SOURCE, 0, 3 * 4096);
        KT_EXPECT_EQ(__blockdev_direct_IO(&b.iocb, &f.in, &f.d->bdev, &b.it, run_get_block, nullptr, nullptr, 0),
                     2 * 4096)
            ;
    }
    kfree(buf);
    teardown(&f);
}

// --- Buffered writes and writeback -----------------------------------------------------

namespace {

int ext_map_blocks(iomap_writeback_ctx *wpc, inode *in, loff_t offset)
{
    wpc->iomap = iomap_mapping{};
    return ext_begin(in, offset, (loff_t)1 << in->i_blkbits, IOMAP_WRITE, &wpc->iomap, nullptr);
}

constexpr iomap_writeback_ops ext_wb_ops = {.map_blocks = ext_map_blocks, .prepare_ioend = nullptr,
                                            .discard_page = nullptr};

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

int write_back(ext_file *f)
{
    writeback_control wbc{};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 64;
    wbc.range_end = LLONG_MAX;
    iomap_writeback_ctx wpc{};
    const int ret = iomap_writepages(&f->in.i_data, &wbc, &wpc, &ext_wb_ops);
    (void)filemap_fdatawait_range(&f->in.i_data, 0, LLONG_MAX);
    return ret;
}

} // namespace

KTEST(iomap, buffered_write_reads_only_partly_covered_blocks_and_writes_back_those)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 16 * K))
        return;
    f.in.i_state = ISTATE_DIRTY_PAGES; // no writeback lists for this bare inode
    char data[1024];
    memset(data, 'w', sizeof(data));
    KT_EXPECT_EQ(buffered_write(&f.f, 2048, data, 1024), 1024);
    KT_EXPECT_EQ(f.d->nlog, 0u); // a whole block reads nothing
    KT_EXPECT_EQ(buffered_write(&f.f, 1100, data, 100), 100);
    KT_EXPECT_EQ(f.d->nlog, 1u); // the rest of block 1 comes from the disk
    KT_EXPECT_EQ(f.d->log[0].sector, (disk_base + 1024) >> 9);
    KT_EXPECT_EQ(f.d->log[0].len, 1024u);
    page *pg = find_get_page(&f.in.i_data, 0);
    KT_REQUIRE(pg);
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    KT_EXPECT_EQ(p[1099], disk_byte(1099));
    KT_EXPECT_EQ(p[1100], 'w');
    KT_EXPECT_EQ(p[1200], disk_byte(1200));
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
    KT_EXPECT_EQ(ktd::rw(&f.d->bdev, req_op_read, disk_base >> 9, buf, 4096), 0);
    KT_EXPECT_EQ(buf[1100], 'w');
    KT_EXPECT_EQ(buf[2048], 'w');
    KT_EXPECT_EQ(buf[3072], disk_byte(3072));
    kfree(buf);
    put_page(pg);
    teardown(&f);
}

KTEST(iomap, writeback_zeroes_the_tail_of_the_last_page_and_leaves_pages_past_the_end)
{
    static constexpr ext_row rows[] = {{0, 16 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 8 * K))
        return;
    f.in.i_state = ISTATE_DIRTY_PAGES;
    char data[4096];
    memset(data, 'v', sizeof(data));
    KT_EXPECT_EQ(buffered_write(&f.f, 0, data, 4096), 4096);
    KT_EXPECT_EQ(buffered_write(&f.f, 4096, data, 4096), 4096);
    f.in.i_size = 4096 + 100; // as a truncation would leave it
    ktd::log_clear(f.d);
    KT_EXPECT_EQ(write_back(&f), 0);
    page *pg = find_get_page(&f.in.i_data, 1);
    KT_REQUIRE(pg);
    KT_EXPECT_EQ(static_cast<const u8 *>(page_address(pg))[100], 0);
    KT_EXPECT_EQ(static_cast<const u8 *>(page_address(pg))[99], 'v');
    KT_EXPECT_EQ(f.d->nlog, 1u);
    KT_EXPECT_EQ(f.d->log[0].len, 4096u + 1024u); // page 0 and the block holding the end
    put_page(pg);
    f.in.i_size = 4096; // page 1 now wholly past the end
    pg = find_get_page(&f.in.i_data, 1);
    lock_page(pg);
    KT_EXPECT_EQ(__set_page_dirty_nobuffers(pg), 1);
    unlock_page(pg);
    ktd::log_clear(f.d);
    KT_EXPECT_EQ(write_back(&f), 0);
    KT_EXPECT_EQ(f.d->nlog, 0u);
    KT_EXPECT(PageFlag(pg, PG_dirty));
    put_page(pg);
    teardown(&f);
}

KTEST(iomap, legacy_direct_write_faulting_over_file_data_ends_short_and_leaves_it)
{
    static ext_file f;
    if (!setup(kt, &f, nullptr, 0, 4 * 4096))
        return;
    f.in.i_blkbits = 12;
    u8 *buf = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
    KT_REQUIRE(buf);
    memset(buf, 'A', 8192);
    KT_EXPECT_EQ(ktd::rw(&f.d->bdev, req_op_write, 16 * 8, buf, 8192), 0);
    {
        adopted_mm a;
        if (a.get()) {
            // One page of user memory; the page after it is not mapped.
            constexpr unsigned long ubase = 0x20000000;
            KT_EXPECT_EQ(vm_mmap(nullptr, ubase, 0x1000, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                         ubase);
            // Filled through the kernel's mapping of the page: this task
            // does not run on the space's own tables.
            page *up = nullptr;
            KT_EXPECT_EQ(get_user_pages_fast(ubase, 1, FOLL_WRITE, &up), 1);
            KT_REQUIRE(up);
            memset(page_address(up), 'B', 4096);
            put_page(up);
            iovec iov = {reinterpret_cast<void __user *>(ubase), 8192};
            iov_iter it;
            iov_iter_init(&it, ITER_SOURCE, &iov, 1, 8192);
            kiocb iocb{};
            iocb.ki_filp = &f.f;
            KT_EXPECT_EQ(__blockdev_direct_IO(&iocb, &f.in, &f.d->bdev, &it, run_get_block, nullptr, nullptr, 0),
                         4096);
        }
    }
    KT_EXPECT_EQ(ktd::rw(&f.d->bdev, req_op_read, 16 * 8, buf, 8192), 0);
    KT_EXPECT_EQ(buf[0], 'B');
    KT_EXPECT_EQ(buf[4095], 'B');
    KT_EXPECT_EQ(buf[4096], 'A'); // not overwritten with zeros
    KT_EXPECT_EQ(buf[8191], 'A');
    kfree(buf);
    teardown(&f);
}

KTEST_REPORTS(iomap, direct_write_into_a_hole_is_refused)
{
    static constexpr ext_row rows[] = {{0, 4 * K, IOMAP_MAPPED, 0}};
    static ext_file f;
    if (!setup(kt, &f, rows, 1, 16 * K))
        return;
    dio_buf b(&f.f, ITER_SOURCE, 8 * K, 4096); // past the mapped extent: a hole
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
    f.in.i_state = ISTATE_DIRTY_PAGES;
    bool did_zero = false;
    KT_EXPECT_EQ(iomap_truncate_page(&f.in, 2048, &did_zero, &ext_ops), 0);
    KT_EXPECT(!did_zero);
    KT_EXPECT_EQ(f.in.i_data.nrpages, 0ul);
    KT_EXPECT_EQ(f.d->nlog, 0u);
    KT_EXPECT_EQ(iomap_truncate_page(&f.in, 2048 + 100, &did_zero, &ext_ops), 0);
    KT_EXPECT(did_zero);
    page *pg = find_get_page(&f.in.i_data, 0);
    KT_REQUIRE(pg);
    const u8 *p = static_cast<const u8 *>(page_address(pg));
    KT_EXPECT_EQ(p[2048 + 99], disk_byte(2048 + 99)); // read back before zeroing
    KT_EXPECT_EQ(p[2048 + 100], 0);
    KT_EXPECT_EQ(p[3071], 0);
    KT_EXPECT(PageFlag(pg, PG_dirty));
    put_page(pg);
    teardown(&f);
}
