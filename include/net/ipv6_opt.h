// A socket's IPv6 option set: copies of the extension headers it sends,
// kept behind the record in one allocation and shared by reference, and
// the operations that push them in front of a packet.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <uapi/in6.h>
#include <net/ipv6.h>

struct sock;
struct ipv6_flow_key;

// Immutable once built; the headers start at multiples of 8 bytes.
struct alignas(8) ipv6_opt_set {
    refcount_t refcnt;
    int tot_len;    // the record and its headers
    u16 opt_flen;   // headers after the fragment header
    u16 opt_nflen;  // headers before it
    struct ipv6_opt_hdr *hopopt;
    struct ipv6_opt_hdr *dst0opt; // before the routing header: sent only with one
    ipv6_rt_hdr *srcrt;
    struct ipv6_opt_hdr *dst1opt;
    rcu_callback_node rcu;
};
static_assert(sizeof(ipv6_opt_set) % 8 == 0);

// Option kinds: the socket option numbers that set them.
constexpr int IPV6_HOPOPTS = 54;
constexpr int IPV6_RTHDRDSTOPTS = 55;
constexpr int IPV6_RTHDR = 57;
constexpr int IPV6_DSTOPTS = 59;

// Routing header types.
constexpr u8 IPV6_SRCRT_TYPE_0 = 0;
constexpr u8 IPV6_SRCRT_STRICT = 1;
constexpr u8 IPV6_SRCRT_TYPE_2 = 2;
constexpr u8 IPV6_SRCRT_TYPE_3 = 3;
constexpr u8 IPV6_SRCRT_TYPE_4 = 4;

// Pushes, in front of the data, what goes before a fragment header:
// routing header, the destination options before it, hop-by-hop. With a
// routing header *daddr ends at the first hop and the final destination
// travels in the pushed copy.
void ipv6_push_unfragmentable_opts(skbuff *skb, ipv6_opt_set *opt, u8 *proto, in6_addr **daddr,
                                   in6_addr *saddr);
// Pushes the destination options that go after a fragment header.
void ipv6_push_frag_opts(skbuff *skb, ipv6_opt_set *opt, u8 *proto);

// A new set from opt with one kind replaced by newopt (removed when null),
// charged to sk: null when it would hold nothing, or ERR_PTR(-ENOBUFS).
ipv6_opt_set *ipv6_option_set_renew(sock *sk, ipv6_opt_set *opt, int newtype, struct ipv6_opt_hdr *newopt);
// A private copy charged to sk with one reference, or null.
ipv6_opt_set *ipv6_dup_options(sock *sk, ipv6_opt_set *opt);
// The set for one packet: destination options meant to precede a routing
// header are dropped (into scratch) when there is none.
ipv6_opt_set *ipv6_fixup_options(ipv6_opt_set *scratch, ipv6_opt_set *opt);
// With a source route: the flow goes to its first hop, the final
// destination is saved in *orig and orig returned; else null.
in6_addr *fl6_update_dst(ipv6_flow_key *fl6, const ipv6_opt_set *opt, in6_addr *orig);
