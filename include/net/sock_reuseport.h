// Groups of sockets sharing one address and port: membership, the group's
// optional selection program and the choice of a member for a packet.
#pragma once
#include <morvu/types.h>
#include <morvu/rcupdate.h>
#include <net/sock.h>

struct classic_filter_program;
struct bpf_prog;

constexpr unsigned int REUSEPORT_INIT_SOCKS = 128;
constexpr unsigned int REUSEPORT_MAX_CAPACITY = 65535;

struct reuseport_group {
    rcu_callback_node rcu;
    u16 max_socks;
    u16 num_socks;
    u32 synq_overflow_ts;
    u32 reuseport_id;
    u32 bind_inany : 1;
    u32 has_conns : 1;
    // At most one of the two: a classic program or an extended one (a
    // socket filter or a reuse-port selection program).
    classic_filter_program *prog;
    bpf_prog *eprog;
    sock *socks[]; // max_socks entries, the first num_socks in use
};

[[nodiscard]] int reuseport_alloc(sock *sk, bool bind_inany);
[[nodiscard]] int reuseport_add_sock(sock *sk, sock *sk2, bool bind_inany);
void reuseport_detach_sock(sock *sk);
// The lock of every group's membership, with bottom halves off.
void reuseport_group_lock();
void reuseport_group_unlock();
// Empties the reuse-port array slot the socket's user-data word points at.
void reuseport_array_detach_sock(sock *sk);
// A member, null (the caller hashes on then), or -ECONNREFUSED as an
// error pointer from a selection program that refused the packet.
sock *reuseport_select_sock(sock *sk, u32 hash, skbuff *skb, int hdr_len);
[[nodiscard]] int reuseport_attach_prog(sock *sk, classic_filter_program *prog);
[[nodiscard]] int reuseport_attach_prog(sock *sk, bpf_prog *prog);
void reuseport_has_conns_set(sock *sk);
// Releases a program the group drops (null is ignored).
void reuseport_prog_release(classic_filter_program *prog);
void reuseport_prog_release(bpf_prog *prog);
