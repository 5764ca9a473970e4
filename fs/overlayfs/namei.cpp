// Overlay lookup helpers: the origin handle stored on an upper object.
#include "ovl_entry.h"
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/exportfs.h>
#include <morvu/mount.h>
#include <morvu/bug.h>
#include <morvu/namei.h>
#include <morvu/stat.h>
#include <morvu/xattr.h>
#include <morvu/mm_util.h>

// Finds the real objects in the layers that stand behind an overlay name. ovl_lookup drives this:
// it goes through the upper and then the lower layers with ovl_lookup_in_layer, which resolves
// paths through ovl_lookup_component, and all three share one ovl_lookup_state with the current
// name, a redirect and the stop flags. Stored file handles tie upper objects and index entries to
// their origins, and the first helpers read, compare and decode them. The result is an
// ovl_dentry_info on the dentry, which revalidation and ovl_d_real use later and
// ovl_dentry_release gives back.
ovl_file_handle *ovl_get_fh(dentry *real, ovl_attr_kind kind)
{
    const char *name = ovl_attr_names[kind];
    // The first call only asks for the size. The value may have changed by the time it is read, so
    // the record is checked against the result of the second call.
    ssize_t res = vfs_getxattr(real, name, nullptr, 0);
    if (res == -ENODATA || res == -EOPNOTSUPP)
        return nullptr;
    if (res < 0) {
        ovl_warn_ratelimited("failed to get origin (%i)\n", (int)res);
        return nullptr;
    }
    // Zero length: copied up, origin unknown.
    if (res == 0)
        return nullptr;
    // No valid record is longer than the length byte can say.
    size_t size = (size_t)res;
    auto *fh = static_cast<ovl_file_handle *>(kzalloc(size + OVL_FH_PAD, GFP_KERNEL));
    if (!fh)
        return static_cast<ovl_file_handle *>(ERR_PTR(-ENOMEM));
    res = vfs_getxattr(real, name, &fh->rec, size);
    if (res < 0) {
        ovl_warn_ratelimited("failed to get origin (%i)\n", (int)res);
        kfree(fh);
        return nullptr;
    }
    int err = ovl_origin_record_check(&fh->rec, (size_t)res);
    if (err) {
        if (err == -EINVAL)
            ovl_warn_ratelimited("invalid origin (%*phN)\n", (int)res, &fh->rec);
        kfree(fh);
        return nullptr;
    }
    return fh;
}

int ovl_compare_fh_attr(dentry *real, ovl_attr_kind kind, const ovl_file_handle *fh)
{
    ovl_file_handle *stored = ovl_get_fh(real, kind);
    if (IS_ERR(stored))
        return (int)PTR_ERR(stored);
    // Null also covers a record that could not be read or was invalid, so -ENODATA means no usable
    // handle rather than just a missing attribute.
    if (!stored)
        return -ENODATA;
    // The lengths are compared first so that memcmp does not run past a shorter stored record.
    int err = stored->rec.rec_len == fh->rec.rec_len && !memcmp(&stored->rec, &fh->rec, fh->rec.rec_len) ? 0
                                                                                                          : -ESTALE;
    kfree(stored);
    return err;
}

// The record of real must be the one stored on d; with set, a missing one
// is stored.
int ovl_verify_set_fh(ovl_super_info *, dentry *d, ovl_attr_kind kind, dentry *real, bool is_upper, bool set)
{
    ovl_file_handle *fh = ovl_make_real_fh(real, is_upper);
    int err = IS_ERR(fh) ? (int)PTR_ERR(fh) : 0;
    if (!err) {
        err = ovl_compare_fh_attr(d, kind, fh);
        // Flags of 0 let the write replace an attribute that ovl_get_fh gave up on, not only
        // create one.
        if (err == -ENODATA && set)
            err = vfs_setxattr(d, ovl_attr_names[kind], &fh->rec, fh->rec.rec_len, 0);
        kfree(fh);
    }
    if (err)
        ovl_warn_ratelimited("failed to verify %s (%pd2, ino=%lu, err=%i)\n", is_upper ? "upper" : "origin", real,
                             real->d_inode ? real->d_inode->i_ino : 0, err);
    return err;
}

int ovl_index_name(dentry *lower, char **name)
{
    ovl_file_handle *fh = ovl_make_real_fh(lower, false);
    if (IS_ERR(fh))
        return (int)PTR_ERR(fh);
    int err = ovl_index_name_from_handle(fh, name);
    kfree(fh);
    return err;
}

// Directories decoded for a connected lookup must lie below the layer root.
static int ovl_origin_acceptable(void *ctx, dentry *d)
{
    if (!d_is_dir(d))
        return 1;
    // An unhashed directory has been removed and can no longer be reached by path.
    if (d_unhashed(d))
        return 0;
    return is_subdir(d, static_cast<mount *>(ctx)->mnt_root);
}

dentry *ovl_decode_origin(const ovl_file_handle *fh, mount *mnt, bool connected)
{
    if (memcmp(fh->rec.fs_uuid, mnt->mnt_sb->s_uuid, sizeof(fh->rec.fs_uuid)))
        return nullptr;
    // The decoder counts the handle in 4-byte words: a record of OVL_ORIGIN_HEAD + 12 bytes gives
    // 3.
    int words = (fh->rec.rec_len - OVL_ORIGIN_HEAD) / 4;
    dentry *real = exportfs_decode_fh(mnt, ovl_fh_fid(fh), words,
                                      fh->rec.fid_type, connected ? ovl_origin_acceptable : nullptr, mnt);
    if (IS_ERR(real)) {
        // A lower object that is gone is no origin.
        if (PTR_ERR(real) == -ESTALE && !(fh->rec.flag_bits & OVL_ORIGIN_UPPER))
            return nullptr;
        // A stale upper handle is passed on as an error, which lets ovl_verify_index tell an
        // orphan from a broken entry.
        return real;
    }
    if (real && ovl_dentry_unsupported(real)) {
        dput(real);
        return nullptr;
    }
    return real;
}

static unsigned ovl_ftype(const dentry *d) { return d->d_inode ? d->d_inode->i_mode & S_IFMT : 0; }

int ovl_check_origin_fh(ovl_super_info *ofs, const ovl_file_handle *fh, bool connected, dentry *upper,
                        ovl_lower_ref **result)
{
    dentry *origin = nullptr;
    ovl_stack_layer *layer = nullptr;
    // Layer 0 is the upper one, so the search starts at 1, and the first layer that decodes the
    // handle wins.
    for (u32 i = 1; i < ofs->layer_count; i++) {
        ovl_stack_layer *l = &ofs->layers[i];
        // A handle cannot be matched to a file system without a usable UUID.
        if (l->fs_index && l->fs_entry && l->fs_entry->uuid_unusable)
            continue;
        origin = ovl_decode_origin(fh, l->private_mnt, connected);
        if (IS_ERR(origin))
            return (int)PTR_ERR(origin);
        if (origin) {
            layer = l;
            break;
        }
    }
    if (!origin)
        return -ESTALE;
    // An upper object must have the same type as its origin; a whiteout is exempt because it can
    // stand in for an object of another type.
    if (upper && !ovl_is_whiteout_node(upper) && ovl_ftype(upper) != ovl_ftype(origin)) {
        ovl_warn_ratelimited("invalid origin (%pd2, ftype=%x, origin ftype=%x).\n", upper, ovl_ftype(upper),
                             ovl_ftype(origin));
        dput(origin);
        return -EIO;
    }
    // A null *result is allocated here and becomes the caller's to free, while a set one is
    // overwritten in place. Either way the caller then owns the reference on the origin.
    if (!*result) {
        *result = static_cast<ovl_lower_ref *>(kmalloc(sizeof(ovl_lower_ref), GFP_KERNEL));
        if (!*result) {
            dput(origin);
            return -ENOMEM;
        }
    }
    **result = {layer, origin};
    return 0;
}

dentry *ovl_lookup_index(ovl_super_info *ofs, dentry *upper, dentry *origin, bool verify)
{
    char *name = nullptr;
    // The entry is named after the encoded handle of origin, not after its path.
    int err = ovl_index_name(origin, &name);
    if (err)
        return ERR_PTR<dentry>(err);
    size_t len = strlen(name);
    dentry *index = lookup_positive_unlocked(name, ofs->index_dir, (int)len);
    if (IS_ERR(index)) {
        err = (int)PTR_ERR(index);
        if (err == -ENOENT)
            index = nullptr;
        else
            ovl_warn_ratelimited("failed inode index lookup (ino=%lu, key=%.*s, err=%i);\n"
                                 "overlayfs: mount with '-o index=off' to disable inodes index.\n",
                                 d_inode(origin)->i_ino, (int)len, name, err);
        kfree(name);
        return index;
    }
    kfree(name);
    inode *in = d_inode(index);
    if (ovl_is_whiteout_node(index) && !verify) {
        // The object was deleted: its handles are stale.
        dput(index);
        return ERR_PTR<dentry>(-ESTALE);
    }
    // With verify a whiteout gets this far too: an origin that is still visible must not have an
    // index entry that says it was deleted.
    if (ovl_dentry_unsupported(index) || ovl_is_whiteout_node(index) || ovl_ftype(index) != ovl_ftype(origin)) {
        ovl_warn_ratelimited("bad index found (index=%pd2, ftype=%x, origin ftype=%x).\n", index, ovl_ftype(index),
                             ovl_ftype(origin));
        dput(index);
        return ERR_PTR<dentry>(-EIO);
    }
    if (d_is_dir(origin) && verify) {
        if (!upper) {
            ovl_warn_ratelimited("suspected uncovered redirected dir found (origin=%pd2, index=%pd2).\n", origin,
                                 index);
            dput(index);
            return ERR_PTR<dentry>(-EIO);
        }
        // A directory's entry is not the directory itself but holds the handle of its upper one. A
        // mismatch suggests that another upper directory claims the same origin.
        err = ovl_verify_set_fh(ofs, index, OVL_ATTR_UPPER, upper, true, false);
        if (err) {
            if (err == -ESTALE)
                ovl_warn_ratelimited("suspected multiply redirected dir found (upper=%pd2, origin=%pd2, "
                                     "index=%pd2).\n",
                                     upper, origin, index);
            dput(index);
            return ERR_PTR<dentry>(-EIO);
        }
    } else if (!d_is_dir(origin) && upper && d_inode(upper) != in) {
        // Another object's index entry: not this one's.
        dput(index);
        return nullptr;
    }
    return index;
}

dentry *ovl_index_upper(ovl_super_info *ofs, dentry *index)
{
    // For a non-directory the index entry is a hard link to the upper inode, so it serves as the
    // upper object itself.
    if (!d_is_dir(index))
        return dentry_get(index);
    ovl_file_handle *fh = ovl_get_fh(index, OVL_ATTR_UPPER);
    if (!fh)
        return nullptr;
    if (IS_ERR(fh))
        return ERR_PTR<dentry>(PTR_ERR(fh));
    dentry *upper = ovl_decode_origin(fh, ofs->layers[0].private_mnt, true);
    kfree(fh);
    if (IS_ERR(upper))
        return upper;
    // A handle that matches nothing on the upper layer counts as stale, unlike the null returned
    // above for a missing attribute.
    if (!upper)
        return ERR_PTR<dentry>(-ESTALE);
    if (!d_is_dir(upper)) {
        ovl_warn_ratelimited("invalid index upper (%pd2, upper=%pd2).\n", index, upper);
        dput(upper);
        return ERR_PTR<dentry>(-EIO);
    }
    return upper;
}

// Checks that the entry's name, which encodes the origin, agrees with the origin stored on its
// upper object. Returns 0 when there is nothing to object to and -ENOENT for an orphan; other
// errors mark an entry that could not be verified.
int ovl_verify_index(ovl_super_info *ofs, dentry *index)
{
    if (!d_inode(index))
        return 0;
    ovl_file_handle *fh = nullptr;
    ovl_lower_ref *origin = nullptr;
    unsigned nlink = 0;
    int err = ovl_index_name_decode(reinterpret_cast<const char *>(index->d_name.name), index->d_name.len, &fh);
    if (err)
        goto fail;
    if (ovl_is_whiteout_node(index))
        goto out;
    // Directory entries are only checked when handles must decode.
    if (d_is_dir(index) && !ofs->opts.nfs_export_on)
        goto out;
    {
        dentry *upper = ovl_index_upper(ofs, index);
        if (IS_ERR(upper)) {
            err = (int)PTR_ERR(upper);
            // A stale handle means the upper directory is gone, whereas a missing one means the
            // entry itself is broken.
            if (err == -ESTALE)
                goto orphan;
            goto fail;
        }
        if (!upper) {
            err = -ESTALE;
            goto fail;
        }
        err = ovl_compare_fh_attr(upper, OVL_ATTR_ORIGIN, fh);
        dput(upper);
        if (err)
            goto fail;
    }
    // With one link left, the index entry is the only name the upper inode has, so the overlay's
    // own link count decides whether the object is still in use.
    if (!d_is_dir(index) && d_inode(index)->i_nlink == 1) {
        err = ovl_check_origin_fh(ofs, fh, false, index, &origin);
        if (err)
            goto fail;
        nlink = ovl_get_nlink(ofs, origin->real_dentry, index, 0);
        dput(origin->real_dentry);
        kfree(origin);
        if (!nlink)
            goto orphan;
    }
out:
    kfree(fh);
    return err;
fail:
    ovl_warn_ratelimited("failed to verify index (%pd2, ftype=%x, err=%i)\n", index, ovl_ftype(index), err);
    goto out;
orphan:
    ovl_warn_ratelimited("orphan index entry (%pd2, ftype=%x, nlink=%u)\n", index, ovl_ftype(index),
                         d_inode(index)->i_nlink);
    err = -ENOENT;
    goto out;
}

dentry *ovl_index_by_handle(ovl_super_info *ofs, const ovl_file_handle *fh)
{
    if (!ofs->index_dir)
        return nullptr;
    char *name = nullptr;
    int err = ovl_index_name_from_handle(fh, &name);
    if (err)
        return ERR_PTR<dentry>(err);
    dentry *index = lookup_positive_unlocked(name, ofs->index_dir, (int)strlen(name));
    kfree(name);
    if (IS_ERR(index))
        return PTR_ERR(index) == -ENOENT ? nullptr : index;
    if (ovl_is_whiteout_node(index)) {
        dput(index);
        return ERR_PTR<dentry>(-ESTALE);
    }
    if (ovl_dentry_unsupported(index)) {
        dput(index);
        return ERR_PTR<dentry>(-EIO);
    }
    return index;
}

// A redirect found on the way replaces the name still to look up: an
// absolute one as it is, a relative one after the path before this
// component; the components after this one follow either.
static int ovl_follow_redirect(dentry *d, ovl_lookup_state *st, size_t prefix_len, const char *rest)
{
    ovl_super_info *ofs = st->overlay_sb ? OVL_FS(st->overlay_sb) : nullptr;
    // The extra size leaves room for the prefix and the rest, so the joining below can be done in
    // place.
    char *buf = ovl_get_redirect_xattr(ofs, d, (int)(prefix_len + strlen(rest)));
    if (IS_ERR_OR_NULL(buf))
        return (int)PTR_ERR(buf);
    if (buf[0] == '/') {
        // It overrides an opaque directory higher up.
        st->stop_here = false;
    } else {
        // With the name /a/b/c, a redirect x on b has the prefix /a/ (3 bytes) and the rest /c,
        // and the name becomes /a/x/c. An absolute redirect /q would give /q/c.
        memmove(buf + prefix_len, buf, strlen(buf) + 1);
        memcpy(buf, st->name.name, prefix_len);
    }
    strcat(buf, rest);
    // rest and st->name may point into the old redirect_path, so it is freed only after both have
    // been copied.
    kfree(st->redirect_path);
    st->redirect_path = buf;
    st->name.name = buf;
    st->name.len = (u32)strlen(buf);
    return 0;
}

int ovl_lookup_component(dentry *base, ovl_lookup_state *st, const char *name, u32 len, size_t prefix_len,
                         const char *rest, dentry **result, bool drop_negative)
{
    ovl_super_info *ofs = st->overlay_sb ? OVL_FS(st->overlay_sb) : nullptr;
    const bool last = !rest[0];
    int err = 0;
    *result = nullptr;
    dentry *d = lookup_one_len_unlocked(name, base, (int)len);
    if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
        // A name this layer does not have, or cannot have because it is too long there, is no
        // error: the caller goes on to the next layer.
        return err == -ENOENT || err == -ENAMETOOLONG ? 0 : err;
    }
    if (!d->d_inode) {
        // Upper negatives would only fill the upper dentry cache.
        if (drop_negative && d_count(d) == 1)
            d_drop(d);
        goto none;
    }
    if (ovl_dentry_unsupported(d)) {
        err = -EREMOTE;
        goto none;
    }
    if (ovl_is_whiteout_node(d)) {
        // A whiteout hides the name in the layers below. For the upper layer, ovl_lookup records
        // found_opaque on the overlay dentry.
        st->found_opaque = st->stop_here = true;
        goto none;
    }
    // A metadata-only copy above needs a regular file below for its data, so anything else ends
    // the search.
    if (last && st->found_metacopy && !d_is_reg(d)) {
        st->stop_here = true;
        goto none;
    }
    if (!d_is_dir(d)) {
        if (st->found_dir || !last) {
            st->stop_here = true;
            goto none;
        }
        err = ovl_check_metacopy_xattr(ofs, d);
        if (err < 0)
            goto none;
        st->found_metacopy = err;
        st->stop_here = !err;
        err = 0;
        if (!st->found_metacopy || st->last_layer)
            goto found;
    } else {
        if (st->overlay_sb && ovl_is_layer_trap(st->overlay_sb, d)) {
            err = -ELOOP;
            goto none;
        }
        if (last)
            st->found_dir = true;
        // In the last layer opaque marks and redirects no longer matter, so they are not read.
        if (st->last_layer)
            goto found;
        // An opaque directory joins the result itself; only the layers below it are cut off.
        if (ovl_dir_attr_is_set(st->overlay_sb, d, OVL_ATTR_OPAQUE)) {
            st->stop_here = true;
            if (last)
                st->found_opaque = true;
            goto found;
        }
    }
    err = ovl_follow_redirect(d, st, prefix_len, rest);
    if (err)
        goto none;
found:
    *result = d;
    return 0;
none:
    dput(d);
    return err;
}

int ovl_lookup_in_layer(dentry *base, ovl_lookup_state *st, dentry **result, bool drop_negative)
{
    // A name without a leading slash is a single component relative to base; an absolute one needs
    // base to be the layer's root.
    if (st->name.name[0] != '/')
        return ovl_lookup_component(base, st, st->name.name, st->name.len, 0, "", result, drop_negative);

    // Remaining lengths count from the end: a redirect met on the way may
    // replace what comes before.
    size_t rem = st->name.len - 1;
    dentry *d = nullptr;
    while (!IS_ERR_OR_NULL(base) && d_is_dir(base)) {
        // For /a/bc (5 bytes) rem starts at 4 and s is a/bc; after a it is 2 and s is bc. Should a
        // redirect to /long, the name becomes /long/bc (8 bytes) and 2 still leads to bc.
        const char *s = st->name.name + st->name.len - rem;
        const char *next = strchrnul(s, '/');
        size_t thislen = next - s;
        // Taken before the lookup, because a redirect may free the string that next points into.
        bool end = !next[0];
        if (WARN_ON(s[-1] != '/')) {
            dput(d);
            return -EIO;
        }
        int err = ovl_lookup_component(base, st, s, (u32)thislen, st->name.len - rem, next, &base, drop_negative);
        // d is the previous component, no longer needed once its child is held. The base passed in
        // belongs to the caller and is not put here, as d starts out null.
        dput(d);
        if (err)
            return err;
        d = base;
        if (end)
            break;
        rem -= thislen + 1;
        // rem is unsigned, so taking off more than was left would wrap to a huge value, which is
        // caught here.
        if (WARN_ON(rem >= st->name.len)) {
            dput(d);
            return -EIO;
        }
    }
    *result = d;
    return 0;
}

static void ovl_dentry_info_free_rcu(rcu_callback_node *head)
{
    kfree(container_of(head, ovl_dentry_info, rcu));
}

// Frees the record at once, so no one else may still be reading it. ovl_lookup uses this for a
// record it takes back before returning.
void ovl_dentry_release_now(ovl_dentry_info *oe)
{
    for (u32 i = 0; i < oe->lower_count; i++)
        if (oe->lowers[i].real_dentry)
            dput(oe->lowers[i].real_dentry);
    kfree(oe);
}

void ovl_dentry_release(dentry *d)
{
    ovl_dentry_info *oe = OVL_E(d);
    if (!oe)
        return;
    for (u32 i = 0; i < oe->lower_count; i++)
        if (oe->lowers[i].real_dentry)
            dput(oe->lowers[i].real_dentry);
    // Walkers in RCU mode may still read the record.
    call_rcu(&oe->rcu, ovl_dentry_info_free_rcu);
}

bool ovl_lower_has_entry(dentry *d)
{
    // ovl_lookup marks a negative dentry opaque when a whiteout in the upper layer hid the name.
    if (!d->d_inode)
        return ovl_entry_is_opaque(d);
    if (!ovl_upper_dentry(d))
        return true;
    // The dentry's own record may leave out a lower object that the upper one covers, so the
    // parent's layers are searched by name.
    ovl_dentry_info *poe = OVL_E(d->d_parent);
    const credentials *old = ovl_creds_override(d->d_sb);
    bool found = false;
    for (u32 i = 0; i < poe->lower_count; i++) {
        dentry *this_ = lookup_positive_unlocked(reinterpret_cast<const char *>(d->d_name.name),
                                                 poe->lowers[i].real_dentry, (int)d->d_name.len);
        if (IS_ERR(this_)) {
            long err = PTR_ERR(this_);
            if (err == -ENOENT || err == -ENAMETOOLONG)
                continue;
            // Something is there that cannot be read.
            found = true;
            break;
        }
        found = !ovl_is_whiteout_node(this_);
        dput(this_);
        break;
    }
    revert_creds(old);
    return found;
}

// The lookup of one name through the layers: the upper first, then each
// lower until a non-directory, a whiteout or an opaque directory ends it.
#include <morvu/cred.h>


// The lookup fails instead of ignoring the redirect, as the old name could lead to the wrong lower
// object.
static int ovl_redirect_allowed(ovl_super_info *ofs, const ovl_lookup_state *st, dentry *d)
{
    if (!st->redirect_path || ofs->opts.follow_redirects)
        return 0;
    ovl_warn_ratelimited("refusing to follow redirect for (%pd2)\n", d);
    return -EPERM;
}

dentry *ovl_lookup(inode *, dentry *d, unsigned)
{
    super_block *sb = d->d_sb;
    ovl_super_info *ofs = OVL_FS(sb);
    ovl_dentry_info *poe = OVL_E(d->d_parent);
    ovl_dentry_info *roe = OVL_E(sb->s_root);
    dentry *upperdir = ovl_upper_dentry(d->d_parent);
    if (d->d_name.len > (u32)ofs->name_max)
        return ERR_PTR<dentry>(-ENAMETOOLONG);

    ovl_lookup_state st = {};
    st.overlay_sb = sb;
    st.name.name = reinterpret_cast<const char *>(d->d_name.name);
    st.name.len = d->d_name.len;
    // Knowing the last layer in advance saves reading marks that concern only the layers below.
    // With redirects followed, even a parent without lower layers can lead to those of the root.
    st.last_layer = !ofs->opts.follow_redirects && !poe->lower_count;

    // Most mounts have few layers: their entries stay on the stack.
    ovl_lower_ref stack_inline[4];
    ovl_lower_ref *stack = nullptr;
    ovl_lower_ref *origin_ref = nullptr;
    // origin holds no reference of its own, while origin_ref owns what the upper object's handle
    // decoded to.
    dentry *origin = nullptr;
    u32 ctr = 0;
    dentry *upper = nullptr;
    dentry *index = nullptr;
    dentry *res = nullptr;
    inode *in = nullptr;
    ovl_dentry_info *oe = nullptr;
    char *upper_redirect = nullptr;
    bool upper_metacopy = false, upper_opaque = false, metacopy_pending = false;
    const credentials *old = ovl_creds_override(sb);
    int err = 0;
    if (upperdir) {
        err = ovl_lookup_in_layer(upperdir, &st, &upper, true);
        if (err)
            goto out;
        if (upper && (upper->d_flags & DF_OP_REAL)) {
            err = -EREMOTE;
            goto out;
        }
        if (upper && !d_is_dir(upper)) {
            ovl_file_handle *fh = ovl_get_fh(upper, OVL_ATTR_ORIGIN);
            if (IS_ERR(fh)) {
                err = (int)PTR_ERR(fh);
                goto out;
            }
            if (fh) {
                err = ovl_check_origin_fh(ofs, fh, false, upper, &origin_ref);
                kfree(fh);
                // A stale handle only means that the origin is gone; the upper object stands
                // without it.
                if (err == -ESTALE)
                    err = 0;
                if (err)
                    goto out;
            }
            // Kept apart because st.found_metacopy changes with the lower files met later, while
            // metacopy_pending stays set until a file with data is found.
            upper_metacopy = st.found_metacopy;
            if (upper_metacopy && !ofs->opts.metacopy_on) {
                ovl_warn_ratelimited("refusing to follow metacopy origin for (%pd2)\n", d);
                err = -EPERM;
                goto out;
            }
            metacopy_pending = upper_metacopy;
        }
        if (st.redirect_path) {
            // A copy is taken because the lower layers may replace st.redirect_path, while the
            // inode is to get the redirect found on the upper side.
            upper_redirect = kstrdup(st.redirect_path, GFP_KERNEL);
            err = -ENOMEM;
            if (!upper_redirect)
                goto out;
            err = 0;
        }
        err = ovl_redirect_allowed(ofs, &st, upper);
        if (err)
            goto out;
        upper_opaque = st.found_opaque;
    }
    {
        // An absolute name is resolved against the root's layers, since its path may leave the
        // parent altogether.
        ovl_dentry_info *from = st.name.name[0] == '/' ? roe : poe;
        if (!st.stop_here && from->lower_count) {
            // Each step goes to a lower layer, even when the loop moves over to the root's list,
            // so one slot per layer is enough.
            stack = ofs->layer_count <= ARRAY_SIZE(stack_inline)
                        ? stack_inline
                        : static_cast<ovl_lower_ref *>(kcalloc(ofs->layer_count, sizeof(*stack), GFP_KERNEL));
            err = -ENOMEM;
            if (!stack)
                goto out;
            err = 0;
        }
        for (u32 i = 0; !st.stop_here && i < from->lower_count; i++) {
            ovl_lower_ref lower = from->lowers[i];
            // With redirects a lookup can go on past the parent's list, so only the bottom layer
            // of the mount counts as last.
            st.last_layer = ofs->opts.follow_redirects ? lower.layer_ref->position == roe->lower_count
                                                       : i == from->lower_count - 1;
            dentry *found = nullptr;
            err = ovl_lookup_in_layer(lower.real_dentry, &st, &found, false);
            if (err)
                goto out;
            if (!found)
                continue;
            if (d_is_reg(found) && st.found_metacopy && !ofs->opts.metacopy_on) {
                ovl_warn_ratelimited("refusing to follow metacopy origin for (%pd2)\n", d);
                dput(found);
                err = -EPERM;
                goto out;
            }
            // The origin is written only when none is stored; an existing one is left to the check
            // below.
            if (upper && !ctr && !ofs->no_xattr && st.found_dir && !sb_rdonly(sb) &&
                !ovl_has_origin_attr(upper)) {
                // A merged directory learns where it came from.
                err = ovl_upper_write_begin(d);
                if (!err) {
                    err = ovl_store_origin(d, found, upper);
                    if (!err)
                        err = ovl_mark_impure(d->d_parent, upperdir);
                    ovl_upper_write_end(d);
                }
                if (err) {
                    dput(found);
                    goto out;
                }
            }
            if (upper && !ctr &&
                ((st.found_dir && ofs->opts.nfs_export_on && ofs->opts.index_on) ||
                 (!st.found_dir && ofs->opts.index_on && origin_ref))) {
                err = ovl_verify_set_fh(ofs, upper, OVL_ATTR_ORIGIN, found, false, false);
                // An upper directory that fails the check is not merged with this lower one and
                // stands on its own; for a file the failure ends the whole lookup.
                if (err) {
                    dput(found);
                    if (st.found_dir) {
                        err = 0;
                        break;
                    }
                    goto out;
                }
                origin = found;
            }
            if (!d_is_dir(found)) {
                // Without an upper object the topmost lower file represents the name; a
                // metadata-only one still has to find its data further down.
                if (!ctr && !upper) {
                    stack[ctr++] = {lower.layer_ref, found};
                    metacopy_pending = st.found_metacopy;
                    if (!metacopy_pending)
                        break;
                    continue;
                }
                if (metacopy_pending && d_is_reg(found)) {
                    // A metadata-only copy: only the data file below it
                    // joins it.
                    if (st.found_metacopy) {
                        dput(found);
                        continue;
                    }
                    stack[ctr++] = {lower.layer_ref, found};
                    metacopy_pending = false;
                    break;
                }
                // Below a directory only directories merge.
                if (origin == found)
                    origin = nullptr;
                dput(found);
                break;
            }
            stack[ctr++] = {lower.layer_ref, found};
            err = ovl_redirect_allowed(ofs, &st, found);
            if (err)
                goto out;
            if (st.stop_here)
                break;
            if (st.name.name[0] == '/' && from == poe && poe != roe) {
                // Continue from the root's layers below this one.
                from = roe;
                // The layer at position p is the root's entry p - 1. Coming from position 2, i
                // becomes 1 and the loop's increment moves on to entry 2, which is position 3.
                i = lower.layer_ref->position - 1;
            }
        }
    }
    // A metadata-only copy whose data file was not found has no content to show, so the lookup
    // fails.
    if (metacopy_pending || (upper_metacopy && !ctr)) {
        err = -EIO;
        goto out;
    }
    // An upper file with its own data ends the search before the lower layers, so its lower entry
    // comes from the stored handle. The reference moves to stack and only its holder is freed.
    if (upper && !d_is_dir(upper) && !ctr && origin_ref) {
        stack = stack ? stack : stack_inline;
        stack[ctr++] = *origin_ref;
        kfree(origin_ref);
        origin_ref = nullptr;
    }
    if (!origin && ctr)
        origin = stack[0].real_dentry;
    if (origin && ofs->index_dir && (!d_is_dir(origin) || (ofs->opts.nfs_export_on && ofs->opts.index_on))) {
        index = ovl_lookup_index(ofs, upper, origin, true);
        if (IS_ERR(index)) {
            err = (int)PTR_ERR(index);
            index = nullptr;
            goto out;
        }
    }

    err = -ENOMEM;
    oe = ovl_dentry_info_alloc(ctr);
    if (!oe)
        goto out;
    // oe takes over the references in stack. Until ctr is cleared both list them, so each exit
    // must release just one of the two.
    for (u32 i = 0; i < ctr; i++)
        oe->lowers[i] = stack[i];
    d->d_fsdata = oe;
    if (upper_opaque)
        ovl_entry_set_opaque(d);
    if (upper) {
        ovl_entry_set_upper_alias(d);
    } else if (index) {
        // Another name of the same lower object was copied up, so this name shares that upper
        // object, including its redirect and metadata-only state.
        upper = ovl_index_upper(ofs, index);
        if (IS_ERR(upper)) {
            err = (int)PTR_ERR(upper);
            upper = nullptr;
            goto out_detach;
        }
        kfree(upper_redirect);
        upper_redirect = upper ? ovl_get_redirect_xattr(ofs, upper, 0) : nullptr;
        if (IS_ERR(upper_redirect)) {
            err = (int)PTR_ERR(upper_redirect);
            upper_redirect = nullptr;
            goto out_detach;
        }
        err = upper ? ovl_check_metacopy_xattr(ofs, upper) : 0;
        if (err < 0)
            goto out_detach;
        upper_metacopy = err > 0;
    }
    if (upper || ctr) {
        ovl_inode_args args = {};
        args.upper_dentry = upper;
        args.lower_refs = oe->lowers;
        args.lower_count = ctr;
        args.indexed = index != nullptr;
        args.redirect_path = upper_redirect;
        // Two or more lower files mean a metadata-only copy on top and the data file as the last
        // entry: with ctr 2 that is lowers[1].
        args.lowerdata_dentry = ctr > 1 && !d_is_dir(ctr ? oe->lowers[0].real_dentry : upper)
                                    ? oe->lowers[ctr - 1].real_dentry
                                    : nullptr;
        // The upper dentry and the redirect are handed over with the call below, so the exit path
        // must not release them, whether the call succeeds or fails.
        upper_redirect = nullptr;
        dentry *up_ref = upper;
        upper = nullptr;
        in = ovl_get_inode_args(sb, &args);
        if (IS_ERR(in)) {
            err = (int)PTR_ERR(in);
            in = nullptr;
            goto out_detach;
        }
        if (up_ref && !upper_metacopy)
            ovl_inode_mark_upper_data(in);
        // up_ref serves only as a test here, since its reference was handed over; the dentry to
        // look at is the one the inode holds.
        ovl_dentry_reval_from_layers(d, up_ref ? OVL_I(in)->upper_dentry : nullptr);
    }
    // The dentry's record owns the lower references from here on.
    ctr = 0;
    err = 0;
    if (!in)
        ovl_dentry_reval_from_layers(d, nullptr);
    // With a null inode this leaves a negative dentry, which is a normal result and no error.
    res = d_splice_alias(in, d);
    goto out;
out_detach:
    ctr = 0; // the dentry record holds them now
    // Cleared before the record is freed, so that ovl_dentry_release does not free it a second
    // time.
    d->d_fsdata = nullptr;
    ovl_dentry_release_now(oe);
out:
    for (u32 i = 0; i < ctr; i++)
        dput(stack[i].real_dentry);
    if (stack != stack_inline)
        kfree(stack);
    if (origin_ref) {
        dput(origin_ref->real_dentry);
        kfree(origin_ref);
    }
    if (upper)
        dput(upper);
    if (index)
        dput(index);
    kfree(upper_redirect);
    kfree(st.redirect_path);
    revert_creds(old);
    return err ? ERR_PTR<dentry>(err) : res;
}

// Real dentries of file systems that revalidate are asked in turn; the
// overlay dentry carries the flags only when one of them does.
static int ovl_revalidate_real(dentry *d, unsigned flags, bool weak)
{
    if (weak) {
        if (d->d_flags & DF_OP_WEAK_REVALIDATE)
            return d->d_op->d_weak_revalidate(d, flags);
        return 1;
    }
    if (!(d->d_flags & DF_OP_REVALIDATE))
        return 1;
    int ret = d->d_op->d_revalidate(d, flags);
    if (ret == 0) {
        // Invalidating may sleep, which a walk in RCU mode must not do.
        if (!(flags & walk_rcu))
            d_invalidate(d);
        ret = -ESTALE;
    }
    return ret;
}

static int ovl_revalidate_common(dentry *d, unsigned flags, bool weak)
{
    inode *in = d_inode_rcu(d);
    // The inode can vanish while the dentry is walked in RCU mode; -ECHILD asks for another try
    // outside it.
    if (!in)
        return -ECHILD;
    int ret = 1;
    dentry *upper = ovl_upper_dentry(d);
    if (upper)
        ret = ovl_revalidate_real(upper, flags, weak);
    // The first answer that is not positive ends the round and becomes the result.
    ovl_dentry_info *oe = OVL_E(d);
    for (u32 i = 0; ret > 0 && i < oe->lower_count; i++)
        ret = ovl_revalidate_real(oe->lowers[i].real_dentry, flags, weak);
    return ret;
}

static int ovl_dentry_revalidate(dentry *d, unsigned flags) { return ovl_revalidate_common(d, flags, false); }

static int ovl_dentry_weak_revalidate(dentry *d, unsigned flags) { return ovl_revalidate_common(d, flags, true); }

// Finds the dentry behind an overlay one: with in set, the one that holds this inode, otherwise
// for a regular file the one its data is read from.
static dentry *ovl_d_real(dentry *d, const inode *in)
{
    if (in && d_inode(d) == in)
        return d;
    if (!d_is_reg(d)) {
        if (!in || in == d_inode(d))
            return d;
        goto bug;
    }
    {
        dentry *upper = ovl_upper_dentry(d);
        // With no inode given, an upper file without data is passed over in favour of the lower
        // data file; a given inode is matched whether or not the upper has the data.
        if (upper && (!in || in == d_inode(upper)) && (in || ovl_inode_has_upper_data(d_inode(d))))
            return upper;
        dentry *lower = ovl_lowerdata_dentry(d);
        if (!lower)
            goto bug;
        // A lower layer may itself be an overlay, in which case it resolves its own layers.
        dentry *real = (lower->d_flags & DF_OP_REAL) ? lower->d_op->d_real(lower, in) : lower;
        if (!in || in == d_inode(real))
            return real;
    }
bug:
    WARN(1, "%s(%pd4, %s:%lu): real dentry (%p/%lu) not found\n", "ovl_d_real", d,
         in ? in->i_sb->s_id : "NULL", in ? in->i_ino : 0UL, in, in ? in->i_ino : 0UL);
    return d;
}

constinit const dentry_operations ovl_dentry_operations = {
    .d_revalidate = ovl_dentry_revalidate,
    .d_weak_revalidate = ovl_dentry_weak_revalidate,
    .d_release = ovl_dentry_release,
    .d_real = ovl_d_real,
};
