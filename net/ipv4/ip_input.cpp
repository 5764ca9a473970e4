// The IPv4 receive path: header checks, the input route (with early
// socket demultiplexing and the batch's route hint), options, and local
// delivery through raw sockets and the protocol table; also the two
// per-protocol tables and the router-alert receivers.
//
// Packets pass the netfilter hooks before the input route and before
// local delivery, which checks the IPsec input policy. No layer-3 master
// driver exists on this build.
#include <net/xfrm_check.h>
#include <net/protocol.h>
#include <net/ip.h>
#include <net/ip_defrag.h>
#include <net/route.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/dev_path.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <net/udp.h>
#include <net/tcp_services.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/nf_conntrack.h>
#include <net/inetpeer.h>
#include <net/igmp.h>
#include <net/netfilter.h>
#include <morvu/init.h>
#include <morvu/notifier.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/printk.h>
#include <morvu/net_utils.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <morvu/list.h>
#include <morvu/compiler.h>

constinit const net_protocol *inet_protos[MAX_INET_PROTOS];
constinit const net_offload *inet_offloads[MAX_INET_PROTOS];

static_assert(sizeof(ipv4_skb_cb) <= SKB_CB_SIZE);

// ---------------------------------------------------------------------------
// The protocol tables

int inet_add_protocol(const net_protocol *prot, unsigned char protocol)
{
    if (!(prot->flags & NET_PROTO_NETNS_OK)) {
        pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
        return -EINVAL;
    }
    const net_protocol *expected = nullptr;
    return __atomic_compare_exchange_n(&inet_protos[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

int inet_add_offload(const net_offload *prot, unsigned char protocol)
{
    const net_offload *expected = nullptr;
    return __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, prot, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 0
               : -1;
}

int inet_del_protocol(const net_protocol *prot, unsigned char protocol)
{
    const net_protocol *expected = prot;
    const bool ok = __atomic_compare_exchange_n(&inet_protos[protocol], &expected, nullptr, false,
                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    synchronize_net();
    return ok ? 0 : -1;
}

int inet_del_offload(const net_offload *prot, unsigned char protocol)
{
    const net_offload *expected = prot;
    const bool ok = __atomic_compare_exchange_n(&inet_offloads[protocol], &expected, nullptr, false,
                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    synchronize_net();
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Helpers

namespace {


void nf_reset_ct(skbuff *skb)
{
    if (skb->conntrack_ref > 7)
        nf_conntrack_put(skb_nfct_entry(skb->conntrack_ref));
    skb->conntrack_ref = 0;
}

// Drops the buffer from the list it was walked on.
void skb_list_del(skbuff *skb)
{
    list_del(reinterpret_cast<list_head *>(skb));
    skb->next = nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Local delivery

void ip_protocol_deliver(net_namespace *net, skbuff *skb, int protocol)
{
resubmit:
    const bool raw = raw_deliver_local(skb, protocol) != 0;
    const net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
    if (ipprot) {
        // Protocols flagged no-policy check against their sockets themselves.
        if (!(ipprot->flags & NET_PROTO_NO_POLICY)) {
            if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                kfree_skb(skb);
                return;
            }
            nf_reset_ct(skb);
        }
        const int ret = ipprot->handler(skb);
        if (ret < 0) {
            protocol = -ret;
            goto resubmit;
        }
        ip_stats_add1(ipv4_net(net), IPSTATS_MIB_INDELIVERS, 1);
        return;
    }
    if (!raw) {
        // A packet its policy refuses gets no answer.
        if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
            IP_INC_STATS(net, IPSTATS_MIB_INUNKNOWNPROTOS);
            __icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0, &IPCB(skb)->opt);
        }
        kfree_skb(skb);
        return;
    }
    ip_stats_add1(ipv4_net(net), IPSTATS_MIB_INDELIVERS, 1);
    consume_skb(skb);
}

static int ipv4_local_deliver_finish(net_namespace *net, sock *, skbuff *skb)
{
    __skb_pull(skb, (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)));
    rcu_read_lock();
    ip_protocol_deliver(net, skb, ip_hdr(skb)->protocol);
    rcu_read_unlock();
    return 0;
}

int ipv4_local_deliver_entry(skbuff *skb)
{
    net_namespace *net = dev_net(skb->dev);
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(net, skb, IP_DEFRAG_USER_LOCAL))
            return 0;
    }
    return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr, ipv4_local_deliver_finish);
}

// ---------------------------------------------------------------------------
// Router alert

bool ip_router_alert_deliver(skbuff *skb)
{
    const u8 protocol = ip_hdr(skb)->protocol;
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    sock *last = nullptr;
    for (ip_ra_chain *ra = rcu_dereference(ipv4_net(net)->ra_chain); ra; ra = rcu_dereference(ra->next)) {
        sock *sk = READ_ONCE(ra->sk);
        if (!sk || sk->skc_num != protocol || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex))
            continue;
        if (ip_is_fragment(ip_hdr(skb))) {
            if (ip_defrag(net, skb, IP_DEFRAG_USER_RA))
                return true;
        }
        if (last) {
            if (skbuff *copy = skb_clone(skb, GFP_ATOMIC))
                raw_socket_rcv(last, copy);
        }
        last = sk;
    }
    if (last) {
        raw_socket_rcv(last, skb);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Route resolution

static bool ip_rcv_options(skbuff *skb, net_device *dev)
{
    const iphdr *iph = ip_hdr(skb);
    net_namespace *net = dev_net(dev);
    if (skb_data_shared(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
        return false;
    }
    iph = ip_hdr(skb);
    ip_options *opt = &IPCB(skb)->opt;
    opt->optlen = (u8)(ip_hdr_ihl(iph) * 4 - sizeof(iphdr));
    if (ip_options_compile(net, opt, skb)) {
        IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
        return false;
    }
    if (opt->srr) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !in_dev_conf_and(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE)) {
            if (in_dev_conf_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
                pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
            return false;
        }
        if (ip_options_rcv_srr(skb, dev))
            return false;
    }
    return true;
}

static __always_inline void ip_rt_realm_account(const dst *d, unsigned int len)
{
    const u32 tag = d->tclassid;
    if (!tag || !ip_rt_acct_table)
        return;
    ip_rt_acct *o = &ip_rt_acct_table[tag & 0xff];
    ip_rt_acct *i = &ip_rt_acct_table[(tag >> 16) & 0xff];
    o->o_packets++;
    o->o_bytes += len;
    i->i_packets++;
    i->i_bytes += len;
}

// The route's checks below end in these out of line, so that a packet with
// its route attached and no options passes them with no frame to build.
static noinline int ip_rcv_route_drop(skbuff *skb)
{
    kfree_skb(skb);
    return 1;
}

// The mark of a device, or of "all" (through dev's namespace rather than
// in_dev's way to it), that skips the input policy check.
static __always_inline void ip_rcv_mark_nopolicy(skbuff *skb, net_device *dev)
{
    if (in_device *in_dev = __in_dev_get_rcu(dev)) {
        const in_device_conf *all =
            in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY) ? nullptr : ipv4_devconf_all(dev_net(dev));
        if (in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY) || (all && all->data[IPV4_DEVCONF_NOPOLICY - 1]))
            IPCB(skb)->flags |= IPSKB_NOPOLICY;
    }
}

// The same for a device of st's namespace, whose state holds "all".
static __always_inline void ip_rcv_mark_nopolicy_in(skbuff *skb, const ipv4_net_state *st, net_device *dev)
{
    if (in_device *in_dev = __in_dev_get_rcu(dev)) {
        // Either setting on gives the mark: both read, or'd, one test.
        const in_device_conf *all = st->devconf_all;
        int nopolicy = in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY);
        if (all)
            nopolicy |= all->data[IPV4_DEVCONF_NOPOLICY - 1];
        if (nopolicy)
            IPCB(skb)->flags |= IPSKB_NOPOLICY;
    }
}

// The route type's counters, and the setting that refuses a unicast
// datagram in a link-layer group frame.
// True when the packet is to be dropped (not yet freed). st is the IPv4
// state of the packet's namespace.
static __always_inline bool ip_rcv_route_type_refuses(ipv4_net_state *st, skbuff *skb, net_device *dev)
{
    const ipv4_route *rt = skb_rtable(skb);
    if (rt->rt_type == RTN_MULTICAST) {
        ip_stats_add2(st, IPSTATS_MIB_INMCASTPKTS, 1, ip_octets_field(IPSTATS_MIB_INMCASTPKTS), skb->len);
    } else if (rt->rt_type == RTN_BROADCAST) {
        ip_stats_add2(st, IPSTATS_MIB_INBCASTPKTS, 1, ip_octets_field(IPSTATS_MIB_INBCASTPKTS), skb->len);
    } else if (skb->pkttype == PACKET_BROADCAST || skb->pkttype == PACKET_MULTICAST) {
        // Such a datagram may be an attack on hosts that answer it.
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && in_dev_conf_or(in_dev, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST))
            return true;
    }
    return false;
}

static __always_inline int ip_rcv_route_type(net_namespace *net, skbuff *skb, net_device *dev)
{
    return ip_rcv_route_type_refuses(ipv4_net(net), skb, dev) ? ip_rcv_route_drop(skb) : 0;
}

static noinline int ip_rcv_route_options_then_type(net_namespace *net, skbuff *skb, net_device *dev)
{
    if (!ip_rcv_options(skb, dev))
        return ip_rcv_route_drop(skb);
    return ip_rcv_route_type(net, skb, dev);
}

// What follows the route's choice: the realm counters, the options, the
// route type's checks. 0, or 1 when the packet was dropped (and freed).
static __always_inline int ip_rcv_route_checks(net_namespace *net, skbuff *skb, net_device *dev)
{
    ip_rt_realm_account(skb_dst(skb), skb->len);
    if (ip_hdr_ihl(ip_hdr(skb)) > 5)
        return ip_rcv_route_options_then_type(net, skb, dev);
    return ip_rcv_route_type(net, skb, dev);
}

// 0, or 1 when the packet was dropped (and freed).
static int ip_rcv_route_resolve(net_namespace *net, sock *, skbuff *skb, net_device *dev, const skbuff *hint)
{
    const iphdr *iph = ip_hdr(skb);
    int err = 0;

    if (hint && !skb_dst(skb) && iph->daddr == ip_hdr(hint)->daddr && iph->tos == ip_hdr(hint)->tos) {
        err = ip_route_input_from_hint(skb, iph->daddr, iph->saddr, iph->tos, dev, hint);
        if (err)
            goto drop_error;
    }

    if (!skb_dst(skb)) {
        const ipv4_net_state *st = ipv4_net(net);
        if (READ_ONCE(st->sysctl_ip_early_demux) && !skb->sk && !ip_is_fragment(iph)) {
            switch (iph->protocol) {
            case IPPROTO_TCP:
                if (READ_ONCE(st->sysctl_tcp_early_demux))
                    (void)tcp_v4_early_socket_demux(skb);
                break;
            case IPPROTO_UDP:
                if (READ_ONCE(st->sysctl_udp_early_demux)) {
                    err = udp4_early_socket_demux(skb);
                    if (err)
                        goto drop_error;
                }
                break;
            }
            iph = ip_hdr(skb);
        }
    }

    if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_METADATA)) {
        err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev);
        if (err)
            goto drop_error;
    } else {
        ip_rcv_mark_nopolicy(skb, dev);
    }
    return ip_rcv_route_checks(net, skb, dev);

drop_error:
    if (err == -EXDEV)
        NET_INC_STATS(net, NET_MIB_IP_REVERSE_PATH_FILTER);
    return ip_rcv_route_drop(skb);
}

// ip_rcv_route_resolve without a hint for a packet whose route is
// attached already (not a metadata one): the same steps, with nothing to
// look up. In line in the receive, whose frame it shares.
static __always_inline int ip_rcv_route_attached(net_namespace *net, skbuff *skb, net_device *dev)
{
    ip_rcv_mark_nopolicy(skb, dev);
    return ip_rcv_route_checks(net, skb, dev);
}

static __always_inline int ip_rcv_route_finish_inline(net_namespace *net, sock *sk, skbuff *skb)
{
    const dst *d = skb_dst(skb);
    if (d && !(d->flags & DST_METADATA)) {
        if (ip_rcv_route_attached(net, skb, skb->dev))
            return 1;
    } else if (ip_rcv_route_resolve(net, sk, skb, skb->dev, nullptr)) {
        return 1;
    }
    return skb_dst(skb)->input(skb);
}

static int ip_rcv_route_finish(net_namespace *net, sock *sk, skbuff *skb)
{
    return ip_rcv_route_finish_inline(net, sk, skb);
}

// ---------------------------------------------------------------------------
// Header validation

namespace {

// At least len bytes of header in the linear part.
inline bool header_linear(skbuff *skb, unsigned int len)
{
    return len <= skb_headlen(skb) || skb_may_pull(skb, len);
}

// The header's one's-complement sum over its 32-bit words folds to all
// ones when it is intact.
inline bool ip_header_sum_ok(const iphdr *iph, unsigned int hlen)
{
    const u32 s = ip_header_word_sum(iph, hlen / 4);
    // All ones in the upper half, as the sign shift reads it.
    return (s32)(s + ((s << 16) | (s >> 16))) >> 16 == -1;
}

// The buffer to work on: a private clone when it is shared.
skbuff *skb_share_check(skbuff *skb)
{
    if (likely(!skb_shared(skb)))
        return skb;
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    return nskb;
}

} // namespace

// The received packet's counters with one more, under one interrupt mask.
static inline void ip_rcv_count_at(ipv4_net_state *st, u32 len, atomic64_t *counter, u32 val)
{
    irq_save_guard guard;
    ip_stat_add_masked(&st->ip_statistics[IPSTATS_MIB_INPKTS], 1);
    ip_stat_add_masked(&st->ip_statistics[IPSTATS_MIB_INOCTETS], len);
    ip_stat_add_masked(counter, val);
}

static inline void ip_rcv_count(ipv4_net_state *st, u32 len, int field, u32 val)
{
    ip_rcv_count_at(st, len, &st->ip_statistics[field], val);
}

// The ECN counter of the header's TOS and the received packet's counts.
// The ECN counters are found from the first one's address, whose offset
// the load takes.
static __always_inline void ip_rcv_count_received(ipv4_net_state *st, const skbuff *skb, const iphdr *iph, u32 in_len)
{
    static_assert(IPSTATS_MIB_ECT1PKTS == IPSTATS_MIB_NOECTPKTS + 1 && IPSTATS_MIB_CEPKTS == IPSTATS_MIB_NOECTPKTS + 3);
    const u16 segs = skb_sinfo(skb)->gso_segs;
    atomic64_t *ecn = reinterpret_cast<atomic64_t *>(reinterpret_cast<char *>(&st->ip_statistics[IPSTATS_MIB_NOECTPKTS]) +
                                                     (iph->tos & 3) * sizeof(atomic64_t));
    ip_rcv_count_at(st, in_len, ecn, segs > 1 ? segs : 1);
}

// Validation up to the count: a private buffer with a version-4 header of
// at least 20 bytes linear, counted as received. st is the namespace's
// IPv4 state, which batch callers look up once; *hdr_len learns the
// header's length.
static __always_inline skbuff *ip_rcv_validate_head(skbuff *skb, ipv4_net_state *st, unsigned int *hdr_len)
{
    const iphdr *iph;
    unsigned int hlen;

    if (skb->pkttype == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return nullptr;
    }
    // Counted as received whatever follows: with the checks' outcome.
    const u32 in_len = skb->len;

    skb = skb_share_check(skb);
    if (!skb) {
        ip_rcv_count(st, in_len, IPSTATS_MIB_INDISCARDS, 1);
        return nullptr;
    }
    if (!header_linear(skb, sizeof(iphdr)))
        goto early_hdr_error;
    iph = ip_hdr(skb);
    hlen = ip_hdr_ihl(iph) * 4;
    if (hlen < sizeof(iphdr) || (iph->version_ihl >> 4) != 4)
        goto early_hdr_error;
    ip_rcv_count_received(st, skb, iph, in_len);
    *hdr_len = hlen;
    return skb;

early_hdr_error:
    ip_rcv_count(st, in_len, IPSTATS_MIB_INHDRERRORS, 1);
    kfree_skb(skb);
    return nullptr;
}

// The rest: the options linear, the sum, the lengths and the trim, the
// control block and the owner.
static __always_inline skbuff *ip_rcv_validate_tail(skbuff *skb, ipv4_net_state *st, unsigned int hlen)
{
    const iphdr *iph = ip_hdr(skb);
    unsigned int len;

    // The first 20 bytes are linear already: only options need a check.
    if (unlikely(hlen > sizeof(iphdr))) {
        if (!header_linear(skb, hlen))
            goto inhdr_error;
        iph = ip_hdr(skb);
    }
    if (!ip_header_sum_ok(iph, hlen)) {
        ip_stats_add1(st, IPSTATS_MIB_CSUMERRORS, 1);
        goto inhdr_error;
    }
    len = be16_to_cpu(iph->tot_len);
    if (skb->len < len) {
        ip_stats_add1(st, IPSTATS_MIB_INTRUNCATEDPKTS, 1);
        goto drop;
    }
    if (len < hlen)
        goto inhdr_error;
    // Link-layer padding past the datagram goes.
    if (skb->len > len && pskb_trim_rcsum(skb, len)) {
        ip_stats_add1(st, IPSTATS_MIB_INDISCARDS, 1);
        goto drop;
    }
    skb->trans_hdr = (u16)(skb->net_hdr + hlen);
    *IPCB(skb) = ipv4_skb_cb{};
    IPCB(skb)->iif = skb->iif;
    // No early socket prefetch exists here, so whatever owns the buffer
    // lets go of it now.
    if (((uintptr_t)skb->sk | reinterpret_cast<uintptr_t>(skb->destructor)) != 0)
        skb_orphan(skb);
    return skb;

inhdr_error:
    ip_stats_add1(st, IPSTATS_MIB_INHDRERRORS, 1);
drop:
    kfree_skb(skb);
    return nullptr;
}

static __always_inline skbuff *ip_rcv_validate(skbuff *skb, ipv4_net_state *st)
{
    unsigned int hlen;
    skb = ip_rcv_validate_head(skb, st, &hlen);
    return skb ? ip_rcv_validate_tail(skb, st, hlen) : nullptr;
}

// A plain header judged valid: counted, its transport offset set past
// its 20 bytes and its control block fresh with the arrival interface.
static __always_inline void ip_rcv_plain_accept(ipv4_net_state *st, skbuff *skb, const iphdr *iph)
{
    ip_rcv_count_received(st, skb, iph, skb->len);
    skb->trans_hdr = (u16)(skb->net_hdr + sizeof(iphdr));
    *IPCB(skb) = ipv4_skb_cb{};
    IPCB(skb)->iif = skb->iif;
}

// ip_rcv_validate apart, for the batch's packets the plain test below
// leaves to it.
static noinline skbuff *ip_rcv_validate_general(skbuff *skb, ipv4_net_state *st)
{
    return ip_rcv_validate(skb, st);
}

// ip_rcv_validate with the common packet judged in one test: a private
// buffer not for another host, a 20-byte version-4 header in its linear
// part that sums right and whose datagram fills the buffer. Nothing is
// done before the test, so any other packet takes the general steps from
// the start.
static __always_inline skbuff *ip_rcv_validate_batched(skbuff *skb, ipv4_net_state *st)
{
    if (skb->pkttype == PACKET_OTHERHOST || skb_shared(skb) || skb_headlen(skb) < sizeof(iphdr))
        return ip_rcv_validate_general(skb, st);
    const iphdr *iph = ip_hdr(skb);
    if (iph->version_ihl != 0x45 || !ip_header_sum_ok(iph, sizeof(iphdr)) || be16_to_cpu(iph->tot_len) != skb->len)
        return ip_rcv_validate_general(skb, st);
    ip_rcv_plain_accept(st, skb, iph);
    if (((uintptr_t)skb->sk | reinterpret_cast<uintptr_t>(skb->destructor)) != 0)
        skb_orphan(skb);
    return skb;
}

static __always_inline int ip_rcv_hook_then_route(net_namespace *net, skbuff *skb, net_device *dev)
{
    const int ret = nf_hook(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_route_finish);
    if (ret != 1)
        return ret;
    return ip_rcv_route_finish_inline(net, nullptr, skb);
}

// The single-packet receive in general, from the start.
static noinline int ip_rcv_packet_general(skbuff *skb, net_device *dev, net_namespace *net, ipv4_net_state *st)
{
    skb = ip_rcv_validate(skb, st);
    if (!skb)
        return 1;
    return ip_rcv_hook_then_route(net, skb, dev);
}

// The same, from a private buffer with a 20-byte version-4 header in its
// linear part, not yet counted.
static noinline int ip_rcv_packet_plain_header(skbuff *skb, net_device *dev, net_namespace *net, ipv4_net_state *st)
{
    ip_rcv_count_received(st, skb, ip_hdr(skb), skb->len);
    skb = ip_rcv_validate_tail(skb, st, sizeof(iphdr));
    if (!skb)
        return 1;
    return ip_rcv_hook_then_route(net, skb, dev);
}

// The other route types' checks, then the input: apart, so that the
// common receive keeps nothing live across a call.
static noinline int ip_rcv_route_type_then_input(ipv4_net_state *st, skbuff *skb, net_device *dev)
{
    if (ip_rcv_route_type_refuses(st, skb, dev))
        return ip_rcv_route_drop(skb);
    return skb_dst(skb)->input(skb);
}

// A frame not for this host alone: where the common receive below would
// send it, so that the one link-type test there decides both ways out.
static noinline int ip_rcv_packet_not_host(skbuff *skb, net_device *dev, net_namespace *net, ipv4_net_state *st)
{
    if (skb->pkttype == PACKET_OTHERHOST || skb_shared(skb) || skb_headlen(skb) < sizeof(iphdr) ||
        ip_hdr(skb)->version_ihl != 0x45)
        return ip_rcv_packet_general(skb, dev, net, st);
    return ip_rcv_packet_plain_header(skb, dev, net, st);
}

// The common packet in line, with no call but the ones it ends in: a
// private buffer nobody owns for this host, a 20-byte header that sums
// right and fills it, no pre-routing hook and a real route attached.
// Whatever else leaves for the general steps where it stands, so that each
// step runs once.
__fast_path int ip_rcv_packet(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    net_namespace *net = dev_net(dev);
    ipv4_net_state *st = ipv4_net(net);
    if (skb->pkttype != PACKET_HOST)
        return ip_rcv_packet_not_host(skb, dev, net, st);
    if (skb_shared(skb) || skb_headlen(skb) < sizeof(iphdr))
        return ip_rcv_packet_general(skb, dev, net, st);
    // Version 4 and no options, in one byte; any other header, valid or
    // not, is the general steps' from the start.
    const iphdr *iph = ip_hdr(skb);
    if (iph->version_ihl != 0x45)
        return ip_rcv_packet_general(skb, dev, net, st);
    // The rest of the common case is judged before the count, which both
    // ways make next: the header's words last, so that only the header,
    // the length and the route stay live across the sum. Another device
    // than the handler's, an owner or a pre-routing hook is each a word
    // that is zero in the common case, or'd for one test.
    const dst *d = skb_dst(skb);
    const uintptr_t rare = (reinterpret_cast<uintptr_t>(skb->dev) ^ reinterpret_cast<uintptr_t>(dev)) |
                           reinterpret_cast<uintptr_t>(skb->sk) | reinterpret_cast<uintptr_t>(skb->destructor) |
                           reinterpret_cast<uintptr_t>(nf_hook_list(net, NFPROTO_IPV4, NF_INET_PRE_ROUTING));
    if (rare || !d || (d->flags & DST_METADATA) ||
        !ip_header_sum_ok(iph, sizeof(iphdr)) || be16_to_cpu(iph->tot_len) != skb->len)
        return ip_rcv_packet_plain_header(skb, dev, net, st);
    ip_rcv_plain_accept(st, skb, iph);

    // The attached route's checks; a header without options has none to
    // parse.
    ip_rcv_mark_nopolicy_in(skb, st, dev);
    ip_rt_realm_account(d, skb->len);
    // A unicast or local route for a frame to this host (as every frame
    // here is) has no counter or setting of its route type to apply.
    if (dst_rtable(d)->rt_type > RTN_LOCAL)
        return ip_rcv_route_type_then_input(st, skb, dev);
    return d->input(skb);
}

// ---------------------------------------------------------------------------
// Batched receive

static void ip_rcv_sublist_input(list_head *head)
{
    while (!list_empty(head)) {
        skbuff *skb = reinterpret_cast<skbuff *>(head->next);
        skb_list_del(skb);
        (void)skb_dst(skb)->input(skb);
    }
}

// Multicast routes give no hint either: their own lookup admits a zero-net
// source for link-local groups, which the hint's source check refuses, so
// every packet of such a batch after the first was lost.
static const skbuff *ip_rcv_hint(net_namespace *net, skbuff *skb, const ipv4_route *rt)
{
    if (fib_net(net)->fib_has_custom_rules || rt->rt_type == RTN_BROADCAST || rt->rt_type == RTN_MULTICAST ||
        (IPCB(skb)->flags & IPSKB_MULTIPATH))
        return nullptr;
    return skb;
}

// Takes out the entry between prev and next, by their pointers alone (the
// entry itself may be gone).
static inline void ip_rcv_unlink(list_head *prev, list_head *next)
{
    prev->next = next;
    next->prev = prev;
}

// Packets stay on head while their routes are resolved; when the route
// changes, the run before the packet is cut off and handed on. A packet
// dropped on the way is unlinked.
static void ip_rcv_sublist(list_head *head, net_device *dev, net_namespace *net)
{
    const dst *curr_dst = nullptr;
    const skbuff *hint = nullptr;
    NF_HOOK_LIST(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, head, dev, nullptr, ip_rcv_route_finish);
    for (list_head *pos = head->next; pos != head;) {
        list_head *prev = pos->prev, *next = pos->next;
        skbuff *skb = reinterpret_cast<skbuff *>(pos);
        pos = next;
        if (ip_rcv_route_resolve(net, nullptr, skb, dev, hint)) {
            ip_rcv_unlink(prev, next);
            continue;
        }
        const dst *d = skb_dst(skb);
        if (d != curr_dst) {
            hint = ip_rcv_hint(net, skb, dst_rtable(d));
            if (prev != head) {
                LIST_HEAD(run);
                __list_cut_position(&run, head, prev);
                ip_rcv_sublist_input(&run);
            }
            curr_dst = d;
        }
    }
    ip_rcv_sublist_input(head);
}

// Validated where they stand; a run of one device and namespace is cut
// off and routed when the next packet's differ.
void ip_rcv_packet_list(list_head *head, ptype_handler *, net_device *)
{
    net_device *curr_dev = nullptr;
    net_namespace *curr_net = nullptr;
    // The IPv4 state of st_net, looked up when the namespace changes.
    net_namespace *st_net = nullptr;
    ipv4_net_state *st = nullptr;
    for (list_head *pos = head->next; pos != head;) {
        list_head *prev = pos->prev, *next = pos->next;
        skbuff *skb = reinterpret_cast<skbuff *>(pos);
        pos = next;
        net_device *dev = skb->dev;
        net_namespace *net = dev_net(dev);
        if (net != st_net) {
            st = ipv4_net(net);
            st_net = net;
        }
        skbuff *valid = ip_rcv_validate_batched(skb, st);
        if (valid != skb) {
            // Dropped, or a private copy in the shared buffer's place.
            if (!valid) {
                ip_rcv_unlink(prev, next);
                continue;
            }
            list_head *entry = reinterpret_cast<list_head *>(valid);
            entry->prev = prev;
            entry->next = next;
            prev->next = entry;
            next->prev = entry;
        }
        if (curr_dev != dev || curr_net != net) {
            if (prev != head) {
                LIST_HEAD(run);
                __list_cut_position(&run, head, prev);
                ip_rcv_sublist(&run, curr_dev, curr_net);
            }
            curr_dev = dev;
            curr_net = net;
        }
    }
    if (!list_empty(head))
        ip_rcv_sublist(head, curr_dev, curr_net);
}

constinit ptype_handler ip_packet_type = {
    .type = cpu_to_be16(ETH_P_IP),
    .ignore_outgoing = 0,
    .dev = nullptr,
    .func = ip_rcv_packet,
    .list_func = ip_rcv_packet_list,
    .id_match = nullptr,
    .af_packet_net = nullptr,
    .af_packet_priv = nullptr,
    .list = {},
};

// ---------------------------------------------------------------------------
// Start-up

int __init ip_subsys_init()
{
    int err = ip_rt_init();
    if (err)
        return err;
    inet_initpeers();
    err = register_pernet_subsys(&inet_peer_net_ops);
    if (err)
        return err;
    err = register_pernet_subsys(&igmp_net_ops);
    if (err)
        return err;
    err = register_netdevice_notifier(&igmp_notifier);
    if (err)
        unregister_pernet_subsys(&igmp_net_ops);
    return err;
}
