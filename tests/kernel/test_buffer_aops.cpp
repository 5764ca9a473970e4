// The buffer layer's helpers for disk file systems, on ktfs-blk over the
// test disk, each case reading the disk back: a shared mapping's write
// fault allocates a fresh block and msync writes it, a fault past the end
// is a bus error; "cont" zero-fills the gap before a write past the end
// (and stops at a fatal signal between pages) and on a growing truncate;
// "nobh" keeps no buffers on a page but attaches them after a short copy,
// and a truncate inside a block zeroes the block's tail on disk. A write to
// the disk's file runs the writer's throttle pass.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/mm_fault.h>
#include <morvu/mman.h>
#include <morvu/mmap.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/sched.h>
#include <morvu/signal.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include "ktfs.h"
#include "ktest_assert.h"
#include "ktest_block.h"
#include "ktest_mm.h"
#include "ktest_rcu.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_scratch.h"

namespace {

constexpr const char node[] = "/ktfsbuf";
constexpr unsigned B = 4096;

u8 disk_byte(u64 o) { return (u8)(o * 13 + (o >> 12) + 5); }

struct blk_fs {
    ktd::disk *d = nullptr;
    dentry *root = nullptr;
    super_block *sb = nullptr;
    inode *in = nullptr;
    mount *mnt = nullptr;
    file f = {};

    // Disk blocks 0 to 127 hold the pattern; "f" is runs of the case's.
    bool up(ktest_ctx *kt, const char *option, const ktfs::run *runs, unsigned n, loff_t size)
    {
        d = ktfs::make_disk(node);
        KT_EXPECT(d != nullptr);
        if (!d)
            return false;
        root = ktfs::mount(&ktfs::blk_type, node, 0, option);
        KT_EXPECT(root != nullptr);
        if (!root)
            return false;
        sb = root->d_sb;
        u8 *buf = static_cast<u8 *>(kmalloc(B, GFP_KERNEL));
        KT_EXPECT(buf != nullptr);
        for (u64 blk = 0; buf && blk < 128; blk++) {
            for (unsigned i = 0; i < B; i++)
                buf[i] = disk_byte(blk * B + i);
            KT_EXPECT_EQ(ktd::rw(sb->s_bdev, req_op_write, blk * 8, buf, B), 0);
        }
        kfree(buf);
        in = ktfs::file_of(sb);
        ktfs::set_runs(sb, runs, n, size);
        ktfs::info(sb)->cont_bytes = size;
        mnt = ktest::mount_record(root);
        f.f_location.mnt = mnt;
        f.f_location.dentry = ktfs::info(sb)->file;
        f.f_inode = in;
        f.f_pagecache = in->i_mapping;
        f.f_ops = in->i_fop;
        f.f_modebits = fm_read | fm_write;
        f.f_oflags = 0x40000;
        atomic_set(&f.f_refcnt, 1);
        file_ra_state_init(&f.f_ra, in->i_mapping);
        return true;
    }
    ~blk_fs()
    {
        if (root) {
            ktest::mount_record_put(mnt);
            ktfs::umount(root);
        }
        if (d)
            ktfs::drop_disk(d, node);
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    ssize_t write(const void *buf, size_t len, loff_t pos)
    {
        kvec kv = {const_cast<void *>(buf), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
        kiocb iocb = {};
        iocb.ki_filp = &f;
        iocb.ki_pos = pos;
        return f.f_ops->write_iter(&iocb, &it); // takes the inode lock

    }
    int sync() { return vfs_fsync_range(&f, 0, 0x7fffffffffffffffll, 0); }
    int truncate(loff_t size)
    {
        iattr attr = {};
        attr.ia_valid = CHG_SIZE;
        attr.ia_size = size;
        inode_lock(in);
        const int err = in->i_op->setattr(ktfs::info(sb)->file, &attr);
        inode_unlock(in);
        return err;
    }
    // Disk bytes [at, at + n), through a fresh read.
    u8 *disk(u64 at, unsigned n)
    {
        u8 *buf = static_cast<u8 *>(kmalloc(n, GFP_KERNEL));
        if (buf && ktd::rw(sb->s_bdev, req_op_read, at >> 9, buf, n)) {
            kfree(buf);
            return nullptr;
        }
        return buf;
    }
};

bool all(const u8 *p, unsigned n, u8 v)
{
    for (unsigned i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

bool pattern_at(const u8 *p, u64 disk_at, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (p[i] != disk_byte(disk_at + i))
            return false;
    return true;
}

} // namespace

KTEST(buffer_aops, a_shared_mapping_write_allocates_a_fresh_block_and_msync_writes_it)
{
    // Block 0 on disk block 16; blocks 1 to 3 fresh, given disk blocks 64 on.
    static constexpr ktfs::run runs[] = {{0, 1, 16, ktfs::run_kind::mapped}, {1, 3, 64, ktfs::run_kind::fresh}};
    blk_fs b;
    KT_REQUIRE(b.up(kt, nullptr, runs, 2, 3 * B + 100));
    adopted_mm a;
    KT_REQUIRE(a.get() != nullptr);
    mm_struct *mm = a.get();
    const unsigned long at = vm_mmap(&b.f, 0, 5 * B, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_REQUIRE(!IS_ERR_VALUE(at));
    // The write fault on the fresh block 2 maps it: the case writes into it.
    KT_EXPECT_EQ(fault_at(mm, at + 2 * B, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(fault_at(mm, at + 2 * B, true) & VM_FAULT_ERROR, 0u);
    page *pg = pagecache_get_page(b.in->i_mapping, 2, 0, 0);
    KT_REQUIRE(pg);
    KT_EXPECT(PageFlag(pg, PG_dirty));
    KT_EXPECT(page_has_buffers(pg) && buffer_mapped(page_buffers(pg)));
    KT_EXPECT_EQ(page_buffers(pg)->b_blocknr, 65ull);
    memset(page_address(pg), 0x6b, B);
    put_page(pg);
    // The page that straddles the end is written up to the end only.
    KT_EXPECT_EQ(fault_at(mm, at + 3 * B, true) & VM_FAULT_ERROR, 0u);
    // Past the end of the file: a bus error, read or write.
    KT_EXPECT(fault_at(mm, at + 4 * B, false) & VM_FAULT_SIGBUS);
    KT_EXPECT(fault_at(mm, at + 4 * B, true) & VM_FAULT_SIGBUS);

    KT_EXPECT_EQ(sys_msync(at, 5 * B, MS_SYNC), 0l);
    u8 *disk = b.disk(65 * B, B);
    KT_REQUIRE(disk);
    KT_EXPECT(all(disk, B, 0x6b));
    kfree(disk);

    // A page cut off by a truncate after its fault: the helper refuses it.
    pg = pagecache_get_page(b.in->i_mapping, 3, 0, 0);
    KT_REQUIRE(pg);
    KT_EXPECT_EQ(b.truncate(B), 0);
    vm_fault vmf = {};
    vmf.vma = find_vma(mm, at);
    vmf.page = pg;
    KT_EXPECT_EQ(block_page_mkwrite(vmf.vma, &vmf, ktfs::blk_get_block), -EFAULT);
    KT_EXPECT(!PageLocked(pg));
    put_page(pg);
}

KTEST(buffer_aops, cont_zero_fills_the_gap_before_a_write_and_a_growing_truncate)
{
    // Every block fresh: disk blocks 64 on, which hold the pattern.
    static constexpr ktfs::run runs[] = {{0, 16, 64, ktfs::run_kind::fresh}};
    KT_SCRATCH(u8, data, [B]);
    blk_fs b;
    KT_REQUIRE(b.up(kt, "cont", runs, 1, 0));
    memset(data, 0x5a, sizeof(data));
    KT_EXPECT_EQ(b.write(data, 100, 0), 100l);
    KT_EXPECT_EQ(ktfs::info(b.sb)->cont_bytes, 100ll);
    // Three pages past the end, 200 bytes into the fourth.
    constexpr loff_t pos = 4 * B + 200;
    KT_EXPECT_EQ(b.write(data, 300, pos), 300l);
    KT_EXPECT_EQ(b.in->i_size, pos + 300);
    // Counted to the end of the last block written: the block layer zeroed
    // the rest of it.
    KT_EXPECT_EQ(ktfs::info(b.sb)->cont_bytes, 5 * (loff_t)B);
    KT_EXPECT_EQ(b.sync(), 0);
    u8 *disk = b.disk(64 * B, 5 * B);
    KT_REQUIRE(disk);
    KT_EXPECT(all(disk, 100, 0x5a));
    KT_EXPECT(all(disk + 100, 4 * B + 100, 0)); // the gap
    KT_EXPECT(all(disk + pos + 300, B - 500, 0)); // the new block's tail
    KT_EXPECT(all(disk + pos, 300, 0x5a));
    kfree(disk);

    // A fatal signal between the pages of a gap: the first is zeroed, the
    // write refused.
    task_struct *t = get_current();
    const u64 saved = t->pending.signal;
    const bool was = task_flag_test(t, TIF_SIGPENDING_MASK);
    t->pending.signal |= sigmask64(SIGKILL);
    task_flag_set(t, TIF_SIGPENDING_MASK);
    page *pg = nullptr;
    void *fsdata = nullptr;
    const int r = b.in->i_mapping->a_ops->write_begin(&b.f, b.in->i_mapping, 9 * B, 10, 0, &pg, &fsdata);
    t->pending.signal = saved;
    if (!was)
        task_flag_clear(t, TIF_SIGPENDING_MASK);
    KT_EXPECT_EQ(r, -EINTR);
    KT_EXPECT(pg == nullptr);
    // One page zeroed, then it stopped.
    KT_EXPECT_EQ(ktfs::info(b.sb)->cont_bytes, 6 * (loff_t)B);

    // A growing truncate fills the rest with zeros up to the new size.
    KT_EXPECT_EQ(b.truncate(8 * B + 10), 0);
    KT_EXPECT_EQ(b.in->i_size, 8 * (loff_t)B + 10);
    KT_EXPECT_EQ(ktfs::info(b.sb)->cont_bytes, 8 * (loff_t)B + 10);
    KT_EXPECT_EQ(b.sync(), 0);
    // Blocks 5 to 8 (reads go by whole sectors), zero up to the new size.
    disk = b.disk(69 * B, 4 * B);
    KT_REQUIRE(disk);
    KT_EXPECT(all(disk, 3 * B + 10, 0));
    kfree(disk);
    // Past the new size the disk keeps its bytes.
    disk = b.disk(73 * B, B);
    KT_REQUIRE(disk);
    KT_EXPECT(pattern_at(disk, 73 * B, B));
    kfree(disk);
}

KTEST(buffer_aops, nobh_keeps_no_buffers_until_a_short_copy_and_truncates_a_blocks_tail)
{
    static constexpr ktfs::run runs[] = {{0, 4, 16, ktfs::run_kind::mapped}, {4, 4, 64, ktfs::run_kind::fresh}};
    KT_SCRATCH(u8, data, [B]);
    blk_fs b;
    KT_REQUIRE(b.up(kt, "nobh", runs, 2, 4 * B));
    address_space *m = b.in->i_mapping;
    // A full write of a mapped block: no buffers stay, the page is marked
    // as mapped to disk.
    memset(data, 0x33, sizeof(data));
    // The disk writes back, so the write runs the writer's throttle pass:
    // far under the limits it is free run, and the task's count restarts.
    task_struct *cur = get_current();
    const int pause = cur->nr_dirtied_pause;
    cur->nr_dirtied = 1 << 20;
    KT_EXPECT_EQ(b.write(data, B, 0), (ssize_t)B);
    KT_EXPECT_EQ(cur->nr_dirtied, 0);
    cur->nr_dirtied_pause = pause;
    page *pg = pagecache_get_page(m, 0, 0, 0);
    KT_REQUIRE(pg);
    KT_EXPECT(!page_has_buffers(pg));
    KT_EXPECT(PageFlag(pg, PG_mappedtodisk));
    put_page(pg);

    // A short copy into a fresh block: the chain is the page's now.
    page *p5 = nullptr;
    void *fsdata = nullptr;
    KT_EXPECT_EQ(m->a_ops->write_begin(&b.f, m, 5 * B + 100, 200, 0, &p5, &fsdata), 0);
    KT_REQUIRE(p5);
    KT_EXPECT(fsdata != nullptr);
    KT_EXPECT(!page_has_buffers(p5));
    memset(static_cast<u8 *>(page_address(p5)) + 100, 0x44, 50);
    page *held = p5;
    get_page(held);
    KT_EXPECT_EQ(m->a_ops->write_end(&b.f, m, 5 * B + 100, 200, 50, p5, fsdata), 0);
    KT_EXPECT(page_has_buffers(held));
    KT_EXPECT(buffer_mapped(page_buffers(held)));
    KT_EXPECT_EQ(page_buffers(held)->b_blocknr, 65ull);
    put_page(held);

    // A truncate inside block 1: its tail on disk reads zero after the
    // sync, the head keeps the disk's bytes.
    KT_EXPECT_EQ(b.truncate(B + 1000), 0);
    KT_EXPECT_EQ(b.in->i_size, (loff_t)B + 1000);
    KT_EXPECT_EQ(b.sync(), 0);
    u8 *disk = b.disk(17 * B, B);
    KT_REQUIRE(disk);
    KT_EXPECT(pattern_at(disk, 17 * B, 1000));
    KT_EXPECT(all(disk + 1000, B - 1000, 0));
    kfree(disk);
    disk = b.disk(16 * B, B);
    KT_REQUIRE(disk);
    KT_EXPECT(all(disk, B, 0x33));
    kfree(disk);
    // At a block boundary nothing is written.
    KT_EXPECT_EQ(b.truncate(B), 0);
}
