// "self" and "thread-self": links at the top of every /proc mount that
// resolve for whoever reads them.
#include "pid_dir.h"
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/pid.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/kstrtox.h>

// Taken at start-up; the same in every mount.
unsigned int proc_self_inum;
unsigned int proc_thread_self_inum;

namespace {

// A null d means the path walk must not sleep, hence GFP_NOWAIT. The callers then turn a failed
// allocation into -ECHILD, which makes the walk start again in a mode that may sleep.
char *link_buffer(dentry *d, size_t size)
{
    return static_cast<char *>(kmalloc(size, d ? GFP_KERNEL : GFP_NOWAIT));
}

} // namespace

static const char *self_link_get(dentry *d, inode *in, delayed_call *done)
{
    pid_namespace *ns = proc_mount_pid_ns(in->i_sb);
    int tgid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID, ns);
    // Zero means the reader has no id in this mount's name space, so the link has nothing to point
    // to.
    if (!tgid)
        return ERR_PTR<const char>(-ENOENT);
    // Room for the ten digits of the largest 32-bit number and the terminator.
    char *name = link_buffer(d, 11);
    if (!name)
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 11, "%u", (unsigned)tgid);
    // The path walk reads name after this returns, so freeing it is left to the delayed call.
    set_delayed_call(done, kfree_link, name);
    return name;
}

static const char *thread_self_link_get(dentry *d, inode *in, delayed_call *done)
{
    pid_namespace *ns = proc_mount_pid_ns(in->i_sb);
    int tgid = __task_pid_nr_ns(get_current(), PIDTYPE_TGID, ns);
    int tid = __task_pid_nr_ns(get_current(), PIDTYPE_PID, ns);
    if (!tid)
        return ERR_PTR<const char>(-ENOENT);
    // Two numbers of up to ten digits, the six characters of "/task/" and the terminator: 10 + 6 +
    // 10 + 1 = 27. Thread 125 of process 120 gives "120/task/125".
    char *name = link_buffer(d, 27);
    if (!name)
        return ERR_PTR<const char>(d ? -ENOMEM : -ECHILD);
    snprintf(name, 27, "%u/task/%u", (unsigned)tgid, (unsigned)tid);
    set_delayed_call(done, kfree_link, name);
    return name;
}

static const inode_operations proc_self_inode_ops = {
    .get_link = self_link_get,
};
static const inode_operations proc_thread_self_inode_ops = {
    .get_link = thread_self_link_get,
};

// On success *slot keeps the reference from d_alloc_name, which holds the link in the dentry cache
// until proc_kill_super puts it. On failure *slot is left alone.
static int proc_magic_link_setup(super_block *sb, const char *name, u32 inum, const inode_operations *ops,
                                 dentry **slot)
{
    inode *root = d_inode(sb->s_root);
    inode_lock(root);
    dentry *d = d_alloc_name(sb->s_root, name);
    int err = -ENOMEM;
    if (d) {
        inode *in = new_inode(sb);
        if (in) {
            in->i_ino = inum;
            timespec64 now = current_time(in);
            in->i_atime = now;
            in->i_mtime = now;
            in->i_ctime = now;
            in->i_mode = S_IFLNK | 0777;
            in->i_uid = GLOBAL_ROOT_UID;
            in->i_gid = GLOBAL_ROOT_GID;
            in->i_op = ops;
            // Makes the inode reachable by name, so its fields are filled in beforehand.
            d_add(d, in);
            *slot = d;
            err = 0;
        } else {
            dput(d);
        }
    }
    inode_unlock(root);
    return err;
}

int proc_self_link_setup(super_block *sb)
{
    int err = proc_magic_link_setup(sb, "self", proc_self_inum, &proc_self_inode_ops, &proc_sb_info(sb)->self_dentry);
    if (err)
        pr_err("proc_fill_super: can't allocate /proc/self\n");
    return err;
}

int proc_thread_self_link_setup(super_block *sb)
{
    int err = proc_magic_link_setup(sb, "thread-self", proc_thread_self_inum, &proc_thread_self_inode_ops,
                                    &proc_sb_info(sb)->thread_self_dentry);
    if (err)
        pr_err("proc_fill_super: can't allocate /proc/thread-self\n");
    return err;
}

