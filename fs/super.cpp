// Super blocks: allocation, the global and per-type lists, active and
// passive references, the s_umount protocol, the helpers that find or make
// a super block for a mount, anonymous device numbers and the shrinker of
// each super block's dentry and inode caches.
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_context.h>
#include <morvu/fsnotify.h>
#include <morvu/writeback.h>
#include <morvu/blkdev.h>
#include <morvu/backing-dev.h>
#include <morvu/cred.h>
#include <morvu/idr.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/sched.h>
#include <morvu/mount.h>
#include <morvu/dcache.h>
#include <morvu/wait.h>
#include <morvu/percpu-rwsem.h>
#include <morvu/workqueue.h>

// Creates, shares, finds, freezes and destroys super blocks. The mount helpers go through
// sget_common, which grabs a match or publishes a new super block, and get it back with s_umount
// held for writing. Two counts rule its life: s_active keeps the file system running, while
// s_count keeps the record in memory, one s_count standing for all active references together. At
// the last active reference deactivate_locked_super calls the type's kill_sb, which shuts down and
// unlocks; the last passive one frees the record. Lookups therefore pin s_count before sleeping on
// s_umount and check the state again afterwards.
constexpr int cap_sys_admin = 21;

// A super block leaves this list in super_put_passive, later than it leaves its type's list in
// generic_shutdown_super. An entry met here may thus be shut down already, which an unhashed
// s_instances shows.
constinit LIST_HEAD(super_blocks);
constinit int sysctl_vfs_cache_pressure = 100;

static constinit DEFINE_IDA(unnamed_dev_ida);

// Serves as s_op until the file system sets its own, so single operations can be tested without
// testing s_op for null.
static constexpr super_ops default_op = {};

// Takes a reference unless the count is zero, since zero means that teardown has begun and must
// not be undone. After a lost race atomic_cmpxchg returns the current value, which becomes the
// next guess.
static bool atomic_inc_unless_zero(atomic_t *v)
{
    int c = atomic_read(v);
    while (c) {
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

// The shrinker.

unsigned long sb_shrink_count(shrinker *s, shrink_control *sc)
{
    super_block *sb = container_of(s, super_block, s_shrink);
    // Runs without s_umount, so the result is an estimate; sb_shrink_scan takes the lock and
    // checks more closely.
    if (!(sb->s_flags & SB_BORN))
        return 0;
    unsigned long total = 0;
    if (sb->s_op->nr_cached_objects)
        total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
    total += list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    total += list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    // Says that the caches hold nothing, as distinct from the 0 above for a super block that is
    // not ready.
    if (!total)
        return shrinker_count_empty;
    unsigned long p = (unsigned long)sysctl_vfs_cache_pressure;
    // Applies the pressure as a percentage, dividing first so that a large total does not
    // overflow. A total of 250 at pressure 50 gives 2 * 50 + 50 * 50 / 100 = 125; at 100 the total
    // is unchanged.
    return total / 100 * p + (total % 100) * p / 100;
}

// Computes n * part / total without forming the whole product: for 2500, 300 and 1000 it is 2 *
// 300 + 500 * 300 / 1000 = 750. total must not be zero.
static unsigned long share_of(unsigned long n, unsigned long part, unsigned long total)
{
    return n / total * part + (n % total) * part / total;
}

unsigned long sb_shrink_scan(shrinker *s, shrink_control *sc)
{
    super_block *sb = container_of(s, super_block, s_shrink);
    // Without __GFP_FS the allocation may come from inside a file system that holds its own locks,
    // and pruning could call back into it and deadlock.
    if (!(sc->gfp_mask & __GFP_FS))
        return shrinker_scan_stop;
    // Only a try: reclaim may run in a task that already holds s_umount, where waiting would never
    // end.
    if (!down_read_trylock(&sb->s_umount))
        return shrinker_scan_stop;
    // Checked under the lock: a super block that is shut down, has no root or is not born has
    // nothing to prune here.
    if (hlist_unhashed(&sb->s_instances) || !sb->s_root || !(sb->s_flags & SB_BORN)) {
        up_read(&sb->s_umount);
        return shrinker_scan_stop;
    }
    unsigned long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
    unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
    unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
    // The extra one keeps the divisor for share_of above zero when all three counts are zero.
    unsigned long total = dentries + inodes + fs_objects + 1;
    if (!total)
        total = 1;
    // Saved first, because nr_to_scan is overwritten below to give each cache its own quota.
    unsigned long n = sc->nr_to_scan;
    unsigned long d_share = share_of(n, dentries, total);
    unsigned long i_share = share_of(n, inodes, total);
    unsigned long f_share = share_of(n, fs_objects, total);
    unsigned long freed = 0;
    // The added one keeps a cache from being skipped when its share rounds to zero: n 128, 5
    // dentries and total 1001 give 0 + 1. Dentries are pruned before inodes because a cached
    // dentry holds its inode.
    sc->nr_to_scan = d_share + 1;
    freed += (unsigned long)dentry_prune_sb_lru(sb, sc);
    sc->nr_to_scan = i_share + 1;
    freed += (unsigned long)inode_prune_sb_lru(sb, sc);
    // Non-zero only if the file system counted objects of its own, so free_cached_objects is not
    // called for one that did not.
    if (f_share) {
        sc->nr_to_scan = f_share + 1;
        freed += (unsigned long)sb->s_op->free_cached_objects(sb, sc);
    }
    up_read(&sb->s_umount);
    return freed;
}

// Allocation and release of the record.

static void destroy_super_work(work_item *w)
{
    super_block *s = container_of(w, super_block, destroy_work);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

// Runs after the grace period and passes the freeing on to a worker, since an RCU callback must
// not block.
static void destroy_super_rcu(rcu_callback_node *head)
{
    super_block *s = container_of(head, super_block, rcu);
    INIT_WORK(&s->destroy_work, destroy_super_work);
    queue_work(system_wq, &s->destroy_work);
}

// An unpublished super block: nobody else can see it.
static void super_block_discard(super_block *s)
{
    // Null is accepted because sget_common also calls this on paths where it has allocated nothing
    // yet.
    if (!s)
        return;
    // super_block_alloc took this lock. The record was on no list, so kfree can follow at once,
    // without a grace period.
    up_write(&s->s_umount);
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    shrinker_discard_prepared(&s->s_shrink);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

// Returns a record on no list, with s_umount held for writing and one active and one passive
// reference, or null on failure. It is allocated zeroed, so s_root is null, which the mount
// helpers read as still to be filled.
static super_block *super_block_alloc(fs_type *type, u32 flags, user_namespace *user_ns)
{
    auto *s = static_cast<super_block *>(__kmalloc(sizeof(super_block), GFP_USER | __GFP_ZERO));
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_list);
    INIT_LIST_HEAD(&s->s_mounts);
    s->s_user_ns = get_user_ns(user_ns);
    __init_rwsem(&s->s_umount, "&type->s_umount_key", nullptr);
    down_write(&s->s_umount);
    s->s_type = type;
    static const char *const freeze_names[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};
    int inited = 0;
    // inited counts the semaphores that are ready, so that the fail path frees exactly those: if
    // the third one fails, it frees indexes 0 and 1.
    for (; inited < SB_FREEZE_LEVELS; inited++) {
        if (__percpu_init_rwsem(&s->s_writers.rw_sem[inited], freeze_names[inited], nullptr))
            goto fail;
    }
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    s->s_bdi = &noop_backing_dev_info;
    s->s_flags = flags;
    // Device nodes are not honoured on a super block owned by a user namespace other than the
    // initial one.
    if (s->s_user_ns != &init_user_ns)
        s->s_iflags |= SB_I_NODEV;
    INIT_HLIST_NODE(&s->s_instances);
    INIT_HLIST_HEAD(&s->s_roots);
    mutex_init(&s->s_sync_lock);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_LIST_HEAD(&s->s_inodes_wb);
    // This passive reference belongs to all active references together and is put in
    // deactivate_locked_super when the last of them goes.
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    __mutex_init(&s->s_dquot.dqio_sem, "&s->s_dquot.dqio_sem");
    // Defaults that a file system's fill can replace, here a largest file size of 2 GiB - 1 byte
    // and, below, timestamps in steps of 1000000000 ns, one second.
    s->s_maxbytes = 0x7fffffff;
    s->s_op = &default_op;
    s->cleancache_poolid = -1;
    s->s_time_gran = 1000000000;
    // 1ull << 63 is the sign bit, so the two limits are the lowest and highest s64 values.
    s->s_time_min = (s64)(1ull << 63);
    s->s_time_max = (s64)~(1ull << 63);
    s->s_shrink.count_objects = sb_shrink_count;
    s->s_shrink.scan_objects = sb_shrink_scan;
    s->s_shrink.seeks = 2;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = shrinker_flag_per_node | shrinker_flag_per_memcg;
    // Prepared before the lrus, which are tied to this shrinker, but not activated until
    // super_publish.
    if (shrinker_prepare(&s->s_shrink))
        goto fail_lru;
    if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
        goto fail_lru;
    if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink))
        goto fail_lru;
    return s;

fail:
    // Neither the shrinker nor the lrus have been set up here, and some semaphores may be missing,
    // so super_block_discard does not fit.
    for (int i = 0; i < inited; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    up_write(&s->s_umount);
    put_user_ns(s->s_user_ns);
    kfree(s);
    return nullptr;
fail_lru:
    // All the semaphores are ready by now, so the common release applies; an lru that was not
    // reached is still zeroed.
    super_block_discard(s);
    return nullptr;
}

void super_get_passive(super_block *sb) { sb->s_count++; }

void super_put_passive(super_block *s)
{
    if (--s->s_count)
        return;
    // Unlinked here and not at shutdown, so that a walker with a passive reference can still step
    // from this entry to the next.
    list_del_init(&s->s_list);
    // The last passive reference can go only after the lrus have been destroyed and the mounts are
    // off the list.
    WARN_ON(s->s_dentry_lru.node);
    WARN_ON(s->s_inode_lru.node);
    WARN_ON(!list_empty(&s->s_mounts));
    put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    call_rcu(&s->rcu, destroy_super_rcu);
}

void drop_super(super_block *sb)
{
    // Unlocked first, because the put may free the record together with the lock inside it.
    up_read(&sb->s_umount);
    super_put_passive(sb);
}

// The counterpart for get_super_exclusive_thawed, which returns with s_umount held for writing.
void drop_super_exclusive(super_block *sb)
{
    up_write(&sb->s_umount);
    super_put_passive(sb);
}

// Grabbing a found super block: pinned passively across the sleep on s_umount.
static bool super_grab(super_block *s)
{
    // On success the caller holds s_umount for writing and an active reference. On failure it
    // holds nothing and must search again, as s may be gone.
    s->s_count++;
    down_write(&s->s_umount);
    // The sleep waits out a mount in progress. Afterwards a missing SB_BORN means that the setup
    // did not complete, and a zero s_active that teardown won.
    if ((s->s_flags & SB_BORN) && atomic_inc_unless_zero(&s->s_active)) {
        // The pin has done its work, as the active reference just gained is backed by the shared
        // passive one.
        super_put_passive(s);
        return true;
    }
    up_write(&s->s_umount);
    super_put_passive(s);
    return false;
}

static void super_publish(super_block *s, fs_type *type)
{
    s->s_type = type;
    (void)strscpy(s->s_id, type->name, sizeof(s->s_id));
    // The caller still holds s_umount for writing, so whoever finds the super block on these lists
    // sleeps until the mount is through.
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    // Paired with release_fs_type in deactivate_locked_super; super_block_discard has nothing to
    // release, as it runs before this point.
    hold_fs_type(type);
    shrinker_activate_prepared(&s->s_shrink);
}

// Returns a grabbed match or a newly published super block, both with s_umount held for writing,
// or an error pointer. A null s_root marks the new one, which the caller must fill. With a null
// test nothing is shared and each call makes its own.
template <typename Arg>
static super_block *sget_common(fs_type *type, int (*test)(super_block *, Arg *), int (*set)(super_block *, Arg *),
                                Arg *arg, u32 flags, user_namespace *user_ns, fs_context *fc)
{
    super_block *s = nullptr;
retry:
    if (test) {
        super_block *old;
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, arg))
                continue;
            // A match that belongs to another user namespace is refused, not shared. s is
            // discarded on this exit and the next, as an earlier pass may have allocated it.
            if (user_ns != old->s_user_ns) {
                super_block_discard(s);
                return static_cast<super_block *>(ERR_PTR(-EBUSY));
            }
            // super_grab slept and old may have been freed, so the iterator cannot be advanced;
            // the search starts from the head.
            if (!super_grab(old))
                goto retry;
            super_block_discard(s);
            return old;
        }
    }
    if (!s) {
        s = super_block_alloc(type, flags, user_ns);
        if (!s)
            return static_cast<super_block *>(ERR_PTR(-ENOMEM));
        // The allocation may sleep, and another mount may have published a match meanwhile. So the
        // search runs once more with s in hand, and only a pass that finds nothing leads to
        // publishing.
        goto retry;
    }
    if (fc) {
        // The private data moves from the context to the super block so that one of them owns it
        // at a time; if set fails, it moves back.
        s->s_fs_info = fc->s_fs_info;
        fc->s_fs_info = nullptr;
    }
    // Runs before publishing, so that the device or key that test compares is in place when others
    // can find s.
    int err = set(s, arg);
    if (err) {
        if (fc) {
            fc->s_fs_info = s->s_fs_info;
            s->s_fs_info = nullptr;
        }
        super_block_discard(s);
        return static_cast<super_block *>(ERR_PTR(err));
    }
    if (fc)
        s->s_iflags |= fc->s_iflags;
    super_publish(s, type);
    return s;
}

super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *), int (*set)(super_block *, fs_context *))
{
    user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
    return sget_common<fs_context>(fc->fs_type, test, set, fc, fc->sb_flags, user_ns, fc);
}

super_block *sget(fs_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *), int flags,
                  void *data)
{
    user_namespace *user_ns = current_user_ns();
    // A submount belongs to the mount it sits under and not to the task whose walk triggered it,
    // so the caller's namespace is not used. The flag only steers this choice and is stripped
    // before the flags are stored.
    if ((u32)flags & SB_SUBMOUNT)
        user_ns = &init_user_ns;
    return sget_common<void>(type, test, set, data, (u32)flags & ~SB_SUBMOUNT, user_ns, nullptr);
}

// Anonymous device numbers.

int get_anon_bdev(dev_t *p)
{
    // Numbers start at 1, so device 0:0 is never handed out. GFP_ATOMIC keeps the call from
    // sleeping, since sget_common makes it between its last search and publishing, where a sleep
    // could let a second match in.
    int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1u << MINORBITS) - 1, GFP_ATOMIC);
    // A shortage of numbers is not a full disk, so it is reported as -EMFILE.
    if (dev == -ENOSPC)
        dev = -EMFILE;
    if (dev < 0)
        return dev;
    *p = MKDEV(0u, (unsigned)dev);
    return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }
int set_anon_super_fc(super_block *s, fs_context *) { return set_anon_super(s, nullptr); }

// Releasing.

void generic_shutdown_super(super_block *sb)
{
    const super_ops *sop = sb->s_op;
    // Without a root the fill gave up early and there are no dentries or inodes to release; what
    // remains is to unlink and unlock.
    if (sb->s_root) {
        // Dentries go before inodes because they hold references on them, the sync comes before
        // evict_inodes throws the inodes away, and put_super runs once the caches no longer need
        // the file system's private data.
        dentry_shrink_for_umount(sb);
        (void)sync_filesystem(sb);
        sb->s_flags &= ~SB_ACTIVE;
        wb_switches_drain();
        evict_inodes(sb);
        fsnotify_sb_teardown(sb);
        sb->s_dio_done_wq = nullptr;
        if (sop->put_super)
            sop->put_super(sb);
        // An inode still listed has a reference that somebody did not put.
        if (!list_empty(&sb->s_inodes))
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
    }
    // Being unhashed is the mark of a dead super block that lookups and the shrinker test, so it
    // is set under s_umount. Until then sget_common can still match this one; super_grab then
    // sleeps on the lock, fails and the search repeats.
    hlist_del_init(&sb->s_instances);
    up_write(&sb->s_umount);
    // The shared placeholder carries no reference; another bdi got one from set_bdev_super or
    // super_setup_bdi_name.
    if (sb->s_bdi != &noop_backing_dev_info) {
        bdi_put(sb->s_bdi);
        sb->s_bdi = &noop_backing_dev_info;
    }
}

// Consumes one active reference and the write hold on s_umount, whichever branch is taken.
void deactivate_locked_super(super_block *s)
{
    fs_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        // Removed first, so that reclaim does not run into the teardown.
        unregister_shrinker(&s->s_shrink);
        // kill_sb has to release s_umount, as generic_shutdown_super does. The lrus outlive it
        // because the shutdown still takes dentries and inodes off them.
        fs->kill_sb(s);
        list_lru_destroy(&s->s_dentry_lru);
        list_lru_destroy(&s->s_inode_lru);
        release_fs_type(fs);
        super_put_passive(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(super_block *s)
{
    // While others hold active references the count falls without touching s_umount. What looks
    // like the last one takes the lock, and deactivate_locked_super decides again, since
    // super_grab may have added a reference during the sleep.
    int c = atomic_read(&s->s_active);
    while (c > 1) {
        int old = atomic_cmpxchg(&s->s_active, c, c - 1);
        if (old == c)
            return;
        c = old;
    }
    down_write(&s->s_umount);
    deactivate_locked_super(s);
}

void kill_anon_super(super_block *sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    // Given back only after the shutdown, or a new mount could receive the same number while this
    // one is still in use.
    free_anon_bdev(dev);
}

void kill_litter_super(super_block *sb)
{
    // Drops the extra references that in-memory file systems keep on their dentries, which would
    // otherwise look busy at unmount. The root may be null after a failed fill.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

void kill_block_super(super_block *sb)
{
    block_device *bdev = sb->s_bdev;
    u32 mode = sb->s_mode;
    bdev->bd_super = nullptr;
    // The device stays open during the shutdown, which may still write to it; it is flushed and
    // closed afterwards.
    generic_shutdown_super(sb);
    (void)sync_blockdev(bdev);
    WARN_ON_ONCE(!(mode & FMODE_EXCL));
    blkdev_put(bdev, mode | FMODE_EXCL);
}

// Mount-context helpers.

static int test_single_super(super_block *, fs_context *) { return 1; }
static int test_keyed_super(super_block *s, fs_context *fc) { return s->s_fs_info == fc->sget_key; }

// keying chooses what may be shared: 0 and 1 take whatever super block the type has, 2 one with
// the same key, 3 none. On success fc->root holds a dentry reference and s_umount stays held for
// writing.
int vfs_get_super(fs_context *fc, int keying, fill_super_fc_t fill)
{
    int (*test)(super_block *, fs_context *);
    switch (keying) {
    case 0:
    case 1:
        test = test_single_super;
        break;
    case 2:
        test = test_keyed_super;
        break;
    case 3:
        test = nullptr;
        break;
    default:
        BUG();
    }
    super_block *sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);
    if (!sb->s_root) {
        int err = fill(sb, fc);
        if (err) {
            // A new super block has a single active reference, so this runs kill_sb on the
            // half-filled one and unlocks it.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
        fc->root = dentry_get(sb->s_root);
    } else {
        fc->root = dentry_get(sb->s_root);
        // fc->root is set beforehand because super_reconfigure finds the super block through it;
        // on an error it is dropped again.
        if (keying == 1) {
            int err = super_reconfigure(fc);
            if (err) {
                fs_context_drop_root(fc);
                return err;
            }
        }
    }
    return 0;
}

int get_tree_nodev(fs_context *fc, fill_super_fc_t fill) { return vfs_get_super(fc, 3, fill); }
int get_tree_single(fs_context *fc, fill_super_fc_t fill) { return vfs_get_super(fc, 0, fill); }
int get_tree_single_reconf(fs_context *fc, fill_super_fc_t fill) { return vfs_get_super(fc, 1, fill); }

int get_tree_keyed(fs_context *fc, fill_super_fc_t fill, void *key)
{
    // test_keyed_super compares this key with s_fs_info, which sget_common took from the first
    // mount's fc->s_fs_info. Sharing works only if that is the same pointer.
    fc->sget_key = key;
    return vfs_get_super(fc, 2, fill);
}

static int set_bdev_super(super_block *s, block_device *bdev)
{
    s->s_bdev = bdev;
    s->s_dev = bdev->bd_dev;
    if (bdev->bd_bdi) {
        // The reference is what generic_shutdown_super later puts.
        refcount_inc(&bdev->bd_bdi->refcnt);
        s->s_bdi = bdev->bd_bdi;
    }
    if (bdev->bd_disk && bdev->bd_disk->queue && blk_queue_flag_test(qflag_stable_writes, bdev->bd_disk->queue))
        s->s_iflags |= SB_I_STABLE_WRITES;
    return 0;
}

static int set_bdev_super_fc(super_block *s, fs_context *fc)
{
    return set_bdev_super(s, static_cast<block_device *>(fc->sget_key));
}

static int test_bdev_super_fc(super_block *s, fs_context *fc) { return s->s_bdev == fc->sget_key; }

// Each super block keeps one open of its device. The mount that creates it leaves its own open
// there for kill_sb to close, as kill_block_super does; a mount that shares it, or fails before
// the fill, closes its own.
int get_tree_bdev(fs_context *fc, fill_super_fc_t fill)
{
    u32 mode = FMODE_READ | FMODE_EXCL;
    if (!(fc->sb_flags & SB_RDONLY))
        mode |= FMODE_WRITE;
    if (!fc->source) {
        errorf(fc, "No source specified");
        return -EINVAL;
    }
    block_device *bdev = blkdev_get_by_path(fc->source, mode, fc->fs_type);
    if (IS_ERR(bdev)) {
        errorf(fc, "%s: Can't open blockdev", fc->source);
        return (int)PTR_ERR(bdev);
    }
    // Held from the frozen test until the super block is published, so that a freeze of the device
    // cannot slip in between.
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        char name[disk_name_len];
        warnf(fc, "%s: Can't mount, blockdev is frozen", bdevname(bdev, name));
        blkdev_put(bdev, mode);
        return -EBUSY;
    }
    fc->sb_flags |= SB_NOSEC;
    fc->sget_key = bdev;
    super_block *s = sget_fc(fc, test_bdev_super_fc, set_bdev_super_fc);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (IS_ERR(s)) {
        blkdev_put(bdev, mode);
        return (int)PTR_ERR(s);
    }
    if (s->s_root) {
        // The exclusive or keeps SB_RDONLY only where request and super block differ. Such a mount
        // is refused, since sharing would change the state for mounts that already exist.
        if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
            char name[disk_name_len];
            warnf(fc, "%s: Can't mount, would change RO state", bdevname(bdev, name));
            deactivate_locked_super(s);
            blkdev_put(bdev, mode);
            return -EBUSY;
        }
        // blkdev_put takes device locks that are elsewhere taken before s_umount, so s_umount is
        // dropped around it. The active reference from sget_fc keeps s alive in the gap.
        up_write(&s->s_umount);
        blkdev_put(bdev, mode);
        down_write(&s->s_umount);
    } else {
        // Stored before the fill can fail, because kill_block_super reads the mode when it closes
        // the device.
        s->s_mode = mode;
        (void)bdevname(bdev, s->s_id);
        sb_set_blocksize(s, (int)block_size(bdev));
        int err = fill(s, fc);
        if (err) {
            // No blkdev_put here: the type's kill_sb closes the device, and a second put would
            // close it twice.
            deactivate_locked_super(s);
            return err;
        }
        s->s_flags |= SB_ACTIVE;
        bdev->bd_super = s;
    }
    fc->root = dentry_get(s->s_root);
    return 0;
}

// Legacy helpers.

static int legacy_test_bdev(super_block *s, void *data) { return s->s_bdev == data; }
static int legacy_set_bdev(super_block *s, void *data) { return set_bdev_super(s, static_cast<block_device *>(data)); }

// The legacy result is the root dentry with a reference, s_umount being held for writing, or an
// error pointer. A null test makes a new super block each time.
dentry *mount_nodev(fs_type *type, int flags, void *data, fill_super_legacy_t fill)
{
    super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return static_cast<dentry *>(static_cast<void *>(s));
    int err = fill(s, data, (flags & (int)SB_SILENT) ? 1 : 0);
    if (err) {
        deactivate_locked_super(s);
        return static_cast<dentry *>(ERR_PTR(err));
    }
    s->s_flags |= SB_ACTIVE;
    return dentry_get(s->s_root);
}

static int legacy_test_single(super_block *, void *) { return 1; }

dentry *mount_single(fs_type *type, int flags, void *data, fill_super_legacy_t fill)
{
    super_block *s = sget(type, legacy_test_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return static_cast<dentry *>(static_cast<void *>(s));
    if (!s->s_root) {
        int err = fill(s, data, (flags & (int)SB_SILENT) ? 1 : 0);
        if (err) {
            deactivate_locked_super(s);
            return static_cast<dentry *>(ERR_PTR(err));
        }
        s->s_flags |= SB_ACTIVE;
    } else {
        // Later mounts share the first one's super block, so their options are applied to it
        // through a reconfigure context and then hold for all its mounts.
        fs_context *fc = fs_context_for_reconfigure(s->s_root, (u32)flags, SB_RMT_MASK);
        if (IS_ERR(fc)) {
            deactivate_locked_super(s);
            return static_cast<dentry *>(static_cast<void *>(fc));
        }
        int err = legacy_parse_options(fc, data);
        if (!err)
            err = super_reconfigure(fc);
        // Put before err is examined, so both outcomes release the context.
        put_fs_context(fc);
        if (err) {
            deactivate_locked_super(s);
            return static_cast<dentry *>(ERR_PTR(err));
        }
    }
    return dentry_get(s->s_root);
}

// The legacy twin of get_tree_bdev, with the same rules for the freeze mutex, the single open of
// the device and the gap in s_umount.
dentry *mount_bdev(fs_type *type, int flags, const char *dev_name, void *data, fill_super_legacy_t fill)
{
    u32 mode = FMODE_READ | FMODE_EXCL;
    if (!(flags & (int)SB_RDONLY))
        mode |= FMODE_WRITE;
    block_device *bdev = blkdev_get_by_path(dev_name, mode, type);
    if (IS_ERR(bdev))
        return static_cast<dentry *>(static_cast<void *>(bdev));
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        blkdev_put(bdev, mode);
        return static_cast<dentry *>(ERR_PTR(-EBUSY));
    }
    super_block *s = sget(type, legacy_test_bdev, legacy_set_bdev, flags | (int)SB_NOSEC, bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (IS_ERR(s)) {
        blkdev_put(bdev, mode);
        return static_cast<dentry *>(static_cast<void *>(s));
    }
    if (s->s_root) {
        if (((u32)flags ^ s->s_flags) & SB_RDONLY) {
            deactivate_locked_super(s);
            blkdev_put(bdev, mode);
            return static_cast<dentry *>(ERR_PTR(-EBUSY));
        }
        up_write(&s->s_umount);
        blkdev_put(bdev, mode);
        down_write(&s->s_umount);
    } else {
        s->s_mode = mode;
        (void)bdevname(bdev, s->s_id);
        sb_set_blocksize(s, (int)block_size(bdev));
        int err = fill(s, data, (flags & (int)SB_SILENT) ? 1 : 0);
        if (err) {
            deactivate_locked_super(s);
            return static_cast<dentry *>(ERR_PTR(err));
        }
        s->s_flags |= SB_ACTIVE;
        bdev->bd_super = s;
    }
    return dentry_get(s->s_root);
}

// Lookups.

static bool super_live(const super_block *sb) { return sb->s_root && (sb->s_flags & SB_BORN); }

// The first live super block the match accepts, with s_umount held for
// reading; one that is not live is let go and the search starts over.
static super_block *super_find_live(bool (*match)(const super_block *, const void *), const void *key)
{
rescan:
    super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances) || !match(sb, key))
            continue;
        // Keeps sb in memory and on the list while down_read sleeps.
        sb->s_count++;
        down_read(&sb->s_umount);
        if (super_live(sb))
            return sb;
        up_read(&sb->s_umount);
        super_put_passive(sb);
        // After the put sb may be freed along with its next pointer, so the walk cannot go on from
        // it.
        goto rescan;
    }
    return nullptr;
}

static bool super_on_bdev(const super_block *sb, const void *bdev) { return sb->s_bdev == bdev; }
static bool super_has_dev(const super_block *sb, const void *dev) { return sb->s_dev == *static_cast<const dev_t *>(dev); }

super_block *get_super(block_device *bdev) { return bdev ? super_find_live(super_on_bdev, bdev) : nullptr; }

static super_block *get_super_thawed_common(block_device *bdev, bool excl)
{
    for (;;) {
        super_block *s = get_super(bdev);
        if (!s)
            return nullptr;
        if (excl) {
            // A read hold cannot be turned into a write hold, so it is dropped and taken anew. The
            // super block can be shut down in the gap, hence the second super_live; the passive
            // reference covers just its memory.
            up_read(&s->s_umount);
            down_write(&s->s_umount);
            if (!super_live(s)) {
                up_write(&s->s_umount);
                super_put_passive(s);
                continue;
            }
        }
        if (s->s_writers.frozen == SB_UNFROZEN)
            return s;
        // thaw_super needs s_umount for writing, so waiting for the thaw with it held would
        // deadlock.
        if (excl)
            up_write(&s->s_umount);
        else
            up_read(&s->s_umount);
        wait_entry w;
        init_wait_entry(&w, 0);
        for (;;) {
            // Queued before the state is tested, so that a wake-up between the test and schedule()
            // still counts.
            prepare_to_wait(&s->s_writers.wait_unfrozen, &w, TASK_UNINTERRUPTIBLE);
            if (s->s_writers.frozen == SB_UNFROZEN)
                break;
            schedule();
        }
        finish_wait(&s->s_writers.wait_unfrozen, &w);
        // The pin lasted through the wait. Since the super block may have been unmounted or frozen
        // again, the lookup starts over.
        super_put_passive(s);
    }
}

super_block *get_super_thawed(block_device *bdev) { return get_super_thawed_common(bdev, false); }
super_block *get_super_exclusive_thawed(block_device *bdev) { return get_super_thawed_common(bdev, true); }

super_block *super_find_by_dev(dev_t dev) { return super_find_live(super_has_dev, &dev); }

super_block *super_get_active(block_device *bdev)
{
    if (!bdev)
        return nullptr;
restart:
    super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances) || sb->s_bdev != bdev)
            continue;
        if (!super_grab(sb))
            goto restart;
        // The caller keeps just the active reference, which deactivate_super gives back.
        up_write(&sb->s_umount);
        return sb;
    }
    return nullptr;
}

bool super_trylock_live(super_block *sb)
{
    // Takes no reference, so the caller must keep sb in memory itself. On true it also has to
    // release the read hold on s_umount.
    if (!down_read_trylock(&sb->s_umount))
        return false;
    if (!hlist_unhashed(&sb->s_instances) && super_live(sb))
        return true;
    up_read(&sb->s_umount);
    return false;
}

// One step of a walk over super blocks: sb is held across the call and the
// previous one is let go only now, so the walk's position stays valid.
static void super_visit_held(super_block *sb, super_block **prev, void (*f)(super_block *, void *), void *arg)
{
    sb->s_count++;
    down_read(&sb->s_umount);
    if (super_live(sb))
        f(sb, arg);
    up_read(&sb->s_umount);
    // sb keeps its pin as the new *prev, so the walk never pins more than two super blocks at
    // once.
    if (*prev)
        super_put_passive(*prev);
    *prev = sb;
}

void for_each_live_super(void (*f)(super_block *, void *), void *arg)
{
    super_block *p = nullptr;
    super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (!hlist_unhashed(&sb->s_instances))
            super_visit_held(sb, &p, f, arg);
    }
    // The last one visited still carries its pin; p is null if none was visited.
    if (p)
        super_put_passive(p);
}

void iterate_supers_type(fs_type *type, void (*f)(super_block *, void *), void *arg)
{
    super_block *p = nullptr;
    super_block *sb;
    hlist_for_each_entry(sb, &type->fs_supers, s_instances)
        super_visit_held(sb, &p, f, arg);
    if (p)
        super_put_passive(p);
}

bool fs_context_may_mount(fs_context *fc)
{
    // A type with FS_USERNS_MOUNT needs the capability in the mounter's own namespace, other types
    // need it in the initial one.
    user_namespace *ns = (fc->fs_type->fs_flags & FS_USERNS_MOUNT) ? fc->user_ns : &init_user_ns;
    return ns_capable(ns, cap_sys_admin);
}

int super_setup_bdi_name(super_block *sb, const char *fmt, ...)
{
    backing_dev_info *bdi = bdi_alloc(-1);
    if (!bdi)
        return -ENOMEM;
    va_list args;
    va_start(args, fmt);
    int err = bdi_register_args(bdi, fmt, args);
    va_end(args);
    if (err) {
        bdi_put(bdi);
        return err;
    }
    // Just the placeholder may be replaced, as the reference on another bdi would be lost. The one
    // from bdi_alloc passes to the super block and is put in generic_shutdown_super.
    WARN_ON(sb->s_bdi != &noop_backing_dev_info);
    sb->s_bdi = bdi;
    return 0;
}

int super_setup_bdi(super_block *sb)
{
    static constinit long bdi_seq;
    // Up to 28 characters of the type's name and a counter shared by all types: if the third call
    // comes from a type named demo, the name is demo-3.
    return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name, ++bdi_seq);
}

// Freezing and reconfiguration. Levels rise one at a time while freezing
// and fall straight to unfrozen; a frozen super block keeps the active
// reference its freeze took.

static void sb_wake_unfrozen(super_block *sb) { wake_up_all(&sb->s_writers.wait_unfrozen); }

// Releases in the reverse order of taking: a level of 2 gives up rw_sem[1] and then rw_sem[0].
static void sb_freeze_unlock(super_block *sb, int level)
{
    while (level-- > 0)
        percpu_up_write(&sb->s_writers.rw_sem[level]);
}

int freeze_super(super_block *sb)
{
    // Keeps the super block from being torn down while s_umount is dropped below. Every failure
    // gives it back through deactivate_locked_super; success leaves it for the thaw.
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & SB_BORN)) {
        // Not set up yet: nothing to freeze, and the freeze keeps no reference.
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    // There are no writers to hold off, so the semaphores stay untaken, and super_thaw_locked
    // makes the same test before releasing them. The answer cannot change in between, because
    // super_reconfigure refuses a frozen super block.
    if (sb_rdonly(sb)) {
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        up_write(&sb->s_umount);
        return 0;
    }
    // Set before s_umount is dropped, so that a second freeze sees it and gets -EBUSY.
    sb->s_writers.frozen = SB_FREEZE_WRITE;
    // A writer may hold rw_sem[0] and wait for s_umount; waiting for that writer with s_umount
    // held would deadlock.
    up_write(&sb->s_umount);
    percpu_down_write(&sb->s_writers.rw_sem[0]);
    down_write(&sb->s_umount);
    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    percpu_down_write(&sb->s_writers.rw_sem[1]);
    // Ordinary writes and page faults are held off by now, so they dirty nothing behind this sync;
    // the file system's internal writers are stopped only after it.
    int ret = sync_filesystem(sb);
    if (ret) {
        sb->s_writers.frozen = SB_UNFROZEN;
        // Two levels are held at this point, three in the failure below.
        sb_freeze_unlock(sb, 2);
        sb_wake_unfrozen(sb);
        deactivate_locked_super(sb);
        return ret;
    }
    sb->s_writers.frozen = SB_FREEZE_FS;
    percpu_down_write(&sb->s_writers.rw_sem[2]);
    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            sb->s_writers.frozen = SB_UNFROZEN;
            sb_freeze_unlock(sb, 3);
            sb_wake_unfrozen(sb);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

// Caller holds s_umount for writing; released in every case.
int super_thaw_locked(super_block *sb)
{
    // A freeze still under way is refused as well, since it does not hold all the semaphores yet.
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (!sb_rdonly(sb)) {
        if (sb->s_op->unfreeze_fs) {
            int error = sb->s_op->unfreeze_fs(sb);
            if (error) {
                printk(KERN_ERR "VFS:Filesystem thaw failed\n");
                // The super block stays frozen, with the semaphores and the freeze's reference
                // kept, so the thaw can be tried again.
                up_write(&sb->s_umount);
                return error;
            }
        }
        sb->s_writers.frozen = SB_UNFROZEN;
        sb_freeze_unlock(sb, SB_FREEZE_LEVELS);
    } else {
        sb->s_writers.frozen = SB_UNFROZEN;
    }
    sb_wake_unfrozen(sb);
    // Gives up the freeze's active reference and s_umount. If the mounts went away while it was
    // frozen, this is the last reference and tears the super block down.
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(super_block *sb)
{
    down_write(&sb->s_umount);
    return super_thaw_locked(sb);
}

int super_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    u32 sb_flags = fc->sb_flags;
    bool force = fc->sb_flags & SB_FORCE;
    if (fc->sb_flags_mask & ~SB_RMT_MASK)
        return -EINVAL;
    // Also protects the semaphore bookkeeping of the freeze, which depends on the read-only state
    // staying as it was.
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    bool remount_ro = false, remount_rw = false;
    if (fc->sb_flags_mask & SB_RDONLY) {
        if (!(sb_flags & SB_RDONLY) && sb->s_bdev && bdev_read_only(sb->s_bdev))
            return -EACCES;
        // Both stay false if the read-only bit is outside the mask or already has the value asked
        // for.
        remount_ro = (sb_flags & SB_RDONLY) && !sb_rdonly(sb);
        remount_rw = !(sb_flags & SB_RDONLY) && sb_rdonly(sb);
    }
    shrink_dcache_sb(sb);
    if (remount_ro) {
        // A forced change does not wait for or look at present writers; otherwise
        // sb_mounts_hold_readonly can refuse it.
        if (force) {
            sb->s_readonly_remount = 1;
        } else {
            int retval = sb_mounts_hold_readonly(sb);
            if (retval)
                return retval;
        }
    } else if (remount_rw) {
        // Holds writers off until the file system has finished its switch to read-write.
        sb->s_readonly_remount = 1;
    }
    if (fc->ops->reconfigure) {
        int retval = fc->ops->reconfigure(fc);
        if (retval) {
            // s_flags has not been written yet, so an ordinary failure leaves the old state. Under
            // force the error is logged and the flags change anyway.
            if (!force) {
                sb->s_readonly_remount = 0;
                return retval;
            }
            printk(KERN_WARNING "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }
    // Bits outside the mask survive, bits inside come from the context: flags 0101, mask 0011 and
    // new flags 0010 in binary give 0100 | 0010 = 0110.
    sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
    // Cleared after s_flags is written; the other way round there would be a moment in a change to
    // read-only when neither held writers off.
    sb->s_readonly_remount = 0;
    // Cached device blocks may differ from what the file system wrote by other routes; without
    // them, readers of the device fetch its contents afresh.
    if (remount_ro && sb->s_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;
}

// The emergency calls of the system-request key: deferred to the system
// workqueue, each visits every live super block with s_umount held for
// writing; the visit releases it.

static void super_walk_excl(void (*f)(super_block *))
{
    super_block *p = nullptr;
    super_block *sb;
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        down_write(&sb->s_umount);
        // f takes over the write hold and must release it; a super block that is not live is
        // unlocked here.
        if (super_live(sb))
            f(sb);
        else
            up_write(&sb->s_umount);
        if (p)
            super_put_passive(p);
        // The pin stays until the next one is held, so the loop can still step on from sb.
        p = sb;
    }
    if (p)
        super_put_passive(p);
}

static void emergency_remount_one(super_block *sb)
{
    if (sb->s_bdev && !sb_rdonly(sb)) {
        // The mask names SB_RDONLY alone, so no other flag of the super block changes; SB_FORCE
        // lies outside it and is read by super_reconfigure from the context's flags.
        fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
        if (!IS_ERR(fc)) {
            if (legacy_parse_options(fc, nullptr) == 0)
                (void)super_reconfigure(fc);
            put_fs_context(fc);
        }
    }
    up_write(&sb->s_umount);
}

static void emergency_thaw_one(super_block *sb)
{
    // A freeze made through the block device is undone first, then the super block's own. There is
    // no unlock here because super_thaw_locked releases s_umount in every case.
    bdev_thaw_emergency(sb);
    (void)super_thaw_locked(sb);
}

static void emergency_remount_work(work_item *w)
{
    // The item was allocated in emergency_start for this one run, so the work frees it itself.
    kfree(w);
    super_walk_excl(emergency_remount_one);
    printk("Emergency Remount complete\n");
}

static void emergency_thaw_work(work_item *w)
{
    kfree(w);
    super_walk_excl(emergency_thaw_one);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

static void emergency_start(work_func_t fn)
{
    // GFP_ATOMIC, as the key may be handled in an interrupt where sleeping is not allowed. Without
    // memory the request is dropped silently.
    auto *w = static_cast<work_item *>(kmalloc(sizeof(work_item), GFP_ATOMIC));
    if (!w)
        return;
    INIT_WORK(w, fn);
    queue_work(system_wq, w);
}

void start_emergency_remount() { emergency_start(emergency_remount_work); }
void start_emergency_thaw() { emergency_start(emergency_thaw_work); }
