// What the page cache reads of inodes.
#pragma once
#include <morvu/fs.h>

// One processor: a plain load of the 64-bit field is the size as last set.
inline loff_t i_size_read(const inode *host) { return READ_ONCE(host->i_size); }
