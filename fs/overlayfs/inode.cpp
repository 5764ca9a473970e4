// Overlay link counts: the union count of an indexed object, stored on the
// upper inode relative to a real one.
#include "ovl_entry.h"
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/stat.h>
#include <morvu/xattr.h>
#include <morvu/fs.h>

unsigned ovl_get_nlink(ovl_super_info *, dentry *lower, dentry *upper, unsigned fallback)
{
    if (!lower || !upper || d_inode(lower)->i_nlink == 1)
        return fallback;
    char buf[OVL_NLINK_TEXT_MAX];
    ssize_t res = vfs_getxattr(upper, ovl_attr_names[OVL_ATTR_NLINK], buf, sizeof(buf));
    int status = (int)res;
    u32 nlink = 0;
    if (res >= 0 &&
        ovl_nlink_decode(buf, (int)res, d_inode(lower)->i_nlink, d_inode(upper)->i_nlink, &nlink, &status))
        return nlink;
    ovl_warn_ratelimited("failed to get index nlink (%pd2, err=%i)\n", upper, status);
    return fallback;
}

kmem_cache *ovl_inode_cachep;

inode *ovl_alloc_inode(super_block *)
{
    auto *oi = static_cast<ovl_inode *>(kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL));
    if (!oi)
        return nullptr;
    oi->dir_cache = nullptr;
    oi->redirect_path = nullptr;
    oi->dir_version = 0;
    oi->state_bits = 0;
    oi->upper_dentry = nullptr;
    oi->lower_inode = nullptr;
    mutex_init(&oi->copy_lock);
    return &oi->base_inode;
}

void ovl_destroy_inode(inode *in)
{
    ovl_inode *oi = OVL_I(in);
    if (oi->upper_dentry)
        dput(oi->upper_dentry);
    if (oi->lower_inode)
        iput(oi->lower_inode);
    if (S_ISDIR(in->i_mode)) {
        if (ovl_dir_listing *l = oi->dir_cache) {
            ovl_free_entries(&l->entries);
            kfree(l);
        }
    } else if (oi->lowerdata_inode) {
        iput(oi->lowerdata_inode);
    }
    oi->dir_cache = nullptr;
}

void ovl_free_inode(inode *in)
{
    ovl_inode *oi = OVL_I(in);
    kfree(oi->redirect_path);
    kmem_cache_free(ovl_inode_cachep, oi);
}

int ovl_inode_key_match(inode *in, void *key) { return in->i_private == key; }

int ovl_inode_key_set(inode *in, void *key)
{
    in->i_private = key;
    return 0;
}

inode *ovl_layer_trap_get(super_block *sb, dentry *dir)
{
    if (!d_is_dir(dir))
        return ERR_PTR<inode>(-ENOTDIR);
    inode *key = d_inode(dir);
    inode *trap = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
    if (!trap)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(trap->i_state & ISTATE_NEW)) {
        // Two layer directories of one mount are the same directory.
        iput(trap);
        return ERR_PTR<inode>(-ELOOP);
    }
    trap->i_mode = S_IFDIR;
    trap->i_flags = IFL_DEAD;
    unlock_new_inode(trap);
    return trap;
}

bool ovl_is_layer_trap(super_block *sb, dentry *real)
{
    inode *key = d_inode(real);
    inode *trap = ilookup5_nowait(sb, (unsigned long)key, ovl_inode_key_match, key);
    if (!trap)
        return false;
    bool is_trap = (trap->i_flags & IFL_DEAD) && !OVL_I(trap)->upper_dentry && !OVL_I(trap)->lower_inode;
    iput(trap);
    return is_trap;
}

int ovl_store_link_count(dentry *d, inode *real, char base)
{
    char buf[OVL_NLINK_TEXT_MAX + 1];
    int len = ovl_nlink_format(buf, base, (int)d_inode(d)->i_nlink - (int)real->i_nlink);
    if (WARN_ON(len < 0))
        return -EIO;
    return vfs_setxattr(ovl_upper_dentry(d), ovl_attr_names[OVL_ATTR_NLINK], buf, len, 0);
}

int ovl_store_link_count_upper(dentry *d) { return ovl_store_link_count(d, d_inode(ovl_upper_dentry(d)), 'U'); }

int ovl_store_link_count_lower(dentry *d)
{
    return ovl_store_link_count(d, OVL_I(d_inode(d))->lower_inode, 'L');
}
