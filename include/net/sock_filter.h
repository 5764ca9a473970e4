// What the socket layer asks of the socket filters: the attach, detach and
// read-back behind the filter options, the charge of a shared filter and
// the run before queueing.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <net/filter_classic.h>
#include <net/sock.h>

struct bpf_prog;

// One attachment of a program to a sock, charged to its option memory:
// a classic filter, or a socket-filter program attached by descriptor.
struct sk_filter {
    refcount_t refcnt;
    rcu_callback_node rcu;
    classic_filter_program *prog;
    bpf_prog *eprog;
};

// The bytes of the packet the filter keeps, 0 to drop.
unsigned int sk_filter_run(const sk_filter *fp, const skbuff *skb);

[[nodiscard]] int copy_bpf_fprog_from_user(sock_fprog *dst, sock_option_pointer src, int len);
[[nodiscard]] int sk_attach_filter(sock_fprog *fprog, sock *sk);
[[nodiscard]] int sk_detach_filter(sock *sk);
[[nodiscard]] int sk_attach_bpf_fd(u32 ufd, sock *sk);
[[nodiscard]] int sk_reuseport_attach_classic(sock_fprog *fprog, sock *sk);
[[nodiscard]] int sk_reuseport_attach_bpf_fd(u32 ufd, sock *sk);
[[nodiscard]] int reuseport_detach_prog(sock *sk);
// The instruction count, or an error; len counts instructions.
[[nodiscard]] int sk_filter_copy_out(sock *sk, void __user *ubuf, unsigned int len);
bool sk_filter_add_charge(sock *sk, sk_filter *fp);
void sk_filter_drop_charge(sock *sk, sk_filter *fp);
// 0 keeps the packet (trimmed to what the filter accepts, never below
// cap), an error drops it.
[[nodiscard]] int sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned int cap);
