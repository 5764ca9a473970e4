// Mounts: one subtree of a super block placed into the name space, the
// mount hash the path walk looks through, write access and name spaces.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/wait.h>
#include <morvu/atomic.h>
#include <morvu/path.h>
#include <morvu/errno.h>
#include <morvu/ns_common.h>
#include <morvu/vfs_seqlock.h>

struct mount;
struct file;
struct dentry;
struct super_block;
struct fs_type;
struct fs_context;
struct user_namespace;
struct fs_struct;
struct mnt_ns;
struct fsnotify_mark_connector;
struct mountpoint_rec;

constexpr u32 MNTF_NOSUID = 0x1;
constexpr u32 MNTF_NODEV = 0x2;
constexpr u32 MNTF_NOEXEC = 0x4;
constexpr u32 MNTF_NOATIME = 0x8;
constexpr u32 MNTF_NODIRATIME = 0x10;
constexpr u32 MNTF_RELATIME = 0x20;
constexpr u32 MNTF_READONLY = 0x40;
constexpr u32 MNTF_NOSYMFOLLOW = 0x80;
constexpr u32 MNTF_SHRINKABLE = 0x100;
constexpr u32 MNTF_WRITE_HOLD = 0x200;
constexpr u32 MNTF_SHARED = 0x1000;
constexpr u32 MNTF_UNBINDABLE = 0x2000;
constexpr u32 MNTF_INTERNAL = 0x4000;
constexpr u32 MNTF_LOCK_ATIME = 0x40000;
constexpr u32 MNTF_LOCK_NOEXEC = 0x80000;
constexpr u32 MNTF_LOCK_NOSUID = 0x100000;
constexpr u32 MNTF_LOCK_NODEV = 0x200000;
constexpr u32 MNTF_LOCK_READONLY = 0x400000;
constexpr u32 MNTF_LOCKED = 0x800000;
constexpr u32 MNTF_DOOMED = 0x1000000;
constexpr u32 MNTF_SYNC_UMOUNT = 0x2000000;
constexpr u32 MNTF_MARKED = 0x4000000;
constexpr u32 MNTF_UMOUNT = 0x8000000;
constexpr u32 MNTF_CURSOR = 0x10000000;

constexpr u32 MNTF_USER_SETTABLE_MASK = 0xff;
constexpr u32 MNTF_ATIME_MASK = MNTF_NOATIME | MNTF_NODIRATIME | MNTF_RELATIME;
constexpr u32 MNTF_NEW_MASK = 0xe8ffadff;
static_assert(MNTF_NEW_MASK == ~(MNTF_SHARED | MNTF_WRITE_HOLD | MNTF_INTERNAL | MNTF_DOOMED | MNTF_SYNC_UMOUNT |
                                 MNTF_MARKED | MNTF_CURSOR));

// Clone flags of mount and tree copies.
constexpr int COPY_EXPIRE = 0x1;
constexpr int COPY_SLAVE = 0x2;
constexpr int COPY_UNBINDABLE = 0x4;
constexpr int COPY_MAKE_SHARED = 0x8;
constexpr int COPY_PRIVATE = 0x10;
constexpr int COPY_SHARED_TO_SLAVE = 0x20;
constexpr int COPY_NS_FILE = 0x40;

// Tree-unmount flags.
constexpr int UT_SYNC = 0x1;
constexpr int UT_PROPAGATE = 0x2;
constexpr int UT_CONNECTED = 0x4;

struct mount {
    hlist_node mnt_hash;
    mount *mnt_parent;
    dentry *mnt_mountpoint;
    dentry *mnt_root;
    super_block *mnt_sb;
    u32 mnt_flags;
    union { // one use at a time: the final free, a deferred cleanup, the delayed list
        rcu_callback_node mnt_rcu;
        mount *mnt_delayed_next;
    };
    int mnt_count;
    int mnt_writers;
    list_head mnt_mounts;
    list_head mnt_child;
    list_head mnt_instance;
    const char *mnt_devname;
    list_head mnt_list;
    list_head mnt_expire;
    list_head mnt_share;
    list_head mnt_slave_list;
    list_head mnt_slave;
    mount *mnt_master;
    mnt_ns *mnt_namespace;
    mountpoint_rec *mnt_mp;
    hlist_node mnt_mp_list;
    list_head mnt_umounting;
    fsnotify_mark_connector *mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    hlist_head mnt_pins;
    hlist_head mnt_stuck_children;
};

struct mountpoint_rec {
    hlist_node m_hash;
    dentry *m_dentry;
    hlist_head m_list;
    int m_count;
};

extern const ns_operations mnt_ns_proc_ops;

struct ucount_entry;
struct mnt_ns {
    atomic_t count;
    ns_identity ns;
    mount *root;
    list_head list;
    user_namespace *user_ns;
    ucount_entry *ucounts;
    u64 seq; // 0: anonymous
    wait_queue poll;
    u64 event;
    unsigned int mounts;
    unsigned int pending_mounts;
};

// Name space of long-term kernel mounts that belong to no name space.
inline mnt_ns *const MNT_NS_INTERNAL = reinterpret_cast<mnt_ns *>(static_cast<intptr_t>(-EINVAL));

inline mount *real_mount(mount *m) { return m; }
inline bool mnt_has_parent(const mount *m) { return m != m->mnt_parent; }
inline bool is_mounted(const mount *m) { return m->mnt_namespace && m->mnt_namespace != MNT_NS_INTERNAL; }
inline bool is_anon_ns(const mnt_ns *ns) { return ns->seq == 0; }
inline bool is_local_mountpoint_ns(const mount *m, const mnt_ns *ns) { return m->mnt_namespace == ns; }

extern mnt_ns *init_mnt_ns;
extern int sysctl_mount_max;
extern u64 mount_event_counter;

// The mount's flag word; 0 for none.
u32 mount_flags_of(const mount *mnt);

mount *mntget(mount *m);
void mntput(mount *m);
// The drop of a mount's last reference.
void mount_put_final(mount *m);
// mntput in line for a hot caller: a mount in a name space is never the
// last reference, so its drop is a decrement.
__always_inline void mntput_inline(mount *m)
{
    if (!m)
        return;
    if (m->mnt_expiry_mark)
        m->mnt_expiry_mark = 0;
    if (likely(READ_ONCE(m->mnt_namespace))) {
        m->mnt_count--;
        return;
    }
    mount_put_final(m);
}
int mount_count_read(const mount *m);
mount *mount_hash_find(mount *parent, dentry *d);
bool mount_seq_validate(mount *m, unsigned seq);
mount *mount_find_child(const path *p);
bool path_is_mountpoint(const path *p);
bool mount_path_reachable(mount *m, dentry *d, const path *root);
bool path_is_under(const path *p1, const path *p2);
bool mount_allows_setuid(const mount *m);
// The mount tree's sequence: lock-free walks sample it at every crossing,
// so its reads are in line.
extern seqlock_t mount_hash_seq;
inline unsigned mount_hash_read_begin() { return read_seqbegin(&mount_hash_seq); }
inline bool mount_hash_read_retry(unsigned seq) { return read_seqretry(&mount_hash_seq, seq); }
// Takes a reference on m when the tree has not changed since seq: 0, or
// 1 when it changed first (nothing taken), or -1 when the reference was
// taken meanwhile and the caller must put it. The unchanged tree is in line.
int mount_seq_check_changed(mount *m);
inline int mount_seq_check(mount *m, unsigned seq)
{
    if (read_seqretry(&mount_hash_seq, seq))
        return 1;
    if (!m)
        return 0;
    m->mnt_count++;
    if (likely(!read_seqretry(&mount_hash_seq, seq)))
        return 0;
    return mount_seq_check_changed(m);
}
void mount_hash_lock();
void mount_hash_excl_lock();
void mount_hash_excl_unlock();
void mount_hash_unlock();

mount *mount_alloc(const char *name);
mount *mount_clone(mount *old, dentry *root, int flag);
mount *vfs_create_mount(fs_context *fc);
mount *fc_mount(fs_context *fc);
mount *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data);
mount *vfs_submount(const dentry *mountpoint, fs_type *type, const char *name, void *data);
mount *kern_mount(fs_type *type);
void kern_unmount(mount *m);
void kern_unmount_array(mount *mnt[], unsigned int num);
// Runs the pending cleanups of detached mounts now; may sleep.
void mount_delayed_free_flush();

mountpoint_rec *mountpoint_hash_find(dentry *d);
mountpoint_rec *mountpoint_acquire(dentry *d);
void mountpoint_put(mountpoint_rec *mp, list_head *list);
void mount_place_on(mount *parent, mountpoint_rec *mp, mount *child);
void mount_hash_attach(mount *child, mount *parent);
void mount_attach(mount *child, mount *parent, mountpoint_rec *mp);
mountpoint_rec *mount_unhash(mount *m);
void mount_detach(mount *m, list_head *list);
void mount_move_to(mount *new_parent, mountpoint_rec *mp, mount *m);
mount *mount_next_in_subtree(mount *p, mount *root);
mount *mount_skip_subtree(mount *p, mount *root);

bool __mnt_is_readonly(const mount *m);
[[nodiscard]] int mount_want_write_core(mount *m);
[[nodiscard]] int mnt_want_write(mount *mnt);
[[nodiscard]] int mnt_clone_write(mount *m);
[[nodiscard]] int mnt_want_write_file(file *f);
void mount_writers_dec(mount *m);
void mnt_drop_write(mount *mnt);
void mnt_drop_write_file(file *f);
[[nodiscard]] int sb_mounts_hold_readonly(super_block *sb);
[[nodiscard]] int mount_make_readonly(mount *m);

// Name spaces.
mnt_ns *mnt_ns_alloc(user_namespace *owner, bool anon);
void mnt_ns_free(mnt_ns *ns);
void mnt_ns_put(mnt_ns *ns);
mnt_ns *mnt_ns_copy(unsigned long flags, mnt_ns *ns, user_namespace *owner, fs_struct *fs);
void mnt_ns_touch(mnt_ns *ns);
void mnt_ns_sync_event(mnt_ns *ns);
[[nodiscard]] int mnt_ns_charge_mounts(mnt_ns *ns, mount *m);
void mount_tree_lock_flags(mount *m);
void mount_tree_drop(mount *m);
void mount_dissolve_detached(mount *m);
mnt_ns *current_mnt_ns();
ns_identity *mnt_ns_common(mnt_ns *ns);
// A throw-away name space around m (consumed) to resolve name below it:
// the result's super block comes active with s_umount held for writing.
dentry *mount_subtree(mount *m, const char *name);
// Whether the caller's root is other than the top of its name space's root.
bool caller_root_changed();
bool mount_in_current_ns(const mount *m);

// Tree changes.
void mount_tree_lock();
void mount_tree_unlock();
mountpoint_rec *mountpoint_lock(path *p);
void mountpoint_unlock(mountpoint_rec *mp);
void mount_commit(mount *m);
void mount_tree_umount(mount *m, int how);
mount *mount_tree_copy(mount *m, dentry *d, int flag);
mount *mount_loopback_clone(const path *old_path, bool recurse);
// A mount-name-space file that would make a loop bound here: its name
// space is the caller's own or an older one.
bool mnt_ns_file_loops(dentry *d);
[[nodiscard]] int mount_attach_tree(mount *src, mount *dest, mountpoint_rec *dmp, bool moving);
[[nodiscard]] int mount_graft(mount *m, mount *parent, mountpoint_rec *mp);
[[nodiscard]] int mount_add(mount *m, mountpoint_rec *mp, const path *p, u32 flags);
[[nodiscard]] int mount_move(path *old_path, path *new_path);
[[nodiscard]] int automount_finish(mount *m, const path *p);
void mnt_set_expiry(mount *m, list_head *expiry_list);
void mark_mounts_for_expiry(list_head *mounts);
void mounts_detach_at(dentry *d);
bool dentry_mounted_here(const dentry *d);
// True when mounting sb in the caller's name space would show what no mount
// of it there shows already; the visible mount's locks join *flags.
bool mount_reveals_hidden(super_block *sb, u32 *flags);
void mount_set_user_flags(mount *m, u32 flags);
bool mount_locked_flags_ok(const mount *m, u32 flags);
void mount_warn_time_range(const path *p, mount *m);
int may_umount_tree(mount *m);
int may_umount(mount *m);
mount *clone_private_mount(const path *p);
void shrink_submounts(mount *m);

// The legacy mount calls.
void *mount_copy_options(const void *data);
[[nodiscard]] int mount_path_mount(const char *dev_name, const path *p, const char *type_page, unsigned long flags,
                                   void *data_page);
// Consumes the path's references.
int mount_path_umount(path *p, int flags);
long mount_syscall(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                   const void *data);
long umount_syscall(const char *name);
long umount2_syscall(const char *name, int flags);
long pivot_root_syscall(const char *new_root, const char *put_old);
long open_tree_syscall(int dfd, const char *name, unsigned int flags);
long move_mount_syscall(int from_dfd, const char *from_name, int to_dfd, const char *to_name, unsigned int flags);
long fsmount_syscall(int fs_fd, unsigned int flags, unsigned int attr_flags);

// Mount propagation (peer groups and slaves).
[[nodiscard]] int propagate_new_mount(mount *dest, mountpoint_rec *mp, mount *source, hlist_head *tree_list);
void propagate_tree_umount(list_head *list);
void propagate_unlock_children(mount *m);
bool propagate_busy_check(mount *m, int refcnt);
[[nodiscard]] int peer_group_ids_assign(mount *m, bool recursive);
// Releases the ids of unshared mounts of m's subtree before end (null: all).
void peer_group_ids_release(mount *m, mount *end);
void peer_group_id_release(mount *m);
mount *propagation_next_mount(mount *m, mount *origin);
mount *propagation_next_group(mount *m, mount *origin);
// The id of the nearest master group with a member visible under root; 0 for none.
int peer_group_dominating_id(mount *m, const path *root);
// Propagation types: the legacy mount call's flag bits.
constexpr int MS_PROP_UNBINDABLE = 1 << 17;
constexpr int MS_PROP_PRIVATE = 1 << 18;
constexpr int MS_PROP_SLAVE = 1 << 19;
constexpr int MS_PROP_SHARED = 1 << 20;
void mount_set_propagation(mount *m, int type);
inline bool mount_is_shared(const mount *m) { return m->mnt_flags & MNTF_SHARED; }
