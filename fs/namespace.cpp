// Mount records: the mount and mountpoint hashes, references and the release
// path, kernel mounts, write access, mount name spaces and the initial tree.
#include <morvu/fsnotify.h>
#include <morvu/nsproxy.h>
#include <morvu/mount.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_struct.h>
#include <morvu/dcache.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/idr.h>
#include <morvu/init.h>
#include <morvu/mm_util.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/rwsem.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/vfs_seqlock.h>
#include <morvu/workqueue.h>
#include <morvu/moduleparam.h>
#include <morvu/kstrtox.h>
#include <morvu/namei.h>

// Creates mount records over super blocks, hangs them on mountpoint records, finds them for the
// path walk, counts their references and writers, and groups them into name spaces. A new mount is
// its own parent until mount_attach links it to a parent's child list and to the hash. Changes to
// those links belong under mount_hash_lock, and where mount_tree_lock is needed as well it is
// taken first. Lookups may run without the lock and then check mount_hash_seq, retrying if the
// tree moved. The last reference ends in mount_put_final, which unlinks under the lock and leaves
// work that may take locks again until after it.
constinit kmem_cache *mnt_cache;
constinit hlist_head *mount_hash_table;
constinit hlist_head *mountpoint_hash_table;
constinit unsigned int m_hash_shift, m_hash_mask;
constinit unsigned int mp_hash_shift, mp_hash_mask;

constinit DEFINE_SEQLOCK(mount_hash_seq);
constinit DECLARE_RWSEM(mount_tree_sem);
constinit u64 mount_event_counter;
static constinit DEFINE_IDA(mount_id_map);
constinit DEFINE_IDA(peer_group_id_map);
static constinit mount *mount_delayed_free_list;
static void mount_delayed_free_fn(work_item *);
static constinit delayed_work_item mount_delayed_free_work =
    DELAYED_WORK_ITEM_INIT(mount_delayed_free_work, mount_delayed_free_fn);
constinit LIST_HEAD(mountpoint_release_list);
constinit HLIST_HEAD(mount_unmounted_list);
// Incremented before use, so the first name space that is not anonymous gets 2. Anonymous ones
// keep the 0 left by kzalloc.
static constinit u64 mnt_ns_seq_counter = 1;
constinit int sysctl_mount_max = 100000;
constinit mnt_ns *init_mnt_ns;


static unsigned long mountpoint_hash_bucket(dentry *d)
{
    // The shifted copy folds higher address bits into the bucket number. With a shift of 4 and a
    // mask of 15, address 0x1240 gives 146, plus 146 >> 4 = 9 makes 155, and the bucket is 11.
    unsigned long t = reinterpret_cast<uintptr_t>(d) / 32;
    t += t >> mp_hash_shift;
    return t & mp_hash_mask;
}

void mount_hash_lock() { write_seqlock(&mount_hash_seq); }
void mount_hash_unlock() { write_sequnlock(&mount_hash_seq); }
// Shuts out other lock holders but leaves the sequence number alone, so lock-free readers do not
// retry. It suits code that reads the tree or edits only mountpoint records; a change to the mount
// hash needs mount_hash_lock.
void mount_hash_excl_lock() { read_seqlock_excl(&mount_hash_seq); }
void mount_hash_excl_unlock() { read_sequnlock_excl(&mount_hash_seq); }

u32 mount_flags_of(const mount *mnt) { return mnt ? mnt->mnt_flags : 0; }

// Every task shares the initial name space until tasks carry a name-space set.
mnt_ns *current_mnt_ns()
{
    const nsproxy *ns = get_current()->ns_proxy;
    return ns && ns->mount_ns ? ns->mount_ns : init_mnt_ns;
}
bool mount_in_current_ns(const mount *m) { return m->mnt_namespace == current_mnt_ns(); }

// References.

mount *mntget(mount *m)
{
    if (m)
        m->mnt_count++;
    return m;
}

int mount_count_read(const mount *m) { return READ_ONCE(m->mnt_count); }

static void mount_free_rcu(rcu_callback_node *head)
{
    // Runs after a grace period, because a lock-free walker may still be looking at the record it
    // found in the hash.
    mount *m = container_of(head, mount, mnt_rcu);
    kfree_const(m->mnt_devname);
    kmem_cache_free(mnt_cache, m);
}

static void mount_cleanup(mount *m)
{
    // Runs without the mount hash lock: mntput of a stuck child may enter mount_put_final, which
    // takes that lock. The dentry goes before the super block, whose active reference, taken in
    // mount_set_root, is what keeps it usable until here.
    WARN_ON(m->mnt_writers != 0);
    while (!hlist_empty(&m->mnt_stuck_children)) {
        mount *child = hlist_entry(m->mnt_stuck_children.first, mount, mnt_mp_list);
        hlist_del_init(&child->mnt_mp_list);
        mntput(child);
    }
    if (unlikely(m->mnt_fsnotify_marks))
        fsnotify_mount_teardown(m);
    dput(m->mnt_root);
    deactivate_super(m->mnt_sb);
    ida_free(&mount_id_map, m->mnt_id);
    call_rcu(&m->mnt_rcu, mount_free_rcu);
}

static void mount_delayed_free_fn(work_item *)
{
    // Takes the whole list before working on it. A cleanup can drop the last reference on a child
    // and so add to the list; as the head is already null, mount_put_final sees an empty list and
    // queues the work again.
    mount *list = mount_delayed_free_list;
    mount_delayed_free_list = nullptr;
    while (list) {
        mount *m = list;
        // Read before the cleanup, which hands the record to call_rcu.
        list = m->mnt_delayed_next;
        mount_cleanup(m);
    }
}

void mount_delayed_free_flush() { flush_delayed_work(&mount_delayed_free_work); }

void mount_put_final(mount *m)
{
    // A mount that still belongs to a name space is not released from here, whatever the count
    // becomes, so a plain decrement is enough. The owner must clear mnt_namespace first, as
    // kern_unmount does, for the final put to go further.
    if (READ_ONCE(m->mnt_namespace)) {
        m->mnt_count--;
        return;
    }
    LIST_HEAD(dispose);
    mount_hash_lock();
    m->mnt_count--;
    if (m->mnt_count) {
        WARN_ON(m->mnt_count < 0);
        mount_hash_unlock();
        return;
    }
    // Another put has already begun the release and will finish it; going on would unlink and free
    // the mount twice.
    if (m->mnt_flags & MNTF_DOOMED) {
        mount_hash_unlock();
        return;
    }
    // Set while the lock is held, so that a walker which took a reference from a stale lookup
    // meets the flag in mount_seq_check_changed and gives the count back without starting a second
    // release.
    m->mnt_flags |= MNTF_DOOMED;
    list_del(&m->mnt_instance);
    while (!list_empty(&m->mnt_mounts)) {
        mount *child = list_first_entry(&m->mnt_mounts, mount, mnt_child);
        // The child leaves the tree but its reference is still owed. It is parked through
        // mnt_mp_list, which mount_unhash has just emptied, until mount_cleanup can put it with
        // the lock released. Dentries whose mountpoint record dies gather on dispose for the same
        // reason.
        mountpoint_put(mount_unhash(child), &dispose);
        hlist_add_head(&child->mnt_mp_list, &m->mnt_stuck_children);
    }
    mount_hash_unlock();
    dentry_dispose_list(&dispose);
    // Internal mounts are cleaned up before the put returns, so a kern_unmount that drops the last
    // reference has also given up the super block by then. Others wait for the delayed work.
    if (m->mnt_flags & MNTF_INTERNAL) {
        mount_cleanup(m);
        return;
    }
    // No task callbacks yet: every cleanup goes through the delayed list.
    bool was_empty = !mount_delayed_free_list;
    m->mnt_delayed_next = mount_delayed_free_list;
    mount_delayed_free_list = m;
    if (was_empty)
        queue_delayed_work(system_wq, &mount_delayed_free_work, 1);
}

__unguarded void mntput(mount *m) { mntput_inline(m); }

// Lookups for the path walk.

mount *mount_hash_find(mount *parent, dentry *d) { return mount_hash_find_inline(parent, d); }

bool mount_is_mounted_here(mount *parent, dentry *d) { return mount_hash_find(parent, d) != nullptr; }

// The tree changed after the reference was taken.
int mount_seq_check_changed(mount *m)
{
    // Answers 1 when the reference has been given back here, and -1 when the caller must call
    // mntput, as mount_seq_validate does. The second test is made under the lock because
    // MNTF_DOOMED is set under it.
    if (m->mnt_flags & MNTF_SYNC_UMOUNT) {
        m->mnt_count--;
        return 1;
    }
    mount_hash_lock();
    if (m->mnt_flags & MNTF_DOOMED) {
        m->mnt_count--;
        mount_hash_unlock();
        return 1;
    }
    mount_hash_unlock();
    return -1;
}

bool mount_seq_validate(mount *m, unsigned seq)
{
    int res = mount_seq_check(m, seq);
    if (likely(!res))
        return true;
    if (res < 0)
        mntput(m);
    return false;
}

mount *mount_find_child(const path *p)
{
    mount *child;
    unsigned seq;
    do {
        // The child is found without the lock, so a change of the tree meanwhile makes the answer
        // void and the search starts over. A non-null result carries a reference that the caller
        // must put.
        seq = read_seqbegin(&mount_hash_seq);
        child = mount_hash_find(p->mnt, p->dentry);
    } while (!mount_seq_validate(child, seq));
    return child;
}

bool path_is_mountpoint(const path *p)
{
    // The dentry flag says only that something is mounted on this dentry under some parent. The
    // hash lookup decides whether it is under this one, so the flag serves as a quick no.
    if (!d_mountpoint(p->dentry))
        return false;
    bool res;
    unsigned seq;
    do {
        seq = read_seqbegin(&mount_hash_seq);
        mount *m = mount_hash_find(p->mnt, p->dentry);
        res = m && !(m->mnt_flags & MNTF_SYNC_UMOUNT);
    } while (read_seqretry(&mount_hash_seq, seq));
    return res;
}

bool mount_path_reachable(mount *m, dentry *d, const path *root)
{
    // Climbs from mount to parent, replacing the dentry by the mountpoint each time. If N sits on
    // /a/b of M and root is /a in M, a dentry in N becomes /a/b in M, which is below /a, so the
    // answer is true. The caller must keep the tree still, as path_is_under does.
    while (m != root->mnt && mnt_has_parent(m)) {
        d = m->mnt_mountpoint;
        m = m->mnt_parent;
    }
    return m == root->mnt && is_subdir(d, root->dentry);
}

bool path_is_under(const path *p1, const path *p2)
{
    read_seqlock_excl(&mount_hash_seq);
    bool res = mount_path_reachable(p1->mnt, p1->dentry, p2);
    read_sequnlock_excl(&mount_hash_seq);
    return res;
}

bool mount_allows_setuid(const mount *m)
{
    if (m->mnt_flags & MNTF_NOSUID)
        return false;
    // Set-uid is honoured only on mounts of the caller's own name space, so one reached by other
    // means, such as an inherited file, gives no privilege.
    if (m->mnt_namespace != current_mnt_ns())
        return false;
    // Only the initial user name space exists: it is every caller's.
    return m->mnt_sb->s_user_ns == current_user_ns() || m->mnt_sb->s_user_ns == &init_user_ns;
}

// Creation.

mount *mount_alloc(const char *name)
{
    auto *m = static_cast<mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!m)
        return nullptr;
    int id = ida_alloc(&mount_id_map, GFP_KERNEL);
    if (id < 0)
        goto out_free;
    m->mnt_id = id;
    if (name) {
        m->mnt_devname = kstrdup_const(name, GFP_KERNEL);
        if (!m->mnt_devname)
            goto out_id;
    }
    // This single reference belongs to the caller. The list heads below must be set up although
    // the record is zeroed: a zeroed head does not count as empty, and mount_put_final and
    // mount_clone both rely on list_empty for mounts never linked anywhere.
    m->mnt_count = 1;
    m->mnt_writers = 0;
    INIT_HLIST_NODE(&m->mnt_hash);
    INIT_LIST_HEAD(&m->mnt_child);
    INIT_LIST_HEAD(&m->mnt_mounts);
    INIT_LIST_HEAD(&m->mnt_list);
    INIT_LIST_HEAD(&m->mnt_expire);
    INIT_LIST_HEAD(&m->mnt_share);
    INIT_LIST_HEAD(&m->mnt_slave_list);
    INIT_LIST_HEAD(&m->mnt_slave);
    INIT_HLIST_NODE(&m->mnt_mp_list);
    INIT_LIST_HEAD(&m->mnt_umounting);
    INIT_HLIST_HEAD(&m->mnt_stuck_children);
    INIT_LIST_HEAD(&m->mnt_instance);
    return m;
out_id:
    ida_free(&mount_id_map, m->mnt_id);
out_free:
    kmem_cache_free(mnt_cache, m);
    return nullptr;
}

static void mount_set_root(mount *m, super_block *sb, dentry *root)
{
    // The active reference pins the super block until deactivate_super in mount_cleanup. Parent
    // and mountpoint refer to the mount itself, the state mount_unhash also restores, which marks
    // it as unattached.
    atomic_inc(&sb->s_active);
    m->mnt_sb = sb;
    m->mnt_root = dentry_get(root);
    m->mnt_mountpoint = m->mnt_root;
    m->mnt_parent = m;
    mount_hash_lock();
    list_add_tail(&m->mnt_instance, &sb->s_mounts);
    mount_hash_unlock();
}

mount *mount_clone(mount *old, dentry *root, int flag)
{
    mount *m = mount_alloc(old->mnt_devname);
    if (!m)
        return static_cast<mount *>(ERR_PTR(-ENOMEM));
    // Slave and private copies start without a peer group; other copies inherit the old one. Group
    // numbers are allocated from 1, so 0 can stand for no group.
    if (flag & (COPY_SLAVE | COPY_PRIVATE | COPY_SHARED_TO_SLAVE))
        m->mnt_group_id = 0;
    else
        m->mnt_group_id = old->mnt_group_id;
    if ((flag & COPY_MAKE_SHARED) && !m->mnt_group_id) {
        int id = ida_alloc_min(&peer_group_id_map, 1, GFP_KERNEL);
        if (id < 0) {
            // Undone by hand, not with mntput, because the clone has neither super block nor root
            // yet and the normal release would use both.
            kfree_const(m->mnt_devname);
            ida_free(&mount_id_map, m->mnt_id);
            kmem_cache_free(mnt_cache, m);
            return static_cast<mount *>(ERR_PTR(id));
        }
        m->mnt_group_id = id;
    }
    // Write hold and mark describe an operation in progress on the old mount, and the internal
    // flag its way of release; none may pass to a copy.
    m->mnt_flags = old->mnt_flags & ~(MNTF_WRITE_HOLD | MNTF_MARKED | MNTF_INTERNAL);
    mount_set_root(m, old->mnt_sb, root);

    // The copy takes one of three places. A slave hangs below old and receives from it; a plain
    // copy joins old's peers if there are any and shares its master; a private copy joins nothing.
    if ((flag & COPY_SLAVE) || ((flag & COPY_SHARED_TO_SLAVE) && mount_is_shared(old))) {
        list_add(&m->mnt_slave, &old->mnt_slave_list);
        m->mnt_master = old;
        m->mnt_flags &= ~MNTF_SHARED;
    } else if (!(flag & COPY_PRIVATE)) {
        if ((flag & COPY_MAKE_SHARED) || mount_is_shared(old))
            list_add(&m->mnt_share, &old->mnt_share);
        if (old->mnt_master)
            list_add(&m->mnt_slave, &old->mnt_slave);
        m->mnt_master = old->mnt_master;
    } else {
        m->mnt_flags &= ~MNTF_SHARED;
    }
    if (flag & COPY_MAKE_SHARED) {
        m->mnt_flags &= ~MNTF_UNBINDABLE;
        m->mnt_flags |= MNTF_SHARED;
    }
    if ((flag & COPY_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&m->mnt_expire, &old->mnt_expire);
    return m;
}

mount *vfs_create_mount(fs_context *fc)
{
    if (!fc->root)
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    mount *m = mount_alloc(fc->source ? fc->source : "none");
    if (!m)
        return static_cast<mount *>(ERR_PTR(-ENOMEM));
    if (fc->sb_flags & SB_KERNMOUNT)
        m->mnt_flags = MNTF_INTERNAL;
    mount_set_root(m, fc->root->d_sb, fc->root);
    return m;
}

mount *fc_mount(fs_context *fc)
{
    int err = vfs_get_tree(fc);
    if (err)
        return static_cast<mount *>(ERR_PTR(err));
    // vfs_get_tree leaves the super block's s_umount held for writing. It is released before the
    // mount is made, and the context's own root reference keeps the tree alive meanwhile.
    up_write(&fc->root->d_sb->s_umount);
    return vfs_create_mount(fc);
}

mount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return static_cast<mount *>(ERR_PTR(-EINVAL));
    fs_context *fc = fs_context_for_mount(type, (u32)flags);
    if (IS_ERR(fc))
        return ERR_CAST<mount>(fc);
    int ret = 0;
    if (name)
        ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!ret)
        ret = legacy_parse_options(fc, data);
    mount *m = ret ? static_cast<mount *>(ERR_PTR(ret)) : fc_mount(fc);
    // Dropped on success too: the mount has taken its own references on root and super block and
    // its own copy of the name.
    put_fs_context(fc);
    return m;
}

mount *vfs_submount(const dentry *mountpoint, fs_type *type, const char *name, void *data)
{
    if (mountpoint->d_sb->s_user_ns != &init_user_ns)
        return static_cast<mount *>(ERR_PTR(-EPERM));
    return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

mount *kern_mount(fs_type *type)
{
    mount *m = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
    // With this marker in mnt_namespace an ordinary mntput merely decrements, so the mount lasts
    // until kern_unmount clears the field.
    if (!IS_ERR(m))
        m->mnt_namespace = MNT_NS_INTERNAL;
    return m;
}

void kern_unmount(mount *m)
{
    if (IS_ERR_OR_NULL(m))
        return;
    m->mnt_namespace = nullptr;
    // Waits for readers inside an RCU section that may still have seen the old mnt_namespace,
    // before the put that can free the mount. The array form clears all the fields first, so that
    // one wait covers them all.
    synchronize_rcu();
    mntput(m);
}

void kern_unmount_array(mount *mnt[], unsigned int num)
{
    for (unsigned i = 0; i < num; i++)
        if (mnt[i])
            mnt[i]->mnt_namespace = nullptr;
    synchronize_rcu();
    for (unsigned i = 0; i < num; i++)
        mntput(mnt[i]);
}

// Mountpoint records.

mountpoint_rec *mountpoint_hash_find(dentry *d)
{
    mountpoint_rec *mp;
    // The caller must hold the mount hash lock in either form, as the chain is walked plainly and
    // a count is taken on the record found.
    hlist_for_each_entry(mp, &mountpoint_hash_table[mountpoint_hash_bucket(d)], m_hash) {
        if (mp->m_dentry == d) {
            mp->m_count++;
            return mp;
        }
    }
    return nullptr;
}

mountpoint_rec *mountpoint_acquire(dentry *d)
{
    // Returns the one record for this dentry with a count for the caller, or an error pointer. The
    // spare is allocated before the lock is taken, as kmalloc may sleep; it is kept across
    // retries, and freed at the end unless it became the record.
    mountpoint_rec *spare = nullptr, *mp;
    int ret;
    for (;;) {
        if (d_mountpoint(d)) {
            // A removed directory can take no new mount, while a root dentry, which has no name to
            // be unlinked from, is let through.
            if (d_unlinked(d) && !IS_ROOT(d)) {
                mp = static_cast<mountpoint_rec *>(ERR_PTR(-ENOENT));
                break;
            }
            read_seqlock_excl(&mount_hash_seq);
            mp = mountpoint_hash_find(d);
            read_sequnlock_excl(&mount_hash_seq);
            if (mp)
                break;
        }
        if (!spare) {
            spare = static_cast<mountpoint_rec *>(kmalloc(sizeof(*spare), GFP_KERNEL));
            if (!spare)
                return static_cast<mountpoint_rec *>(ERR_PTR(-ENOMEM));
        }
        ret = dentry_set_mounted(d);
        // Somebody else marked the dentry first, so a record for it exists or is about to; the
        // loop looks it up instead of adding a second one.
        if (ret == -EBUSY)
            continue;
        if (ret) {
            mp = static_cast<mountpoint_rec *>(ERR_PTR(ret));
            break;
        }
        read_seqlock_excl(&mount_hash_seq);
        spare->m_dentry = dentry_get(d);
        spare->m_count = 1;
        hlist_add_head(&spare->m_hash, &mountpoint_hash_table[mountpoint_hash_bucket(d)]);
        INIT_HLIST_HEAD(&spare->m_list);
        read_sequnlock_excl(&mount_hash_seq);
        mp = spare;
        spare = nullptr;
        break;
    }
    kfree(spare);
    return mp;
}

static void mountpoint_release(mountpoint_rec *mp, list_head *list)
{
    // Each child placed here holds a count, so at zero the list must be empty. The dentry put is
    // only collected on the caller's list, since it may be the last and the mount hash lock may be
    // held.
    BUG_ON(!hlist_empty(&mp->m_list));
    dentry *d = mp->m_dentry;
    d->d_flags &= ~DF_MOUNTED;
    dentry_put_to_list(d, list);
    hlist_del(&mp->m_hash);
    kfree(mp);
}

void mountpoint_put(mountpoint_rec *mp, list_head *list)
{
    if (!--mp->m_count)
        mountpoint_release(mp, list);
}

void mount_place_on(mount *parent, mountpoint_rec *mp, mount *child)
{
    // The child's hold on the record and on its parent are counted apart. mount_unhash hands the
    // record back to be put but does not touch the parent's count, so whoever detaches a child
    // must settle that too, as mount_move_to does.
    mp->m_count++;
    mntget(parent);
    child->mnt_mountpoint = mp->m_dentry;
    child->mnt_parent = parent;
    child->mnt_mp = mp;
    hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

void mount_hash_attach(mount *child, mount *parent)
{
    hlist_add_head(&child->mnt_hash, &mount_hash_table[mount_hash_bucket(parent, child->mnt_mountpoint)]);
    list_add_tail(&child->mnt_child, &parent->mnt_mounts);
}

void mount_attach(mount *child, mount *parent, mountpoint_rec *mp)
{
    mount_place_on(parent, mp, child);
    mount_hash_attach(child, parent);
}

mountpoint_rec *mount_unhash(mount *m)
{
    // Returned with the child's count still on it; the caller must pass it to mountpoint_put or
    // the dentry stays marked as mounted.
    mountpoint_rec *mp = m->mnt_mp;
    m->mnt_parent = m;
    m->mnt_mountpoint = m->mnt_root;
    list_del_init(&m->mnt_child);
    hlist_del_init(&m->mnt_hash);
    hlist_del_init(&m->mnt_mp_list);
    m->mnt_mp = nullptr;
    return mp;
}

void mount_detach(mount *m, list_head *list) { mountpoint_put(mount_unhash(m), list); }

void mount_move_to(mount *new_parent, mountpoint_rec *mp, mount *m)
{
    // Saved first because mount_attach overwrites both. The new record gains its count before the
    // old one loses its own, so a move onto the same mountpoint goes from 1 to 2 and back to 1,
    // and the record is never freed on the way.
    mountpoint_rec *old_mp = m->mnt_mp;
    mount *old_parent = m->mnt_parent;
    list_del_init(&m->mnt_child);
    hlist_del_init(&m->mnt_mp_list);
    hlist_del_init(&m->mnt_hash);
    mount_attach(m, new_parent, mp);
    mountpoint_put(old_mp, &mountpoint_release_list);
    old_parent->mnt_count--;
}

mount *mount_next_in_subtree(mount *p, mount *root)
{
    // Walks parents before children. For root R with children A and B, and A1 below A, the order
    // is R, A, A1, B, then null. Climbing stops at root, so the walk never leaves the subtree.
    list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, mount, mnt_child);
}

mount *mount_skip_subtree(mount *p, mount *)
{
    // Follows the last child down to the final mount of the subtree in walk order;
    // mount_next_in_subtree from there lands just beyond it.
    while (!list_empty(&p->mnt_mounts))
        p = list_entry(p->mnt_mounts.prev, mount, mnt_child);
    return p;
}

// Write access.

bool __mnt_is_readonly(const mount *m) { return (m->mnt_flags & MNTF_READONLY) || sb_rdonly(m->mnt_sb); }

// Counts the writer and answers the mount's flags. A read-only switch holds
// the mount (MNTF_WRITE_HOLD) only inside the mount-hash write section,
// which sleeps nowhere; with one processor and no kernel preemption no
// caller can run while it is set, so there is nothing to wait out.
static __always_inline u32 want_write_enter(mount *m)
{
    // Counts first and looks second, while a read-only switch sets its hold first and reads the
    // counts second. With the full barrier on both sides, at least one of them sees the other. The
    // caller must take the count back if it refuses.
    m->mnt_writers++;
    smp_mb();
    const u32 flags = READ_ONCE(m->mnt_flags);
    smp_rmb();
    return flags;
}

// A remount to read-only under way, or a read-only mount or super block.
// One test of the three words, without a branch between their loads.
static __always_inline bool want_write_refused(const super_block *sb, u32 mnt_flags)
{
    return ((u32)READ_ONCE(sb->s_readonly_remount) | (mnt_flags & MNTF_READONLY) | (sb->s_flags & SB_RDONLY)) != 0;
}

int mount_want_write_core(mount *m)
{
    const u32 flags = want_write_enter(m);
    if (unlikely(want_write_refused(m->mnt_sb, flags))) {
        m->mnt_writers--;
        return -EROFS;
    }
    return 0;
}

// The rare cases out of line, so that the common one needs no frame: the
// super block's write section closed by a freeze, and a refusal.
static noinline int mnt_want_write_gated(mount *m)
{
    super_block *sb = m->mnt_sb;
    // May sleep until the freeze is over. The super block's write section is entered before the
    // mount is counted, and left again if the mount refuses.
    sb_start_write(sb);
    int ret = mount_want_write_core(m);
    if (ret)
        sb_end_write(sb);
    return ret;
}

static noinline int mnt_want_write_undo(mount *m)
{
    m->mnt_writers--;
    sb_end_write(m->mnt_sb);
    return -EROFS;
}

__unguarded int mnt_want_write(mount *m)
{
    super_block *sb = m->mnt_sb;
    if (unlikely(!percpu_down_read_fast(&sb->s_writers.rw_sem[0])))
        return mnt_want_write_gated(m);
    const u32 flags = want_write_enter(m);
    if (unlikely(want_write_refused(sb, flags)))
        return mnt_want_write_undo(m);
    return 0;
}

int mnt_clone_write(mount *m)
{
    if (__mnt_is_readonly(m))
        return -EROFS;
    m->mnt_writers++;
    return 0;
}

static int mount_want_write_file_core(file *f)
{
    // A file already open for writing needs only the read-only test and another count; others go
    // through the full check.
    if (f->f_modebits & fm_writer)
        return mnt_clone_write(f->f_location.mnt);
    return mount_want_write_core(f->f_location.mnt);
}

int mnt_want_write_file(file *f)
{
    // The super block comes from the inode, not from the mount, so this must be paired with
    // mnt_drop_write_file, which looks it up the same way.
    super_block *sb = file_inode(f)->i_sb;
    sb_start_write(sb);
    int ret = mount_want_write_file_core(f);
    if (ret)
        sb_end_write(sb);
    return ret;
}

void mount_writers_dec(mount *m) { m->mnt_writers--; }

__unguarded void mnt_drop_write(mount *m)
{
    mount_writers_dec(m);
    sb_end_write(m->mnt_sb);
}

void mnt_drop_write_file(file *f)
{
    mount_writers_dec(f->f_location.mnt);
    sb_end_write(file_inode(f)->i_sb);
}

int sb_mounts_hold_readonly(super_block *sb)
{
    // The remove count is not guarded by the mount hash lock, hence the second test once the
    // writers are held off. Either test answers -EBUSY.
    if (atomic_read(&sb->s_remove_count))
        return -EBUSY;
    int err = 0;
    mount_hash_lock();
    mount *m;
    list_for_each_entry(m, &sb->s_mounts, mnt_instance) {
        if (!(m->mnt_flags & MNTF_READONLY)) {
            m->mnt_flags |= MNTF_WRITE_HOLD;
            smp_mb();
            if (m->mnt_writers > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    if (!err && atomic_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        // Set before the holds are lifted, with a write barrier between, so that a writer who
        // finds its mount released also finds the remount under way and is refused. This pairs
        // with the read barrier in want_write_enter.
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    // Clears the hold on every mount of the super block, also after an early break, where the
    // later ones never had it.
    list_for_each_entry(m, &sb->s_mounts, mnt_instance)
        m->mnt_flags &= ~MNTF_WRITE_HOLD;
    mount_hash_unlock();
    return err;
}

int mount_make_readonly(mount *m)
{
    int ret = 0;
    mount_hash_lock();
    m->mnt_flags |= MNTF_WRITE_HOLD;
    smp_mb();
    // A live writer makes the switch fail with -EBUSY and the mount stays as it was. Otherwise the
    // read-only flag is visible before the hold goes, so no writer slips in between.
    if (m->mnt_writers > 0)
        ret = -EBUSY;
    else
        m->mnt_flags |= MNTF_READONLY;
    smp_wmb();
    m->mnt_flags &= ~MNTF_WRITE_HOLD;
    mount_hash_unlock();
    return ret;
}

// Name spaces.

static void mnt_ns_free_inum(mnt_ns *ns)
{
    if (!is_anon_ns(ns))
        proc_inum_free(ns->ns.inum);
}

mnt_ns *mnt_ns_alloc(user_namespace *owner, bool anon)
{
    // The charge against the owner's limit comes first and is undone on each later failure. An
    // anonymous name space gets no inode number, and mnt_ns_free_inum skips it accordingly.
    ucount_entry *uc = ucount_charge(owner, current_fsuid(), UCOUNT_MNT_NAMESPACES);
    if (!uc)
        return static_cast<mnt_ns *>(ERR_PTR(-ENOSPC));
    auto *ns = static_cast<mnt_ns *>(kzalloc(sizeof(mnt_ns), GFP_KERNEL));
    if (!ns) {
        ucount_uncharge(uc, UCOUNT_MNT_NAMESPACES);
        return static_cast<mnt_ns *>(ERR_PTR(-ENOMEM));
    }
    if (!anon) {
        int ret = proc_inum_alloc(&ns->ns.inum);
        if (ret) {
            kfree(ns);
            ucount_uncharge(uc, UCOUNT_MNT_NAMESPACES);
            return static_cast<mnt_ns *>(ERR_PTR(ret));
        }
        ns->seq = ++mnt_ns_seq_counter;
    }
    ns->ns.ops = &mnt_ns_proc_ops;
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->user_ns = get_user_ns(owner);
    ns->ucounts = uc;
    return ns;
}

void mnt_ns_free(mnt_ns *ns)
{
    mnt_ns_free_inum(ns);
    ucount_uncharge(ns->ucounts, UCOUNT_MNT_NAMESPACES);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

void mnt_ns_put(mnt_ns *ns)
{
    if (atomic_dec_and_test(&ns->count)) {
        // The tree goes first, because its mounts point back to the name space.
        mount_tree_drop(ns->root);
        mnt_ns_free(ns);
    }
}

void mnt_ns_touch(mnt_ns *ns)
{
    if (!ns)
        return;
    // The counter is shared by all name spaces, so an event number is unique to one change.
    // mnt_ns_sync_event adopts the current number without advancing it, and so wakes pollers once
    // however often it is called for the same change.
    mount_event_counter++;
    ns->event = mount_event_counter;
    wake_up_interruptible_all(&ns->poll);
}

void mnt_ns_sync_event(mnt_ns *ns)
{
    if (ns->event != mount_event_counter) {
        ns->event = mount_event_counter;
        wake_up_interruptible_all(&ns->poll);
    }
}

int mnt_ns_charge_mounts(mnt_ns *ns, mount *m)
{
    unsigned int n = 0;
    for (mount *p = m; p; p = mount_next_in_subtree(p, m))
        n++;
    unsigned int old = ns->mounts, pending = ns->pending_mounts;
    unsigned int sum = old + pending;
    unsigned int max = (unsigned int)READ_ONCE(sysctl_mount_max);
    // Guards against wrapping before it subtracts. With a limit of 100000, 99990 mounts and 5
    // pending, 5 more fit and 6 give -ENOSPC. The charge is only noted as pending; ns->mounts is
    // left to change later.
    if (old > sum || pending > sum || max < sum || n > max - sum)
        return -ENOSPC;
    ns->pending_mounts = pending + n;
    return 0;
}

void mount_tree_lock_flags(mount *m)
{
    for (mount *p = m; p; p = mount_next_in_subtree(p, m)) {
        u32 f = p->mnt_flags | MNTF_LOCK_ATIME;
        if (f & MNTF_READONLY)
            f |= MNTF_LOCK_READONLY;
        if (f & MNTF_NODEV)
            f |= MNTF_LOCK_NODEV;
        if (f & MNTF_NOSUID)
            f |= MNTF_LOCK_NOSUID;
        if (f & MNTF_NOEXEC)
            f |= MNTF_LOCK_NOEXEC;
        // Mounts on an expiry list are not locked in place, so they can still expire.
        if (list_empty(&p->mnt_expire))
            f |= MNTF_LOCKED;
        p->mnt_flags = f;
    }
}

void mount_tree_drop(mount *m)
{
    mount_tree_lock();
    mount_hash_lock();
    mount_tree_umount(m, 0);
    mount_hash_unlock();
    mount_tree_unlock();
}

void mount_dissolve_detached(mount *m)
{
    mount_tree_lock();
    mount_hash_lock();
    mnt_ns *ns = m->mnt_namespace;
    // MNT_NS_INTERNAL is a marker and not a name space, so it is ruled out before is_anon_ns looks
    // inside. The name space is freed directly after the locks are released; mnt_ns_put would drop
    // the same tree a second time.
    bool anon = ns && ns != MNT_NS_INTERNAL && is_anon_ns(ns);
    if (anon)
        mount_tree_umount(m, UT_CONNECTED);
    mount_hash_unlock();
    mount_tree_unlock();
    if (anon)
        mnt_ns_free(ns);
}

mnt_ns *mnt_ns_copy(unsigned long flags, mnt_ns *ns, user_namespace *owner, fs_struct *fs)
{
    BUG_ON(!ns);
    // Without this bit, the value mnt_ns_proc_ops gives as its type, the old name space is shared
    // with one more reference.
    if (!(flags & 0x20000)) {
        atomic_inc(&ns->count);
        return ns;
    }
    mnt_ns *new_ns = mnt_ns_alloc(owner, false);
    if (IS_ERR(new_ns))
        return new_ns;
    mount_tree_lock();
    int copy_flags = COPY_UNBINDABLE | COPY_EXPIRE;
    if (owner != ns->user_ns)
        copy_flags |= COPY_SHARED_TO_SLAVE;
    mount *old = ns->root;
    mount *copy = mount_tree_copy(old, old->mnt_root, copy_flags);
    if (IS_ERR(copy)) {
        mount_tree_unlock();
        // No tree hangs on the new name space yet, so it is freed directly rather than through
        // mnt_ns_put, which would drop its root.
        mnt_ns_free(new_ns);
        return ERR_CAST<mnt_ns>(copy);
    }
    if (owner != ns->user_ns) {
        mount_hash_lock();
        mount_tree_lock_flags(copy);
        mount_hash_unlock();
    }
    new_ns->root = copy;
    list_add_tail(&new_ns->list, &copy->mnt_list);

    mount *rootmnt = nullptr, *pwdmnt = nullptr;
    mount *p = old, *q = copy;
    // Walks both trees in step to hand the copies to the new name space and move root and working
    // directory over to them. The old references are put only after the tree lock is released.
    while (p) {
        q->mnt_namespace = new_ns;
        new_ns->mounts++;
        if (fs) {
            if (p == fs->root.mnt) {
                fs->root.mnt = mntget(q);
                rootmnt = p;
            }
            if (p == fs->pwd.mnt) {
                fs->pwd.mnt = mntget(q);
                pwdmnt = p;
            }
        }
        p = mount_next_in_subtree(p, old);
        q = mount_next_in_subtree(q, copy);
        if (!q)
            break;
        // The copy may lack some mounts. If old holds A, B, C and the copy A and C, p moves on
        // past B until its root matches that of C, and the two are in step again.
        while (p && p->mnt_root != q->mnt_root)
            p = mount_next_in_subtree(p, old);
    }
    mount_tree_unlock();
    mntput(rootmnt);
    mntput(pwdmnt);
    return new_ns;
}

// Masked interrupts keep the task's set in place (it is switched with them
// masked and released after).
static ns_identity *mnt_ns_op_get(task_struct *t)
{
    irq_save_guard irq;
    const nsproxy *set = t->ns_proxy;
    mnt_ns *ns = set ? set->mount_ns : nullptr;
    if (!ns)
        return nullptr;
    atomic_inc(&ns->count);
    return &ns->ns;
}

static void mnt_ns_op_put(ns_identity *g) { mnt_ns_put(container_of(g, mnt_ns, ns)); }
static user_namespace *mnt_ns_op_owner(ns_identity *g) { return container_of(g, mnt_ns, ns)->user_ns; }

ns_identity *mnt_ns_common(mnt_ns *ns) { return &ns->ns; }

static int mnt_ns_op_install(void *stage, ns_identity *g)
{
    constexpr int CAP_SYS_CHROOT_NR = 18;
    auto *set = static_cast<nsset_stage *>(stage);
    mnt_ns *ns = container_of(g, mnt_ns, ns);
    const credentials *c = set->cred;
    // cred_has_capability answers 0 when the capability is held, so any other answer refuses.
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || cred_has_capability(c, c->user_ns, CAP_SYS_CHROOT_NR, 0) ||
        cred_has_capability(c, c->user_ns, CAP_SYS_ADMIN, 0))
        return -EPERM;
    if (is_anon_ns(ns) || set->fs->users > 1)
        return -EINVAL;
    atomic_inc(&ns->count);
    mnt_ns *old = set->nsproxy->mount_ns;
    // Switched before the lookup and restored if it fails. The reference on the old name space is
    // given up only after success, and root and working directory then both move to the top of the
    // new tree.
    set->nsproxy->mount_ns = ns;
    path root;
    int err = vfs_path_lookup(ns->root->mnt_root, ns->root, "/", walk_down, &root);
    if (err) {
        set->nsproxy->mount_ns = old;
        mnt_ns_put(ns);
        return err;
    }
    mnt_ns_put(old);
    fs_set_pwd(set->fs, &root);
    fs_set_root(set->fs, &root);
    path_put(&root);
    return 0;
}

dentry *mount_subtree(mount *m, const char *name)
{
    mnt_ns *ns = mnt_ns_alloc(&init_user_ns, true);
    if (IS_ERR(ns)) {
        mntput(m);
        return ERR_CAST<dentry>(ns);
    }
    // The caller's reference on the mount passes to a temporary anonymous name space, so that the
    // walk can cross automounts inside it. Dropping that name space takes the tree apart, while
    // the path found keeps its own references.
    m->mnt_namespace = ns;
    ns->root = m;
    ns->mounts++;
    list_add(&m->mnt_list, &ns->list);
    path p;
    int err = vfs_path_lookup(m->mnt_root, m, name, walk_follow | walk_automount, &p);
    mnt_ns_put(ns);
    if (err)
        return ERR_PTR<dentry>(err);
    super_block *sb = p.dentry->d_sb;
    // Taken before mntput, which may release the last mount of this super block. The caller
    // receives the dentry with an active reference and s_umount held for writing, and must release
    // both.
    atomic_inc(&sb->s_active);
    mntput(p.mnt);
    down_write(&sb->s_umount);
    return p.dentry;
}

bool caller_root_changed()
{
    mnt_ns *ns = current_mnt_ns();
    path ns_root = {mntget(ns->root), dentry_get(ns->root->mnt_root)};
    // Steps through mounts stacked on the name space's root, since a task's root lies on the
    // topmost one.
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;
    path root;
    get_fs_root(get_current()->fs, &root);
    bool changed = !path_equal(&ns_root, &root);
    path_put(&root);
    path_put(&ns_root);
    return changed;
}

constinit const ns_operations mnt_ns_proc_ops = {
    .name = "mnt",
    .type = 0x20000,
    .get = mnt_ns_op_get,
    .put = mnt_ns_op_put,
    .install = mnt_ns_op_install,
    .owner = mnt_ns_op_owner,
};

