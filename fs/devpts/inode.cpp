// The "devpts" file system: options and limits, the "ptmx" node, and the
// pseudo-terminal driver's index allocation and slave nodes.
#include <morvu/devpts.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/file.h>
#include <morvu/seq_file.h>
#include <morvu/sched.h>
#include <morvu/nsproxy.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>
#include <morvu/stat.h>
#include <morvu/kstrtox.h>
#include <morvu/kdev_t.h>
#include <morvu/sysctl.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fsnotify.h>
#include <asm/current.h>

// Implements a file system where each mount has its own devpts_instance, hung on the super block,
// with its options, an index allocator and the dentry of the ptmx node. devpts_fill builds that
// state and devpts_kill tears it down. The driver's functions build on each other:
// devpts_instance_get pins the super block behind an open ptmx file, devpts_index_alloc hands out
// a number and devpts_pty_node_new makes the node for it, and each step has a counterpart that
// undoes it. pty_count is shared by all instances and bounds their sum, while the allocator keeps
// numbers unique within one instance.
constinit int pty_limit = 4096;
constinit int pty_reserve = 1024;
constinit atomic_t pty_count = ATOMIC_INIT(0);

// A write to max or reserve takes effect at the next allocation, because devpts_index_alloc
// rereads both. nr points straight at the integer inside the atomic counter and is read-only.
static constinit sysctl_entry pty_table[] = {
    {.name = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_dointvec_minmax, .poll_record = nullptr, .handler_arg1 = SYSCTL_ZERO,
     .handler_arg2 = SYSCTL_LIMIT(INT_MAX)},
    {.name = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644, .child_table = nullptr,
     .proc_handler = proc_dointvec_minmax, .poll_record = nullptr, .handler_arg1 = SYSCTL_ZERO,
     .handler_arg2 = SYSCTL_LIMIT(INT_MAX)},
    {.name = "nr", .data = &pty_count.counter, .maxlen = sizeof(int), .mode = 0444, .child_table = nullptr,
     .proc_handler = proc_dointvec, .poll_record = nullptr, .handler_arg1 = nullptr, .handler_arg2 = nullptr},
    {},
};

// Slave nodes start behind the two fixed numbers: index 0 gets inode 3 and index 5 gets inode 8,
// so no slave collides with the root or ptmx.
static constexpr unsigned long devpts_root_ino = 1, devpts_ptmx_ino = 2, devpts_first_node_ino = 3;

static bool devpts_sb_p(const super_block *sb) { return sb && sb->s_magic == DEVPTS_SUPER_MAGIC; }
static devpts_instance *devpts_sb_instance(super_block *sb) { return static_cast<devpts_instance *>(sb->s_fs_info); }

static bool devpts_mount_ns_is_initial()
{
    task_struct *t = get_current();
    // A task without an ns_proxy counts as not initial, so a mount made by it gets no claim on the
    // reserve.
    return t->ns_proxy && init_task.ns_proxy && t->ns_proxy->mount_ns == init_task.ns_proxy->mount_ns;
}

// An option's value: text after "key=", or null when p is another item.
static const char *devpts_option_value(const char *p, const char *key)
{
    size_t n = strlen(key);
    // Testing for '=' right behind the key keeps longer words apart: "mode=600" with key "mode"
    // yields "600", while "modex=1" yields null. For "uid=" the result is an empty text, not null,
    // and the number parser then rejects it.
    return !strncmp(p, key, n) && p[n] == '=' ? p + n + 1 : nullptr;
}

// Sets the defaults first and applies the items in order, so the last of a repeated key wins. On
// -EINVAL, opts may already be partly changed. strsep writes into data, and a null data leaves
// just the defaults.
int devpts_parse_options(char *data, int op, devpts_options *opts)
{
    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = GLOBAL_ROOT_UID;
    opts->gid = GLOBAL_ROOT_GID;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    opts->max = DEVPTS_MAX_INDEXES;
    // Decided once at mount time by the mounting task's namespace. No option names it, and a
    // remount leaves the stored value as it is.
    if (op == DEVPTS_PARSE_MOUNT)
        opts->reserve = devpts_mount_ns_is_initial() ? 1 : 0;

    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        // Empty items, as in "uid=0,,gid=5" or after a trailing comma, are skipped and not treated
        // as errors.
        if (!*p)
            continue;
        const char *v;
        unsigned int u;
        int i;
        if ((v = devpts_option_value(p, "uid"))) {
            if (kstrtouint(v, 10, &u))
                return -EINVAL;
            // The number is read in the caller's user namespace, and one that has no mapping there
            // is refused.
            kuid_t id = make_kuid(current_user_ns(), u);
            if (id == INVALID_UID)
                return -EINVAL;
            opts->uid = id;
            opts->setuid = 1;
        } else if ((v = devpts_option_value(p, "gid"))) {
            if (kstrtouint(v, 10, &u))
                return -EINVAL;
            kgid_t id = make_kgid(current_user_ns(), u);
            if (id == INVALID_GID)
                return -EINVAL;
            opts->gid = id;
            opts->setgid = 1;
        } else if ((v = devpts_option_value(p, "mode"))) {
            if (kstrtouint(v, 8, &u))
                return -EINVAL;
            // The digits are octal and bits outside the permission set are dropped without an
            // error: "mode=100620" is stored as 0620.
            opts->mode = umode_t(u & S_IALLUGO);
        } else if ((v = devpts_option_value(p, "ptmxmode"))) {
            if (kstrtouint(v, 8, &u))
                return -EINVAL;
            opts->ptmxmode = umode_t(u & S_IALLUGO);
        } else if (!strcmp(p, "newinstance")) {
            // Every mount is a new instance.
        } else if ((v = devpts_option_value(p, "max"))) {
            // Zero is accepted here; devpts_index_alloc then refuses every index on this instance.
            if (kstrtoint(v, 10, &i) || i < 0 || i > DEVPTS_MAX_INDEXES)
                return -EINVAL;
            opts->max = i;
        } else {
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

int devpts_show_opts(seq_file *m, dentry *root)
{
    const devpts_options *o = &devpts_sb_instance(root->d_sb)->options;
    // uid and gid appear just when an option set them. Otherwise each slave node takes the ids of
    // the task that creates it, and there is no single value to report.
    if (o->setuid)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, o->uid));
    if (o->setgid)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, o->gid));
    seq_printf(m, ",mode=%03o", unsigned(o->mode));
    seq_printf(m, ",ptmxmode=%03o", unsigned(o->ptmxmode));
    if (o->max < DEVPTS_MAX_INDEXES)
        seq_printf(m, ",max=%d", o->max);
    return 0;
}

// Parses a copy: the mount code's text stays as it was.
static int devpts_parse_text(const char *data, int op, devpts_options *opts)
{
    char *copy = data ? kstrdup(data, GFP_KERNEL) : nullptr;
    if (data && !copy)
        return -ENOMEM;
    int err = devpts_parse_options(copy, op, opts);
    kfree(copy);
    return err;
}

// A remount resets what its text does not name; a text that fails to parse
// changes nothing.
static int devpts_remount_opts(super_block *sb, int *, char *data)
{
    devpts_instance *fsi = devpts_sb_instance(sb);
    // Starts from the live options so that reserve, which the parser does not touch on a remount,
    // carries over.
    devpts_options opts = fsi->options;
    int err = devpts_parse_text(data, DEVPTS_PARSE_REMOUNT, &opts);
    if (err)
        return err;
    fsi->options = opts;
    // The ptmx inode already exists, so the new mode has to be written into it. Slave nodes made
    // earlier keep the mode and ids they were created with.
    if (fsi->ptmx_dentry) {
        inode *in = d_inode(fsi->ptmx_dentry);
        in->i_mode = umode_t(S_IFCHR | opts.ptmxmode);
    }
    return 0;
}

static constexpr super_ops devpts_super_ops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount_opts,
    .show_options = devpts_show_opts,
};

static void devpts_inode_times(inode *in)
{
    timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
}

// Caller holds the root inode's lock.
static int devpts_ptmx_create(devpts_instance *fsi)
{
    dentry *root = fsi->sb->s_root;
    dentry *d = try_lookup_one_len("ptmx", root, 4);
    if (!IS_ERR_OR_NULL(d)) {
        // The lookup's reference is dropped in both cases. A negative entry only records that the
        // name is absent, so creation goes ahead.
        bool there = d_really_is_positive(d);
        dput(d);
        if (there)
            return 0;
    }
    d = d_alloc_name(root, "ptmx");
    if (!d) {
        pr_err("devpts: Unable to alloc dentry for ptmx node\n");
        return -ENOMEM;
    }
    inode *in = new_inode(fsi->sb);
    if (!in) {
        pr_err("devpts: Unable to alloc inode for ptmx node\n");
        dput(d);
        return -ENOMEM;
    }
    in->i_ino = devpts_ptmx_ino;
    devpts_inode_times(in);
    // The mode comes from ptmxmode, but the owner is the mounting task's file-system ids; the uid
    // and gid options apply to slave nodes.
    init_special_inode(in, umode_t(S_IFCHR | fsi->options.ptmxmode), MKDEV(5u, 2u));
    in->i_uid = current_fsuid();
    in->i_gid = current_fsgid();
    d_add(d, in);
    // The reference from d_alloc_name is kept, which holds the dentry in memory, and
    // devpts_remount_opts reaches the inode through this pointer.
    fsi->ptmx_dentry = d;
    return 0;
}

static int devpts_fill(super_block *sb, void *data, int)
{
    // The nodes of this file system are device nodes, which could not be opened with this flag
    // set.
    sb->s_iflags &= ~SB_I_NODEV;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_magic = DEVPTS_SUPER_MAGIC;
    sb->s_op = &devpts_super_ops;
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;

    auto *fsi = static_cast<devpts_instance *>(kzalloc(sizeof(devpts_instance), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocator);
    fsi->options.mode = DEVPTS_DEFAULT_MODE;
    fsi->options.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->sb = sb;
    // Attached before the later steps that can fail, so that devpts_kill finds and frees it after
    // any of the error returns below.
    sb->s_fs_info = fsi;
    int err = devpts_parse_text(static_cast<const char *>(data), DEVPTS_PARSE_MOUNT, &fsi->options);
    if (err)
        return err;

    inode *root_in = new_inode(sb);
    if (!root_in)
        return -ENOMEM;
    root_in->i_ino = devpts_root_ino;
    devpts_inode_times(root_in);
    root_in->i_mode = umode_t(S_IFDIR | 0755);
    root_in->i_op = &simple_dir_inode_operations;
    root_in->i_fop = &simple_dir_operations;
    set_nlink(root_in, 2);
    sb->s_root = d_make_root(root_in);
    if (!sb->s_root) {
        pr_err("devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    inode_lock(root_in);
    err = devpts_ptmx_create(fsi);
    inode_unlock(root_in);
    if (err) {
        dput(sb->s_root);
        // Cleared because its reference was just dropped; the teardown in devpts_kill would
        // otherwise put the same root again.
        sb->s_root = nullptr;
    }
    return err;
}

static dentry *devpts_mount_legacy(fs_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, devpts_fill);
}

// Also runs for a super block whose fill failed part way.
static void devpts_kill(super_block *sb)
{
    auto *fsi = devpts_sb_instance(sb);
    if (fsi)
        ida_destroy(&fsi->allocator);
    kfree(fsi);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

constinit fs_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = devpts_mount_legacy,
    .kill_sb = devpts_kill,
};

int __init devpts_start()
{
    int err = register_filesystem(&devpts_fs_type);
    if (!err)
        register_sysctl("kernel/pty", pty_table);
    return err;
}
device_startup_call(devpts_start);

// The devpts mount on the sibling "pts" of the path's entry; the path is
// replaced by it (referenced) on success.
static int devpts_ptmx_path(path *p)
{
    dentry *parent = dget_parent(p->dentry);
    path pts;
    int err = vfs_path_lookup(parent, p->mnt, "pts", 0, &pts);
    dput(parent);
    if (err)
        return err;
    // Both tests are needed: "pts" must lie on a devpts mount and be the root of that mount, so an
    // ordinary directory of that name gives -ENODEV. On failure p keeps its own reference, so the
    // caller puts exactly one path either way.
    if (!devpts_sb_p(pts.mnt->mnt_sb) || pts.dentry != pts.mnt->mnt_root) {
        path_put(&pts);
        return -ENODEV;
    }
    path_put(p);
    *p = pts;
    return 0;
}

// A ptmx file on a devpts mount selects that instance; for one elsewhere, such as /dev/ptmx, the
// sibling /dev/pts decides. The result is an error pointer, not null, on failure.
devpts_instance *devpts_instance_get(file *ptmx)
{
    path p = ptmx->f_location;
    path_get(&p);
    int err = 0;
    if (!devpts_sb_p(p.mnt->mnt_sb))
        err = devpts_ptmx_path(&p);
    devpts_instance *fsi = nullptr;
    if (!err) {
        super_block *sb = p.mnt->mnt_sb;
        // Taken while the path still pins the mount. This count outlives path_put below and holds
        // the super block until devpts_fs_release gives it back.
        atomic_inc(&sb->s_active);
        fsi = devpts_sb_instance(sb);
    }
    path_put(&p);
    return err ? ERR_PTR<devpts_instance>(err) : fsi;
}

void devpts_fs_release(devpts_instance *fsi) { deactivate_super(fsi->sb); }

mount *devpts_find_mount(file *ptmx, devpts_instance *fsi)
{
    path p = ptmx->f_location;
    path_get(&p);
    // A bind mount of the node itself: look at what it covers.
    while (p.dentry == p.mnt->mnt_root)
        if (follow_up(&p) == 0)
            break;
    int err = 0;
    if (!devpts_sb_p(p.mnt->mnt_sb) || devpts_sb_instance(p.mnt->mnt_sb) != fsi)
        err = devpts_ptmx_path(&p);
    mount *m = nullptr;
    // The sibling "pts" may belong to a different instance, so it is compared again before the
    // mount is handed out. The returned mount carries its own reference, which the caller must
    // drop.
    if (!err && devpts_sb_instance(p.mnt->mnt_sb) == fsi)
        m = mntget(p.mnt);
    path_put(&p);
    if (m)
        return m;
    return ERR_PTR<mount>(err ? err : -ENODEV);
}

int devpts_index_alloc(devpts_instance *fsi)
{
    int reserved = fsi->options.reserve ? 0 : READ_ONCE(pty_reserve);
    int index;
    // The count is raised first and compared afterwards, so two racing callers cannot both take
    // the last place. With a limit of 4096 and a reserve of 1024, an instance without the reserve
    // flag is refused when the count reaches 3072, one with it at 4096. Each failure path lowers
    // the count again.
    if (atomic_inc_return(&pty_count) >= READ_ONCE(pty_limit) - reserved)
        index = -ENOSPC;
    else if (fsi->options.max <= 0)
        index = -ENOSPC;
    else
        index = ida_alloc_max(&fsi->allocator, unsigned(fsi->options.max - 1), GFP_KERNEL);
    if (index < 0)
        atomic_dec(&pty_count);
    return index;
}

// Undoes one successful devpts_index_alloc. The number can be handed out again at once, so the
// node that used it should be gone by then.
void devpts_index_free(devpts_instance *fsi, int idx)
{
    ida_free(&fsi->allocator, unsigned(idx));
    atomic_dec(&pty_count);
}

dentry *devpts_pty_node_new(devpts_instance *fsi, int index, void *priv)
{
    super_block *sb = fsi->sb;
    dentry *root = sb->s_root;
    const devpts_options *o = &fsi->options;
    inode *in = new_inode(sb);
    if (!in)
        return ERR_PTR<dentry>(-ENOMEM);
    in->i_ino = unsigned(index) + devpts_first_node_ino;
    in->i_uid = o->setuid ? o->uid : current_fsuid();
    in->i_gid = o->setgid ? o->gid : current_fsgid();
    devpts_inode_times(in);
    init_special_inode(in, umode_t(S_IFCHR | o->mode), MKDEV(DEVPTS_SLAVE_MAJOR, unsigned(index)));

    char name[16];
    snprintf(name, sizeof(name), "%d", index);
    inode_lock(d_inode(root));
    dentry *d = d_alloc_name(root, name);
    if (d) {
        // Stored before d_add makes the entry visible, so a lookup cannot find the node without
        // its data.
        d->d_fsdata = priv;
        d_add(d, in);
        (void)fsnotify(FS_CREATE, in, FSNOTIFY_EVENT_INODE, d_inode(root), &d->d_name, nullptr, 0);
    }
    inode_unlock(d_inode(root));
    if (!d) {
        // No dentry took over the inode, so its reference is dropped here.
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    // The creation reference goes with the returned dentry and is given back by
    // devpts_pty_node_kill.
    return d;
}

void *devpts_pty_data(dentry *d)
{
    // Yields null for a dentry of another file system, and also once devpts_pty_node_kill has
    // cleared the field.
    return devpts_sb_p(d->d_sb) ? d->d_fsdata : nullptr;
}

void devpts_pty_node_kill(dentry *d)
{
    WARN_ON_ONCE(!devpts_sb_p(d->d_sb));
    d->d_fsdata = nullptr;
    inode *in = d_inode(d);
    if (in)
        drop_nlink(in);
    // Unhashing stops new lookups of the name. The dentry and inode stay valid for the
    // notification, since the creation reference is dropped last.
    d_drop(d);
    if (WARN_ON_ONCE(!in) == 0)
        (void)fsnotify(FS_DELETE, in, FSNOTIFY_EVENT_INODE, d_inode(d->d_parent), &d->d_name, nullptr, 0);
    dput(d);
}
