// Copies of inode attributes from a lower to an upper inode, for file
// systems stacked over another.
#pragma once

struct inode;

void fsstack_copy_inode_size(inode *dst, const inode *src);
void fsstack_copy_attr_all(inode *dst, const inode *src);
