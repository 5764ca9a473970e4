// IPv6 reassembly for local delivery: the queue of one datagram on the
// shared fragment queues, the next-header 44 handler and the namespace
// fragment directories.
#pragma once
#include <net/inet_frag.h>

struct pernet_ops;
struct net_namespace;
struct wheel_timer;

static_assert(sizeof(ipv6_frag_key) == 44);

struct ip6_reasm_queue {
    inet_frag_queue q;
    s32 iif;       // device of the last fragment
    u16 nhoffset;  // next-header byte naming the fragment header (first fragment's)
    u8 ecn;        // 1 << ECN field of every fragment seen
    // The key's hash under the table seed it was taken with, from the
    // lookup that made the queue: insertion and removal reuse it.
    bool hash_known;
    u32 hash_seed;
    u32 key_hash;
};

// A destination whose fragments meet only from one interface: the
// multicast and link-local unicast ones (ipv6_addr_type's multicast or
// link-local bit), read off the first two bytes without the call.
inline bool ipv6_frag_daddr_scoped(const u8 *a)
{
    return a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// 1: go on at the control block's next-header offset (an atomic fragment
// or a whole datagram); -EINPROGRESS: queued; other negative: the packet
// is gone.
int ip6_reasm_rcv(skbuff *skb);
void ip6_reasm_expire(wheel_timer *t);

// The namespace's directory; null before reassembly starts.
fqdir *ip6_frag_dir(const net_namespace *net);

[[nodiscard]] int ip6_frag_subsys_init();
void ip6_frag_subsys_exit();

extern inet_frags ip6_frags;
extern pernet_ops ip6_reasm_net_ops;
extern int ip6frag_secret_interval;
