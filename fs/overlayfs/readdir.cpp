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

// Reading an overlay directory: the merged listing of its real
// directories, built at open and at every rewind, read from the position.
#include <morvu/cred.h>
#include <morvu/file_rw.h>
#include <morvu/slab.h>

struct ovl_dir_file {
    list_head entries;
    list_head *cursor;
    bool built;
};

// The merged listing of an overlay directory, lowest layer's names first.
static int ovl_merge_dir(dentry *d, list_head *list)
{
    rb_root root = RB_ROOT;
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_fill_merge;
    rs.dentry = d;
    rs.root = &root;
    rs.list = list;
    ovl_dentry_info *oe = OVL_E(d);
    dentry *upper = ovl_upper_dentry(d);
    int err = 0;
    const credentials *old = ovl_creds_override(d->d_sb);
    if (upper) {
        path up;
        ovl_upper_path(d, &up);
        rs.is_upper = true;
        rs.is_lowest = false;
        // Whiteouts only hide when something lower could show.
        if (!oe->lower_count) {
            rs.ctx.actor = ovl_fill_plain;
            rs.dentry = nullptr;
        }
        err = ovl_dir_read(&up, &rs);
        rs.is_upper = false;
        rs.ctx.actor = ovl_fill_merge;
        rs.dentry = d;
    }
    for (u32 i = 0; !err && i < oe->lower_count; i++) {
        path lp = {oe->lowers[i].layer_ref->private_mnt, oe->lowers[i].real_dentry};
        if (i == oe->lower_count - 1) {
            ovl_merge_lowest_begin(&rs);
            err = ovl_dir_read(&lp, &rs);
            ovl_merge_lowest_end(&rs);
        } else {
            err = ovl_dir_read(&lp, &rs);
        }
    }
    revert_creds(old);
    if (err) {
        ovl_free_entries(list);
        INIT_LIST_HEAD(list);
    }
    return err;
}

static int ovl_build_listing(dentry *d, ovl_dir_file *od)
{
    ovl_free_entries(&od->entries);
    INIT_LIST_HEAD(&od->entries);
    int err = ovl_merge_dir(d, &od->entries);
    if (!err)
        od->built = true;
    return err;
}

int ovl_check_empty(dentry *d, list_head *list)
{
    int err = ovl_merge_dir(d, list);
    if (!err)
        err = ovl_check_empty_list(list);
    return err;
}

void ovl_cleanup_whiteouts(dentry *upper, list_head *list)
{
    inode *dir = d_inode(upper);
    inode_lock(dir);
    ovl_merged_entry *e;
    list_for_each_entry(e, list, l_node) {
        dentry *d = lookup_one_len(e->name, upper, (int)e->len);
        if (IS_ERR(d)) {
            pr_err("overlayfs: lookup '%s/%.*s' failed (%i)\n", reinterpret_cast<const char *>(upper->d_name.name),
                   (int)e->len, e->name, (int)PTR_ERR(d));
            continue;
        }
        if (d->d_inode)
            (void)ovl_remove_real(dir, d);
        dput(d);
    }
    inode_unlock(dir);
}

static int ovl_entry_ino(ovl_merged_entry *e, void *)
{
    e->ino = e->real_ino;
    return 0;
}

static int ovl_iterate(file *f, dir_context *ctx)
{
    auto *od = static_cast<ovl_dir_file *>(f->private_data);
    if (!ctx->pos || !od->built) {
        int err = ovl_build_listing(f->f_location.dentry, od);
        if (err)
            return err;
        od->cursor = ovl_listing_seek(&od->entries, ctx->pos);
    }
    return ovl_listing_emit(&od->entries, &od->cursor, ctx, ovl_entry_ino, nullptr);
}

static loff_t ovl_dir_llseek(file *f, loff_t offset, int whence)
{
    auto *od = static_cast<ovl_dir_file *>(f->private_data);
    if (whence == seek_cur)
        offset += f->f_offset;
    else if (whence != seek_set)
        return -EINVAL;
    if (offset < 0)
        return -EINVAL;
    if (offset != f->f_offset) {
        f->f_offset = offset;
        od->cursor = od->built ? ovl_listing_seek(&od->entries, offset) : nullptr;
    }
    return offset;
}

static int ovl_dir_open(inode *, file *f)
{
    auto *od = static_cast<ovl_dir_file *>(kzalloc(sizeof(ovl_dir_file), GFP_KERNEL));
    if (!od)
        return -ENOMEM;
    INIT_LIST_HEAD(&od->entries);
    f->private_data = od;
    return 0;
}

static int ovl_dir_release(inode *, file *f)
{
    auto *od = static_cast<ovl_dir_file *>(f->private_data);
    ovl_free_entries(&od->entries);
    kfree(od);
    return 0;
}

constinit const file_operations ovl_dir_operations = {
    .llseek = ovl_dir_llseek,
    .read = generic_read_dir,
    .readdir_shared = ovl_iterate,
    .open = ovl_dir_open,
    .release = ovl_dir_release,
};

int ovl_clean_index_dir(ovl_super_info *ofs)
{
    dentry *indexdir = ofs->index_dir;
    inode *dir = d_inode(indexdir);
    mount *mnt = ofs->layers[0].private_mnt;
    list_head list;
    INIT_LIST_HEAD(&list);
    rb_root root = RB_ROOT;
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_fill_merge;
    rs.root = &root;
    rs.list = &list;
    path p = {mnt, indexdir};
    int err = ovl_dir_read(&p, &rs);
    if (!err) {
        inode_lock(dir);
        ovl_merged_entry *e;
        list_for_each_entry(e, &list, l_node) {
            if (ovl_is_dot_or_dotdot(e->name, e->len))
                continue;
            dentry *index = lookup_one_len(e->name, indexdir, (int)e->len);
            if (IS_ERR(index)) {
                err = (int)PTR_ERR(index);
                break;
            }
            if (e->name[0] == '#') {
                err = index->d_inode ? ovl_clean_work_entry(dir, mnt, index, 1) : 0;
            } else {
                err = ovl_verify_index(ofs, index);
                if (err == -ESTALE)
                    err = ovl_remove_real(dir, index);
                else if (err == -ENOENT)
                    err = ofs->opts.nfs_export_on ? ovl_replace_with_whiteout(ofs, dir, index)
                                                  : ovl_remove_real(dir, index);
            }
            dput(index);
            if (err)
                break;
        }
        inode_unlock(dir);
    }
    ovl_free_entries(&list);
    if (err)
        pr_err("overlayfs: failed index dir cleanup (%i)\n", err);
    return err;
}
