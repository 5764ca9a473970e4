// Socket diagnostics: the per-family handler table behind the protocol-4
// netlink socket, the shared attribute writers and socket destruction.
#pragma once
#include <morvu/types.h>

struct skbuff;
struct sock;
struct nlmsg_header;
struct net_namespace;

constexpr int SOCK_DIAG_BY_FAMILY = 20;
constexpr int SOCK_DIAG_DESTROY = 21;
constexpr int SOCK_DIAG_FAMILIES = 45;
constexpr u32 INET_DIAG_NOCOOKIE = ~0u;

// Destroy multicast groups.
enum : unsigned int {
    SKNLGRP_NONE,
    SKNLGRP_INET_TCP_DESTROY,
    SKNLGRP_INET_UDP_DESTROY,
    SKNLGRP_INET6_TCP_DESTROY,
    SKNLGRP_INET6_UDP_DESTROY,
};

struct sock_diag_req {
    u8 sdiag_family;
    u8 sdiag_protocol;
};

struct sock_diag_family_ops {
    u8 family;
    int (*dump)(skbuff *skb, nlmsg_header *nlh);
    int (*get_info)(skbuff *skb, sock *sk);
    int (*destroy)(skbuff *skb, nlmsg_header *nlh);
};

[[nodiscard]] int sock_diag_register(const sock_diag_family_ops *h);
void sock_diag_unregister(const sock_diag_family_ops *h);
void sock_diag_register_inet_compat(int (*fn)(skbuff *skb, nlmsg_header *nlh));
void sock_diag_unregister_inet_compat(int (*fn)(skbuff *skb, nlmsg_header *nlh));

void sock_diag_save_cookie(sock *sk, u32 *cookie);
[[nodiscard]] int sock_diag_check_cookie(sock *sk, const u32 *cookie);
[[nodiscard]] int sock_diag_put_meminfo(sock *sk, skbuff *skb, int attr);
[[nodiscard]] int sock_diag_put_filterinfo(bool may_report_filterinfo, sock *sk, skbuff *skb, int attrtype);
int sock_diag_destroy(sock *sk, int err);
// Multicasts a socket's destruction to its group, then destroys it.
void sock_diag_broadcast_destroy(sock *sk);
// The request handler of the protocol-4 kernel sockets.
int sock_diag_rcv_msg(skbuff *skb, nlmsg_header *nlh);
sock *sock_diag_nlsk(net_namespace *net);
[[nodiscard]] int sock_diag_init();
