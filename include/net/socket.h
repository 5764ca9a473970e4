// The kernel form of a sendmsg/recvmsg header and the family operations
// record as the socket calls and the control-message code see them.
#pragma once
#include <morvu/types.h>
#include <morvu/uio.h>
#include <morvu/compiler.h>

struct file;
struct module;
struct socket;
struct sock;
struct poll_request;
struct seq_file;
struct page;
struct pipe_info;
struct vm_area_struct;
struct net_namespace;
struct msg_header;
struct sock_option_pointer;
struct kvec;
struct msghdr;
struct read_descriptor;
using sk_read_actor = int (*)(read_descriptor *, struct skbuff *, unsigned int, size_t);

// The socket-level operations of a family. The slots from release to mmap
// (but poll, gettstamp, setsockopt, getsockopt and show_fdinfo) are called
// without a test.
struct sock_family_ops {
    int family;
    module *owner = nullptr;
    int (*release)(socket *sock) = nullptr;
    int (*bind)(socket *sock, void *addr, int len) = nullptr;
    int (*connect)(socket *sock, void *addr, int len, int flags) = nullptr;
    int (*socketpair)(socket *a, socket *b) = nullptr;
    int (*accept)(socket *sock, socket *newsock, int flags, bool kern) = nullptr;
    int (*getname)(socket *sock, void *addr, int peer) = nullptr;
    unsigned int (*poll)(file *f, socket *sock, poll_request *req) = nullptr;
    int (*ioctl)(socket *sock, unsigned int cmd, unsigned long arg) = nullptr;
    int (*gettstamp)(socket *sock, void __user *uptr, bool timeval, bool time32) = nullptr;
    int (*listen)(socket *sock, int backlog) = nullptr;
    int (*shutdown)(socket *sock, int how) = nullptr;
    int (*setsockopt)(socket *sock, int level, int name, sock_option_pointer val, unsigned int len) = nullptr;
    int (*getsockopt)(socket *sock, int level, int name, char __user *val, int __user *len) = nullptr;
    void (*show_fdinfo)(seq_file *m, socket *sock) = nullptr;
    int (*sendmsg)(socket *sock, msg_header *m, size_t len) = nullptr;
    int (*recvmsg)(socket *sock, msg_header *m, size_t len, int flags) = nullptr;
    int (*mmap)(file *f, socket *sock, vm_area_struct *vma) = nullptr;
    ssize_t (*sendpage)(socket *sock, page *pg, int offset, size_t size, int flags) = nullptr;
    ssize_t (*splice_read)(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) = nullptr;
    int (*set_peek_off)(sock *sk, int val) = nullptr;
    int (*peek_len)(socket *sock) = nullptr;
    int (*read_sock)(sock *sk, read_descriptor *desc, sk_read_actor actor) = nullptr;
    int (*sendpage_locked)(sock *sk, page *pg, int offset, size_t size, int flags) = nullptr;
    int (*sendmsg_locked)(sock *sk, msg_header *m, size_t size) = nullptr;
    int (*set_rcvlowat)(sock *sk, int val) = nullptr;
};

// One entry of the family registry.
constexpr int NPROTO = 45;
struct sock_family_record {
    int family;
    int (*create)(net_namespace *net, socket *sock, int protocol, int kern);
    module *owner;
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
    void *msg_iocb;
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

// Message flags the calls use.
constexpr unsigned int MSG_OOB_FLAG = 0x1;
constexpr unsigned int MSG_TRUNC_FLAG = 0x20;
constexpr unsigned int MSG_DONTWAIT_FLAG = 0x40;
constexpr unsigned int MSG_EOR_FLAG = 0x80;
constexpr unsigned int MSG_ERRQUEUE_FLAG = 0x2000;
constexpr unsigned int MSG_NOSIGNAL_FLAG = 0x4000;
constexpr unsigned int MSG_WAITFORONE_FLAG = 0x10000;
constexpr unsigned int MSG_BATCH_FLAG = 0x40000;
// Type flags of socket, socketpair and accept4.
constexpr int SOCK_TYPE_MASK = 0xf;
constexpr int SOCK_NONBLOCK_FLAG = 0x800;
constexpr int SOCK_CLOEXEC_FLAG = 0x80000;
constexpr int SOCK_MAX_TYPE = 11;
constexpr int SOCK_SEQPACKET_TYPE = 5;
constexpr int SS_UNCONNECTED_STATE = 1;
constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

// Socket objects and files.
socket *sock_alloc();
file *sock_alloc_file(socket *sock, int flags, const char *dname);
socket *sock_from_file(file *f, int *err);
socket *sockfd_lookup(int fd, int *err);
bool is_socket_file(const file *f);
void sock_release(socket *sock);
// Family registry.
[[nodiscard]] int sock_register(const sock_family_record *rec);
void sock_unregister(int family);
bool sock_family_registered(int family);
// Creation.
[[nodiscard]] int __sock_create(net_namespace *net, int family, int type, int protocol, socket **res, int kern);
[[nodiscard]] int sock_create(int family, int type, int protocol, socket **res);
[[nodiscard]] int sock_create_kern(net_namespace *net, int family, int type, int protocol, socket **res);
[[nodiscard]] int sock_create_lite(int family, int type, int protocol, socket **res);
// In-kernel socket calls.
int sock_sendmsg(socket *sock, msg_header *m);
int sock_recvmsg(socket *sock, msg_header *m, int flags);
int kernel_bind(socket *sock, const void *addr, int len);
int kernel_connect(socket *sock, const void *addr, int len, int flags);
int kernel_listen(socket *sock, int backlog);
int kernel_accept(socket *sock, socket **newsock, int flags);
int kernel_getsockname(socket *sock, void *addr);
// Bytes of network-layer header a kernel socket's packets carry: 20 or 40
// and the socket's IP options or IPv6 option headers; 0 for no socket or
// another family.
int kernel_sock_ip_overhead(sock *sk);
int kernel_getpeername(socket *sock, void *addr);
int kernel_sock_shutdown(socket *sock, int how);
int kernel_sendmsg(socket *sock, msg_header *m, kvec *vec, size_t num, size_t size);
int kernel_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
int kernel_recvmsg(socket *sock, msg_header *m, kvec *vec, size_t num, size_t size, int flags);
// Transmit-timestamp requests of the timestamping flags into a packet's
// transmit flags; receive timestamps, wireless status and drop counts as
// control messages.
struct skbuff;
void __sock_tx_timestamp(u16 tsflags, u8 *tx_flags);
void __sock_recv_timestamp(msg_header *msg, sock *sk, skbuff *skb);
void __sock_recv_wifi_status(msg_header *msg, sock *sk, skbuff *skb);
// The receive timestamps and wireless status; with the drop count.
void sock_recv_timestamp(msg_header *msg, sock *sk, skbuff *skb);
void __sock_recv_ts_and_drops(msg_header *msg, sock *sk, skbuff *skb);
// The ioctl hooks of the bridge, VLAN and DLCI code.
void brioctl_set(int (*hook)(net_namespace *net, unsigned int cmd, void __user *arg));
void vlan_ioctl_set(int (*hook)(net_namespace *net, void __user *arg));
void dlci_ioctl_set(int (*hook)(unsigned int cmd, void __user *arg));
// Asynchronous notification: how 0 I/O, 1 waiting for data, 2 space, 3 urgent.
struct socket_wq;
// What sock_wake_async tells: any event, data, space after a no-space
// wait, urgent data.
enum { SOCK_WAKE_IO, SOCK_WAKE_WAITD, SOCK_WAKE_SPACE, SOCK_WAKE_URG };
int sock_wake_async(socket_wq *wq, int how, int band);

// The header, send and receive steps of the calls, and the entry points
// the asynchronous I/O ring calls with what it holds. A fast array of 8
// entries comes in *iov; what is left there afterwards is the caller's to
// free.
int msghdr_send_core(socket *sock, msg_header *m, unsigned int flags, unsigned int allowed);
int msghdr_send_user(socket *sock, const user_msghdr __user *umsg, unsigned int flags, unsigned int allowed,
                     size_t *left);
int msghdr_recv_core(socket *sock, msg_header *m, user_msghdr __user *umsg, void __user *uaddr, unsigned int flags,
                     unsigned int *mflags);
int msghdr_recv_user(socket *sock, user_msghdr __user *umsg, unsigned int flags, unsigned int *mflags);
long sock_accept_file(file *f, u32 file_flags, void __user *uaddr, int __user *ulen, int flags, file **out);
long sock_accept4_file(file *f, u32 file_flags, void __user *uaddr, int __user *ulen, int flags,
                       unsigned long limit);
int msghdr_send_sock(socket *sock, msg_header *m, unsigned int flags);
int msghdr_recv_sock(socket *sock, msg_header *m, user_msghdr __user *umsg, void __user *uaddr, unsigned int flags);
int msghdr_import_for_send(const user_msghdr __user *umsg, msg_header *m, sockaddr_store *storage, iovec **iov);
int sock_connect_file(file *f, sockaddr_store *addr, int len, u32 file_flags);
int sock_shutdown_direct(socket *sock, int how);

// The system-call workers.
long socket_syscall(int family, int type, int protocol);
long socketpair_syscall(int family, int type, int protocol, int __user *usv);
long bind_syscall(int fd, void __user *uaddr, int addrlen);
long connect_syscall(int fd, void __user *uaddr, int addrlen);
long listen_syscall(int fd, int backlog);
long accept_syscall(int fd, void __user *uaddr, int __user *ulen);
long accept4_syscall(int fd, void __user *uaddr, int __user *ulen, int flags);
long getsockname_syscall(int fd, void __user *uaddr, int __user *ulen);
long getpeername_syscall(int fd, void __user *uaddr, int __user *ulen);
long send_syscall(int fd, void __user *buf, size_t len, unsigned int flags);
long sendto_syscall(int fd, void __user *buf, size_t len, unsigned int flags, void __user *addr, int addrlen);
long recv_syscall(int fd, void __user *buf, size_t len, unsigned int flags);
long recvfrom_syscall(int fd, void __user *buf, size_t len, unsigned int flags, void __user *addr,
                      int __user *addrlen);
long shutdown_syscall(int fd, int how);
long setsockopt_syscall(int fd, int level, int name, char __user *val, int len);
long getsockopt_syscall(int fd, int level, int name, char __user *val, int __user *len);
long sendmsg_syscall(int fd, user_msghdr __user *msg, unsigned int flags);
long recvmsg_syscall(int fd, user_msghdr __user *msg, unsigned int flags);
long sendmmsg_syscall(int fd, void __user *vec, unsigned int vlen, unsigned int flags);
long recvmmsg_time32_syscall(int fd, void __user *vec, unsigned int vlen, unsigned int flags, void __user *timeout);
long recvmmsg_syscall(int fd, void __user *vec, unsigned int vlen, unsigned int flags, void __user *timeout);
long socketcall_syscall(int call, u32 __user *args);
