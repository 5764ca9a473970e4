// Bytes as a squashfs image on the fake disk: mount, walk every directory,
// read every file and link, decode handles, unmount. Nothing may be read
// past the device, and every failure is one of the reader's errors.
#include <cstdint>
#include <cstdlib>
#include "fs/squashfs_fixture.h"
#include <morvu/exportfs.h>

namespace {

bool allowed(long err)
{
    return err == 0 || err == -EIO || err == -EINVAL || err == -ENOMEM || err == -ENOENT || err == -ENAMETOOLONG;
}

void check(long err)
{
    if (!allowed(err))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 96 || size > (1u << 20))
        return 0;
    sqt::world_setup();
    std::vector<u8> image(data, data + size);
    sqt::disk *d = sqt::disk_create(image);
    sqt::mounted m = sqt::mount(d);
    check(m.err);
    if (m.root) {
        check(sqt::walk(m.root, [](const std::string &, dentry *de) {
            inode *in = de->d_inode;
            if (S_ISREG(in->i_mode) || S_ISLNK(in->i_mode)) {
                std::string bytes;
                if (in->i_size <= (8 << 20))
                    check(sqt::read_all(in, &bytes));
            }
        }));
        super_block *sb = m.root->d_sb;
        const export_operations *ops = sb->s_export_op;
        if (ops) {
            for (u32 n = 0; n < 8; n++) {
                u32 fh[4] = {n, 0, n + 1, 0};
                dentry *e = ops->fh_to_dentry(sb, fh, 4, FILEID_INO32_GEN_PARENT);
                if (IS_ERR(e))
                    check(PTR_ERR(e));
                else if (e)
                    dput(e);
                e = ops->fh_to_parent(sb, fh, 4, FILEID_INO32_GEN_PARENT);
                if (IS_ERR(e))
                    check(PTR_ERR(e));
                else if (e)
                    dput(e);
            }
        }
        squashfs_sb_info *msblk = squashfs_sb(sb);
        if (d->highest > d->size)
            abort();
        // Every cache entry is free once the walk is done.
        for (squashfs_cache *c : {msblk->block_cache, msblk->fragment_cache, msblk->read_page})
            if (c && c->unused != c->entries)
                abort();
        sqt::umount(m.root);
    }
    sqt::disk_destroy(d);
    return 0;
}
