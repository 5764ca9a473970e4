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

// Reads directories for the overlay. A real directory is read through an actor callback that fills
// a list, and a merged one by doing this for the upper layer and then each lower one with a shared
// tree. An open overlay directory either passes reads to one real directory, correcting inode
// numbers where needed, or walks a merged listing. The inode's dir_cache slot holds either a
// merged listing or a table of corrected numbers, told apart by refcount and checked against the
// directory version. The same reading code serves to empty work and index directories.
int ovl_mark_whiteouts(dentry *dir, ovl_read_state *rs, const credentials *cred)
{
    const credentials *old = override_creds(cred);
    inode *in = d_inode(dir);
    // A fatal signal can break the wait. No entry has been checked then, and the error keeps the
    // caller from using the unmarked list.
    int err = down_write_killable(&in->i_rwsem);
    if (!err) {
        for (ovl_merged_entry *e = rs->first_maybe_whiteout; e; e = e->next_maybe_whiteout) {
            dentry *d = lookup_one_len(e->name, dir, (int)e->len);
            // An entry whose lookup fails keeps the mark it had.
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

// After an error the list may hold the entries read so far, and freeing them is up to the caller.
int ovl_dir_read(const path *real, ovl_read_state *rs)
{
    file *f = ovl_open_real_path(real, open_large_file);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    // Reset for each directory, because ovl_merge_dir reuses rs for the next layer and candidates
    // must be looked up in the directory they came from.
    rs->first_maybe_whiteout = nullptr;
    rs->ctx.pos = 0;
    int err;
    do {
        // iterate_dir may return before the end of the directory, so passes repeat until one
        // counts no entry.
        rs->count = 0;
        rs->err = 0;
        err = iterate_dir(f, &rs->ctx);
        // An actor can only stop the walk, so it leaves its error code in rs->err.
        if (err >= 0)
            err = rs->err;
    } while (!err && rs->count);
    // Callers that leave rs->dentry null get no whiteout marks; the credentials for the lookups
    // come from that dentry's superblock.
    if (!err && rs->first_maybe_whiteout && rs->dentry)
        err = ovl_mark_whiteouts(real->dentry, rs, OVL_FS(rs->dentry->d_sb)->mounter_cred);
    fput(f);
    return err;
}

static bool ovl_check_d_type(dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned type)
{
    ovl_read_state *rs = container_of(ctx, ovl_read_state, ctx);
    // The dot entries are left out because a filesystem may give their type even when it reports
    // 0, unknown, for the rest.
    if (!((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))) {
        rs->count++;
        if (type != 0)
            rs->d_type_supported = true;
    }
    return true;
}

// Returns 1, 0 or a negative error. A directory with nothing but dot entries gives 0, so it needs
// at least one real entry for a yes.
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

// Called with dir locked and returns with it locked, but lets go of the lock while d is being
// emptied. Directories at level 0 and 1 are emptied entry by entry; from level 2 on they go to
// ovl_remove_real as they are.
int ovl_clean_work_entry(inode *dir, mount *mnt, dentry *d, int level)
{
    if (!d_is_dir(d) || level > 1)
        return ovl_remove_real(dir, d);
    // An empty directory is gone after this one call; after a failure its contents are cleared
    // first.
    if (!vfs_rmdir(dir, d))
        return 0;

    // Reading and clearing d can take long and locks d's own inode, so dir is released until the
    // final removal.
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
    // ovl_clean_index_dir also starts at level 1, but only with names that begin with #, so those
    // never match here.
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
            // A child that cannot be looked up is skipped without setting an error.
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

// Reading an overlay directory: a merged one from its listing, cached per
// inode and version; one in a single layer straight from the real one.
#include <morvu/cred.h>
#include <morvu/file_rw.h>
#include <morvu/file_stat.h>
#include <morvu/pagemap.h>
#include <morvu/slab.h>
#include <morvu/bitops.h>
#include <morvu/xattr.h>

// The merged listing of an overlay directory, lowest layer's names first.
static int ovl_merge_dir(dentry *d, list_head *list)
{
    rb_root root = RB_ROOT;
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_fill_merge;
    rs.dentry = d;
    rs.root = &root;
    rs.list = list;
    rs.dir_impure = test_bit(OVL_STATE_IMPURE, &OVL_I(d_inode(d))->state_bits);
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
    // Layers are read from the top down with the same tree and list, and the first error ends the
    // loop.
    for (u32 i = 0; !err && i < oe->lower_count; i++) {
        path lp = {oe->lowers[i].layer_ref->private_mnt, oe->lowers[i].real_dentry};
        // Only the last layer is read between the begin and end calls: with three lower layers, 0
        // and 1 are read plainly and 2 inside the pair.
        if (i == oe->lower_count - 1) {
            ovl_merge_lowest_begin(&rs);
            err = ovl_dir_read(&lp, &rs);
            ovl_merge_lowest_end(&rs);
        } else {
            err = ovl_dir_read(&lp, &rs);
        }
    }
    revert_creds(old);
    // After a failure the caller gets an empty, valid list, so ovl_listing_get has only its own
    // record left to free.
    if (err) {
        ovl_free_entries(list);
        INIT_LIST_HEAD(list);
    }
    return err;
}

// A negative result can come from the reading as well as from the check, so it does not by itself
// mean the directory has entries.
int ovl_check_empty(dentry *d, list_head *list)
{
    int err = ovl_merge_dir(d, list);
    if (!err)
        err = ovl_check_empty_list(list);
    return err;
}

// Best effort: a failed lookup is logged and skipped, the result of a removal is dropped, and the
// caller is told of neither.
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
        // A dentry without an inode means the name does not exist in the upper directory.
        if (d->d_inode)
            (void)ovl_remove_real(dir, d);
        dput(d);
    }
    inode_unlock(dir);
}

// State of one open overlay directory, kept in private_data. While real is true, reads go to
// realfile; it can turn false but not back. upper tells what realfile was at open and does not
// change after a copy-up. listing is a counted reference and cursor a place inside it, so the two
// are set and cleared together. upperfile stays null until ovl_dir_file_real needs it.
struct ovl_dir_file_state {
    bool real;
    bool upper;
    ovl_dir_listing *listing;
    list_head *cursor;
    file *realfile;
    file *upperfile;
};

static void ovl_listing_free(ovl_dir_listing *l)
{
    ovl_free_entries(&l->entries);
    kfree(l);
}

// Called with the directory's inode lock held.
static void ovl_listing_put(ovl_dir_listing *l, inode *in)
{
    if (WARN_ON(l->refcount <= 0))
        return;
    if (--l->refcount)
        return;
    // The inode may hold a newer listing by now, and that one has to stay.
    if (OVL_I(in)->dir_cache == l)
        OVL_I(in)->dir_cache = nullptr;
    ovl_listing_free(l);
}

// Drops what the inode caches unless an open file still uses it.
static void ovl_dir_cache_drop(inode *in)
{
    ovl_dir_listing *l = OVL_I(in)->dir_cache;
    OVL_I(in)->dir_cache = nullptr;
    // A listing with users is only detached here and freed by its last ovl_listing_put. With
    // refcount 0 the slot was its only owner.
    if (l && !l->refcount)
        ovl_listing_free(l);
}

static ovl_dir_listing *ovl_listing_get(dentry *d)
{
    inode *in = d_inode(d);
    ovl_dir_listing *l = OVL_I(in)->dir_cache;
    // A refcount of 0 marks a table made by ovl_impure_listing, which lacks the entries whose
    // numbers are right and cannot serve as a full listing.
    if (l && l->refcount && l->version == ovl_dir_version(d)) {
        l->refcount++;
        return l;
    }
    ovl_dir_cache_drop(in);
    l = static_cast<ovl_dir_listing *>(kzalloc(sizeof(*l), GFP_KERNEL));
    if (!l)
        return ERR_PTR<ovl_dir_listing>(-ENOMEM);
    l->refcount = 1;
    INIT_LIST_HEAD(&l->entries);
    l->root = RB_ROOT;
    int err = ovl_merge_dir(d, &l->entries);
    if (err) {
        // ovl_merge_dir has already freed the entries, so only the record is left.
        kfree(l);
        return ERR_PTR<ovl_dir_listing>(err);
    }
    l->version = ovl_dir_version(d);
    OVL_I(in)->dir_cache = l;
    return l;
}

// The number an entry reports: that of the object through the overlay
// when it keeps its origin's.
static int ovl_cache_update_ino(dentry *dir, ovl_merged_entry *e)
{
    super_block *sb = dir->d_sb;
    ovl_super_info *ofs = OVL_FS(sb);
    // The real number is the fallback wherever nothing better is found below.
    e->ino = e->real_ino;
    // A negative ino_mode keeps the real numbers and saves the lookups.
    if (ofs->ino_mode < 0)
        return 0;
    dentry *this_;
    // lookup_one_len refuses the two dot names, so the directory itself and its parent are taken
    // directly.
    if (ovl_is_dot_or_dotdot(e->name, e->len))
        this_ = e->len == 1 ? dentry_get(dir) : dget_parent(dir);
    else
        this_ = lookup_one_len(e->name, dir, (int)e->len);
    if (IS_ERR(this_)) {
        int err = (int)PTR_ERR(this_);
        ovl_warn_ratelimited("failed to look up (%s) for ino (%i)\n", e->name, err);
        return err;
    }
    int err = 0;
    if (this_->d_inode && this_->d_sb == sb && (ovl_path_kind(this_) & OVL_KIND_ORIGIN)) {
        path p = {nullptr, this_};
        stat_record st = {};
        // Only the overlay's own getattr is asked: the mount is not needed.
        err = this_->d_inode->i_op->getattr(&p, &st, statx_ino, 0);
        if (err)
            ovl_warn_ratelimited("failed to look up (%s) for ino (%i)\n", e->name, err);
        else
            e->ino = st.ino;
    } else if (this_->d_inode && this_->d_sb == sb && d_is_dir(this_)) {
        e->ino = this_->d_inode->i_ino;
    }
    dput(this_);
    return err;
}

static int ovl_update_ino_cb(ovl_merged_entry *e, void *arg)
{
    return ovl_cache_update_ino(static_cast<dentry *>(arg), e);
}

// The copied-up entries of a real upper directory whose numbers differ.
static ovl_dir_listing *ovl_impure_listing(file *f)
{
    dentry *d = f->f_location.dentry;
    inode *in = d_inode(d);
    ovl_dir_listing *l = OVL_I(in)->dir_cache;
    // This table is not counted: it is used within one read and stays in the slot until the
    // version changes or the slot is dropped. A listing with a refcount is a merged one and is not
    // accepted.
    if (l && !l->refcount && l->version == ovl_dir_version(d))
        return l;
    ovl_dir_cache_drop(in);
    l = static_cast<ovl_dir_listing *>(kzalloc(sizeof(*l), GFP_KERNEL));
    if (!l)
        return ERR_PTR<ovl_dir_listing>(-ENOMEM);
    INIT_LIST_HEAD(&l->entries);
    l->root = RB_ROOT;
    ovl_read_state rs = {};
    rs.ctx.actor = ovl_fill_plain;
    rs.root = &l->root;
    rs.list = &l->entries;
    path up;
    ovl_upper_path(d, &up);
    int err = ovl_dir_read(&up, &rs);
    ovl_merged_entry *e, *n;
    list_for_each_entry_safe(e, n, &l->entries, l_node) {
        if (err)
            break;
        // ovl_fill_real takes the number for the parent entry from parent_ino, so the dot entries
        // are not needed.
        if (ovl_is_dot_or_dotdot(e->name, e->len)) {
            list_del(&e->l_node);
            kfree(e);
            continue;
        }
        err = ovl_cache_update_ino(d, e);
        if (err)
            break;
        // Only entries whose number changes are kept, so a failed search later means the real
        // number stands. An entry with real number 40 and overlay number 12 stays; one with 40 and
        // 40 goes.
        if (e->ino == e->real_ino) {
            list_del(&e->l_node);
            kfree(e);
            continue;
        }
        rb_node **link = &l->root.rb_node, *parent = nullptr;
        while (*link) {
            parent = *link;
            ovl_merged_entry *t = rb_entry(parent, ovl_merged_entry, node);
            // The tree is ordered by strcmp, and ovl_merged_entry_find has to search it in the
            // same order. Equal names mean that one name was read twice, which gives -EIO.
            int cmp = strcmp(e->name, t->name);
            if (!cmp) {
                WARN_ON_ONCE(1);
                err = -EIO;
                break;
            }
            link = cmp > 0 ? &parent->rb_right : &parent->rb_left;
        }
        // The break on a duplicate leaves only the inner loop; this one leaves the walk.
        if (err)
            break;
        rb_link_node(&e->node, parent, link);
        rb_insert_color(&e->node, &l->root);
    }
    if (err) {
        ovl_listing_free(l);
        return ERR_PTR<ovl_dir_listing>(err);
    }
    if (list_empty(&l->entries)) {
        // Nothing left to translate: the directory is pure again.
        if (!ovl_upper_write_begin(d)) {
            (void)vfs_removexattr(up.dentry, ovl_attr_names[OVL_ATTR_IMPURE]);
            ovl_upper_write_end(d);
        }
        // Cleared whether or not the attribute could be removed, so that later reads skip this
        // work. The null returned below means that there is nothing to translate, not a failure.
        clear_bit(OVL_STATE_IMPURE, &OVL_I(in)->state_bits);
        kfree(l);
        return nullptr;
    }
    l->version = ovl_dir_version(d);
    OVL_I(in)->dir_cache = l;
    return l;
}

// Wraps the caller's context so that ovl_fill_real can change numbers on the way through. With
// parent_ino 0 the parent entry keeps the number it was read with, and with impure null so do the
// others.
struct ovl_real_read_state {
    dir_context ctx;
    dir_context *caller;
    ovl_dir_listing *impure;
    u64 parent_ino;
};

static bool ovl_fill_real(dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *rs = container_of(ctx, ovl_real_read_state, ctx);
    if (rs->parent_ino && ovl_is_dot_or_dotdot(name, (u32)len) && len == 2) {
        ino = rs->parent_ino;
    } else if (rs->impure) {
        ovl_merged_entry *e = ovl_merged_entry_find(&rs->impure->root, name, len);
        if (e)
            ino = e->ino;
    }
    // The caller's actor sees only its own context, so the position is brought up to date before
    // it runs.
    rs->caller->pos = ctx->pos;
    return rs->caller->actor(rs->caller, name, len, pos, ino, type);
}

static int ovl_iterate_real_dir(file *f, dir_context *ctx)
{
    auto *od = static_cast<ovl_dir_file_state *>(f->private_data);
    dentry *d = f->f_location.dentry;
    ovl_real_read_state rs = {};
    rs.ctx.actor = ovl_fill_real;
    rs.ctx.pos = ctx->pos;
    rs.caller = ctx;
    dentry *parent = dget_parent(d);
    // Below a merged parent, the number stored in the real directory need not be the one the
    // overlay shows for that parent, so the overlay's getattr is asked.
    if (ovl_path_kind(parent) & OVL_KIND_MERGE) {
        path p = {nullptr, parent};
        stat_record st = {};
        int err = parent->d_inode->i_op->getattr(&p, &st, statx_ino, 0);
        if (err) {
            dput(parent);
            return err;
        }
        WARN_ON_ONCE(st.dev != d->d_sb->s_dev);
        rs.parent_ino = st.ino;
    }
    dput(parent);
    if (od->upper && test_bit(OVL_STATE_IMPURE, &OVL_I(d_inode(d))->state_bits)) {
        rs.impure = ovl_impure_listing(f);
        if (IS_ERR(rs.impure))
            return (int)PTR_ERR(rs.impure);
    }
    int err = iterate_dir(od->realfile, &rs.ctx);
    // Copied back after errors too, so the next call goes on from where this one stopped.
    ctx->pos = rs.ctx.pos;
    return err;
}

// A listing of another version goes at a rewind; a directory merged since
// the file was opened is read merged from then on.
static void ovl_dir_file_reset(file *f)
{
    auto *od = static_cast<ovl_dir_file_state *>(f->private_data);
    dentry *d = f->f_location.dentry;
    inode *in = d_inode(d);
    if (od->listing && od->listing->version != ovl_dir_version(d)) {
        ovl_listing_put(od->listing, in);
        od->listing = nullptr;
        od->cursor = nullptr;
    }
    bool real = !test_bit(OVL_STATE_WHITEOUTS, &OVL_I(in)->state_bits);
    // The change goes one way, from real to merged; the opposite draws a warning and the file
    // stays merged.
    if (od->real && !real)
        od->real = false;
    else
        WARN_ON(!od->real && real);
}

static int ovl_dir_file_iterate(file *f, dir_context *ctx)
{
    auto *od = static_cast<ovl_dir_file_state *>(f->private_data);
    dentry *d = f->f_location.dentry;
    const credentials *old = ovl_creds_override(d->d_sb);
    int err = 0;
    // Listing and mode change only at the start, because a position in an old listing has no
    // meaning in a new one.
    if (!ctx->pos)
        ovl_dir_file_reset(f);
    if (od->real) {
        dentry *parent = dget_parent(d);
        // Numbers are corrected when ino_mode is 0 and either the directory was opened as upper
        // and is marked impure, or its parent is merged. Otherwise the caller's context goes
        // straight to the real directory.
        bool translate = OVL_FS(d->d_sb)->ino_mode == 0 &&
                         ((od->upper && test_bit(OVL_STATE_IMPURE, &OVL_I(d_inode(d))->state_bits)) ||
                          (ovl_path_kind(parent) & OVL_KIND_MERGE));
        dput(parent);
        err = translate ? ovl_iterate_real_dir(f, ctx) : iterate_dir(od->realfile, ctx);
        revert_creds(old);
        return err;
    }
    if (!od->listing) {
        ovl_dir_listing *l = ovl_listing_get(d);
        if (IS_ERR(l)) {
            revert_creds(old);
            return (int)PTR_ERR(l);
        }
        od->listing = l;
        // The position may already be past zero, for instance after a seek before the first read,
        // so the cursor is placed by position.
        od->cursor = ovl_listing_seek(&l->entries, ctx->pos);
    }
    err = ovl_listing_emit(&od->listing->entries, &od->cursor, ctx, ovl_update_ino_cb, d);
    revert_creds(old);
    return err;
}

static loff_t ovl_dir_file_llseek(file *f, loff_t offset, int whence)
{
    auto *od = static_cast<ovl_dir_file_state *>(f->private_data);
    inode *in = file_inode(f);
    loff_t res;
    inode_lock(in);
    if (!f->f_offset)
        ovl_dir_file_reset(f);
    if (od->real) {
        res = vfs_llseek(od->realfile, offset, whence);
        // Taken from the real file even after a failed seek, so the two positions agree.
        f->f_offset = od->realfile->f_offset;
    } else {
        res = -EINVAL;
        // A merged directory takes only absolute and relative seeks. From position 10, a relative
        // -3 gives 7, while -11 gives -EINVAL and leaves the position alone.
        if (whence == seek_cur)
            offset += f->f_offset;
        if ((whence == seek_cur || whence == seek_set) && offset >= 0) {
            if (offset != f->f_offset) {
                f->f_offset = offset;
                // Without a listing only the position is stored; ovl_dir_file_iterate places the
                // cursor once it has one.
                if (od->listing)
                    od->cursor = ovl_listing_seek(&od->listing->entries, offset);
            }
            res = offset;
        }
    }
    inode_unlock(in);
    return res;
}

static int ovl_dir_file_open(inode *in, file *f)
{
    auto *od = static_cast<ovl_dir_file_state *>(kzalloc(sizeof(ovl_dir_file_state), GFP_KERNEL));
    if (!od)
        return -ENOMEM;
    path real;
    int kind = ovl_real_path(f->f_location.dentry, &real);
    const credentials *old = ovl_creds_override(in->i_sb);
    // Only the large-file flag is passed on from the flags of the overlay file.
    file *rf = ovl_open_real_path(&real, f->f_oflags & open_large_file);
    revert_creds(old);
    if (IS_ERR(rf)) {
        kfree(od);
        return (int)PTR_ERR(rf);
    }
    od->realfile = rf;
    od->real = !test_bit(OVL_STATE_WHITEOUTS, &OVL_I(in)->state_bits);
    od->upper = kind & OVL_KIND_UPPER;
    // Set last, so a failed open has only od to free.
    f->private_data = od;
    return 0;
}

static int ovl_dir_file_release(inode *in, file *f)
{
    auto *od = static_cast<ovl_dir_file_state *>(f->private_data);
    if (od->listing) {
        // ovl_listing_put changes the count and perhaps the inode's slot, and both rely on this
        // lock.
        inode_lock(in);
        ovl_listing_put(od->listing, in);
        inode_unlock(in);
    }
    fput(od->realfile);
    if (od->upperfile)
        fput(od->upperfile);
    kfree(od);
    return 0;
}

// The real directory for an operation: the upper one, opened late when the
// directory was copied up after the open.
file *ovl_dir_file_real(file *f, bool want_upper)
{
    // The result is null, an error pointer or a file that od owns, so callers must not put it.
    auto *od = static_cast<ovl_dir_file_state *>(f->private_data);
    dentry *d = f->f_location.dentry;
    if (!ovl_upper_dentry(d))
        return want_upper ? nullptr : od->realfile;
    if (od->upper)
        return od->realfile;
    // Acquire pairs with the release half of the exchange below: whoever sees the pointer also
    // sees the opened file behind it.
    file *up = __atomic_load_n(&od->upperfile, __ATOMIC_ACQUIRE);
    if (up)
        return up;
    path p;
    ovl_upper_path(d, &p);
    const credentials *old = ovl_creds_override(d->d_sb);
    file *rf = ovl_open_real_path(&p, od->realfile->f_oflags & open_large_file);
    revert_creds(old);
    if (IS_ERR(rf))
        return rf;
    file *expected = nullptr;
    // No lock is held, so two threads may both have opened the upper directory. One exchange
    // succeeds; the other thread finds the winner's file in expected, puts its own and returns the
    // winner's.
    if (!__atomic_compare_exchange_n(&od->upperfile, &expected, rf, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        fput(rf);
        return expected;
    }
    return rf;
}

static int ovl_dir_file_fsync(file *f, loff_t start, loff_t end, int datasync)
{
    int ret = ovl_volatile_sync_state(OVL_FS(file_inode(f)->i_sb));
    // Zero ends the call as a success without syncing, and a negative value is an error; only a
    // positive one goes on.
    if (ret <= 0)
        return ret;
    file *rf = ovl_dir_file_real(f, true);
    // Null means there is no upper directory and so nothing to write back.
    if (IS_ERR_OR_NULL(rf))
        return rf ? (int)PTR_ERR(rf) : 0;
    return vfs_fsync_range(rf, start, end, datasync);
}

static long ovl_dir_file_ioctl(file *f, unsigned cmd, unsigned long arg) { return ovl_file_ioctl(f, cmd, arg); }

// Reading is hooked up through readdir_locked, as ovl_dir_file_iterate changes the listing, cursor
// and refcount without taking a lock itself.
constinit const file_operations ovl_dir_operations = {
    .llseek = ovl_dir_file_llseek,
    .read = generic_read_dir,
    .readdir_locked = ovl_dir_file_iterate,
    .ioctl_op = ovl_dir_file_ioctl,
    .open = ovl_dir_file_open,
    .release = ovl_dir_file_release,
    .fsync = ovl_dir_file_fsync,
};

// Checks the entries of the index directory one by one. The first error ends the walk and is
// logged and returned; what was done to earlier entries stays done.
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
                // This cleanup may release and retake the lock on dir. The walk can go on because
                // it follows a private list of names, and a name that has since gone has no inode
                // and counts as done.
                err = index->d_inode ? ovl_clean_work_entry(dir, mnt, index, 1) : 0;
            } else {
                // Zero keeps the entry and -ESTALE removes it. For -ENOENT it is removed or, with
                // nfs_export on, replaced by a whiteout. Any other error stays in err and stops
                // the walk.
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
    // Needed on every path, because a failed read can leave a partly filled list.
    ovl_free_entries(&list);
    if (err)
        pr_err("overlayfs: failed index dir cleanup (%i)\n", err);
    return err;
}
