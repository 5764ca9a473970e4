// The "debugfs" file system: options, the pinned internal mount, and the
// creation, lookup and removal of entries by kernel code.
#include <morvu/bug.h>
#include <morvu/dcache.h>
#include <morvu/debugfs.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fsnotify.h>
#include <morvu/init.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/mm_util.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>
#include "internal.h"

constinit unsigned int debugfs_allow_bits = DEBUGFS_API_ALLOWED | DEBUGFS_MOUNT_ALLOWED;
static constinit bool debugfs_ready;
static constinit mount *debugfs_pinned_mount;
static constinit int debugfs_pin_count;

namespace {
struct debugfs_mount_settings {
    kuid_t uid;
    kgid_t gid;
    u16 mode;
};
struct debugfs_sb_info {
    debugfs_mount_settings mount_opts;
};
} // namespace

static constexpr u16 debugfs_default_mode = 0700;

int debugfs_boot_option(char *value)
{
    if (!value)
        return 0;
    if (!strcmp(value, "on"))
        debugfs_allow_bits = DEBUGFS_API_ALLOWED | DEBUGFS_MOUNT_ALLOWED;
    else if (!strcmp(value, "no-mount"))
        debugfs_allow_bits = DEBUGFS_API_ALLOWED;
    else if (!strcmp(value, "off"))
        debugfs_allow_bits = 0;
    return 0;
}
early_boot_option("debugfs", debugfs_boot_option);

// "uid=%u", "gid=%u", "mode=%o"; anything else is ignored. The mode starts
// over at 0700 each time.
int debugfs_options_parse(char *data, debugfs_parsed_options *opts)
{
    opts->mode = debugfs_default_mode;
    if (!data)
        return 0;
    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        unsigned int v;
        if (!strncmp(p, "uid=", 4)) {
            if (kstrtouint(p + 4, 10, &v) || v == ~0u)
                return -EINVAL;
            opts->uid = v;
        } else if (!strncmp(p, "gid=", 4)) {
            if (kstrtouint(p + 4, 10, &v) || v == ~0u)
                return -EINVAL;
            opts->gid = v;
        } else if (!strncmp(p, "mode=", 5)) {
            if (kstrtouint(p + 5, 8, &v))
                return -EINVAL;
            opts->mode = static_cast<u16>(v & 07777);
        }
    }
    return 0;
}

static void debugfs_options_apply(super_block *sb)
{
    auto *info = static_cast<debugfs_sb_info *>(sb->s_fs_info);
    inode *in = d_inode(sb->s_root);
    in->i_mode = static_cast<umode_t>((in->i_mode & ~07777) | info->mount_opts.mode);
    in->i_uid = info->mount_opts.uid;
    in->i_gid = info->mount_opts.gid;
}

// Parses a writable copy: the caller's text stays as it was.
static int debugfs_options_into(const char *data, debugfs_mount_settings *s)
{
    char *copy = data ? kstrdup(data, GFP_KERNEL) : nullptr;
    if (data && !copy)
        return -ENOMEM;
    debugfs_parsed_options o = {s->uid, s->gid, s->mode};
    int err = debugfs_options_parse(copy, &o);
    kfree(copy);
    if (!err)
        *s = {o.uid, o.gid, o.mode};
    return err;
}

static int debugfs_remount_op(super_block *sb, int *, char *data)
{
    (void)sync_filesystem(sb);
    auto *info = static_cast<debugfs_sb_info *>(sb->s_fs_info);
    int err = debugfs_options_into(data, &info->mount_opts);
    if (!err)
        debugfs_options_apply(sb);
    return err;
}

static int debugfs_options_show(seq_file *m, dentry *root)
{
    auto *info = static_cast<debugfs_sb_info *>(root->d_sb->s_fs_info);
    if (info->mount_opts.uid != GLOBAL_ROOT_UID)
        seq_printf(m, ",uid=%u", info->mount_opts.uid);
    if (info->mount_opts.gid != GLOBAL_ROOT_GID)
        seq_printf(m, ",gid=%u", info->mount_opts.gid);
    if (info->mount_opts.mode != debugfs_default_mode)
        seq_printf(m, ",mode=%o", info->mount_opts.mode);
    return 0;
}

static void debugfs_inode_free(inode *in)
{
    if (S_ISLNK(in->i_mode))
        kfree(in->i_link);
    free_inode_nonrcu(in);
}

static constexpr super_ops debugfs_super_ops = {
    .free_inode = debugfs_inode_free,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount_op,
    .show_options = debugfs_options_show,
};

static void debugfs_dentry_release(dentry *d)
{
    auto word = reinterpret_cast<uintptr_t>(d->d_fsdata);
    if (word && !(word & DEBUGFS_FSDATA_DIRECT))
        kfree(reinterpret_cast<debugfs_file_guard *>(word));
}

static mount *debugfs_automount_op(path *p)
{
    auto *guard = static_cast<debugfs_file_guard *>(p->dentry->d_fsdata);
    return guard->automount(p->dentry, d_inode(p->dentry)->i_private);
}

static constexpr dentry_operations debugfs_dentry_ops = {
    .d_delete = always_delete_dentry,
    .d_release = debugfs_dentry_release,
    .d_automount = debugfs_automount_op,
};

static int debugfs_setattr_op(dentry *d, iattr *ia) { return simple_setattr(d, ia); }

static constexpr inode_operations debugfs_dir_inode_ops = {
    .lookup = simple_lookup,
    .setattr = debugfs_setattr_op,
};
static constexpr inode_operations debugfs_file_inode_ops = {
    .setattr = debugfs_setattr_op,
};
static constexpr inode_operations debugfs_link_inode_ops = {
    .get_link = simple_get_link,
    .setattr = debugfs_setattr_op,
};

static int debugfs_super_fill(super_block *sb, void *data, int)
{
    static constexpr tree_descr no_files[] = {{"", nullptr, 0}};
    auto *info = static_cast<debugfs_sb_info *>(kzalloc(sizeof(debugfs_sb_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->mount_opts.mode = debugfs_default_mode;
    sb->s_fs_info = info;
    int err = debugfs_options_into(static_cast<const char *>(data), &info->mount_opts);
    if (!err)
        err = simple_fill_super(sb, DEBUGFS_MAGIC, no_files);
    if (err) {
        kfree(info);
        sb->s_fs_info = nullptr;
        return err;
    }
    sb->s_op = &debugfs_super_ops;
    sb->s_d_op = &debugfs_dentry_ops;
    debugfs_options_apply(sb);
    return 0;
}

static dentry *debugfs_mount_op(fs_type *type, int flags, const char *, void *data)
{
    if (!(debugfs_allow_bits & DEBUGFS_API_ALLOWED))
        return ERR_PTR<dentry>(-EPERM);
    return mount_single(type, flags, data, debugfs_super_fill);
}

static void debugfs_kill_sb(super_block *sb)
{
    void *info = sb->s_fs_info;
    kill_litter_super(sb);
    kfree(info);
}

constinit fs_type debugfs_fs_type = {
    .name = "debugfs",
    .mount = debugfs_mount_op,
    .kill_sb = debugfs_kill_sb,
};

bool debugfs_initialized() { return debugfs_ready; }

// ---- creation ----

// The new dentry with its parent locked and a pin taken, or an error.
static dentry *debugfs_create_begin(const char *name, dentry *parent)
{
    if (!(debugfs_allow_bits & DEBUGFS_API_ALLOWED))
        return ERR_PTR<dentry>(-EPERM);
    if (!debugfs_ready)
        return ERR_PTR<dentry>(-ENOENT);
    int err = simple_pin_fs(&debugfs_fs_type, &debugfs_pinned_mount, &debugfs_pin_count);
    if (err) {
        pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
        return ERR_PTR<dentry>(err);
    }
    if (!parent)
        parent = debugfs_pinned_mount->mnt_root;
    inode_lock(d_inode(parent));
    dentry *d;
    if (IS_DEADDIR(d_inode(parent)))
        d = ERR_PTR<dentry>(-ENOENT);
    else
        d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
    if (!IS_ERR(d) && d_really_is_positive(d)) {
        if (d_is_dir(d))
            pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
                   reinterpret_cast<const char *>(parent->d_name.name));
        else
            pr_err("debugfs: File '%s' in directory '%s' already present!\n", name,
                   reinterpret_cast<const char *>(parent->d_name.name));
        dput(d);
        d = ERR_PTR<dentry>(-EEXIST);
    }
    if (IS_ERR(d)) {
        inode_unlock(d_inode(parent));
        simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
    }
    return d;
}

static dentry *debugfs_create_fail(dentry *d)
{
    inode_unlock(d_inode(d->d_parent));
    dput(d);
    simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
    return ERR_PTR<dentry>(-ENOMEM);
}

static dentry *debugfs_create_end(dentry *d)
{
    inode_unlock(d_inode(d->d_parent));
    return d;
}

static inode *debugfs_inode_new(super_block *sb)
{
    inode *in = new_inode(sb);
    if (in) {
        in->i_ino = get_next_ino();
        timespec64 now = current_time(in);
        in->i_atime = now;
        in->i_mtime = now;
        in->i_ctime = now;
    }
    return in;
}

// Checks the permission word again, after the pin and lock are taken.
static inode *debugfs_inode_for(dentry *d, const char *kind, const char *name, int *err)
{
    if (!(debugfs_allow_bits & DEBUGFS_API_ALLOWED)) {
        *err = -EPERM;
        return nullptr;
    }
    inode *in = debugfs_inode_new(d->d_sb);
    if (!in) {
        pr_err("debugfs: out of free dentries, can not create %s '%s'\n", kind, name);
        *err = -ENOMEM;
    }
    return in;
}

static dentry *debugfs_undo(dentry *d, int err)
{
    debugfs_create_fail(d);
    return ERR_PTR<dentry>(err);
}

static dentry *debugfs_file_make(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *proxy, const file_operations *real)
{
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    dentry *d = debugfs_create_begin(name, parent);
    if (IS_ERR(d))
        return d;
    int err;
    inode *in = debugfs_inode_for(d, "file", name, &err);
    if (!in)
        return debugfs_undo(d, err);
    in->i_mode = mode;
    in->i_private = data;
    in->i_op = &debugfs_file_inode_ops;
    in->i_fop = real ? proxy : &debugfs_noop_ops;
    d->d_fsdata = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(real ? real : &debugfs_noop_ops) |
                                           DEBUGFS_FSDATA_DIRECT);
    d_instantiate(d, in);
    (void)fsnotify(FS_CREATE, in, FSNOTIFY_EVENT_INODE, d_inode(d->d_parent), &d->d_name, nullptr, 0);
    return debugfs_create_end(d);
}

dentry *debugfs_create_file(const char *name, umode_t mode, dentry *parent, void *data, const file_operations *fops)
{
    if (IS_ERR(parent))
        return parent;
    return debugfs_file_make(name, mode, parent, data, &debugfs_full_proxy_ops, fops);
}

dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, dentry *parent, void *data,
                                   const file_operations *fops)
{
    if (IS_ERR(parent))
        return parent;
    return debugfs_file_make(name, mode, parent, data, &debugfs_open_proxy_ops, fops);
}

dentry *debugfs_create_file_size(const char *name, umode_t mode, dentry *parent, void *data,
                                 const file_operations *fops, loff_t size)
{
    dentry *d = debugfs_create_file(name, mode, parent, data, fops);
    if (!IS_ERR(d))
        d_inode(d)->i_size = size;
    return d;
}

static void debugfs_dir_inode_set(inode *in, dentry *d)
{
    in->i_op = &debugfs_dir_inode_ops;
    set_nlink(in, 2);
    inc_nlink(d_inode(d->d_parent));
    d_instantiate(d, in);
    (void)fsnotify(FS_CREATE | FS_ISDIR, in, FSNOTIFY_EVENT_INODE, d_inode(d->d_parent), &d->d_name, nullptr, 0);
}

dentry *debugfs_create_dir(const char *name, dentry *parent)
{
    if (IS_ERR(parent))
        return parent;
    dentry *d = debugfs_create_begin(name, parent);
    if (IS_ERR(d))
        return d;
    int err;
    inode *in = debugfs_inode_for(d, "directory", name, &err);
    if (!in)
        return debugfs_undo(d, err);
    in->i_mode = S_IFDIR | 0755;
    in->i_fop = &simple_dir_operations;
    debugfs_dir_inode_set(in, d);
    return debugfs_create_end(d);
}

dentry *debugfs_create_automount(const char *name, dentry *parent, debugfs_automount_t fn, void *data)
{
    if (IS_ERR(parent))
        return parent;
    auto *guard = static_cast<debugfs_file_guard *>(kzalloc(sizeof(debugfs_file_guard), GFP_KERNEL));
    if (!guard)
        return ERR_PTR<dentry>(-ENOMEM);
    guard->automount = fn;
    dentry *d = debugfs_create_begin(name, parent);
    if (IS_ERR(d)) {
        kfree(guard);
        return d;
    }
    int err;
    inode *in = debugfs_inode_for(d, "automount", name, &err);
    if (!in) {
        kfree(guard);
        return debugfs_undo(d, err);
    }
    inode_make_empty_dir(in);
    in->i_flags |= IFL_AUTOMOUNT;
    in->i_private = data;
    d->d_fsdata = guard;
    debugfs_dir_inode_set(in, d);
    return debugfs_create_end(d);
}

dentry *debugfs_create_symlink(const char *name, dentry *parent, const char *target)
{
    if (IS_ERR(parent))
        return parent;
    char *link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return ERR_PTR<dentry>(-ENOMEM);
    dentry *d = debugfs_create_begin(name, parent);
    if (IS_ERR(d)) {
        kfree(link);
        return d;
    }
    int err;
    inode *in = debugfs_inode_for(d, "symlink", name, &err);
    if (!in) {
        kfree(link);
        return debugfs_undo(d, err);
    }
    in->i_mode = S_IFLNK | 0777;
    in->i_op = &debugfs_link_inode_ops;
    in->i_link = link;
    d_instantiate(d, in);
    return debugfs_create_end(d);
}

dentry *debugfs_lookup(const char *name, dentry *parent)
{
    if (!debugfs_ready || IS_ERR_OR_NULL(name) || IS_ERR(parent))
        return nullptr;
    if (!parent)
        parent = debugfs_pinned_mount ? debugfs_pinned_mount->mnt_root : nullptr;
    if (!parent)
        return nullptr;
    dentry *d = lookup_positive_unlocked(name, parent, static_cast<int>(strlen(name)));
    return IS_ERR(d) ? nullptr : d;
}

// ---- removal ----

static void debugfs_remove_one(dentry *d)
{
    if (d_is_reg(d)) {
        auto word = reinterpret_cast<uintptr_t>(d->d_fsdata);
        if (!(word & DEBUGFS_FSDATA_DIRECT)) {
            auto *guard = reinterpret_cast<debugfs_file_guard *>(word);
            if (!atomic_dec_and_test(&guard->active_users))
                wait_for_completion(&guard->drained);
        }
    }
    simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
}

void debugfs_remove(dentry *d)
{
    if (IS_ERR_OR_NULL(d))
        return;
    if (simple_pin_fs(&debugfs_fs_type, &debugfs_pinned_mount, &debugfs_pin_count))
        return;
    simple_recursive_removal(d, debugfs_remove_one);
    simple_release_fs(&debugfs_pinned_mount, &debugfs_pin_count);
}

// Change notification sees a rename as three events sharing one cookie.
static void debugfs_notify_move(inode *old_dir, inode *new_dir, const qstr *old_name, const qstr *new_name,
                                dentry *moved)
{
    static atomic_t cookie_seq = ATOMIC_INIT(0);
    u32 cookie = static_cast<u32>(atomic_inc_return(&cookie_seq));
    inode *in = d_inode(moved);
    u32 isdir = S_ISDIR(in->i_mode) ? FS_ISDIR : 0;
    (void)fsnotify(FS_MOVED_FROM | isdir, in, FSNOTIFY_EVENT_INODE, old_dir, old_name, nullptr, cookie);
    (void)fsnotify(FS_MOVED_TO | isdir, in, FSNOTIFY_EVENT_INODE, new_dir, new_name, nullptr, cookie);
    (void)fsnotify(FS_MOVE_SELF, in, FSNOTIFY_EVENT_INODE, nullptr, nullptr, in, 0);
}

dentry *debugfs_rename(dentry *old_dir, dentry *old_dentry, dentry *new_dir, const char *new_name)
{
    if (IS_ERR(old_dir))
        return old_dir;
    if (IS_ERR(new_dir))
        return new_dir;
    if (IS_ERR_OR_NULL(old_dentry))
        return old_dentry;
    dentry *trap = lock_rename(new_dir, old_dir);
    dentry *result = ERR_PTR<dentry>(-EINVAL);
    if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir) || d_really_is_negative(old_dentry) ||
        old_dentry == trap || d_mountpoint(old_dentry)) {
        unlock_rename(new_dir, old_dir);
        return result;
    }
    dentry *d = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
    if (IS_ERR(d)) {
        unlock_rename(new_dir, old_dir);
        return d;
    }
    if (d == trap || d_really_is_positive(d)) {
        dput(d);
        unlock_rename(new_dir, old_dir);
        return result;
    }
    name_snapshot old_name;
    take_dentry_name_snapshot(&old_name, old_dentry);
    int err = simple_rename(d_inode(old_dir), old_dentry, d_inode(new_dir), d, 0);
    if (!err) {
        d_move(old_dentry, d);
        debugfs_notify_move(d_inode(old_dir), d_inode(new_dir), &old_name.name, &old_dentry->d_name, old_dentry);
        result = old_dentry;
    }
    release_dentry_name_snapshot(&old_name);
    dput(d);
    unlock_rename(new_dir, old_dir);
    return result;
}

void debugfs_lookup_and_remove(const char *name, dentry *parent)
{
    dentry *d = debugfs_lookup(name, parent);
    if (!d)
        return;
    debugfs_remove(d);
    dput(d);
}

// ---- start-up ----

int __init debugfs_boot_init()
{
    if (!(debugfs_allow_bits & DEBUGFS_MOUNT_ALLOWED))
        return -EPERM;
    int err = sysfs_create_mount_point(kernel_kobj, "debug");
    if (err)
        return err;
    err = register_filesystem(&debugfs_fs_type);
    if (err) {
        sysfs_remove_mount_point(kernel_kobj, "debug");
        return err;
    }
    debugfs_ready = true;
    return 0;
}
core_startup_call(debugfs_boot_init);
