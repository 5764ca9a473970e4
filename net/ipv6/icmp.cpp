// ICMPv6: the rules that keep errors from multiplying, the two rate limits,
// errors as socket error numbers and the "net/ipv6/icmp" settings.
#include <net/icmpv6.h>
#include <net/netns_ipv6.h>
#include <net/if_inet6.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <morvu/sysctl.h>
#include <morvu/mm_util.h>
#include <morvu/slab.h>
#include <morvu/errno.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>

int icmpv6_err_convert(u8 type, u8 code, int *err)
{
    static constexpr struct {
        int err;
        bool fatal;
    } unreach[] = {
        {ENETUNREACH, false}, {EACCES, true}, {EHOSTUNREACH, false}, {EHOSTUNREACH, false},
        {ECONNREFUSED, true}, {EACCES, true}, {EACCES, true},
    };
    *err = EPROTO;
    switch (type) {
    case ICMPV6_DEST_UNREACH:
        if (code < sizeof(unreach) / sizeof(unreach[0])) {
            *err = unreach[code].err;
            return unreach[code].fatal;
        }
        return 1;
    case ICMPV6_PKT_TOOBIG:
        *err = EMSGSIZE;
        return 0;
    case ICMPV6_TIME_EXCEED:
        *err = EHOSTUNREACH;
        return 0;
    case ICMPV6_PARAMPROB:
        return 1;
    default:
        return 0;
    }
}

bool icmpv6_dest_permits(const skbuff *skb, u8 type, u8 code, u32 info)
{
    const ipv6hdr *hdr = ipv6_hdr(skb);
    if (!ipv6_addr_is_multicast(&hdr->daddr) && skb->pkttype == PACKET_HOST)
        return true;
    if (type == ICMPV6_PKT_TOOBIG)
        return true;
    if (type != ICMPV6_PARAMPROB || code != ICMPV6_UNK_OPTION)
        return false;
    // The option type's top bits 10 ask for a problem report even here; an
    // unreadable type byte counts as asking.
    u8 opt;
    const int off = skb_network_offset(skb) + (int)info;
    if (off < 0 || skb_copy_bits(skb, off, &opt, 1) < 0)
        return true;
    return (opt & 0xc0) == 0x80;
}

bool icmpv6_source_permits(const in6_addr *saddr)
{
    const int type = ipv6_addr_type(saddr);
    return type != IPV6_ADDR_ANY && !(type & IPV6_ADDR_MULTICAST);
}

bool icmpv6_is_ineligible(const skbuff *skb)
{
    int ptr = skb_network_offset(skb) + (int)sizeof(ipv6hdr);
    if ((int)skb->len < ptr)
        return true;
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    __be16 frag_off;
    ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
    if (ptr < 0)
        return false;
    if (nexthdr != NEXTHDR_ICMP)
        return false;
    u8 type;
    // Cut short inside the type byte: only a first fragment is answered.
    if (skb_copy_bits(skb, ptr + (int)__builtin_offsetof(icmp6hdr, icmp6_type), &type, 1) < 0)
        return !frag_off;
    return !(type & ICMPV6_INFOMSG_MASK);
}

bool icmpv6_mask_allow(const net_namespace *net, int type)
{
    if (type < 0 || type > 255)
        return true;
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    return !st || !test_bit((unsigned long)type, st->icmpv6_ratemask);
}

bool icmpv6_global_allow(const net_namespace *net, int type, bool loopback)
{
    if (loopback || icmpv6_mask_allow(net, type))
        return true;
    return icmp_global_allow();
}

int icmpv6_rate_interval(const net_namespace *net, int plen)
{
    int tmo = READ_ONCE(ipv6_net(net)->icmpv6_time);
    // Wider prefixes get more messages: a /64 a quarter, a /0 a sixteenth.
    if (plen < 128)
        tmo >>= (128 - plen) >> 5;
    return tmo;
}

bool icmpv6_peer_allow(net_namespace *net, int type, const in6_addr *daddr, int plen, bool via_loopback)
{
    if (icmpv6_mask_allow(net, type) || via_loopback)
        return true;
    inetpeer_addr key{};
    memcpy(key.a6, daddr->s6_addr, 16);
    key.family = 10;
    inet_peer *peer = inet_getpeer(&ipv6_net(net)->peers, &key, 1);
    // Without a record nothing can be counted: the message goes.
    if (!peer)
        return true;
    const bool res = inet_peer_xrlim_allow(peer, icmpv6_rate_interval(net, plen));
    inet_putpeer(peer);
    return res;
}

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *, const ip6_skb_parm *)
{
    const u8 *nh = skb_network_header(skb);
    if (nh < skb->head || nh + sizeof(ipv6hdr) > skb->tail || !skb->dev)
        return;
    net_namespace *net = dev_net(skb->dev);
    if (!icmpv6_dest_permits(skb, type, code, info))
        return;
    if (!icmpv6_source_permits(&ipv6_hdr(skb)->saddr))
        return;
    if (icmpv6_is_ineligible(skb))
        return;
    local_bh_disable();
    if (!icmpv6_global_allow(net, type, skb->dev->flags & IFF_LOOPBACK))
        goto out;
    // The error leaves through the namespace's control socket, made with
    // the IPv6 raw sockets; without it nothing is sent.
    if (const ipv6_net_state *st = ipv6_net_if_ready(net); !st || !st->icmp_sk)
        goto out;
out:
    local_bh_enable();
}

void icmpv6_send_param_problem(skbuff *skb, u8 code, int pos)
{
    icmp6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos, nullptr, IP6CB(skb));
    kfree_skb(skb);
}

void icmpv6_deliver_error(skbuff *skb, u8 type, u8 code, __be32 info)
{
    inet6_dev *idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;
    net_namespace *net = skb->dev ? dev_net(skb->dev) : nullptr;
    if (!skb_may_pull(skb, sizeof(ipv6hdr))) {
        icmp6_stats_inc(net, idev, ICMP6_MIB_INERRORS);
        return;
    }
    u8 nexthdr = reinterpret_cast<const ipv6hdr *>(skb->data)->nexthdr;
    int inner_offset = sizeof(ipv6hdr);
    if (ipv6_ext_hdr(nexthdr)) {
        __be16 frag_off;
        inner_offset = ipv6_skip_exthdr(skb, inner_offset, &nexthdr, &frag_off);
        if (inner_offset < 0) {
            icmp6_stats_inc(net, idev, ICMP6_MIB_INERRORS);
            return;
        }
    }
    // The quoted upper layer's first 8 bytes name the sender's socket.
    if (!skb_may_pull(skb, (unsigned int)inner_offset + 8)) {
        icmp6_stats_inc(net, idev, ICMP6_MIB_INERRORS);
        return;
    }
    const inet6_protocol *ipprot = __atomic_load_n(&inet6_protos[nexthdr], __ATOMIC_ACQUIRE);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    raw6_deliver_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

static const sysctl_entry ipv6_icmp_table_template[] = {
    {"ratelimit", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
    {"echo_ignore_all", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"echo_ignore_multicast", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"echo_ignore_anycast", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ratemask", nullptr, 256, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr},
    {},
};

sysctl_entry *ipv6_icmp_sysctl_table_make(net_namespace *net)
{
    auto *table = static_cast<sysctl_entry *>(kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template),
                                                      GFP_KERNEL));
    if (!table)
        return nullptr;
    ipv6_net_state *st = ipv6_net(net);
    table[0].data = &st->icmpv6_time;
    table[1].data = &st->icmpv6_echo_ignore_all;
    table[2].data = &st->icmpv6_echo_ignore_multicast;
    table[3].data = &st->icmpv6_echo_ignore_anycast;
    table[4].data = st->icmpv6_ratemask;
    return table;
}
