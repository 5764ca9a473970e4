// File-system statistics in their user layouts, the statfs family and
// ustat, the file-type code conversions and pins.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>
#include <morvu/list.h>
#include <morvu/wait.h>

struct kstatfs;
struct dentry;
struct path;
struct mount;

// Big-endian user records, as the 32-bit ABI lays them out.
struct statfs32_record {
    u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    u32 f_namelen, f_frsize, f_flags;
    u32 f_spare[4];
};
static_assert(sizeof(statfs32_record) == 64);

struct statfs64_record {
    u32 f_type, f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    u32 f_namelen, f_frsize, f_flags;
    u32 f_spare[4];
} __attribute__((aligned(4)));
static_assert(sizeof(statfs64_record) == 88 && __builtin_offsetof(statfs64_record, f_blocks) == 8 &&
              __builtin_offsetof(statfs64_record, f_fsid) == 48 && __builtin_offsetof(statfs64_record, f_spare) == 68);

struct ustat_record {
    s32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(ustat_record) == 20);

// -EOVERFLOW when a count does not fit the 32-bit layout.
[[nodiscard]] int statfs_to_user32(const kstatfs *st, statfs32_record *r);
void statfs_to_user64(const kstatfs *st, statfs64_record *r);
[[nodiscard]] int dentry_statfs(dentry *d, kstatfs *st);
[[nodiscard]] int vfs_statfs(const path *p, kstatfs *st);
[[nodiscard]] int vfs_get_fsid(dentry *d, u32 fsid[2]);

long statfs_syscall(const char __user *name, void __user *buf);
long statfs64_syscall(const char __user *name, size_t size, void __user *buf);
long fstatfs_syscall(unsigned fd, void __user *buf);
long fstatfs64_syscall(unsigned fd, size_t size, void __user *buf);
long ustat_syscall(unsigned dev, void __user *ubuf);

// File-type codes of file systems and directory-entry types.
unsigned char fs_umode_to_ftype(u16 mode);
unsigned char fs_ftype_to_dtype(unsigned ftype);
unsigned char fs_umode_to_dtype(u16 mode);

// A record torn down before its mount goes or its super block turns
// read-only; the kill operation unlinks it, sets done positive and wakes
// the queue.
struct pin_entry {
    wait_queue wait;
    int done; // 0 live, -1 being killed, positive killed
    hlist_node s_list;
    hlist_node m_list;
    void (*kill)(pin_entry *p);
};
void pin_entry_kill(pin_entry *p);
void mount_pins_kill(mount *m);
void sb_pins_kill(hlist_head *list);
