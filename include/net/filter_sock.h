// BPF helpers that find, convert, identify or configure sockets, and the
// prototype records the networking program types offer for them.
#pragma once
#include <morvu/types.h>
#include <morvu/bpf_vchecks.h>

struct sock;
struct skbuff;
struct net_namespace;
struct xdp_buffer;

// A lookup in the namespace the namespace argument chooses relative to
// caller_net, with ifindex as the bound-device filter and sdif as the
// secondary index. proto is IPPROTO_TCP or IPPROTO_UDP; full asks for the
// full-socket conversion. Null when nothing is found or the arguments find
// nothing; a counted result must be given to bpf_sk_release.
sock *bpf_sk_lookup(net_namespace *caller_net, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags,
                    int ifindex, int sdif, bool full);
// The packet and XDP forms: the namespace and device come from the buffer.
sock *bpf_skb_sk_lookup(const skbuff *skb, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags,
                        bool full);
sock *bpf_xdp_sk_lookup(const xdp_buffer *xdp, const void *tuple, u32 len, u8 proto, u64 netns_id, u64 flags,
                        bool full);
u64 bpf_sk_release(sock *sk);
sock *bpf_sk_fullsock(sock *sk);
sock *bpf_tcp_sock(sock *sk);
sock *bpf_get_listener_sock(sock *sk);

u64 bpf_get_socket_cookie_skb(const skbuff *skb);
u64 bpf_get_socket_cookie_sk(sock *sk);
u32 bpf_get_socket_uid(const skbuff *skb);
u64 bpf_get_netns_cookie_sk(const sock *sk);
u64 bpf_sk_cgroup_id(const sock *sk);
u64 bpf_sk_ancestor_cgroup_id(const sock *sk, int level);

// The traffic-control form; at_ingress tells where the program runs.
long bpf_sk_assign_skb(skbuff *skb, sock *sk, u64 flags, bool at_ingress);
// The destructor of a buffer a program assigned to a socket.
void sock_pfree(skbuff *skb);

// The option helpers on a full socket the caller owns.
long bpf_sock_setsockopt(sock *sk, int level, int optname, const void *optval, int optlen);
long bpf_sock_getsockopt(sock *sk, int level, int optname, void *optval, int optlen);

// bpf_bind from a connect program: binds sk to addr as the program asked
// (port 0: the address alone). 0 or a negative error.
struct sockaddr;
long bpf_sock_addr_bind(sock *sk, const sockaddr *addr, int len);
// The id of the current task's cgroup's ancestor at level, 0 when deeper.
u64 bpf_current_ancestor_cgroup_id(int level);

// The socket base set the networking types fall back to.
struct bpf_prog;
const bpf_helper_proto *bpf_sock_base_proto(u32 id, const bpf_prog *prog);

// SYN cookies for a TCP listener: 0 when the ACK's cookie validates; the
// cookie in the low and the MSS in the high 32 bits for a SYN; else a
// negative error.
long bpf_tcp_check_syncookie(sock *sk, const void *iph, u32 iph_len, const void *th, u32 th_len);
s64 bpf_tcp_gen_syncookie(sock *sk, const void *iph, u32 iph_len, const void *th, u32 th_len);
extern const bpf_helper_proto bpf_tcp_check_syncookie_proto, bpf_tcp_gen_syncookie_proto;
// The IPv6 cookie steps, filled by TCP over IPv6 when it starts.
struct ipv6hdr;
struct tcphdr;
struct bpf_tcp6_cookie_ops {
    int (*check)(const ipv6hdr *iph, const tcphdr *th, u32 cookie);
    u16 (*make)(sock *sk, const ipv6hdr *iph, tcphdr *th, u32 *cookie);
};
extern bpf_tcp6_cookie_ops bpf_tcp6_cookies;

// Records for the packet program types.
extern const bpf_helper_proto bpf_sk_lookup_tcp_proto;
extern const bpf_helper_proto bpf_sk_lookup_udp_proto;
extern const bpf_helper_proto bpf_skc_lookup_tcp_proto;
extern const bpf_helper_proto bpf_xdp_sk_lookup_tcp_proto;
extern const bpf_helper_proto bpf_xdp_sk_lookup_udp_proto;
extern const bpf_helper_proto bpf_xdp_skc_lookup_tcp_proto;
extern const bpf_helper_proto bpf_sk_release_proto;
extern const bpf_helper_proto bpf_sk_fullsock_proto;
extern const bpf_helper_proto bpf_tcp_sock_proto;
extern const bpf_helper_proto bpf_get_listener_sock_proto;
extern const bpf_helper_proto bpf_get_socket_cookie_proto;
extern const bpf_helper_proto bpf_get_socket_uid_proto;
extern const bpf_helper_proto bpf_sk_cgroup_id_proto;
extern const bpf_helper_proto bpf_sk_ancestor_cgroup_id_proto;
extern const bpf_helper_proto bpf_sk_assign_proto;
