// Stand-in for the start-up file routines and the open-file calls the
// initial RAM file system unpacker makes, until the VFS and the open-file
// layer exist: an in-memory table of names and inodes (no page cache, no
// mounts), enough to fill and inspect the initial root.
#pragma once
#include <morvu/types.h>
#include <morvu/file_table.h>
#include <morvu/ktime.h>

struct kstat {
    u32 mode;
    u32 uid, gid;
    u32 rdev;
    u32 nlink;
    s64 size;
};

struct path;

[[nodiscard]] int boot_stat(const char *name, kstat *stat, int flags);
[[nodiscard]] int boot_rmdir(const char *name);
[[nodiscard]] int boot_unlink(const char *name);
[[nodiscard]] int boot_mkdir(const char *name, u32 mode);
[[nodiscard]] int boot_mknod(const char *name, u32 mode, u32 dev);
[[nodiscard]] int boot_symlink(const char *target, const char *name);
[[nodiscard]] int boot_link(const char *oldname, const char *newname);
[[nodiscard]] int boot_chown(const char *name, u32 user, u32 group, int flags);
[[nodiscard]] int boot_chmod(const char *name, u32 mode);
[[nodiscard]] int boot_utimes(const char *name, timespec64 *times);

// An error pointer when the file cannot be opened.
[[nodiscard]] file *filp_open(const char *name, int flags, u32 mode);
[[nodiscard]] int file_chown(file *f, u32 user, u32 group);
[[nodiscard]] int file_chmod(file *f, u32 mode);
[[nodiscard]] long vfs_truncate(const path *p, loff_t length);
[[nodiscard]] ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
[[nodiscard]] int vfs_utimes_path(const path *p, timespec64 *times);
// The open file's path, as the file's own path member will give it.
const path *file_standin_path(file *f);

// Inspection and fault injection, for tests and the in-kernel check.
struct boot_standin_entry {
    const char *name;
    u32 mode, uid, gid, rdev, nlink;
    s64 atime, mtime;
    const char *data; // file bytes or link target
    size_t size;
    const void *inode; // equal for names of one inode
};
// The entry of a name, false when there is none.
bool boot_standin_lookup(const char *name, boot_standin_entry *out);
// Names in creation order; false past the end.
bool boot_standin_entry_at(unsigned index, boot_standin_entry *out);
unsigned boot_standin_count();
// Files opened and not yet released by their last reference.
unsigned boot_standin_open_files();
// Forgets every name, inode and file.
void boot_standin_reset();
// Time stamp given to a directory that gains or loses a name.
extern s64 boot_standin_now;
// The next write returns `err` (when negative, once); writes past `room`
// bytes in all (when not negative) fail with -ENOSPC.
extern int boot_standin_write_error;
extern long boot_standin_write_room;
// Names handed to the calls that were not terminated within the longest
// name the unpacker may pass (4096 bytes plus the terminator).
extern unsigned boot_standin_bad_names;
