// /proc/PID/fd and /proc/PID/fdinfo: one link and one text file per open
// descriptor, made on demand and checked against the table on every use.
#include <morvu/file_lock.h>
#include "pid_dir.h"
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>
#include <morvu/irqflags.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/pid.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>


namespace {

struct proc_fd_data {
    u32 mode;
    unsigned int fd;
};

umode_t proc_fd_link_mode(u32 modebits)
{
    umode_t mode = S_IFLNK;
    if (modebits & fm_read)
        mode |= 0500;
    if (modebits & fm_write)
        mode |= 0300;
    return mode;
}

// Masking interrupts keeps task->files in place on one processor; the
// caller holds the RCU read side for the array.
files_table *task_files_rcu(task_struct *task)
{
    irq_save_guard irq;
    return READ_ONCE(task->files);
}

// The access mode of the open file at `fd`, or false when none is open.
bool proc_fd_access_mode(task_struct *task, unsigned int fd, u32 *mode)
{
    rcu_read_lock();
    file *f = task_files_rcu(task) ? task_fd_lookup_rcu(task, fd) : nullptr;
    if (f)
        *mode = f->f_modebits & (fm_read | fm_write);
    rcu_read_unlock();
    return f != nullptr;
}

} // namespace

int proc_fd_revalidate(dentry *d, unsigned int flags)
{
    if (flags & PROC_LOOKUP_RCU)
        return -ECHILD;
    inode *in = d_inode(d);
    if (!in)
        return 0;
    task_struct *t = proc_inode_task(in);
    if (!t)
        return 0;
    u32 mode;
    bool open = proc_fd_access_mode(t, PROC_I(in)->fd_number, &mode);
    if (open) {
        proc_task_owner(t, 0, &in->i_uid, &in->i_gid);
        if (S_ISLNK(in->i_mode))
            in->i_mode = proc_fd_link_mode(mode);
    }
    put_task_struct(t);
    return open;
}

static const dentry_operations proc_fd_dentry_ops = {
    .d_revalidate = proc_fd_revalidate,
    .d_delete = proc_pid_dentry_delete,
};

int proc_fd_resolve(task_struct *task, dentry *d, path *out)
{
    unsigned int fd = PROC_I(d_inode(d))->fd_number;
    file *f = task_files_rcu(task) ? fget_from_task(task, fd) : nullptr;
    if (!f)
        return -ENOENT;
    *out = f->f_location;
    path_get(out);
    fput(f);
    return 0;
}

static dentry *proc_fd_instantiate(dentry *d, task_struct *task, const void *arg)
{
    const auto *data = static_cast<const proc_fd_data *>(arg);
    inode *in = proc_pid_inode_new(d->d_sb, task, proc_fd_link_mode(data->mode));
    if (!in)
        return ERR_PTR<dentry>(-ENOENT);
    proc_inode_info *ei = PROC_I(in);
    in->i_op = &proc_pid_link_inode_ops;
    in->i_size = 64;
    ei->kind_op.resolve = proc_fd_resolve;
    ei->fd_number = data->fd;
    proc_pid_update_inode(task, in);
    d_set_d_op(d, &proc_fd_dentry_ops);
    return d_splice_alias(in, d);
}

extern const file_operations proc_fdinfo_file_ops;

static dentry *proc_fdinfo_instantiate(dentry *d, task_struct *task, const void *arg)
{
    const auto *data = static_cast<const proc_fd_data *>(arg);
    inode *in = proc_pid_inode_new(d->d_sb, task, S_IFREG | 0400);
    if (!in)
        return ERR_PTR<dentry>(-ENOENT);
    PROC_I(in)->fd_number = data->fd;
    in->i_fop = &proc_fdinfo_file_ops;
    proc_pid_update_inode(task, in);
    d_set_d_op(d, &proc_fd_dentry_ops);
    return d_splice_alias(in, d);
}

static dentry *proc_fd_common_lookup(inode *dir, dentry *d, proc_instantiate_fn instantiate)
{
    task_struct *t = proc_inode_task(dir);
    if (!t)
        return ERR_PTR<dentry>(-ENOENT);
    dentry *res = ERR_PTR<dentry>(-ENOENT);
    proc_fd_data data = {0, proc_name_to_number(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len)};
    if (data.fd != ~0u && proc_fd_access_mode(t, data.fd, &data.mode))
        res = instantiate(d, t, &data);
    put_task_struct(t);
    return res;
}

static int proc_fd_common_readdir(file *f, dir_context *ctx, proc_instantiate_fn instantiate)
{
    task_struct *t = proc_inode_task(file_inode(f));
    if (!t)
        return -ENOENT;
    if (proc_emit_dots(f, ctx)) {
        for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++) {
            rcu_read_lock();
            file *open = task_files_rcu(t) ? task_fd_lookup_next_rcu(t, &fd) : nullptr;
            proc_fd_data data = {open ? open->f_modebits & (fm_read | fm_write) : 0, fd};
            rcu_read_unlock();
            // Past the last one, so that the next call finds nothing.
            ctx->pos = (loff_t)fd + 2;
            if (!open)
                break;
            char name[11];
            int len = snprintf(name, sizeof name, "%u", fd);
            if (!proc_pid_fill_cache(f, ctx, name, (unsigned int)len, instantiate, t, &data))
                break;
            cond_resched();
        }
    }
    put_task_struct(t);
    return 0;
}

static dentry *proc_fd_lookup(inode *dir, dentry *d, unsigned int)
{
    return proc_fd_common_lookup(dir, d, proc_fd_instantiate);
}
static dentry *proc_fdinfo_lookup(inode *dir, dentry *d, unsigned int)
{
    return proc_fd_common_lookup(dir, d, proc_fdinfo_instantiate);
}
static int proc_fd_readdir(file *f, dir_context *ctx) { return proc_fd_common_readdir(f, ctx, proc_fd_instantiate); }
static int proc_fdinfo_readdir(file *f, dir_context *ctx)
{
    return proc_fd_common_readdir(f, ctx, proc_fdinfo_instantiate);
}

// Threads of the group may enter even when the mode alone refuses them.
int proc_fd_dir_permission(inode *in, int mask)
{
    int err = generic_permission(in, mask);
    if (!err)
        return 0;
    rcu_read_lock();
    task_struct *t = pid_task(PROC_I(in)->owner_pid, PIDTYPE_PID);
    if (t && t->group_leader == get_current()->group_leader)
        err = 0;
    rcu_read_unlock();
    return err;
}

int proc_fdinfo_show(seq_file *m, void *)
{
    auto *in = static_cast<inode *>(m->private_data);
    task_struct *t = proc_inode_task(in);
    if (!t)
        return -ENOENT;
    unsigned int fd = PROC_I(in)->fd_number;
    file *f = nullptr;
    files_table *table = nullptr;
    u32 flags = 0;
    rcu_read_lock();
    table = task_files_rcu(t);
    if (table)
        f = fget_from_task(t, fd);
    if (f) {
        flags = f->f_oflags;
        fd_array_record *a = rcu_dereference(table->fdt);
        if (fd < a->capacity && (a->close_on_exec[fd / 32] & (1u << (fd % 32))))
            flags |= open_cloexec;
    }
    rcu_read_unlock();
    put_task_struct(t);
    if (!f)
        return -ENOENT;
    int mnt_id = f->f_location.mnt ? real_mount(f->f_location.mnt)->mnt_id : 0;
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)f->f_offset, flags, mnt_id);
    fdinfo_lock_lines(m, f, table);
    if (!seq_has_overflowed(m) && f->f_ops && f->f_ops->fdinfo_show)
        f->f_ops->fdinfo_show(m, f);
    fput(f);
    return 0;
}

static int proc_fdinfo_open(inode *in, file *f) { return single_open(f, proc_fdinfo_show, in); }

constinit const file_operations proc_fdinfo_file_ops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = proc_fdinfo_open,
    .release = single_release,
};

constinit const inode_operations proc_fd_dir_inode_ops = {
    .lookup = proc_fd_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_pid_setattr,
};
constinit const file_operations proc_fd_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_fd_readdir,
};
constinit const inode_operations proc_fdinfo_dir_inode_ops = {
    .lookup = proc_fdinfo_lookup,
    .setattr = proc_pid_setattr,
};
constinit const file_operations proc_fdinfo_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_fdinfo_readdir,
};
