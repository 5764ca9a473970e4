// Mounts: one subtree of a super block placed into the name space.
#pragma once
#include <morvu/types.h>

struct mount;
struct file;

constexpr u32 MNTF_NOSUID = 0x1;
constexpr u32 MNTF_NODEV = 0x2;
constexpr u32 MNTF_NOEXEC = 0x4;
constexpr u32 MNTF_NOATIME = 0x8;
constexpr u32 MNTF_NODIRATIME = 0x10;
constexpr u32 MNTF_RELATIME = 0x20;
constexpr u32 MNTF_READONLY = 0x40;
constexpr u32 MNTF_NOSYMFOLLOW = 0x80;
constexpr u32 MNTF_SHRINKABLE = 0x100;
constexpr u32 MNTF_WRITE_HOLD = 0x200;
constexpr u32 MNTF_SHARED = 0x1000;
constexpr u32 MNTF_UNBINDABLE = 0x2000;
constexpr u32 MNTF_INTERNAL = 0x4000;
constexpr u32 MNTF_LOCK_ATIME = 0x40000;
constexpr u32 MNTF_LOCK_NOEXEC = 0x80000;
constexpr u32 MNTF_LOCK_NOSUID = 0x100000;
constexpr u32 MNTF_LOCK_NODEV = 0x200000;

// The mount's flag word; 0 for none.
u32 mount_flags_of(const mount *mnt);
[[nodiscard]] int mnt_want_write(mount *mnt);
void mnt_drop_write(mount *mnt);
[[nodiscard]] int mnt_want_write_file(file *f);
void mnt_drop_write_file(file *f);
