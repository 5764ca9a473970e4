// Signal descriptors: their 128-byte user record and system calls.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct signal_handlers;

struct signalfd_siginfo {
    u32 ssi_signo;
    s32 ssi_errno;
    s32 ssi_code;
    u32 ssi_pid;
    u32 ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid;
    u32 ssi_band;
    u32 ssi_overrun;
    u32 ssi_trapno;
    s32 ssi_status;
    s32 ssi_int;
    u64 ssi_ptr;
    u64 ssi_utime;
    u64 ssi_stime;
    u64 ssi_addr;
    u16 ssi_addr_lsb;
    u16 pad2;
    s32 ssi_syscall;
    u64 ssi_call_addr;
    u32 ssi_arch;
    u8 pad[28];
};
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_call_addr) == 88);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_arch) == 96);

// A handler table is freed: its signal descriptors' pollers drop their entries.
void signalfd_queue_teardown(signal_handlers *sighand);

long signalfd_syscall(int ufd, const void __user *user_mask, size_t sizemask);
long signalfd4_syscall(int ufd, const void __user *user_mask, size_t sizemask, int flags);
