// Stand-in for reconfiguration until the freeze and reconfiguration core is
// built: the file system's reconfigure operation, then the flags of the
// context's mask.
#include <morvu/fs.h>
#include <morvu/fs_context.h>

int super_reconfigure(fs_context *fc)
{
    super_block *sb = fc->root->d_sb;
    if (fc->ops->reconfigure) {
        int err = fc->ops->reconfigure(fc);
        if (err)
            return err;
    }
    sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
    return 0;
}
