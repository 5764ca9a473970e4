// /proc/net: a private entry tree per network name space, never linked into
// the global tree, reached through /proc/PID/net of a task in that name
// space; its files are opened in the name space that owns the tree.
#include "pid_dir.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/irqflags.h>
#include <morvu/mm_util.h>
#include <morvu/nsproxy.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/file_stat.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>

// The name space of a tree's file: its parent directory holds it.
static net_namespace *proc_net_of_entry(const proc_dir_entry *de) { return static_cast<net_namespace *>(de->parent->data); }

// Opens an iterated file in the name space that owns its tree, not in the opener's. The write
// check comes before the reference is taken, so a refusal has nothing to undo. On success the open
// file owns one reference to the name space, which proc_net_seq_release gives back.
static int proc_net_seq_open(inode *in, file *f)
{
    proc_dir_entry *de = PDE(in);
    WARN_ONCE(de->private_size < sizeof(net_seq_private_area), "proc_net: private size %u\n", de->private_size);
    if ((f->f_modebits & fm_write) && !de->write)
        return -EACCES;
    // A name space whose count has already reached zero is being torn down; maybe_get_net then
    // yields null and the open fails with -ENXIO.
    net_namespace *ns = maybe_get_net(proc_net_of_entry(de));
    if (!ns)
        return -ENXIO;
    // The reference is stored in the area's first field, which a too-small
    // size from the registrant must not cut off.
    unsigned int size = de->private_size;
    if (size < sizeof(net_seq_private_area))
        size = sizeof(net_seq_private_area);
    auto *area = static_cast<net_seq_private_area *>(__seq_open_private(f, de->seq_table, (int)size));
    // A failed open gets no release call, so the reference has to be dropped here.
    if (!area) {
        put_net(ns);
        return -ENOMEM;
    }
    area->net = ns;
    return 0;
}

static int proc_net_seq_release(inode *in, file *f)
{
    auto *area = static_cast<net_seq_private_area *>(static_cast<seq_file *>(f->private_data)->private_data);
    // The area is freed by seq_release_private, so the name space must be read from it and dropped
    // first.
    put_net(area->net);
    return seq_release_private(in, f);
}

static int proc_net_single_open(inode *in, file *f)
{
    proc_dir_entry *de = PDE(in);
    net_namespace *ns = maybe_get_net(proc_net_of_entry(de));
    if (!ns)
        return -ENXIO;
    // The name space itself is the single file's private data, so the show function finds it in
    // the seq_file and no area is allocated.
    int err = single_open(f, de->show, ns);
    if (err)
        put_net(ns);
    return err;
}

static int proc_net_single_release(inode *in, file *f)
{
    put_net(static_cast<net_namespace *>(static_cast<seq_file *>(f->private_data)->private_data));
    return single_release(in, f);
}

// Hands a whole write to the entry's handler as one terminated string. The file position is
// ignored, so each write call stands alone.
ssize_t proc_entry_simple_write(file *f, const char *ubuf, size_t count, loff_t *)
{
    proc_dir_entry *de = PDE(file_inode(f));
    if (!de->write)
        return -EACCES;
    // With the terminator the copy fits in 4096 bytes: 4095 is accepted, while 0 and 4096 give
    // -EINVAL.
    if (count == 0 || count > 4095)
        return -EINVAL;
    char *buf = memdup_user_nul(ubuf, count);
    if (IS_ERR(buf))
        return PTR_ERR(buf);
    int ret = de->write(f, buf, count);
    kfree(buf);
    // A handler returns 0 for success, which becomes the full count so that the writer does not
    // repeat the call; any other value is passed on as it is.
    return ret ? ret : (ssize_t)count;
}

static constexpr proc_ops proc_net_seq_file_ops = {
    .open = proc_net_seq_open,
    .read_iter = seq_read_iter,
    .write = proc_entry_simple_write,
    .lseek = seq_lseek,
    .release = proc_net_seq_release,
};

static constexpr proc_ops proc_net_single_file_ops = {
    .open = proc_net_single_open,
    .read_iter = seq_read_iter,
    .write = proc_entry_simple_write,
    .lseek = seq_lseek,
    .release = proc_net_single_release,
};

// Makes an entry but does not register it. The parent goes in by address because
// proc_file_entry_new may change it, and callers must register under the updated value.
static proc_dir_entry *proc_net_file_new(const char *name, umode_t mode, proc_dir_entry **parent, void *data,
                                         const proc_ops *ops, proc_write_handler write)
{
    proc_dir_entry *de = proc_file_entry_new(name, mode, parent, data);
    if (!de)
        return nullptr;
    de->dentry_ops = &proc_net_entry_dentry_ops;
    de->ops = ops;
    de->write = write;
    return de;
}

proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, proc_dir_entry *parent,
                                           const seq_operations *ops, proc_write_handler write,
                                           unsigned int state_size, void *data)
{
    proc_dir_entry *de = proc_net_file_new(name, mode, &parent, data, &proc_net_seq_file_ops, write);
    if (!de)
        return nullptr;
    // The open path reads both fields, so they are filled in before proc_entry_register makes the
    // entry visible.
    de->seq_table = ops;
    de->private_size = state_size;
    return proc_entry_register(parent, de);
}

proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                     const seq_operations *ops, unsigned int state_size, void *data)
{
    // Without a write handler, opening the file for writing fails with -EACCES.
    return proc_create_net_data_write(name, mode, parent, ops, nullptr, state_size, data);
}

proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, proc_dir_entry *parent,
                                             int (*show)(seq_file *m, void *v), proc_write_handler write,
                                             void *data)
{
    proc_dir_entry *de = proc_net_file_new(name, mode, &parent, data, &proc_net_single_file_ops, write);
    if (!de)
        return nullptr;
    de->show = show;
    return proc_entry_register(parent, de);
}

proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, proc_dir_entry *parent,
                                       int (*show)(seq_file *m, void *v), void *data)
{
    return proc_create_net_single_write(name, mode, parent, show, nullptr, data);
}

// Returns a counted name space that the caller must put. Null covers three cases: the task is
// gone, it has no name spaces any more, or its network name space is already being torn down.
net_namespace *proc_net_task_ns(const inode *in)
{
    task_struct *t = proc_inode_task(in);
    if (!t)
        return nullptr;
    net_namespace *ns = nullptr;
    {
        // Masking interrupts keeps task->ns_proxy in place on one processor.
        irq_save_guard irq;
        if (t->ns_proxy && t->ns_proxy->net_ns)
            ns = maybe_get_net(t->ns_proxy->net_ns);
    }
    put_task_struct(t);
    return ns;
}

static dentry *proc_pid_net_lookup(inode *dir, dentry *d, unsigned int)
{
    net_namespace *ns = proc_net_task_ns(dir);
    if (!ns)
        return ERR_PTR<dentry>(-ENOENT);
    // The reference is held across the call because the tree lives only as long as its name space.
    dentry *res = proc_entry_lookup(dir, d, ns->proc_net);
    put_net(ns);
    return res;
}

static int proc_pid_net_getattr(const path *p, stat_record *st, u32, unsigned int)
{
    inode *in = d_inode(p->dentry);
    generic_fillattr(in, st);
    if (net_namespace *ns = proc_net_task_ns(in)) {
        // The link count comes from the tree the task sees now. If there is none, the count from
        // the inode stands and the call still succeeds.
        st->nlink = ns->proc_net->link_count;
        put_net(ns);
    }
    return 0;
}

static int proc_pid_net_readdir(file *f, dir_context *ctx)
{
    net_namespace *ns = proc_net_task_ns(file_inode(f));
    if (!ns)
        return -EINVAL;
    int ret = proc_entry_readdir(f, ctx, ns->proc_net);
    put_net(ns);
    return ret;
}

constinit const inode_operations proc_pid_net_inode_ops = {
    .lookup = proc_pid_net_lookup,
    .getattr = proc_pid_net_getattr,
};

constinit const file_operations proc_pid_net_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_pid_net_readdir,
};

// Builds the root of a name space's tree by hand, since it is never registered anywhere. The name
// space receives the two pointers only after both directories exist, so a failure leaves it
// unchanged.
int proc_netns_tree_init(net_namespace *ns)
{
    auto *root = static_cast<proc_dir_entry *>(kmem_cache_zalloc(proc_entry_cachep, GFP_KERNEL));
    if (!root)
        return -ENOMEM;
    root->children = RB_ROOT;
    RB_CLEAR_NODE(&root->sibling_node);
    refcount_set(&root->ref_count, 1);
    INIT_LIST_HEAD(&root->openers);
    spin_lock_init(&root->openers_lock);
    // Files find their name space through their parent's data, so the root carries it here and
    // "stat" is given the same pointer below.
    root->data = ns;
    root->link_count = 2;
    root->name = root->name_area;
    memcpy(root->name_area, "net", 4);
    root->name_len = 3;
    root->parent = &proc_root_entry;
    kuid_t uid = make_kuid(ns->user_ns, 0);
    kgid_t gid = make_kgid(ns->user_ns, 0);
    // The tree belongs to user and group 0 of the owning user name space; an id with no mapping
    // falls back to the global 0.
    root->uid = uid == INVALID_UID ? 0 : uid;
    root->gid = gid == (kgid_t)INVALID_UID ? 0 : gid;
    root->dentry_ops = &proc_net_entry_dentry_ops;
    proc_dir_entry *stat = _proc_mkdir("stat", 0555, root, ns, true);
    if (!stat) {
        kmem_cache_free(proc_entry_cachep, root);
        return -EEXIST;
    }
    ns->proc_net = root;
    ns->proc_net_stat = stat;
    return 0;
}

void proc_netns_tree_exit(net_namespace *ns)
{
    // "stat" goes first because its parent pointer leads to the root that is freed next.
    remove_proc_entry("stat", ns->proc_net);
    // No inode number was ever given to the root.
    kmem_cache_free(proc_entry_cachep, ns->proc_net);
    ns->proc_net = nullptr;
    ns->proc_net_stat = nullptr;
}

static pernet_ops proc_net_ns_ops = {
    .init = proc_netns_tree_init,
    .exit = proc_netns_tree_exit,
};

void proc_netdir_init()
{
    // The link passes through "self", so each reader arrives at the tree of its own name space.
    proc_symlink("net", nullptr, "self/net");
    WARN_ON(register_pernet_subsys(&proc_net_ns_ops));
}

// Takes the name space of the calling task, unlike the open functions above, which use the tree's
// owner. The reference stored in the area must be dropped by seq_net_private_release.
int seq_net_private_init_current(void *priv, void *)
{
    net_namespace *ns = nullptr;
    {
        irq_save_guard irq;
        nsproxy *nsp = get_current()->ns_proxy;
        if (nsp && nsp->net_ns)
            ns = maybe_get_net(nsp->net_ns);
    }
    if (!ns)
        return -ENXIO;
    static_cast<net_seq_private_area *>(priv)->net = ns;
    return 0;
}

void seq_net_private_release(void *priv) { put_net(static_cast<net_seq_private_area *>(priv)->net); }
