// Stand-ins for the page-cache, buffer and write-back calls the inode cache
// makes, until those layers land: no page is ever cached for an inode of
// these file systems, no buffer is attached and nothing is written back.
#pragma once
#include <morvu/types.h>

struct inode;
struct address_space;
struct super_block;
struct file_operations;

void truncate_inode_pages_final(address_space *mapping);
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
bool inode_has_buffers(inode *in);
// Writes and waits for the buffers of the mapping: none are ever attached.
int sync_mapping_buffers(address_space *mapping);
// Writes the inode's metadata alone through its file system.
int sync_inode_metadata(inode *in, int wait);
bool remove_inode_buffers(inode *in);
void inode_detach_wb(inode *in);
void inode_io_list_del(inode *in);
void inode_wait_for_writeback(inode *in);
void cgwb_umount_wait();
void locks_free_lock_context(inode *in);
void posix_acl_release_cached(inode *in);
void bd_forget(inode *in);
int __break_lease(inode *in, unsigned int mode, unsigned int type);

// Default operations of block-device and FIFO inodes: opening fails until
// the block and pipe layers exist.
extern const file_operations blkdev_default_fops;
// Sets the size and drops the cached pages past it.
void truncate_setsize(inode *in, loff_t newsize);
