// Netfilter hook points: the records modules register, the copy-on-write
// lists attached to each point, the verdict word, the calls the owners of
// the points make, and the socket-option ranges and family helpers.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <net/net_namespace.h>

#ifndef __user
#define __user
#endif

struct skbuff;
struct sock;
struct net_device;
struct module;
struct dst;
struct nf_conntrack;
struct nf_conntrack_tuple;
struct nf_queue_entry;
struct sock_option_pointer;

// Verdict word: code in the low 8 bits, queue bypass in bit 15, the queue
// number (queue) or the positive error number (drop) in the upper 16.
enum : unsigned int {
    NF_DROP = 0,
    NF_ACCEPT = 1,
    NF_STOLEN = 2,
    NF_QUEUE = 3,
    NF_REPEAT = 4,
    NF_STOP = 5,
};
constexpr unsigned int NF_VERDICT_MASK = 0xff;
constexpr unsigned int NF_VERDICT_FLAG_QUEUE_BYPASS = 0x8000;
constexpr unsigned int NF_VERDICT_QBITS = 16;
constexpr unsigned int NF_QUEUE_NR(unsigned int queue) { return (queue << NF_VERDICT_QBITS) | NF_QUEUE; }
constexpr unsigned int NF_DROP_ERR(int err) { return ((unsigned int)-err << NF_VERDICT_QBITS) | NF_DROP; }

// Family numbers.
enum : u8 {
    NFPROTO_UNSPEC = 0,
    NFPROTO_INET = 1,
    NFPROTO_IPV4 = 2,
    NFPROTO_ARP = 3,
    NFPROTO_NETDEV = 5,
    NFPROTO_BRIDGE = 7,
    NFPROTO_IPV6 = 10,
    NFPROTO_NUMPROTO = 13,
};

// Hook points of IPv4, IPv6 and the bridge; the inet family's ingress is
// the device's ingress list.
enum : unsigned int {
    NF_INET_PRE_ROUTING,
    NF_INET_LOCAL_IN,
    NF_INET_FORWARD,
    NF_INET_LOCAL_OUT,
    NF_INET_POST_ROUTING,
    NF_INET_NUMHOOKS,
    NF_INET_INGRESS = NF_INET_NUMHOOKS,
};
enum : unsigned int { NF_ARP_IN, NF_ARP_OUT, NF_ARP_FORWARD, NF_ARP_NUMHOOKS };
enum : unsigned int { NF_NETDEV_INGRESS, NF_NETDEV_NUMHOOKS };
constexpr unsigned int NF_BR_NUMHOOKS = 5;

constexpr unsigned int NF_MAX_HOOK_ENTRIES = 1024;

using nf_okfn = int (*)(net_namespace *net, sock *sk, skbuff *skb);

// Built by the owner of a hook point for one call and handed unchanged to
// every hook of the list.
struct nf_hook_context {
    unsigned int hook;
    u8 pf;
    net_device *in;
    net_device *out;
    sock *sk;
    net_namespace *net;
    nf_okfn okfn;
};

using nf_hookfn = unsigned int (*)(void *priv, skbuff *skb, const nf_hook_context *state);

// Owned by the registering module; must stay valid until it is
// unregistered and a grace period has passed.
struct nf_hook_record {
    nf_hookfn hook;
    net_device *dev; // ingress points only
    void *priv;
    u8 pf;
    unsigned int hooknum;
    int priority; // lower runs first
};

struct nf_hook_entry {
    nf_hookfn hook;
    void *priv;
};

struct nf_hook_entries_rcu_head {
    rcu_callback_node head;
    void *allocation;
};

// One allocation: the count, the {hook, private} pairs the packet path
// walks, then the records they came from and the retirement record.
struct nf_hook_entries {
    u16 num_hook_entries;
    nf_hook_entry hooks[];
};

inline const nf_hook_record **nf_hook_entries_get_hook_records(const nf_hook_entries *e)
{
    return reinterpret_cast<const nf_hook_record **>(const_cast<nf_hook_entry *>(&e->hooks[e->num_hook_entries]));
}
inline nf_hook_entries_rcu_head *nf_hook_entries_rcu(const nf_hook_entries *e)
{
    return reinterpret_cast<nf_hook_entries_rcu_head *>(&nf_hook_entries_get_hook_records(e)[e->num_hook_entries]);
}

// A removed entry runs this and points back at the dummy record.
unsigned int nf_hook_accept_all(void *priv, skbuff *skb, const nf_hook_context *state);
extern const nf_hook_record nf_hook_dummy_record;

extern sleep_mutex nf_hook_registry_mutex;

[[nodiscard]] int nf_register_net_hook(net_namespace *net, const nf_hook_record *reg);
void nf_unregister_net_hook(net_namespace *net, const nf_hook_record *reg);
[[nodiscard]] int nf_register_net_hooks(net_namespace *net, const nf_hook_record *reg, unsigned int n);
void nf_unregister_net_hooks(net_namespace *net, const nf_hook_record *reg, unsigned int n);
// On a list pointer that the caller owns and locks itself.
[[nodiscard]] int nf_hook_entries_insert_raw(nf_hook_entries **pp, const nf_hook_record *reg);
void nf_hook_entries_delete_raw(nf_hook_entries **pp, const nf_hook_record *reg);

// 1: every hook from index s on accepted (the caller runs the continuation);
// 0: a hook took, queued or dropped the packet; negative: dropped and freed.
int nf_hook_slow(skbuff *skb, const nf_hook_context *state, const nf_hook_entries *e, unsigned int s);
// nf_hook_slow from the first hook with the context built here, so that
// the inline hook points keep no record on their callers' stacks (and the
// stack guard out of their frames).
int nf_hook_slow_entry(const nf_hook_entries *e, skbuff *skb, unsigned int hook, u8 pf, net_namespace *net,
                       sock *sk, net_device *in, net_device *out, nf_okfn okfn);
// Keeps on the list, in order, the packets every hook accepted.
void nf_hook_slow_list(list_head *head, const nf_hook_context *state, const nf_hook_entries *e);

// The list attached to a point of a family with fixed points, or null.
inline nf_hook_entries *nf_hook_list(const net_namespace *net, u8 pf, unsigned int hook)
{
    switch (pf) {
    case NFPROTO_IPV4:
        return hook < NF_INET_NUMHOOKS ? rcu_dereference(net->nf.hooks_ipv4[hook]) : nullptr;
    case NFPROTO_IPV6:
        return hook < NF_INET_NUMHOOKS ? rcu_dereference(net->nf.hooks_ipv6[hook]) : nullptr;
    case NFPROTO_ARP:
        return hook < NF_ARP_NUMHOOKS ? rcu_dereference(net->nf.hooks_arp[hook]) : nullptr;
    case NFPROTO_BRIDGE:
        return hook < NF_BR_NUMHOOKS ? rcu_dereference(net->nf.hooks_bridge[hook]) : nullptr;
    default:
        return nullptr;
    }
}

// The owner's side of a hook point: 1 when the caller is to run okfn, else
// what nf_hook_slow returned (the packet is no longer the caller's).
inline int nf_hook(u8 pf, unsigned int hook, net_namespace *net, sock *sk, skbuff *skb, net_device *in,
                   net_device *out, nf_okfn okfn)
{
    const nf_hook_entries *e = nf_hook_list(net, pf, hook);
    if (likely(!e))
        return 1;
    return nf_hook_slow_entry(e, skb, hook, pf, net, sk, in, out, okfn);
}

inline int NF_HOOK(u8 pf, unsigned int hook, net_namespace *net, sock *sk, skbuff *skb, net_device *in,
                   net_device *out, nf_okfn okfn)
{
    int ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn);
    if (ret == 1)
        ret = okfn(net, sk, skb);
    return ret;
}

// The hooks over a list of packets; the survivors stay on the list for the
// caller's own continuation.
inline void NF_HOOK_LIST(u8 pf, unsigned int hook, net_namespace *net, sock *sk, list_head *head,
                         net_device *in, net_device *out, nf_okfn okfn)
{
    const nf_hook_entries *e = nf_hook_list(net, pf, hook);
    if (likely(!e))
        return;
    const nf_hook_context state = {hook, pf, in, out, sk, net, okfn};
    nf_hook_slow_list(head, &state, e);
}

// Global hook pointers of optional modules; all null until one loads.
struct nf_ct_hook_ops {
    int (*update)(net_namespace *net, skbuff *skb);
    void (*destroy)(nf_conntrack *nfct);
    bool (*get_tuple_skb)(nf_conntrack_tuple *tuple, const skbuff *skb);
};
struct nf_nat_hook_ops;
struct nfnl_ct_hook_ops;
// Filled by IPv6 netfilter support; every slot may be null.
struct nf_ipv6_ops_record {
    int (*route_me_harder)(net_namespace *net, sock *sk, skbuff *skb);
    int (*route)(net_namespace *net, dst **d, void *fl6, bool strict);
    int (*reroute)(skbuff *skb, const nf_queue_entry *entry);
};
extern const nf_ct_hook_ops *nf_ct_hook;
extern void (*ip_ct_attach)(skbuff *nskb, const skbuff *skb);
extern const nf_nat_hook_ops *nf_nat_hook;
extern const nfnl_ct_hook_ops *nfnl_ct_hook;
extern const nf_ipv6_ops_record *nf_ipv6_ops;
extern u8 nf_skb_duplicated;

bool nf_ct_get_tuple_skb(nf_conntrack_tuple *tuple, const skbuff *skb);
void nf_ct_attach(skbuff *nskb, const skbuff *skb);

// Start-up from the socket layer's: the per-name-space hook tables, then
// the logging name-space state.
[[nodiscard]] int netfilter_core_init();

// Socket-option ranges: min <= option < max, per family.
struct nf_sockopt_record {
    list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(sock *sk, int optval, sock_option_pointer arg, unsigned int len);
    int get_optmin;
    int get_optmax;
    int (*get)(sock *sk, int optval, void __user *user, int *len);
    module *owner;
};
[[nodiscard]] int nf_register_sockopt(nf_sockopt_record *reg);
void nf_unregister_sockopt(nf_sockopt_record *reg);
int nf_setsockopt(sock *sk, u8 pf, int optval, sock_option_pointer opt, unsigned int len);
int nf_getsockopt(sock *sk, u8 pf, int optval, void __user *opt, int *len);

// Checksums of a packet behind dataoff: 0 when valid or not examined.
u16 nf_ip_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
u16 nf_ip6_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
u16 nf_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, u8 family);
u16 nf_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol,
                        u8 family);
// fl: an ipv4_flow_key (family 2) or ipv6_flow_key (family 10).
[[nodiscard]] int nf_route(net_namespace *net, dst **d, void *fl, bool strict, u8 family);
