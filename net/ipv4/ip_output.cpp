// The IPv4 output path: local senders and forwarded packets meet at the
// route's output operation, which fragments when needed and hands the
// packet to its next hop's neighbour entry. Also the rules all senders
// share: header checksum, TTL, DF and identifier.
//
// No filter hook, control-group program or layer-3 master driver exists on
// this build, so every hook point goes straight to its continuation.
#include <morvu/cgroup_bpf.h>
#include <net/netfilter.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/arp.h>
#include <net/lwtunnel.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <morvu/netdevice.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/random.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <uapi/socket.h>
#include <uapi/in6.h>
#include <uapi/route_msg.h>

constexpr u8 IPTOS_TOS_MASK_BITS = 0x1e;
constexpr u8 INET_ECN_BITS = 0x03;
constexpr u8 TCP_TIME_WAIT_STATE = 6;
constexpr u8 TCP_NEW_SYN_RECV_STATE = 12;

// A header too short to be one, summed by the general sum: apart, so that
// the usual sum builds no frame.
static noinline void ip_send_check_short(iphdr *iph, unsigned int words)
{
    iph->check = cpu_to_be16(csum_fold(csum_partial(iph, (int)(words * 4), 0)));
}

// The header's sum in words (a call to the general sum costs several
// times as much for 20 bytes).
void ip_send_check(iphdr *iph)
{
    if (likely(ip_send_check_words(iph)))
        return;
    iph->check = 0;
    ip_send_check_short(iph, ip_hdr_ihl(iph));
}

// Not a request or time-wait record.
static bool sk_is_full(const sock *sk)
{
    return sk->sk_state != TCP_TIME_WAIT_STATE && sk->sk_state != TCP_NEW_SYN_RECV_STATE;
}

static bool ip_mtu_locked(const dst *d)
{
    return dst_rtable(d)->rt_mtu_locked || (dst_metric_raw(d, RTAX_LOCK) & (1u << RTAX_MTU));
}

int ip_select_ttl(const sock *sk, const dst *d)
{
    int ttl = sk ? inet_sk(sk)->uc_ttl : -1;
    if (ttl < 0) {
        ttl = (int)dst_metric_raw(d, RTAX_HOPLIMIT);
        if (!ttl)
            ttl = READ_ONCE(ipv4_net(dev_net(d->dev))->sysctl_ip_default_ttl);
    }
    return ttl;
}

bool ip_dont_fragment(const sock *sk, const dst *d)
{
    if (!sk)
        return false;
    const u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
    return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_mtu_locked(d));
}

void ip_select_ident_segs(net_namespace *net, skbuff *skb, sock *sk, int segs)
{
    iphdr *iph = ip_hdr(skb);
    if (segs < 1)
        segs = 1;
    if (sk && inet_daddr(sk)) {
        inet_sock *inet = inet_sk(sk);
        iph->id = cpu_to_be16(inet->inet_id);
        inet->inet_id = (u16)(inet->inet_id + segs);
        return;
    }
    // Nothing will reassemble a DF datagram: its identifier carries nothing.
    if ((ip_frag_word(iph) & IP_DF) && !skb->df_ignore) {
        iph->id = 0;
        return;
    }
    __ip_select_ident(net, reinterpret_cast<u8 *>(iph), segs);
}

static unsigned int dev_mtu_capped(const net_device *dev) { return dev->mtu < IP_MAX_MTU ? dev->mtu : IP_MAX_MTU; }

// The path MTU when it needs no call: a full socket's probing modes and a
// forwarded packet's take it from the device or the route's metric; false
// when it is the route's own answer. In line in the output's own path.
[[gnu::always_inline]] static inline bool path_mtu_in_line(const sock *sk, const skbuff *skb, unsigned int *mtu)
{
    const dst *d = skb_dst(skb);
    if (sk && sk_is_full(sk)) {
        const u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);
        if (pmtudisc == IP_PMTUDISC_PROBE || pmtudisc == IP_PMTUDISC_INTERFACE || pmtudisc == IP_PMTUDISC_OMIT) {
            *mtu = lwtunnel_mtu_less_headroom(d->lwtstate, dev_mtu_capped(d->dev));
            return true;
        }
    }
    const bool forwarding = IPCB(skb)->flags & IPSKB_FORWARDED;
    if (forwarding && !READ_ONCE(ipv4_net(dev_net(d->dev))->sysctl_ip_fwd_use_pmtu) && !ip_mtu_locked(d)) {
        unsigned int m = dst_metric_raw(d, RTAX_MTU);
        if (!m)
            m = dev_mtu_capped(d->dev);
        *mtu = lwtunnel_mtu_less_headroom(d->lwtstate, m);
        return true;
    }
    return false;
}

[[gnu::always_inline]] static inline unsigned int path_mtu(const sock *sk, const skbuff *skb)
{
    unsigned int mtu;
    return path_mtu_in_line(sk, skb, &mtu) ? mtu : dst_mtu(skb_dst(skb));
}

unsigned int ip_skb_path_mtu(const sock *sk, const skbuff *skb) { return path_mtu(sk, skb); }

int ipv4_dst_output(net_namespace *net, sock *sk, skbuff *skb) { return skb_dst(skb)->output(net, sk, skb); }

// 1 when the local-out hooks let the packet go on to the route's output.
int ip_local_out_prepare(net_namespace *net, sock *sk, skbuff *skb)
{
    iphdr *iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16((u16)skb->len);
    ip_send_check(iph);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, ipv4_dst_output);
}

int ip_local_out(net_namespace *net, sock *sk, skbuff *skb)
{
    int err = ip_local_out_prepare(net, sk, skb);
    if (err == 1)
        err = ipv4_dst_output(net, sk, skb);
    return err;
}

// An Ethernet-sized cached header's one slot copied to the HH_DATA_MOD
// bytes before to: a fixed copy, no call. The slot is the cache's aligned
// words: only the frame's end is tested for the moves it allows.
[[gnu::always_inline]] static inline void hh_copy_slot(u8 *to, const header_cache_entry *hh)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(to);
    const void *slot = __builtin_assume_aligned(&hh->hh_data[0], sizeof(unsigned long));
    if (!(at & 3))
        __builtin_memcpy(__builtin_assume_aligned(to, 4), slot, HH_DATA_MOD);
    else if (!(at & 1))
        __builtin_memcpy(__builtin_assume_aligned(to, 2), slot, HH_DATA_MOD);
    else
        __builtin_memcpy(to, slot, HH_DATA_MOD);
}

// The cached link header of a connected entry, copied under its sequence
// count in front of skb and pushed; false (skb freed) when the room the
// caller reserved falls short of it.
static bool neigh_cached_header_push(neighbour *n, skbuff *skb)
{
    header_cache_entry *hh = &n->hh;
    unsigned int hh_len, hh_alen, seq;
    do {
        seq = smp_load_acquire(&hh->hh_lock_seq);
        if (seq & 1)
            continue;
        hh_len = READ_ONCE(hh->hh_len);
        hh_alen = hh_len <= HH_DATA_MOD ? HH_DATA_MOD : hh_data_align(hh_len);
        if (skb_headroom(skb) >= hh_alen) {
            u8 *to = skb->data - hh_alen;
            const u8 *from = reinterpret_cast<u8 *>(hh->hh_data) + sizeof(hh->hh_data) - hh_alen;
            if (hh_alen == HH_DATA_MOD)
                hh_copy_slot(to, hh);
            else
                memcpy(to, from, hh_alen);
        }
        smp_rmb();
    } while ((seq & 1) || READ_ONCE(hh->hh_lock_seq) != seq);

    if (skb_headroom(skb) < hh_alen) {
        WARN_ON_ONCE(1);
        kfree_skb(skb);
        return false;
    }
    __skb_push(skb, hh_len);
    return true;
}

// neigh_cached_header_push for a header of one slot in front of a packet
// with the room for it: false, nothing done, when the header is longer.
[[gnu::always_inline]] static inline bool neigh_cached_slot_push(neighbour *n, skbuff *skb)
{
    header_cache_entry *hh = &n->hh;
    unsigned int hh_len, seq;
    do {
        seq = smp_load_acquire(&hh->hh_lock_seq);
        if (seq & 1)
            continue;
        hh_len = READ_ONCE(hh->hh_len);
        if (hh_len > HH_DATA_MOD)
            return false;
        hh_copy_slot(skb->data - HH_DATA_MOD, hh);
        smp_rmb();
    } while ((seq & 1) || READ_ONCE(hh->hh_lock_seq) != seq);
    __skb_push(skb, hh_len);
    return true;
}

// The send through an IPv4 next hop's entry n, in the read section the
// caller opened, which this ends: by its cached header when connected,
// else by the entry's own output.
static noinline int ip_neigh_entry_output(neighbour *n, skbuff *skb)
{
    // The header cache's sequence count orders its reads: the length
    // tested here needs no ordering of its own.
    if ((READ_ONCE(n->nud_state) & NUD_CONNECTED) && __atomic_load_n(&n->hh.hh_len, __ATOMIC_RELAXED)) {
        const bool pushed = neigh_cached_header_push(n, skb);
        // The entry is read no further: its send, a tail call, runs
        // outside the read section.
        rcu_read_unlock();
        return pushed ? dev_queue_xmit(skb) : NET_XMIT_DROP;
    }
    const int res = n->output(n, skb);
    rcu_read_unlock();
    return res;
}

// The output to the next hop past its counters, every case: a link
// header short of room, a redirecting tunnel state, an IPv6 next hop, a
// new entry, an ARP table with other callbacks.
static noinline int ip_neigh_output_general(skbuff *skb)
{
    dst *d = skb_dst(skb);
    ipv4_route *rt = dst_rtable(d);
    net_device *dev = d->dev;

    const unsigned int hh_len = ip_ll_reserved_space(dev);
    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
        if (!skb2) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        consume_skb(skb);
        skb = skb2;
    }

    if (d->lwtstate && (d->lwtstate->flags & LWTUNNEL_STATE_XMIT_REDIRECT)) {
        const int res = lwtunnel_xmit(skb);
        if (res != LWTUNNEL_XMIT_CONTINUE)
            return res;
    }

    rcu_read_lock();
    neighbour *n = nullptr;
    if (rt->rt_gw_family == AF_INET6) {
        neigh_table *tbl = neigh_table_get_rcu(NEIGH_ND_TABLE);
        if (tbl) {
            n = __neigh_lookup_noref(tbl, rt->rt_gw6, dev);
            if (!n)
                n = __neigh_create(tbl, rt->rt_gw6, dev, false);
        }
        if (n && !IS_ERR(n)) {
            const int res = n->output(n, skb);
            rcu_read_unlock();
            return res;
        }
    } else {
        const __be32 key = arp_entry_key(dev, rt->rt_gw_family == AF_INET ? rt->rt_gw4 : ip_hdr(skb)->daddr);
        neigh_table *tbl = neigh_table_get_rcu(NEIGH_ARP_TABLE);
        if (tbl) {
            n = arp_lookup_noref(tbl, key, dev);
            if (!n)
                n = __neigh_create(tbl, &key, dev, false);
        }
        if (n && !IS_ERR(n))
            return ip_neigh_entry_output(n, skb);
    }
    rcu_read_unlock();
    kfree_skb(skb);
    return -EINVAL;
}

// The usual next hop stays in line and ends in tail calls, so the output
// keeps no frame: the room for the link header there, no redirecting
// tunnel state, an IPv4 next hop found in an ARP table of its own
// callbacks, connected with a header of one slot. Every other case goes
// to ip_neigh_output_general before anything is done. Counted: the caller
// has counted the multicast output already (net is then not read).
template <bool Counted>
[[gnu::always_inline]] static inline int ip_finish_neigh_output_body(net_namespace *net, skbuff *skb)
{
    dst *d = skb_dst(skb);
    ipv4_route *rt = dst_rtable(d);
    net_device *dev = d->dev;

    if (Counted)
        (void)net;
    else if (rt->rt_type == RTN_MULTICAST)
        IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTMCASTPKTS, skb->len);
    else if (rt->rt_type == RTN_BROADCAST)
        IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTBCASTPKTS, skb->len);

    if (skb_headroom(skb) < ip_ll_reserved_space(dev) ||
        (d->lwtstate && (d->lwtstate->flags & LWTUNNEL_STATE_XMIT_REDIRECT)) || rt->rt_gw_family == AF_INET6)
        return ip_neigh_output_general(skb);
    rcu_read_lock();
    neigh_table *tbl = neigh_table_get_rcu(NEIGH_ARP_TABLE);
    // Tested here, the callbacks leave arp_lookup_noref no call.
    if (!tbl || tbl->hash != arp_key_hash || tbl->key_eq != arp_key_match) {
        rcu_read_unlock();
        return ip_neigh_output_general(skb);
    }
    // The next hop is most often on the link: its key the destination.
    const bool via_gw = __builtin_expect(rt->rt_gw_family == AF_INET, 0);
    const __be32 key = arp_entry_key(dev, via_gw ? rt->rt_gw4 : ip_hdr(skb)->daddr);
    neighbour *n = arp_lookup_noref(tbl, key, dev);
    if (!n) {
        rcu_read_unlock();
        return ip_neigh_output_general(skb);
    }
    if ((READ_ONCE(n->nud_state) & NUD_CONNECTED) && __atomic_load_n(&n->hh.hh_len, __ATOMIC_RELAXED) &&
        neigh_cached_slot_push(n, skb)) {
        rcu_read_unlock();
        return dev_queue_xmit(skb);
    }
    return ip_neigh_entry_output(n, skb);
}

__unguarded int ip_finish_neigh_output(net_namespace *net, sock *, skbuff *skb)
{
    return ip_finish_neigh_output_body<false>(net, skb);
}

// The neighbour output of a forwarded multicast copy whose multicast
// output ip_mc_output_forwarded has counted.
static __unguarded noinline int ip_finish_neigh_output_counted(skbuff *skb)
{
    return ip_finish_neigh_output_body<true>(nullptr, skb);
}

static int ip_fragment_or_refuse(net_namespace *net, sock *sk, skbuff *skb, unsigned int mtu,
                                 ip_frag_output_fn output)
{
    if (!(ip_frag_word(ip_hdr(skb)) & IP_DF))
        return ip_do_fragment(net, sk, skb, output);
    const u16 max = IPCB(skb)->frag_max_size;
    if (skb->df_ignore && (!max || max <= mtu))
        return ip_do_fragment(net, sk, skb, output);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    __icmp_send(skb, 3, 4, cpu_to_be32(mtu), &IPCB(skb)->opt);
    kfree_skb(skb);
    return -EMSGSIZE;
}

static int ip_finish_output_gso(net_namespace *net, sock *sk, skbuff *skb, unsigned int mtu)
{
    if (skb_gso_validate_network_len(skb, mtu))
        return ip_finish_neigh_output(net, sk, skb);

    const netdev_features_t features = netif_skb_features(skb);
    skbuff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (!segs || IS_ERR(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);
    int ret = 0;
    while (segs) {
        skbuff *next = segs->next;
        segs->next = nullptr;
        const int err = ip_fragment_or_refuse(net, sk, segs, mtu, ip_finish_neigh_output);
        if (err && !ret)
            ret = err;
        segs = next;
    }
    return ret;
}

[[gnu::always_inline]] static inline int ip_finish_output_sized(net_namespace *net, sock *sk, skbuff *skb,
                                                                unsigned int mtu)
{
    if (skb_is_gso(skb))
        return ip_finish_output_gso(net, sk, skb, mtu);
    if (skb->len > mtu || IPCB(skb)->frag_max_size)
        return ip_fragment_or_refuse(net, sk, skb, mtu, ip_finish_neigh_output);
    return ip_finish_neigh_output(net, sk, skb);
}

// The route's own MTU is a call: apart, so that the other outputs end in
// tail calls and keep no frame.
noinline static int ip_finish_output_dst_mtu(net_namespace *net, sock *sk, skbuff *skb)
{
    return ip_finish_output_sized(net, sk, skb, dst_mtu(skb_dst(skb)));
}

[[gnu::always_inline]] static inline int ip_finish_output_core(net_namespace *net, sock *sk, skbuff *skb)
{
    dst *d = skb_dst(skb);
    // A policy found after address translation: output again, without the
    // post-routing hook.
    if (d->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return d->output(net, sk, skb);
    }
    unsigned int mtu;
    if (!path_mtu_in_line(sk, skb, &mtu))
        return ip_finish_output_dst_mtu(net, sk, skb);
    return ip_finish_output_sized(net, sk, skb, mtu);
}

// The egress programs of the sending socket's cgroup: 2 sends and reports
// congestion, 1 drops as congestion.
noinline static int ip_finish_output_bpf(net_namespace *net, sock *sk, skbuff *skb)
{
    const int ret = __cgroup_bpf_run_filter_skb(sk, skb, BPF_CGROUP_INET_EGRESS);
    if (ret == 0)
        return ip_finish_output_core(net, sk, skb);
    if (ret == 2) {
        const int sent = ip_finish_output_core(net, sk, skb);
        return sent ? sent : ret;
    }
    kfree_skb(skb);
    return ret;
}

static int ip_finish_output_filtered(net_namespace *net, sock *sk, skbuff *skb)
{
    if (!cgroup_bpf_enabled() || !sk || sk != skb->sk)
        return ip_finish_output_core(net, sk, skb);
    return ip_finish_output_bpf(net, sk, skb);
}

int ip_output_packet(net_namespace *net, sock *sk, skbuff *skb)
{
    net_device *dev = skb_dst(skb)->dev;
    ip_stats_add2(ipv4_net(net), IPSTATS_MIB_OUTPKTS, 1, IPSTATS_MIB_OUTOCTETS, skb->len);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // A packet rerouted after a transform has passed the hook already.
    if (IPCB(skb)->flags & IPSKB_REROUTED)
        return ip_finish_output_filtered(net, sk, skb);
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_finish_output_filtered);
}

static int ip_mc_loopback_finish(net_namespace *net, sock *sk, skbuff *skb)
{
    ipv4_route *new_rt = rt_dst_clone(net->loopback_dev, skb_rtable(skb));
    if (new_rt) {
        new_rt->rt_iif = 0;
        skb_dst_drop(skb);
        skb_dst_set(skb, &new_rt->dst);
    }
    return dev_loopback_xmit(net, sk, skb);
}

static void ip_mc_loop_clone(net_namespace *net, sock *sk, skbuff *skb)
{
    skbuff *newskb = skb_clone(skb, GFP_ATOMIC);
    if (newskb)
        (void)NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
                      ip_mc_loopback_finish);
}

// The post-routing hook's run when hooks are attached.
noinline static int ip_mc_output_hooks(net_namespace *net, sock *sk, skbuff *skb)
{
    return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb->dev, ip_finish_output_filtered);
}

// The end of a multicast or broadcast output, skb->dev its route's device:
// the post-routing hook unless it was passed already. InLine: a packet
// without a socket (a forwarded one, most often) meets no socket's
// programs, so its output goes on in line, its socket tests folded away
// (not worth it past the loop-back clones, whose frame it would grow).
template <bool InLine = true>
[[gnu::always_inline]] static inline int ip_mc_output_post_routing(net_namespace *net, sock *sk, skbuff *skb)
{
    // A packet rerouted after a transform has passed the hook already.
    if ((IPCB(skb)->flags & IPSKB_REROUTED) || !nf_hook_list(net, NFPROTO_IPV4, NF_INET_POST_ROUTING)) {
        if (InLine && !sk)
            return ip_finish_output_core(net, nullptr, skb);
        return ip_finish_output_filtered(net, sk, skb);
    }
    return ip_mc_output_hooks(net, sk, skb);
}

// An output that may loop a clone back: the clones, then the output.
noinline static int ip_mc_output_looping(net_namespace *net, sock *sk, skbuff *skb)
{
    const ipv4_route *rt = skb_rtable(skb);
    if (rt->rt_flags & RTCF_MULTICAST) {
        if (((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)) && sk_mc_loop(sk))
            ip_mc_loop_clone(net, sk, skb);
        // TTL 0 keeps a multicast packet on this host.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST)
        ip_mc_loop_clone(net, sk, skb);
    return ip_mc_output_post_routing<false>(net, sk, skb);
}

// ip_mc_output_packet past its counters.
[[gnu::always_inline]] static inline int ip_mc_output_counted(net_namespace *net, sock *sk, skbuff *skb)
{
    ipv4_route *rt = skb_rtable(skb);
    skb->dev = rt->dst.dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);

    // A forwarded copy for no local member never loops back (the socket's
    // switch is asked only when it could), nor does a packet on a route
    // that is neither multicast nor broadcast: no clone, so no frame.
    const unsigned int flags = rt->rt_flags;
    if ((flags & RTCF_BROADCAST) ||
        ((flags & RTCF_MULTICAST) && ((flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED))))
        return ip_mc_output_looping(net, sk, skb);
    // TTL 0 keeps a multicast packet on this host.
    if ((flags & RTCF_MULTICAST) && ip_hdr(skb)->ttl == 0) {
        kfree_skb(skb);
        return 0;
    }
    return ip_mc_output_post_routing(net, sk, skb);
}

int ip_mc_output_packet(net_namespace *net, sock *sk, skbuff *skb)
{
    IP_UPD_PO_STATS(net, IPSTATS_MIB_OUTPKTS, skb->len);
    return ip_mc_output_counted(net, sk, skb);
}

// A forwarded copy without a socket that goes whole to its next hop, as
// ip_mc_output_counted would send it: on a multicast route that neither
// loops a clone back nor keeps it for TTL 0, past no post-routing hook and
// no transform, within a path MTU found in line.
[[gnu::always_inline]] static inline bool ip_mc_forward_straight(const net_namespace *net, const skbuff *skb,
                                                                 const ipv4_route *rt)
{
    // Without the forwarded mark neither the loop-back rule nor the path
    // MTU in line lets it through. Of the route's cast marks, multicast
    // alone, tested at once: any other mix takes the output's own path.
    constexpr unsigned int casts = RTCF_LOCAL | RTCF_MULTICAST | RTCF_BROADCAST;
    if (rt->rt_type != RTN_MULTICAST || (rt->rt_flags & casts) != RTCF_MULTICAST ||
        !(IPCB(skb)->flags & IPSKB_FORWARDED) || ip_hdr(skb)->ttl == 0)
        return false;
    if (!(IPCB(skb)->flags & IPSKB_REROUTED) && nf_hook_list(net, NFPROTO_IPV4, NF_INET_POST_ROUTING))
        return false;
    unsigned int mtu;
    return !rt->dst.xfrm && path_mtu_in_line(nullptr, skb, &mtu) && !skb_is_gso(skb) && skb->len <= mtu &&
           !IPCB(skb)->frag_max_size;
}

// The forward's octets and the output's land in one counter: both lengths
// in one amount, which carries out of the low word as often as the two
// would (a length is far below half the word's range).
static_assert(ip_octets_field(IPSTATS_MIB_OUTPKTS) == IPSTATS_MIB_OUTOCTETS);
[[gnu::always_inline]] static inline void ip_mc_forward_count(ipv4_net_state *st, u32 len)
{
    ip_stat_add_masked(&st->ip_statistics[IPSTATS_MIB_OUTFORWDATAGRAMS], 1);
    ip_stat_add_masked(&st->ip_statistics[IPSTATS_MIB_OUTPKTS], 1);
    ip_stat_add_masked(&st->ip_statistics[IPSTATS_MIB_OUTOCTETS], 2 * len);
}

// The usual copy's counters, its multicast output's too, under one mask,
// and on to its next hop; every other copy takes the output's own path.
int ip_mc_output_forwarded(net_namespace *net, sock *sk, skbuff *skb)
{
    ipv4_net_state *st = ipv4_net(net);
    const u32 len = skb->len;
    ipv4_route *rt = skb_rtable(skb);
    if (!sk && ip_mc_forward_straight(net, skb, rt)) {
        {
            irq_save_guard guard;
            ip_mc_forward_count(st, len);
            ip_stat_add_masked(&st->ip_statistics[IPSTATS_MIB_OUTMCASTPKTS], 1);
            ip_stat_add_masked(&st->ip_statistics[ip_octets_field(IPSTATS_MIB_OUTMCASTPKTS)], len);
        }
        skb->dev = rt->dst.dev;
        skb->protocol = cpu_to_be16(ETH_P_IP);
        return ip_finish_neigh_output_counted(skb);
    }
    {
        irq_save_guard guard;
        ip_mc_forward_count(st, len);
    }
    return ip_mc_output_counted(net, sk, skb);
}

int __ip_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *fl4, u8 tos)
{
    inet_sock *inet = inet_sk(sk);
    net_namespace *net = sk->sk_net;
    ipv4_route *rt;

    rcu_read_lock();
    ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
    if (skb_dst(skb)) {
        rt = skb_rtable(skb);
        goto packet_routed;
    }
    rt = reinterpret_cast<ipv4_route *>(__sk_dst_check(sk, 0));
    if (!rt) {
        __be32 daddr = inet_daddr(sk);
        if (inet_opt && inet_opt->opt.srr)
            daddr = inet_opt->opt.faddr;
        *fl4 = {};
        fl4->flowi4_oif = sk->sk_bound_dev_if;
        fl4->flowi4_mark = sk->sk_mark;
        fl4->flowi4_tos = (u8)((tos & IPTOS_TOS_MASK_BITS) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
        fl4->flowi4_scope = 0;
        fl4->flowi4_proto = (u8)sk->sk_protocol;
        fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
        fl4->daddr = daddr;
        fl4->saddr = inet->inet_saddr;
        fl4->uli.ports.dport = inet_dport(sk);
        fl4->uli.ports.sport = inet->inet_sport;
        fl4->flowi4_uid = sk->sk_uid;
        rt = ip_route_output_flow(net, fl4, sk);
        if (IS_ERR(rt))
            goto no_route;
        sk_setup_caps(sk, &rt->dst);
    }
    skb_dst_set_noref(skb, &rt->dst);

packet_routed:
    if (inet_opt && (inet_opt->opt.state & IPOPT_STATE_IS_STRICTROUTE) && rt->rt_uses_gateway)
        goto no_route;
    {
        const unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
        skb_push(skb, sizeof(iphdr) + optlen);
        skb_reset_network_header(skb);
        iphdr *iph = ip_hdr(skb);
        iph->version_ihl = 0x45;
        iph->tos = tos;
        iph->frag_off = cpu_to_be16(ip_dont_fragment(sk, &rt->dst) && !skb->df_ignore ? IP_DF : 0);
        iph->ttl = (u8)ip_select_ttl(sk, &rt->dst);
        iph->protocol = (u8)sk->sk_protocol;
        iph->saddr = fl4->saddr;
        iph->daddr = fl4->daddr;
        if (optlen) {
            iph->version_ihl = (u8)(iph->version_ihl + optlen / 4);
            ip_options_write(skb, &inet_opt->opt, inet_daddr(sk), &rt->dst, 0);
        }
        ip_select_ident_segs(net, skb, sk, skb_sinfo(skb)->gso_segs);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    {
        const int res = ip_local_out(net, sk, skb);
        rcu_read_unlock();
        return res;
    }

no_route:
    rcu_read_unlock();
    IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

int ip_queue_xmit(sock *sk, skbuff *skb, ipv4_flow_key *fl4) { return __ip_queue_xmit(sk, skb, fl4, inet_sk(sk)->tos); }

int ip_build_and_send_pkt(skbuff *skb, sock *sk, __be32 saddr, __be32 daddr, ip_options_record *opt, u8 tos)
{
    ipv4_route *rt = skb_rtable(skb);
    net_namespace *net = sk->sk_net;
    const unsigned int optlen = opt ? opt->opt.optlen : 0;

    skb_push(skb, sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->ttl = (u8)ip_select_ttl(sk, &rt->dst);
    iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = (u8)sk->sk_protocol;
    // Short replies and DF ones carry no identifier worth guessing.
    if (skb->len <= IPV4_MIN_MTU || ip_dont_fragment(sk, &rt->dst)) {
        iph->frag_off = cpu_to_be16(IP_DF);
        iph->id = 0;
    } else {
        iph->frag_off = 0;
        if (sk->sk_protocol == IPPROTO_TCP)
            iph->id = cpu_to_be16((u16)get_random_u32());
        else
            __ip_select_ident(net, reinterpret_cast<u8 *>(iph), 1);
    }
    if (optlen) {
        iph->version_ihl = (u8)(iph->version_ihl + optlen / 4);
        ip_options_write(skb, &opt->opt, daddr, &rt->dst, 0);
    }
    skb->priority = sk->sk_priority;
    if (!skb->mark)
        skb->mark = sk->sk_mark;
    return ip_local_out(net, skb->sk, skb);
}

int ip_reply_copy_csum(void *dptr, char *to, int offset, int len, int odd, skbuff *skb)
{
    memcpy(to, static_cast<const u8 *>(dptr) + offset, (size_t)len);
    skb->csum = csum_block_add(skb->csum, csum_partial(to, len, 0), (size_t)odd);
    return 0;
}

void ip_unicast_reply_send(sock *sk, skbuff *skb, const ip_options *sopt, __be32 daddr, __be32 saddr,
                           const ip_reply_params *arg, unsigned int len, u64 transmit_time)
{
    struct {
        ip_options_record opt;
        u8 data[MAX_IP_OPTIONS];
    } replyopts;
    net_namespace *net = sk->sk_net;

    memset(&replyopts, 0, sizeof(replyopts));
    if (ip_options_build_reply(net, &replyopts.opt.opt, skb, sopt))
        return;

    ip_send_params ipc;
    ipcm_init(&ipc);
    ipc.addr = daddr;
    ipc.transmit_time = transmit_time;
    if (replyopts.opt.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (replyopts.opt.opt.srr)
            daddr = replyopts.opt.opt.faddr;
    }

    ipv4_flow_key fl4 = {};
    fl4.flowi4_oif = arg->bound_dev_if;
    fl4.flowi4_mark = (READ_ONCE(ipv4_net(net)->sysctl_fwmark_reflect) && skb->mark) ? skb->mark : sk->sk_mark;
    fl4.flowi4_tos = arg->tos & IPTOS_TOS_MASK_BITS;
    fl4.flowi4_scope = 0;
    fl4.flowi4_proto = ip_hdr(skb)->protocol;
    fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    // The reply's ports are the received ones swapped.
    const u8 *th = skb_transport_header(skb);
    memcpy(&fl4.uli.ports.dport, th, 2);
    memcpy(&fl4.uli.ports.sport, th + 2, 2);
    fl4.flowi4_uid = arg->uid;
    ipv4_route *rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt))
        return;

    inet_sk(sk)->tos = arg->tos & (u8)~INET_ECN_BITS;
    sk->sk_protocol = ip_hdr(skb)->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    ipc.mark = fl4.flowi4_mark;

    dst *route = &rt->dst;
    int err = ip_append_data_sock(sk, &fl4, ip_reply_copy_csum, const_cast<void *>(arg->data), (int)len, 0, &ipc,
                                  &route, MSG_DONTWAIT_FLAG);
    if (err) {
        ip_flush_pending(sk);
        goto out;
    }
    {
        skbuff *nskb = skb_peek(&sk->sk_write_queue);
        if (nskb) {
            if (arg->csumoffset >= 0) {
                u8 *field = skb_transport_header(nskb) + 2 * arg->csumoffset;
                put_unaligned_be16(csum_fold(csum_add(nskb->csum, arg->csum)), field);
            }
            nskb->ip_summed = ip_summed_none;
            (void)ip_push_pending(sk, &fl4);
        }
    }
out:
    if (route)
        dst_release(route);
}
