// Mount records and tree changes over the test file system, mounted below
// directories of the initial root.
#include <morvu/ktest.h>
#include "ktest_assert.h"
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/fdtable.h>
#include <morvu/file_open.h>
#include <morvu/file_attr.h>
#include <morvu/sched.h>
#include <morvu/file_table.h>
#include <morvu/mount.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/namei.h>
#include <morvu/sprintf.h>
#include <morvu/log_ring.h>
#include <morvu/seq_file.h>
#include <morvu/printk.h>
#include <morvu/timekeeping.h>
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_threads.h"
#include "ktest_mmu.h"
#include <morvu/utime.h>
#include <morvu/time.h>
#include <morvu/uaccess.h>
#include <morvu/posix_acl.h>
#include <morvu/pid.h>
#include "ktest_cred.h"
#include "ktest_proc.h"
#include "ktest_scratch.h"

namespace {

int mntfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, ktest::testfs_fill); }
constexpr fs_context_ops mntfs_ops = {.get_tree = mntfs_get_tree};
int mntfs_init(fs_context *fc)
{
    fc->ops = &mntfs_ops;
    return 0;
}
constinit fs_type mntfs_type = {.name = "ktestmnt", .init_fs_context = mntfs_init, .kill_sb = kill_anon_super};

// A directory of the initial root, pinned like the simple file systems pin
// their entries.
dentry *root_dir(const char *name)
{
    dentry *root = init_fs.root.dentry;
    qstr q = {};
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = (u32)strlen(name);
    q.hash = full_name_hash(root, name, q.len);
    dentry *d = d_lookup(root, &q);
    if (d)
        return d;
    d = d_alloc_name(root, name);
    inode *in = new_inode(root->d_sb);
    in->i_ino = get_next_ino();
    in->i_mode = S_IFDIR | 0755;
    in->i_op = &simple_dir_inode_operations;
    in->i_fop = &simple_dir_operations;
    set_nlink(in, 2);
    d_add(d, in);
    return dentry_get(d);
}

// Mounts a fresh instance on p the way the mount call does; the tree keeps
// the new mount's reference.
int mount_on(path p, mount **out, u32 flags = 0)
{
    mount *m = vfs_kern_mount(&mntfs_type, 0, "ktest", nullptr);
    if (IS_ERR(m))
        return (int)PTR_ERR(m);
    mntget(p.mnt);
    dentry_get(p.dentry);
    mountpoint_rec *mp = mountpoint_lock(&p);
    int err = (int)PTR_ERR_OR_ZERO(mp);
    if (!err) {
        err = mount_add(m, mp, &p, flags);
        mountpoint_unlock(mp);
    }
    dput(p.dentry);
    mntput(p.mnt);
    if (err)
        mntput(m);
    else if (out)
        *out = m;
    return err;
}

void umount(mount *m, int how = UT_SYNC)
{
    mount_tree_lock();
    mount_hash_lock();
    mount_tree_umount(m, how);
    mount_hash_unlock();
    mount_tree_unlock();
}

int flush_thread(void *done)
{
    mount_delayed_free_flush();
    ktest::mark_done(static_cast<int *>(done));
    do_exit(0);
}

// Runs the deferred cleanups of detached mounts.
void flush_mounts()
{
    ktest::rcu_flush();
    int done = 0;
    if (ktest::thread_start(flush_thread, &done, "ktest-mntflush"))
        ktest::idle_until(&done, 1);
    ktest::rcu_flush();
    ktest::wq_flush();
}

path root_path() { return init_fs.root; }

// Holders of the super block's write section (the freeze level of writes).
int write_section_count(super_block *sb) { return (int)*sb->s_writers.rw_sem[0].read_count; }

// The name a directory's operation was last handed, to check that a step
// past the lock-free look-up asks for the component being walked and not
// for one before it.
char asked_name[16];
void note_asked(const unsigned char *name, u32 len)
{
    const u32 n = len < sizeof asked_name - 1 ? len : (u32)sizeof asked_name - 1;
    memcpy(asked_name, name, n);
    asked_name[n] = 0;
}

int noting_compare(const dentry *, unsigned len, const char *str, const qstr *want)
{
    note_asked(want->name, want->len);
    return len != want->len || memcmp(str, want->name, len) != 0;
}
constexpr dentry_operations noting_compare_dops = {.d_compare = noting_compare};

dentry *noting_lookup(inode *dir, dentry *d, unsigned flags)
{
    note_asked(d->d_name.name, d->d_name.len);
    return ktest::testfs_lookup(dir, d, flags);
}
constexpr inode_operations noting_dir_iops = {.lookup = noting_lookup};

// A cached child that is out of date: the walk drops it and looks its name
// up again.
int invalid_revalidate(dentry *, unsigned) { return 0; }
constexpr dentry_operations invalid_dops = {.d_revalidate = invalid_revalidate};

} // namespace

// Components that leave the lock-free pass's common step after its look-up
// (a parent's compare operation, a miss, a child found out of date), in the
// middle of the name and last, through the plain walk and the open's: each
// operation is asked for the component at hand, and the walk lands where
// the names say.
KTEST(walk, a_step_past_the_lock_free_look_up_asks_for_its_own_component)
{
    static constexpr file_operations plain_fops = {};
    dentry *dir = root_dir("ktwask");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    dentry *cmp = d_alloc_name(r, "cmp");
    d_set_d_op(cmp, &noting_compare_dops);
    d_add(cmp, ktest::testfs_inode(m->mnt_sb, S_IFDIR | 0755));
    dentry *lk = ktest::testfs_child(r, "lk", S_IFDIR | 0755);
    d_inode(lk)->i_op = &noting_dir_iops;
    // Per entry point: a subdirectory and a file below the compare
    // operation's directory, and two out-of-date children of the noting one.
    dentry *held[2][5];
    for (int i = 0; i < 2; i++) {
        char n[8];
        snprintf(n, sizeof n, "sub%d", i);
        held[i][0] = ktest::testfs_child(cmp, n, S_IFDIR | 0755);
        held[i][1] = ktest::testfs_child(held[i][0], "leaf", S_IFREG | 0644);
        snprintf(n, sizeof n, "f%d", i);
        held[i][2] = ktest::testfs_child(cmp, n, S_IFREG | 0644);
        for (int k = 0; k < 2; k++) {
            snprintf(n, sizeof n, "old%d%c", i, 'a' + k);
            held[i][3 + k] = d_alloc_name(lk, n);
            d_set_d_op(held[i][3 + k], &invalid_dops);
            d_add(held[i][3 + k], ktest::testfs_inode(m->mnt_sb, S_IFDIR | 0755));
        }
        d_inode(held[i][1])->i_fop = &plain_fops;
        d_inode(held[i][2])->i_fop = &plain_fops;
    }

    // %d is the entry point's number; want is the dentry's index in held.
    struct row {
        const char *name, *asked;
        long err;
        int want;
    } rows[] = {
        {"cmp/sub%d/leaf", "sub%d", 0, 1},
        {"cmp/f%d", "f%d", 0, 2},
        {"lk/gone%da/x", "gone%da", -ENOENT, -1},
        {"lk/gone%db", "gone%db", -ENOENT, -1},
        {"lk/old%da/x", "old%da", -ENOENT, -1},
        {"lk/old%db", "old%db", -ENOENT, -1},
    };
    for (const row &c : rows) {
        for (int i = 0; i < 2; i++) {
            char name[40], rest[24], asked[16];
            snprintf(rest, sizeof rest, c.name, i);
            snprintf(name, sizeof name, "/ktwask/%s", rest);
            snprintf(asked, sizeof asked, c.asked, i);
            dentry *want = c.want < 0 ? nullptr : held[i][c.want];
            asked_name[0] = 0;
            long err;
            dentry *got = nullptr;
            if (i == 0) {
                path p = {};
                err = kern_path(name, 0, &p);
                if (!err) {
                    got = p.dentry;
                    path_put(&p);
                }
            } else {
                file *o = filp_open(name, 0, 0);
                err = IS_ERR(o) ? PTR_ERR(o) : 0;
                if (!err) {
                    got = o->f_location.dentry;
                    fput(o);
                }
            }
            if (err != c.err || got != want || strcmp(asked_name, asked) != 0)
                pr_info("ktest: %s: %ld, asked \"%s\"\n", name, err, asked_name);
            KT_EXPECT_EQ(err, c.err);
            KT_EXPECT(got == want);
            KT_EXPECT_EQ(strcmp(asked_name, asked), 0);
        }
    }

    flush_delayed_fput();
    umount(m);
    for (auto &h : held)
        for (dentry *d : h)
            dput(d);
    dput(lk);
    dput(cmp);
    dput(dir);
    flush_mounts();
}

KTEST(mounts, the_initial_tree_is_rootfs_in_the_first_numbered_name_space)
{
    mount *root = init_fs.root.mnt;
    KT_ASSERT(root != nullptr);
    KT_EXPECT_STREQ(root->mnt_sb->s_type->name, "rootfs");
    KT_EXPECT_STREQ(root->mnt_devname, "rootfs");
    KT_EXPECT(root->mnt_flags & MNTF_LOCKED);
    KT_EXPECT_EQ(root->mnt_namespace, init_mnt_ns);
    KT_EXPECT_EQ(init_mnt_ns->seq, 2ull);
    KT_EXPECT_EQ(init_mnt_ns->root, root);
    KT_EXPECT(path_equal(&init_fs.root, &init_fs.pwd));
    KT_EXPECT(mntget(nullptr) == nullptr);
    mntput(nullptr);
}

KTEST(mounts, kernel_mounts_belong_to_no_name_space_and_a_context_without_source_is_none)
{
    mount *m = kern_mount(&mntfs_type);
    KT_ASSERT(!IS_ERR(m));
    KT_EXPECT_EQ(m->mnt_namespace, MNT_NS_INTERNAL);
    KT_EXPECT(m->mnt_flags & MNTF_INTERNAL);
    KT_EXPECT_STREQ(m->mnt_devname, "ktestmnt");
    super_block *sb = m->mnt_sb;
    KT_EXPECT_EQ(atomic_read(&sb->s_active), 1);
    mntput(m); // a long-term mount only loses a count here
    KT_EXPECT_EQ(mount_count_read(m), 0);
    mntget(m);
    mount *arr[3] = {nullptr, m, nullptr};
    kern_unmount_array(arr, 3);

    fs_context *fc = fs_context_for_mount(&mntfs_type, 0);
    KT_ASSERT(!IS_ERR(fc));
    KT_EXPECT(vfs_create_mount(fc) == ERR_PTR(-EINVAL));
    KT_EXPECT_EQ(vfs_get_tree(fc), 0);
    up_write(&fc->root->d_sb->s_umount);
    mount *n = vfs_create_mount(fc);
    put_fs_context(fc);
    KT_ASSERT(!IS_ERR(n));
    KT_EXPECT_STREQ(n->mnt_devname, "none");
    KT_EXPECT(!(n->mnt_flags & MNTF_INTERNAL));
    mntput(n);
    KT_EXPECT(n->mnt_flags & MNTF_DOOMED);
    flush_mounts();
}

KTEST(mounts, a_mount_on_a_mounted_directory_lands_on_top_and_lookups_find_each_level)
{
    dentry *dir = root_dir("ktmnt_stack");
    path p = {root_path().mnt, dir};
    mount *lower = nullptr, *upper = nullptr;
    KT_ASSERT_EQ(mount_on(p, &lower), 0);
    KT_ASSERT_EQ(mount_on(p, &upper), 0);
    KT_EXPECT(d_mountpoint(dir));
    KT_EXPECT_EQ(lower->mnt_parent, p.mnt);
    KT_EXPECT_EQ(lower->mnt_mountpoint, dir);
    KT_EXPECT_EQ(upper->mnt_parent, lower);
    KT_EXPECT_EQ(upper->mnt_mountpoint, lower->mnt_root);

    mount *found = mount_find_child(&p);
    KT_EXPECT_EQ(found, lower);
    mntput(found);
    path on_lower = {lower, lower->mnt_root};
    KT_EXPECT(path_is_mountpoint(&p));
    KT_EXPECT(path_is_mountpoint(&on_lower));
    path on_upper = {upper, upper->mnt_root};
    KT_EXPECT(!path_is_mountpoint(&on_upper));
    KT_EXPECT_EQ(init_mnt_ns->mounts, 3u);
    KT_EXPECT(path_is_under(&on_upper, &p));
    KT_EXPECT(!path_is_under(&p, &on_upper));

    umount(lower);
    KT_EXPECT(!d_mountpoint(dir));
    KT_EXPECT_EQ(init_mnt_ns->mounts, 1u);
    KT_EXPECT(mount_find_child(&p) == nullptr);
    dput(dir);
    flush_mounts();
}

KTEST(mounts, same_file_system_and_root_on_its_own_root_is_busy_and_a_symlink_root_is_refused)
{
    dentry *dir = root_dir("ktmnt_busy");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    // The same super block and root again on that root.
    mount *again = mount_clone(m, m->mnt_root, 0);
    KT_ASSERT(!IS_ERR(again));
    path on = {m, m->mnt_root};
    mntget(on.mnt);
    dentry_get(on.dentry);
    mountpoint_rec *mp = mountpoint_lock(&on);
    KT_ASSERT(!IS_ERR(mp));
    KT_EXPECT_EQ(mount_add(again, mp, &on, 0), -EBUSY);
    mountpoint_unlock(mp);
    dput(on.dentry);
    mntput(on.mnt);
    mntput(again);

    dentry *link = ktest::testfs_child(m->mnt_root, "lnk", S_IFLNK | 0777);
    mount *lm = mount_clone(m, link, 0);
    KT_ASSERT(!IS_ERR(lm));
    dentry *file = ktest::testfs_child(m->mnt_root, "f", S_IFREG | 0644);
    path onf = {m, file};
    mntget(onf.mnt);
    dentry_get(onf.dentry);
    mp = mountpoint_lock(&onf);
    KT_ASSERT(!IS_ERR(mp));
    KT_EXPECT_EQ(mount_add(lm, mp, &onf, 0), -EINVAL);
    mountpoint_unlock(mp);
    dput(onf.dentry);
    mntput(onf.mnt);
    mntput(lm);
    KT_EXPECT_EQ(init_mnt_ns->mounts, 2u);
    KT_EXPECT_EQ(init_mnt_ns->pending_mounts, 0u);

    umount(m);
    dput(link);
    dput(file);
    dput(dir);
    flush_mounts();
}

KTEST(mounts, lazy_unmount_keeps_locked_children_connected_and_moving_below_itself_loops)
{
    dentry *dir = root_dir("ktmnt_lazy");
    mount *parent = nullptr, *locked = nullptr, *plain = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &parent), 0);
    dentry *a = ktest::testfs_child(parent->mnt_root, "a", S_IFDIR | 0755);
    dentry *b = ktest::testfs_child(parent->mnt_root, "b", S_IFDIR | 0755);
    KT_ASSERT_EQ(mount_on({parent, a}, &locked), 0);
    KT_ASSERT_EQ(mount_on({parent, b}, &plain), 0);
    locked->mnt_flags |= MNTF_LOCKED;

    path old = {parent, parent->mnt_root};
    path below = {locked, locked->mnt_root};
    mntget(below.mnt);
    dentry_get(below.dentry);
    KT_EXPECT_EQ(mount_move(&old, &below), -ELOOP);
    dput(below.dentry);
    mntput(below.mnt);
    KT_EXPECT_EQ(parent->mnt_parent, root_path().mnt);

    mntget(parent);
    mntget(locked);
    mntget(plain);
    umount(parent, 0); // lazy: no UT_SYNC
    KT_EXPECT(parent->mnt_namespace == nullptr);
    KT_EXPECT_EQ(locked->mnt_parent, parent);
    KT_EXPECT(!list_empty(&locked->mnt_child));
    KT_EXPECT(!mnt_has_parent(plain));
    KT_EXPECT_EQ(init_mnt_ns->mounts, 1u);
    mntput(plain);
    mntput(locked);
    mntput(parent);
    dput(a);
    dput(b);
    dput(dir);
    flush_mounts();
}

KTEST(mounts, an_idle_automount_expires_on_the_second_scan)
{
    dentry *dir = root_dir("ktmnt_expire");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m, MNTF_SHRINKABLE), 0);
    LIST_HEAD(expiry);
    mnt_set_expiry(m, &expiry);
    mark_mounts_for_expiry(&expiry);
    KT_EXPECT_EQ(m->mnt_parent, root_path().mnt);
    KT_EXPECT_EQ(m->mnt_expiry_mark, 1);
    mntput(mntget(m)); // a use resets the mark
    KT_EXPECT_EQ(m->mnt_expiry_mark, 0);
    mark_mounts_for_expiry(&expiry);
    KT_EXPECT_EQ(m->mnt_parent, root_path().mnt);
    mark_mounts_for_expiry(&expiry);
    KT_EXPECT(list_empty(&expiry));
    KT_EXPECT(!d_mountpoint(dir));
    KT_EXPECT_EQ(init_mnt_ns->mounts, 1u);
    dput(dir);
    flush_mounts();
}

KTEST(mounts, the_mount_limit_refuses_a_second_mount_and_write_access_respects_read_only)
{
    dentry *dir = root_dir("ktmnt_max");
    int saved = sysctl_mount_max;
    sysctl_mount_max = 1;
    mount *m = nullptr;
    KT_EXPECT_EQ(mount_on({root_path().mnt, dir}, &m), -ENOSPC);
    KT_EXPECT_EQ(init_mnt_ns->pending_mounts, 0u);
    KT_EXPECT(!d_mountpoint(dir));
    sysctl_mount_max = saved;

    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    KT_EXPECT_EQ(mnt_want_write(m), 0);
    KT_EXPECT_EQ(m->mnt_writers, 1);
    KT_EXPECT_EQ(mount_make_readonly(m), -EBUSY);
    KT_EXPECT(!(m->mnt_flags & (MNTF_READONLY | MNTF_WRITE_HOLD)));
    KT_EXPECT_EQ(sb_mounts_hold_readonly(m->mnt_sb), -EBUSY);
    KT_EXPECT(!(m->mnt_flags & MNTF_WRITE_HOLD));
    KT_EXPECT_EQ(m->mnt_sb->s_readonly_remount, 0);
    mnt_drop_write(m);
    KT_EXPECT_EQ(mount_make_readonly(m), 0);
    int readers = write_section_count(m->mnt_sb);
    KT_EXPECT_EQ(mnt_want_write(m), -EROFS);
    KT_EXPECT_EQ(m->mnt_writers, 0);
    KT_EXPECT_EQ(write_section_count(m->mnt_sb), readers);
    umount(m);
    dput(dir);
    flush_mounts();
}

namespace {

dentry *make_link(dentry *parent, const char *name, const char *target)
{
    dentry *d = ktest::testfs_child(parent, name, S_IFLNK | 0777);
    d_inode(d)->i_link = const_cast<char *>(target);
    return d;
}

int stale_calls;
int stale_revalidate(dentry *, unsigned) { return ++stale_calls, -ESTALE; }
constexpr dentry_operations stale_dops = {.d_revalidate = stale_revalidate};

// An automount point that mounts nothing and lets the walk stay on it.
int stay_calls;
mount *stay_automount(path *) { return ++stay_calls, ERR_PTR<mount>(-EISDIR); }
constexpr dentry_operations stay_dops = {.d_automount = stay_automount};

} // namespace

// A walk refused at its start (a descriptor that is no directory or none
// at all, a given root that is no directory, an absolute name beneath the
// start) answers its error and holds nothing afterwards: the counts of the
// file, the mount's root and the mount are as before.
KTEST(walk, a_start_that_fails_holds_nothing)
{
    dentry *dir = root_dir("ktwstart");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    static constexpr file_operations plain_fops = {};
    dentry *child = ktest::testfs_child(r, "file", S_IFREG | 0644);
    d_inode(child)->i_fop = &plain_fops;
    file *f = filp_open("/ktwstart/file", 0, 0);
    int fd = IS_ERR(f) ? (int)PTR_ERR(f) : get_unused_fd_flags(0);
    KT_EXPECT(fd >= 0);
    if (fd >= 0)
        fd_install((unsigned)fd, f);
    else if (!IS_ERR(f))
        fput(f);
    const int closed = fd + 1;
    if (fd >= 0 && fd_lookup_in_table(get_current()->files, (unsigned)closed) == nullptr) {
        const int mounts_before = mount_count_read(m);
        const int child_count = (int)d_count(child), root_count = (int)d_count(r);
        ktest_user_page u;
        char *x = u.user(0);
        KT_EXPECT_EQ(_copy_to_user(x, "x", 2), 0ul);

        struct row {
            const char *what;
            long got, want;
        } rows[] = {
            {"lookup from a file", faccessat_syscall(fd, x, 0), -ENOTDIR},
            {"open from a file", openat_syscall(fd, x, 0, 0), -ENOTDIR},
            {"lookup from no descriptor", faccessat_syscall(closed, x, 0), -EBADF},
            {"open from no descriptor", openat_syscall(closed, x, 0, 0), -EBADF},
        };
        for (const row &c : rows) {
            if (c.got != c.want)
                pr_info("ktest: %s: %ld, not %ld\n", c.what, c.got, c.want);
            KT_EXPECT_EQ(c.got, c.want);
        }
        path p = {};
        KT_EXPECT_EQ(vfs_path_lookup(child, m, "x", 0, &p), -ENOTDIR);
        KT_EXPECT_EQ(kern_path("/ktwstart/file", walk_beneath, &p), -EXDEV);
        KT_EXPECT_EQ((int)d_count(child), child_count);
        KT_EXPECT_EQ((int)d_count(r), root_count);
        KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    } else {
        KT_EXPECT(false); // no descriptor, or none free after it
    }
    if (fd >= 0)
        KT_EXPECT_EQ(close_syscall((unsigned)fd), 0);
    flush_delayed_fput();
    umount(m);
    dput(child);
    dput(dir);
    flush_mounts();
}

KTEST(walk, trailing_slashes_links_dotdot_and_scoping)
{
    dentry *dir = root_dir("ktwalk");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    dentry *sub = ktest::testfs_child(r, "sub", S_IFDIR | 0755);
    dentry *file = ktest::testfs_child(r, "file", S_IFREG | 0644);
    dentry *l2d = make_link(r, "linktodir", "sub");
    dentry *abs = make_link(r, "abs", "/ktwalk/sub");
    // Bytes above 0x7f hash as the dentry cache hashes them (a cached-only
    // walk would miss otherwise).
    dentry *high = ktest::testfs_child(r, "\xe9t\xff\x80", S_IFREG | 0644);
    int mounts_before = mount_count_read(m);
    int dir_count = (int)d_count(sub);

    struct row {
        const char *name;
        unsigned flags;
        int err;
        dentry *want;
    } rows[] = {
        {"/ktwalk/file/", 0, -ENOTDIR, nullptr},
        {"/ktwalk/file", 0, 0, file},
        {"/ktwalk/linktodir/", 0, 0, sub},
        {"/ktwalk/linktodir", 0, 0, l2d},
        {"/ktwalk/linktodir", walk_follow, 0, sub},
        {"/ktwalk/abs/.", 0, 0, sub},
        {"/ktwalk/sub/../file", 0, 0, file},
        {"/ktwalk/missing", 0, -ENOENT, nullptr},
        // Again, from the cached negative child: last and inside the name.
        {"/ktwalk/missing", 0, -ENOENT, nullptr},
        {"/ktwalk/missing/x", 0, -ENOENT, nullptr},
        {"/ktwalk/linktodir/.", 0, 0, sub},
        {"/ktwalk/file/x", 0, -ENOTDIR, nullptr},
        {"/ktwalk/file", walk_cached, 0, file},
        {"/ktwalk/sub/uncached", walk_cached, -EAGAIN, nullptr},
        {"/ktwalk/..", 0, 0, root_path().dentry},
        {"/ktwalk/sub/../..", 0, 0, root_path().dentry},
        {"/ktwalk/linktodir", walk_follow | walk_no_symlinks, -ELOOP, nullptr},
        {"/ktwalk", walk_mountpoint, 0, r},
        {"/ktwalk/\xe9t\xff\x80", walk_cached, 0, high},
        {"/ktwalk/\xe9t\xff\x80/", 0, -ENOTDIR, nullptr},
    };
    for (const row &c : rows) {
        path p = {};
        int err = kern_path(c.name, c.flags, &p);
        KT_EXPECT_EQ(err, c.err);
        if (!err) {
            KT_EXPECT_EQ(p.dentry, c.want);
            path_put(&p);
        }
    }
    // ".." at the walk's root stays there; beneath the start it may not leave.
    path p = {};
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "../..", 0, &p), 0);
    KT_EXPECT(p.dentry == r && p.mnt == m);
    path_put(&p);
    path start = {m, sub};
    path_get(&start);
    fs_set_pwd(&init_fs, &start);
    KT_EXPECT_EQ(kern_path("..", walk_beneath, &p), -EXDEV);
    KT_EXPECT_EQ(kern_path("/ktwalk", walk_beneath, &p), -EXDEV);
    KT_EXPECT_EQ(kern_path(".", walk_beneath, &p), 0);
    KT_EXPECT_EQ(p.dentry, sub);
    path_put(&p);
    path top = root_path();
    fs_set_pwd(&init_fs, &top);
    path_put(&start);

    KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    KT_EXPECT_EQ((int)d_count(sub), dir_count);
    // The cached-only walk asked the file system nothing.
    qstr q = QSTR_INIT("uncached", 8);
    q.hash = full_name_hash(sub, "uncached", 8);
    KT_EXPECT(d_lookup(sub, &q) == nullptr);
    umount(m);
    dput(sub);
    dput(file);
    dput(l2d);
    dput(abs);
    dput(high);
    dput(dir);
    flush_mounts();
}

// Each step across a mount lands on the top of the stack there, in the
// mounted tree; refusing to cross fails the walk, and a counted walk ends on
// the same place as the lock-free one.
KTEST(walk, crossings_land_on_the_top_mount_and_no_xdev_refuses_them)
{
    dentry *dir = root_dir("ktcross");
    path at = {root_path().mnt, dir};
    mount *lower = nullptr, *upper = nullptr, *inner = nullptr;
    KT_ASSERT_EQ(mount_on(at, &lower), 0);
    KT_ASSERT_EQ(mount_on(at, &upper), 0);
    dentry *low_f = ktest::testfs_child(lower->mnt_root, "f", S_IFREG | 0644);
    dentry *up_f = ktest::testfs_child(upper->mnt_root, "f", S_IFREG | 0644);
    dentry *sub = ktest::testfs_child(upper->mnt_root, "sub", S_IFDIR | 0755);
    KT_ASSERT_EQ(mount_on({upper, sub}, &inner), 0);
    dentry *in_g = ktest::testfs_child(inner->mnt_root, "g", S_IFREG | 0644);
    // A link whose text ends on the mountpoint: the crossing there puts the
    // link first.
    dentry *ls = make_link(upper->mnt_root, "ls", "sub");
    int upper_count = mount_count_read(upper), inner_count = mount_count_read(inner);

    struct row {
        const char *name;
        unsigned flags;
        int err;
        mount *mnt;
        dentry *want;
    } rows[] = {
        {"/ktcross", 0, 0, upper, upper->mnt_root},
        {"/ktcross/f", 0, 0, upper, up_f},
        {"/ktcross/sub", 0, 0, inner, inner->mnt_root},
        {"/ktcross/sub/g", 0, 0, inner, in_g},
        {"/ktcross/sub/", 0, 0, inner, inner->mnt_root},
        {"/ktcross/sub/g/", 0, -ENOTDIR, nullptr, nullptr},
        {"/ktcross/sub/../f", 0, 0, upper, up_f},
        {"/ktcross/f", walk_no_xdev, -EXDEV, nullptr, nullptr},
        {"/ktcross/sub/g", walk_no_xdev, -EXDEV, nullptr, nullptr},
        {"/ktcross/f", walk_cached, 0, upper, up_f},
        {"/ktcross/ls/g", 0, 0, inner, in_g},
        {"/ktcross/ls", walk_follow, 0, inner, inner->mnt_root},
        {"/ktcross/ls", 0, 0, upper, ls},
    };
    for (const row &c : rows) {
        path p = {};
        KT_EXPECT_EQ(kern_path(c.name, c.flags, &p), c.err);
        if (!c.err) {
            KT_EXPECT(p.mnt == c.mnt && p.dentry == c.want);
            path_put(&p);
        }
    }
    // From a given root inside the stack: the inner mount is crossed, and
    // the walk keeps no mount reference it did not hand out.
    path p = {};
    KT_EXPECT_EQ(vfs_path_lookup(upper->mnt_root, upper, "sub/g", 0, &p), 0);
    KT_EXPECT(p.mnt == inner && p.dentry == in_g);
    path_put(&p);
    KT_EXPECT_EQ(mount_count_read(upper), upper_count);
    KT_EXPECT_EQ(mount_count_read(inner), inner_count);
    umount(lower);
    dput(ls);
    dput(in_g);
    dput(sub);
    dput(up_f);
    dput(low_f);
    dput(dir);
    flush_mounts();
}

KTEST(walk, forty_chained_links_resolve_and_forty_one_loop)
{
    dentry *dir = root_dir("ktlinks");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    static char names[42][8];
    dentry *links[42] = {};
    dentry *target = ktest::testfs_child(r, "end", S_IFREG | 0644);
    // l0 -> end, l1 -> l0, ... l40 -> l39
    for (int i = 0; i <= 40; i++) {
        snprintf(names[i], sizeof(names[i]), "l%d", i);
        links[i] = make_link(r, names[i], i ? names[i - 1] : "end");
    }
    int mounts_before = mount_count_read(m);
    int target_count = (int)d_count(target);
    int link_count = (int)d_count(links[20]);
    path p = {};
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "l39", walk_follow, &p), 0);
    KT_EXPECT_EQ(p.dentry, target);
    if (p.dentry)
        path_put(&p);
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "l40", walk_follow, &p), -ELOOP);
    KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    KT_EXPECT_EQ((int)d_count(target), target_count);
    KT_EXPECT_EQ((int)d_count(links[20]), link_count);

    // Links inside links' bodies nest: n0 -> d, n1 -> n0/., ... n40 ->
    // n39/., so that "nK/f" holds K + 1 links at once. Past the two the
    // walk keeps in its state, the stack grows: 40 nested resolve, 41 loop.
    dentry *nd = ktest::testfs_child(r, "d", S_IFDIR | 0755);
    dentry *nf = ktest::testfs_child(nd, "f", S_IFREG | 0644);
    static char nnames[41][8], nbodies[41][12];
    dentry *nlinks[41] = {};
    for (int i = 0; i <= 40; i++) {
        snprintf(nnames[i], sizeof(nnames[i]), "n%d", i);
        if (i)
            snprintf(nbodies[i], sizeof(nbodies[i]), "n%d/.", i - 1);
        nlinks[i] = make_link(r, nnames[i], i ? nbodies[i] : "d");
    }
    const int dir_count = (int)d_count(nd), file_count = (int)d_count(nf);
    static const struct {
        const char *name;
        int err;
    } nested[] = {
        {"n1/f", 0}, {"n2/f", 0}, {"n3/f", 0}, {"n39/f", 0}, {"n40/f", -ELOOP},
    };
    for (const auto &c : nested) {
        p = {};
        KT_EXPECT_EQ(vfs_path_lookup(r, m, c.name, 0, &p), c.err);
        if (!c.err) {
            KT_EXPECT_EQ(p.dentry, nf);
            KT_EXPECT(p.mnt == m);
        }
        if (p.dentry)
            path_put(&p);
    }
    KT_EXPECT_EQ((int)d_count(nd), dir_count);
    KT_EXPECT_EQ((int)d_count(nf), file_count);
    KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    // A miss below the nested links (its negative child then pins the
    // directory, as every child does).
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "n3/missing", 0, &p), -ENOENT);
    KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    for (dentry *d : nlinks)
        dput(d);
    dput(nf);
    dput(nd);

    // An automount point counts as a link: 39 links and it resolve, 40 loop.
    dentry *am = d_alloc_name(r, "auto");
    d_set_d_op(am, &stay_dops);
    inode *ain = ktest::testfs_inode(r->d_sb, S_IFDIR | 0755);
    ain->i_flags |= IFL_AUTOMOUNT;
    d_add(am, ain);
    static char knames[40][8];
    dentry *klinks[40] = {};
    for (int i = 0; i < 40; i++) {
        snprintf(knames[i], sizeof(knames[i]), "k%d", i);
        klinks[i] = make_link(r, knames[i], i ? knames[i - 1] : "auto");
    }
    stay_calls = 0;
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "k38", walk_follow | walk_automount, &p), 0);
    KT_EXPECT_EQ(p.dentry, am);
    if (p.dentry)
        path_put(&p);
    KT_EXPECT_EQ(stay_calls, 1);
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "k39", walk_follow | walk_automount, &p), -ELOOP);
    KT_EXPECT_EQ(stay_calls, 1); // refused before the operation is asked
    KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    umount(m);
    for (dentry *d : klinks)
        dput(d);
    dput(am);
    for (dentry *d : links)
        dput(d);
    dput(target);
    dput(dir);
    flush_mounts();
}

namespace {

// Asks for the locked pass and notes what the lock-free one held.
int reval_calls;
unsigned reval_first_flags;
int reval_parent_count;
int echild_revalidate(dentry *d, unsigned flags)
{
    if (!reval_calls++) {
        reval_first_flags = flags;
        reval_parent_count = (int)d_count(d->d_parent);
    }
    return (flags & walk_rcu) ? -ECHILD : 1;
}
constexpr dentry_operations echild_dops = {.d_revalidate = echild_revalidate};

// Moves its directory's sequence on the first call, as a rename racing with
// the lock-free pass would.
int hash_calls;
int bumping_hash(const dentry *dir, qstr *)
{
    if (!hash_calls++)
        write_seqcount_invalidate(&const_cast<dentry *>(dir)->d_seq);
    return 0;
}
constexpr dentry_operations bumping_dops = {.d_hash = bumping_hash};

} // namespace

KTEST(walk, the_lock_free_pass_falls_back_when_asked_or_when_a_sequence_moved)
{
    dentry *dir = root_dir("ktrcu");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    dentry *f = d_alloc_name(r, "f");
    d_set_d_op(f, &echild_dops);
    d_add(f, ktest::testfs_inode(m->mnt_sb, S_IFREG | 0644));
    dentry *hd = d_alloc_name(r, "h");
    d_set_d_op(hd, &bumping_dops);
    d_add(hd, ktest::testfs_inode(m->mnt_sb, S_IFDIR | 0755));
    dentry *c = ktest::testfs_child(hd, "c", S_IFREG | 0644);
    int mounts_before = mount_count_read(m);
    int root_count = (int)d_count(r);
    int f_count = (int)d_count(f);

    path p = {};
    reval_calls = 0;
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "f", 0, &p), 0);
    KT_EXPECT_EQ(p.dentry, f);
    path_put(&p);
    KT_EXPECT_EQ(reval_calls, 2);
    KT_EXPECT(reval_first_flags & walk_rcu);
    KT_EXPECT_EQ(reval_parent_count, root_count);

    // Cached-only: the revalidation cannot be redone with references.
    reval_calls = 0;
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "f", walk_cached, &p), -EAGAIN);
    KT_EXPECT_EQ(reval_calls, 1);

    hash_calls = 0;
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "h/c", 0, &p), 0);
    KT_EXPECT_EQ(p.dentry, c);
    path_put(&p);
    KT_EXPECT_EQ(hash_calls, 2);
    // Unmoved, one pass suffices.
    KT_EXPECT_EQ(vfs_path_lookup(r, m, "h/c", 0, &p), 0);
    path_put(&p);
    KT_EXPECT_EQ(hash_calls, 3);

    KT_EXPECT_EQ(mount_count_read(m), mounts_before);
    KT_EXPECT_EQ((int)d_count(r), root_count);
    KT_EXPECT_EQ((int)d_count(f), f_count);
    umount(m);
    dput(c);
    dput(hd);
    dput(f);
    dput(dir);
    flush_mounts();
}

// The open walk's passes, from a name and below a given root: a lock-free
// pass that saw a sequence move is followed by a locked one, which opens
// the file; a stale revalidation, by a revalidating pass.
KTEST(walk, the_open_walk_takes_the_locked_and_the_revalidating_pass)
{
    static constexpr file_operations plain_fops = {};
    dentry *dir = root_dir("ktopenp");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    dentry *hd = d_alloc_name(r, "h");
    d_set_d_op(hd, &bumping_dops);
    d_add(hd, ktest::testfs_inode(m->mnt_sb, S_IFDIR | 0755));
    dentry *sub = ktest::testfs_child(hd, "d", S_IFDIR | 0755);
    dentry *c = ktest::testfs_child(sub, "c", S_IFREG | 0644);
    d_inode(c)->i_fop = &plain_fops;
    dentry *g = d_alloc_name(r, "g");
    d_set_d_op(g, &stale_dops);
    d_add(g, ktest::testfs_inode(m->mnt_sb, S_IFREG | 0644));
    // Under the bumping directory: the locked pass's stale answer still
    // gets the revalidating one.
    dentry *s = d_alloc_name(hd, "s");
    d_set_d_op(s, &stale_dops);
    d_add(s, ktest::testfs_inode(m->mnt_sb, S_IFREG | 0644));
    int root_count = (int)d_count(r);

    for (int below_root = 0; below_root < 2; below_root++) {
        hash_calls = 0;
        file *o = below_root ? file_open_root(r, m, "h/d/c", 0, 0) : filp_open("/ktopenp/h/d/c", 0, 0);
        KT_EXPECT_EQ(IS_ERR(o) ? PTR_ERR(o) : 0l, 0l);
        if (!IS_ERR(o)) {
            KT_EXPECT_EQ(o->f_location.dentry, c);
            KT_EXPECT_EQ(o->f_location.mnt, m);
            fput(o);
        }
        KT_EXPECT_EQ(hash_calls, 2);
        stale_calls = 0;
        o = below_root ? file_open_root(r, m, "g", 0, 0) : filp_open("/ktopenp/g", 0, 0);
        KT_EXPECT_EQ(PTR_ERR(o), (long)-ESTALE);
        KT_EXPECT_EQ(stale_calls, 2);
        hash_calls = 0;
        stale_calls = 0;
        o = below_root ? file_open_root(r, m, "h/s", 0, 0) : filp_open("/ktopenp/h/s", 0, 0);
        KT_EXPECT_EQ(PTR_ERR(o), (long)-ESTALE);
        KT_EXPECT_EQ(hash_calls, 3);
        KT_EXPECT_EQ(stale_calls, 2);
    }

    flush_delayed_fput();
    KT_EXPECT_EQ((int)d_count(r), root_count);
    umount(m);
    dput(s);
    dput(g);
    dput(c);
    dput(sub);
    dput(hd);
    dput(dir);
    flush_mounts();
}

// The open's last step on the same names twice: in a plain directory, where
// the lock-free pass takes its common step, and in the bumping one, whose
// walk the locked pass's general step finishes.
KTEST(walk, the_open_walks_last_step_lands_as_the_locked_pass_does)
{
    static constexpr file_operations plain_fops = {};
    dentry *dir = root_dir("ktolast");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    dentry *dirs[2] = {ktest::testfs_child(r, "p", S_IFDIR | 0755), d_alloc_name(r, "h")};
    d_set_d_op(dirs[1], &bumping_dops);
    d_add(dirs[1], ktest::testfs_inode(m->mnt_sb, S_IFDIR | 0755));
    dentry *files[2], *links[2];
    for (int i = 0; i < 2; i++) {
        files[i] = ktest::testfs_child(dirs[i], "file", S_IFREG | 0644);
        d_inode(files[i])->i_fop = &plain_fops;
        links[i] = make_link(dirs[i], "lf", "file");
    }

    struct row {
        const char *names[2];
        int flags;
        long err;
    } rows[] = {
        {{"/ktolast/p/file", "/ktolast/h/file"}, 0, 0},
        {{"/ktolast/p/lf", "/ktolast/h/lf"}, 0, 0},
        {{"/ktolast/p/lf", "/ktolast/h/lf"}, (int)open_nofollow, -ELOOP},
        // The second time from the cached negative child.
        {{"/ktolast/p/missing", "/ktolast/h/missing"}, 0, -ENOENT},
        {{"/ktolast/p/missing", "/ktolast/h/missing"}, 0, -ENOENT},
        {{"/ktolast/p/file/", "/ktolast/h/file/"}, 0, -ENOTDIR},
    };
    for (const row &c : rows) {
        for (int i = 0; i < 2; i++) {
            hash_calls = 0;
            file *o = filp_open(c.names[i], c.flags, 0);
            KT_EXPECT_EQ(IS_ERR(o) ? PTR_ERR(o) : 0l, c.err);
            if (!IS_ERR(o)) {
                KT_EXPECT_EQ(o->f_location.dentry, files[i]);
                KT_EXPECT_EQ(o->f_location.mnt, m);
                fput(o);
            }
            // The bumping directory's lock-free pass gave up at its first
            // hash: only a locked pass hashes again.
            if (i)
                KT_EXPECT(hash_calls >= 2);
        }
    }

    flush_delayed_fput();
    umount(m);
    for (int i = 0; i < 2; i++) {
        dput(links[i]);
        dput(files[i]);
        dput(dirs[i]);
    }
    dput(dir);
    flush_mounts();
}

// Steps with more of the name to come, over the same names twice: in a
// plain directory, where the lock-free pass steps onto a child directory in
// one test of its flags, and in the bumping one, whose names the locked
// pass walks. A link, a mount, a file or a missing name in the middle ends
// the same in both, through the plain walk and through the open's.
KTEST(walk, a_middle_step_lands_as_the_locked_pass_does)
{
    static constexpr file_operations plain_fops = {};
    dentry *dir = root_dir("ktomid");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *r = m->mnt_root;
    dentry *tops[2] = {ktest::testfs_child(r, "p", S_IFDIR | 0755), d_alloc_name(r, "h")};
    d_set_d_op(tops[1], &bumping_dops);
    d_add(tops[1], ktest::testfs_inode(m->mnt_sb, S_IFDIR | 0755));
    enum { F, FILE, G, NONE };
    struct tree {
        dentry *d, *ld, *mp, *got[3];
        mount *inner;
    } t[2];
    int counts[2][2];
    for (int i = 0; i < 2; i++) {
        t[i].d = ktest::testfs_child(tops[i], "d", S_IFDIR | 0755);
        t[i].got[F] = ktest::testfs_child(t[i].d, "f", S_IFREG | 0644);
        t[i].got[FILE] = ktest::testfs_child(tops[i], "file", S_IFREG | 0644);
        t[i].ld = make_link(tops[i], "ld", "d");
        t[i].mp = ktest::testfs_child(tops[i], "mp", S_IFDIR | 0755);
        KT_ASSERT_EQ(mount_on({m, t[i].mp}, &t[i].inner), 0);
        t[i].got[G] = ktest::testfs_child(t[i].inner->mnt_root, "g", S_IFREG | 0644);
        for (dentry *f : t[i].got)
            d_inode(f)->i_fop = &plain_fops;
        counts[i][0] = (int)d_count(t[i].d);
        counts[i][1] = mount_count_read(t[i].inner);
    }

    struct row {
        const char *rest;
        long err;
        int want;
    } rows[] = {
        {"d/f", 0, F},
        {"d/./f", 0, F},
        {"ld/f", 0, F},
        {"mp/g", 0, G},
        {"d/../file", 0, FILE},
        {"file/x", -ENOTDIR, NONE},
        {"file/./x", -ENOTDIR, NONE},
        {"ld/f/x", -ENOTDIR, NONE},
        // The second time from the cached negative child.
        {"missing/x", -ENOENT, NONE},
        {"missing/x", -ENOENT, NONE},
    };
    for (const row &c : rows) {
        for (int i = 0; i < 2; i++) {
            char name[48];
            snprintf(name, sizeof name, "/ktomid/%s/%s", i ? "h" : "p", c.rest);
            dentry *want = c.want == NONE ? nullptr : t[i].got[c.want];
            mount *want_mnt = c.want == G ? t[i].inner : m;
            hash_calls = 0;
            path p = {};
            KT_EXPECT_EQ((long)kern_path(name, 0, &p), c.err);
            if (!c.err) {
                KT_EXPECT(p.dentry == want && p.mnt == want_mnt);
                path_put(&p);
            }
            // The bumping directory's lock-free pass gave up at its first
            // hash: only a locked pass hashes again.
            if (i)
                KT_EXPECT(hash_calls >= 2);
            hash_calls = 0;
            file *o = filp_open(name, 0, 0);
            KT_EXPECT_EQ(IS_ERR(o) ? PTR_ERR(o) : 0l, c.err);
            if (!IS_ERR(o)) {
                KT_EXPECT(o->f_location.dentry == want && o->f_location.mnt == want_mnt);
                fput(o);
            }
            if (i)
                KT_EXPECT(hash_calls >= 2);
        }
    }

    flush_delayed_fput();
    for (int i = 0; i < 2; i++) {
        KT_EXPECT_EQ((int)d_count(t[i].d), counts[i][0]);
        KT_EXPECT_EQ(mount_count_read(t[i].inner), counts[i][1]);
    }
    umount(m);
    for (int i = 0; i < 2; i++) {
        for (dentry *f : t[i].got)
            dput(f);
        dput(t[i].mp);
        dput(t[i].ld);
        dput(t[i].d);
        dput(tops[i]);
    }
    dput(dir);
    flush_mounts();
}

KTEST(walk, a_stale_revalidation_gets_one_more_pass_and_long_names_stop_at_4095)
{
    dentry *dir = root_dir("ktstale");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *f = d_alloc_name(m->mnt_root, "f");
    d_set_d_op(f, &stale_dops);
    d_add(f, ktest::testfs_inode(m->mnt_sb, S_IFREG | 0644));
    stale_calls = 0;
    path p = {};
    KT_EXPECT_EQ(vfs_path_lookup(m->mnt_root, m, "f", 0, &p), -ESTALE);
    KT_EXPECT_EQ(stale_calls, 2);
    umount(m);
    dput(f);
    dput(dir);

    KT_SCRATCH(char, name, [4097]);
    memset(name, 'a', 4096);
    name[4096] = 0;
    for (int i = 1; i < 4096; i += 2)
        name[i] = '/';
    KT_EXPECT_EQ(kern_path(name, 0, &p), -ENAMETOOLONG);
    name[4095] = 0; // 4095 characters: accepted, then "a" is missing in the working directory
    KT_EXPECT_EQ(kern_path(name, 0, &p), -ENOENT);
    filename *fn = filename_from_kernel(name);
    KT_ASSERT(!IS_ERR(fn));
    KT_EXPECT(fn->name != fn->iname);
    KT_EXPECT_EQ(strlen(fn->name), 4095ul);
    filename_put(fn);
    name[4079] = 0;
    fn = filename_from_kernel(name);
    KT_EXPECT(fn->name == fn->iname);
    filename_put(fn);
    flush_mounts();
}

KTEST(paths, d_path_marks_deleted_names_and_getcwd_checks_room_and_reach)
{
    dentry *dir = root_dir("ktpath");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *a = ktest::testfs_child(m->mnt_root, "a", S_IFDIR | 0755);
    dentry *b = ktest::testfs_child(a, "b", S_IFREG | 0644);
    static char buf[64];
    path pb = {m, b};
    char *s = d_path(&pb, buf, sizeof(buf));
    KT_EXPECT_STREQ(s, "/ktpath/a/b");
    KT_EXPECT(IS_ERR(d_path(&pb, buf, 11))); // "/ktpath/a/b" needs 12 bytes
    KT_EXPECT_STREQ(d_path(&pb, buf, 12), "/ktpath/a/b");
    path top = root_path();
    KT_EXPECT_STREQ(d_path(&top, buf, sizeof(buf)), "/");

    d_drop(b);
    KT_EXPECT_STREQ(d_path(&pb, buf, sizeof(buf)), "/ktpath/a/b (deleted)");
    KT_EXPECT_STREQ(dentry_path_marked(b, buf, sizeof(buf)), "/a/b//deleted");
    KT_EXPECT_STREQ(dentry_path_raw(a, buf, sizeof(buf)), "/a");

    KT_EXPECT(IS_ERR(dynamic_dname(b, buf, sizeof(buf), "%064d", 1)));
    KT_EXPECT_STREQ(dynamic_dname(b, buf, sizeof(buf), "%063d", 1) + 62, "1");

    // getcwd: "/ktpath/a" and its NUL are 10 bytes.
    path pa = {m, a};
    fs_set_pwd(&init_fs, &pa);
    KT_EXPECT_EQ(getcwd_syscall(nullptr, 9), (long)-ERANGE);
    KT_EXPECT_EQ(getcwd_syscall(nullptr, 10), (long)-EFAULT); // fits, then the copy to a bad address
    // A root below the working directory's tree: "(unreachable)/ktpath/a".
    path old_root = init_fs.root;
    path_get(&old_root);
    path sub_root = {m, b};
    fs_set_root(&init_fs, &sub_root);
    KT_EXPECT_EQ(getcwd_syscall(nullptr, 22), (long)-ERANGE);
    KT_EXPECT_EQ(getcwd_syscall(nullptr, 23), (long)-EFAULT);
    fs_set_root(&init_fs, &old_root);
    path_put(&old_root);
    d_drop(a);
    KT_EXPECT_EQ(getcwd_syscall(nullptr, 64), (long)-ENOENT);
    fs_set_pwd(&init_fs, &top);

    umount(m);
    dput(b);
    dput(a);
    dput(dir);
    flush_mounts();
}

namespace {

// The mount call on a directory of the initial root, with kernel strings.
int sys_mount_at(dentry *dir, const char *dev, const char *type, unsigned long flags)
{
    path p = {root_path().mnt, dir};
    return mount_path_mount(dev, &p, type, flags, nullptr);
}

mount *mounted_on(dentry *dir)
{
    path p = {root_path().mnt, dir};
    mount *m = mount_find_child(&p);
    if (m)
        mntput(m); // the tree keeps it
    return m;
}

int sys_umount(mount *m, int flags)
{
    path p = {m, m->mnt_root};
    path_get(&p);
    return mount_path_umount(&p, flags);
}

} // namespace

KTEST(mountcalls, flag_words_dispatch_and_refusals_change_nothing)
{
    KT_ASSERT_EQ(register_filesystem(&mntfs_type), 0);
    dentry *dir = root_dir("ktcalls");
    // The old magic in the top half is ignored: this is a read-only new mount.
    KT_EXPECT_EQ(sys_mount_at(dir, "dev0", "ktestmnt", 0xC0ED0000ul | 0x1 | 0x400), 0);
    mount *m = mounted_on(dir);
    KT_ASSERT(m != nullptr);
    KT_EXPECT(m->mnt_flags & MNTF_READONLY);
    KT_EXPECT(m->mnt_flags & MNTF_NOATIME);
    KT_EXPECT(sb_rdonly(m->mnt_sb));
    KT_EXPECT_STREQ(m->mnt_devname, "dev0");

    // A remount without access-time flags keeps the mount's mode.
    path on = {m, m->mnt_root};
    KT_EXPECT_EQ(mount_path_mount(nullptr, &on, nullptr, 0x20, nullptr), 0);
    KT_EXPECT(m->mnt_flags & MNTF_NOATIME);
    KT_EXPECT(!(m->mnt_flags & MNTF_READONLY));
    KT_EXPECT(!sb_rdonly(m->mnt_sb));
    // Remount and bind together change only the mount's own flags.
    KT_EXPECT_EQ(mount_path_mount(nullptr, &on, nullptr, 0x20 | 0x1000 | 0x1, nullptr), 0);
    KT_EXPECT(m->mnt_flags & MNTF_READONLY);
    KT_EXPECT(!sb_rdonly(m->mnt_sb));
    KT_EXPECT(m->mnt_flags & MNTF_NOATIME);

    unsigned before = init_mnt_ns->mounts;
    u32 flags_before = m->mnt_flags;
    int count_before = mount_count_read(m);
    const u64 mand_seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(sys_mount_at(dir, "dev1", "ktestmnt", 0x40), -EPERM);
    printk(KERN_INFO "ktest: the warning has no line end; this ends its record\n");
    KT_EXPECT_EQ(ktest_log_count(mand_seq, "VFS: \"mand\" mount option not supported"), 1);
    KT_EXPECT_EQ(sys_mount_at(dir, "dev1", "ktestmnt", 0x80000000ul), -EINVAL);
    KT_EXPECT_EQ(sys_mount_at(dir, "dev1", "nosuchfs", 0), -ENODEV);
    KT_EXPECT_EQ(sys_mount_at(dir, "dev1", nullptr, 0), -EINVAL);
    KT_EXPECT_EQ(sys_mount_at(dir, nullptr, nullptr, 0x1000), -EINVAL); // a bind needs a source
    KT_EXPECT_EQ(mount_path_mount(nullptr, &on, nullptr, 0x20000 | 0x40000, nullptr), -EINVAL);
    KT_EXPECT_EQ(init_mnt_ns->mounts, before);
    KT_EXPECT_EQ(m->mnt_flags, flags_before);
    KT_EXPECT_EQ(mount_count_read(m), count_before);
    KT_EXPECT_EQ(umount2_syscall(nullptr, 0x10), -EINVAL); // refused before the lookup

    // Expiry: the first request marks, the second unmounts.
    KT_EXPECT_EQ(sys_umount(m, 0x4), -EAGAIN);
    KT_EXPECT(m->mnt_parent == root_path().mnt); // looking it up would count as a use
    KT_EXPECT_EQ(sys_umount(m, 0x4), 0);
    KT_EXPECT(mounted_on(dir) == nullptr);
    KT_EXPECT_EQ(init_mnt_ns->mounts, before - 1);
    flush_mounts();

    // Unmounting one's own root without detach remounts it read-only.
    KT_EXPECT_EQ(sys_mount_at(dir, "dev2", "ktestmnt", 0), 0);
    m = mounted_on(dir);
    KT_ASSERT(m != nullptr);
    path old_root = init_fs.root;
    path_get(&old_root);
    path new_root = {m, m->mnt_root};
    fs_set_root(&init_fs, &new_root);
    KT_EXPECT_EQ(sys_umount(m, 0), 0);
    fs_set_root(&init_fs, &old_root);
    path_put(&old_root);
    KT_EXPECT(mounted_on(dir) == m);
    KT_EXPECT(sb_rdonly(m->mnt_sb));
    KT_EXPECT_EQ(sys_umount(m, 0x2), 0);
    KT_EXPECT(mounted_on(dir) == nullptr);
    dput(dir);
    flush_mounts();
    KT_EXPECT_EQ(unregister_filesystem(&mntfs_type), 0);
}

namespace {

struct listing {
    dir_context ctx;
    char names[8][8];
    int n;
};

bool collect(dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
{
    listing *l = container_of(ctx, listing, ctx);
    if (l->n >= 8 || len >= 8)
        return false;
    memcpy(l->names[l->n], name, (size_t)len);
    l->names[l->n][len] = 0;
    l->n++;
    return true;
}

} // namespace

KTEST(libfs, a_simple_directory_lists_newest_first_and_seeks_by_position)
{
    dentry *root = ktest::testfs_mount();
    KT_ASSERT(root != nullptr);
    dentry *a = ktest::testfs_child(root, "a", S_IFREG | 0644);
    dentry *b = ktest::testfs_child(root, "b", S_IFREG | 0644);
    dentry *c = ktest::testfs_child(root, "c", S_IFREG | 0644);
    dentry *neg = d_alloc_name(root, "negative");
    d_add(neg, nullptr);
    static file f;
    f = {};
    f.f_location = {nullptr, root};
    KT_ASSERT_EQ(dcache_dir_open(d_inode(root), &f), 0);

    static listing l;
    l = {};
    l.ctx.actor = collect;
    KT_EXPECT_EQ(dcache_readdir(&f, &l.ctx), 0);
    KT_EXPECT_EQ(l.n, 5);
    const char *want[] = {".", "..", "c", "b", "a"};
    for (int i = 0; i < 5 && i < l.n; i++)
        KT_EXPECT_STREQ(l.names[i], want[i]);
    KT_EXPECT_EQ(l.ctx.pos, (loff_t)5);

    KT_EXPECT_EQ(dcache_dir_lseek(&f, 3, 0), (loff_t)3);
    l = {};
    l.ctx.actor = collect;
    l.ctx.pos = f.f_offset;
    KT_EXPECT_EQ(dcache_readdir(&f, &l.ctx), 0);
    KT_EXPECT_EQ(l.n, 2);
    KT_EXPECT_STREQ(l.names[0], "b");
    KT_EXPECT_STREQ(l.names[1], "a");
    KT_EXPECT_EQ(dcache_dir_lseek(&f, -1, 0), (loff_t)-EINVAL);
    KT_EXPECT_EQ(dcache_dir_lseek(&f, 1, 2), (loff_t)-EINVAL);

    KT_EXPECT_EQ(simple_empty(root), 0);
    KT_EXPECT_EQ(dcache_dir_close(d_inode(root), &f), 0);
    dput(neg);
    dput(a);
    dput(b);
    dput(c);
    ktest::testfs_umount(root);
    ktest::rcu_flush();
}

namespace {

int sync_fails(super_block *, int) { return -EIO; }
constexpr super_ops failing_sync_sops = {.evict_inode = ktest::testfs_evict, .sync_fs = sync_fails};
int reconf_fails(fs_context *) { return -EIO; }
constexpr fs_context_ops failing_reconf_ops = {.reconfigure = reconf_fails};

} // namespace

KTEST(supers, freeze_and_thaw_levels_and_a_forced_read_only_reconfigure)
{
    dentry *root = ktest::testfs_mount();
    KT_ASSERT(root != nullptr);
    super_block *sb = root->d_sb;
    int active = atomic_read(&sb->s_active);
    KT_EXPECT_EQ(thaw_super(sb), -EINVAL);
    KT_EXPECT_EQ(freeze_super(sb), 0);
    KT_EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    KT_EXPECT_EQ(atomic_read(&sb->s_active), active + 1);
    KT_EXPECT_EQ(freeze_super(sb), -EBUSY);
    KT_EXPECT_EQ(atomic_read(&sb->s_active), active + 1);
    KT_EXPECT_EQ(thaw_super(sb), 0);
    KT_EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    KT_EXPECT_EQ(atomic_read(&sb->s_active), active);

    // A failing sync: back to unfrozen, nothing held, the count as before.
    const super_ops *saved = sb->s_op;
    sb->s_op = &failing_sync_sops;
    KT_EXPECT_EQ(freeze_super(sb), -EIO);
    sb->s_op = saved;
    KT_EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    KT_EXPECT_EQ(atomic_read(&sb->s_active), active);
    KT_EXPECT(down_write_trylock(&sb->s_umount));
    up_write(&sb->s_umount);
    sb_start_write(sb); // the write section is free again
    sb_end_write(sb);

    // Not born: refused, nothing frozen and no reference kept.
    sb->s_flags &= ~SB_BORN;
    KT_EXPECT_EQ(freeze_super(sb), -EBUSY);
    KT_EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    KT_EXPECT_EQ(atomic_read(&sb->s_active), active);
    sb->s_flags |= SB_BORN;

    fs_context fc = {};
    fc.root = root;
    fc.ops = &failing_reconf_ops;
    fc.sb_flags = SB_RDONLY;
    fc.sb_flags_mask = SB_RDONLY | 0x8;
    down_write(&sb->s_umount);
    KT_EXPECT_EQ(super_reconfigure(&fc), -EINVAL);
    fc.sb_flags_mask = SB_RDONLY;
    KT_EXPECT_EQ(super_reconfigure(&fc), -EIO);
    KT_EXPECT(!sb_rdonly(sb));
    u64 seq = log_ring_next_seq(log_ring_current);
    fc.sb_flags = SB_RDONLY | SB_FORCE;
    KT_EXPECT_EQ(super_reconfigure(&fc), 0);
    KT_EXPECT(sb_rdonly(sb));
    KT_EXPECT_EQ(sb->s_readonly_remount, 0);
    up_write(&sb->s_umount);
    KT_EXPECT(log_ring_next_seq(log_ring_current) > seq);
    ktest::testfs_umount(root);
    ktest::rcu_flush();
}

KTEST(paths, seq_path_printers_escape_and_skip_paths_outside_the_root)
{
    dentry *dir = root_dir("ktseq");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *sp = ktest::testfs_child(m->mnt_root, "a b", S_IFREG | 0644);
    static char buf[64];
    seq_file sf;
    sf.buf = buf;
    sf.size = sizeof(buf);
    sf.count = 0;
    path p = {m, sp};
    KT_EXPECT_EQ(seq_path(&sf, &p, " \t\n\\"), 13);
    KT_EXPECT_EQ(sf.count, 13ul);
    KT_EXPECT(!memcmp(buf, "/ktseq/a\\040b", 13));
    sf.count = 0;
    KT_EXPECT_EQ(seq_dentry(&sf, sp, " "), 7);
    KT_EXPECT(!memcmp(buf, "/a\\040b", 7));
    sf.count = 0;
    path root = {m, m->mnt_root};
    path top = root_path();
    KT_EXPECT_EQ(seq_path_under_root(&sf, &top, &root, " "), 1);
    KT_EXPECT_EQ(sf.count, 0ul);
    KT_EXPECT_EQ(seq_path_under_root(&sf, &p, &root, " "), 0);
    KT_EXPECT(!memcmp(buf, "/a\\040b", 7));
    sf.count = 0;
    sf.size = 8; // "/ktseq/a\040b" does not fit: overflow
    KT_EXPECT_EQ(seq_path(&sf, &p, " "), -1);
    KT_EXPECT_EQ(sf.count, sf.size);
    umount(m);
    dput(sp);
    dput(dir);
    flush_mounts();
}

// Guest instructions per call under -icount shift=0.
KTEST(walk, bench_kern_path_of_a_cached_path_and_write_access)
{
    constexpr unsigned N = 64;
    dentry *dir = root_dir("ktbench");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *a = ktest::testfs_child(m->mnt_root, "alpha", S_IFDIR | 0755);
    dentry *b = ktest::testfs_child(a, "bravo", S_IFREG | 0644);
    static path got[N];
    KT_ASSERT_EQ(kern_path("/ktbench/alpha/bravo", 0, &got[0]), 0);
    path_put(&got[0]);
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        (void)kern_path("/ktbench/alpha/bravo", 0, &got[i]);
    unsigned long walk_ticks = ktest::tb() - t0;
    for (unsigned i = 0; i < N; i++) {
        KT_EXPECT(got[i].dentry == b && got[i].mnt == m);
        path_put(&got[i]);
    }
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        if (!mnt_want_write(m))
            mnt_drop_write(m);
    }
    unsigned long write_ticks = ktest::tb() - t0;
    KT_EXPECT_EQ(m->mnt_writers, 0);
    printk("bench: vfs kern_path of a cached three-component path %lu instructions\n",
           ktest::per_op(walk_ticks, N));
    printk("bench: vfs mnt_want_write+mnt_drop_write %lu instructions\n", ktest::per_op(write_ticks, N));
    umount(m);
    dput(b);
    dput(a);
    dput(dir);
    flush_mounts();
}

KTEST(utimes, markers_ranges_and_descriptor_rules)
{
    dentry *dir = root_dir("ktutime");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *f = ktest::testfs_child(m->mnt_root, "f", S_IFREG | 0644);
    inode *in = d_inode(f);
    ktest_user_page u;
    char *missing = u.user(0), *name = u.user(64);
    auto *ts = reinterpret_cast<old_timespec32 *>(u.user(256));
    auto *tv = reinterpret_cast<old_timeval32 *>(u.user(512));
    auto *ts64 = reinterpret_cast<kernel_timespec *>(u.user(768));
    auto *ub = reinterpret_cast<old_utimbuf32 *>(u.user(1024));
    KT_ASSERT_EQ(_copy_to_user(missing, "/ktutime/missing", 17), 0ul);
    KT_ASSERT_EQ(_copy_to_user(name, "/ktutime/f", 11), 0ul);
    auto put_ts = [&](s32 s0, s32 n0, s32 s1, s32 n1) {
        old_timespec32 t[2] = {{s0, n0}, {s1, n1}};
        return _copy_to_user(ts, t, sizeof(t));
    };
    auto put_tv = [&](s32 s0, s32 u0, s32 s1, s32 u1) {
        old_timeval32 t[2] = {{s0, u0}, {s1, u1}};
        return _copy_to_user(tv, t, sizeof(t));
    };

    // Both omitted: nothing to do, the name is not even looked up.
    KT_ASSERT_EQ(put_ts(1, (s32)UTIME_OMIT, 2, (s32)UTIME_OMIT), 0ul);
    KT_EXPECT_EQ(utimensat_syscall(AT_FDCWD, missing, ts, 0), 0l);
    KT_EXPECT_EQ(utimensat_syscall(AT_FDCWD, missing, nullptr, 0), (long)-ENOENT);

    // A set access time, the modification time left alone.
    in->i_mtime = timespec64{77, 0};
    KT_ASSERT_EQ(put_ts(1000, 5, 2000, (s32)UTIME_OMIT), 0ul);
    KT_EXPECT_EQ(utimensat_syscall(AT_FDCWD, name, ts, 0), 0l);
    KT_EXPECT_EQ(in->i_atime.tv_sec, 1000);
    KT_EXPECT_EQ(in->i_atime.tv_nsec, 5);
    KT_EXPECT_EQ(in->i_mtime.tv_sec, 77);

    // Two now markers are a plain touch.
    KT_ASSERT_EQ(put_ts(0, (s32)UTIME_NOW, 0, (s32)UTIME_NOW), 0ul);
    KT_EXPECT_EQ(utimensat_syscall(AT_FDCWD, name, ts, 0), 0l);
    KT_EXPECT(in->i_mtime.tv_sec != 77 && in->i_atime.tv_sec != 1000);

    // 64-bit seconds and sign-extended 32-bit ones.
    kernel_timespec t64[2] = {{0x123456789ll, 0}, {-5, 7}};
    KT_ASSERT_EQ(_copy_to_user(ts64, t64, sizeof(t64)), 0ul);
    KT_EXPECT_EQ(utimensat_time64_syscall(AT_FDCWD, name, ts64, 0), 0l);
    KT_EXPECT_EQ(in->i_atime.tv_sec, 0x123456789ll);
    KT_EXPECT_EQ(in->i_mtime.tv_sec, -5);
    KT_EXPECT_EQ(in->i_mtime.tv_nsec, 7);
    old_utimbuf32 b = {-1, 3};
    KT_ASSERT_EQ(_copy_to_user(ub, &b, sizeof(b)), 0ul);
    KT_EXPECT_EQ(utime_syscall(name, ub), 0l);
    KT_EXPECT_EQ(in->i_atime.tv_sec, -1);
    KT_EXPECT_EQ(in->i_mtime.tv_sec, 3);
    KT_ASSERT_EQ(put_tv(10, 999999, 20, 1), 0ul);
    KT_EXPECT_EQ(utimes_syscall(name, tv), 0l);
    KT_EXPECT_EQ(in->i_atime.tv_nsec, 999999000);
    KT_EXPECT_EQ(in->i_mtime.tv_sec, 20);

    timespec64 before = in->i_mtime;
    struct {
        long got;
        long want;
    } refusals[] = {
        {(put_ts(1, 1000000000, 2, 0), utimensat_syscall(AT_FDCWD, name, ts, 0)), -EINVAL},
        {(put_ts(1, 0, 2, -1), utimensat_syscall(AT_FDCWD, name, ts, 0)), -EINVAL},
        {(put_tv(1, 1000000, 2, 0), futimesat_syscall(AT_FDCWD, name, tv)), -EINVAL},
        {(put_tv(1, 0, 2, -1), futimesat_syscall(AT_FDCWD, name, tv)), -EINVAL},
        {utimensat_syscall(AT_FDCWD, name, nullptr, 0x1), -EINVAL},
        {utimensat_syscall(3, nullptr, nullptr, AT_SYMLINK_NOFOLLOW), -EINVAL},
        {utimensat_syscall(3, nullptr, nullptr, 0), -EBADF},
        {utimensat_syscall(AT_FDCWD, name, reinterpret_cast<old_timespec32 *>(u.user(4096)), 0), -EFAULT},
    };
    for (const auto &r : refusals)
        KT_EXPECT_EQ(r.got, r.want);
    KT_EXPECT_EQ(in->i_mtime.tv_sec, before.tv_sec);
    KT_EXPECT_EQ(m->mnt_writers, 0);

    umount(m);
    dput(f);
    dput(dir);
    flush_mounts();
}

// Access times on reads: which flags keep the time, and the relative rule
// (no update while the access time is newer than both others and under a
// day old). Modification times on writes go under the freeze protection.
KTEST(utimes, read_and_write_time_updates_follow_the_flags)
{
    dentry *dir = root_dir("ktatime");
    mount *m = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &m), 0);
    dentry *d = ktest::testfs_child(m->mnt_root, "f", S_IFREG | 0644);
    inode *in = d_inode(d);
    const path p = {m, d};
    const u32 saved_mnt = m->mnt_flags;
    const s64 now = current_time(in).tv_sec;
    constexpr s64 day = 24 * 60 * 60;
    struct {
        u32 mnt_flags;
        u32 inode_flags;
        s64 atime, mtime; // ctime follows mtime
        bool needed, updated;
    } cases[] = {
        {0, 0, now - 10, now - 20, true, true},                        // strict: every read
        {MNTF_RELATIME, 0, now - 20, now - 10, true, true},            // modified since the last read
        {MNTF_RELATIME, 0, now - 10, now - 10, true, true},            // equal counts as not newer
        {MNTF_RELATIME, 0, now - 10, now - 20, false, false},          // newer and recent
        {MNTF_RELATIME, 0, now - 2 * day, now - 3 * day, true, true},  // a day old
        {MNTF_NOATIME, 0, now - 20, now - 10, false, false},
        {MNTF_READONLY, 0, now - 20, now - 10, true, false}, // the write access is refused
        {0, IFL_NOATIME, now - 20, now - 10, false, false},
    };
    for (const auto &c : cases) {
        m->mnt_flags = (saved_mnt & ~(MNTF_ATIME_MASK | MNTF_READONLY)) | c.mnt_flags;
        in->i_flags = (in->i_flags & ~IFL_NOATIME) | c.inode_flags;
        in->i_atime = timespec64{c.atime, 0};
        in->i_mtime = in->i_ctime = timespec64{c.mtime, 0};
        KT_EXPECT_EQ(atime_needs_update(&p, in), c.needed);
        touch_atime(&p);
        KT_EXPECT_EQ(in->i_atime.tv_sec != c.atime, c.updated);
        KT_EXPECT_EQ(in->i_mtime.tv_sec, c.mtime);
    }
    m->mnt_flags = saved_mnt;
    in->i_flags &= ~IFL_NOATIME;

    static constexpr file_operations plain_fops = {};
    in->i_fop = &plain_fops; // the test files have no open of their own
    constexpr u32 read_write = 02;
    file *f = dentry_open(&p, read_write, current_cred());
    KT_ASSERT_EQ(PTR_ERR_OR_ZERO(f), 0l);
    super_block *sb = in->i_sb;
    in->i_mtime = in->i_ctime = timespec64{5, 0};
    KT_ASSERT_EQ(freeze_super(sb), 0);
    file_update_time_unfrozen(f); // frozen: the times stay
    KT_EXPECT_EQ(in->i_mtime.tv_sec, 5);
    KT_EXPECT_EQ(thaw_super(sb), 0);
    in->i_flags |= IFL_NOCMTIME;
    file_update_time_unfrozen(f);
    KT_EXPECT_EQ(in->i_mtime.tv_sec, 5);
    in->i_flags &= ~IFL_NOCMTIME;
    file_update_time_unfrozen(f);
    KT_EXPECT(in->i_mtime.tv_sec >= now && in->i_ctime.tv_sec >= now);
    // The plain update and the one inside the freeze trylock find the same
    // changes from the same times; a time that changes takes each past its
    // one-test return.
    static int (*const updates[])(file *) = {
        [](file *g) {
            file_update_time_unfrozen(g);
            return 0;
        },
        file_update_time,
    };
    for (auto update : updates) {
        in->i_flags |= IFL_NOCMTIME;
        in->i_mtime = in->i_ctime = timespec64{5, 0};
        KT_EXPECT_EQ(update(f), 0);
        KT_EXPECT_EQ(in->i_mtime.tv_sec, 5);
        in->i_flags &= ~IFL_NOCMTIME;
        // One word of one time off the clock's, the other time current: the
        // write stores the clock's time there (a tick between only moves it).
        struct {
            bool ctime;
            u64 sec_flip;
            u32 nsec_flip;
        } words[] = {
            {false, 1ull << 32, 0}, {false, 1u << 30, 0}, {false, 0, 1u << 30},
            {true, 1ull << 32, 0},  {true, 1u << 30, 0},  {true, 0, 1u << 30},
        };
        for (const auto &c : words) {
            const timespec64 t = current_time(in);
            const timespec64 off = {(s64)((u64)t.tv_sec ^ c.sec_flip), (s32)((u32)t.tv_nsec ^ c.nsec_flip)};
            in->i_mtime = c.ctime ? t : off;
            in->i_ctime = c.ctime ? off : t;
            KT_EXPECT_EQ(update(f), 0);
            const timespec64 &got = c.ctime ? in->i_ctime : in->i_mtime;
            KT_EXPECT(got.tv_sec != off.tv_sec || got.tv_nsec != off.tv_nsec);
            KT_EXPECT(got.tv_sec >= t.tv_sec);
        }
        // Both times current on a file system counting versions: an asked-for
        // version still moves.
        const u32 saved_sb = sb->s_flags;
        sb->s_flags |= SB_I_VERSION;
        const timespec64 t = current_time(in);
        in->i_mtime = in->i_ctime = t;
        atomic64_set(&in->i_version, 7);
        KT_EXPECT_EQ(update(f), 0);
        KT_EXPECT_EQ(atomic64_read(&in->i_version), 8ll);
        sb->s_flags = saved_sb;
        // Times equal to the clock's own but past the file system's limit: the
        // stamp is the clamped time, so both updates store it.
        {
            timespec64 raw;
            ktime_get_coarse_real_ts64(&raw);
            const s64 saved_max = sb->s_time_max;
            sb->s_time_max = raw.tv_sec - 1;
            m->mnt_flags = saved_mnt & ~(MNTF_ATIME_MASK | MNTF_READONLY); // strict
            in->i_atime = in->i_mtime = in->i_ctime = raw;
            touch_atime(&p);
            KT_EXPECT_EQ(update(f), 0);
            const inode_time *const stamps[] = {&in->i_atime, &in->i_mtime, &in->i_ctime};
            for (const inode_time *got : stamps) {
                KT_EXPECT_EQ(got->tv_sec, raw.tv_sec - 1);
                KT_EXPECT_EQ(got->tv_nsec, 0);
            }
            sb->s_time_max = saved_max;
            m->mnt_flags = saved_mnt;
        }
    }
    KT_EXPECT_EQ(write_section_count(sb), 0); // the protection was let go
    KT_EXPECT_EQ(m->mnt_writers, 1);          // the open file's own
    fput(f);
    flush_delayed_fput();
    KT_EXPECT_EQ(m->mnt_writers, 0);

    umount(m);
    dput(d);
    dput(dir);
    flush_mounts();
}

namespace {

int time32_fill(super_block *sb, fs_context *fc)
{
    int err = ktest::testfs_fill(sb, fc);
    sb->s_time_max = 0x30000000; // 1995: within 30 years of any clock reading
    return err;
}
int time32_get_tree(fs_context *fc) { return get_tree_nodev(fc, time32_fill); }
constexpr fs_context_ops time32_ops = {.get_tree = time32_get_tree};
int time32_init(fs_context *fc)
{
    fc->ops = &time32_ops;
    return 0;
}
constinit fs_type time32_type = {.name = "kt32time", .init_fs_context = time32_init, .kill_sb = kill_anon_super};

} // namespace

KTEST(mountcalls, writable_mounts_of_short_lived_time_stamps_warn)
{
    KT_ASSERT_EQ(register_filesystem(&time32_type), 0);
    dentry *dir = root_dir("ktwarn");
    const char *mounted = "kt32time filesystem being mounted at /ktwarn supports timestamps until 1995 (0x30000000)";
    const char *remounted = "kt32time filesystem being remounted at /ktwarn supports timestamps until 1995 (0x30000000)";
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(sys_mount_at(dir, "t", "kt32time", 0x1), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "kt32time filesystem being"), 0);
    mount *m = mounted_on(dir);
    KT_ASSERT(m != nullptr);
    path on = {m, m->mnt_root};
    KT_EXPECT_EQ(mount_path_mount(nullptr, &on, nullptr, 0x20, nullptr), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, remounted), 1);
    KT_EXPECT_EQ(sys_umount(m, 0), 0);
    flush_mounts();

    seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(sys_mount_at(dir, "t", "kt32time", 0), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, mounted), 1);
    m = mounted_on(dir);
    KT_ASSERT(m != nullptr);
    KT_EXPECT_EQ(sys_umount(m, 0), 0);
    flush_mounts();
    dput(dir);
    KT_EXPECT_EQ(unregister_filesystem(&time32_type), 0);
}

KTEST(paths, replacing_a_root_moves_every_matching_working_directory_and_its_references)
{
    dentry *a = root_dir("ktrepa");
    dentry *b = root_dir("ktrepb");
    path pa = {root_path().mnt, a}, pb = {root_path().mnt, b};
    fs_set_pwd(&init_fs, &pa);
    unsigned ca = d_count(a), cb = d_count(b);
    path root_before = init_fs.root;
    fs_replace_refs(&pa, &pb);
    KT_EXPECT(path_equal(&init_fs.pwd, &pb));
    KT_EXPECT(path_equal(&init_fs.root, &root_before));
    KT_EXPECT_EQ(d_count(a), ca - 1);
    KT_EXPECT_EQ(d_count(b), cb + 1);
    path top = root_path();
    fs_set_pwd(&init_fs, &top);
    KT_EXPECT_EQ(d_count(b), cb);
    dput(a);
    dput(b);
}

KTEST(mounts, a_mount_in_a_foreign_owned_name_space_must_not_reveal_more_than_a_visible_one)
{
    mnt_ns *ns = current_mnt_ns();
    super_block *sb = ns->root->mnt_sb;
    user_namespace *owner = ns->user_ns;
    u32 saved_iflags = sb->s_iflags, saved_flags = sb->s_flags;
    static user_namespace foreign;
    u32 flags = 0;
    KT_EXPECT(!mount_reveals_hidden(sb, &flags)); // initial owner
    ns->user_ns = &foreign;
    sb->s_iflags &= ~SB_I_USERNS_VISIBLE;
    KT_EXPECT(!mount_reveals_hidden(sb, &flags)); // not a visible kind
    sb->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
    // The root mount shows the whole file system.
    KT_EXPECT(!mount_reveals_hidden(sb, &flags));
    KT_EXPECT_EQ(flags & (MNTF_LOCK_READONLY | MNTF_LOCK_ATIME), 0u);
    // Read-only there: only a read-only mount may follow, and it stays locked so.
    sb->s_flags |= SB_RDONLY;
    flags = 0;
    KT_EXPECT(mount_reveals_hidden(sb, &flags));
    flags = MNTF_READONLY;
    KT_EXPECT(!mount_reveals_hidden(sb, &flags));
    KT_EXPECT_EQ(flags, MNTF_READONLY | MNTF_LOCK_READONLY);
    // Another file system type has no visible mount at all.
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (root) {
        super_block *other = root->d_sb;
        other->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
        flags = MNTF_READONLY;
        KT_EXPECT(mount_reveals_hidden(other, &flags));
        ktest::testfs_umount(root);
    }
    sb->s_flags = saved_flags;
    sb->s_iflags = saved_iflags;
    ns->user_ns = owner;
}

namespace {

constexpr unsigned long BENCH_MS_BIND = 0x1000, BENCH_MS_SHARED = 0x100000;

// A directory below a mount's root, for mounting on.
path dir_below(mount *m, const char *name)
{
    return {m, ktest::testfs_child(m->mnt_root, name, S_IFDIR | 0755)};
}

// A mount made shared, then bound twice: a peer group of three.
bool shared_with_two_peers(const char *first, const path &second, const path &third)
{
    path p;
    if (kern_path(first, 0, &p))
        return false;
    int err = mount_path_mount(nullptr, &p, nullptr, BENCH_MS_SHARED, nullptr);
    path_put(&p);
    return !err && !mount_path_mount(first, &second, nullptr, BENCH_MS_BIND, nullptr) &&
           !mount_path_mount(first, &third, nullptr, BENCH_MS_BIND, nullptr);
}

} // namespace

// Guest instructions of binding a shared mount that has two peers onto a
// directory of another shared mount with two peers (so the bind is copied
// twice), whole through the mount call's bind branch and then stage by
// stage: the source walk, the mount-point lock, the clone, the graft with
// its propagation, the unlock.
KTEST(mounts, bench_bind_of_a_shared_mount_with_two_peers_by_stage)
{
    constexpr unsigned N = 8;
    dentry *dir = root_dir("ktbind");
    mount *top = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &top), 0);
    path sdir[3], ddir[3];
    const char *names[] = {"s0", "s1", "s2", "d0", "d1", "d2"};
    for (int i = 0; i < 3; i++) {
        sdir[i] = dir_below(top, names[i]);
        ddir[i] = dir_below(top, names[3 + i]);
    }
    mount *src = nullptr, *dst = nullptr;
    KT_ASSERT_EQ(mount_on(sdir[0], &src), 0);
    KT_ASSERT_EQ(mount_on(ddir[0], &dst), 0);
    KT_ASSERT(shared_with_two_peers("/ktbind/s0", sdir[1], sdir[2]));
    KT_ASSERT(shared_with_two_peers("/ktbind/d0", ddir[1], ddir[2]));
    dentry *target = ktest::testfs_child(dst->mnt_root, "t", S_IFDIR | 0755);
    path where = {dst, target};
    const int peers_before = current_mnt_ns()->mounts;

    unsigned long whole = 0, walk = 0, lock = 0, clone = 0, graft = 0, unlock = 0;
    bool all_ok = true;
    for (unsigned i = 0; i < N; i++) {
        unsigned long t0 = ktest::tb();
        int err = mount_path_mount("/ktbind/s0", &where, nullptr, BENCH_MS_BIND, nullptr);
        whole += ktest::tb() - t0;
        mount *m = mount_hash_find(dst, target);
        all_ok &= !err && m && current_mnt_ns()->mounts == (unsigned)peers_before + 3;
        if (m)
            umount(m, UT_SYNC | UT_PROPAGATE);
        all_ok &= current_mnt_ns()->mounts == (unsigned)peers_before;

        // The same steps one by one.
        path old_path, at = where;
        t0 = ktest::tb();
        err = kern_path("/ktbind/s0", walk_follow | walk_automount, &old_path);
        unsigned long t1 = ktest::tb();
        path_get(&at);
        mountpoint_rec *mp = mountpoint_lock(&at);
        unsigned long t2 = ktest::tb();
        m = mount_loopback_clone(&old_path, false);
        unsigned long t3 = ktest::tb();
        err |= mount_graft(m, at.mnt, mp);
        unsigned long t4 = ktest::tb();
        mountpoint_unlock(mp);
        unsigned long t5 = ktest::tb();
        walk += t1 - t0;
        lock += t2 - t1;
        clone += t3 - t2;
        graft += t4 - t3;
        unlock += t5 - t4;
        path_put(&at);
        path_put(&old_path);
        all_ok &= !err && current_mnt_ns()->mounts == (unsigned)peers_before + 3;
        umount(m, UT_SYNC | UT_PROPAGATE);
    }
    KT_EXPECT(all_ok);
    // Every peer of the destination got its copy, and every copy went again.
    KT_EXPECT_EQ(current_mnt_ns()->mounts, (unsigned)peers_before);
    printk("bench: mounts bind of a shared mount with two peers %lu instructions: walk %lu, lock %lu, "
           "clone %lu, graft and propagation %lu, unlock %lu\n",
           ktest::per_op(whole, N), ktest::per_op(walk, N), ktest::per_op(lock, N), ktest::per_op(clone, N),
           ktest::per_op(graft, N), ktest::per_op(unlock, N));
    dput(target);
    umount(top, UT_SYNC | UT_PROPAGATE);
    for (int i = 0; i < 3; i++) {
        dput(sdir[i].dentry);
        dput(ddir[i].dentry);
    }
    dput(dir);
    flush_mounts();
}

// Guest instructions of reading this thread's mountinfo whole (open, reads
// to the end, release) with 20 mounts in the name space.
KTEST(mounts, bench_reading_mountinfo_with_twenty_mounts)
{
    constexpr unsigned N = 4, MOUNTS = 20;
    mnt_ns *ns = current_mnt_ns();
    dentry *dir = root_dir("ktinfo");
    mount *top = nullptr;
    KT_ASSERT_EQ(mount_on({root_path().mnt, dir}, &top), 0);
    static path below[MOUNTS];
    unsigned made = 0;
    char name[8];
    while (ns->mounts < MOUNTS && made < MOUNTS) {
        snprintf(name, sizeof name, "m%u", made);
        below[made] = dir_below(top, name);
        if (mount_on(below[made], nullptr))
            break;
        made++;
    }
    KT_EXPECT_EQ(ns->mounts, MOUNTS);
    char path_name[32];
    snprintf(path_name, sizeof path_name, "%d/mountinfo", task_pid_vnr(get_current()));
    KT_SCRATCH(char, text, [8192]);
    long len = ktest::proc_test_read(path_name, text, sizeof text);
    unsigned lines = 0;
    for (long i = 0; i < len; i++)
        lines += text[i] == '\n';
    KT_EXPECT_EQ(lines, MOUNTS);
    // The reads alone, on files opened beforehand, then open plus close.
    static file files[N];
    bool opened = true;
    for (unsigned i = 0; i < N; i++)
        opened &= !ktest::proc_test_open(path_name, &files[i]);
    KT_ASSERT(opened);
    long got[N] = {};
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        for (ssize_t n; (n = ktest::proc_test_read_file(&files[i], text + got[i], sizeof text - 1 - got[i])) > 0;)
            got[i] += n;
    }
    unsigned long read_ticks = ktest::tb() - t0;
    for (unsigned i = 0; i < N; i++)
        ktest::proc_test_close(&files[i]);
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++) {
        if (!ktest::proc_test_open(path_name, &files[i]))
            ktest::proc_test_close(&files[i]);
    }
    unsigned long open_close_ticks = ktest::tb() - t0;
    for (unsigned i = 0; i < N; i++)
        KT_EXPECT_EQ(got[i], len);
    printk("bench: mounts reading mountinfo with %u mounts %lu instructions (%ld bytes), open+close %lu\n",
           ns->mounts, ktest::per_op(read_ticks, N), len, ktest::per_op(open_close_ticks, N));
    umount(top, UT_SYNC);
    for (unsigned i = 0; i < made; i++)
        dput(below[i].dentry);
    dput(dir);
    flush_mounts();
}

// Guest instructions of the permission check of a named user on a file
// whose 5-entry access list is in the inode's cache, against the mode-bit
// check of the same caller on a file without a list.
KTEST(mounts, bench_permission_check_with_a_cached_five_entry_acl)
{
    constexpr unsigned N = 64;
    dentry *root = ktest::testfs_mount();
    KT_ASSERT(root != nullptr);
    super_block *sb = root->d_sb;
    sb->s_flags |= SB_POSIXACL;
    dentry *plain = ktest::testfs_child(root, "plain", S_IFREG | 0644);
    dentry *listed = ktest::testfs_child(root, "listed", S_IFREG | 0640);
    inode *pin = d_inode(plain), *lin = d_inode(listed);
    posix_acl *acl = posix_acl_alloc(5, GFP_KERNEL);
    KT_ASSERT(acl != nullptr);
    const posix_acl_entry entries[5] = {{ACL_USER_OBJ, 6, ACL_UNDEFINED_ID},
                                        {ACL_USER, 4, 1000},
                                        {ACL_GROUP_OBJ, 4, ACL_UNDEFINED_ID},
                                        {ACL_MASK, 4, ACL_UNDEFINED_ID},
                                        {ACL_OTHER, 0, ACL_UNDEFINED_ID}};
    memcpy(acl->a_entries, entries, sizeof entries);
    KT_EXPECT_EQ(posix_acl_valid(&init_user_ns, acl), 0);
    set_cached_acl(lin, ACL_TYPE_ACCESS, acl);
    posix_acl_release(acl);
    static const cred_fs_identity user = {1000, 1000, 0, {}, 0};
    cred_fs_override = &user;
    KT_EXPECT_EQ(inode_permission(pin, perm_read), 0);
    KT_EXPECT_EQ(inode_permission(lin, perm_read), 0);
    KT_EXPECT_EQ(inode_permission(lin, perm_write), -EACCES);
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        (void)inode_permission(pin, perm_read);
    unsigned long t1 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        (void)inode_permission(lin, perm_read);
    unsigned long t2 = ktest::tb();
    cred_fs_override = nullptr;
    printk("bench: mounts permission check, mode bits %lu, cached 5-entry ACL %lu instructions\n",
           ktest::per_op(t1 - t0, N), ktest::per_op(t2 - t1, N));
    dput(listed);
    dput(plain);
    ktest::testfs_umount(root);
}
