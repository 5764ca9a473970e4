// What the shared-memory file system needs of the simple-file-system
// helpers and the seek calls of the file layer.
#pragma once
#include <morvu/fs.h>
#include <morvu/file_rw.h>
#include <morvu/file_table.h>

#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif
#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

extern const file_operations simple_dir_operations;
int noop_fsync(file *f, loff_t start, loff_t end, int datasync);
const char *simple_get_link(dentry *d, inode *in, delayed_call *done);
dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags);
int simple_empty(dentry *d);

