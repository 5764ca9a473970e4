// Directories: names looked up in the entry list sorted by name hash, and
// listed in list order with deletion entries holding their positions.
#include "vfs.h"
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_rw.h>
#include <morvu/fs_internal.h>
#include <morvu/namei.h>
#include <morvu/string.h>

namespace {

dentry *jffs2_lookup(inode *dir, dentry *target, unsigned int)
{
    if (target->d_name.len > JFFS2_MAX_NAME_LEN)
        return static_cast<dentry *>(ERR_PTR(-ENAMETOOLONG));
    const char *name = reinterpret_cast<const char *>(target->d_name.name);
    u32 len = target->d_name.len;
    u32 hash = full_name_hash(nullptr, name, len);

    jffs2_core_inode *dir_f = JFFS2_INODE_INFO(dir);
    mutex_lock(&dir_f->sem);
    jffs2_name_entry *found = nullptr;
    for (jffs2_name_entry *fd = dir_f->dents; fd && fd->nhash <= hash; fd = fd->next) {
        if (fd->nhash == hash && !memcmp(fd->name, name, len) && !fd->name[len]
            && (!found || fd->version > found->version))
            found = fd;
    }
    u32 ino = found ? found->ino : 0;
    mutex_unlock(&dir_f->sem);

    inode *in = nullptr;
    if (ino) {
        in = jffs2_iget(dir->i_sb, ino);
        if (IS_ERR(in))
            printk(KERN_WARNING "jffs2: iget() failed for ino #%u\n", ino);
    }
    return d_splice_alias(in, target);
}

int jffs2_readdir(file *filp, dir_context *ctx)
{
    inode *in = file_inode(filp);
    jffs2_core_inode *f = JFFS2_INODE_INFO(in);
    if (!dir_emit_dots(filp, ctx))
        return 0;
    mutex_lock(&f->sem);
    loff_t curofs = 1;
    for (jffs2_name_entry *fd = f->dents; fd; fd = fd->next) {
        curofs++;
        if (curofs < ctx->pos)
            continue;
        if (!fd->ino) {
            ctx->pos++;
            continue;
        }
        const char *name = reinterpret_cast<const char *>(fd->name);
        if (!ctx->actor(ctx, name, (int)strlen(name), ctx->pos, fd->ino, fd->type))
            break;
        ctx->pos++;
    }
    mutex_unlock(&f->sem);
    return 0;
}

} // namespace

const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_lookup,
};

const file_operations jffs2_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .readdir_shared = jffs2_readdir,
    .ioctl_op = jffs2_ioctl,
    .fsync = jffs2_fsync,
};
