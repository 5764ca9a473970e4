// The kernel form of a sendmsg/recvmsg header and the family operations
// record as the socket calls and the control-message code see them.
#pragma once
#include <morvu/types.h>
#include <morvu/uio.h>
#include <morvu/compiler.h>

struct sock_family_ops {
    int family;
};

struct msg_header {
    void *msg_name;
    int msg_namelen;
    iov_iter msg_iter;
    union {
        void *msg_control;
        void __user *msg_control_user;
    };
    bool msg_control_is_user;
    size_t msg_controllen;
    unsigned int msg_flags;
};

constexpr unsigned int MSG_CTRUNC_FLAG = 0x8;
constexpr unsigned int MSG_CMSG_CLOEXEC_FLAG = 1u << 30;
constexpr int SOL_SOCKET_LEVEL = 1;

// Socket addresses never exceed the kernel's storage.
constexpr int SOCKADDR_STORAGE_LEN = 128;
struct sockaddr_store {
    u16 ss_family;
    u8 data[SOCKADDR_STORAGE_LEN - 2];
} __attribute__((aligned(4)));
static_assert(sizeof(sockaddr_store) == SOCKADDR_STORAGE_LEN);

// The user's message header.
struct user_msghdr {
    void __user *msg_name;
    int msg_namelen;
    iovec __user *msg_iov;
    u32 msg_iovlen;
    void __user *msg_control;
    u32 msg_controllen;
    u32 msg_flags;
};
#ifndef MORVU_HOST
static_assert(sizeof(user_msghdr) == 28);
#endif
constexpr u32 MSG_MAXIOV = 1024;

[[nodiscard]] int sockaddr_copy_from_user(const void __user *uaddr, int ulen, sockaddr_store *kaddr);
[[nodiscard]] int sockaddr_copy_to_user(const void *kaddr, int klen, void __user *uaddr, int __user *ulen);
// Fills the header from the user's; the name goes into storage unless a
// save place takes the user pointer (receives). Vector pointer and count
// come back for the importer.
[[nodiscard]] int msghdr_copy_from_user(msg_header *kmsg, const user_msghdr __user *umsg, sockaddr_store *storage,
                                        void __user **save_addr, iovec __user **uiov, size_t *nsegs);

// socketcall: the argument bytes of each call (1..20), and the copy of the
// argument words.
constexpr int SOCKETCALL_MAX = 20;
extern const u8 socketcall_arg_bytes[SOCKETCALL_MAX + 1];
[[nodiscard]] int socketcall_args_copy(int call, const u32 __user *uargs, u32 words[6]);
