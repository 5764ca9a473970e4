// What the page cache reads of inodes until their records exist.
#pragma once
#include <morvu/types.h>

struct inode;
loff_t i_size_read(const inode *host);
