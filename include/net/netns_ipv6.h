// The IPv6 state of a network namespace: the "all" and "default" interface
// settings, the namespace settings and the counters.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <net/if_inet6.h>
#include <net/inetpeer.h>
#include <morvu/bitops.h>
#include <net/net_namespace.h>

struct net_namespace;
struct sock;

constexpr int IPV6_DEFAULT_HOPLIMIT = 64;
constexpr int UDP6_MIB_SLOTS = 9;

struct ipv6_net_state;
// The namespace's record; ipv6_net_if_ready is null before IPv6 starts.
// In line: every counter bump and setting read of the packet paths asks.
extern unsigned int ipv6_net_id;
inline ipv6_net_state *ipv6_net(const net_namespace *net)
{
    return static_cast<ipv6_net_state *>(net_generic(net, ipv6_net_id));
}
inline ipv6_net_state *ipv6_net_if_ready(const net_namespace *net) { return ipv6_net_id ? ipv6_net(net) : nullptr; }

struct ipv6_net_state {
    ipv6_devconf devconf_all;
    ipv6_devconf devconf_dflt;
    // "net/ipv6/icmp" and the option limits.
    int icmpv6_time;           // "ratelimit", jiffies
    unsigned long icmpv6_ratemask[BITS_TO_LONGS(256)]; // "ratemask": type bits
    int icmpv6_echo_ignore_all;
    int icmpv6_echo_ignore_multicast;
    int icmpv6_echo_ignore_anycast;
    int anycast_src_echo_reply;
    int fwmark_reflect;
    int flowlabel_reflect;
    int ip_nonlocal_bind;
    int max_dst_opts_cnt;
    int max_hbh_opts_cnt;
    int max_dst_opts_len;
    int max_hbh_opts_len;
    int seg6_flowlabel;
    // Flow-label manager: "flowlabel_consistency" forbids reflect mode,
    // "flowlabel_state_ranges" keeps labels with bit 19 for stateless use;
    // has_excl is set by the first restricting label and stays.
    int flowlabel_consistency;
    int flowlabel_state_ranges;
    int flowlabel_has_excl;
    struct sysctl_table_header *flowlabel_sysctl;
    struct sysctl_entry *flowlabel_sysctl_table;
    // Counters: IPv6 (as per interface), ICMPv6, ICMPv6 by type (in, out).
    u64 ip_stats[IPSTATS_MIB_MAX];
    atomic_t icmp_stats[ICMP6_MIB_MAX];
    atomic_t icmp_type_stats[ICMP6MSG_MIB_MAX];
    // UDP and UDP-Lite over IPv6, in the UDP counter slots.
    atomic_t udp_stats_in6[UDP6_MIB_SLOTS];
    atomic_t udplite_stats_in6[UDP6_MIB_SLOTS];
    inet_peer_base peers;
    sock *ndisc_sk;
    sock *icmp_sk;
    // MLD: every message leaves through the control socket; address
    // configuration joins groups through the automatic-join one.
    sock *mld_sk;
    sock *mc_autojoin_sk;
};

// One ICMPv6 count on the interface and in the namespace.
inline void icmp6_stats_inc(const net_namespace *net, inet6_dev *idev, int field)
{
    if (idev && idev->icmp_stats)
        atomic_inc(&idev->icmp_stats[field]);
    if (ipv6_net_state *st = net ? ipv6_net_if_ready(net) : nullptr)
        atomic_inc(&st->icmp_stats[field]);
}

// One message of the type, received (slots 0-255) or sent (256-511).
inline void icmp6_type_stats_inc(const net_namespace *net, inet6_dev *idev, u8 type, bool out)
{
    const int slot = (out ? 256 : 0) + type;
    if (idev && idev->icmp_type_stats)
        atomic_inc(&idev->icmp_type_stats[slot]);
    if (ipv6_net_state *st = net ? ipv6_net_if_ready(net) : nullptr)
        atomic_inc(&st->icmp_type_stats[slot]);
}

void ipv6_devconf_defaults(ipv6_devconf *c);
// One count on the interface (when it has a record) and in the namespace.
inline void ip6_stats_inc(const net_namespace *net, inet6_dev *idev, int field)
{
    if (idev && idev->ip_stats)
        idev->ip_stats[field]++;
    if (ipv6_net_state *st = net ? ipv6_net_if_ready(net) : nullptr)
        st->ip_stats[field]++;
}
// The namespace settings at their start values.
void ipv6_net_settings_defaults(ipv6_net_state *st);
struct pernet_ops;
extern pernet_ops ipv6_net_ops;
extern int ipv6_param_disable_ipv6;
extern int ipv6_param_autoconf;
