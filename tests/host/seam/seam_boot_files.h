// The host's fake of the start-up file routines and the open-file calls the
// initial RAM file system unpacker makes: an in-memory table of names and
// inodes (no page cache, no mounts). The routines keep their own
// declarations; this adds inspection and fault injection.
#pragma once
#include <morvu/types.h>
#include <morvu/file_table.h>
#include <morvu/ktime.h>

// Inspection and fault injection.
struct fake_root_entry {
    const char *name;
    u32 mode, uid, gid, rdev, nlink;
    s64 atime, mtime;
    const char *data; // file bytes or link target
    size_t size;
    const void *inode; // equal for names of one inode
};
// The entry of a name, false when there is none.
bool fake_root_lookup(const char *name, fake_root_entry *out);
// Names in creation order; false past the end.
bool fake_root_entry_at(unsigned index, fake_root_entry *out);
unsigned fake_root_count();
// Files opened and not yet released by their last reference.
unsigned fake_root_open_files();
// Forgets every name, inode and file.
void fake_root_reset();
// Time stamp given to a directory that gains or loses a name.
extern s64 fake_root_now;
// The next write returns `err` (when negative, once); writes past `room`
// bytes in all (when not negative) fail with -ENOSPC.
extern int fake_root_write_error;
extern long fake_root_write_room;
// Names handed to the calls that were not terminated within the longest
// name the unpacker may pass (4096 bytes plus the terminator).
extern unsigned fake_root_bad_names;
