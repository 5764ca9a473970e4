// Time-stamp changes by path or descriptor, and their system calls.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct path;
struct timespec64;
struct old_timespec32;
struct old_timeval32;
struct kernel_timespec;

// Nanosecond markers: set this stamp to now, or leave it alone.
constexpr long UTIME_NOW = 0x3fffffff;
constexpr long UTIME_OMIT = 0x3ffffffe;

// Descriptor flags of the calls.
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr int AT_EMPTY_PATH = 0x1000;

// times: access then modification; null touches both.
[[nodiscard]] int utimes_apply(const path *p, timespec64 *times);
[[nodiscard]] long utimes_at(int dfd, const char __user *name, timespec64 *times, int flags);

// The old utime layout: two signed 32-bit seconds.
struct old_utimbuf32 {
    s32 actime;
    s32 modtime;
};

long utime_syscall(const char __user *name, const old_utimbuf32 __user *times);
long utimes_syscall(const char __user *name, const old_timeval32 __user *utimes);
long futimesat_syscall(int dfd, const char __user *name, const old_timeval32 __user *utimes);
long utimensat_syscall(int dfd, const char __user *name, const old_timespec32 __user *t, int flags);
long utimensat_time64_syscall(int dfd, const char __user *name, const kernel_timespec __user *t, int flags);
