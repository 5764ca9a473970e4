// Stand-ins for the write-back calls the inode cache makes, until that
// layer lands: nothing is written back.
#pragma once
#include <morvu/types.h>

struct inode;
struct address_space;
struct super_block;
struct file_operations;

// Writes the inode's metadata alone through its file system.
int sync_inode_metadata(inode *in, int wait);
void inode_detach_wb(inode *in);
void inode_io_list_del(inode *in);
void inode_wait_for_writeback(inode *in);
void cgwb_umount_wait();
