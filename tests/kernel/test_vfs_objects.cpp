// The dentry and inode caches, attribute changes and super blocks over the
// test file system.
#include <morvu/ktest.h>
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include "ktest_testfs.h"
#include "ktest_wq.h"
#include "ktest_threads.h"
#include "ktest_proc.h"

namespace {

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

void fill(char *buf, char c, int n)
{
    memset(buf, c, (size_t)n);
    buf[n] = 0;
}

} // namespace

KTEST(dcache, names_up_to_39_bytes_are_inline_and_a_snapshot_outlives_the_name)
{
    dentry *root = ktest::testfs_mount();
    KT_EXPECT(root != nullptr);
    if (!root)
        return;
    char n39[40], n40[41];
    fill(n39, 'a', 39);
    fill(n40, 'b', 40);
    dentry *d39 = ktest::testfs_child(root, n39, S_IFREG | 0644);
    dentry *d40 = ktest::testfs_child(root, n40, S_IFREG | 0644);
    KT_EXPECT(!dname_external(d39));
    KT_EXPECT(dname_external(d40));
    KT_EXPECT_STREQ(reinterpret_cast<const char *>(d39->d_name.name), n39);
    KT_EXPECT_STREQ(reinterpret_cast<const char *>(d40->d_name.name), n40);
    // Header word plus the bytes and the NUL.
    KT_EXPECT(ksize(container_of(const_cast<unsigned char *>(d40->d_name.name), external_name, name[0])) >= 49);

    name_snapshot snap;
    take_dentry_name_snapshot(&snap, d40);
    dentry *target = d_alloc_name(root, "short");
    d_add(target, nullptr);
    d_move(d40, target);
    KT_EXPECT_STREQ(reinterpret_cast<const char *>(d40->d_name.name), "short");
    KT_EXPECT(!dname_external(d40));
    dput(target);
    d_drop(d40);
    dput(d40);
    ktest::rcu_flush();
    KT_EXPECT_STREQ(reinterpret_cast<const char *>(snap.name.name), n40);
    KT_EXPECT_EQ(snap.name.len, 40u);
    release_dentry_name_snapshot(&snap);

    dentry *anon = d_alloc_anon(root->d_sb);
    KT_EXPECT_STREQ(reinterpret_cast<const char *>(anon->d_name.name), "/");
    KT_EXPECT_EQ(anon->d_name.hash, 0u);
    KT_EXPECT(IS_ROOT(anon));
    dput(anon);
    dput(d39);
    ktest::testfs_umount(root);
}

KTEST(dcache, last_put_caches_then_the_scan_rotates_a_reused_dentry_once_and_frees_it)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    super_block *sb = root->d_sb;
    dentry *d = ktest::testfs_child(root, "cached", S_IFREG | 0644);
    long unused = dentry_count_unused;
    dput(d);
    KT_EXPECT_EQ(d_count(d), 0u);
    KT_EXPECT(!d_unhashed(d));
    KT_EXPECT(d->d_flags & DF_ON_LRU);
    KT_EXPECT_EQ(dentry_count_unused, unused + 1);

    qstr name = QSTR_INIT("cached", 6);
    dentry *again = d_hash_and_lookup(root, &name);
    KT_EXPECT_EQ(again, d);
    dput(again);
    KT_EXPECT(d->d_flags & DF_REFERENCED);

    shrink_control sc = {GFP_KERNEL, 0, 1, 0, nullptr};
    KT_EXPECT_EQ(dentry_prune_sb_lru(sb, &sc), 0l);
    KT_EXPECT(!(d->d_flags & DF_REFERENCED));
    KT_EXPECT(d->d_flags & DF_ON_LRU);
    sc.nr_to_scan = 1;
    KT_EXPECT_EQ(dentry_prune_sb_lru(sb, &sc), 1l);
    KT_EXPECT(d_hash_and_lookup(root, &name) == nullptr);
    KT_EXPECT_EQ(dentry_count_unused, unused);

    // An unhashed dentry is destroyed by its last put; so is its parent
    // when that was the parent's last reference and it is unhashed too.
    dentry *dir = ktest::testfs_child(root, "dir", S_IFDIR | 0755);
    dentry *child = ktest::testfs_child(dir, "leaf", S_IFREG | 0644);
    long total = dentry_count_total;
    d_drop(child);
    d_drop(dir);
    dput(dir);
    KT_EXPECT_EQ(dentry_count_total, total);
    dput(child);
    KT_EXPECT_EQ(dentry_count_total, total - 2);
    ktest::testfs_umount(root);
}

namespace {

struct parallel_case {
    dentry *root;
    completion_event go;
    wait_queue wq_a, wq_b;
    dentry *got_a, *got_b;
    int started, done;
};

int parallel_first(void *arg)
{
    auto *c = static_cast<parallel_case *>(arg);
    qstr name = QSTR_INIT("twice", 5);
    name.hash = full_name_hash(c->root, "twice", 5);
    c->got_a = d_alloc_parallel(c->root, &name, &c->wq_a);
    ktest::mark_done(&c->started);
    wait_for_completion(&c->go);
    if (!IS_ERR(c->got_a) && d_in_lookup(c->got_a))
        d_add(c->got_a, ktest::testfs_inode(c->root->d_sb, S_IFREG | 0644));
    ktest::mark_done(&c->done);
    do_exit(0);
}

int parallel_second(void *arg)
{
    auto *c = static_cast<parallel_case *>(arg);
    qstr name = QSTR_INIT("twice", 5);
    name.hash = full_name_hash(c->root, "twice", 5);
    c->got_b = d_alloc_parallel(c->root, &name, &c->wq_b);
    ktest::mark_done(&c->done);
    do_exit(0);
}

} // namespace

KTEST(dcache, two_parallel_lookups_of_one_name_get_one_dentry)
{
    static parallel_case c;
    c = {};
    c.root = ktest::testfs_mount();
    if (!c.root)
        return;
    init_completion(&c.go);
    init_waitqueue_head(&c.wq_a);
    init_waitqueue_head(&c.wq_b);
    task_struct *a = ktest::thread_start(parallel_first, &c, "plookup-a");
    KT_EXPECT(a != nullptr);
    ktest::idle_until(&c.started, 1);
    ktest::idle_until_asleep(a);
    KT_EXPECT(!IS_ERR(c.got_a) && d_in_lookup(c.got_a));
    task_struct *b = ktest::thread_start(parallel_second, &c, "plookup-b");
    KT_EXPECT(b != nullptr);
    ktest::idle_until_asleep(b);
    KT_EXPECT(c.got_b == nullptr);
    complete(&c.go);
    ktest::idle_until(&c.done, 2);
    KT_EXPECT_EQ(c.got_b, c.got_a);
    KT_EXPECT(!d_in_lookup(c.got_a));
    KT_EXPECT(!d_unhashed(c.got_a));
    KT_EXPECT_EQ(d_count(c.got_a), 2u);
    dput(c.got_a);
    dput(c.got_b);
    ktest::testfs_umount(c.root);
}

KTEST(dcache, splice_loop_is_refused_with_a_rate_limited_warning)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    dentry *dir = ktest::testfs_child(root, "loopdir", S_IFDIR | 0755);
    inode *dir_inode = d_inode(dir);
    u64 seq = log_seq();
    int eloop = 0;
    for (int i = 0; i < 12; i++) {
        dentry *nd = d_alloc_name(dir, "x");
        ihold(dir_inode);
        dentry *res = d_splice_alias(dir_inode, nd);
        eloop += res == ERR_PTR(-ELOOP);
        dput(nd);
    }
    KT_EXPECT_EQ(eloop, 12);
    KT_EXPECT_EQ(ktest_log_count(seq, "VFS: Lookup of 'x' in ktestfs ktestfs would have caused loop"), 10);
    KT_EXPECT_EQ(atomic_read(&dir_inode->i_count), 1);
    dput(dir);
    ktest::testfs_umount(root);
}

KTEST_REPORTS(dcache, a_dentry_held_at_unmount_is_reported_once)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    dentry *held = ktest::testfs_child(root, "held", S_IFREG | 0644);
    KT_EXPECT(held != nullptr);
    u64 seq = log_seq();
    ktest_expect_report("BUG: Dentry ");
    KT_EXPECT_WARNING_FROM("fs/dcache.cpp");
    ktest::testfs_umount(root);
    KT_EXPECT_EQ(ktest_log_count(seq, "still in use (1) [unmount of ktestfs ktestfs]"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "n=held}"), 1);
    // The held dentry and its inode outlive their super block on purpose:
    // they are never touched again.
}

KTEST(inodes, iunique_hands_out_numbers_above_the_reserved_range)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    KT_EXPECT_EQ(iunique(root->d_sb, 100), 101ul);
    KT_EXPECT_EQ(iunique(root->d_sb, 100), 102ul);
    ktest::testfs_umount(root);
}

KTEST(inodes, a_second_insert_of_a_number_being_created_is_busy)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    super_block *sb = root->d_sb;
    inode *a = new_inode(sb);
    inode *b = new_inode(sb);
    a->i_ino = b->i_ino = 700;
    KT_EXPECT_EQ(insert_inode_locked(a), 0);
    KT_EXPECT(a->i_state & ISTATE_CREATING);
    KT_EXPECT_EQ(insert_inode_locked(b), -EBUSY);
    KT_EXPECT(inode_unhashed(b));
    unlock_new_inode(a);
    clear_nlink(a);
    iput(a);
    iput(b);
    KT_EXPECT(ilookup(sb, 700) == nullptr);
    ktest::testfs_umount(root);
}

KTEST(inodes, iput_caches_a_clean_inode_keeps_a_dirty_one_off_the_lru_and_evicts_an_unlinked_one)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    super_block *sb = root->d_sb;
    inode *clean = iget_locked(sb, 800);
    inode *dirty = iget_locked(sb, 801);
    inode *gone = iget_locked(sb, 802);
    KT_EXPECT(clean && dirty && gone);
    if (!clean || !dirty || !gone)
        return;
    KT_EXPECT(clean->i_state & ISTATE_NEW);
    unlock_new_inode(clean);
    unlock_new_inode(dirty);
    unlock_new_inode(gone);
    long unused = inode_count_unused;
    int evictions = ktest::testfs.evictions;

    iput(clean);
    KT_EXPECT(!list_empty(&clean->i_lru));
    KT_EXPECT_EQ(inode_count_unused, unused + 1);
    dirty->i_state |= ISTATE_DIRTY_SYNC;
    iput(dirty);
    KT_EXPECT(list_empty(&dirty->i_lru));
    KT_EXPECT_EQ(inode_count_unused, unused + 1);
    clear_nlink(gone);
    iput(gone);
    KT_EXPECT_EQ(ktest::testfs.evictions, evictions + 1);
    KT_EXPECT(ilookup(sb, 802) == nullptr);

    KT_EXPECT_EQ(ilookup(sb, 800), clean);
    KT_EXPECT_EQ(ilookup(sb, 801), dirty);
    // The cached one is the found one; the shrinker drops it from the LRU.
    shrink_control sc = {GFP_KERNEL, 0, 1, 0, nullptr};
    KT_EXPECT_EQ(inode_prune_sb_lru(sb, &sc), 1l);
    KT_EXPECT(list_empty(&clean->i_lru));
    KT_EXPECT_EQ(inode_count_unused, unused);
    dirty->i_state &= ~ISTATE_DIRTY_ALL;
    iput(dirty);
    iput(clean);
    KT_EXPECT_EQ(inode_count_unused, unused + 2);
    ktest::testfs_umount(root);
    KT_EXPECT_EQ(inode_count_unused, unused);
}

namespace {

struct evict_race {
    super_block *sb;
    inode *victim;
    inode *found;
    int done;
};

int evict_victim(void *arg)
{
    auto *r = static_cast<evict_race *>(arg);
    clear_nlink(r->victim);
    iput(r->victim); // waits in the eviction gate
    ktest::mark_done(&r->done);
    do_exit(0);
}

int lookup_during_eviction(void *arg)
{
    auto *r = static_cast<evict_race *>(arg);
    r->found = iget_locked(r->sb, 900);
    ktest::mark_done(&r->done);
    do_exit(0);
}

} // namespace

KTEST(inodes, iget_locked_of_a_number_under_eviction_waits_then_allocates)
{
    static evict_race r;
    static completion_event gate;
    r = {};
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    r.sb = root->d_sb;
    r.victim = iget_locked(r.sb, 900);
    unlock_new_inode(r.victim);
    init_completion(&gate);
    ktest::testfs.evict_gate = &gate;
    task_struct *e = ktest::thread_start(evict_victim, &r, "evictor");
    ktest::idle_until_asleep(e);
    KT_EXPECT(r.victim->i_state & ISTATE_FREEING);
    task_struct *g = ktest::thread_start(lookup_during_eviction, &r, "iget");
    ktest::idle_until_asleep(g);
    KT_EXPECT(r.found == nullptr);
    KT_EXPECT_EQ(r.done, 0);
    ktest::testfs.evict_gate = nullptr;
    complete(&gate);
    ktest::idle_until(&r.done, 2);
    KT_EXPECT(r.found != nullptr);
    if (r.found) {
        KT_EXPECT(r.found->i_state & ISTATE_NEW);
        KT_EXPECT_EQ(r.found->i_ino, 900ul);
        unlock_new_inode(r.found);
        clear_nlink(r.found);
        iput(r.found);
    }
    ktest::testfs_umount(root);
}

namespace {

struct attr_fixture {
    dentry *root, *file;
    inode *in;
    bool setup(umode_t mode)
    {
        root = ktest::testfs_mount();
        if (!root)
            return false;
        file = ktest::testfs_child(root, "f", mode);
        in = d_inode(file);
        in->i_uid = 1000;
        in->i_gid = 2000;
        return true;
    }
    int change(iattr *attr)
    {
        inode_lock(in);
        int err = notify_change(file, attr, nullptr);
        inode_unlock(in);
        return err;
    }
    void teardown()
    {
        dput(file);
        ktest::testfs_umount(root);
    }
};

} // namespace

KTEST(attrs, chmod_to_set_group_id_by_a_non_member_clears_the_bit)
{
    attr_fixture f;
    if (!f.setup(S_IFREG | 0644))
        return;
    static const cred_fs_identity owner = {1000, 1000, 0, {}, 0};
    cred_fs_override = &owner;
    iattr attr = {};
    attr.ia_valid = CHG_MODE;
    attr.ia_mode = S_IFREG | 02755;
    KT_EXPECT_EQ(f.change(&attr), 0);
    KT_EXPECT_EQ(f.in->i_mode, (umode_t)(S_IFREG | 0755));
    static const cred_fs_identity member = {1000, 2000, 0, {}, 0};
    cred_fs_override = &member;
    attr = {};
    attr.ia_valid = CHG_MODE;
    attr.ia_mode = S_IFREG | 02755;
    KT_EXPECT_EQ(f.change(&attr), 0);
    KT_EXPECT_EQ(f.in->i_mode, (umode_t)(S_IFREG | 02755));
    static const cred_fs_identity stranger = {1001, 1001, 0, {}, 0};
    cred_fs_override = &stranger;
    attr = {};
    attr.ia_valid = CHG_MODE;
    attr.ia_mode = S_IFREG | 0600;
    KT_EXPECT_EQ(f.change(&attr), -EPERM);
    cred_fs_override = nullptr;
    f.teardown();
}

KTEST(attrs, kill_suid_on_a_plain_file_returns_without_setattr)
{
    attr_fixture f;
    if (!f.setup(S_IFREG | 0644))
        return;
    int calls = ktest::testfs.setattr_calls;
    iattr attr = {};
    attr.ia_valid = CHG_KILL_SUID;
    KT_EXPECT_EQ(f.change(&attr), 0);
    KT_EXPECT_EQ(ktest::testfs.setattr_calls, calls);
    f.in->i_mode = S_IFREG | 04755;
    attr = {};
    attr.ia_valid = CHG_KILL_SUID;
    KT_EXPECT_EQ(f.change(&attr), 0);
    KT_EXPECT_EQ(ktest::testfs.setattr_calls, calls + 1);
    KT_EXPECT_EQ(f.in->i_mode, (umode_t)(S_IFREG | 0755));
    f.teardown();
}

KTEST(attrs, truncate_above_the_file_size_limit_raises_sigxfsz_and_fails)
{
    attr_fixture f;
    if (!f.setup(S_IFREG | 0644))
        return;
    task_struct *t = get_current();
    ktest::signal_accepted accept(25);
    u32 old = t->signal->rlim[1].rlim_cur;
    t->signal->rlim[1].rlim_cur = 100;
    iattr attr = {};
    attr.ia_valid = CHG_SIZE;
    attr.ia_size = 200;
    KT_EXPECT_EQ(f.change(&attr), -EFBIG);
    KT_EXPECT(t->pending.signal & sigmask64(25));
    ktest::signal_clear(t);
    attr = {};
    attr.ia_valid = CHG_SIZE;
    attr.ia_size = 100;
    KT_EXPECT_EQ(f.change(&attr), 0);
    KT_EXPECT_EQ(f.in->i_size, 100ll);
    attr = {};
    attr.ia_valid = CHG_SIZE;
    attr.ia_size = -1;
    KT_EXPECT_EQ(f.change(&attr), -EINVAL);
    KT_EXPECT(!(t->pending.signal & sigmask64(25)));
    t->signal->rlim[1].rlim_cur = old;
    f.teardown();
}

KTEST(attrs, chmod_of_a_symlink_and_chown_of_an_append_only_file_are_refused)
{
    attr_fixture f;
    if (!f.setup(S_IFLNK | 0777))
        return;
    iattr attr = {};
    attr.ia_valid = CHG_MODE;
    attr.ia_mode = S_IFLNK | 0700;
    KT_EXPECT_EQ(f.change(&attr), -EOPNOTSUPP);
    dentry *plain = ktest::testfs_child(f.root, "appendonly", S_IFREG | 0644);
    d_inode(plain)->i_flags |= IFL_APPEND;
    attr = {};
    attr.ia_valid = CHG_UID;
    attr.ia_uid = 5;
    inode_lock(d_inode(plain));
    KT_EXPECT_EQ(notify_change(plain, &attr, nullptr), -EPERM);
    inode_unlock(d_inode(plain));
    dput(plain);
    f.teardown();
}

KTEST(attrs, a_bad_inode_fails_every_operation_with_eio)
{
    attr_fixture f;
    if (!f.setup(S_IFREG | 0644))
        return;
    insert_inode_hash(f.in);
    make_bad_inode(f.in);
    KT_EXPECT(is_bad_inode(f.in));
    KT_EXPECT(inode_unhashed(f.in));
    KT_EXPECT_EQ(f.in->i_mode, (umode_t)S_IFREG);
    KT_EXPECT_EQ(f.in->i_fop->open(f.in, nullptr), -EIO);
    KT_EXPECT_EQ(f.in->i_op->mkdir(f.in, f.file, 0755), -EIO);
    KT_EXPECT(f.in->i_op->lookup(f.in, f.file, 0) == ERR_PTR(-EIO));
    f.teardown();
}

KTEST(supers, the_shrinker_ignores_an_unborn_super_block_and_a_locked_one)
{
    fs_context fc = {};
    fc.fs_type = &ktest::testfs_type;
    fc.user_ns = &init_user_ns;
    KT_EXPECT_EQ(get_tree_nodev(&fc, ktest::testfs_fill), 0);
    if (!fc.root)
        return;
    super_block *sb = fc.root->d_sb;
    shrink_control sc = {GFP_KERNEL, 0, 128, 0, nullptr};
    KT_EXPECT_EQ(sb_shrink_count(&sb->s_shrink, &sc), 0ul);
    sb->s_flags |= SB_BORN;
    dentry *d = ktest::testfs_child(fc.root, "lru", S_IFREG | 0644);
    dput(d);
    KT_EXPECT(sb_shrink_count(&sb->s_shrink, &sc) > 0);
    // s_umount is still held for writing by the get-tree step.
    KT_EXPECT_EQ(sb_shrink_scan(&sb->s_shrink, &sc), shrinker_scan_stop);
    up_write(&sb->s_umount);
    sc.nr_to_scan = 128;
    KT_EXPECT_EQ(sb_shrink_scan(&sb->s_shrink, &sc), 1ul);
    ktest::testfs_umount(fc.root);
}

// Guest instructions per call under -icount shift=0 (the time base gains
// one tick per 2.5 instructions).
KTEST(vfs, bench_dput_of_a_held_dentry_and_iget_locked_hit)
{
    constexpr unsigned N = 256;
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    dentry *d = ktest::testfs_child(root, "bench", S_IFREG | 0644);
    for (unsigned i = 0; i < N; i++)
        dentry_get(d);
    unsigned long t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        dput(d);
    unsigned long dput_ticks = ktest::tb() - t0;
    KT_EXPECT_EQ(d_count(d), 1u);

    super_block *sb = root->d_sb;
    inode *in = iget_locked(sb, 4242);
    unlock_new_inode(in);
    static inode *got[N];
    t0 = ktest::tb();
    for (unsigned i = 0; i < N; i++)
        got[i] = iget_locked(sb, 4242);
    unsigned long iget_ticks = ktest::tb() - t0;
    for (unsigned i = 0; i < N; i++) {
        KT_EXPECT_EQ(got[i], in);
        iput(got[i]);
    }
    printk("bench: vfs dput of a held dentry %lu instructions\n", ktest::per_op(dput_ticks, N));
    printk("bench: vfs iget_locked hit %lu instructions\n", ktest::per_op(iget_ticks, N));
    clear_nlink(in);
    iput(in);
    dput(d);
    ktest::testfs_umount(root);
}

KTEST(vfs, dentry_and_inode_counters_read_through_proc_sys)
{
    dentry *root = ktest::testfs_mount();
    if (!root)
        return;
    dentry *d = ktest::testfs_child(root, "counted", S_IFREG | 0644);
    static char buf[160];
    unsigned long v[7] = {};

    long low = dentry_count_total;
    long n = ktest::proc_test_read("sys/fs/dentry-state", buf, sizeof(buf) - 1);
    long high = dentry_count_total;
    KT_EXPECT(n > 0);
    if (n <= 0)
        return;
    buf[n] = 0;
    KT_EXPECT_EQ(sscanf(buf, "%lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 6);
    KT_EXPECT(v[0] >= (unsigned long)min(low, high) && v[0] <= (unsigned long)max(low, high));
    KT_EXPECT(v[1] <= v[0] && v[4] <= v[1]);
    KT_EXPECT_EQ(v[2], 45ul);
    KT_EXPECT_EQ(v[3] + v[5], 0ul);

    n = ktest::proc_test_read("sys/fs/inode-nr", buf, sizeof(buf) - 1);
    KT_EXPECT(n > 0);
    if (n <= 0)
        return;
    buf[n] = 0;
    KT_EXPECT_EQ(sscanf(buf, "%lu %lu %lu", &v[0], &v[1], &v[2]), 2);
    KT_EXPECT(v[0] > 0 && v[1] <= v[0] && v[0] <= (unsigned long)inode_count_total + 2);
    n = ktest::proc_test_read("sys/fs/inode-state", buf, sizeof(buf) - 1);
    KT_EXPECT(n > 0);
    if (n <= 0)
        return;
    buf[n] = 0;
    KT_EXPECT_EQ(sscanf(buf, "%lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]), 7);
    KT_EXPECT_EQ(v[2] + v[3] + v[4] + v[5] + v[6], 0ul);

    dput(d);
    ktest::testfs_umount(root);
}
