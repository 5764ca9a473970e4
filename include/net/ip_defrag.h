// IPv4 reassembly: the queue of an IPv4 datagram, the entry points of
// local delivery, router alerts and packet fan-out, and the per-namespace
// fragment directory.
#pragma once
#include <net/inet_frag.h>

struct inet_peer;
struct pernet_ops;

struct ipv4_frag_queue {
    inet_frag_queue q;
    u8 ecn; // one bit per TOS ECN value seen
    u16 max_df_size;
    int iif;
    unsigned int rid;
    inet_peer *peer;
    // The key's hash under the table seed it was taken with, from the
    // lookup that made the queue: insertion and removal reuse it.
    bool hash_known;
    u32 hash_seed;
    u32 key_hash;
};

// Reassembly users: datagrams of different users never meet.
constexpr u32 IP_DEFRAG_USER_LOCAL = 0;
constexpr u32 IP_DEFRAG_USER_RA = 1;
constexpr u32 IP_DEFRAG_USER_CONNTRACK_MIN = 2;
constexpr u32 IP_DEFRAG_USER_CONNTRACK_MAX = 65537;
constexpr u32 IP_DEFRAG_USER_BRIDGE_MIN = 0x20002;
constexpr u32 IP_DEFRAG_USER_BRIDGE_MAX = 0x30001;
constexpr u32 IP_DEFRAG_USER_AF_PACKET = 0x30005;

// 0: skb is now the whole datagram; -EINPROGRESS: queued; other errors:
// dropped. Unless 0 the caller no longer owns skb.
int ip_defrag(net_namespace *net, skbuff *skb, u32 user);
// skb itself when it is no IPv4 fragment, the datagram it completed, or
// null when it was queued or dropped.
skbuff *ip_check_defrag(net_namespace *net, skbuff *skb, u32 user);
fqdir *ipv4_frag_dir(const net_namespace *net);
int ipv4_frag_subsys_init();
extern inet_frags ip4_frags;
extern pernet_ops ip4_frags_ops;
