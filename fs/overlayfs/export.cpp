// Overlay file handles: an object is named by its handle in one real
// layer (the upper for pure upper objects, the origin for the rest), and
// found again from the inode cache, the index, or by walking the real
// path down through overlay lookups.
#include "ovl_entry.h"
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/exportfs.h>
#include <morvu/mount.h>
#include <morvu/namei.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/bitops.h>

// Turns overlay dentries into file handles for exportfs and turns handles back into dentries.
// Encoding picks one real dentry, upper or lowest-numbered lower, and copies its handle out,
// sometimes copying up an ancestor first so that a lower directory stays reachable. Decoding
// checks the record, then branches on its upper flag. Non-directories may come back as
// disconnected aliases, while directories go through ovl_lookup_real, which finds a cached
// ancestor and looks up one component at a time below it. That walk and its ancestor search call
// each other, hence this early declaration. Encoding and decoding of real handles run under
// overridden credentials.
dentry *ovl_lookup_real(super_block *sb, dentry *real, ovl_stack_layer *layer);

namespace {

constexpr int OVL_FILEID_V1 = 0xf8;
constexpr int OVL_FILEID_V0 = 0xfb;

// The layer through which a directory's origin is reachable from the root:
// 0 when it is its upper, else the lower layer's position.
int ovl_connectable_layer(dentry *d)
{
    // The root counts as reachable down through its whole lower stack. With lower_count 3 it
    // returns 3, so a child whose origin is in layer 2 needs no copy up on account of the root.
    if (d == d->d_sb->s_root)
        return (int)OVL_E(d)->lower_count;
    if (ovl_upper_dentry(d) && !test_bit(OVL_STATE_INDEXED, &OVL_I(d_inode(d))->state_bits))
        return 0;
    ovl_dentry_info *oe = OVL_E(d);
    return oe->lower_count ? (int)oe->lowers[0].layer_ref->position : 0;
}

// Returns 0 at once if an upper already exists, so calling it on a copied-up dentry costs nothing.
// Write access is released only if it was obtained, and the result of the copy up is returned as
// it is.
int ovl_encode_maybe_copy_up(dentry *d)
{
    if (ovl_upper_dentry(d))
        return 0;
    int err = ovl_upper_write_begin(d);
    if (!err) {
        err = ovl_copy_up_entry(d);
        ovl_upper_write_end(d);
    }
    if (err)
        ovl_warn_ratelimited("failed to copy up on encode (%pd2, err=%i)\n", d, err);
    return err;
}

// Climbs from d until the chain above it is known to lead to the origin's layer, copying up at
// most one dentry on the way. Returns that layer's position, which the caller reads as "encode the
// lower", or a negative error. The root and dentries without a lower are refused, since neither
// has an origin to connect.
int ovl_connect_layer(dentry *d)
{
    if (WARN_ON(d == d->d_sb->s_root) || WARN_ON(!ovl_lower_dentry(d)))
        return -EIO;
    int origin_layer = (int)OVL_E(d)->lowers[0].layer_ref->position;
    if (ovl_entry_flag_test(OVL_ENTRY_CONNECTED, d))
        return origin_layer;
    int err = 0;
    dentry *next = dentry_get(d);
    for (;;) {
        dentry *parent = dget_parent(next);
        if (WARN_ON(parent == next)) {
            err = -EIO;
            dput(parent);
            break;
        }
        // The parent does not lead to the origin's layer but next still does, so next is the one
        // to copy up. Say the origin is in layer 2: a parent with a non-indexed upper gives 0, and
        // one whose first lower is in layer 1 gives 1. Both are below 2 and stop the climb here.
        if (ovl_connectable_layer(parent) < origin_layer) {
            err = ovl_encode_maybe_copy_up(next);
            dput(parent);
            break;
        }
        // A connected or indexed parent already settles the path above it, so nothing needs
        // copying up. This test must follow the layer comparison, which can still demand a copy up
        // under such a parent.
        if (ovl_entry_flag_test(OVL_ENTRY_CONNECTED, parent) ||
            test_bit(OVL_STATE_INDEXED, &OVL_I(d_inode(parent))->state_bits)) {
            dput(parent);
            break;
        }
        // The reference taken by dget_parent passes to next, so exactly one dentry is held between
        // rounds.
        dput(next);
        next = parent;
    }
    dput(next);
    if (err)
        return err;
    // Remembered on d alone, and only after success, so later encodes skip the climb and a failed
    // copy up is tried again.
    ovl_entry_flag_set(OVL_ENTRY_CONNECTED, d);
    return origin_layer;
}

// Returns the handle's full length in bytes even when it exceeds buflen, in which case fid is left
// untouched; errors are negative. The upper is encoded when there is no lower or when the upper is
// not indexed. Otherwise the first lower is used, and a directory must pass ovl_connect_layer
// first if an upper layer exists to copy up into.
int ovl_dentry_to_fid(dentry *d, u32 *fid, int buflen)
{
    bool upper_layer = OVL_FS(d->d_sb)->layers[0].private_mnt != nullptr;
    int enc_lower;
    if (!ovl_lower_dentry(d))
        enc_lower = 0;
    else if (ovl_upper_dentry(d) && !test_bit(OVL_STATE_INDEXED, &OVL_I(d_inode(d))->state_bits))
        enc_lower = 0;
    else if (d_is_dir(d) && upper_layer)
        enc_lower = ovl_connect_layer(d);
    else
        enc_lower = 1;
    if (enc_lower < 0) {
        ovl_warn_ratelimited("failed to encode file handle (%pd2, err=%i)\n", d, enc_lower);
        return enc_lower;
    }
    const credentials *old = ovl_creds_override(d->d_sb);
    ovl_file_handle *fh =
        enc_lower ? ovl_make_real_fh(ovl_lower_dentry(d), false) : ovl_make_real_fh(ovl_upper_dentry(d), true);
    revert_creds(old);
    if (IS_ERR(fh)) {
        ovl_warn_ratelimited("failed to encode file handle (%pd2, err=%i)\n", d, (int)PTR_ERR(fh));
        return (int)PTR_ERR(fh);
    }
    int len = (int)ovl_fh_len(fh);
    if (len <= buflen)
        memcpy(fid, fh, len);
    kfree(fh);
    return len;
}

// Lengths are in 32-bit words outside and in bytes inside. With *max_len 8 the buffer holds 32
// bytes; a 40-byte handle then sets *max_len to 10 and returns FILEID_INVALID, which tells the
// caller the size to retry with. A request to include the parent is refused.
int ovl_export_encode_fh(inode *in, u32 *fid, int *max_len, inode *parent)
{
    if (parent)
        return FILEID_INVALID;
    dentry *alias = d_find_any_alias(in);
    if (!alias)
        return FILEID_INVALID;
    int bytes = ovl_dentry_to_fid(alias, fid, *max_len * 4);
    dput(alias);
    if (bytes <= 0)
        return FILEID_INVALID;
    // Must be computed before *max_len is overwritten, or the handle would be compared with its
    // own size.
    bool fits = bytes <= *max_len * 4;
    *max_len = bytes / 4;
    return fits ? OVL_FILEID_V1 : FILEID_INVALID;
}

// A disconnected alias of a non-directory.
dentry *ovl_make_alias(super_block *sb, dentry *upper, ovl_lower_ref *lower, dentry *index)
{
    dentry *real = upper ? upper : index ? index : lower->real_dentry;
    if (d_is_dir(real))
        return ERR_PTR<dentry>(-EIO);
    ovl_inode_args args = {};
    // An index stands in as the upper when no upper was passed, so the inode is built on the
    // copied-up object rather than on the origin.
    args.upper_dentry = upper ? dentry_get(upper) : index ? dentry_get(index) : nullptr;
    args.lower_refs = lower;
    args.lower_count = lower ? 1 : 0;
    args.indexed = index != nullptr;
    inode *in = ovl_get_inode_args(sb, &args);
    if (IS_ERR(in))
        return ERR_PTR<dentry>((int)PTR_ERR(in));
    if (upper)
        ovl_inode_mark_upper_data(in);
    // The inode may already have a dentry from an earlier lookup or decode. That one is reused,
    // and the inode reference obtained above is dropped.
    dentry *d = d_find_any_alias(in);
    if (d) {
        iput(in);
        return d;
    }
    d = d_alloc_anon(in->i_sb);
    if (!d) {
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    ovl_dentry_info *oe = ovl_dentry_info_alloc(lower ? 1 : 0);
    if (!oe) {
        dput(d);
        iput(in);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    if (lower)
        oe->lowers[0] = {lower->layer_ref, dentry_get(lower->real_dentry)};
    d->d_fsdata = oe;
    if (upper)
        ovl_entry_set_upper_alias(d);
    ovl_dentry_reval_from_layers(d, OVL_I(in)->upper_dentry);
    return d_instantiate_anon(d, in);
}

// The overlay dentry's real dentry in a layer (0: the upper).
dentry *ovl_dentry_real_at(dentry *d, int idx)
{
    if (!idx)
        return ovl_upper_dentry(d);
    ovl_dentry_info *oe = OVL_E(d);
    for (u32 i = 0; i < oe->lower_count; i++)
        if ((int)oe->lowers[i].layer_ref->position == idx)
            return oe->lowers[i].real_dentry;
    return nullptr;
}

// Returns a referenced overlay dentry for real, null when neither the inode cache nor the index
// knows it, or an error. Null is not a failure: ovl_find_real_ancestor takes it as a signal to try
// the parent.
dentry *ovl_lookup_by_real_inode(super_block *sb, dentry *real, ovl_stack_layer *layer)
{
    ovl_super_info *ofs = OVL_FS(sb);
    dentry *this_ = nullptr;
    inode *in = ovl_inode_find(sb, real, layer->position == 0);
    if (IS_ERR(in))
        return ERR_PTR<dentry>((int)PTR_ERR(in));
    if (in) {
        this_ = d_find_any_alias(in);
        iput(in);
    }
    // A lower directory may have been copied up, in which case the index leads to its upper, and
    // that is looked up in layer 0. Since position 0 skips this branch, the recursion goes no
    // deeper than one level.
    if (!this_ && layer->position && ofs->index_dir && !WARN_ON(!d_is_dir(real))) {
        dentry *index = ovl_lookup_index(ofs, nullptr, real, false);
        if (IS_ERR(index))
            return index;
        if (index) {
            dentry *upper = ovl_index_upper(ofs, index);
            dput(index);
            if (IS_ERR_OR_NULL(upper))
                return upper;
            this_ = ovl_lookup_real(sb, upper, &ofs->layers[0]);
            dput(upper);
        }
    }
    if (IS_ERR_OR_NULL(this_))
        return this_;
    // The dentry found must really have this real dentry in the given layer. Otherwise the walk
    // would continue from an unrelated place in the overlay.
    if (ovl_dentry_real_at(this_, (int)layer->position) != real) {
        dput(this_);
        return ERR_PTR<dentry>(-EIO);
    }
    return this_;
}

// Tries real itself, then each parent, and returns the first overlay dentry found, referenced.
// Reaching the layer's root gives the overlay root. An error pointer is non-null too, so it ends
// the climb just as a match does.
dentry *ovl_find_real_ancestor(super_block *sb, dentry *real, ovl_stack_layer *layer)
{
    dentry *root = layer->private_mnt->mnt_root;
    if (real == root)
        return dentry_get(sb->s_root);
    dentry *next = dentry_get(real);
    dentry *ancestor = nullptr;
    for (;;) {
        dentry *parent = dget_parent(next);
        ancestor = ovl_lookup_by_real_inode(sb, next, layer);
        if (ancestor) {
            dput(parent);
            break;
        }
        if (parent == root) {
            ancestor = dentry_get(sb->s_root);
            dput(parent);
            break;
        }
        // A dentry that is its own parent is the top of the real filesystem. Getting there without
        // meeting the layer's root means real lies outside the layer.
        if (parent == next) {
            ancestor = ERR_PTR<dentry>(-EXDEV);
            dput(parent);
            break;
        }
        dput(next);
        next = parent;
    }
    dput(next);
    return ancestor;
}

// Looks up real's name under connected and accepts the result only if it is backed by real in this
// layer. The errors differ on purpose: -ECHILD means connected no longer sits over real's parent
// and makes ovl_lookup_real search again, while -ENOENT and -ESTALE end its walk.
dentry *ovl_lookup_real_one(dentry *connected, dentry *real, ovl_stack_layer *layer)
{
    inode *dir = d_inode(connected);
    dentry *this_;
    // Held across both the parent check and the lookup, so that the overlay directory's entries do
    // not change between them.
    inode_lock(dir);
    dentry *parent = dget_parent(real);
    if (ovl_dentry_real_at(connected, (int)layer->position) != parent) {
        this_ = ERR_PTR<dentry>(-ECHILD);
    } else {
        char name[256];
        u32 len = real->d_name.len < sizeof(name) ? real->d_name.len : (u32)sizeof(name) - 1;
        memcpy(name, real->d_name.name, len);
        name[len] = 0;
        this_ = lookup_one_len(name, connected, (int)len);
        if (!IS_ERR(this_) && !this_->d_inode) {
            dput(this_);
            this_ = ERR_PTR<dentry>(-ENOENT);
        } else if (!IS_ERR(this_) && ovl_dentry_real_at(this_, (int)layer->position) != real) {
            dput(this_);
            this_ = ERR_PTR<dentry>(-ESTALE);
        }
    }
    dput(parent);
    inode_unlock(dir);
    if (IS_ERR(this_))
        ovl_warn_ratelimited("failed to lookup one by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                             (int)layer->position, connected, (int)PTR_ERR(this_));
    return this_;
}

} // namespace

// Each round climbs from real to the child just below the connected dentry, then looks up that
// child. For real a/b/c with overlay a connected, the first round looks up b and the second c,
// after which the real dentries match and the loop ends. The caller owns the returned reference.
dentry *ovl_lookup_real(super_block *sb, dentry *real, ovl_stack_layer *layer)
{
    dentry *connected = ovl_find_real_ancestor(sb, real, layer);
    if (IS_ERR(connected))
        return connected;
    int err = 0;
    while (!err) {
        dentry *rc = ovl_dentry_real_at(connected, (int)layer->position);
        if (rc == real)
            break;
        // The topmost real dentry below the connected one.
        dentry *next = dentry_get(real);
        for (;;) {
            dentry *parent = dget_parent(next);
            if (parent == rc) {
                dput(parent);
                break;
            }
            if (parent == layer->private_mnt->mnt_root) {
                // Moved away meanwhile: start again from the root.
                dput(parent);
                dput(connected);
                connected = dentry_get(sb->s_root);
                break;
            }
            if (parent == next) {
                dput(parent);
                err = -EXDEV;
                break;
            }
            dput(next);
            next = parent;
        }
        if (!err) {
            dentry *this_ = ovl_lookup_real_one(connected, next, layer);
            if (IS_ERR(this_)) {
                err = (int)PTR_ERR(this_);
                // A rename got in between. The nearest known ancestor is searched afresh, and if
                // one is found it replaces connected and the walk goes on.
                if (err == -ECHILD) {
                    this_ = ovl_find_real_ancestor(sb, real, layer);
                    err = IS_ERR(this_) ? (int)PTR_ERR(this_) : 0;
                }
            }
            if (!err) {
                dput(connected);
                connected = this_;
            }
        }
        dput(next);
    }
    if (err) {
        ovl_warn_ratelimited("failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
                             (int)layer->position, connected, err);
        dput(connected);
        return ERR_PTR<dentry>(err);
    }
    return connected;
}

// Needs at least one real dentry, and for a directory either upper or lower, since the layer to
// walk comes from one of them. An index directory must be resolved to its upper beforehand, as
// ovl_get_dentry_lower does.
static dentry *ovl_dentry_from_real(super_block *sb, dentry *upper, ovl_lower_ref *lower, dentry *index)
{
    ovl_super_info *ofs = OVL_FS(sb);
    dentry *real = upper ? upper : index ? index : lower->real_dentry;
    if (!d_is_dir(real))
        return ovl_make_alias(sb, upper, lower, index);
    // The walk relies on parent links, so a directory that is disconnected or no longer hashed
    // cannot be located by path.
    if ((real->d_flags & DF_DISCONNECTED) || d_unhashed(real))
        return ERR_PTR<dentry>(-ENOENT);
    return ovl_lookup_real(sb, real, upper ? &ofs->layers[0] : lower->layer_ref);
}

static dentry *ovl_get_dentry_upper(super_block *sb, const ovl_file_handle *fh)
{
    ovl_super_info *ofs = OVL_FS(sb);
    if (!ofs->layers[0].private_mnt)
        return ERR_PTR<dentry>(-EACCES);
    dentry *upper = ovl_decode_origin(fh, ofs->layers[0].private_mnt, true);
    if (IS_ERR_OR_NULL(upper))
        return upper;
    dentry *d = ovl_dentry_from_real(sb, upper, nullptr, nullptr);
    dput(upper);
    return d;
}

// Goes from cheap to costly: the inode cache, then the index, then a fresh lookup from the origin.
// A null result is turned into -ESTALE by ovl_fh_to_dentry.
static dentry *ovl_get_dentry_lower(super_block *sb, const ovl_file_handle *fh)
{
    ovl_super_info *ofs = OVL_FS(sb);
    ovl_lower_ref *origin = nullptr;
    dentry *index = nullptr;
    dentry *d = nullptr;
    int err = ovl_check_origin_fh(ofs, fh, false, nullptr, &origin);
    if (err)
        return ERR_PTR<dentry>(err);
    // A disconnected directory skips the cache here and is decoded again further down.
    if (!d_is_dir(origin->real_dentry) || !(origin->real_dentry->d_flags & DF_DISCONNECTED)) {
        inode *in = ovl_inode_find(sb, origin->real_dentry, false);
        if (IS_ERR(in)) {
            d = ERR_PTR<dentry>((int)PTR_ERR(in));
            goto out;
        }
        if (in) {
            d = d_find_any_alias(in);
            iput(in);
            if (d)
                goto out;
        }
    }
    if (ofs->index_dir) {
        index = ovl_index_by_handle(ofs, fh);
        if (IS_ERR(index)) {
            d = index;
            // Cleared so that the cleanup at the end does not call dput on an error pointer.
            index = nullptr;
            goto out;
        }
    }
    if (index && d_is_dir(index)) {
        dentry *upper = ovl_index_upper(ofs, index);
        d = upper;
        if (!IS_ERR_OR_NULL(upper)) {
            d = ovl_dentry_from_real(sb, upper, nullptr, nullptr);
            dput(upper);
        }
        goto out;
    }
    if (d_is_dir(origin->real_dentry)) {
        dput(origin->real_dentry);
        // Cleared before decoding again: if that fails, the cleanup must not drop the same
        // reference twice.
        origin->real_dentry = nullptr;
        err = ovl_check_origin_fh(ofs, fh, true, nullptr, &origin);
        if (err) {
            d = ERR_PTR<dentry>(err);
            goto out;
        }
    }
    if (index) {
        // An index is used only after its stored origin has been checked against the dentry
        // decoded from the handle.
        err = ovl_verify_set_fh(ofs, index, OVL_ATTR_ORIGIN, origin->real_dentry, false, false);
        if (err) {
            d = ERR_PTR<dentry>(err);
            goto out;
        }
    }
    d = ovl_dentry_from_real(sb, nullptr, origin, index);
out:
    if (origin->real_dentry)
        dput(origin->real_dentry);
    kfree(origin);
    if (index)
        dput(index);
    return d;
}

// Accepts both handle forms, validates the record before reading its flags, and then decodes by
// layer. A stale handle is an ordinary outcome and returns without a warning; other errors are
// logged.
dentry *ovl_fh_to_dentry(super_block *sb, const u32 *fid, int fh_len, int fh_type)
{
    int bytes = fh_len * 4;
    const ovl_file_handle *fh = reinterpret_cast<const ovl_file_handle *>(fid);
    ovl_file_handle *copy = nullptr;
    u8 flags = 0;
    dentry *d;
    int err = -EINVAL;
    if (fh_type == OVL_FILEID_V0 && bytes > (int)OVL_FH_PAD) {
        // The older form lacks the alignment bytes.
        copy = static_cast<ovl_file_handle *>(kzalloc(bytes, GFP_KERNEL));
        err = -ENOMEM;
        if (!copy)
            goto out_err;
        // Shifting the data by OVL_FH_PAD puts the record where the current form has it, so the
        // code below handles one layout. For that form copy stays null, which kfree accepts.
        memcpy(reinterpret_cast<u8 *>(copy) + OVL_FH_PAD, fid, bytes - OVL_FH_PAD);
        fh = copy;
    } else if (fh_type != OVL_FILEID_V1 || bytes <= (int)OVL_FH_PAD) {
        goto out_err;
    }
    err = -EINVAL;
    if (bytes < (int)(OVL_FH_PAD + OVL_ORIGIN_HEAD))
        goto out_err;
    err = ovl_origin_record_check(&fh->rec, bytes - OVL_FH_PAD);
    if (err)
        goto out_err;
    flags = fh->rec.flag_bits;
    {
        const credentials *old = ovl_creds_override(sb);
        d = (flags & OVL_ORIGIN_UPPER) ? ovl_get_dentry_upper(sb, fh) : ovl_get_dentry_lower(sb, fh);
        revert_creds(old);
    }
    if (!d)
        d = ERR_PTR<dentry>(-ESTALE);
    err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
    if (err && err != -ESTALE)
        goto out_err;
    kfree(copy);
    return d;
out_err:
    ovl_warn_ratelimited("failed to decode file handle (len=%d, type=%d, flags=%x, err=%i)\n", fh_len, fh_type,
                         flags, err);
    kfree(copy);
    return ERR_PTR<dentry>(err);
}

// Refuses parent lookups, matching ovl_export_encode_fh, which never issues a handle that includes
// a parent.
static dentry *ovl_fh_to_parent(super_block *, const u32 *, int, int)
{
    ovl_warn_ratelimited("connectable file handles not supported; use 'no_subtree_check' exportfs option.\n");
    return ERR_PTR<dentry>(-EACCES);
}

static int ovl_export_get_name(dentry *, char *, dentry *)
{
    // Decoding gives connected directories: nothing needs a name found.
    WARN_ON_ONCE(1);
    return -EIO;
}

// Not expected to be called, for the same reason as ovl_export_get_name: decoded directories are
// already connected.
static dentry *ovl_export_get_parent(dentry *)
{
    WARN_ON_ONCE(1);
    return ERR_PTR<dentry>(-EIO);
}

constinit const export_operations ovl_export_operations = {
    .encode_fh = ovl_export_encode_fh,
    .fh_to_dentry = ovl_fh_to_dentry,
    .fh_to_parent = ovl_fh_to_parent,
    .get_name = ovl_export_get_name,
    .get_parent = ovl_export_get_parent,
};
