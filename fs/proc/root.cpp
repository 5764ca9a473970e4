// The "proc" file-system type: mount options, one super block per mount
// with its own settings, and the root directory over the entry tree.
#include "pid_dir.h"
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/fs_parser.h>
#include <morvu/kstrtox.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/file_stat.h>
#include <morvu/stat.h>
#include <morvu/string.h>

// Implements mounting, remounting and unmounting of proc and the operations of its root directory.
// proc_init_mount_context attaches a proc_mount_options to the context, proc_option_parse fills
// it, and proc_fill_super copies the given options into a proc_mount_info that belongs to the
// super block. A remount updates that record in place, and proc_kill_super frees it. Lookup and
// listing of the root join two sources: the process directories and the entry tree under
// proc_root_entry.
unsigned long process_count_get();

// Every process adds a link, as its directory would.
int proc_rootdir_getattr(const path *p, stat_record *st, u32, unsigned int)
{
    // Fills the whole record, link count included, so nlink has to be set after it.
    generic_fillattr(d_inode(p->dentry), st);
    st->nlink = proc_root_entry.link_count + (u32)process_count_get();
    return 0;
}

static constexpr inode_operations proc_root_inode_ops = {
    .lookup = proc_rootdir_lookup,
    .getattr = proc_rootdir_getattr,
};

static constexpr file_operations proc_root_file_ops = {
    .llseek = proc_default_llseek,
    .read = proc_dir_read_refused,
    .readdir_shared = proc_rootdir_readdir,
};

// A static object, so it starts with a reference that balanced gets and puts never drop to zero.
// It is its own parent, and name points at the name_area inside it, whose length name_len has to
// match.
constinit proc_dir_entry proc_root_entry = {
    .call_count = {0},
    .ref_count = REFCOUNT_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root_entry.openers),
    .openers_lock = {0},
    .drain_done = nullptr,
    .inode_ops = &proc_root_inode_ops,
    .dir_fops = &proc_root_file_ops,
    .dentry_ops = &proc_entry_dentry_ops,
    .seq_table = nullptr,
    .write = nullptr,
    .data = nullptr,
    .private_size = 0,
    .inode_number = PROC_ROOT_INO,
    .link_count = 2,
    .uid = 0,
    .gid = 0,
    .size = 0,
    .parent = &proc_root_entry,
    .children = RB_ROOT,
    .sibling_node = {},
    .name = proc_root_entry.name_area,
    .mode = S_IFDIR | 0555,
    .flags = 0,
    .name_len = 5,
    .name_area = "/proc",
};

// Returns ~0u for anything but a plain decimal number: "0" gives 0, "42" gives 4 and then 42,
// "042" is refused. The limit on n makes 429496727 * 10 + 9 = 4294967279 the largest result, so a
// valid number cannot be mistaken for ~0u.
unsigned int proc_name_to_number(const char *name, unsigned int len)
{
    if (len == 0 || (len > 1 && name[0] == '0'))
        return ~0u;
    unsigned int n = 0;
    for (unsigned int i = 0; i < len; i++) {
        // Characters below '0' wrap to large unsigned values, so the one comparison with 9 refuses
        // them too.
        unsigned int c = (unsigned char)name[i] - '0';
        if (c > 9 || n >= 429496728u)
            return ~0u;
        n = n * 10 + c;
    }
    return n;
}

// The values double as bit positions in set_mask.
enum proc_param : u8 { OPT_GID, OPT_HIDEPID, OPT_SUBSET };

// The value's kind is checked by the option code itself, which reports a
// message of its own for a hidepid that is no string.
static int proc_param_any_kind(p_log *, const fs_parameter_spec *, fs_parameter *, fs_parse_result *) { return 0; }

constinit const fs_parameter_spec proc_fs_parameters[] = {
    {"gid", fs_param_is_u32, OPT_GID, 0, nullptr},
    {"hidepid", proc_param_any_kind, OPT_HIDEPID, 0, nullptr},
    {"subset", fs_param_is_string, OPT_SUBSET, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

static int proc_parse_hidepid(fs_context *fc, fs_parameter *param, proc_mount_options *ctx)
{
    if (param->type != fs_value_is_string) {
        errorf(fc, "proc: unexpected type of hidepid value");
        return -EINVAL;
    }
    unsigned int v;
    // Base 0 also takes hexadecimal and octal, so 0x2 means 2. A number such as 3 is refused at
    // once, while text that does not convert goes on to the words below.
    if (!kstrtouint(param->string, 0, &v)) {
        if (v != 0 && v != 1 && v != 2 && v != 4) {
            errorf(fc, "proc: unknown value of hidepid - %s", param->string);
            return -EINVAL;
        }
        ctx->hide_pid = v;
        return 0;
    }
    static constexpr struct {
        const char *name;
        u32 value;
    } words[] = {{"off", 0}, {"noaccess", 1}, {"invisible", 2}, {"ptraceable", 4}};
    for (const auto &w : words)
        if (!strcmp(param->string, w.name)) {
            ctx->hide_pid = w.value;
            return 0;
        }
    errorf(fc, "proc: unknown value of hidepid - %s", param->string);
    return -EINVAL;
}

static int proc_parse_subset(fs_context *fc, char *value, proc_mount_options *ctx)
{
    while (value) {
        char *piece = value;
        char *comma = strchr(value, ',');
        // Splits the string in place by overwriting the comma: "pid,,pid" gives pid, an empty
        // piece that is skipped, and pid again.
        if (comma)
            *comma++ = 0;
        value = comma;
        if (!*piece)
            continue;
        if (strcmp(piece, "pid")) {
            errorf(fc, "proc: unsupported subset option - %s", piece);
            return -EINVAL;
        }
        ctx->pid_only = 1;
    }
    return 0;
}

int proc_option_parse(fs_context *fc, fs_parameter *param)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    fs_parse_result result;
    int opt = fs_parse(fc, proc_fs_parameters, param, &result);
    if (opt < 0)
        return opt;
    int err;
    switch (opt) {
    case OPT_GID:
        ctx->gid = result.uint_32;
        err = 0;
        break;
    case OPT_HIDEPID:
        err = proc_parse_hidepid(fc, param, ctx);
        break;
    case OPT_SUBSET:
        err = proc_parse_subset(fc, param->string, ctx);
        break;
    default:
        return -EINVAL;
    }
    // Set only once the value is accepted, so what a refused value such as subset=pid,foo left in
    // ctx is not marked as given.
    if (!err)
        ctx->set_mask |= 1u << opt;
    return err;
}

// Only the options given this time change the mount's settings. Group ids
// map one to one: the initial user name space is the only one.
static void proc_options_apply(proc_mount_info *info, const proc_mount_options *ctx)
{
    // Without the mask, a remount with just hidepid=2 would also reset the group and pid_only to
    // the zeros of its new context.
    if (ctx->set_mask & (1u << OPT_GID))
        info->pid_gid = ctx->gid;
    if (ctx->set_mask & (1u << OPT_HIDEPID))
        info->hide_pid = ctx->hide_pid;
    if (ctx->set_mask & (1u << OPT_SUBSET))
        info->pid_only = ctx->pid_only;
}

static const super_ops proc_super_ops = {
    .alloc_inode = proc_inode_alloc,
    .free_inode = proc_inode_free,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_inode_evict,
    .show_options = proc_options_show,
};

// The error paths free nothing themselves: info is stored in s_fs_info at once, and after a
// failure the super block is shut down through proc_kill_super, which frees it.
int proc_fill_super(super_block *sb, fs_context *fc)
{
    auto *ctx = static_cast<proc_mount_options *>(fc->fs_private);
    auto *info = static_cast<proc_mount_info *>(kzalloc(sizeof(proc_mount_info), GFP_KERNEL));
    if (!info)
        return -ENOMEM;
    info->pid_ns = ctx->pid_ns;
    proc_options_apply(info, ctx);
    sb->s_fs_info = info;
    sb->s_iflags |= SB_I_NODEV;
    sb->s_flags |= SB_NODIRATIME;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_magic = PROC_SUPER_MAGIC;
    // Has to be set before the root inode is made, since the inodes of this super block are
    // allocated through it.
    sb->s_op = &proc_super_ops;
    sb->s_time_gran = 1;
    sb->s_stack_depth = 2;
    sb->s_shrink.seeks = 0;
    inode *root = proc_inode_for_entry(sb, proc_entry_get(&proc_root_entry));
    if (!root) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    // Takes over the inode reference even on failure, so root is not released here.
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    // The links are created under s_root and their dentries stored in info, so both must be in
    // place by now.
    int err = proc_self_link_setup(sb);
    if (err)
        return err;
    return proc_thread_self_link_setup(sb);
}

int proc_tree_get(fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

int proc_remount_apply(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    (void)sync_filesystem(sb);
    // Changes the record the mounted file system is already using, so no new super block is
    // needed.
    proc_options_apply(proc_sb_info(sb), static_cast<proc_mount_options *>(fc->fs_private));
    return 0;
}

// Leaves out settings that are zero and uses words the option parser accepts: group 5 with
// hide_pid 2 prints ",gid=5,hidepid=invisible".
int proc_options_show(seq_file *m, dentry *root)
{
    const proc_mount_info *info = proc_sb_info(root->d_sb);
    if (info->pid_gid != 0)
        seq_printf(m, ",gid=%u", info->pid_gid);
    if (info->hide_pid != 0) {
        const char *word = info->hide_pid == 1   ? "noaccess"
                           : info->hide_pid == 2 ? "invisible"
                           : info->hide_pid == 4 ? "ptraceable"
                                                 : nullptr;
        if (!word) {
            WARN_ONCE(1, "bad hide_pid value: %d\n", (int)info->hide_pid);
            word = "unknown";
        }
        seq_printf(m, ",hidepid=%s", word);
    }
    if (info->pid_only)
        seq_puts(m, ",subset=pid");
    return 0;
}

void proc_kill_super(super_block *sb)
{
    proc_mount_info *info = proc_sb_info(sb);
    // Null when proc_fill_super could not allocate it. The link dentries are put before
    // kill_anon_super, which expects none still in use, and info is freed last so that it is there
    // while inodes are evicted.
    if (info) {
        if (info->self_dentry)
            dput(info->self_dentry);
        if (info->thread_self_dentry)
            dput(info->thread_self_dentry);
    }
    kill_anon_super(sb);
    kfree(info);
}

// The mount has its own copy of the settings, so the context's record can go while the mount lives
// on.
void proc_mount_context_free(fs_context *fc) { kfree(fc->fs_private); }

static const fs_context_ops proc_context_ops = {
    .free = proc_mount_context_free,
    .parse_param = proc_option_parse,
    .get_tree = proc_tree_get,
    .reconfigure = proc_remount_apply,
};

int proc_init_mount_context(fs_context *fc)
{
    // Zeroed, so set_mask starts with no option marked as given.
    auto *ctx = static_cast<proc_mount_options *>(kzalloc(sizeof(proc_mount_options), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    // Process-id name spaces come with the process records: every mount
    // shows the initial one, which is no counted record yet.
    ctx->pid_ns = nullptr;
    fc->fs_private = ctx;
    fc->ops = &proc_context_ops;
    return 0;
}

// proc_arg_mount finds this type by its name when it applies the boot arguments.
constinit fs_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_DISALLOW_NOTIFY_PERM,
    .init_fs_context = proc_init_mount_context,
    .parameters = proc_fs_parameters,
    .kill_sb = proc_kill_super,
};

dentry *proc_rootdir_lookup(inode *dir, dentry *d, unsigned int flags)
{
    // Process directories are tried first, and only -ENOENT moves on to the entry tree. Null is a
    // lookup's success and is returned, as is any other error.
    dentry *res = proc_pid_dir_lookup(d, flags);
    if (!IS_ERR(res) || PTR_ERR(res) != -ENOENT)
        return res;
    return proc_dir_inode_lookup(dir, d, flags);
}

int proc_rootdir_readdir(file *f, dir_context *ctx)
{
    // Positions below 256 belong to the entry tree, the rest to the processes. A result of 0 or
    // less returns with the position where the tree listing left it, so the next call resumes
    // there; a positive one jumps to 256, and later calls skip the tree.
    if (ctx->pos < 256) {
        int r = proc_dir_readdir(f, ctx);
        if (r <= 0)
            return r;
        ctx->pos = 256;
    }
    return proc_root_pid_readdir(f, ctx);
}
