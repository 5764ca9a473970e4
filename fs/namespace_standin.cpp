// Stand-in for the mount records until the mount core is built: nothing is
// mounted anywhere, write access follows the super block's read-only bit.
#include <morvu/fs.h>
#include <morvu/fs_internal.h>
#include <morvu/mount.h>

u32 mount_flags_of(const mount *) { return 0; }
int mnt_want_write(mount *) { return 0; }
void mnt_drop_write(mount *) {}
int mnt_want_write_file(file *f) { return IS_RDONLY(file_inode(f)) ? -EROFS : 0; }
void mnt_drop_write_file(file *) {}
mount *mount_hash_find(mount *, dentry *) { return nullptr; }
bool mount_is_mounted_here(mount *parent, dentry *d) { return mount_hash_find(parent, d) != nullptr; }
void mounts_detach_at(dentry *) {}
void mnt_init() {}
