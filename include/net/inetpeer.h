// Per-remote-address records that outlive routes and sockets: the ICMP
// token bucket, redirect back-off and the fragment counter of a host.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/refcount.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>
#include <morvu/seqlock.h>
#include <morvu/spinlock.h>

struct net_namespace;

// Address then VRF index for IPv4, the whole 16 bytes for IPv6.
struct inetpeer_addr {
    union {
        __be32 a4[2];
        __be32 a6[4];
        u32 key[4];
    };
    u16 family;
};

constexpr int INET_PEER_METRICS = 17;
constexpr int INET_PEER_METRIC_LOCK = 0;

struct inet_peer {
    struct rb_node rb_node;
    inetpeer_addr daddr;
    u32 metrics[INET_PEER_METRICS];
    u32 rate_tokens;
    u32 n_redirects;
    u32 rate_last;
    // Counts fragments while the record lives; its storage becomes the
    // deferred-free link once the record is being freed.
    union {
        atomic_t rid;
        rcu_callback_node rcu;
    };
    u32 dtime;
    refcount_t refcnt;
};

struct inet_peer_base {
    struct rb_root rb_root;
    seqcount_t seq;
    spinlock_t lock;
    int total;
};

// Tunables read by every collection.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(inet_peer_base *base);
// Sizes the collection threshold by memory and makes the record cache;
// stops start-up when the cache cannot be made.
void inet_initpeers();
// The threshold for a machine of this many 4 KB pages.
int inet_peer_threshold_for(unsigned long pages);

inet_peer *inet_getpeer(inet_peer_base *base, const inetpeer_addr *daddr, int create);
void inet_putpeer(inet_peer *p);
void inetpeer_invalidate_tree(inet_peer_base *base);
// True when one ICMP message may go to the peer now.
bool inet_peer_xrlim_allow(inet_peer *peer, int timeout);

inline void inetpeer_set_addr_v4(inetpeer_addr *iaddr, __be32 ip, int vif)
{
    iaddr->key[0] = 0;
    iaddr->key[1] = 0;
    iaddr->key[2] = 0;
    iaddr->key[3] = 0;
    iaddr->a4[0] = ip;
    iaddr->a4[1] = (__be32)vif;
    iaddr->family = 2;
}

inline inet_peer *inet_getpeer_v4(inet_peer_base *base, __be32 v4daddr, int vif, int create)
{
    inetpeer_addr daddr;
    inetpeer_set_addr_v4(&daddr, v4daddr, vif);
    return inet_getpeer(base, &daddr, create);
}

// The IPv4 tree of a namespace, made and torn down with it.
int inet_peer_net_init(net_namespace *net);
void inet_peer_net_exit(net_namespace *net);
inet_peer_base *inet_peer_base_of(const net_namespace *net);
struct pernet_ops;
extern pernet_ops inet_peer_net_ops;
