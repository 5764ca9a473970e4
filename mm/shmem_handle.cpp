// tmpfs file handles: {generation, inode number, 0} of type 1. An inode is
// put in the inode hash (by number + generation) the first time a handle
// names it, so decoding can find it again while it lives.
#include <morvu/exportfs.h>
#include <morvu/shmem_fs.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/spinlock.h>
#include <morvu/err.h>
#include <morvu/errno.h>

namespace {

DEFINE_SPINLOCK(shmem_hash_lock);

int shmem_encode_fh(inode *in, u32 *fh, int *len, inode *)
{
    if (*len < 3) {
        *len = 3;
        return FILEID_INVALID;
    }
    if (inode_unhashed(in)) {
        // Two encoders may race to hash the same inode: check again under the lock.
        spin_lock(&shmem_hash_lock);
        if (inode_unhashed(in))
            __insert_inode_hash(in, in->i_ino + in->i_generation);
        spin_unlock(&shmem_hash_lock);
    }
    fh[0] = in->i_generation;
    fh[1] = (u32)in->i_ino;
    fh[2] = 0;
    *len = 3;
    return FILEID_INO32_GEN;
}

int shmem_match(inode *in, void *data)
{
    const u32 *fh = static_cast<const u32 *>(data);
    return in->i_ino == fh[1] && in->i_generation == fh[0] && !fh[2];
}

dentry *shmem_fh_to_dentry(super_block *sb, const u32 *fh, int fh_len, int)
{
    if (fh_len < 3)
        return nullptr;
    inode *in = ilookup5(sb, (unsigned long)(fh[1] + fh[0]), shmem_match, const_cast<u32 *>(fh));
    if (!in)
        return nullptr;
    dentry *d = d_find_alias(in);
    if (!d)
        d = d_find_any_alias(in);
    iput(in);
    return d;
}

dentry *shmem_get_parent(dentry *) { return ERR_PTR<dentry>(-ESTALE); }

} // namespace

constinit const export_operations shmem_handle_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .get_parent = shmem_get_parent,
};
