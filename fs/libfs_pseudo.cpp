// Pseudo file systems: device-less super blocks made through a mount context,
// holding only a root directory, for objects that live on no mounted tree.
#include <morvu/fs.h>
#include <morvu/fs_context.h>
#include <morvu/fs_internal.h>
#include <morvu/dcache.h>
#include <morvu/err.h>
#include <morvu/mm.h>
#include <morvu/slab.h>

namespace {

// Builds a super block that has nothing but a root directory. init_pseudo hangs a parameter record
// and the operations table on the mount context, and the code that called it may then fill in more
// of the record. When the context's get_tree runs, get_tree_nodev is handed pseudo_fs_fill_super,
// which copies the record into the super block and makes the root.
int pseudo_fs_fill_super(super_block *s, fs_context *fc)
{
    auto *ctx = static_cast<pseudo_fs_context *>(fc->fs_private);
    s->s_maxbytes = (loff_t)0x00000FFFFFFFF000ULL;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = (u32)ctx->magic;
    s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
    s->s_xattr = ctx->xattr;
    s->s_time_gran = 1;
    inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    timespec64 now = current_time(root);
    root->i_atime = now;
    root->i_mtime = now;
    root->i_ctime = now;
    // d_make_root takes over the inode reference, also on failure, so neither path drops root
    // here.
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    s->s_d_op = ctx->dops;
    return 0;
}

int pseudo_fs_get_tree(fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

void pseudo_fs_free(fs_context *fc) { kfree(fc->fs_private); }

const fs_context_ops pseudo_fs_context_ops = {.free = pseudo_fs_free, .get_tree = pseudo_fs_get_tree};

} // namespace

pseudo_fs_context *init_pseudo(fs_context *fc, unsigned long magic)
{
    // Zeroed, so ops, xattr and dops stay null unless set later; a null ops selects
    // simple_super_operations.
    auto *ctx = static_cast<pseudo_fs_context *>(kzalloc(sizeof(pseudo_fs_context), GFP_KERNEL));
    if (likely(ctx)) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
        fc->sb_flags |= SB_NOUSER;
        fc->global = true;
    }
    return ctx;
}
