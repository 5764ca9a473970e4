// ICMPv6: the rules that keep errors from multiplying, the two rate limits,
// errors as socket error numbers and the "net/ipv6/icmp" settings.
#include <net/xfrm_dst.h>
#include <net/xfrm_check.h>
#include <net/icmpv6.h>
#include <net/ping.h>
#include <net/ipv6_sock.h>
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
#include <morvu/printk.h>
#include <morvu/byteorder.h>
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <net/ipv6_mcast.h>
#include <net/mld.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_route.h>
#include <morvu/cred.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/af_inet.h>
#include <net/sock.h>
#include <net/socket.h>
#include <net/net_namespace.h>
#include <morvu/checksum.h>

// Stores a positive error number in *err and returns 1 when the error is fatal for the socket.
// Unreachable code 4 gives ECONNREFUSED and 1; code 0 gives ENETUNREACH and 0. Types without a
// case leave EPROTO and return 0.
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
        // The table has 7 entries, codes 0 to 6; a higher code from the wire keeps EPROTO and
        // counts as fatal.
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

// Decides whether an error may answer a packet sent to many receivers. Unicast to this host
// passes; for multicast or link-level broadcast two exceptions remain, packet too big and an
// unknown option that asks for a report.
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
    // info is the option's offset from the IPv6 header, while the copy counts from skb->data,
    // hence the added network offset.
    const int off = skb_network_offset(skb) + (int)info;
    if (off < 0 || skb_copy_bits(skb, off, &opt, 1) < 0)
        return true;
    // 0x80 to 0xbf have the top bits 10 and pass; 0xc0, with the bits 11, does not, as this point
    // is reached for non-unicast packets.
    return (opt & 0xc0) == 0x80;
}

// An error needs one definite host to go to, so the unspecified address and multicast sources get
// none.
bool icmpv6_source_permits(const in6_addr *saddr)
{
    const int type = ipv6_addr_type(saddr);
    return type != IPV6_ADDR_ANY && !(type & IPV6_ADDR_MULTICAST);
}

// True when the offending packet is itself an ICMPv6 error, or too short to tell, so that errors
// never answer errors. A header chain that cannot be walked and any other upper protocol return
// false, which lets the error go out.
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
    // Types below 128 are errors and have the mask bit clear: 1 (unreachable) is ineligible, 128
    // (echo request) is not.
    return !(type & ICMPV6_INFOMSG_MASK);
}

// True means the type is exempt from rate limiting. A set bit in the mask marks a limited type;
// types outside 0 to 255 have no bit, and a namespace without IPv6 state has no mask, so both are
// exempt.
bool icmpv6_mask_allow(const net_namespace *net, int type)
{
    if (type < 0 || type > 255)
        return true;
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    return !st || !test_bit((unsigned long)type, st->icmpv6_ratemask);
}

// The first of two limits, shared by all destinations. It is asked before any route lookup, so
// that a flood is turned away cheaply.
bool icmpv6_global_allow(const net_namespace *net, int type, bool loopback)
{
    if (loopback || icmpv6_mask_allow(net, type))
        return true;
    return icmp_global_allow();
}

// Gives the least time between messages to one peer. The shift grows by one for each 32 bits the
// prefix falls short of 128, so a /96 gets half the configured time and a /128 all of it.
int icmpv6_rate_interval(const net_namespace *net, int plen)
{
    int tmo = READ_ONCE(ipv6_net(net)->icmpv6_time);
    // Wider prefixes get more messages: a /64 a quarter, a /0 a sixteenth.
    if (plen < 128)
        tmo >>= (128 - plen) >> 5;
    return tmo;
}

// The second limit, counted per destination address. It needs the route's prefix length and is
// therefore asked after routing; exempt types and loopback skip it without creating a peer record.
bool icmpv6_peer_allow(net_namespace *net, int type, const in6_addr *daddr, int plen, bool via_loopback)
{
    if (icmpv6_mask_allow(net, type) || via_loopback)
        return true;
    inetpeer_addr key{};
    ipv6_addr_copy(key.a6, daddr->s6_addr);
    key.family = 10;
    inet_peer *peer = inet_getpeer(&ipv6_net(net)->peers, &key, 1);
    // Without a record nothing can be counted: the message goes.
    if (!peer)
        return true;
    const bool res = inet_peer_xrlim_allow(peer, icmpv6_rate_interval(net, plen));
    // The record came with a reference, which goes back once the verdict is stored in res.
    inet_putpeer(peer);
    return res;
}

namespace {

// The interface a reply leaves by: the receiving one, or for loopback
// the input route's.
int reply_oif(const skbuff *skb, int iif)
{
    const dst *d = skb_dst(skb);
    if (skb->dev && (skb->dev->flags & IFF_LOOPBACK) && d) {
        const ipv6_route *rt = container_of(d, ipv6_route, dst);
        if (rt->rt6i_idev)
            return rt->rt6i_idev->ifdev->ifindex;
    }
    return iif;
}

// Everything one outgoing message needs, on the sender's stack. It is also the from argument of
// icmpv6_getfrag, so quoted must stay valid until the append returns.
struct icmp6_out {
    ipv6_flow_key fl6;
    icmp6hdr hdr;
    const skbuff *quoted;
    int offset; // from the quoted packet's data
    unsigned int len;
    u8 tclass;
    u32 mark;
};

// The quoted packet's bytes after the 8-byte header, summed as they are
// copied.
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    // offset counts within the data after the ICMPv6 header, so adding the quoted start gives the
    // place to copy from.
    const icmp6_out *o = static_cast<const icmp6_out *>(from);
    const u32 csum = skb_copy_and_csum_bits(o->quoted, o->offset + offset, reinterpret_cast<u8 *>(to), len);
    // A piece that starts at an odd position has its sum's bytes swapped by the block add; a plain
    // add would give a wrong checksum.
    skb->csum = csum_block_add(skb->csum, csum, (size_t)odd);
    return 0;
}

// The running sums of every buffer of the corked message.
u32 icmpv6_queue_sum(const sock *sk)
{
    // The queue is circular: s->next of the last buffer is the queue head itself, which ends the
    // loop.
    u32 sum = 0;
    for (const skbuff *s = skb_peek(&sk->sk_write_queue); s && s != reinterpret_cast<const skbuff *>(&sk->sk_write_queue);
         s = s->next)
        sum = csum_add(sum, s->csum);
    return sum;
}

// Routes, limits, builds and sends one message through the namespace's
// control socket; false when nothing left. Softirqs are masked, so the
// socket has one user at a time.
bool icmpv6_xmit(net_namespace *net, inet6_dev *idev, icmp6_out *o)
{
    // Both the namespace state and its control socket can be absent, before setup or after
    // teardown; the message is then dropped.
    ipv6_net_state *st = ipv6_net_if_ready(net);
    sock *sk = st ? st->icmp_sk : nullptr;
    if (!sk)
        return false;
    const ipv6_sock_info *np = inet6_sk(sk);
    // A first byte of 0xff marks a multicast destination, which has its own default interface on
    // the socket.
    if (!o->fl6.flowi6_oif)
        o->fl6.flowi6_oif = o->fl6.daddr[0] == 0xff ? np->mcast_oif : np->ucast_oif;
    o->fl6.flowi6_proto = NEXTHDR_ICMP;
    // The type and code are the flow's ports of ICMPv6.
    o->fl6.uli.ports.sport = o->hdr.icmp6_type;
    o->fl6.uli.ports.dport = o->hdr.icmp6_code;
    dst *d = nullptr;
    if (ip6_dst_lookup(net, sk, &d, &o->fl6))
        return false;
    // The message's own flow picks its output policy; the offending
    // packet's reversed flow is not tried.
    d = xfrm_lookup_route(net, d, route_flow_of(&o->fl6), sk, 0);
    // An error pointer holds no route, so there is nothing to release here; the exits further down
    // must release d.
    if (IS_ERR(d))
        return false;
    const ipv6_route *rt = container_of(d, ipv6_route, dst);
    // No error to an anycast address.
    if ((rt->rt6i_flags & RTF_ANYCAST) && !(o->hdr.icmp6_type & ICMPV6_INFOMSG_MASK)) {
        dst_release(d);
        return false;
    }
    const bool via_lo = d->dev && (d->dev->flags & IFF_LOOPBACK);
    in6_addr daddr;
    ipv6_addr_copy(daddr.s6_addr, o->fl6.daddr);
    // The limit is asked once the route is known, since the prefix length sets the interval.
    if (!icmpv6_peer_allow(net, o->hdr.icmp6_type, &daddr, rt->rt6i_dst.plen, via_lo)) {
        dst_release(d);
        return false;
    }
    ipcm6_cookie ipc6;
    ipcm6_init(&ipc6);
    ipc6.mark = o->mark;
    ipc6.tclass = o->tclass;
    ipc6.dontfrag = (s8)np->dontfrag;
    // The 8-byte header plus the quoted part; this total also goes into the checksum's
    // pseudo-header.
    const int len = (int)(sizeof(icmp6hdr) + o->len);
    int err = ip6_append_data(sk, icmpv6_getfrag, o, len, sizeof(icmp6hdr), &ipc6, &o->fl6, d, MSG_DONTWAIT_FLAG);
    if (err) {
        icmp6_stats_inc(net, idev, ICMP6_MIB_OUTERRORS);
        // A failed append may leave buffers on the queue; without the flush they would be sent
        // with the next message from this shared socket.
        ip6_flush_pending_frames(sk);
    } else {
        // The cork fixed the flow's addresses at its first append.
        const ipv6_flow_key *fl6 = &inet6_sk(sk)->cork.fl6;
        (void)icmpv6_finish_and_push(sk, fl6, reinterpret_cast<const u8 *>(&o->hdr), icmpv6_queue_sum(sk), len);
    }
    dst_release(d);
    return !err;
}

} // namespace

// Sends an error about skb and leaves skb to the caller. The tests run from cheap to dear: a
// usable header, the destination, the source, the quoted type, then the global limit. A refusal at
// any step is silent.
void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr, const ip6_skb_parm *parm)
{
    const u8 *nh = skb_network_header(skb);
    // The IPv6 header must lie whole between head and tail, because the fields below are read in
    // place.
    if (nh < skb->head || nh + sizeof(ipv6hdr) > skb->tail || !skb->dev)
        return;
    net_namespace *net = dev_net(skb->dev);
    const ipv6hdr *hdr = ipv6_hdr(skb);
    // Without a control block from the caller, the device the packet carries stands in for the
    // receiving interface.
    const int iif = parm ? parm->iif : skb->dev->ifindex;
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    if (!st)
        return;
    // The offender's destination answers when it is ours.
    in6_addr src{};
    bool have_src = ipv6_chk_addr(net, hdr->daddr.s6_addr, skb->dev, 0);
    if (have_src)
        src = hdr->daddr;
    if (!icmpv6_dest_permits(skb, type, code, info))
        return;
    // An address reached by multicast or broadcast cannot be the reply's source; routing then
    // picks one, unless force_saddr is given.
    if (ipv6_addr_is_multicast(&hdr->daddr) || skb->pkttype != PACKET_HOST)
        have_src = false;
    if (!icmpv6_source_permits(&hdr->saddr))
        return;
    if (icmpv6_is_ineligible(skb))
        return;
    // Link-local and loopback addresses mean something on one interface alone, so the reply is
    // bound to it; for others 0 leaves the choice to routing.
    int oif = 0;
    if (ipv6_addr_type(&hdr->saddr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK))
        oif = reply_oif(skb, iif);
    // Covers the limit and the send together; every path after this point has to pass the matching
    // enable at out.
    local_bh_disable();
    if (!icmpv6_global_allow(net, type, skb->dev->flags & IFF_LOOPBACK))
        goto out;
    {
        icmp6_out o;
        ipv6_record_clear(&o);
        ipv6_addr_copy(o.fl6.daddr, hdr->saddr.s6_addr);
        if (force_saddr)
            ipv6_addr_copy(o.fl6.saddr, force_saddr->s6_addr);
        else if (have_src)
            ipv6_addr_copy(o.fl6.saddr, src.s6_addr);
        o.fl6.flowi6_oif = oif;
        o.fl6.flowi6_proto = NEXTHDR_ICMP;
        o.mark = st->fwmark_reflect ? skb->mark : 0;
        o.fl6.flowi6_mark = o.mark;
        o.hdr.icmp6_type = type;
        o.hdr.icmp6_code = code;
        o.hdr.icmp6_data = cpu_to_be32(info);
        o.quoted = skb;
        o.offset = skb_network_offset(skb);
        // The offset is negative when data already stands past the IPv6 header. With len 100 and
        // offset -40 the unsigned subtraction wraps to 140, the bytes from the header on.
        const unsigned int avail = (unsigned int)(skb->len - (unsigned int)o.offset);
        // Quotes as much of the packet as the limit allows, counted from its IPv6 header.
        o.len = avail < ICMPV6_MAX_QUOTE ? avail : ICMPV6_MAX_QUOTE;
        inet6_dev *idev = __in6_dev_get(skb->dev);
        (void)icmpv6_xmit(net, idev, &o);
    }
out:
    local_bh_enable();
}

namespace {

// Data at the request's payload; its 8-byte header given.
void icmpv6_echo_answer(skbuff *skb, const icmp6hdr *req)
{
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    if (!st)
        return;
    const ipv6hdr *hdr = ipv6_hdr(skb);
    const bool mc = ipv6_addr_is_multicast(&hdr->daddr);
    if (mc && st->icmpv6_echo_ignore_multicast)
        return;
    const dst *in = skb_dst(skb);
    const ipv6_route *rt = in ? container_of(in, ipv6_route, dst) : nullptr;
    const bool anycast = rt && (rt->rt6i_flags & RTF_ANYCAST);
    if (anycast && st->icmpv6_echo_ignore_anycast)
        return;
    icmp6_out o;
    ipv6_record_clear(&o);
    // The address that was asked answers when it is local, or anycast with the setting on.
    // Otherwise the source stays unset and is chosen along with the route.
    if (rt && ((rt->rt6i_flags & RTF_LOCAL) || (anycast && st->anycast_src_echo_reply)) && !mc)
        ipv6_addr_copy(o.fl6.saddr, hdr->daddr.s6_addr);
    ipv6_addr_copy(o.fl6.daddr, hdr->saddr.s6_addr);
    // The first word holds version, class and label; the mask keeps the low 20 bits, the label.
    if (st->flowlabel_reflect & 4)
        o.fl6.flowlabel = get_unaligned<u32>(hdr) & cpu_to_be32(0x000fffffu);
    if (ipv6_addr_type(&hdr->saddr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK) || mc)
        o.fl6.flowi6_oif = reply_oif(skb, IP6CB(skb)->iif);
    o.mark = st->fwmark_reflect ? skb->mark : 0;
    o.fl6.flowi6_mark = o.mark;
    o.fl6.flowi6_proto = NEXTHDR_ICMP;
    o.hdr = *req;
    o.hdr.icmp6_type = ICMPV6_ECHO_REPLY;
    o.quoted = skb;
    // The caller has pulled the ICMPv6 header, so data already stands at the payload and the whole
    // of len is echoed.
    o.offset = 0;
    o.len = skb->len;
    // The class straddles two bytes: version_tclass 0x6a and a first label byte of 0xb3 give 0xab.
    o.tclass = (u8)(((hdr->version_tclass & 0x0f) << 4) | (hdr->flow_lbl[0] >> 4));
    local_bh_disable();
    if (icmpv6_global_allow(net, ICMPV6_ECHO_REPLY, dev->flags & IFF_LOOPBACK))
        (void)icmpv6_xmit(net, __in6_dev_get(dev), &o);
    local_bh_enable();
}

// Picks the device whose counters take the message. Traffic arriving on loopback is charged to the
// input route's device; the result may be null.
inet6_dev *counting_idev(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    if (skb->dev && (skb->dev->flags & IFF_LOOPBACK) && d) {
        const ipv6_route *rt = container_of(d, ipv6_route, dst);
        if (rt->rt6i_idev)
            return rt->rt6i_idev;
    }
    return skb->dev ? __in6_dev_get(skb->dev) : nullptr;
}

} // namespace

// Takes over skb and frees it on every path. The order is policy, checksum, header length, then
// dispatch by type; the early exits drop the packet and the switch ends in one common release.
int icmpv6_receive(skbuff *skb)
{
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    inet6_dev *idev = counting_idev(skb);
    // The protocol entry carries INET6_PROTO_NOPOLICY, so the check has to be made here.
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        kfree_skb(skb);
        return 0;
    }
    const ipv6hdr *hdr = ipv6_hdr(skb);
    icmp6_stats_inc(net, idev, ICMP6_MIB_INMSGS);
    // Taken before the header is pulled, because the checksum covers header and payload.
    const u32 len = skb->len;
    // Skipped when the sum was already verified. Otherwise a correct message folds to 0 together
    // with the pseudo-header, and any other value is an error.
    if (skb->ip_summed != ip_summed_unnecessary &&
        csum_ipv6_magic(&hdr->saddr, &hdr->daddr, len, NEXTHDR_ICMP, skb_checksum(skb, 0, (int)len, 0))) {
        icmp6_stats_inc(net, idev, ICMP6_MIB_CSUMERRORS);
        icmp6_stats_inc(net, idev, ICMP6_MIB_INERRORS);
        kfree_skb(skb);
        return 0;
    }
    if (!skb_may_pull(skb, sizeof(icmp6hdr))) {
        icmp6_stats_inc(net, idev, ICMP6_MIB_INERRORS);
        kfree_skb(skb);
        return 0;
    }
    icmp6hdr h;
    // A local copy, because the pulls that follow move data and may reallocate the buffer.
    mem_copy_aligned(&h, skb->data, sizeof(h));
    icmp6_type_stats_inc(net, idev, h.icmp6_type, false);
    // From here data stands at the message body: the echo payload, or the packet an error quotes.
    __skb_pull(skb, sizeof(icmp6hdr));
    const ipv6_net_state *st = ipv6_net_if_ready(net);
    switch (h.icmp6_type) {
    case ICMPV6_ECHO_REQUEST:
        if (st && !st->icmpv6_echo_ignore_all)
            icmpv6_echo_answer(skb, &h);
        break;
    case ICMPV6_ECHO_REPLY:
        (void)ping_rcv(skb);
        break;
    case ICMPV6_PKT_TOOBIG:
        if (!skb_may_pull(skb, sizeof(ipv6hdr))) {
            icmp6_stats_inc(net, idev, ICMP6_MIB_INERRORS);
            break;
        }
        icmpv6_deliver_error(skb, h.icmp6_type, h.icmp6_code, h.icmp6_data);
        break;
    case ICMPV6_MGM_QUERY:
        (void)mld_query_rcv(skb);
        break;
    case ICMPV6_MGM_REPORT:
        (void)mld_report_rcv(skb);
        break;
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_MLD2_REPORT:
        break;
    // Types 133 to 137 are neighbour discovery: router solicitation and advertisement, neighbour
    // solicitation and advertisement, and redirect.
    case 133:
    case 134:
    case 135:
    case 136:
    case 137:
        ndisc_receive(skb);
        break;
    default:
        // Unreachable, time exceeded and parameter problem come this way, as do unknown types
        // below 128, which must still reach the upper layer.
        if (!(h.icmp6_type & ICMPV6_INFOMSG_MASK))
            icmpv6_deliver_error(skb, h.icmp6_type, h.icmp6_code, h.icmp6_data);
        // Informational types without a receiver here are ignored.
        break;
    }
    consume_skb(skb);
    return 0;
}

namespace {

// Errors quoting an ICMPv6 message: the path learns a smaller MTU or a
// better first hop, and an error about an echo request goes to the echo
// socket that sent it.
int icmpv6_error_handler(skbuff *skb, void *, u8 type, u8, int offset, __be32 info)
{
    if (!skb->dev)
        return 0;
    net_namespace *net = dev_net(skb->dev);
    // Root of the namespace's owner, or of the initial user namespace when none is set; route
    // lookups by user id need some id.
    const u32 uid = make_kuid(net->user_ns ? net->user_ns : &init_user_ns, 0);
    if (type == ICMPV6_PKT_TOOBIG)
        ip6_update_pmtu(skb, net, info, skb->dev->ifindex, 0, uid);
    else if (type == NDISC_REDIRECT)
        ip6_redirect(skb, net, skb->dev->ifindex, 0, uid);
    // A redirect has type 137 and thus the informational bit, so it ends here once the route is
    // updated; echo sockets are told about true errors alone.
    if (type & ICMPV6_INFOMSG_MASK)
        return 0;
    // The caller made the quoted header's first 8 bytes linear.
    if (skb->data[offset] == ICMPV6_ECHO_REQUEST)
        (void)ping_err(skb, offset, be32_to_cpu(info));
    return 0;
}

constinit const inet6_protocol icmpv6_protocol = {
    .handler = icmpv6_receive,
    .err_handler = icmpv6_error_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

} // namespace

// --- Control sockets --------------------------------------------------------------

namespace {

// Creates the namespace's raw ICMPv6 socket and publishes it in icmp_sk last, after the buffer
// size is set, so icmpv6_xmit finds either a finished socket or null.
int icmpv6_sk_net_init(net_namespace *net)
{
    sock *sk;
    const int err = inet_ctl_sock_create(&sk, AF_INET6, RAW_SOCKET_TYPE, NEXTHDR_ICMP, net);
    if (err < 0) {
        pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
        return err;
    }
    // Twice the charge of a 64 KiB packet: room for a burst of messages.
    sk->sk_sndbuf = 131968;
    ipv6_net(net)->icmp_sk = sk;
    return 0;
}

void icmpv6_sk_net_exit(net_namespace *net)
{
    ipv6_net_state *st = ipv6_net(net);
    if (sock *sk = st->icmp_sk) {
        // Cleared before the release, so a sender that looks afterwards finds null and gives up.
        st->icmp_sk = nullptr;
        if (sk->sk_socket)
            sock_release(sk->sk_socket);
    }
}

constinit pernet_ops icmpv6_sk_ops = {
    .init = icmpv6_sk_net_init,
    .exit = icmpv6_sk_net_exit,
};

} // namespace

// The sockets come before the protocol, so the first message received can already be answered. If
// the second step fails the first is undone.
int icmpv6_subsys_init()
{
    int err = register_pernet_subsys(&icmpv6_sk_ops);
    if (err)
        return err;
    if (inet6_add_protocol(&icmpv6_protocol, NEXTHDR_ICMP) < 0) {
        pr_err("IPv6: Failed to register ICMP6 protocol\n");
        unregister_pernet_subsys(&icmpv6_sk_ops);
        return -EAGAIN;
    }
    return 0;
}

void icmpv6_subsys_exit()
{
    unregister_pernet_subsys(&icmpv6_sk_ops);
    (void)inet6_del_protocol(&icmpv6_protocol, NEXTHDR_ICMP);
}

// Completes the corked message: writes the ICMPv6 header into the first buffer and sends the
// queue. wcheck is the sum of the bodies, so the header and the pseudo-header are all that is left
// to add. An empty queue returns 0.
int icmpv6_finish_and_push(sock *sk, const ipv6_flow_key *fl6, const u8 *hdr, u32 wcheck, int len)
{
    skbuff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return 0;
    icmp6hdr h;
    mem_copy_aligned(&h, hdr, sizeof(h));
    // The checksum field takes part in the sum and has to be 0 while it is computed.
    h.icmp6_cksum = 0;
    const u32 sum = csum_partial(&h, (int)sizeof(h), wcheck);
    h.icmp6_cksum = cpu_to_be16(csum_ipv6_magic(fl6->saddr, fl6->daddr, (u32)len, NEXTHDR_ICMP, sum));
    mem_copy_aligned(skb_transport_header(skb), &h, sizeof(h));
    // The sum is already complete, so no later stage should add one.
    skb->ip_summed = ip_summed_none;
    return ip6_push_pending_frames(sk);
}

// Reports the problem at byte pos, counted from the IPv6 header, and consumes skb whether or not a
// report went out.
void icmpv6_send_param_problem(skbuff *skb, u8 code, int pos)
{
    icmp6_send(skb, ICMPV6_PARAMPROB, code, (u32)pos, nullptr, IP6CB(skb));
    kfree_skb(skb);
}

// Expects data at the quoted IPv6 header and passes the error to the quoted protocol's handler and
// to raw sockets. skb stays with the caller. A quoted packet too short to identify counts as an
// input error and goes no further.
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
        // A later fragment ends the walk at its fragment header, so nexthdr stays NEXTHDR_FRAGMENT
        // and the lookup below uses that number.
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
    // The acquire load makes sure that a handler just registered is seen with its fields filled
    // in; a u8 index covers 256 protocol numbers.
    const inet6_protocol *ipprot = __atomic_load_n(&inet6_protos[nexthdr], __ATOMIC_ACQUIRE);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
    // Raw sockets are told whether or not the protocol has a handler.
    raw6_deliver_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

// Shared and constant, with null data pointers. Rows are matched by position to the assignments in
// ipv6_icmp_sysctl_table_make, so the two must change together.
static const sysctl_entry ipv6_icmp_table_template[] = {
    {"ratelimit", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
    {"echo_ignore_all", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"echo_ignore_multicast", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"echo_ignore_anycast", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"ratemask", nullptr, 256, 0644, nullptr, proc_do_large_bitmap, nullptr, nullptr, nullptr},
    {},
};

// Copies the template and points each row at this namespace's own setting. The copy is the
// caller's to free; null means that memory ran out.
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
