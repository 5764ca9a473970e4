// /proc/PID/ns: one link per kind of name space, followed into the
// name-space file system and read as "kind:[inode number]".
#include "pid_dir.h"
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/namei.h>
#include <morvu/nsfs.h>
#include <morvu/proc_ns.h>
#include <morvu/ptrace.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

// Serves a directory of eight links, one per row of a fixed table, each leading to a name space of
// the directory's task. Listing and lookup both build a link through ns_link_instantiate, which
// leaves the row's ns_operations in the inode. Following or reading the link later takes that
// record back out, checks ptrace read access to the task and asks the record's kind for the name
// space. Each path that obtains a counted task drops it before returning.
struct ns_entry {
    const char *name;
    const ns_operations *ops;
};

constexpr unsigned int NS_KINDS = 8;
constexpr ns_entry ns_entries[NS_KINDS] = {
    {"net", &net_ns_file_ops},
    {"uts", &uts_ns_proc_ops},
    {"ipc", &ipc_ns_proc_ops},
    {"pid", &pid_ns_proc_ops},
    {"pid_for_children", &pid_ns_for_children_proc_ops},
    {"user", &user_ns_proc_ops},
    {"mnt", &mnt_ns_proc_ops},
    {"cgroup", &cgroup_ns_proc_ops},
};

const ns_operations *ns_link_kind(const inode *in) { return static_cast<const ns_operations *>(PROC_I(in)->ns_ops_table); }

// The link's task when the caller may read it; -EACCES otherwise.
task_struct *ns_link_task(const inode *in)
{
    task_struct *t = proc_inode_task(in);
    if (!t)
        return ERR_PTR<task_struct>(-EACCES);
    if (!ptrace_access_allowed(t, PTRACE_MODE_READ_FSCREDS)) {
        put_task_struct(t);
        return ERR_PTR<task_struct>(-EACCES);
    }
    return t;
}

} // namespace

const char *ns_link_get(dentry *d, inode *in, delayed_call *)
{
    // A null dentry means the path walk is in its lockless mode, where taking references and
    // sleeping are not possible; -ECHILD makes the walk start again in the mode that passes a
    // dentry.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    task_struct *t = ns_link_task(in);
    if (IS_ERR(t))
        return ERR_CAST<const char>(t);
    path p;
    int err = ns_path_get_for_task(&p, t, ns_link_kind(in));
    put_task_struct(t);
    // The walk is moved straight to the path found, so success returns null: there is no link text
    // for the caller to resolve.
    if (!err)
        err = walk_jump_to_link(&p);
    return err ? ERR_PTR<const char>(err) : nullptr;
}

int ns_link_readlink(dentry *d, char *ubuf, int buflen)
{
    inode *in = d_inode(d);
    task_struct *t = ns_link_task(in);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    char name[50];
    int len = ns_name_for_task(name, sizeof name, t, ns_link_kind(in));
    put_task_struct(t);
    if (len < 0)
        return len;
    // As readlink does, a short buffer gets a cut text without a terminator: 16 bytes of name with
    // buflen 10 copy and return 10.
    if (len > buflen)
        len = buflen;
    if (_copy_to_user(ubuf, name, (size_t)len))
        return -EFAULT;
    return len;
}

static const inode_operations ns_link_inode_ops = {
    .get_link = ns_link_get,
    .readlink = ns_link_readlink,
    .setattr = proc_pid_setattr,
};

dentry *ns_link_instantiate(dentry *d, task_struct *task, const void *arg)
{
    inode *in = proc_pid_inode_new(d->d_sb, task, S_IFLNK | 0777);
    if (!in)
        return ERR_PTR<dentry>(-ENOENT);
    in->i_op = &ns_link_inode_ops;
    // Both link operations read this record, so it is set before d_splice_alias makes the inode
    // reachable by name.
    PROC_I(in)->ns_ops_table = arg;
    proc_pid_update_inode(task, in);
    d_set_d_op(d, &proc_pid_dentry_ops);
    return d_splice_alias(in, d);
}

int ns_dir_readdir(file *f, dir_context *ctx)
{
    task_struct *t = proc_inode_task(file_inode(f));
    if (!t)
        return -ENOENT;
    if (proc_emit_dots(f, ctx)) {
        // Positions 0 and 1 belong to the dot entries, so position 5 resumes at row 3, "pid". A
        // refused entry leaves the position alone and is offered again by the next call.
        for (loff_t i = ctx->pos - 2; i < (loff_t)NS_KINDS; i++) {
            const ns_entry &e = ns_entries[i];
            if (!proc_pid_fill_cache(f, ctx, e.name, (unsigned int)strlen(e.name), ns_link_instantiate, t, e.ops))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(t);
    return 0;
}

dentry *ns_dir_lookup(inode *dir, dentry *d, unsigned int)
{
    task_struct *t = proc_inode_task(dir);
    if (!t)
        return ERR_PTR<dentry>(-ENOENT);
    dentry *res = ERR_PTR<dentry>(-ENOENT);
    for (const ns_entry &e : ns_entries) {
        // Lengths are compared first, so "pid" cannot match the start of "pid_for_children" and
        // memcmp stays inside both names.
        if (strlen(e.name) == d->d_name.len && !memcmp(e.name, d->d_name.name, d->d_name.len)) {
            res = ns_link_instantiate(d, t, e.ops);
            break;
        }
    }
    put_task_struct(t);
    return res;
}

constinit const inode_operations proc_ns_dir_inode_ops = {
    .lookup = ns_dir_lookup,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_getattr,
};

constinit const file_operations proc_ns_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = ns_dir_readdir,
};
