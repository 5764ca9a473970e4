// Overlay directory reading from real directories: passes until a pass
// sees nothing, then the character devices checked for whiteouts.
#include "ovl_entry.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file.h>
#include <morvu/file_table.h>
#include <morvu/namei.h>
#include <morvu/path.h>
#include <morvu/readdir.h>
#include <morvu/string.h>

int ovl_mark_whiteouts(dentry *dir, ovl_read_state *rs, const credentials *cred)
{
    const credentials *old = override_creds(cred);
    inode *in = d_inode(dir);
    int err = down_write_killable(&in->i_rwsem);
    if (!err) {
        for (ovl_merged_entry *e = rs->first_maybe_whiteout; e; e = e->next_maybe_whiteout) {
            dentry *d = lookup_one_len(e->name, dir, (int)e->len);
            if (!IS_ERR(d)) {
                e->is_whiteout = ovl_is_whiteout_node(d);
                dput(d);
            }
        }
        inode_unlock(in);
    }
    revert_creds(old);
    return err;
}

int ovl_dir_read(const path *real, ovl_read_state *rs)
{
    file *f = ovl_open_real_path(real, open_large_file);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    rs->first_maybe_whiteout = nullptr;
    rs->ctx.pos = 0;
    int err;
    do {
        rs->count = 0;
        rs->err = 0;
        err = iterate_dir(f, &rs->ctx);
        if (err >= 0)
            err = rs->err;
    } while (!err && rs->count);
    if (!err && rs->first_maybe_whiteout && rs->dentry)
        err = ovl_mark_whiteouts(real->dentry, rs, OVL_FS(rs->dentry->d_sb)->mounter_cred);
    fput(f);
    return err;
}

static bool ovl_check_d_type(dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned type)
{
    ovl_read_state *rs = container_of(ctx, ovl_read_state, ctx);
    if (!((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))) {
        rs->count++;
        if (type != 0)
            rs->d_type_supported = true;
    }
    return true;
}

int ovl_probe_dtype(const path *real)
{
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_check_d_type;
    file *f = ovl_open_real_path(real, open_large_file);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int err = iterate_dir(f, &rs.ctx);
    fput(f);
    if (err < 0)
        return err;
    return rs.d_type_supported ? 1 : 0;
}

static bool ovl_is_dot_or_dotdot(const char *name, u32 len)
{
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

int ovl_clean_work_entry(inode *dir, mount *mnt, dentry *d, int level)
{
    if (!d_is_dir(d) || level > 1)
        return ovl_remove_real(dir, d);
    if (!vfs_rmdir(dir, d))
        return 0;

    inode_unlock(dir);
    list_head list;
    INIT_LIST_HEAD(&list);
    rb_root root = RB_ROOT;
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_fill_merge;
    rs.root = &root;
    rs.list = &list;
    path p = {mnt, d};
    int err = ovl_dir_read(&p, &rs);
    const bool incompat = level == 1 && d->d_name.len == 8 &&
                          !memcmp(d->d_name.name, "incompat", 8);
    if (!err) {
        inode *in = d_inode(d);
        inode_lock(in);
        ovl_merged_entry *e;
        list_for_each_entry(e, &list, l_node) {
            if (ovl_is_dot_or_dotdot(e->name, e->len))
                continue;
            if (incompat) {
                pr_err("overlayfs: overlay with incompat feature '%s' cannot be mounted\n", e->name);
                err = -EINVAL;
                break;
            }
            dentry *child = lookup_one_len(e->name, d, (int)e->len);
            if (IS_ERR(child))
                continue;
            if (child->d_inode)
                err = ovl_clean_work_entry(in, mnt, child, level + 1);
            dput(child);
            if (err)
                break;
        }
        inode_unlock(in);
    }
    ovl_free_entries(&list);
    inode_lock(dir);
    if (!err)
        err = ovl_remove_real(dir, d);
    return err;
}
