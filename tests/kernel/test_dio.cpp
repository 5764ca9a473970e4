// Legacy direct I/O through ktfs-blk's direct_IO on the test disk: reads
// that meet the size and holes, writes that meet a hole, sector-sized I/O
// blocks with a new block's edges zeroed, asynchronous requests, and a
// write whose user buffer faults part way.
#include <morvu/ktest.h>
#include <morvu/bio.h>
#include <morvu/completion.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/jiffies.h>
#include <morvu/mm.h>
#include <morvu/mm_gup.h>
#include <morvu/mman.h>
#include <morvu/page_alloc.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include "ktfs.h"
#include "ktest_block.h"
#include "ktest_mm.h"
#include "ktest_rcu.h"
#include "ktest_wq.h"

namespace {

constexpr const char node[] = "/ktfsdio";
constexpr u64 B = 4096;

// Byte o of the disk before a case writes anything.
u8 disk_byte(u64 o) { return (u8)(o * 7 + (o >> 12) + 3); }

struct blk_fs {
    ktd::disk *d;
    dentry *root;
    super_block *sb;
    inode *in;
    file f;
};

bool up(ktest_ctx *kt, blk_fs *b, ktd::mode how = ktd::mode::memory)
{
    *b = blk_fs{};
    b->d = ktfs::make_disk(node, how);
    KT_EXPECT(b->d != nullptr);
    if (!b->d)
        return false;
    b->root = ktfs::mount(&ktfs::blk_type, node);
    KT_EXPECT(b->root != nullptr);
    if (!b->root) {
        ktfs::drop_disk(b->d, node);
        return false;
    }
    b->sb = b->root->d_sb;
    b->in = ktfs::file_of(b->sb);
    b->f.f_inode = b->in;
    b->f.f_pagecache = b->in->i_mapping;
    // Disk blocks 16 to 71 hold the pattern.
    u8 *buf = static_cast<u8 *>(kmalloc(B, GFP_KERNEL));
    KT_EXPECT(buf != nullptr);
    for (u64 blk = 16; buf && blk < 72; blk++) {
        for (unsigned i = 0; i < B; i++)
            buf[i] = disk_byte(blk * B + i);
        KT_EXPECT_EQ(ktd::rw(b->sb->s_bdev, req_op_write, blk * 8, buf, B), 0);
    }
    kfree(buf);
    ktd::log_clear(b->d);
    return true;
}

void down(blk_fs *b)
{
    ktfs::umount(b->root);
    ktfs::drop_disk(b->d, node);
    ktest::rcu_flush();
    ktest::wq_flush();
}

// Disk bytes [at, at + n) as they are now.
u8 *disk_read(blk_fs *b, u64 at, unsigned n)
{
    u8 *buf = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
    if (buf && ktd::rw(b->sb->s_bdev, req_op_read, at >> 9, buf, n)) {
        kfree(buf);
        return nullptr;
    }
    return buf;
}

struct async_done {
    completion_event done;
    long ret;
    int calls;
};
async_done adone;

void complete_async(kiocb *, long ret, long)
{
    adone.ret = ret;
    adone.calls++;
    complete(&adone.done);
}

// A request over four pages of our own, through the file system's direct_IO.
struct dio_req {
    page *pages[4];
    bvec vec[4];
    iov_iter it;
    kiocb iocb;
    dio_req(blk_fs *b, unsigned dir, loff_t pos, unsigned bytes, u8 fill = 0xee, bool async = false)
    {
        for (unsigned i = 0; i < 4; i++) {
            pages[i] = alloc_page(GFP_KERNEL);
            memset(page_address(pages[i]), fill, PAGE_SIZE);
            vec[i] = {pages[i], PAGE_SIZE, 0};
        }
        iov_iter_bvec(&it, dir, vec, 4, bytes);
        iocb = kiocb{};
        iocb.ki_filp = &b->f;
        iocb.ki_pos = pos;
        iocb.ki_flags = iocb_direct | (dir == ITER_SOURCE ? iocb_write : 0);
        if (async) {
            adone = {};
            init_completion(&adone.done);
            iocb.ki_complete = complete_async;
        }
    }
    ~dio_req()
    {
        for (page *pg : pages)
            put_page(pg);
    }
    ssize_t run(blk_fs *b) { return b->in->i_data.a_ops->direct_IO(&iocb, &it); }
    u8 at(unsigned i) const { return static_cast<u8 *>(page_address(pages[i / PAGE_SIZE]))[i % PAGE_SIZE]; }
};

} // namespace

KTEST(dio, reads_end_at_the_size_and_read_holes_as_zeros)
{
    static blk_fs b;
    if (!up(kt, &b))
        return;
    b.in->i_size = 3 * B + 100; // block 3 holds the last byte
    ktfs::sb_info *s = ktfs::info(b.sb);
    {
        dio_req r(&b, ITER_DEST, 0, 4 * B);
        KT_EXPECT_EQ(r.run(&b), (ssize_t)(3 * B + 100));
        KT_EXPECT_EQ(r.at(0), disk_byte(16 * B));
        KT_EXPECT_EQ(r.at(2 * B - 1), disk_byte(18 * B - 1));
        KT_EXPECT_EQ(r.at(2 * B), 0); // the hole
        KT_EXPECT_EQ(r.at(3 * B - 1), 0);
        KT_EXPECT_EQ(r.at(3 * B + 99), disk_byte(40 * B + 99));
        // Blocks 0-1 in one bio, block 3 far away in another.
        KT_EXPECT_EQ(s->n.bios, 2u);
        KT_EXPECT_EQ(b.d->nlog, 2u);
    }
    const u32 bios = s->n.bios;
    static constexpr loff_t past[] = {(loff_t)(3 * B + 100), (loff_t)(8 * B)};
    for (loff_t at : past) {
        dio_req r(&b, ITER_DEST, at, B);
        KT_EXPECT_EQ(r.run(&b), 0);
        KT_EXPECT_EQ(r.at(0), 0xee);
    }
    {
        // Nothing to read ends before any set-up: not even the alignment
        // of this offset is looked at.
        dio_req r(&b, ITER_DEST, 100, 0);
        KT_EXPECT_EQ(r.run(&b), 0);
    }
    KT_EXPECT_EQ(s->n.bios, bios);
    // A read that starts inside the hole and crosses into block 3.
    {
        dio_req r(&b, ITER_DEST, 2 * B, 2 * B);
        KT_EXPECT_EQ(r.run(&b), (ssize_t)(B + 100));
        KT_EXPECT_EQ(r.at(0), 0);
        KT_EXPECT_EQ(r.at(B), disk_byte(40 * B));
    }
    down(&b);
}

KTEST(dio, a_write_that_meets_a_hole_ends_short_there)
{
    static blk_fs b;
    if (!up(kt, &b))
        return;
    {
        dio_req r(&b, ITER_SOURCE, 0, 3 * B, 'w');
        KT_EXPECT_EQ(r.run(&b), (ssize_t)(2 * B));
    }
    KT_EXPECT_EQ(ktfs::info(b.sb)->n.bios, 1u);
    u8 *disk = disk_read(&b, 16 * B, 2 * B);
    KT_REQUIRE(disk);
    KT_EXPECT(disk[0] == 'w' && disk[2 * B - 1] == 'w');
    kfree(disk);
    // Starting at the hole nothing is written.
    {
        dio_req r(&b, ITER_SOURCE, 2 * B, B, 'x');
        KT_EXPECT_EQ(r.run(&b), 0);
    }
    KT_EXPECT_EQ(ktfs::info(b.sb)->n.bios, 1u);
    down(&b);
}

KTEST(dio, sector_aligned_requests_use_sector_blocks_and_a_new_block_gets_zeroed_edges)
{
    static blk_fs b;
    if (!up(kt, &b))
        return;
    {
        dio_req r(&b, ITER_DEST, 512, 1024);
        KT_EXPECT_EQ(r.run(&b), 1024);
        KT_EXPECT_EQ(r.at(0), disk_byte(16 * B + 512));
        KT_EXPECT_EQ(r.at(1023), disk_byte(16 * B + 1535));
        KT_EXPECT_EQ(b.d->nlog, 1u);
        KT_EXPECT_EQ(b.d->log[0].sector, (u64)(16 * 8 + 1));
        KT_EXPECT_EQ(b.d->log[0].len, 1024u);
    }
    {
        dio_req r(&b, ITER_DEST, 100, 1024); // not even sector aligned
        KT_EXPECT_EQ(r.run(&b), -EINVAL);
    }
    // Block 4 is fresh: the write allocates disk block 64 and zeroes what
    // it does not cover, so no stale bytes of the disk show through.
    {
        dio_req r(&b, ITER_SOURCE, 4 * B + 512, 512, 'n');
        KT_EXPECT_EQ(r.run(&b), 512);
    }
    u8 *disk = disk_read(&b, 64 * B, B);
    KT_REQUIRE(disk);
    KT_EXPECT(disk[0] == 0 && disk[511] == 0);
    KT_EXPECT(disk[512] == 'n' && disk[1023] == 'n');
    KT_EXPECT(disk[1024] == 0 && disk[B - 1] == 0);
    kfree(disk);
    // Allocated now: a second write leaves the rest of the block alone.
    {
        dio_req r(&b, ITER_SOURCE, 4 * B + 2048, 512, 'm');
        KT_EXPECT_EQ(r.run(&b), 512);
    }
    disk = disk_read(&b, 64 * B, B);
    KT_REQUIRE(disk);
    KT_EXPECT(disk[512] == 'n' && disk[1024] == 0);
    KT_EXPECT(disk[2048] == 'm' && disk[2559] == 'm' && disk[2560] == 0);
    kfree(disk);
    down(&b);
}

// Requests the disk holds are in flight when the submitter returns; one it
// ends from a timer is too, unless the submitter waits for it.
KTEST(dio, asynchronous_reads_queue_and_extending_writes_complete_at_once)
{
    static blk_fs b;
    if (!up(kt, &b))
        return;
    {
        b.d->hold = true;
        dio_req r(&b, ITER_DEST, 0, B, 0xee, true);
        const ssize_t got = r.run(&b);
        KT_EXPECT_EQ(got, -EIOCBQUEUED);
        KT_EXPECT_EQ(adone.calls, 0);
        b.d->hold = false;
        ktd::release_held(b.d);
        if (got == -EIOCBQUEUED)
            KT_EXPECT(wait_for_completion_timeout(&adone.done, HZ) != 0);
        KT_EXPECT_EQ(adone.ret, (long)B);
        KT_EXPECT_EQ(adone.calls, 1);
        KT_EXPECT_EQ(r.iocb.ki_pos, (loff_t)B);
    }
    {
        // The size is 4 blocks: a write of block 4 extends the file, so the
        // submitter waits for the disk's timer.
        b.d->cfg.how = ktd::mode::irq;
        b.d->cfg.irq_delay_ns = 1000000;
        dio_req r(&b, ITER_SOURCE, 4 * B, B, 'e', true);
        KT_EXPECT_EQ(r.run(&b), (ssize_t)B);
        KT_EXPECT_EQ(adone.calls, 0);
        KT_EXPECT_EQ(r.iocb.ki_pos, (loff_t)(4 * B));
        b.d->cfg.how = ktd::mode::memory;
    }
    {
        // Inside the size an asynchronous write queues as a read does.
        b.d->hold = true;
        dio_req r(&b, ITER_SOURCE, 0, B, 'q', true);
        const ssize_t got = r.run(&b);
        KT_EXPECT_EQ(got, -EIOCBQUEUED);
        b.d->hold = false;
        ktd::release_held(b.d);
        if (got == -EIOCBQUEUED)
            KT_EXPECT(wait_for_completion_timeout(&adone.done, HZ) != 0);
        KT_EXPECT_EQ(adone.ret, (long)B);
        KT_EXPECT_EQ(adone.calls, 1);
    }
    down(&b);
}

KTEST(dio, a_write_whose_buffer_faults_writes_what_came_before_and_keeps_file_data)
{
    static blk_fs b;
    if (!up(kt, &b))
        return;
    u8 *buf = static_cast<u8 *>(kmalloc(2 * B, GFP_KERNEL));
    KT_REQUIRE(buf);
    memset(buf, 'A', 2 * B);
    KT_EXPECT_EQ(ktd::rw(b.sb->s_bdev, req_op_write, 16 * 8, buf, 2 * B), 0);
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
            page *up_pg = nullptr;
            KT_EXPECT_EQ(get_user_pages_fast(ubase, 1, FOLL_WRITE, &up_pg), 1);
            KT_REQUIRE(up_pg);
            memset(page_address(up_pg), 'B', B);
            put_page(up_pg);
            struct {
                unsigned long at;
                ssize_t want;
            } rows[] = {{ubase, (ssize_t)B}, {ubase + B, -EFAULT}};
            for (const auto &row : rows) {
                iovec iov = {reinterpret_cast<void __user *>(row.at), 2 * B};
                iov_iter it;
                iov_iter_init(&it, ITER_SOURCE, &iov, 1, 2 * B);
                kiocb iocb{};
                iocb.ki_filp = &b.f;
                iocb.ki_flags = iocb_direct | iocb_write;
                KT_EXPECT_EQ(b.in->i_data.a_ops->direct_IO(&iocb, &it), row.want);
            }
        }
    }
    KT_EXPECT_EQ(ktd::rw(b.sb->s_bdev, req_op_read, 16 * 8, buf, 2 * B), 0);
    KT_EXPECT(buf[0] == 'B' && buf[B - 1] == 'B');
    KT_EXPECT(buf[B] == 'A' && buf[2 * B - 1] == 'A'); // not overwritten with zeros
    kfree(buf);
    down(&b);
}
