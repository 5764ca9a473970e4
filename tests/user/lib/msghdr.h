// The 32-bit message header and vector records of sendmsg and recvmsg, as
// the user programs fill them.
#pragma once
#include "syscall.h"

struct iov32 {
    const void *base;
    u32 len;
};

struct msghdr32 {
    void *name;
    int namelen;
    iov32 *iov;
    u32 iovlen;
    void *control;
    u32 controllen;
    u32 flags;
};
