// The name-space file system: one file per name space, made on demand and
// shared while anyone holds it, that can be opened, passed around and asked
// about its kind, owner and parent.
#include <morvu/nsfs.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/init.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/panic.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/uaccess.h>

// Turns a name space into a path or an open descriptor on this mount. The stashed slot of a name
// space points at its current dentry without owning it; the dentry owns the inode, and the inode
// owns one counted name-space reference. path_for_ns uses up the caller's reference on success and
// failure alike, so its callers fetch a new one for each retry after -EAGAIN. Evicting the inode
// gives the name-space reference back.
mount *nsfs_mnt;

namespace {

constexpr unsigned long nsfs_magic = 0x6e736673;
constexpr unsigned ns_get_userns = 0x2000b701;
constexpr unsigned ns_get_parent = 0x2000b702;
constexpr unsigned ns_get_nstype = 0x2000b703;
constexpr unsigned ns_get_owner_uid = 0x2000b704;

char *ns_dname(dentry *d, char *buffer, int buflen)
{
    const auto *ops = static_cast<const ns_operations *>(d->d_fsdata);
    return dynamic_dname(d, buffer, buflen, "%s:[%lu]", ops->name, d->d_inode->i_ino);
}

// A pruned dentry must not stay reachable through the name space.
void ns_prune(dentry *d)
{
    auto *ns = static_cast<ns_identity *>(d->d_inode->i_private);
    __atomic_compare_exchange_n(&ns->stashed, reinterpret_cast<unsigned long *>(&d), 0ul, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// always_delete_dentry drops a dentry with its last user instead of caching it, so an idle file
// does not keep its name space alive.
const dentry_operations ns_dentry_ops = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune,
    .d_dname = ns_dname,
};

void ns_evict(inode *in)
{
    auto *ns = static_cast<ns_identity *>(in->i_private);
    clear_inode(in);
    ns->ops->put(ns);
}

int ns_show_path(seq_file *m, dentry *d)
{
    const auto *ops = static_cast<const ns_operations *>(d->d_fsdata);
    seq_printf(m, "%s:[%lu]", ops->name, d->d_inode->i_ino);
    return 0;
}

const super_ops nsfs_sops = {
    .evict_inode = ns_evict,
    .statfs = simple_statfs,
    .show_path = ns_show_path,
};

long ns_ioctl(file *f, unsigned cmd, unsigned long arg);

const file_operations ns_file_operations = {
    .llseek = no_llseek,
    .ioctl_op = ns_ioctl,
};

int nsfs_init_fs_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, nsfs_magic);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &nsfs_sops;
    ctx->dops = &ns_dentry_ops;
    return 0;
}

fs_type nsfs_type = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// A path for the name space, which holds one counted reference: shared with
// the stashed dentry when it is alive, else a new inode and dentry.
int path_for_ns(path *out, ns_identity *ns)
{
    // The stash holds no reference, so the dentry may be dying as it is read. RCU keeps its memory
    // readable until lockref_get_not_dead gains a reference or refuses.
    rcu_read_lock();
    auto *d = reinterpret_cast<dentry *>(__atomic_load_n(&ns->stashed, __ATOMIC_ACQUIRE));
    if (d && lockref_get_not_dead(&d->d_lockref)) {
        rcu_read_unlock();
        // The shared inode already has its own name-space reference, so the caller's is surplus.
        ns->ops->put(ns);
        *out = {mntget(nsfs_mnt), d};
        return 0;
    }
    rcu_read_unlock();
    inode *in = new_inode(nsfs_mnt->mnt_sb);
    if (!in) {
        ns->ops->put(ns);
        return -ENOMEM;
    }
    in->i_ino = ns->inum;
    const timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    in->i_flags |= IFL_IMMUTABLE;
    in->i_mode = S_IFREG | 0444;
    in->i_fop = &ns_file_operations;
    in->i_private = ns;
    d = d_alloc_anon(nsfs_mnt->mnt_sb);
    if (!d) {
        // The inode owns the name-space reference by now, so iput returns it through ns_evict; a
        // direct put as above would drop it twice.
        iput(in);
        return -ENOMEM;
    }
    d_instantiate(d, in);
    // ns_dname and ns_show_path read d_fsdata, so it is set before the dentry is published.
    d->d_fsdata = const_cast<ns_operations *>(ns->ops);
    unsigned long expected = 0;
    if (!__atomic_compare_exchange_n(&ns->stashed, &expected, reinterpret_cast<unsigned long>(d), false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
        // Another task published its dentry first; dropping ours evicts the
        // inode and with it the name-space reference.
        d_delete(d);
        dput(d);
        // A dying dentry still in the slot leads here too; a retry can succeed once its pruning
        // has cleared the slot.
        return -EAGAIN;
    }
    *out = {mntget(nsfs_mnt), d};
    return 0;
}

// User name spaces carry no name-space record yet, so none has a file.
ns_identity *get_owner(ns_identity *) { return ERR_PTR<ns_identity>(-ENOENT); }

ns_identity *get_parent(ns_identity *ns) { return ns->ops->parent(ns); }

long ns_ioctl(file *f, unsigned cmd, unsigned long arg)
{
    auto *ns = static_cast<ns_identity *>(file_inode(f)->i_private);
    switch (cmd) {
    case ns_get_userns:
        return open_related_ns(ns, get_owner);
    case ns_get_parent:
        if (!ns->ops->parent)
            return -EINVAL;
        return open_related_ns(ns, get_parent);
    case ns_get_nstype:
        return ns->ops->type;
    case ns_get_owner_uid:
        // Only user name spaces answer, and none has a file yet.
        (void)arg;
        return -EINVAL;
    default:
        return -ENOTTY;
    }
}

} // namespace

int nsfs_get_path(path *out, ns_identity *ns) { return path_for_ns(out, ns); }

// cb may run more than once, and must return a new counted reference each time, or null to end
// with -ENOENT.
int ns_path_get_via_callback(path *out, ns_identity *(*cb)(void *), void *arg)
{
    for (;;) {
        ns_identity *ns = cb(arg);
        if (!ns)
            return -ENOENT;
        int err = path_for_ns(out, ns);
        if (err != -EAGAIN)
            return err;
    }
}

int ns_path_get_for_task(path *out, task_struct *task, const ns_operations *ops)
{
    for (;;) {
        ns_identity *ns = ops->get(task);
        if (!ns)
            return -ENOENT;
        int err = path_for_ns(out, ns);
        if (err != -EAGAIN)
            return err;
    }
}

// relation must return a counted reference or an error pointer, not null. The descriptor is
// reserved first and each later failure gives it back with put_unused_fd; fd_install comes last,
// because from then on user space can use the descriptor.
int open_related_ns(ns_identity *ns, ns_identity *(*relation)(ns_identity *))
{
    int fd = get_unused_fd_flags(open_cloexec);
    if (fd < 0)
        return fd;
    path p;
    for (;;) {
        ns_identity *related = relation(ns);
        if (IS_ERR(related)) {
            put_unused_fd((unsigned)fd);
            return (int)PTR_ERR(related);
        }
        int err = path_for_ns(&p, related);
        if (err == -EAGAIN)
            continue;
        if (err) {
            put_unused_fd((unsigned)fd);
            return err;
        }
        break;
    }
    file *f = dentry_open(&p, 0, current_cred());
    // An opened file holds its own path reference, so this one is dropped whether or not the open
    // worked.
    path_put(&p);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// Returns the length snprintf wanted, which can exceed what was stored. For name net and number 42
// the label net:[42] has 8 characters; with size 6 the buffer gets net:[ and 8 is still returned.
int ns_name_for_task(char *buf, size_t size, task_struct *task, const ns_operations *ops)
{
    ns_identity *ns = ops->get(task);
    if (!ns)
        return -ENOENT;
    const char *name = ops->real_name ? ops->real_name : ops->name;
    int len = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    ops->put(ns);
    return len;
}

bool is_ns_file(const file *f) { return f->f_ops == &ns_file_operations; }
bool is_ns_dentry(const dentry *d) { return d->d_op == &ns_dentry_ops; }

// The caller must fput the returned file. A descriptor that is not open gives -EBADF, and one for
// another kind of file -EINVAL.
file *ns_file_get_by_fd(unsigned fd)
{
    file *f = fget(fd);
    if (!f)
        return ERR_PTR<file>(-EBADF);
    if (!is_ns_file(f)) {
        fput(f);
        return ERR_PTR<file>(-EINVAL);
    }
    return f;
}

void __init nsfs_start()
{
    nsfs_mnt = kern_mount(&nsfs_type);
    if (IS_ERR(nsfs_mnt))
        panic("can't set nsfs up\n");
    // SB_NOUSER bars mounts by user space; with it cleared, a name-space file can be bind-mounted.
    nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
