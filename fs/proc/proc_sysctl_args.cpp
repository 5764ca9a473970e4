// The "sysctl." boot arguments: each sets one /proc/sys file by writing the
// value to it through an internal mount of /proc. Runs in process 1 after
// the root is mounted.
#include "sysctl_registry.h"
#include "internal.h"
#include <morvu/fs_context.h>
#include <morvu/namei.h>
#include <morvu/uio.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/moduleparam.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

// Applies sysctl settings from the boot command line by writing each value into a file below
// /proc/sys. do_sysctl_args copies the command line and sysctl_args_apply parses it with
// process_sysctl_arg as the callback. The callback mounts on first need, then opens, writes and
// closes through the sysctl_arg_ops table it was given. The table at the end binds those steps to
// an internal mount of proc, whose root arg_root holds from mount to unmount. Mount, open, write
// and close failures are logged and skipped, while a failed allocation of the copy or of a path
// panics.
extern char *saved_cmdline;

namespace {

// Maps a boot argument without the sysctl prefix to the setting it changes: hung_task_panic=1 acts
// like sysctl.kernel.hung_task_panic=1.
struct sysctl_alias {
    const char *param;
    const char *name;
};

constexpr sysctl_alias sysctl_aliases[] = {
    {"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
    {"hung_task_panic", "kernel.hung_task_panic"},
    {"numa_zonelist_order", "vm.numa_zonelist_order"},
    {"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};
static_assert(ARRAY_SIZE(sysctl_aliases) == 4);

// The mount lives for one pass; a failed mount is kept as failed so that
// nothing is opened through it and it is never unmounted.
enum class arg_mount_state { none, mounted, failed };

struct arg_holder {
    const sysctl_arg_ops *ops;
    arg_mount_state mount;
};

// Returns 0 for arguments that are not sysctls and for failures it has already logged; a sysctl
// without a value is the one case that returns an error.
int process_sysctl_arg(char *param, char *val, const char *, void *arg)
{
    auto *holder = static_cast<arg_holder *>(arg);
    const char *name;
    if (!strncmp(param, "sysctl", 6)) {
        // Accepts sysctl.kernel.x and sysctl/kernel/x, both giving a name that starts at kernel;
        // sysctlfoo and a bare sysctl are ignored.
        if (param[6] != '.' && param[6] != '/')
            return 0;
        name = param + 7;
    } else {
        name = nullptr;
        for (const sysctl_alias &a : sysctl_aliases)
            if (!strcmp(param, a.param))
                name = a.name;
        if (!name)
            return 0;
    }
    // Checked before the mount, so a command line that sets no sysctl does not mount proc at all.
    if (!val || !*val)
        return -EINVAL;

    // The failed mount was logged when it was tried, so later arguments are dropped without a
    // retry or a second message.
    if (holder->mount == arg_mount_state::failed)
        return 0;
    if (holder->mount == arg_mount_state::none) {
        int err = holder->ops->mount();
        if (err) {
            holder->mount = arg_mount_state::failed;
            if (err == -ENODEV)
                pr_err("Failed to find procfs to set sysctl from command line\n");
            else
                pr_err("Failed to mount procfs to set sysctl from command line\n");
            return 0;
        }
        holder->mount = arg_mount_state::mounted;
    }

    // Turns kernel.hung_task_panic into sys/kernel/hung_task_panic. Every dot becomes a slash, so
    // a component that itself contains a dot cannot be named.
    char *path = kasprintf(GFP_KERNEL, "sys/%s", name);
    if (!path)
        panic("%s: Failed to allocate path for %s\n", "process_sysctl_arg", name);
    for (char *p = path; *p; p++)
        if (*p == '.')
            *p = '/';

    sysctl_arg_file *file;
    int err = holder->ops->open(path, &file);
    if (err) {
        if (err == -ENOENT)
            pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", name, val);
        else if (err == -EACCES)
            pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", name, val);
        else
            pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", ERR_PTR<void>(err), name, val);
        kfree(path);
        return 0;
    }
    const size_t len = strlen(val);
    ssize_t wret = holder->ops->write(file, val, len);
    // The sign is tested first, because the cast to size_t below would turn an error code into a
    // huge byte count.
    if (wret < 0) {
        if (wret == -EINVAL)
            pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", name, val);
        else
            pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
                   ERR_PTR<void>(static_cast<int>(wret)), name, val);
    } else if (static_cast<size_t>(wret) != len) {
        pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret,
               static_cast<int>(len), path, name, val);
    }
    // Runs after a failed or short write too, since this is where the references taken by open are
    // given back.
    err = holder->ops->close(file);
    if (err)
        pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR<void>(err), name, val);
    kfree(path);
    return 0;
}

// The internal mount of /proc the arguments are written through; it lives
// for one pass over the command line.
constinit dentry *arg_root;

int proc_arg_mount()
{
    fs_type *type = get_fs_type("proc");
    if (!type)
        return -ENODEV;
    fs_context *fc = fs_context_for_mount(type, 0);
    release_fs_type(type);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    int err = vfs_get_tree(fc);
    if (!err) {
        // The mount holds the root and an active reference of its own; the
        // new super block comes locked.
        arg_root = dentry_get(fc->root);
        atomic_inc(&arg_root->d_sb->s_active);
        up_write(&arg_root->d_sb->s_umount);
    }
    // Drops the context's own hold on the root and super block; the two references taken above
    // keep them alive until proc_arg_unmount.
    put_fs_context(fc);
    return err;
}

// One name below a directory: from the dentry cache when it is still
// valid there, otherwise through the directory's lookup.
dentry *arg_step(dentry *dir, const char *name, unsigned int len)
{
    qstr q = QSTR_INIT(name, len);
    dentry *d = d_hash_and_lookup(dir, &q);
    if (IS_ERR(d))
        return d;
    if (d) {
        // A cached dentry without an inode is not trusted: it is dropped and the name looked up
        // afresh, so an earlier miss cannot hide an entry that has appeared since.
        if (d_inode(d) && (!(d->d_flags & DF_OP_REVALIDATE) || d->d_op->d_revalidate(d, 0) > 0))
            return d;
        d_invalidate(d);
        dput(d);
    }
    inode *in = d_inode(dir);
    if (!in->i_op || !in->i_op->lookup)
        return ERR_PTR<dentry>(-ENOTDIR);
    d = d_alloc(dir, &q);
    if (!d)
        return ERR_PTR<dentry>(-ENOMEM);
    // Null means the lookup used d itself; otherwise res is a dentry to use in its place or an
    // error, and d is put in both cases.
    dentry *res = in->i_op->lookup(in, d, 0);
    if (res) {
        dput(d);
        if (IS_ERR(res))
            return res;
        d = res;
    }
    if (!d_inode(d)) {
        dput(d);
        return ERR_PTR<dentry>(-ENOENT);
    }
    return d;
}

} // namespace

// Allocated zeroed and filled in by proc_arg_open; proc_arg_close frees it directly, not through
// f_refcnt.
struct sysctl_arg_file {
    file f;
};

namespace {

constexpr int ARG_MAY_WRITE = 2;

// Opens a path under the internal mount write-only: each directory must
// allow search, the file write.
int proc_arg_open(const char *path, sysctl_arg_file **out)
{
    // The walk holds one reference at a time: the child's is taken before the parent's is dropped.
    dentry *d = dentry_get(arg_root);
    for (const char *p = path; *p;) {
        const char *end = strchr(p, '/');
        unsigned int len = end ? (unsigned int)(end - p) : (unsigned int)strlen(p);
        inode *dir = d_inode(d);
        if (dir->i_op && dir->i_op->permission) {
            int err = dir->i_op->permission(dir, 1);
            if (err) {
                dput(d);
                return err;
            }
        }
        // An empty component, as in sys//x from sysctl..x, is refused here. A trailing slash, as
        // in sys/kernel/, ends the loop on the directory and gives -EISDIR below.
        dentry *next = len ? arg_step(d, p, len) : ERR_PTR<dentry>(-ENOENT);
        dput(d);
        if (IS_ERR(next))
            return (int)PTR_ERR(next);
        d = next;
        p += len;
        if (*p == '/')
            p++;
    }
    inode *in = d_inode(d);
    int err = S_ISDIR(in->i_mode) ? -EISDIR : 0;
    if (!err && in->i_op && in->i_op->permission)
        err = in->i_op->permission(in, ARG_MAY_WRITE);
    auto *af = err ? nullptr : static_cast<sysctl_arg_file *>(kzalloc(sizeof(sysctl_arg_file), GFP_KERNEL));
    if (!err && !af)
        err = -ENOMEM;
    if (!err) {
        file *f = &af->f;
        f->f_inode = in;
        f->f_ops = in->i_fop;
        // The file takes over the walk's reference on d, which proc_arg_close puts; if open fails,
        // the error exit below puts it instead.
        f->f_location.dentry = d;
        f->f_modebits = fm_write | fm_can_write;
        atomic_set(&f->f_refcnt, 1);
        if (f->f_ops->open)
            err = f->f_ops->open(in, f);
        if (err)
            kfree(af);
    }
    if (err) {
        dput(d);
        return err;
    }
    *out = af;
    return 0;
}

ssize_t proc_arg_write(sysctl_arg_file *af, const char *buf, size_t len)
{
    file *f = &af->f;
    // The caller reports this -EINVAL as an invalid value, the same as a handler's refusal.
    if (!f->f_ops->write_iter)
        return -EINVAL;
    kvec v = {const_cast<char *>(buf), len};
    iov_iter iter;
    iov_iter_kvec(&iter, ITER_SOURCE, &v, 1, len);
    kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = 0;
    return f->f_ops->write_iter(&iocb, &iter);
}

int proc_arg_close(sysctl_arg_file *af)
{
    file *f = &af->f;
    // Runs while the dentry still pins the inode passed to it. Its error is returned, but the file
    // is freed either way.
    int err = f->f_ops->release ? f->f_ops->release(f->f_inode, f) : 0;
    dput(f->f_location.dentry);
    kfree(af);
    return err;
}

void proc_arg_unmount()
{
    // Read before arg_root is given up. The dentry is put before deactivate_super, because a super
    // block being shut down must have no dentry still in use.
    super_block *sb = arg_root->d_sb;
    dput(arg_root);
    arg_root = nullptr;
    deactivate_super(sb);
}

} // namespace

constinit const sysctl_arg_ops sysctl_arg_proc_ops = {
    .mount = proc_arg_mount,
    .open = proc_arg_open,
    .write = proc_arg_write,
    .close = proc_arg_close,
    .unmount = proc_arg_unmount,
};

void sysctl_args_apply(char *cmdline, const sysctl_arg_ops *ops)
{
    arg_holder holder = {ops, arg_mount_state::none};
    (void)param_args_parse("Setting sysctl args", cmdline, nullptr, 0, -1, -1, &holder, process_sysctl_arg);
    if (holder.mount == arg_mount_state::mounted)
        ops->unmount();
}

void do_sysctl_args()
{
    // Parsing gets a writable copy, so saved_cmdline stays as it was; a null one counts as empty.
    char *copy = kstrdup(saved_cmdline ? saved_cmdline : "", GFP_KERNEL);
    if (!copy)
        panic("%s: Failed to allocate copy of command line\n", "do_sysctl_args");
    sysctl_args_apply(copy, &sysctl_arg_proc_ops);
    kfree(copy);
}
