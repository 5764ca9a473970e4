// What the page cache reads of inodes.
#pragma once
#include <morvu/fs.h>

// One processor: a plain load of the 64-bit field is the size as last set.
inline loff_t i_size_read(const inode *host) { return READ_ONCE(host->i_size); }

struct xa_state;
// Takes a reference on the page an entry names and confirms the slot still
// holds it; false means the walk must look at the slot again.
bool page_cache_get_confirm(xa_state *xas, void *entry);
