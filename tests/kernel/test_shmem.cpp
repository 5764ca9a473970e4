// tmpfs on the running machine: mounts made through mount contexts, files
// and links made through the directory operations, and reads, writes,
// seeks and space reservation through the file operations.
#include <morvu/ktest.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>
#include <morvu/rwsem.h>
#include <morvu/seq_file.h>
#include <morvu/shmem_fs.h>
#include <morvu/kernel.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/swap.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/page_alloc.h>
#include <morvu/sprintf.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_util.h>
#include <morvu/mman.h>
#include <morvu/file_table.h>
#include "ktest_assert.h"
#include "ktest_mm.h"
#include "ktest_mmu.h"
#include "ktest_rcu.h"
#include "ktest_threads.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_scratch.h"

namespace {

constexpr int seek_data = 3, seek_hole = 4;

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

struct tmpfs_mount {
    fs_context *fc = nullptr;
    dentry *root = nullptr;
    struct mount *mnt = nullptr;

    // 0 or the mount's error.
    int mount(const char *options)
    {
        fs_type *type = get_fs_type("tmpfs");
        if (!type)
            return -ENODEV;
        fc = fs_context_for_mount(type, 0);
        release_fs_type(type);
        if (IS_ERR(fc)) {
            const int err = (int)PTR_ERR(fc);
            fc = nullptr;
            return err;
        }
        int err = 0;
        if (options) {
            char buf[128];
            (void)strscpy(buf, options, sizeof(buf));
            err = fc->ops->parse_monolithic(fc, buf);
        }
        if (!err)
            err = vfs_get_tree(fc);
        if (err)
            return err;
        root = fc->root;
        up_write(&root->d_sb->s_umount);
        mnt = ktest::mount_record(root);
        return mnt ? 0 : -ENOMEM;
    }
    ~tmpfs_mount()
    {
        ktest::mount_record_put(mnt);
        if (fc)
            put_fs_context(fc);
        // Inodes go through RCU: let them go before the next case counts pages.
        ktest::rcu_flush();
        ktest::wq_flush();
    }
    shmem_mount_state *state() const { return static_cast<shmem_mount_state *>(root->d_sb->s_fs_info); }
    inode *dir() const { return root->d_inode; }

    int remount(const char *options)
    {
        fs_context *rc = fs_context_for_reconfigure(root, 0, 0);
        if (IS_ERR(rc))
            return (int)PTR_ERR(rc);
        char buf[128];
        (void)strscpy(buf, options, sizeof(buf));
        int err = rc->ops->parse_monolithic(rc, buf);
        if (!err)
            err = rc->ops->reconfigure(rc);
        put_fs_context(rc);
        return err;
    }

    void shown(char *out, size_t len) const
    {
        seq_file m;
        m.buf = out;
        m.size = len;
        root->d_sb->s_op->show_options(&m, root);
        out[m.count < len ? m.count : len - 1] = '\0';
    }

    dentry *child(const char *name) { return lookup(root, name); }

    // A hashed negative dentry, as the name walk leaves it for a create.
    static dentry *lookup(dentry *parent, const char *name)
    {
        dentry *d = d_alloc_name(parent, name);
        if (d)
            (void)parent->d_inode->i_op->lookup(parent->d_inode, d, 0);
        return d;
    }
};

// An open file of a regular tmpfs inode.
struct tmpfs_file {
    file f = {};
    tmpfs_file(dentry *d, struct mount *mnt)
    {
        f.f_location.mnt = mnt;
        f.f_location.dentry = d;
        f.f_inode = d->d_inode;
        f.f_ops = d->d_inode->i_fop;
        f.f_pagecache = d->d_inode->i_mapping;
        f.f_oflags = 0x40000;
        // The case's own reference: a mapping's last put must not queue a
        // record that lives on the stack for release.
        atomic_set(&f.f_refcnt, 1);
        file_ra_state_init(&f.f_ra, f.f_pagecache);
    }
    inode *in() const { return f.f_inode; }
    ssize_t write(const void *buf, size_t len, loff_t pos)
    {
        kvec kv = {const_cast<void *>(buf), len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, len);
        kiocb iocb = {};
        iocb.ki_filp = &f;
        iocb.ki_pos = pos;
        return f.f_ops->write_iter(&iocb, &it);
    }
    ssize_t read_iter(iov_iter *it, loff_t pos)
    {
        kiocb iocb = {};
        iocb.ki_filp = &f;
        iocb.ki_pos = pos;
        return f.f_ops->read_iter(&iocb, it);
    }
    ssize_t read(void *buf, size_t len, loff_t pos)
    {
        kvec kv = {buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, len);
        return read_iter(&it, pos);
    }
};

dentry *create(ktest_ctx *kt, tmpfs_mount &m, const char *name)
{
    dentry *d = m.child(name);
    KT_EXPECT(d != nullptr);
    if (!d)
        return nullptr;
    const int err = m.dir()->i_op->create(m.dir(), d, 0644, true);
    KT_EXPECT_EQ(err, 0);
    dput(d); // the directory entry keeps its own reference
    return err ? nullptr : d;
}

} // namespace

KTEST(shmem, a_mount_without_options_limits_both_to_half_the_memory)
{
    tmpfs_mount m;
    KT_EXPECT_EQ(m.mount(nullptr), 0);
    if (!m.root)
        return;
    KT_EXPECT_EQ((unsigned long)m.state()->max_blocks, _totalram_pages / 2);
    KT_EXPECT_EQ((unsigned long)m.state()->max_inodes, _totalram_pages / 2);
    KT_EXPECT_EQ(m.root->d_sb->s_magic, TMPFS_MAGIC);
    KT_EXPECT_EQ(m.dir()->i_ino, 1ul);
    KT_EXPECT_EQ(m.dir()->i_mode, (umode_t)(S_IFDIR | 01777));
    char shown[64];
    m.shown(shown, sizeof(shown));
    KT_EXPECT_EQ(strcmp(shown, ""), 0);

    tmpfs_mount q;
    KT_EXPECT_EQ(q.mount("size=25%,mode=0700"), 0);
    if (!q.root)
        return;
    // A quarter of the memory, a partial page counting whole.
    KT_EXPECT_EQ((unsigned long)q.state()->max_blocks, (_totalram_pages * 25 + 99) / 100);
    char want[64];
    snprintf(want, sizeof(want), ",size=%luk,mode=700", (unsigned long)q.state()->max_blocks * 4);
    q.shown(shown, sizeof(shown));
    KT_EXPECT_EQ(strcmp(shown, want), 0);
}

KTEST(shmem, refused_options_and_remounts)
{
    struct {
        const char *options, *message;
    } refused[] = {
        {"huge=always", "Unsupported parameter 'huge'"},
        {"mpol=default", "Unsupported parameter 'mpol'"},
        {"inode64", "Cannot use inode64 with <64bit inums in kernel"},
        {"size=4q", "Bad value for 'size'"},
    };
    for (const auto &c : refused) {
        const u64 seq = log_seq();
        tmpfs_mount m;
        KT_EXPECT_EQ(m.mount(c.options), -EINVAL);
        KT_EXPECT_EQ(ktest_log_count(seq, c.message), 1);
    }
    tmpfs_mount m;
    KT_EXPECT_EQ(m.mount("size=0,nr_inodes=0"), 0);
    if (!m.root)
        return;
    u64 seq = log_seq();
    KT_EXPECT_EQ(m.remount("size=1M"), -EINVAL);
    KT_EXPECT_EQ(ktest_log_count(seq, "Cannot retroactively limit size"), 1);
    KT_EXPECT_EQ(m.state()->max_blocks, 0u);
    KT_EXPECT_EQ(m.remount("mode=0700,size=0"), 0);
    KT_EXPECT_EQ(m.state()->mode, 01777);
}

KTEST(shmem, symlinks_inline_up_to_128_bytes_then_in_a_page)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    KT_SCRATCH(char, target, [4097]);
    struct {
        const char *name;
        size_t len; // without the terminator
        int ret;
        bool inline_text;
    } cases[] = {
        {"l127", 127, 0, true},
        {"l128", 128, 0, false},
        {"l4096", 4096, -ENAMETOOLONG, false},
    };
    for (const auto &c : cases) {
        memset(target, 'a' + (int)(c.len % 26), c.len);
        target[c.len] = '\0';
        dentry *d = m.child(c.name);
        KT_EXPECT(d != nullptr);
        if (!d)
            continue;
        KT_EXPECT_EQ(m.dir()->i_op->symlink(m.dir(), d, target), c.ret);
        if (!c.ret) {
            inode *in = d->d_inode;
            KT_EXPECT_EQ(in->i_size, (loff_t)c.len);
            KT_EXPECT_EQ(in->i_link != nullptr, c.inline_text);
            KT_EXPECT_EQ(in->i_mapping->nrpages, c.inline_text ? 0ul : 1ul);
            delayed_call done = {};
            const char *text = in->i_op->get_link(d, in, &done);
            KT_EXPECT(!IS_ERR(text) && !strcmp(text, target));
            if (done.fn)
                done.fn(done.arg);
        }
        dput(d);
    }
}

KTEST(shmem, reads_writes_and_holes)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *d = create(kt, m, "data");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    KT_SCRATCH(char, page_data, [4096]);
    memset(page_data, 'x', sizeof(page_data));
    KT_EXPECT_EQ(t.write(page_data, 4096, 0), (ssize_t)4096);
    char buf[16];
    KT_EXPECT_EQ(t.read(buf, 10, 4090), (ssize_t)6);
    KT_EXPECT_EQ(t.read(buf, 10, 4096), (ssize_t)0);
    // 10 bytes at 4090 fill the first page's tail and start the second.
    KT_EXPECT_EQ(t.write("0123456789", 10, 4090), (ssize_t)10);
    KT_EXPECT_EQ(t.in()->i_size, (loff_t)4100);
    KT_EXPECT_EQ(t.in()->i_mapping->nrpages, 2ul);
    KT_EXPECT_EQ(t.read(buf, 10, 4090), (ssize_t)10);
    KT_EXPECT(!memcmp(buf, "0123456789", 10));

    // A byte far out leaves a hole that a user read sees as zeros, still a hole.
    KT_EXPECT_EQ(t.write("z", 1, 5 * 4096), (ssize_t)1);
    KT_EXPECT_EQ(t.in()->i_mapping->nrpages, 3ul);
    const u32 used = (u32)m.state()->used_blocks;
    ktest_user_page up;
    memset(up.kernel(0), 0x55, 4096);
    iovec iov = {up.user(0), 4096};
    iov_iter it;
    iov_iter_init(&it, ITER_DEST, &iov, 1, 4096);
    KT_EXPECT_EQ(t.read_iter(&it, 3 * 4096), (ssize_t)4096);
    KT_EXPECT_EQ(up.kernel(0)[0], 0u);
    KT_EXPECT_EQ(up.kernel(0)[4095], 0u);
    KT_EXPECT_EQ(t.in()->i_mapping->nrpages, 3ul);
    KT_EXPECT_EQ((u32)m.state()->used_blocks, used);
}

// tmpfs writes run the buffered loop with its own calls in line and copy a
// page segment holding the whole piece in line: each write of a table of
// segment lists goes to one file through the file's operation and to a
// twin through the general loop, over new pages, then over cached ones.
// Results, sizes, contents and where the iterator stops agree.
KTEST(shmem, page_segment_writes_match_the_general_loop)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *df = create(kt, m, "inline"), *dg = create(kt, m, "general");
    if (!df || !dg)
        return;
    tmpfs_file f(df, m.mnt), g(dg, m.mnt);
    // Four contiguous source pages, each byte telling its place.
    page *src = alloc_pages(GFP_KERNEL, 2);
    KT_ASSERT(src);
    u8 *sp = static_cast<u8 *>(page_address(src));
    for (unsigned k = 0; k < 4 * PAGE_SIZE; k++)
        sp[k] = (u8)(k * 7 + k / 251);
    struct seg {
        u32 page, offset, len;
    };
    struct write_case {
        loff_t pos;
        u32 skip; // advanced before the write: a start inside a segment
        u32 n;
        seg segs[4];
    };
    static const write_case cases[] = {
        {0, 0, 1, {{0, 0, 4096}}},
        {4096, 0, 2, {{1, 0, 4096}, {2, 0, 4096}}},
        // A segment crossing a source page: the general copy.
        {0, 0, 1, {{0, 100, 4096}}},
        // Pieces from mid-page positions, shorter and longer than a page.
        {1000, 0, 3, {{0, 0, 3000}, {1, 5, 5000}, {3, 4000, 96}}},
        // Past the end: a hole, then pieces of a byte and of a page less one.
        {5 * 4096 + 5, 0, 3, {{2, 7, 1}, {0, 0, 7}, {3, 1, 4095}}},
        {2 * 4096 - 3, 1234, 2, {{1, 2000, 3000}, {0, 9, 4087}}},
        // A file page ending one byte before its segment does.
        {4096 - 100, 0, 2, {{1, 0, 101}, {2, 50, 10}}},
    };
    KT_SCRATCH(u8, fbuf, [8 * 4096]);
    KT_SCRATCH(u8, gbuf, [8 * 4096]);
    for (int pass = 0; pass < 2; pass++) {
        for (const write_case &c : cases) {
            bvec fv[4], gv[4];
            size_t total = 0;
            for (u32 k = 0; k < c.n; k++) {
                fv[k] = {src + c.segs[k].page, c.segs[k].len, c.segs[k].offset};
                total += c.segs[k].len;
            }
            memcpy(gv, fv, sizeof fv);
            iov_iter fi, gi;
            iov_iter_bvec(&fi, ITER_SOURCE, fv, c.n, total);
            iov_iter_bvec(&gi, ITER_SOURCE, gv, c.n, total);
            iov_iter_advance(&fi, c.skip);
            iov_iter_advance(&gi, c.skip);
            kiocb fk = {}, gk = {};
            fk.ki_filp = &f.f;
            fk.ki_pos = c.pos;
            gk.ki_filp = &g.f;
            gk.ki_pos = c.pos;
            const ssize_t fr = f.f.f_ops->write_iter(&fk, &fi);
            const ssize_t gr = generic_file_write_iter(&gk, &gi);
            KT_EXPECT_EQ(fr, (ssize_t)(total - c.skip));
            KT_EXPECT_EQ(fr, gr);
            KT_EXPECT_EQ(fk.ki_pos, gk.ki_pos);
            KT_EXPECT_EQ(fi.count, gi.count);
            KT_EXPECT_EQ(fi.nr_segs, gi.nr_segs);
            KT_EXPECT_EQ(fi.iov_offset, gi.iov_offset);
            KT_EXPECT_EQ(fi.bvec - fv, gi.bvec - gv);
            KT_EXPECT_EQ(f.in()->i_size, g.in()->i_size);
            KT_EXPECT_EQ(f.in()->i_mapping->nrpages, g.in()->i_mapping->nrpages);
            const loff_t size = g.in()->i_size;
            KT_ASSERT(size <= (loff_t)(8 * 4096));
            KT_EXPECT_EQ(f.read(fbuf, (size_t)size, 0), (ssize_t)size);
            KT_EXPECT_EQ(g.read(gbuf, (size_t)size, 0), (ssize_t)size);
            KT_EXPECT(!memcmp(fbuf, gbuf, (size_t)size));
            // The last piece written landed where it belongs.
            const seg &last = c.segs[c.n - 1];
            const u8 *want = sp + last.page * PAGE_SIZE + last.offset;
            KT_EXPECT(!memcmp(fbuf + fk.ki_pos - last.len, want, last.len));
        }
    }
    __free_pages(src, 2);
}

// A write over a cached page marks it as a plain mark of the access does:
// each starting state of the two marks, on a page written and on a twin
// page marked directly, ends alike.
KTEST(shmem, rewrites_mark_cached_pages_as_an_access_does)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *dw = create(kt, m, "written"), *dt = create(kt, m, "twin");
    if (!dw || !dt)
        return;
    tmpfs_file w(dw, m.mnt), t(dt, m.mnt);
    static const char data[64] = "rewritten";
    KT_EXPECT_EQ(w.write(data, sizeof data, 0), (ssize_t)sizeof data);
    KT_EXPECT_EQ(t.write(data, sizeof data, 0), (ssize_t)sizeof data);
    lru_drain_local();
    page *wp = find_get_page(w.f.f_pagecache, 0), *tp = find_get_page(t.f.f_pagecache, 0);
    KT_ASSERT(wp && tp);
    constexpr unsigned long marks = (1ul << PG_referenced) | (1ul << PG_active);
    // Unmarked, then as each round leaves the two (referenced, active, both).
    for (int round = 0; round < 4; round++) {
        if (round == 0) {
            ClearPageFlag(wp, PG_referenced);
            ClearPageFlag(tp, PG_referenced);
        }
        KT_EXPECT_EQ(wp->flags & marks, tp->flags & marks);
        KT_EXPECT_EQ(w.write(data, sizeof data, 0), (ssize_t)sizeof data);
        mark_page_accessed(tp);
        KT_EXPECT_EQ(wp->flags & marks, tp->flags & marks);
    }
    KT_EXPECT_EQ(wp->flags & marks, marks);
    put_page(wp);
    put_page(tp);
}

KTEST(shmem, seeking_for_data_and_holes)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *d = create(kt, m, "sparse");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    KT_EXPECT_EQ(t.f.f_ops->llseek(&t.f, 0, seek_data), (loff_t)-ENXIO);
    KT_SCRATCH(char, block, [4096]);
    memset(block, 'd', sizeof(block));
    KT_EXPECT_EQ(t.write(block, 4096, 2 * 4096), (ssize_t)4096);
    struct {
        loff_t offset;
        int whence;
        loff_t want;
    } cases[] = {
        {0, seek_data, 2 * 4096},
        {0, seek_hole, 0},
        {2 * 4096, seek_data, 2 * 4096},
        {2 * 4096 + 10, seek_hole, 3 * 4096}, // the end of the file
        {3 * 4096, seek_data, -ENXIO},
        {-1, seek_data, -ENXIO},
        {100, 0, 100},
        {-5, 2, 3 * 4096 - 5},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t.f.f_ops->llseek(&t.f, c.offset, c.whence), c.want);
}

KTEST(shmem, fallocate_checks_the_limit_first_and_leaves_placeholders)
{
    tmpfs_mount m;
    if (m.mount("size=16k"))
        return;
    dentry *d = create(kt, m, "reserved");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    KT_EXPECT_EQ(t.f.f_ops->fallocate(&t.f, 0, 0, 5 * 4096), -ENOSPC);
    KT_EXPECT_EQ(t.in()->i_mapping->nrpages, 0ul);
    KT_EXPECT_EQ(m.state()->used_blocks, 0);
    KT_EXPECT_EQ(t.f.f_ops->fallocate(&t.f, 8, 0, 4096), -EOPNOTSUPP);

    // Keep-size: placeholders only, the file stays empty and reads nothing.
    KT_EXPECT_EQ(t.f.f_ops->fallocate(&t.f, 1, 0, 2 * 4096), 0);
    KT_EXPECT_EQ(t.in()->i_size, (loff_t)0);
    KT_EXPECT_EQ(t.in()->i_mapping->nrpages, 2ul);
    page *pg = find_get_page(t.in()->i_mapping, 0);
    KT_EXPECT(pg && !PageFlag(pg, PG_uptodate));
    if (pg)
        put_page(pg);
    char c = 1;
    KT_EXPECT_EQ(t.read(&c, 1, 0), (ssize_t)0);
    KT_EXPECT_EQ(m.state()->used_blocks, 2);

    // Growing through the rest of the limit; then no space is left.
    KT_EXPECT_EQ(t.f.f_ops->fallocate(&t.f, 0, 0, 4 * 4096), 0);
    KT_EXPECT_EQ(t.in()->i_size, (loff_t)4 * 4096);
    KT_EXPECT_EQ(t.read(&c, 1, 4096), (ssize_t)1);
    KT_EXPECT_EQ(c, 0);
    KT_EXPECT_EQ(t.write("q", 1, 4 * 4096), (ssize_t)-ENOSPC);

    // A hole punch gives the pages back.
    KT_EXPECT_EQ(t.f.f_ops->fallocate(&t.f, 3, 0, 2 * 4096), 0);
    KT_EXPECT_EQ(t.in()->i_mapping->nrpages, 2ul);
    KT_EXPECT_EQ(m.state()->used_blocks, 2);
    KT_EXPECT_EQ(t.in()->i_size, (loff_t)4 * 4096);
}

KTEST(shmem, directories_count_entries_and_give_inodes_back)
{
    tmpfs_mount m;
    if (m.mount("nr_inodes=4"))
        return;
    KT_EXPECT_EQ(m.state()->free_inodes, 3u); // the root took one
    dentry *sub = m.child("sub");
    if (!sub)
        return;
    KT_EXPECT_EQ(m.dir()->i_op->mkdir(m.dir(), sub, 0755), 0);
    KT_EXPECT_EQ(m.dir()->i_size, (loff_t)60);
    KT_EXPECT_EQ(m.dir()->i_nlink, 3u);
    dentry *f = tmpfs_mount::lookup(sub, "f");
    KT_EXPECT_EQ(sub->d_inode->i_op->create(sub->d_inode, f, 0644, true), 0);
    dentry *g = m.child("g");
    KT_EXPECT_EQ(m.dir()->i_op->create(m.dir(), g, 0644, true), 0);
    KT_EXPECT_EQ(m.state()->free_inodes, 0u);
    dentry *h = m.child("h");
    KT_EXPECT_EQ(m.dir()->i_op->create(m.dir(), h, 0644, true), -ENOSPC);
    dput(h);
    KT_EXPECT_EQ(m.dir()->i_op->rmdir(m.dir(), sub), -ENOTEMPTY);
    KT_EXPECT_EQ(sub->d_inode->i_op->unlink(sub->d_inode, f), 0);
    d_delete(f);
    dput(f);
    KT_EXPECT_EQ(m.state()->free_inodes, 1u);
    KT_EXPECT_EQ(m.dir()->i_op->rmdir(m.dir(), sub), 0);
    d_delete(sub);
    dput(sub);
    KT_EXPECT_EQ(m.dir()->i_nlink, 2u);
    KT_EXPECT_EQ(m.state()->free_inodes, 2u);
    dput(g);
}

KTEST(shmem, renames_move_counts_between_directories)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    inode *root = m.dir();
    dentry *a = m.child("a"), *b = m.child("b");
    if (!a || !b)
        return;
    KT_EXPECT_EQ(root->i_op->mkdir(root, a, 0755), 0);
    KT_EXPECT_EQ(root->i_op->mkdir(root, b, 0755), 0);
    dentry *file = tmpfs_mount::lookup(a, "f");
    dentry *sub = tmpfs_mount::lookup(a, "sub");
    KT_EXPECT_EQ(a->d_inode->i_op->create(a->d_inode, file, 0644, true), 0);
    KT_EXPECT_EQ(a->d_inode->i_op->mkdir(a->d_inode, sub, 0755), 0);
    KT_EXPECT_EQ(a->d_inode->i_nlink, 3u);
    dentry *target = tmpfs_mount::lookup(b, "moved");
    inode *bi = b->d_inode, *ai = a->d_inode;
    KT_EXPECT_EQ(root->i_op->rename(ai, sub, bi, target, 8), -EINVAL);
    // A directory that moves takes its ".." link along.
    KT_EXPECT_EQ(root->i_op->rename(ai, sub, bi, target, 0), 0);
    KT_EXPECT_EQ(ai->i_nlink, 2u);
    KT_EXPECT_EQ(bi->i_nlink, 3u);
    KT_EXPECT_EQ(ai->i_size, (loff_t)60);
    KT_EXPECT_EQ(bi->i_size, (loff_t)60);
    d_move(sub, target); // as the name walk does after the file system agreed
    // Exchanging a file and a directory across directories swaps one link.
    KT_EXPECT_EQ(root->i_op->rename(ai, file, bi, sub, 2), 0);
    KT_EXPECT_EQ(ai->i_nlink, 3u);
    KT_EXPECT_EQ(bi->i_nlink, 2u);
    // A non-empty directory is no target.
    KT_EXPECT_EQ(root->i_op->rename(root, b, root, a, 0), -ENOTEMPTY);
    dput(target);
    dput(sub);
    dput(file);
    dput(b);
    dput(a);
}

KTEST(shmem, statistics_temporary_files_and_the_internal_mount)
{
    tmpfs_mount m;
    KT_EXPECT_EQ(m.mount("size=40k,nr_inodes=10"), 0);
    if (!m.root)
        return;
    dentry *d = create(kt, m, "f");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    KT_EXPECT_EQ(t.write("x", 1, 4096), (ssize_t)1); // one page, at index 1
    kstatfs st = {};
    KT_EXPECT_EQ(m.root->d_sb->s_op->statfs(m.root, &st), 0);
    KT_EXPECT_EQ(st.f_type, (long)TMPFS_MAGIC);
    KT_EXPECT_EQ(st.f_bsize, 4096l);
    KT_EXPECT_EQ(st.f_namelen, 255l);
    KT_EXPECT_EQ(st.f_blocks, 10ull);
    KT_EXPECT_EQ(st.f_bfree, 9ull);
    KT_EXPECT_EQ(st.f_bavail, 9ull);
    KT_EXPECT_EQ(st.f_files, 10ull);
    KT_EXPECT_EQ(st.f_ffree, 8ull); // the root and f

    // A temporary file is an unlinked inode named after its number, and
    // gives its inode slot back when its last reference goes.
    dentry *tmp = d_alloc_name(m.root, "/");
    KT_EXPECT(tmp != nullptr);
    if (tmp) {
        KT_EXPECT_EQ(m.dir()->i_op->tmpfile(m.dir(), tmp, S_IFREG | 0600), 0);
        KT_EXPECT(tmp->d_inode != nullptr);
        if (tmp->d_inode) {
            char name[16];
            snprintf(name, sizeof(name), "#%lu", tmp->d_inode->i_ino);
            KT_EXPECT_STREQ((const char *)tmp->d_name.name, name);
            KT_EXPECT_EQ(tmp->d_inode->i_nlink, 0u);
        }
        KT_EXPECT_EQ(m.state()->free_inodes, 7u);
        dput(tmp);
        ktest::rcu_flush();
        KT_EXPECT_EQ(m.state()->free_inodes, 8u);
    }

    // The internal mount: hidden, unlimited, numbered in batches.
    KT_EXPECT(!IS_ERR_OR_NULL(shmem_internal_mount));
    if (IS_ERR_OR_NULL(shmem_internal_mount))
        return;
    dentry *iroot = shmem_internal_mount->mnt_root;
    KT_EXPECT(iroot->d_sb->s_flags & SB_NOUSER);
    kstatfs ist = {};
    KT_EXPECT_EQ(iroot->d_sb->s_op->statfs(iroot, &ist), 0);
    KT_EXPECT_EQ(ist.f_blocks, 0ull);
    KT_EXPECT_EQ(ist.f_files, 0ull);
    dentry *a = d_alloc_name(iroot, "/"), *b = d_alloc_name(iroot, "/");
    KT_EXPECT(a && b);
    if (a && b) {
        KT_EXPECT_EQ(iroot->d_inode->i_op->tmpfile(iroot->d_inode, a, S_IFREG | 0600), 0);
        KT_EXPECT_EQ(iroot->d_inode->i_op->tmpfile(iroot->d_inode, b, S_IFREG | 0600), 0);
        if (a->d_inode && b->d_inode)
            KT_EXPECT_EQ(b->d_inode->i_ino, a->d_inode->i_ino + 1);
    }
    if (a)
        dput(a);
    if (b)
        dput(b);
}

KTEST(shmem, a_shared_mapping_faults_in_cached_pages_and_writes_reach_reads)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *d = create(kt, m, "mapped");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    t.f.f_modebits = fm_read | fm_write;
    address_space *mapping = t.in()->i_mapping;
    KT_SCRATCH(char, block, [4096]);
    memset(block, 'a', sizeof(block));
    KT_EXPECT_EQ(t.write(block, 4096, 0), (ssize_t)4096);
    KT_EXPECT_EQ(t.write("end", 3, 8192), (ssize_t)3); // page 1 stays a hole
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    const unsigned long addr = vm_mmap(&t.f, 0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(!IS_ERR_VALUE(addr));
    if (IS_ERR_VALUE(addr))
        return;
    KT_EXPECT(vma_is_shmem_backed(find_vma(mm, addr)));

    // One read fault maps page 0 and, around it, the cached page 2; the
    // hole is not filled by fault-around.
    KT_EXPECT_EQ(fault_at(mm, addr, false) & VM_FAULT_ERROR, 0u);
    page *p0 = find_get_page(mapping, 0);
    KT_EXPECT(p0 != nullptr);
    if (!p0)
        return;
    KT_EXPECT_EQ(pte_pfn(entry_of(mm, addr)), page_to_pfn(p0));
    KT_EXPECT(entry_of(mm, addr + 2 * 4096) != 0);
    KT_EXPECT_EQ(entry_of(mm, addr + 4096), 0u);
    KT_EXPECT_EQ(get_mm_counter(mm, MM_SHMEMPAGES), 2);
    KT_EXPECT_EQ(*data_of(mm, addr + 7), (u8)'a');

    // A write fault in the hole puts a zeroed, dirty page into the cache,
    // and what is stored through the mapping is what read returns.
    KT_EXPECT_EQ(fault_at(mm, addr + 4096, true) & VM_FAULT_ERROR, 0u);
    page *p1 = find_get_page(mapping, 1);
    KT_EXPECT(p1 != nullptr);
    if (p1) {
        KT_EXPECT(PageFlag(p1, PG_dirty));
        KT_EXPECT_EQ(pte_pfn(entry_of(mm, addr + 4096)), page_to_pfn(p1));
        KT_EXPECT_EQ(*data_of(mm, addr + 4096 + 99), 0u);
        memcpy(data_of(mm, addr + 4096 + 100), "through the map", 15);
        char buf[16] = {};
        KT_EXPECT_EQ(t.read(buf, 15, 4096 + 100), (ssize_t)15);
        KT_EXPECT_EQ(memcmp(buf, "through the map", 15), 0);
        put_page(p1);
    }
    // Past the end of the file.
    KT_EXPECT_EQ(fault_at(mm, addr + 3 * 4096, false), VM_FAULT_SIGBUS);
    put_page(p0);
}

namespace {
struct punch_fault {
    mm_struct *mm; // none: nothing to fault
    unsigned long addr;
    vm_fault_t result;
    bool go;
    int done;
};

// Faults once the case gives it the space.
int punch_fault_thread(void *arg)
{
    auto *p = static_cast<punch_fault *>(arg);
    while (!READ_ONCE(p->go))
        yield();
    if (p->mm)
        p->result = fault_at(p->mm, p->addr, false);
    ktest::mark_done(&p->done);
    do_exit(0);
}
} // namespace

KTEST(shmem, a_fault_inside_a_hole_being_punched_waits_for_the_punch)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *d = create(kt, m, "punched");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    t.f.f_modebits = fm_read;
    KT_SCRATCH(char, block, [4 * 4096]);
    memset(block, 'p', sizeof(block));
    KT_EXPECT_EQ(t.write(block, sizeof(block), 0), (ssize_t)sizeof(block));
    punch_fault pf = {nullptr, 0, ~0u, false, 0};
    task_struct *th = ktest::thread_start(punch_fault_thread, &pf, "kt_punch");
    KT_EXPECT(th != nullptr);
    if (!th)
        return;
    // A space of its own, not the case's: the thread faults in it while
    // the case's task keeps its own.
    constexpr unsigned long addr = 0x10000000;
    mm_struct *mm = mm_create_blank();
    vm_area_struct *v = mm ? vma_create_zeroed(mm) : nullptr;
    if (v) {
        v->vm_start = addr;
        v->vm_end = addr + 4 * 4096;
        v->vm_flags = VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYSHARE;
        v->vm_page_prot = vm_get_page_prot(v->vm_flags);
        file_get(&t.f);
        v->vm_file = &t.f;
        v->vm_ops = &shmem_region_ops;
        if (mm_insert_vma(mm, v)) {
            vma_release(v);
            v = nullptr;
        }
    }
    KT_EXPECT(v != nullptr);
    if (!v) {
        WRITE_ONCE(pf.go, true);
        ktest::idle_until(&pf.done, 1);
        if (mm)
            mmput(mm);
        return;
    }
    const unsigned long saved = fault_around_bytes;
    fault_around_bytes = 4096;

    // A punch of pages [0, 2) in progress, as fallocate publishes it.
    DECLARE_WAIT_QUEUE_HEAD(q);
    shmem_fill_progress prog = {};
    prog.waitq = &q;
    prog.start = 0;
    prog.next = 2;
    t.in()->i_private = &prog;
    KT_EXPECT_EQ(fault_at(mm, addr + 3 * 4096, false) & VM_FAULT_ERROR, 0u); // outside: mapped
    pf.mm = mm;
    pf.addr = addr + 4096;
    WRITE_ONCE(pf.go, true);
    ktest::idle_until_asleep(th);
    KT_EXPECT_EQ(READ_ONCE(pf.done), 0);
    KT_EXPECT(!list_empty(&q.entries));
    t.in()->i_private = nullptr;
    wake_up_all(&q);
    ktest::idle_until(&pf.done, 1);
    KT_EXPECT_EQ(pf.result, VM_FAULT_NOPAGE);
    KT_EXPECT_EQ(entry_of(mm, addr + 4096), 0u);
    KT_EXPECT(list_empty(&q.entries));
    // With the punch over the same fault maps the page.
    KT_EXPECT_EQ(fault_at(mm, addr + 4096, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT(entry_of(mm, addr + 4096) != 0);
    fault_around_bytes = saved;
    mmput(mm);
}

KTEST(shmem, a_shared_anonymous_mapping_is_an_unlinked_file_of_its_length)
{
    KT_EXPECT_EQ(PTR_ERR(shmem_file_setup("neg", -1, 0)), (long)-EINVAL);
    KT_EXPECT_EQ(PTR_ERR(shmem_file_setup("big", ((loff_t)0xffffffffll << 12) + 1, 0)), (long)-EINVAL);
    adopted_mm a;
    mm_struct *mm = a.get();
    if (!mm)
        return;
    const unsigned long addr = vm_mmap(nullptr, 0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_EXPECT(!IS_ERR_VALUE(addr));
    if (IS_ERR_VALUE(addr))
        return;
    vm_area_struct *v = find_vma(mm, addr);
    KT_EXPECT(vma_is_shmem_backed(v));
    KT_EXPECT(v->vm_file != nullptr);
    if (!v->vm_file)
        return;
    inode *in = file_inode(v->vm_file);
    KT_EXPECT_EQ(in->i_size, (loff_t)3 * 4096);
    KT_EXPECT(IS_PRIVATE(in));
    KT_EXPECT_EQ(in->i_nlink, 0u);
    KT_EXPECT(in->i_sb == shmem_internal_mount->mnt_sb);
    KT_EXPECT_STREQ((const char *)v->vm_file->f_location.dentry->d_name.name, "dev/zero");

    // Stores land in the file's cache; untouched pages read as zeros.
    KT_EXPECT_EQ(fault_at(mm, addr + 4096, true) & VM_FAULT_ERROR, 0u);
    *data_of(mm, addr + 4096 + 8) = 'q';
    page *pg = find_get_page(in->i_mapping, 1);
    KT_EXPECT(pg != nullptr);
    if (pg) {
        KT_EXPECT_EQ(static_cast<u8 *>(page_address(pg))[8], (u8)'q');
        put_page(pg);
    }
    KT_EXPECT_EQ(fault_at(mm, addr + 2 * 4096, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(*data_of(mm, addr + 2 * 4096 + 100), 0u);

    // The kernel's own lookup: unlocked with a reference, nothing past the end.
    page *kp = shmem_read_mapping_page_gfp(in->i_mapping, 1, GFP_KERNEL);
    KT_EXPECT(!IS_ERR(kp));
    if (!IS_ERR(kp)) {
        KT_EXPECT(!PageLocked(kp));
        KT_EXPECT_EQ(static_cast<u8 *>(page_address(kp))[8], (u8)'q');
        put_page(kp);
    }
    KT_EXPECT_EQ(PTR_ERR(shmem_read_mapping_page_gfp(in->i_mapping, 3, GFP_KERNEL)), (long)-EINVAL);
}

// Guest instructions per call under -icount shift=0 (the time base gains
// one tick per 2.5 instructions); smallest of 5 batches.
KTEST(shmem, bench_4k_read_of_a_cached_page)
{
    tmpfs_mount m;
    if (m.mount(nullptr))
        return;
    dentry *d = create(kt, m, "bench");
    if (!d)
        return;
    tmpfs_file t(d, m.mnt);
    KT_SCRATCH(char, block, [4096]);
    memset(block, 'b', sizeof(block));
    KT_EXPECT_EQ(t.write(block, 4096, 0), (ssize_t)4096);
    ktest_user_page up;
    constexpr unsigned N = 32, BATCHES = 5;
    unsigned long best = ~0ul;
    for (unsigned b = 0; b < BATCHES; b++) {
        const unsigned long t0 = ktest::tb();
        for (unsigned i = 0; i < N; i++) {
            iovec iov = {up.user(0), 4096};
            iov_iter it;
            iov_iter_init(&it, ITER_DEST, &iov, 1, 4096);
            (void)t.read_iter(&it, 0);
        }
        best = min(best, ktest::tb() - t0);
    }
    KT_EXPECT_EQ(up.kernel(0)[4095], (u8)'b');
    printk("bench: shmem 4 KB read of a cached page %lu instructions\n", ktest::per_op(best, N));
}
