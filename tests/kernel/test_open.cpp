// The open walk over tmpfs and the test file system: creation, exclusive
// creation on read-write and read-only mounts, truncation, unnamed
// temporary files, path-only opens and an open operation that misbehaves.
#include <morvu/ktest.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/log_ring.h>
#include <morvu/mount.h>
#include <morvu/printk.h>
#include <morvu/rwsem.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/file_stat.h>
#include <morvu/errseq.h>
#include <morvu/mutex.h>
#include <morvu/pagemap.h>
#include "ktest_rcu.h"
#include "ktest_tmpfs.h"
#include "ktest_threads.h"
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_mmu.h"
#include <morvu/fdtable.h>
#include <morvu/file_lock.h>
#include <morvu/namei.h>

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

struct tmpfs_root : ktest::tmpfs_mount {
    mount *ro = nullptr;
    tmpfs_root()
    {
        if (!root)
            return;
        ro = ktest::mount_record(root);
        if (ro)
            ro->mnt_flags |= MNTF_READONLY;
    }
    ~tmpfs_root()
    {
        flush_delayed_fput();
        ktest::mount_record_put(ro);
    }
    bool ok() const { return mnt && ro; }
    inode *dir() const { return root->d_inode; }
    file *open(const char *name, u32 flags, u32 mode = 0644, bool read_only = false)
    {
        return file_open_root(root, read_only ? ro : mnt, name, flags, mode);
    }
};

ssize_t file_write(file *f, const char *s)
{
    kvec kv = {const_cast<char *>(s), strlen(s)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, strlen(s));
    kiocb iocb = {};
    iocb.ki_filp = f;
    return f->f_ops->write_iter(&iocb, &it);
}

long open_error(file *f)
{
    if (IS_ERR(f))
        return PTR_ERR(f);
    fput(f);
    return 0;
}

} // namespace

KTEST(open, create_exclusive_trailing_slash_and_truncation)
{
    tmpfs_root t;
    KT_EXPECT(t.ok());
    if (!t.ok())
        return;
    file *f = t.open("a", open_creat | open_excl | open_write_only);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    KT_EXPECT(f->f_modebits & fm_created);
    KT_EXPECT((f->f_modebits & (fm_opened | fm_writer | fm_can_write)) == (fm_opened | fm_writer | fm_can_write));
    KT_EXPECT_EQ(file_inode(f)->i_mode, (umode_t)(S_IFREG | 0644));
    KT_EXPECT_EQ(file_write(f, "hello"), 5);
    inode *in = file_inode(f);
    fput(f);
    flush_delayed_fput();
    KT_EXPECT_EQ(atomic_read(&in->i_writecount), 0);

    struct {
        const char *name;
        u32 flags;
        long want;
        loff_t size_after;
    } const cases[] = {
        {"a", open_creat | open_excl | open_write_only, -EEXIST, 5},
        {"b/", open_creat | open_write_only, -EISDIR, 5},
        {"a", open_creat | open_write_only, 0, 5},   // found, not truncated
        {"a/", 0, -ENOTDIR, 5},
        {"a", open_directory, -ENOTDIR, 5},
        {"", open_creat | open_write_only, -EISDIR, 5},
        {"missing", 0, -ENOENT, 5},
        {"a", open_trunc | open_write_only, 0, 0},
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(open_error(t.open(c.name, c.flags)), c.want);
        KT_EXPECT_EQ(in->i_size, c.size_after);
    }
    // A path-only open finds the file without opening it.
    f = t.open("a", open_path_only | open_read_write);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(f->f_modebits, fm_path | fm_opened);
        KT_EXPECT(!f->f_ops->read_iter && !f->f_ops->open);
        fput(f);
    }
}

KTEST(open, read_only_mount_refuses_creation_only_for_missing_names)
{
    tmpfs_root t;
    KT_EXPECT(t.ok());
    if (!t.ok())
        return;
    KT_EXPECT_EQ(open_error(t.open("there", open_creat | open_write_only)), 0);
    struct {
        const char *name;
        u32 flags;
        long want;
    } const cases[] = {
        {"there", open_creat | open_excl | open_write_only, -EEXIST},
        {"there", open_creat | open_excl, -EEXIST},
        {"missing", open_creat | open_excl, -EROFS},
        {"missing", open_creat, -EROFS},
        {"there", open_creat, 0},
        {"there", open_write_only, -EROFS},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(open_error(t.open(c.name, c.flags, 0644, true)), c.want);
}

namespace {
constinit const file_operations plain_fops = {};

// The test file system with unnamed temporary files.
int tmpfile_make(inode *dir, dentry *d, umode_t mode)
{
    inode *in = ktest::testfs_inode(dir->i_sb, (umode_t)(S_IFREG | mode));
    if (!in)
        return -ENOMEM;
    in->i_fop = &plain_fops;
    d_tmpfile(d, in);
    return 0;
}
constinit const inode_operations tmpfile_dir_iops = {.lookup = ktest::testfs_lookup, .tmpfile = tmpfile_make};
} // namespace

KTEST(open, an_exclusive_temporary_file_is_never_linkable)
{
    dentry *root = ktest::testfs_mount();
    mount *mnt = root ? ktest::mount_record(root) : nullptr;
    KT_EXPECT(mnt != nullptr);
    if (!mnt) {
        if (root)
            ktest::testfs_umount(root);
        return;
    }
    root->d_inode->i_op = &tmpfile_dir_iops;
    file *plain = file_open_root(root, mnt, ".", open_tmpfile | open_directory | open_read_write, 0600);
    file *excl = file_open_root(root, mnt, ".", open_tmpfile | open_directory | open_read_write | open_excl, 0600);
    KT_EXPECT_EQ(PTR_ERR_OR_ZERO(plain), 0);
    KT_EXPECT_EQ(PTR_ERR_OR_ZERO(excl), 0);
    if (!IS_ERR(plain)) {
        KT_EXPECT(file_inode(plain)->i_state & ISTATE_LINKABLE);
        KT_EXPECT_EQ(file_inode(plain)->i_nlink, 0u);
        KT_EXPECT_EQ(file_inode(plain)->i_mode, (umode_t)(S_IFREG | 0600));
        fput(plain);
    }
    if (!IS_ERR(excl)) {
        KT_EXPECT(!(file_inode(excl)->i_state & ISTATE_LINKABLE));
        fput(excl);
    }
    // Only with a directory and write access.
    KT_EXPECT_EQ(open_error(file_open_root(root, mnt, ".", open_tmpfile | open_read_write, 0600)), -EINVAL);
    KT_EXPECT_EQ(open_error(file_open_root(root, mnt, ".", open_tmpfile | open_directory, 0600)), -EINVAL);
    // A directory without the operation.
    root->d_inode->i_op = &ktest::testfs_dir_iops;
    KT_EXPECT_EQ(open_error(file_open_root(root, mnt, ".", open_tmpfile | open_directory | open_read_write, 0600)),
                 -EOPNOTSUPP);
    flush_delayed_fput();
    ktest::mount_record_put(mnt);
    ktest::testfs_umount(root);
}

namespace {
int open_reports_one(inode *, file *) { return 1; }
constinit const file_operations reports_one_fops = {.open = open_reports_one};
} // namespace

KTEST_REPORTS(open, an_open_operation_returning_1_is_einval_with_one_warning)
{
    KT_EXPECT_WARNING_FROM("fs/open_calls.cpp");
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    mount *mnt = ktest::mount_record(root);
    dentry *d = ktest::testfs_child(root, "odd", S_IFREG | 0644);
    KT_EXPECT(mnt && d);
    if (mnt && d) {
        d->d_inode->i_fop = &reports_one_fops;
        u64 seq = log_seq();
        path p = {mnt, d};
        long files = files_open_count();
        for (int i = 0; i < 2; i++) {
            file *f = dentry_open(&p, 0, nullptr);
            KT_EXPECT_EQ(PTR_ERR(f), -EINVAL);
        }
        flush_delayed_fput();
        KT_EXPECT_EQ(files_open_count(), files);
        KT_EXPECT_EQ(ktest_log_count(seq, "WARNING:"), 1);
        KT_EXPECT_EQ(atomic_read(&d->d_inode->i_readcount), 0);
    }
    dput(d);
    ktest::mount_record_put(mnt);
    ktest::testfs_umount(root);
}

// The walk's open sets the record up in line: what the general helpers
// answer for the same inode, with an error already seen on the mapping and
// one not yet seen on the super block.
KTEST(open, a_plain_open_sets_up_the_record_as_the_general_helpers_do)
{
    tmpfs_root t;
    KT_EXPECT(t.ok());
    if (!t.ok())
        return;
    KT_EXPECT_EQ(open_error(t.open("f", open_creat | open_write_only)), 0);
    flush_delayed_fput();
    file *f = t.open("f", 0);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    address_space *m = f->f_pagecache;
    super_block *sb = f->f_inode->i_sb;
    fput(f);
    flush_delayed_fput();
    (void)errseq_set(&m->wb_err, -EIO);
    errseq_t since = 0;
    KT_EXPECT_EQ(errseq_check_and_advance(&m->wb_err, &since), -EIO);
    const errseq_t sb_before = sb->s_wb_err;
    (void)errseq_set(&sb->s_wb_err, -ENOSPC);

    f = t.open("f", 0);
    KT_EXPECT(!IS_ERR(f));
    if (!IS_ERR(f)) {
        // A read-only open counts on the inode until its release; a
        // writing one does not.
        inode *in = f->f_inode;
        KT_EXPECT_EQ(atomic_read(&in->i_readcount), 1);
        file *w = t.open("f", open_write_only);
        KT_EXPECT(!IS_ERR(w));
        KT_EXPECT_EQ(atomic_read(&in->i_readcount), 1);
        if (!IS_ERR(w))
            fput(w);
        flush_delayed_fput();
        KT_EXPECT(f->f_wb_err != 0);
        KT_EXPECT_EQ(f->f_wb_err, errseq_sample(&m->wb_err));
        KT_EXPECT_EQ(f->f_sb_err, errseq_sample(&sb->s_wb_err));
        file_ra_state ra = {};
        file_ra_state_init(&ra, f->f_pagecache->host->i_mapping);
        KT_EXPECT_EQ(f->f_ra.ra_pages, ra.ra_pages);
        KT_EXPECT_EQ(f->f_ra.prev_pos, ra.prev_pos);
        KT_EXPECT(!mutex_is_locked(&f->f_pos_lock));
        KT_EXPECT(list_empty(&f->f_pos_lock.waiters));
        mutex_lock(&f->f_pos_lock);
        KT_EXPECT(mutex_is_locked(&f->f_pos_lock));
        mutex_unlock(&f->f_pos_lock);
        fput(f);
        flush_delayed_fput();
        KT_EXPECT_EQ(atomic_read(&in->i_readcount), 0);
    }
    sb->s_wb_err = sb_before;
}

KTEST(open, bench_open_close_of_a_cached_two_component_path_and_fstat)
{
    tmpfs_root t;
    KT_EXPECT(t.ok());
    if (!t.ok())
        return;
    // Hashed negative first, as a lookup leaves it, then made a directory.
    dentry *dd = d_alloc_name(t.root, "d");
    KT_EXPECT(dd != nullptr);
    if (!dd)
        return;
    (void)t.dir()->i_op->lookup(t.dir(), dd, 0);
    KT_EXPECT_EQ(t.dir()->i_op->mkdir(t.dir(), dd, S_IFDIR | 0755), 0);
    KT_EXPECT_EQ(open_error(t.open("d/f", open_creat | open_write_only)), 0);
    flush_delayed_fput();
    constexpr unsigned N = 200;
    int bad = 0;
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        file *f = t.open("d/f", 0);
        if (IS_ERR(f)) {
            bad++;
            continue;
        }
        fput(f);
        flush_delayed_fput();
    }
    unsigned long open_close = ktest::per_op(ktest::tb() - t0, N);
    file *f = t.open("d/f", 0);
    KT_EXPECT(!IS_ERR(f));
    stat_record st;
    t0 = ktest::tb();
    for (unsigned i = 0; !IS_ERR(f) && i < N; i++)
        bad += vfs_getattr(&f->f_location, &st, statx_basic_stats, 0) != 0;
    unsigned long getattr = ktest::per_op(ktest::tb() - t0, N);
    if (!IS_ERR(f))
        fput(f);
    KT_EXPECT_EQ(bad, 0);
    printk("bench: open open+close of a cached two-component tmpfs path (no name copy from user, no descriptor) "
           "%lu instructions\n", open_close);
    printk("bench: open status of an open tmpfs file through getattr %lu instructions\n", getattr);
    dput(dd);
}

// Names copied from user memory: the record's own text up to its size, a
// separate buffer past it, the path limit, the empty name and a fault.
KTEST(open, a_user_name_is_copied_whole_up_to_the_path_limit)
{
    constexpr long inline_max = 4080 - 1;
    static const struct {
        unsigned off;
        unsigned len; // bytes before the terminator (none when it would leave the page)
        unsigned flags;
        int err;
        bool separate;
    } cases[] = {
        {0, 0, 0, -ENOENT, false},
        {0, 0, walk_empty, 0, false},
        {0, 1, 0, 0, false},
        {3, 13, 0, 0, false},
        {0, inline_max, 0, 0, false},
        {0, inline_max + 1, 0, 0, true},
        {0, 4095, 0, 0, true},
        {0, 4096, 0, -ENAMETOOLONG, false},
        {4000, 96, 0, -EFAULT, false},
    };
    for (const auto &c : cases) {
        ktest_user_page u;
        memset(u.kernel(c.off), 'x', c.len);
        if (c.off + c.len < 4096)
            *u.kernel(c.off + c.len) = 0;
        int empty = 0;
        filename *n = filename_from_user_flags(u.user(c.off), c.flags, &empty);
        KT_EXPECT_EQ(empty, c.len == 0 ? 1 : 0);
        if (c.err) {
            KT_EXPECT(IS_ERR(n));
            if (IS_ERR(n))
                KT_EXPECT_EQ((int)PTR_ERR(n), c.err);
            continue;
        }
        KT_EXPECT(!IS_ERR(n));
        if (IS_ERR(n))
            continue;
        KT_EXPECT_EQ(strlen(n->name), (size_t)c.len);
        KT_EXPECT(c.len == 0 || (n->name[0] == 'x' && n->name[c.len - 1] == 'x'));
        KT_EXPECT_EQ(n->name != reinterpret_cast<const char *>(n->iname), c.separate);
        KT_EXPECT(n->uptr == u.user(c.off));
        KT_EXPECT(n->aname == nullptr);
        KT_EXPECT_EQ(n->refcnt, 1);
        filename_put(n);
    }
}

namespace {

constinit int close_flushes;
constinit int close_flush_result;

int close_flush(file *, void *)
{
    close_flushes++;
    return close_flush_result;
}

constinit const file_operations close_flush_ops = {.flush = close_flush};

// A write lock over [start, end] for owner on f, as fcntl would set it.
int close_lock(file *f, void *owner, s64 start, s64 end)
{
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_flags = FL_POSIX;
    fl.fl_owner = owner;
    fl.fl_type = F_WRLCK;
    fl.owner_file = f;
    fl.range_start = start;
    fl.range_end = end;
    return posix_lock_file(f, &fl, nullptr);
}

// Whether a write lock over [start, end] by another owner would conflict.
bool close_locked(file *f, s64 start, s64 end)
{
    static char other;
    file_lock fl;
    locks_init_lock(&fl);
    fl.fl_flags = FL_POSIX;
    fl.fl_owner = &other;
    fl.fl_type = F_WRLCK;
    fl.owner_file = f;
    fl.range_start = start;
    fl.range_end = end;
    posix_test_lock(f, &fl);
    return fl.fl_type != F_UNLCK;
}

} // namespace

// A close runs the flush and drops the closing owner's locks only; a plain
// close, with none of them to do, drops the reference the same way.
KTEST(open, close_flushes_and_drops_only_the_owners_locks)
{
    tmpfs_root t;
    KT_EXPECT(t.ok());
    if (!t.ok())
        return;
    char owner_a, owner_b;
    file *a = t.open("locked", open_creat | open_read_write);
    file *b = t.open("locked", open_read_write);
    KT_EXPECT(!IS_ERR(a) && !IS_ERR(b));
    if (IS_ERR(a) || IS_ERR(b))
        return;
    KT_EXPECT_EQ(close_lock(a, &owner_a, 0, 9), 0);
    KT_EXPECT_EQ(close_lock(b, &owner_b, 20, 29), 0);
    KT_EXPECT(close_locked(b, 0, 9) && close_locked(a, 20, 29));
    // A close unlocks the whole inode for its owner, whichever file set the
    // lock: an owner without locks takes none, owner b's goes through a.
    char owner_c;
    file_get(a);
    KT_EXPECT_EQ(filp_close(a, &owner_c), 0);
    KT_EXPECT(close_locked(b, 0, 9) && close_locked(a, 20, 29));
    file_get(a);
    KT_EXPECT_EQ(filp_close(a, &owner_b), 0);
    KT_EXPECT(close_locked(b, 0, 9));
    KT_EXPECT(!close_locked(a, 20, 29));
    KT_EXPECT_EQ(filp_close(a, &owner_a), 0);
    KT_EXPECT(!close_locked(b, 0, 9));
    KT_EXPECT_EQ(filp_close(b, &owner_b), 0);
    flush_delayed_fput();

    // A plain file and one with a flush: the flush runs once and its
    // answer is the close's; either close drops one reference.
    for (int flushed = 0; flushed < 2; flushed++) {
        file *f = t.open("locked", open_read_write);
        KT_EXPECT(!IS_ERR(f));
        if (IS_ERR(f))
            return;
        KT_EXPECT(!close_locked(f, 0, 29));
        const file_operations *saved = f->f_ops;
        close_flushes = 0;
        close_flush_result = -EIO;
        if (flushed)
            f->f_ops = &close_flush_ops;
        file_get(f);
        KT_EXPECT_EQ(filp_close(f, &owner_a), flushed ? -EIO : 0);
        KT_EXPECT_EQ(close_flushes, flushed ? 1 : 0);
        KT_EXPECT_EQ(atomic_read(&f->f_refcnt), 1);
        f->f_ops = saved;
        KT_EXPECT_EQ(filp_close(f, &owner_a), 0);
        flush_delayed_fput();
    }
}

// The walk's open of a found file and the general sequence (an open on a
// path) set the record up alike, for the plain reads and for each kind of
// open that leaves the plain steps.
KTEST(open, the_walk_open_and_the_general_sequence_set_up_the_same_record)
{
    tmpfs_root t;
    KT_EXPECT(t.ok());
    if (!t.ok())
        return;
    KT_EXPECT_EQ(open_error(t.open("g", open_creat | open_write_only)), 0);
    flush_delayed_fput();
    static const u32 cases[] = {0, open_write_only, open_read_write, open_path_only, open_nonblock};
    for (u32 flags : cases) {
        file *a = t.open("g", flags);
        KT_EXPECT(!IS_ERR(a));
        if (IS_ERR(a))
            continue;
        inode *in = a->f_inode;
        const int readers = atomic_read(&in->i_readcount);
        const int writers = atomic_read(&in->i_writecount);
        file *b = dentry_open(&a->f_location, a->f_oflags, get_current()->cred);
        KT_EXPECT(!IS_ERR(b));
        if (!IS_ERR(b)) {
            KT_EXPECT_EQ(b->f_modebits, a->f_modebits);
            KT_EXPECT_EQ(b->f_oflags, a->f_oflags);
            KT_EXPECT(b->f_ops == a->f_ops && b->f_inode == in && b->f_pagecache == a->f_pagecache);
            KT_EXPECT_EQ(b->f_wb_err, a->f_wb_err);
            KT_EXPECT_EQ(b->f_sb_err, a->f_sb_err);
            KT_EXPECT_EQ(b->f_write_hint, a->f_write_hint);
            KT_EXPECT_EQ(b->f_ra.ra_pages, a->f_ra.ra_pages);
            KT_EXPECT_EQ(b->f_ra.prev_pos, a->f_ra.prev_pos);
            // The second open counts on the inode as the first did.
            KT_EXPECT_EQ(atomic_read(&in->i_readcount) - readers, readers);
            KT_EXPECT_EQ(atomic_read(&in->i_writecount) - writers, writers);
            fput(b);
        }
        fput(a);
        flush_delayed_fput();
        KT_EXPECT_EQ(atomic_read(&in->i_readcount), 0);
        KT_EXPECT_EQ(atomic_read(&in->i_writecount), 0);
    }
    // Direct I/O without the mapping's operation: refused on both ways.
    file *r = t.open("g", 0);
    KT_EXPECT(!IS_ERR(r));
    if (IS_ERR(r))
        return;
    KT_EXPECT_EQ(open_error(t.open("g", open_direct)), -EINVAL);
    KT_EXPECT_EQ(open_error(dentry_open(&r->f_location, open_direct, get_current()->cred)), -EINVAL);
    fput(r);
    flush_delayed_fput();
}
