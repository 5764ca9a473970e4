// Stand-in for the change-notification core: no group exists, so there is
// nobody to tell.
#include <morvu/fsnotify_standin.h>

int fsnotify(u32, const void *, int, inode *, const qstr *, inode *, u32) { return 0; }
int __fsnotify_parent(dentry *, u32, const void *, int) { return 0; }
void __fsnotify_inode_delete(inode *) {}
void fsnotify_sb_teardown(super_block *) {}
