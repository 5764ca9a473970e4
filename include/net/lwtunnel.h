// Lightweight tunnels: per-route encapsulation states and the registry of
// the kinds that build and apply them.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/rcupdate.h>
#include <net/netlink.h>

// Lets a route carry an encapsulation: a kind registers its hooks under a type number, its
// build_state turns a netlink attribute into a state, and the output, input and transmit entry
// points take packets. The state's flags tell which of those paths the encapsulation redirects.
// States are shared by reference count through lwtstate_get and lwtstate_put, and the last put
// frees the state.
struct net_namespace;
struct sock;
struct skbuff;
struct module;
struct lwtunnel_state;

enum : u16 {
    LWTUNNEL_ENCAP_NONE,
    LWTUNNEL_ENCAP_MPLS,
    LWTUNNEL_ENCAP_IP,
    LWTUNNEL_ENCAP_ILA,
    LWTUNNEL_ENCAP_IP6,
    LWTUNNEL_ENCAP_SEG6,
    LWTUNNEL_ENCAP_BPF,
    LWTUNNEL_ENCAP_SEG6_LOCAL,
    LWTUNNEL_ENCAP_RPL,
};
// The highest valid type, not a count: it is 8, so a table indexed by type needs 9 entries. A kind
// added at the end of the enum must move it.
constexpr u16 LWTUNNEL_ENCAP_MAX = LWTUNNEL_ENCAP_RPL;

// lwtunnel_state.flags, set by the kind's build.
constexpr u16 LWTUNNEL_STATE_OUTPUT_REDIRECT = 0x1;
constexpr u16 LWTUNNEL_STATE_INPUT_REDIRECT = 0x2;
constexpr u16 LWTUNNEL_STATE_XMIT_REDIRECT = 0x4;
// What a transmit hook answers when the normal output should go on.
constexpr int LWTUNNEL_XMIT_CONTINUE = 0x100;

struct lwtunnel_encap_kind {
    int (*build_state)(net_namespace *net, netlink_attribute *encap, unsigned int family, const void *cfg,
                       lwtunnel_state **ts, netlink_ack_info *extack);
    void (*destroy_state)(lwtunnel_state *lws);
    int (*output)(net_namespace *net, sock *sk, skbuff *skb);
    int (*input)(skbuff *skb);
    int (*fill_encap)(skbuff *skb, lwtunnel_state *lwtstate);
    int (*get_encap_size)(lwtunnel_state *lwtstate);
    int (*cmp_encap)(lwtunnel_state *a, lwtunnel_state *b);
    int (*xmit)(skbuff *skb);
    module *owner;
};

struct lwtunnel_state {
    u16 type;
    u16 flags;
    u16 headroom;
    atomic_t refcnt;
    // Same signatures as the kind's output and input hooks, so a caller can use either in the same
    // place.
    int (*orig_output)(net_namespace *net, sock *sk, skbuff *skb);
    int (*orig_input)(skbuff *skb);
    rcu_callback_node rcu;
    // The kind's private part, aligned for 8-byte members. sizeof does not include it, so its
    // length has to be given to lwtunnel_state_alloc.
    u8 data[] __attribute__((aligned(8)));
};

[[nodiscard]] int lwtunnel_encap_add_ops(const lwtunnel_encap_kind *op, unsigned int num);
[[nodiscard]] int lwtunnel_encap_del_ops(const lwtunnel_encap_kind *op, unsigned int num);
lwtunnel_state *lwtunnel_state_alloc(int data_len);
[[nodiscard]] int lwtunnel_build_state(net_namespace *net, u16 encap_type, netlink_attribute *encap,
                                       unsigned int family, const void *cfg, lwtunnel_state **lws,
                                       netlink_ack_info *extack);
[[nodiscard]] int lwtunnel_valid_encap_type(u16 encap_type, netlink_ack_info *extack);
[[nodiscard]] int lwtunnel_valid_encap_type_attr(netlink_attribute *attr, int len, netlink_ack_info *extack);
void lwtstate_free(lwtunnel_state *lws);
[[nodiscard]] int lwtunnel_fill_encap(skbuff *skb, lwtunnel_state *lwtstate, int encap_attr, int encap_type_attr);
int lwtunnel_get_encap_size(lwtunnel_state *lwtstate);
int lwtunnel_cmp_encap(lwtunnel_state *a, lwtunnel_state *b);
int lwtunnel_output(net_namespace *net, sock *sk, skbuff *skb);
int lwtunnel_input(skbuff *skb);
int lwtunnel_xmit(skbuff *skb);

// The MTU left once an encapsulation that redirects output or transmit
// takes its headroom (unchanged when the headroom would not fit).
inline unsigned int lwtunnel_mtu_less_headroom(const lwtunnel_state *lws, unsigned int mtu)
{
    // With headroom 40 an MTU of 1500 becomes 1460. Headroom equal to or above the MTU is ignored,
    // since the unsigned subtraction would give 0 or wrap to a huge value. A state that redirects
    // input alone costs nothing here.
    if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) && lws->headroom < mtu)
        mtu -= lws->headroom;
    return mtu;
}

inline lwtunnel_state *lwtstate_get(lwtunnel_state *lws)
{
    // Null passes through, so a route without encapsulation needs no test at the call.
    if (lws)
        atomic_inc(&lws->refcnt);
    return lws;
}
inline void lwtstate_put(lwtunnel_state *lws)
{
    // The decrement and the zero test are one atomic step, so when two holders drop their
    // references together just one of them frees the state.
    if (lws && atomic_dec_and_test(&lws->refcnt))
        lwtstate_free(lws);
}
