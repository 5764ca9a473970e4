// The PF_INET socket family: the protocol switch, the family operations
// every IPv4 transport shares and the kernel control sockets.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <net/socket.h>

struct proto;
struct sock;
struct socket;
struct net_namespace;
struct page;

// A row of the protocol switch.
struct inet_protocol_switch {
    list_head list;
    u16 type;
    u16 protocol; // 0: any protocol
    proto *prot;
    const sock_family_ops *ops;
    u8 flags;
};
constexpr u8 INET_PROTOSW_REUSE = 0x01;
constexpr u8 INET_PROTOSW_PERMANENT = 0x02;
constexpr u8 INET_PROTOSW_ICSK = 0x04;
constexpr int INET_SWITCH_LISTS = 11;

void inet_register_protosw(inet_protocol_switch *p);
void inet_unregister_protosw(inet_protocol_switch *p);

struct raw_spinlock_t;
// The steps both address families' switch tables share (one list per
// socket type, under the family's lock). Add: permanent rows stand first
// and cannot be overridden (-EPERM); remove: permanent rows stay; lookup:
// a request for protocol 0 takes the row's protocol, a row of protocol 0
// takes any.
[[nodiscard]] int inet_protosw_add(list_head *lists, raw_spinlock_t *lock, inet_protocol_switch *p, const char *family);
void inet_protosw_remove(raw_spinlock_t *lock, inet_protocol_switch *p, const char *family);
inet_protocol_switch *inet_protosw_lookup(list_head *lists, int type, int *protocol);

// Bind flags.
constexpr u32 BIND_FORCE_ADDRESS_NO_PORT = 0x1;
constexpr u32 BIND_WITH_LOCK = 0x2;
constexpr u32 BIND_FROM_BPF = 0x4;

int inet_socket_create(net_namespace *net, socket *sock, int protocol, int kern);
int inet_release(socket *sock);
int inet_bind(socket *sock, void *uaddr, int addr_len);
int inet_bind_address_port(sock *sk, void *uaddr, int addr_len, u32 flags);
int inet_dgram_connect(socket *sock, void *uaddr, int addr_len, int flags);
int inet_getname(socket *sock, void *uaddr, int peer);
int inet_shutdown(socket *sock, int how);
int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(socket *sock, msg_header *msg, size_t size);
ssize_t inet_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
int inet_recvmsg(socket *sock, msg_header *msg, size_t size, int flags);
int inet_send_prepare(sock *sk);
void inet_sock_destruct(sock *sk);
int inet_ctl_sock_create(sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
                         net_namespace *net);

extern const sock_family_ops inet_rawsock_ops;
extern const sock_family_ops inet_dgram_ops;
extern const sock_family_record inet_family_record;

// The per-namespace defaults the family sets for every namespace.
struct pernet_ops;
extern pernet_ops inet_defaults_ops;
