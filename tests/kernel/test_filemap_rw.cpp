// Reads, writes, advice and truncation through the page cache of a file on
// the test file system, whose readpage records the indices it is asked for
// and can be told to fail in the ways a real file system does.
#include <morvu/ktest.h>
#include <morvu/backing-dev.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/string.h>
#include <morvu/swap.h>
#include <morvu/uio.h>
#include <morvu/writeback.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_util.h>
#include <morvu/mman.h>
#include <morvu/fdtable.h>
#include <asm/syscall.h>
#include <uapi/unistd.h>
#include "ktest_files.h"
#include "ktest_mm.h"
#include "ktest_sysfs.h"
#include "ktest_debugfs.h"
#include "ktest_mmu.h"
#include "ktest_testfs.h"
#include "ktest_proc.h"
#include "ktest_scratch.h"

namespace {

enum class rp_mode { fill, truncated_once, stays_stale };

struct rw_state {
    rp_mode mode;
    unsigned long reads[64];
    unsigned nr_reads;
    int direct_calls;
    ssize_t direct_result;
};
constinit rw_state rw;

// Fills the page with its index byte, as a file whose byte n of page i is i.
int rw_readpage(file *, page *pg)
{
    if (rw.nr_reads < 64)
        rw.reads[rw.nr_reads] = pg->index;
    rw.nr_reads++;
    if (rw.mode == rp_mode::truncated_once) {
        rw.mode = rp_mode::fill;
        unlock_page(pg);
        return readpage_truncated;
    }
    if (rw.mode != rp_mode::stays_stale) {
        memset(page_address(pg), (int)(pg->index & 0xff), PAGE_SIZE);
        SetPageFlag(pg, PG_uptodate);
    }
    unlock_page(pg);
    return 0;
}

int rw_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep, void **)
{
    page *pg = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT), flags);
    if (!pg)
        return -ENOMEM;
    if (!PageFlag(pg, PG_uptodate))
        memset(page_address(pg), 0, PAGE_SIZE);
    *pagep = pg;
    return 0;
}

int rw_write_end(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied, page *pg, void *)
{
    SetPageFlag(pg, PG_uptodate);
    inode *in = mapping->host;
    if (pos + copied > in->i_size)
        in->i_size = pos + copied;
    (void)set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    return (int)copied;
}

ssize_t rw_direct_io(kiocb *, iov_iter *it)
{
    rw.direct_calls++;
    if (rw.direct_result > 0)
        iov_iter_advance(it, (size_t)rw.direct_result);
    return rw.direct_result;
}

constexpr address_space_operations rw_aops = {
    .readpage = rw_readpage,
    .write_begin = rw_write_begin,
    .write_end = rw_write_end,
    .direct_IO = rw_direct_io,
};

// A regular file of the given size on a fresh test mount, opened for
// reading and writing; the no-op device (no read-ahead) backs it unless a
// device of the default read-ahead maximum is asked for.
struct rw_file {
    backing_dev_info *bdi = nullptr;
    dentry *root = nullptr;
    dentry *d = nullptr;
    inode *in = nullptr;
    mount *mnt = nullptr;
    file f = {};

    bool open(ktest_ctx *kt, loff_t size, bool device = false)
    {
        rw = {};
        if (device) {
            bdi = bdi_alloc(0);
            KT_EXPECT(bdi != nullptr);
            if (!bdi)
                return false;
        }
        root = ktest::testfs_mount();
        KT_EXPECT(root != nullptr);
        if (!root)
            return false;
        root->d_sb->s_maxbytes = 0x7fffffffffffffffll;
        root->d_sb->s_blocksize_bits = 12;
        root->d_sb->s_blocksize = 4096;
        if (bdi)
            root->d_sb->s_bdi = bdi;
        d = ktest::testfs_child(root, "data", S_IFREG | 0644);
        KT_EXPECT(d != nullptr);
        if (!d)
            return false;
        in = d->d_inode;
        in->i_mapping->a_ops = &rw_aops;
        in->i_size = size;
        mnt = ktest::mount_record(root);
        KT_EXPECT(mnt != nullptr);
        f.f_location.mnt = mnt;
        f.f_location.dentry = d;
        f.f_inode = in;
        f.f_pagecache = in->i_mapping;
        f.f_modebits = fm_read | fm_write;
        f.f_oflags = 0x40000; // no access-time updates
        // The case holds the file's own reference: a mapping's last put
        // must not queue a record that lives on the stack for release.
        atomic_set(&f.f_refcnt, 1);
        file_ra_state_init(&f.f_ra, in->i_mapping);
        return true;
    }

    ~rw_file()
    {
        if (in)
            truncate_inode_pages(in->i_mapping, 0);
        if (d) {
            clear_nlink(in);
            dput(d);
        }
        ktest::mount_record_put(mnt);
        if (root) {
            root->d_sb->s_bdi = &noop_backing_dev_info;
            ktest::testfs_umount(root);
        }
        if (bdi)
            bdi_put(bdi);
    }

    ssize_t read(void *buf, size_t len, loff_t pos, u32 flags = 0)
    {
        kvec kv = {buf, len};
        iov_iter it;
        iov_iter_kvec(&it, ITER_DEST, &kv, 1, len);
        kiocb iocb = {};
        iocb.ki_filp = &f;
        iocb.ki_pos = pos;
        iocb.ki_flags = flags;
        return generic_file_read_iter(&iocb, &it);
    }

    ssize_t write_iter(iov_iter *it, loff_t pos, u32 flags = 0, loff_t *end = nullptr)
    {
        kiocb iocb = {};
        iocb.ki_filp = &f;
        iocb.ki_pos = pos;
        iocb.ki_flags = flags;
        const ssize_t r = generic_file_write_iter(&iocb, it);
        if (end)
            *end = iocb.ki_pos;
        return r;
    }
};

} // namespace

KTEST(filemap_rw, reads_stop_at_the_file_size)
{
    rw_file t;
    if (!t.open(kt, 4096))
        return;
    char buf[16];
    memset(buf, 0x55, sizeof(buf));
    KT_EXPECT_EQ(t.read(buf, 10, 4090), (ssize_t)6);
    KT_EXPECT_EQ(buf[0], 0);
    KT_EXPECT_EQ((u8)buf[6], 0x55u);
    KT_EXPECT_EQ(rw.reads[0], 0ul);
    // A second read of the cached page calls no readpage.
    const unsigned calls = rw.nr_reads;
    KT_EXPECT_EQ(t.read(buf, 4, 0), (ssize_t)4);
    KT_EXPECT_EQ(rw.nr_reads, calls);
    KT_EXPECT_EQ(t.read(buf, 10, 4096), (ssize_t)0);
    // The previous position is just after the last byte copied.
    KT_EXPECT_EQ(t.f.f_ra.prev_pos, (loff_t)4);
}

KTEST(filemap_rw, reads_copy_each_page_and_end_short_on_the_last)
{
    rw_file t;
    if (!t.open(kt, 3 * 4096 + 100))
        return;
    KT_SCRATCH(char, buf, [4 * 4096]);
    kvec kv = {buf, sizeof(buf)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(buf));
    kiocb iocb = {};
    iocb.ki_filp = &t.f;
    iocb.ki_pos = 4000;
    KT_EXPECT_EQ(generic_file_read_iter(&iocb, &it), (ssize_t)(3 * 4096 + 100 - 4000));
    KT_EXPECT_EQ(iocb.ki_pos, (loff_t)(3 * 4096 + 100));
    KT_EXPECT_EQ(buf[0], 0);
    KT_EXPECT_EQ(buf[96], 1);
    KT_EXPECT_EQ(buf[96 + 4096], 2);
    KT_EXPECT_EQ(buf[96 + 2 * 4096 + 99], 3);
}

KTEST(filemap_rw, readpage_outcomes_retry_fail_or_refuse)
{
    rw_file t;
    if (!t.open(kt, 8 * 4096))
        return;
    char buf[8];
    // No I/O allowed: a miss answers at once and reads nothing.
    KT_EXPECT_EQ(t.read(buf, 8, 0, iocb_no_io), (ssize_t)-EAGAIN);
    KT_EXPECT_EQ(rw.nr_reads, 0u);

    // The page went away under readpage: looked up again, then read.
    t.f.f_ra.ra_pages = 0; // one readpage per miss
    rw.mode = rp_mode::truncated_once;
    KT_EXPECT_EQ(t.read(buf, 8, 4096), (ssize_t)8);
    KT_EXPECT_EQ(rw.nr_reads, 2u);
    KT_EXPECT_EQ(buf[0], 1);

    // A page left not up to date fails the read and quarters the maximum.
    t.f.f_ra.ra_pages = 32;
    rw.mode = rp_mode::stays_stale;
    const unsigned before = rw.nr_reads;
    KT_EXPECT_EQ(t.read(buf, 8, 5 * 4096, 0), (ssize_t)-EIO);
    KT_EXPECT(rw.nr_reads > before);
    KT_EXPECT_EQ(t.f.f_ra.ra_pages, 8u);
}

KTEST(filemap_rw, one_page_reads_open_ramping_windows)
{
    rw_file t;
    if (!t.open(kt, 256 * 4096, true))
        return;
    KT_EXPECT_EQ(t.f.f_ra.ra_pages, 32u);
    struct {
        unsigned long read_index;
        unsigned long start;
        unsigned size, lookahead;
    } steps[] = {
        {0, 0, 4, 3},   // mark on page 1
        {1, 4, 8, 8},   // mark on page 4
        {4, 12, 16, 16},
        {12, 28, 32, 32},
        {28, 60, 32, 32},
    };
    char c;
    for (const auto &s : steps) {
        KT_EXPECT_EQ(t.read(&c, 1, (loff_t)s.read_index * 4096), (ssize_t)1);
        KT_EXPECT_EQ(c, (char)s.read_index);
        KT_EXPECT_EQ(t.f.f_ra.start, s.start);
        KT_EXPECT_EQ(t.f.f_ra.size, s.size);
        KT_EXPECT_EQ(t.f.f_ra.async_size, s.lookahead);
    }
    // Every page of the windows was read once, in order.
    KT_EXPECT_EQ(rw.nr_reads, 92u);
    for (unsigned i = 0; i < 64 && i < rw.nr_reads; i++)
        KT_EXPECT_EQ(rw.reads[i], (unsigned long)i);
}

KTEST(filemap_rw, a_random_read_reads_exactly_its_pages_and_keeps_the_window)
{
    rw_file t;
    if (!t.open(kt, 256 * 4096, true))
        return;
    KT_SCRATCH(char, buf, [3 * 4096]);
    KT_EXPECT_EQ(t.read(buf, sizeof(buf), 100 * 4096), (ssize_t)sizeof(buf));
    KT_EXPECT_EQ(rw.nr_reads, 3u);
    KT_EXPECT_EQ(rw.reads[0], 100ul);
    KT_EXPECT_EQ(rw.reads[2], 102ul);
    KT_EXPECT_EQ(t.f.f_ra.size, 0u);
}

KTEST(filemap_rw, writes_split_at_pages_and_grow_the_file)
{
    rw_file t;
    if (!t.open(kt, 0))
        return;
    const char data[] = "abcdefghij";
    kvec kv = {const_cast<char *>(data), 10};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 10);
    loff_t end = 0;
    KT_EXPECT_EQ(t.write_iter(&it, 4090, 0, &end), (ssize_t)10);
    KT_EXPECT_EQ(end, (loff_t)4100);
    KT_EXPECT_EQ(t.in->i_size, (loff_t)4100);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 2ul);
    char back[12] = {};
    KT_EXPECT_EQ(t.read(back, sizeof(back), 4090), (ssize_t)10);
    KT_EXPECT(!memcmp(back, data, 10));
    // Appending starts at the size, whatever the position says.
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 2);
    KT_EXPECT_EQ(t.write_iter(&it, 0, iocb_append, &end), (ssize_t)2);
    KT_EXPECT_EQ(end, (loff_t)4102);
}

KTEST(filemap_rw, a_write_from_a_partly_readable_buffer)
{
    rw_file t;
    if (!t.open(kt, 0))
        return;
    ktest_user_page up;
    memset(up.kernel(0), 'u', 4096);
    // 8192 bytes of which the first page is readable: that page is written.
    iovec iov = {up.user(0), 8192};
    iov_iter it;
    iov_iter_init(&it, ITER_SOURCE, &iov, 1, 8192);
    KT_EXPECT_EQ(t.write_iter(&it, 0), (ssize_t)4096);
    KT_EXPECT_EQ(t.in->i_size, (loff_t)4096);
    // 8192 bytes of which only 3000 are readable: nothing at all.
    iovec iov2 = {up.user(4096 - 3000), 8192};
    iov_iter_init(&it, ITER_SOURCE, &iov2, 1, 8192);
    KT_EXPECT_EQ(t.write_iter(&it, 8192), (ssize_t)-EFAULT);
    KT_EXPECT_EQ(t.in->i_size, (loff_t)4096);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 1ul);
}

// A buffered write's copy out of a splice's page segments: the copy within
// one segment and one page, and the general walk for the rest, give the
// bytes of the segments in order and leave the iterator where it was.
KTEST(filemap_rw, atomic_copies_from_page_segments)
{
    page *src[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    page *dst = alloc_page(GFP_KERNEL);
    page *const pages[3] = {src[0], src[1], dst};
    if (!src[0] || !src[1] || !dst) {
        KT_EXPECT(false);
        for (page *pg : pages)
            if (pg)
                put_page(pg);
        return;
    }
    for (unsigned k = 0; k < 2; k++)
        for (unsigned b = 0; b < PAGE_SIZE; b++)
            static_cast<u8 *>(page_address(src[k]))[b] = (u8)(b * 7 + k * 101 + 3);
    struct copy_case {
        u32 off0, len0, len1; // the two segments: src[0] from off0, src[1] from 0
        size_t skip, doff, bytes, want;
    };
    static const copy_case cases[] = {
        {0, 4096, 4096, 0, 0, 4096, 4096},   // a whole page
        {100, 300, 4096, 50, 1000, 250, 250}, // the rest of a piece
        {100, 300, 4096, 50, 1000, 120, 120}, // within a piece
        {100, 300, 4096, 50, 1000, 400, 400}, // across into the next segment
        {0, 100, 100, 20, 0, 300, 180},       // more than the iterator holds
        {0, 4096, 4096, 4000, 3000, 1000, 1000}, // a page's tail at a piece's
    };
    for (const copy_case &c : cases) {
        const bvec vec[2] = {{src[0], c.len0, c.off0}, {src[1], c.len1, 0}};
        iov_iter it;
        iov_iter_bvec(&it, ITER_SOURCE, vec, 2, c.len0 + c.len1);
        iov_iter_advance(&it, c.skip);
        const size_t count = it.count, at = it.iov_offset;
        memset(page_address(dst), 0xee, PAGE_SIZE);
        KT_EXPECT_EQ(iov_iter_copy_from_user_atomic(dst, &it, c.doff, c.bytes), c.want);
        KT_EXPECT_EQ(it.count, count);
        KT_EXPECT_EQ(it.iov_offset, at);
        const u8 *d = static_cast<const u8 *>(page_address(dst));
        bool same = true;
        for (size_t n = 0; n < c.want; n++) {
            const size_t lin = c.skip + n;
            const u8 want = lin < c.len0 ? static_cast<const u8 *>(page_address(src[0]))[c.off0 + lin]
                                         : static_cast<const u8 *>(page_address(src[1]))[lin - c.len0];
            same = same && d[c.doff + n] == want;
        }
        KT_EXPECT(same);
        // Nothing outside the copied range moved.
        KT_EXPECT(c.doff == 0 || d[c.doff - 1] == 0xee);
        KT_EXPECT(c.doff + c.want >= PAGE_SIZE || d[c.doff + c.want] == 0xee);
    }
    for (page *pg : pages)
        put_page(pg);
}

KTEST(filemap_rw, direct_reads_and_writes_go_around_the_cache)
{
    rw_file t;
    if (!t.open(kt, 4 * 4096))
        return;
    KT_SCRATCH(char, buf, [2 * 4096]);
    // All of it direct: no page enters the cache.
    rw.direct_result = 8192;
    KT_EXPECT_EQ(t.read(buf, sizeof(buf), 0, iocb_direct), (ssize_t)8192);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 0ul);
    // Short of the end: the rest is read through the cache.
    rw.direct_result = 4096;
    KT_EXPECT_EQ(t.read(buf, sizeof(buf), 0, iocb_direct), (ssize_t)8192);
    KT_EXPECT_EQ(buf[4096], 1);

    // No waiting over a cached range: refused before the file system sees it.
    const int calls = rw.direct_calls;
    kvec kv = {buf, 4096};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 4096);
    KT_EXPECT_EQ(t.write_iter(&it, 4096, iocb_direct | iocb_nowait), (ssize_t)-EAGAIN);
    KT_EXPECT_EQ(rw.direct_calls, calls);

    // A direct write past the end grows the file and dirties the inode.
    t.in->i_state &= ~ISTATE_DIRTY_ALL;
    rw.direct_result = 4096;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 4096);
    loff_t end = 0;
    KT_EXPECT_EQ(t.write_iter(&it, 4 * 4096, iocb_direct, &end), (ssize_t)4096);
    KT_EXPECT_EQ(end, (loff_t)5 * 4096);
    KT_EXPECT_EQ(t.in->i_size, (loff_t)5 * 4096);
    KT_EXPECT(t.in->i_state & ISTATE_DIRTY_PAGES);
}

KTEST(filemap_rw, advice_values_and_dropping_whole_pages)
{
    // The no-op device takes every known advice and does nothing.
    {
        rw_file t;
        if (!t.open(kt, 4 * 4096))
            return;
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 0, 6), -EINVAL);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 0, POSIX_FADV_RANDOM), 0);
        KT_EXPECT(!(t.f.f_modebits & FMODE_RANDOM));
    }
    {
        rw_file t;
        if (!t.open(kt, 16 * 4096, true))
            return;
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, -1, POSIX_FADV_NORMAL), -EINVAL);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 0, 6), -EINVAL);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
        KT_EXPECT_EQ(t.f.f_ra.ra_pages, 64u);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 0, POSIX_FADV_RANDOM), 0);
        KT_EXPECT(t.f.f_modebits & FMODE_RANDOM);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 0, POSIX_FADV_NORMAL), 0);
        KT_EXPECT_EQ(t.f.f_ra.ra_pages, 32u);
        KT_EXPECT(!(t.f.f_modebits & FMODE_RANDOM));

        // Will-need reads the range now, and never past the end.
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 4 * 4096, POSIX_FADV_WILLNEED), 0);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 4ul);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 12 * 4096, 0, POSIX_FADV_WILLNEED), 0);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 8ul);

        // Don't-need drops whole pages only.
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 100, 4901, POSIX_FADV_DONTNEED), 0);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 8ul);
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 0, 8192, POSIX_FADV_DONTNEED), 0);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 6ul);
        KT_EXPECT(find_get_page(t.in->i_mapping, 1) == nullptr);
        page *p2 = find_get_page(t.in->i_mapping, 2);
        KT_EXPECT(p2 != nullptr);
        if (p2)
            put_page(p2);
        // A partial last page goes when it ends the file.
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 12 * 4096, 4000, POSIX_FADV_DONTNEED), 0);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 6ul);
        t.in->i_size = 12 * 4096 + 4000;
        KT_EXPECT_EQ(vfs_fadvise(&t.f, 12 * 4096, 4000, POSIX_FADV_DONTNEED), 0);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 5ul);

        // The readahead call: reading access, a cached regular file.
        KT_EXPECT_EQ(readahead_file(nullptr, 0, 4096), -EBADF);
        t.f.f_modebits = fm_write;
        KT_EXPECT_EQ(readahead_file(&t.f, 0, 4096), -EBADF);
        t.f.f_modebits = fm_read;
        const umode_t mode = t.in->i_mode;
        t.in->i_mode = S_IFIFO | 0644;
        KT_EXPECT_EQ(readahead_file(&t.f, 0, 4096), -EINVAL);
        t.in->i_mode = mode;
        KT_EXPECT_EQ(readahead_file(&t.f, 4 * 4096, 2 * 4096), 0l);
        KT_EXPECT_EQ(t.in->i_mapping->nrpages, 7ul);
    }
}

namespace {

long call_nr(unsigned nr, unsigned long a0, unsigned long a1, unsigned long a2, unsigned long a3,
             unsigned long a4 = 0, unsigned long a5 = 0)
{
    return ppc_syscall_table.fn[nr](a0, a1, a2, a3, a4, a5, nullptr);
}

} // namespace

KTEST(filemap_rw, advice_and_readahead_calls_through_the_descriptor_table)
{
    ktest::own_table tbl;
    KT_EXPECT(tbl.me->files != nullptr);
    if (!tbl.me->files)
        return;
    rw_file t;
    if (!t.open(kt, 16 * 4096, true))
        return;
    const int fd = get_unused_fd_flags(0);
    KT_EXPECT(fd >= 0);
    if (fd < 0)
        return;
    // The table holds a reference of its own beside the case's.
    atomic_set(&t.f.f_refcnt, 2);
    fd_install((unsigned)fd, &t.f);
    address_space *m = t.in->i_mapping;
    const unsigned long ufd = (unsigned long)fd, closed = ufd + 1;

    // fadvise64_64: descriptor, advice, then the pairs high word first.
    KT_EXPECT_EQ(call_nr(__NR_fadvise64_64, ufd, 6, 0, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(call_nr(__NR_fadvise64_64, ufd, POSIX_FADV_WILLNEED, 0, 4 * 4096, 0, 2 * 4096), 0l);
    KT_EXPECT_EQ(m->nrpages, 2ul);
    // fadvise64: descriptor, pad, offset pair, 32-bit length, advice.
    KT_EXPECT_EQ(call_nr(__NR_fadvise64, ufd, 0, 0, 0, 4 * 4096, POSIX_FADV_WILLNEED), 0l);
    KT_EXPECT_EQ(m->nrpages, 6ul);
    KT_EXPECT_EQ(call_nr(__NR_fadvise64, ufd, 0, 0, 0, 0, POSIX_FADV_SEQUENTIAL), 0l);
    KT_EXPECT_EQ(t.f.f_ra.ra_pages, 64u);
    // A length of 8192 drops pages 0 and 1 only; swapped halves would be the whole file.
    KT_EXPECT_EQ(call_nr(__NR_fadvise64_64, ufd, POSIX_FADV_DONTNEED, 0, 0, 0, 8192), 0l);
    KT_EXPECT_EQ(m->nrpages, 4ul);
    KT_EXPECT(!filemap_range_has_page(m, 0, 8191));
    KT_EXPECT(filemap_range_has_page(m, 8192, 8192));

    // readahead: descriptor, pad, offset pair, count.
    KT_EXPECT_EQ(call_nr(__NR_readahead, ufd, 0, 0, 8 * 4096, 4096), 0l);
    KT_EXPECT_EQ(m->nrpages, 5ul);
    KT_EXPECT(filemap_range_has_page(m, 8 * 4096, 8 * 4096));
    KT_EXPECT(!filemap_range_has_page(m, 0, 0));
    // An offset past 4 GiB lies beyond the end: nothing is read.
    KT_EXPECT_EQ(call_nr(__NR_readahead, ufd, 0, 1, 0, 4096), 0l);
    KT_EXPECT_EQ(m->nrpages, 5ul);

    // A closed or negative descriptor; readahead also needs reading access.
    KT_EXPECT_EQ(call_nr(__NR_fadvise64, closed, 0, 0, 0, 0, POSIX_FADV_NORMAL), -EBADF);
    KT_EXPECT_EQ(call_nr(__NR_fadvise64_64, (unsigned long)-1, POSIX_FADV_NORMAL, 0, 0, 0, 0), -EBADF);
    KT_EXPECT_EQ(call_nr(__NR_readahead, closed, 0, 0, 0, 4096), -EBADF);
    t.f.f_modebits = fm_write;
    KT_EXPECT_EQ(call_nr(__NR_readahead, ufd, 0, 0, 12 * 4096, 4096), -EBADF);
    KT_EXPECT_EQ(call_nr(__NR_fadvise64, ufd, 0, 0, 12 * 4096, 4096, POSIX_FADV_WILLNEED), 0l);
    KT_EXPECT_EQ(m->nrpages, 6ul);
    // Every lookup dropped what it took.
    KT_EXPECT_EQ(atomic_read(&t.f.f_refcnt), 2);

    file *out = nullptr;
    KT_EXPECT_EQ(close_fd_take_file((unsigned)fd, &out), 0);
    KT_EXPECT(out == &t.f);
    atomic_set(&t.f.f_refcnt, 1);
}

namespace {

ssize_t drop_caches_write(const char *text)
{
    file f;
    if (ktest::proc_test_open("sys/vm/drop_caches", &f))
        return -ENOENT;
    kvec v = {const_cast<char *>(text), strlen(text)};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, v.len);
    kiocb iocb = {};
    iocb.ki_filp = &f;
    const ssize_t r = f.f_ops->write_iter(&iocb, &iter);
    ktest::proc_test_close(&f);
    return r;
}

} // namespace

KTEST(filemap_rw, drop_caches_frees_clean_pages_and_goes_quiet_after_bit_4)
{
    rw_file t;
    if (!t.open(kt, 3 * 4096))
        return;
    char buf[8];
    for (loff_t pos = 0; pos < 3 * 4096; pos += 4096)
        KT_EXPECT_EQ(t.read(buf, sizeof buf, pos), (ssize_t)sizeof buf);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 3ul);
    // Pages still in the local LRU batch are busy; settle them first.
    lru_drain_local();
    // Out of range: refused, nothing dropped.
    KT_EXPECT_EQ(drop_caches_write("0"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(drop_caches_write("5"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 3ul);
    // Slab only: the pages stay, and the write is reported.
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(drop_caches_write("2"), (ssize_t)1);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 3ul);
    KT_EXPECT_EQ(ktest_log_count(seq, "drop_caches: 2"), 1);
    // A page in use by a mapping-less reader stays; the others go.
    page *pg = find_get_page(t.in->i_mapping, 1);
    KT_EXPECT(pg != nullptr);
    seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(drop_caches_write("3"), (ssize_t)1);
    KT_EXPECT_EQ(ktest_log_count(seq, "drop_caches: 3"), 1);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, pg ? 1ul : 0ul);
    if (pg)
        put_page(pg);
    // 4 drops nothing; it is the last write reported.
    seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(drop_caches_write("4"), (ssize_t)1);
    KT_EXPECT_EQ(drop_caches_write("1"), (ssize_t)1);
    KT_EXPECT_EQ(ktest_log_count(seq, "drop_caches: 4"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "drop_caches: 1"), 0);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 0ul);
}

KTEST(filemap_rw, inode_truncation_sets_the_size_and_drops_pages_past_it)
{
    rw_file t;
    if (!t.open(kt, 4 * 4096))
        return;
    KT_SCRATCH(char, buf, [4 * 4096]);
    KT_EXPECT_EQ(t.read(buf, sizeof(buf), 0), (ssize_t)sizeof(buf));
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 4ul);
    // A hole inside pages 1 and 2 that covers no whole page zeroes only its bytes.
    truncate_pagecache_range(t.in, 4096, 8190);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 4ul);
    KT_EXPECT_EQ(t.read(buf, 4096, 4096), (ssize_t)4096);
    KT_EXPECT_EQ(buf[0], 0);
    KT_EXPECT_EQ(buf[4094], 0);
    KT_EXPECT_EQ(buf[4095], 1);

    truncate_setsize(t.in, 4096 + 10);
    KT_EXPECT_EQ(t.in->i_size, (loff_t)4106);
    KT_EXPECT_EQ(t.in->i_mapping->nrpages, 2ul);
    // The tail of the straddling page is zeroed, so a later growth reads zeros.
    truncate_setsize(t.in, 3 * 4096);
    memset(buf, 0x55, 8);
    KT_EXPECT_EQ(t.read(buf, 8, 4096 + 4088), (ssize_t)8);
    KT_EXPECT_EQ(buf[7], 0);

    KT_EXPECT_EQ(generic_error_remove_page(nullptr, nullptr), -EINVAL);
}

KTEST(filemap_rw, read_cache_page_fills_once_and_reports_a_stale_page)
{
    rw_file t;
    if (!t.open(kt, 8 * 4096))
        return;
    page *pg = read_cache_page(t.in->i_mapping, 3, nullptr, &t.f);
    KT_EXPECT(!IS_ERR(pg));
    if (IS_ERR(pg))
        return;
    KT_EXPECT(PageFlag(pg, PG_uptodate));
    KT_EXPECT_EQ(*static_cast<u8 *>(page_address(pg)), 3u);
    page *again = read_cache_page_gfp(t.in->i_mapping, 3, GFP_KERNEL);
    KT_EXPECT(again == pg);
    KT_EXPECT_EQ(rw.nr_reads, 1u);
    put_page(pg);
    if (!IS_ERR(again))
        put_page(again);
    rw.mode = rp_mode::stays_stale;
    page *stale = read_cache_page(t.in->i_mapping, 4, nullptr, &t.f);
    KT_EXPECT(IS_ERR(stale) && PTR_ERR(stale) == -EIO);
}

KTEST(filemap_rw, backing_device_attribute_files)
{
    backing_dev_info *bdi = bdi_alloc(0);
    KT_EXPECT(bdi != nullptr);
    if (!bdi)
        return;
    KT_EXPECT_EQ(bdi_register(bdi, "ktest-attrs"), 0);
    KT_SCRATCH(char, page, [4096]);
    const char *dir = "devices/virtual/bdi/ktest-attrs/";
    char path[96];
    struct {
        const char *file, *write;
        ssize_t write_ret;
        const char *read;
    } cases[] = {
        {"read_ahead_kb", nullptr, 0, "128\n"},
        {"read_ahead_kb", "1023", 4, "1020\n"},
        {"max_ratio", "101", -EINVAL, "100\n"},
        {"max_ratio", "30", 2, "30\n"},
        {"min_ratio", "31", -EINVAL, "0\n"},
        {"min_ratio", "5", 1, "5\n"},
    };
    for (const auto &c : cases) {
        snprintf(path, sizeof(path), "%s%s", dir, c.file);
        if (c.write)
            KT_EXPECT_EQ(sysfs_test_write(path, c.write, strlen(c.write)), c.write_ret);
        const ssize_t n = sysfs_test_read(path, page);
        KT_EXPECT_EQ(n, (ssize_t)strlen(c.read));
        if (n >= 0) {
            page[n] = '\0';
            KT_EXPECT_STREQ(page, c.read);
        }
    }
    snprintf(path, sizeof(path), "%sstable_pages_required", dir);
    KT_EXPECT_EQ(sysfs_test_write(path, "1", 1), (ssize_t)-EACCES);
    // The debug view, gone with the device.
    KT_EXPECT(dbg_read("bdi/ktest-attrs/stats", page, sizeof(page)) > 0);
    static const char head[] = "BdiWriteback:                0 kB\nBdiReclaimable:";
    KT_EXPECT(!strncmp(page, head, sizeof(head) - 1));
    KT_EXPECT(strstr(page, "\nbdi_list:                    1\nstate:") != nullptr);
    bdi_put(bdi);
    KT_EXPECT_EQ(dbg_read("bdi/ktest-attrs/stats", page, sizeof(page)), (ssize_t)-ENOENT);
}

// --- Faults on mappings of the file ---

namespace {

constexpr file_operations rw_fops = {.read_iter = generic_file_read_iter, .mmap = generic_file_mmap};

// Maps the whole file shared into the adopted space: the address or 0.
unsigned long map_file(ktest_ctx *kt, rw_file &t, unsigned long len, unsigned long prot = PROT_READ)
{
    t.f.f_ops = &rw_fops;
    const unsigned long addr = vm_mmap(&t.f, 0, len, prot, MAP_SHARED, 0);
    KT_EXPECT(!IS_ERR_VALUE(addr));
    return IS_ERR_VALUE(addr) ? 0 : addr;
}

// Fault-around off: each fault goes to the fault operation alone.
struct no_fault_around {
    unsigned long saved = fault_around_bytes;
    no_fault_around() { fault_around_bytes = 4096; }
    ~no_fault_around() { fault_around_bytes = saved; }
};

// A file on a device of the default read-ahead maximum, mapped whole into
// a fresh space, faults one page at a time.
struct mapped_rw_file {
    rw_file t;
    adopted_mm a;
    no_fault_around off;
    unsigned long addr = 0;
    bool open(ktest_ctx *kt, loff_t size, unsigned long len)
    {
        if (!t.open(kt, size, true) || !a.get())
            return false;
        addr = map_file(kt, t, len);
        return addr != 0;
    }
};

} // namespace

KTEST(filemap_rw, mmap_operations_need_readpage_and_refuse_writable_shared_read_only)
{
    rw_file t;
    if (!t.open(kt, 4096))
        return;
    vm_area_struct v = {};
    struct {
        unsigned long flags;
        bool readonly;
        int result;
    } cases[] = {
        {VM_READ | VM_MAYREAD | VM_SHARED, true, 0},
        {VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYWRITE, true, -EINVAL},
        {VM_READ | VM_MAYREAD | VM_MAYWRITE, true, 0}, // private
        {VM_READ | VM_MAYREAD | VM_SHARED | VM_MAYWRITE, false, 0},
    };
    for (const auto &c : cases) {
        v.vm_flags = c.flags;
        v.vm_ops = nullptr;
        KT_EXPECT_EQ(c.readonly ? generic_file_readonly_mmap(&t.f, &v) : generic_file_mmap(&t.f, &v), c.result);
        KT_EXPECT(v.vm_ops == (c.result ? nullptr : &file_region_ops));
    }
    static constexpr address_space_operations no_readpage = {.write_begin = rw_write_begin};
    t.in->i_mapping->a_ops = &no_readpage;
    KT_EXPECT_EQ(generic_file_mmap(&t.f, &v), -ENOEXEC);
    t.in->i_mapping->a_ops = &rw_aops;
}

KTEST(filemap_rw, a_major_fault_reads_around_and_the_mark_reads_ahead)
{
    mapped_rw_file m;
    if (!m.open(kt, 64 * 4096, 64 * 4096))
        return;
    rw_file &t = m.t;
    adopted_mm &a = m.a;
    const unsigned long addr = m.addr;
    const vm_fault_t r = fault_at(a.get(), addr + 20 * 4096, false);
    KT_EXPECT_EQ(r & (VM_FAULT_ERROR | VM_FAULT_MAJOR), VM_FAULT_MAJOR);
    // The window centres on the fault: 32 pages from 20 - 16.
    KT_EXPECT_EQ(rw.nr_reads, 32u);
    KT_EXPECT_EQ(rw.reads[0], 4ul);
    KT_EXPECT_EQ(rw.reads[31], 35ul);
    KT_EXPECT_EQ(t.f.f_ra.start, 4ul);
    KT_EXPECT_EQ(t.f.f_ra.size, 32u);
    KT_EXPECT_EQ(t.f.f_ra.async_size, 8u);
    KT_EXPECT_EQ(t.f.f_ra.mmap_miss, 1u);
    KT_EXPECT_EQ(*data_of(a.get(), addr + 20 * 4096 + 5), 20u);
    KT_EXPECT(!PageLocked(pfn_to_page(pte_pfn(entry_of(a.get(), addr + 20 * 4096)))));

    // A hit is minor and counts the miss back down.
    KT_EXPECT_EQ(fault_at(a.get(), addr + 21 * 4096, false) & (VM_FAULT_ERROR | VM_FAULT_MAJOR), 0u);
    KT_EXPECT_EQ(t.f.f_ra.mmap_miss, 0u);
    KT_EXPECT_EQ(rw.nr_reads, 32u);

    // The marked page (start + size - lookahead) starts the next window.
    page *marked = find_get_page(t.in->i_mapping, 28);
    KT_EXPECT(marked && PageFlag(marked, PG_reclaim));
    KT_EXPECT_EQ(fault_at(a.get(), addr + 28 * 4096, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(rw.nr_reads, 60u); // 36..63: the window stops at the end of the file
    KT_EXPECT_EQ(rw.reads[32], 36ul);
    if (marked) {
        KT_EXPECT(!PageFlag(marked, PG_reclaim));
        put_page(marked);
    }
}

KTEST(filemap_rw, random_faults_stop_reading_around)
{
    mapped_rw_file m;
    if (!m.open(kt, 64 * 4096, 64 * 4096))
        return;
    rw_file &t = m.t;
    adopted_mm &a = m.a;
    const unsigned long addr = m.addr;
    t.f.f_ra.mmap_miss = 101;
    KT_EXPECT_EQ(fault_at(a.get(), addr + 40 * 4096, false) & (VM_FAULT_ERROR | VM_FAULT_MAJOR), VM_FAULT_MAJOR);
    KT_EXPECT_EQ(rw.nr_reads, 1u);
    KT_EXPECT_EQ(rw.reads[0], 40ul);
    KT_EXPECT_EQ(t.f.f_ra.mmap_miss, 102u);
    // Unmapped again, the cached page is a hit.
    zap_user_range(find_vma(a.get(), addr), addr + 40 * 4096, 4096);
    KT_EXPECT_EQ(fault_at(a.get(), addr + 40 * 4096, false) & (VM_FAULT_ERROR | VM_FAULT_MAJOR), 0u);
    KT_EXPECT_EQ(t.f.f_ra.mmap_miss, 101u);
    KT_EXPECT_EQ(rw.nr_reads, 1u);

    // Random-access advice never reads around.
    t.f.f_ra.mmap_miss = 0;
    find_vma(a.get(), addr)->vm_flags |= VM_RANDREAD;
    KT_EXPECT_EQ(fault_at(a.get(), addr + 10 * 4096, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(rw.nr_reads, 2u);
    KT_EXPECT_EQ(t.f.f_ra.mmap_miss, 0u);
}

KTEST(filemap_rw, fault_read_outcomes)
{
    mapped_rw_file m;
    if (!m.open(kt, 3 * 4096 + 1, 8 * 4096))
        return;
    rw_file &t = m.t;
    adopted_mm &a = m.a;
    const unsigned long addr = m.addr;
    find_vma(a.get(), addr)->vm_flags |= VM_RANDREAD;
    // A truncated read looks the page up again and succeeds.
    rw.mode = rp_mode::truncated_once;
    KT_EXPECT_EQ(fault_at(a.get(), addr, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(rw.nr_reads, 2u);
    // A page that stays stale is SIGBUS and quarters the maximum.
    rw.mode = rp_mode::stays_stale;
    KT_EXPECT_EQ(fault_at(a.get(), addr + 4096, false), VM_FAULT_SIGBUS);
    KT_EXPECT_EQ(t.f.f_ra.ra_pages, 8u);
    KT_EXPECT_EQ(entry_of(a.get(), addr + 4096), 0u);
    // The partial last page maps; the page past the size does not.
    rw.mode = rp_mode::fill;
    KT_EXPECT_EQ(fault_at(a.get(), addr + 3 * 4096, false) & VM_FAULT_ERROR, 0u);
    KT_EXPECT_EQ(fault_at(a.get(), addr + 4 * 4096, false), VM_FAULT_SIGBUS);

    // A retryable first attempt gives the mmap lock up for the read, keeps
    // no file reference, and asks to be redone; the redone fault maps.
    mm_struct *mm = a.get();
    const unsigned long at2 = addr + 2 * 4096;
    vm_area_struct *v = find_vma(mm, at2);
    const int refs = atomic_read(&t.f.f_refcnt);
    down_read(&mm->mmap_lock);
    vm_fault_t r = handle_mm_fault(v, at2, FAULT_FLAG_ALLOW_RETRY, nullptr);
    KT_EXPECT_EQ(r & (VM_FAULT_RETRY | VM_FAULT_ERROR), VM_FAULT_RETRY);
    if (!(r & VM_FAULT_RETRY))
        up_read(&mm->mmap_lock);
    KT_EXPECT(down_write_trylock(&mm->mmap_lock));
    up_write(&mm->mmap_lock);
    KT_EXPECT_EQ(atomic_read(&t.f.f_refcnt), refs);
    KT_EXPECT_EQ(entry_of(mm, at2), 0u);
    page *pg = find_get_page(t.in->i_mapping, 2);
    KT_EXPECT(pg && PageFlag(pg, PG_uptodate));
    if (pg)
        put_page(pg);
    down_read(&mm->mmap_lock);
    r = handle_mm_fault(v, at2, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED, nullptr);
    if (!(r & VM_FAULT_RETRY))
        up_read(&mm->mmap_lock);
    KT_EXPECT_EQ(r & (VM_FAULT_RETRY | VM_FAULT_ERROR), 0u);
    KT_EXPECT(entry_of(mm, at2) != 0);
}

KTEST(filemap_rw, fault_around_maps_only_idle_up_to_date_pages)
{
    rw_file t;
    if (!t.open(kt, 8 * 4096))
        return;
    page *pages[6] = {};
    for (unsigned long i = 0; i < 6; i++) {
        pages[i] = read_cache_page(t.in->i_mapping, i, nullptr, &t.f);
        KT_EXPECT(!IS_ERR(pages[i]));
        if (IS_ERR(pages[i]))
            return;
    }
    SetPageFlag(pages[2], PG_reclaim); // the read-ahead mark: left for the fault
    KT_EXPECT(trylock_page(pages[3]));
    ClearPageFlag(pages[4], PG_uptodate);
    adopted_mm a;
    const unsigned long addr = a.get() ? map_file(kt, t, 8 * 4096) : 0;
    if (addr) {
        t.f.f_ra.mmap_miss = 10;
        const unsigned calls = rw.nr_reads;
        KT_EXPECT_EQ(fault_at(a.get(), addr, false) & VM_FAULT_ERROR, 0u);
        const bool mapped[8] = {true, true, false, false, false, true, false, false};
        for (unsigned i = 0; i < 8; i++)
            KT_EXPECT_EQ(entry_of(a.get(), addr + i * 4096ul) != 0, mapped[i]);
        KT_EXPECT_EQ(pte_pfn(entry_of(a.get(), addr + 5 * 4096)), page_to_pfn(pages[5]));
        KT_EXPECT_EQ(t.f.f_ra.mmap_miss, 7u);
        KT_EXPECT_EQ(rw.nr_reads, calls); // fault-around reads nothing
        KT_EXPECT_EQ(get_mm_counter(a.get(), MM_FILEPAGES), 3);
    }
    unlock_page(pages[3]);
    SetPageFlag(pages[4], PG_uptodate);
    for (page *pg : pages)
        put_page(pg);
}

KTEST(filemap_rw, page_mkwrite_dirties_a_cached_page_and_skips_a_truncated_one)
{
    rw_file t;
    if (!t.open(kt, 2 * 4096))
        return;
    t.f.f_modebits = fm_read | fm_write;
    adopted_mm a;
    const unsigned long addr = a.get() ? map_file(kt, t, 2 * 4096, PROT_READ | PROT_WRITE) : 0;
    if (!addr)
        return;
    // Read, then write: the write notification dirties the page.
    KT_EXPECT_EQ(fault_at(a.get(), addr, false) & VM_FAULT_ERROR, 0u);
    page *pg = find_get_page(t.in->i_mapping, 0);
    KT_EXPECT(pg && !PageFlag(pg, PG_dirty));
    if (!pg)
        return;
    KT_EXPECT_EQ(fault_at(a.get(), addr, true) & VM_FAULT_ERROR, 0u);
    KT_EXPECT(PageFlag(pg, PG_dirty));
    KT_EXPECT(entry_of(a.get(), addr) & _PAGE_RW);
    KT_EXPECT(!PageLocked(pg));

    // A page truncated meanwhile is no page, and left unlocked.
    zap_user_range(find_vma(a.get(), addr), addr, 2 * 4096);
    lock_page(pg);
    __cancel_dirty_page(pg); // as truncation does
    delete_from_page_cache(pg);
    unlock_page(pg);
    vm_fault vmf = {};
    vmf.vma = find_vma(a.get(), addr);
    vmf.page = pg;
    KT_EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_NOPAGE);
    KT_EXPECT(!PageLocked(pg));
    put_page(pg);
}
