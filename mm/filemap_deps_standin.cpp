// What the page cache needs of the buffer layer, the VFS objects and the
// address-space code until they exist: pages carry no buffers, every inode
// writes through the no-op device, and super blocks keep no error cursor.
#include <morvu/backing-dev.h>
#include <morvu/mm.h>
#include <morvu/pagemap.h>

int try_to_free_buffers(page *pg) { return !PageFlag(pg, PG_private); }
backing_dev_info *inode_backing_dev(inode *) { return &noop_backing_dev_info; }
void inode_record_sb_error(inode *, int) {}

// No flusher yet: nothing walks dirty inodes, and pages have no buffers.
#include <morvu/writeback.h>
int __set_page_dirty_buffers(page *pg) { return __set_page_dirty_nobuffers(pg); }

void block_invalidatepage(page *, unsigned, unsigned) {}

// No inode records yet: a file is as large as the page index reaches.
#include "filemap_deps.h"
loff_t i_size_read(const inode *) { return (loff_t)0xffffffffull << PAGE_SHIFT; }
