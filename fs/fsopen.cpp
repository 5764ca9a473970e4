// The file-system configuration calls: fsopen and fspick make a mount
// context behind a "[fscontext]" descriptor, fsconfig feeds it parameters
// and runs creation or reconfiguration, and reading the descriptor returns
// the messages the context logged, oldest first.
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/anon_inodes.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/fdtable.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/mm_util.h>
#include <morvu/rwsem.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/file_rw.h>
#include <morvu/mm.h>

namespace {

// User-space flag bits: a bit outside the called function's own set is refused with -EINVAL. Both
// close-on-exec flags are bit 0, but they belong to different calls.
constexpr unsigned FSOPEN_CLOEXEC = 0x1;
constexpr unsigned FSPICK_CLOEXEC = 0x1, FSPICK_SYMLINK_NOFOLLOW = 0x2, FSPICK_NO_AUTOMOUNT = 0x4,
                   FSPICK_EMPTY_PATH = 0x8;
// The order of these numbers matters: fsconfig_syscall rejects a command above
// FSCONFIG_CMD_RECONFIGURE and treats FSCONFIG_SET_BINARY to FSCONFIG_SET_FD, 2 to 5, as one range
// for legacy contexts.
constexpr unsigned FSCONFIG_SET_FLAG = 0, FSCONFIG_SET_STRING = 1, FSCONFIG_SET_BINARY = 2, FSCONFIG_SET_PATH = 3,
                   FSCONFIG_SET_PATH_EMPTY = 4, FSCONFIG_SET_FD = 5, FSCONFIG_CMD_CREATE = 6,
                   FSCONFIG_CMD_RECONFIGURE = 7;
constexpr long fsconfig_key_max = 256; // 255 characters and the terminator
constexpr int fsconfig_blob_max = 1024 * 1024;
// Must stay a power of two, since the index is masked with fc_log_slots - 1, and no more than 8
// while need_free bits are cleared through a u8 mask.
constexpr unsigned fc_log_slots = 8;

// The capability is checked in the user namespace that owns the caller's mount namespace, not in
// the initial one.
bool may_use_contexts() { return ns_capable(current_mnt_ns()->user_ns, CAP_SYS_ADMIN); }

// The oldest message, taken out of the log; null when there is none.
char *fscontext_take_message(fs_context *fc, bool *allocated)
{
    fc_log *log = fc->log;
    if (log->head == log->tail)
        return nullptr;
    // tail runs on past the slot count and the mask picks the slot. A tail of 10 gives 10 & 7 =
    // slot 2, whose ownership flag is bit 2 of need_free.
    unsigned index = log->tail & (fc_log_slots - 1);
    char *p = log->buffer[index];
    *allocated = log->need_free & (1u << index);
    // Clearing the slot and its bit hands the string over: the caller must kfree it when
    // *allocated is true and must leave it alone otherwise.
    log->buffer[index] = nullptr;
    log->need_free &= (u8) ~(1u << index);
    log->tail++;
    return p;
}

// Returns one whole message per call, without its terminator. The mutex covers just the removal
// from the log, so the copy to user space, which may fault, runs unlocked.
ssize_t fscontext_read(file *f, char __user *ubuf, size_t len, loff_t *)
{
    auto *fc = static_cast<fs_context *>(f->private_data);
    int err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err)
        return err;
    bool allocated = false;
    char *p = fscontext_take_message(fc, &allocated);
    mutex_unlock(&fc->uapi_mutex);
    if (!p)
        return -ENODATA;
    // The message has already left the log, so -EMSGSIZE and -EFAULT use it up as well. A 20-byte
    // message read into a 10-byte buffer gives -EMSGSIZE, not its first half.
    size_t n = strlen(p);
    ssize_t ret;
    if (n > len)
        ret = -EMSGSIZE;
    else
        ret = _copy_to_user(ubuf, p, n) ? -EFAULT : (ssize_t)n;
    if (allocated)
        kfree(p);
    return ret;
}

int fscontext_release(inode *, file *f)
{
    auto *fc = static_cast<fs_context *>(f->private_data);
    if (fc) {
        f->private_data = nullptr;
        put_fs_context(fc);
    }
    return 0;
}

int fscontext_alloc_log(fs_context *fc)
{
    auto *log = static_cast<fc_log *>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    if (!log)
        return -ENOMEM;
    refcount_set(&log->usage, 1);
    log->owner = fc->fs_type->owner;
    fc->log = log;
    return 0;
}

// Hands the context to a new descriptor; the context is released on failure.
int fscontext_create_fd(fs_context *fc, bool cloexec)
{
    // On success the descriptor owns the context and fscontext_release drops it, so a caller must
    // not touch fc after this call whatever the outcome.
    int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, (int)(open_read_write | (cloexec ? open_cloexec : 0)));
    if (fd < 0)
        put_fs_context(fc);
    return fd;
}

} // namespace

constinit const file_operations fscontext_fops = {
    .llseek = no_llseek,
    .read = fscontext_read,
    .release = fscontext_release,
};

fs_context *fscontext_of(file *f)
{
    // Comparing the operations table proves what private_data points to before the cast; a
    // descriptor of another kind gives null.
    return f->f_ops == &fscontext_fops ? static_cast<fs_context *>(f->private_data) : nullptr;
}

long fsopen_syscall(const char __user *fs_name, unsigned int flags)
{
    if (!may_use_contexts())
        return -EPERM;
    if (flags & ~FSOPEN_CLOEXEC)
        return -EINVAL;
    char *name = strndup_user(fs_name, PAGE_SIZE);
    if (IS_ERR(name))
        return PTR_ERR(name);
    fs_type *type = get_fs_type(name);
    kfree(name);
    if (!type)
        return -ENODEV;
    // The type's reference is kept until the context has been made, then dropped whether or not
    // that worked.
    fs_context *fc = fs_context_for_mount(type, 0);
    release_fs_type(type);
    if (IS_ERR(fc))
        return PTR_ERR(fc);
    fc->phase = FS_CONTEXT_CREATE_PARAMS;
    // The log comes after the context, so one put_fs_context undoes the whole set-up if it cannot
    // be allocated.
    if (fscontext_alloc_log(fc)) {
        put_fs_context(fc);
        return -ENOMEM;
    }
    return fscontext_create_fd(fc, flags & FSOPEN_CLOEXEC);
}

long fspick_syscall(int dfd, const char __user *upath, unsigned int flags)
{
    if (!may_use_contexts())
        return -EPERM;
    if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
        return -EINVAL;
    // The two NO flags are inverted here: flags of 0 gives walk_follow and walk_automount
    // together.
    unsigned lookup = 0;
    if (!(flags & FSPICK_SYMLINK_NOFOLLOW))
        lookup |= walk_follow;
    if (!(flags & FSPICK_NO_AUTOMOUNT))
        lookup |= walk_automount;
    if (flags & FSPICK_EMPTY_PATH)
        lookup |= walk_empty;
    path target;
    int err = user_path_at_empty(dfd, upath, lookup, &target, nullptr);
    if (err)
        return err;
    long ret = -EINVAL;
    // The path must be the root of its mount; a directory deeper in the tree leaves ret at
    // -EINVAL.
    if (target.mnt->mnt_root == target.dentry) {
        fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
        if (IS_ERR(fc)) {
            ret = PTR_ERR(fc);
        } else {
            fc->phase = FS_CONTEXT_RECONF_PARAMS;
            if (fscontext_alloc_log(fc)) {
                put_fs_context(fc);
                ret = -ENOMEM;
            } else {
                path_put(&target);
                return fscontext_create_fd(fc, flags & FSPICK_CLOEXEC);
            }
        }
    }
    path_put(&target);
    return ret;
}

namespace {

int fsconfig_create(fs_context *fc)
{
    // The phase moves on before the tree is built, and a failure parks the context in
    // FS_CONTEXT_FAILED, so a context passes this test for one attempt and not for a retry.
    if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
        return -EBUSY;
    if (!fs_context_may_mount(fc))
        return -EPERM;
    fc->phase = FS_CONTEXT_CREATING;
    int err = vfs_get_tree(fc);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    // A successful vfs_get_tree comes back with s_umount held for writing. It is released here
    // because the mount itself is left to a later call.
    up_write(&fc->root->d_sb->s_umount);
    fc->phase = FS_CONTEXT_AWAITING_MOUNT;
    return 0;
}

int fsconfig_reconfigure(fs_context *fc)
{
    if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
        return -EBUSY;
    fc->phase = FS_CONTEXT_RECONFIGURING;
    super_block *sb = fc->root->d_sb;
    // Judged against the super block's own user namespace, which can differ from the one tested
    // when the descriptor was made. A refusal also ends in FS_CONTEXT_FAILED.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
        fc->phase = FS_CONTEXT_FAILED;
        return -EPERM;
    }
    down_write(&sb->s_umount);
    int err = super_reconfigure(fc);
    up_write(&sb->s_umount);
    if (err) {
        fc->phase = FS_CONTEXT_FAILED;
        return err;
    }
    fs_context_clean(fc);
    return 0;
}

int fsconfig_locked(fs_context *fc, unsigned cmd, fs_parameter *param)
{
    // Runs before the phase is looked at, for parameters as well as commands, to complete the
    // clean-up that a successful reconfiguration began with fs_context_clean.
    int err = fs_context_finish_clean(fc);
    if (err)
        return err;
    switch (cmd) {
    case FSCONFIG_CMD_CREATE:
        return fsconfig_create(fc);
    case FSCONFIG_CMD_RECONFIGURE:
        return fsconfig_reconfigure(fc);
    default:
        if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
            return -EBUSY;
        return vfs_parse_fs_param(fc, param);
    }
}

// The argument rules of each command: key, value and auxiliary.
int fsconfig_check(unsigned cmd, const void __user *key, const void __user *value, int aux)
{
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        return key && !value && !aux ? 0 : -EINVAL;
    case FSCONFIG_SET_STRING:
        return key && value && !aux ? 0 : -EINVAL;
    case FSCONFIG_SET_BINARY:
        return key && value && aux > 0 && aux <= fsconfig_blob_max ? 0 : -EINVAL;
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY:
        // AT_FDCWD is the one negative directory descriptor let through; it stands for the current
        // working directory.
        return key && value && (aux == AT_FDCWD || aux >= 0) ? 0 : -EINVAL;
    case FSCONFIG_SET_FD:
        return key && !value && aux >= 0 ? 0 : -EINVAL;
    default: // the two commands
        return !key && !value && !aux ? 0 : -EINVAL;
    }
}

// Copies the value in by the command's kind; the parameter then owns it.
int fsconfig_copy_value(unsigned cmd, const void __user *value, int aux, fs_parameter *param)
{
    switch (cmd) {
    case FSCONFIG_SET_FLAG:
        param->type = fs_value_is_flag;
        return 0;
    case FSCONFIG_SET_STRING: {
        // The type is set before anything can fail. On an error the zeroed parameter still holds a
        // null pointer, which fsconfig_free_value copes with.
        param->type = fs_value_is_string;
        char *s = strndup_user(static_cast<const char __user *>(value), fsconfig_key_max);
        if (IS_ERR(s))
            return (int)PTR_ERR(s);
        param->string = s;
        param->size = strlen(s);
        return 0;
    }
    case FSCONFIG_SET_BINARY: {
        param->type = fs_value_is_blob;
        param->size = (size_t)aux;
        // The extra byte holds a terminator: an aux of 3 allocates 4 bytes, sets b[3] to 0 and
        // leaves size at 3.
        char *b = static_cast<char *>(kvmalloc((size_t)aux + 1, GFP_KERNEL));
        if (!b)
            return -ENOMEM;
        if (_copy_from_user(b, value, (size_t)aux)) {
            kvfree(b);
            return -EFAULT;
        }
        b[aux] = 0;
        param->blob = b;
        return 0;
    }
    case FSCONFIG_SET_PATH:
    case FSCONFIG_SET_PATH_EMPTY: {
        param->type = fs_value_is_filename;
        filename *n = filename_from_user_flags(static_cast<const char __user *>(value),
                                               cmd == FSCONFIG_SET_PATH_EMPTY ? walk_empty : 0, nullptr);
        if (IS_ERR(n))
            return (int)PTR_ERR(n);
        param->name = n;
        param->dirfd = aux;
        return 0;
    }
    case FSCONFIG_SET_FD: {
        param->type = fs_value_is_file;
        file *f = fget((unsigned)aux);
        if (!f)
            return -EBADF;
        param->file = f;
        param->dirfd = aux;
        return 0;
    }
    default:
        return 0;
    }
}

// Frees what the parameter still holds, whether or not the command worked. A parser that keeps a
// value must clear the pointer, or the value would be released under it.
void fsconfig_free_value(fs_parameter *param)
{
    switch (param->type) {
    case fs_value_is_string:
        kfree(param->string);
        break;
    case fs_value_is_blob:
        kvfree(param->blob);
        break;
    case fs_value_is_filename:
        if (!IS_ERR_OR_NULL(param->name))
            filename_put(param->name);
        break;
    case fs_value_is_file:
        if (param->file)
            fput(param->file);
        break;
    default:
        break;
    }
}

} // namespace

// The mutex serialises commands with each other and with reads of the log. A signal while waiting
// returns an error before the context is touched.
int fscontext_command(fs_context *fc, unsigned int cmd, fs_parameter *param)
{
    int err = mutex_lock_interruptible(&fc->uapi_mutex);
    if (err)
        return err;
    err = fsconfig_locked(fc, cmd, param);
    mutex_unlock(&fc->uapi_mutex);
    return err;
}

long fsconfig_syscall(int fd, unsigned int cmd, const char __user *ukey, const void __user *value, int aux)
{
    if (fd < 0)
        return -EINVAL;
    if (cmd > FSCONFIG_CMD_RECONFIGURE)
        return -EOPNOTSUPP;
    int err = fsconfig_check(cmd, ukey, value, aux);
    if (err)
        return err;
    // This reference keeps the context alive for the whole command even if another thread closes
    // fd, so the exits below must drop it.
    file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    fs_context *fc = fscontext_of(f);
    if (!fc) {
        fput(f);
        return -EINVAL;
    }
    if (fs_context_is_legacy(fc) && cmd >= FSCONFIG_SET_BINARY && cmd <= FSCONFIG_SET_FD) {
        fput(f);
        return -EOPNOTSUPP;
    }
    fs_parameter param = {};
    // With this type the free step does nothing, which suits the two commands: they carry no key
    // and no value.
    param.type = fs_value_is_undefined;
    if (ukey) {
        char *key = strndup_user(ukey, fsconfig_key_max);
        if (IS_ERR(key)) {
            fput(f);
            return PTR_ERR(key);
        }
        param.key = key;
    }
    err = fsconfig_copy_value(cmd, value, aux, &param);
    if (!err)
        err = fscontext_command(fc, cmd, &param);
    fsconfig_free_value(&param);
    kfree(param.key);
    fput(f);
    return err;
}
