// The "bpf" file system: an in-memory tree whose files hold maps, programs
// and links by reference, so that they outlive their descriptors; pinning
// and opening by path, and the text dump of maps that can print elements.
#include <morvu/bpf.h>
#include <morvu/bpf_iter.h>
#include <morvu/bpf_map.h>
#include <morvu/bpf_prog.h>
#include <morvu/bug.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/fs_parser.h>
#include <morvu/fs_struct.h>
#include <morvu/init.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/namei.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/stat.h>
#include <morvu/string.h>
#include <morvu/sysfs.h>

// Ties BPF objects to names in a mountable tree. Pinning turns a descriptor into a counted
// reference and stores it in a new inode's i_private; opening by path checks permission, takes a
// further reference and installs a new descriptor for it. The inode operations pointer records the
// object's kind, and both opening and the final inode release depend on it to treat i_private as
// the right type. Whoever holds a reference when a step fails drops it through bpf_object_put.
constexpr unsigned long BPF_FS_MAGIC = 0xcafe4a11;

// Serialises the preload step of mounts.
constinit DEFINE_MUTEX(bpf_preload_lock);

namespace {

// The kinds are told apart by the inode operations an inode carries.
constexpr inode_operations bpf_prog_iops = {};
// These tables are empty and serve only by their addresses, so each kind needs an object of its
// own; sharing one table would make the kinds indistinguishable.
constexpr inode_operations bpf_map_iops = {};
constexpr inode_operations bpf_link_iops = {};
// Declared ahead because bpf_mkdir uses the table and the table names bpf_mkdir.
extern const inode_operations bpf_dir_iops;

// Directories and symbolic links give none, which callers take to mean that i_private holds no
// object.
bpf_obj_kind bpf_inode_kind(const inode *in)
{
    if (in->i_op == &bpf_prog_iops)
        return bpf_obj_kind::prog;
    if (in->i_op == &bpf_map_iops)
        return bpf_obj_kind::map;
    if (in->i_op == &bpf_link_iops)
        return bpf_obj_kind::link;
    return bpf_obj_kind::none;
}

// Mode must carry one of the three file types. Failure comes back as an error pointer, not null,
// and the caller still has to set the operations before the inode is attached to a name.
inode *bpf_new_inode(super_block *sb, const inode *dir, umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
    case S_IFREG:
    case S_IFLNK:
        break;
    default:
        return ERR_PTR<inode>(-EINVAL);
    }
    inode *in = new_inode(sb);
    if (!in)
        return ERR_PTR<inode>(-ENOSPC);
    in->i_ino = get_next_ino();
    const timespec64 now = current_time(in);
    in->i_atime = now;
    in->i_mtime = now;
    in->i_ctime = now;
    inode_init_owner(in, dir, mode);
    return in;
}

// The tree pins its entries with a reference of its own.
void bpf_entry_complete(dentry *d, inode *in, inode *dir)
{
    // The dentry takes over the caller's inode reference. The further dentry count taken next
    // keeps an unused entry from being reclaimed: there is no disk copy to read it back from, so
    // the pin would be lost.
    d_instantiate(d, in);
    (void)dentry_get(d);
    const timespec64 now = current_time(dir);
    dir->i_mtime = now;
    dir->i_ctime = now;
}

// Names with a dot are kept for files the file system makes itself.
dentry *bpf_lookup(inode *dir, dentry *d, unsigned int flags)
{
    // A name such as "a.b" is refused in a directory with any mode bits set. bpf_super_fill clears
    // the root's bits for a while, which lifts this test for names made during the mount.
    if (memchr(d->d_name.name, '.', d->d_name.len) && (dir->i_mode & S_IALLUGO))
        return ERR_PTR<dentry>(-EPERM);
    return simple_lookup(dir, d, flags);
}

int bpf_mkdir(inode *dir, dentry *d, umode_t mode)
{
    inode *in = bpf_new_inode(dir->i_sb, dir, (umode_t)(mode | S_IFDIR));
    if (IS_ERR(in))
        return (int)PTR_ERR(in);
    in->i_op = &bpf_dir_iops;
    in->i_fop = &simple_dir_operations;
    // A new inode starts with one link; the second stands for the directory's own "." entry, and
    // the parent gains one for the child's "..". simple_rmdir relies on these counts.
    inc_nlink(in);
    inc_nlink(dir);
    bpf_entry_complete(d, in, dir);
    return 0;
}

int bpf_symlink(inode *dir, dentry *d, const char *target)
{
    // The inode needs a copy that outlives the call. Until i_link is set this function must free
    // it on failure; afterwards bpf_inode_final_release does.
    char *text = kstrdup(target, GFP_USER);
    if (!text)
        return -ENOMEM;
    inode *in = bpf_new_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO);
    if (IS_ERR(in)) {
        kfree(text);
        return (int)PTR_ERR(in);
    }
    in->i_op = &simple_symlink_inode_operations;
    in->i_link = text;
    bpf_entry_complete(d, in, dir);
    return 0;
}

int bpf_rmdir(inode *dir, dentry *d) { return simple_rmdir(dir, d); }

int bpf_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    return simple_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// There is no create operation, so a plain open with O_CREAT cannot make a file here. Hard links
// share one inode and with it a single object reference, which lasts until the last name and user
// are gone.
constexpr inode_operations bpf_dir_iops = {
    .lookup = bpf_lookup,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = bpf_symlink,
    .mkdir = bpf_mkdir,
    .rmdir = bpf_rmdir,
    .rename = bpf_rename,
};

// Object files are names only: they cannot be opened for I/O.
int bpf_obj_open(inode *, file *) { return -EIO; }

constexpr file_operations bpf_obj_fops = {
    .open = bpf_obj_open,
};

// ---- the map dump ----

struct bpf_map_dump_state {
    // Buffer of key_size bytes holding the current key. It is also the iterator's position between
    // reads, so no map element stays referenced.
    void *key;
    // Set when the map reports no further key; from then on start and next both return null.
    bool done;
};

bpf_map *dump_map(seq_file *m) { return static_cast<bpf_map *>(file_inode(m->file)->i_private); }
bpf_map_dump_state *dump_state(seq_file *m) { return static_cast<bpf_map_dump_state *>(m->private_data); }

void *map_dump_start(seq_file *m, loff_t *pos)
{
    bpf_map_dump_state *st = dump_state(m);
    if (st->done)
        return nullptr;
    // Position 0 stands for the header; at later positions the key buffer already holds the
    // element to show.
    return *pos ? st->key : SEQ_START_TOKEN;
}

void *map_dump_next(seq_file *m, void *v, loff_t *pos)
{
    bpf_map *map = dump_map(m);
    bpf_map_dump_state *st = dump_state(m);
    // Advanced even at the end, since seq_file expects each next call to move the position.
    ++*pos;
    if (st->done)
        return nullptr;
    rcu_read_lock();
    // After the header a null previous key asks for the first one. The same buffer is passed as
    // old and new key, so a map type must finish reading the old key before writing the new. For
    // keys 0 and 1 the dump shows the header, 0, 1, and then the error sets done.
    const int err = map->ops->map_next_key(map, v == SEQ_START_TOKEN ? nullptr : st->key, st->key);
    rcu_read_unlock();
    if (err) {
        st->done = true;
        return nullptr;
    }
    return st->key;
}

// Empty because start and next return without holding a lock or reference.
void map_dump_stop(seq_file *, void *) {}

int map_dump_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "# WARNING!! The output is for debug purpose only\n");
        seq_puts(m, "# WARNING!! The output format will change\n");
        return 0;
    }
    bpf_map *map = dump_map(m);
    // Passes the key, not an element: the RCU section in map_dump_next has ended, so the element
    // may have been removed since.
    map->ops->map_show_elem(map, v, m);
    return 0;
}

constexpr seq_operations bpf_map_dump_seq_ops = {
    .start = map_dump_start,
    .stop = map_dump_stop,
    .next = map_dump_next,
    .show = map_dump_show,
};

int bpf_map_dump_open(inode *in, file *f)
{
    const bpf_map *map = static_cast<const bpf_map *>(in->i_private);
    auto *st = static_cast<bpf_map_dump_state *>(kzalloc(sizeof(bpf_map_dump_state), GFP_KERNEL | __GFP_NOWARN));
    if (!st)
        return -ENOMEM;
    st->key = kzalloc(map->key_size, GFP_KERNEL);
    if (!st->key) {
        kfree(st);
        return -ENOMEM;
    }
    const int err = seq_open(f, &bpf_map_dump_seq_ops);
    if (err) {
        // A failed open gets no release call, so the state has to be freed here.
        kfree(st->key);
        kfree(st);
        return err;
    }
    // seq_open has put its seq_file in f->private_data; the dump state hangs one level below,
    // where dump_state looks for it.
    static_cast<seq_file *>(f->private_data)->private_data = st;
    return 0;
}

int bpf_map_dump_release(inode *in, file *f)
{
    auto *m = static_cast<seq_file *>(f->private_data);
    // Fetched and freed before seq_release, which frees the seq_file that points to it.
    bpf_map_dump_state *st = dump_state(m);
    kfree(st->key);
    kfree(st);
    return seq_release(in, f);
}

constexpr file_operations bpf_map_dump_fops = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = bpf_map_dump_open,
    .release = bpf_map_dump_release,
};

bool bpf_map_can_dump(const bpf_map *map)
{
    // Guards the unchecked map_show_elem call in map_dump_show: only maps passing this test get
    // the dump operations.
    return (map->value_type_ref || map->kernel_value_type_ref) && map->ops->map_show_elem;
}

// ---- object files ----

int bpf_object_file_create(dentry *d, umode_t mode, void *obj, const inode_operations *iops,
                           const file_operations *fops)
{
    inode *dir = d->d_parent->d_inode;
    inode *in = bpf_new_inode(dir->i_sb, dir, mode);
    // On failure the object reference stays with the caller; on success the inode owns it.
    if (IS_ERR(in))
        return (int)PTR_ERR(in);
    in->i_op = iops;
    in->i_fop = fops;
    in->i_private = obj;
    // Comes after the fields are set, because the inode becomes reachable by name here.
    bpf_entry_complete(d, in, dir);
    return 0;
}

int bpf_mkprog(dentry *d, umode_t mode, void *arg)
{
    return bpf_object_file_create(d, mode, arg, &bpf_prog_iops, &bpf_obj_fops);
}

int bpf_mkmap(dentry *d, umode_t mode, void *arg)
{
    const bpf_map *map = static_cast<const bpf_map *>(arg);
    return bpf_object_file_create(d, mode, arg, &bpf_map_iops,
                                  bpf_map_can_dump(map) ? &bpf_map_dump_fops : &bpf_obj_fops);
}

// Reading a pinned iterator link runs through the iterator's file operations; other links refuse
// to be opened.
int bpf_mklink(dentry *d, umode_t mode, void *arg)
{
    const auto *link = static_cast<const bpf_attach_link *>(arg);
    return bpf_object_file_create(d, mode, arg, &bpf_link_iops,
                                  bpf_link_kind_is_iter(link) ? &bpf_iter_file_ops : &bpf_obj_fops);
}

// The object behind a descriptor, with the reference a pin keeps.
void *bpf_fd_probe_obj(u32 fd, bpf_obj_kind *kind)
{
    // Tries each kind in turn, as a descriptor's type is not known beforehand. The map is taken
    // with a user reference, matching what bpf_object_put drops. When all three fail, their own
    // errors are replaced by -EINVAL, even for a descriptor that is not open.
    bpf_map *map = bpf_map_get_by_fd_with_uref((int)fd);
    if (!IS_ERR(map)) {
        *kind = bpf_obj_kind::map;
        return map;
    }
    bpf_prog *prog = bpf_prog_get_from_fd((int)fd);
    if (!IS_ERR(prog)) {
        *kind = bpf_obj_kind::prog;
        return prog;
    }
    bpf_attach_link *link = bpf_link_from_handle((int)fd);
    if (!IS_ERR(link)) {
        *kind = bpf_obj_kind::link;
        return link;
    }
    return ERR_PTR<void>(-EINVAL);
}

int bpf_obj_do_pin(const char __user *pathname, void *obj, bpf_obj_kind kind)
{
    path parent;
    // Returns with the parent directory locked and a new, still empty entry, so every path from
    // here on must reach done_path_create.
    dentry *d = user_path_create(AT_FDCWD, pathname, &parent, 0);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    // The umask can only take away from 0600: 022 leaves 0600, while 0200 gives 0400.
    const umode_t mode = (umode_t)(S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask()));
    int err;
    // The operations pointer proves that the parent is a directory of this file system. Elsewhere,
    // nothing would know to drop the reference stored in the inode.
    if (parent.dentry->d_inode->i_op != &bpf_dir_iops) {
        err = -EPERM;
    } else {
        switch (kind) {
        case bpf_obj_kind::prog:
            err = vfs_mkobj(d, mode, bpf_mkprog, obj);
            break;
        case bpf_obj_kind::map:
            err = vfs_mkobj(d, mode, bpf_mkmap, obj);
            break;
        case bpf_obj_kind::link:
            err = vfs_mkobj(d, mode, bpf_mklink, obj);
            break;
        default:
            err = -EPERM;
            break;
        }
    }
    done_path_create(&parent, d);
    return err;
}

// Turns the open flags 0, 1 and 2 into read, write, and both.
int bpf_acc_mode(int open_flags)
{
    switch (open_flags) {
    case 0:
        return perm_read;
    case 1:
        return perm_write;
    default:
        return perm_read | perm_write;
    }
}

// ---- mounting ----

struct bpf_mount_opts {
    umode_t mode;
};

enum { OPT_MODE };

const fs_parameter_spec bpf_fs_parameters[] = {
    {"mode", fs_param_is_u32, OPT_MODE, 0, reinterpret_cast<const void *>(8ul)},
    {nullptr, nullptr, 0, 0, nullptr},
};

int bpf_parse_param(fs_context *fc, fs_parameter *param)
{
    fs_parse_result result;
    const int opt = fs_parse(fc, bpf_fs_parameters, param, &result);
    if (opt == -ENOPARAM) {
        // Unknown options never failed a mount; the source stays the VFS's.
        return strcmp(param->key, "source") ? 0 : -ENOPARAM;
    }
    if (opt < 0)
        return opt;
    // Keeps permission, set-id and sticky bits only, so an option value cannot alter the root's
    // file type. If the option is repeated, the last one wins.
    static_cast<bpf_mount_opts *>(fc->fs_private)->mode = (umode_t)(result.uint_32 & S_IALLUGO);
    return 0;
}

int bpf_show_options(seq_file *m, dentry *root)
{
    // The sticky bit is masked because bpf_super_fill sets it on every root. A mount with mode
    // 0700 has root bits 01700 and shows ",mode=700"; the default 0777 shows nothing.
    const umode_t mode = (umode_t)(root->d_inode->i_mode & S_IALLUGO & ~S_ISVTX);
    if (mode != S_IRWXUGO)
        seq_printf(m, ",mode=%o", (unsigned)mode);
    return 0;
}

// Ends what the inode owns: a link's text or the object reference. The inode itself goes last, as
// its mode, operations and i_private are read first.
void bpf_inode_final_release(inode *in)
{
    if (S_ISLNK(in->i_mode))
        kfree(in->i_link);
    const bpf_obj_kind kind = bpf_inode_kind(in);
    if (kind != bpf_obj_kind::none)
        bpf_object_put(in->i_private, kind);
    free_inode_nonrcu(in);
}

// generic_delete_inode keeps unused inodes out of the cache, so removing the last name does not
// leave the object's reference lingering there.
constexpr super_ops bpf_super_ops = {
    .free_inode = bpf_inode_final_release,
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = bpf_show_options,
};

// A preload component would pin two iterator links into each new root;
// none is part of this system, so a mount pins nothing.
int bpf_preload_links_pin(dentry *)
{
    mutex_lock(&bpf_preload_lock);
    const int err = 0;
    mutex_unlock(&bpf_preload_lock);
    return err;
}

int bpf_super_fill(super_block *sb, fs_context *fc)
{
    static constexpr tree_descr no_files[] = {{"", nullptr, 0}};
    const auto *opts = static_cast<const bpf_mount_opts *>(fc->fs_private);
    int err = simple_fill_super(sb, BPF_FS_MAGIC, no_files);
    if (err)
        return err;
    // Set after simple_fill_super, which installs its own super and root operations; with those
    // left in place, object references would never be dropped and pinning would be refused.
    sb->s_op = &bpf_super_ops;
    inode *root = sb->s_root->d_inode;
    root->i_op = &bpf_dir_iops;
    // Clearing the bits opens the dotted names in bpf_lookup for the preload step. They are set
    // again below whatever that step returns, with the sticky bit added: the default becomes
    // 01777, so users cannot remove each other's pins from the root.
    root->i_mode &= ~S_IALLUGO;
    err = bpf_preload_links_pin(sb->s_root);
    root->i_mode |= S_ISVTX | opts->mode;
    return err;
}

// Each new mount gets a superblock and tree of its own.
int bpf_get_tree(fs_context *fc) { return get_tree_nodev(fc, bpf_super_fill); }

// The mode has been copied into the root inode by then, so a mounted tree does not need the
// options.
void bpf_free_fc(fs_context *fc) { kfree(fc->fs_private); }

constexpr fs_context_ops bpf_context_ops = {
    .free = bpf_free_fc,
    .parse_param = bpf_parse_param,
    .get_tree = bpf_get_tree,
};

int bpf_init_fs_context(fs_context *fc)
{
    auto *opts = static_cast<bpf_mount_opts *>(kzalloc(sizeof(bpf_mount_opts), GFP_KERNEL));
    if (!opts)
        return -ENOMEM;
    opts->mode = S_IRWXUGO;
    fc->fs_private = opts;
    fc->ops = &bpf_context_ops;
    return 0;
}

} // namespace

// kill_litter_super drops the extra dentry count that bpf_entry_complete took for each entry,
// which in turn releases the inodes and their objects at unmount.
constinit fs_type bpf_fs_type = {
    .name = "bpf",
    .init_fs_context = bpf_init_fs_context,
    .parameters = bpf_fs_parameters,
    .kill_sb = kill_litter_super,
};

// Counterpart of the references taken by bpf_fd_probe_obj and bpf_obj_get_cmd. The kind must be
// the one found with the object, since the pointer is cast on its word alone.
void bpf_object_put(void *obj, bpf_obj_kind kind)
{
    switch (kind) {
    case bpf_obj_kind::prog:
        bpf_prog_put(static_cast<bpf_prog *>(obj));
        break;
    case bpf_obj_kind::map:
        bpf_map_put_user_ref(static_cast<bpf_map *>(obj));
        break;
    case bpf_obj_kind::link:
        bpf_link_drop(static_cast<bpf_attach_link *>(obj));
        break;
    default:
        WARN_ON_ONCE(1);
        break;
    }
}

long bpf_obj_pin_cmd(u32 fd, const char __user *pathname)
{
    bpf_obj_kind kind = bpf_obj_kind::none;
    void *obj = bpf_fd_probe_obj(fd, &kind);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    // Success hands the probed reference to the new inode; only a failed pin gives it back here.
    const int err = bpf_obj_do_pin(pathname, obj, kind);
    if (err)
        bpf_object_put(obj, kind);
    return err;
}

long bpf_obj_get_cmd(const char __user *pathname, u32 flags)
{
    const int open_flags = bpf_open_flags_from_attr(flags);
    if (open_flags < 0)
        return open_flags;
    path p;
    int err = user_path_at_empty(AT_FDCWD, pathname, walk_follow, &p, nullptr);
    if (err)
        return err;
    inode *in = p.dentry->d_inode;
    // The access asked for is checked against the pinned file's mode, so the file's permissions
    // govern who may reopen the object.
    err = inode_permission(in, bpf_acc_mode(open_flags));
    const bpf_obj_kind kind = err ? bpf_obj_kind::none : bpf_inode_kind(in);
    if (!err && kind == bpf_obj_kind::none)
        err = -EACCES;
    if (err) {
        path_put(&p);
        return err;
    }
    // The new reference must be taken before path_put: once the path is released, the file may be
    // unlinked and its own reference dropped.
    void *obj = in->i_private;
    switch (kind) {
    case bpf_obj_kind::prog:
        bpf_prog_inc(static_cast<bpf_prog *>(obj));
        break;
    case bpf_obj_kind::map:
        bpf_map_inc_with_uref(static_cast<bpf_map *>(obj));
        break;
    // Only links are left, since none was turned into -EACCES above.
    default:
        bpf_link_take(static_cast<bpf_attach_link *>(obj));
        break;
    }
    touch_atime(&p);
    path_put(&p);
    long ret;
    switch (kind) {
    case bpf_obj_kind::prog:
        ret = bpf_prog_install_fd(static_cast<bpf_prog *>(obj));
        break;
    case bpf_obj_kind::map:
        ret = bpf_map_install_fd(static_cast<bpf_map *>(obj), open_flags);
        break;
    default:
        // A link descriptor is always read-write.
        ret = open_flags == 2 ? bpf_link_install_fd(static_cast<bpf_attach_link *>(obj)) : -EINVAL;
        break;
    }
    // No descriptor took over the reference, so it is dropped here.
    if (ret < 0)
        bpf_object_put(obj, kind);
    return ret;
}

// For callers inside the kernel: the path is a kernel string, and the result is a program with a
// reference the caller must drop, or an error pointer. A map or link gives -EINVAL, as does a
// program of the wrong type; an inode without an object gives -EACCES.
bpf_prog *bpf_prog_get_type_path(const char *name, u32 type)
{
    path p;
    int err = kern_path(name, walk_follow, &p);
    if (err)
        return ERR_PTR<bpf_prog>(err);
    inode *in = p.dentry->d_inode;
    err = inode_permission(in, perm_read);
    bpf_prog *prog = nullptr;
    if (!err) {
        switch (bpf_inode_kind(in)) {
        case bpf_obj_kind::prog:
            prog = static_cast<bpf_prog *>(in->i_private);
            if (!bpf_prog_type_ok(prog, type, false))
                err = -EINVAL;
            break;
        case bpf_obj_kind::map:
        case bpf_obj_kind::link:
            err = -EINVAL;
            break;
        default:
            err = -EACCES;
            break;
        }
    }
    if (!err) {
        // Taken while the path still holds the inode, and so the program, in place.
        bpf_prog_inc(prog);
        touch_atime(&p);
    }
    path_put(&p);
    return err ? ERR_PTR<bpf_prog>(err) : prog;
}

int __init bpf_fs_register()
{
    // The mount point is made first and removed again if registration fails, so no empty directory
    // is left behind.
    int err = sysfs_create_mount_point(fs_kobj, "bpf");
    if (err)
        return err;
    err = register_filesystem(&bpf_fs_type);
    if (err)
        sysfs_remove_mount_point(fs_kobj, "bpf");
    return err;
}
fs_startup_call(bpf_fs_register);
