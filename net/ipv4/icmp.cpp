// ICMP: the type table and its receive handlers, the unreachable-code
// conversion, sending errors and replies through the namespace's control
// socket under two rate limits (a namespace-wide token bucket checked
// first without its lock, then per-destination tokens kept in peer
// records), the room an error may quote and the RFC 4884 extension check
// of received errors.
#include <net/xfrm_check.h>
#include <net/icmp.h>
#include <net/ping.h>
#include <net/inetpeer.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/checksum.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/random.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>
#include <morvu/kernel.h>
#include <morvu/err.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/cred.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/raw.h>
#include <net/af_inet.h>
#include <net/protocol.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/nf_conntrack.h>
#include <net/xfrm_dst.h>
#include <uapi/in.h>
#include <uapi/route_msg.h>

// Handles ICMP in both directions. Received messages pass policy, checksum and broadcast checks in
// icmp_receive, then a table indexed by type picks the handler; errors go on to raw sockets and to
// the protocol whose packet they quote. Outgoing errors (__icmp_send) and replies
// (icmp_answer_send) pass the rate limits, fill one message description, find a route and share
// icmp_frames_send, which writes through the namespace's control socket. Settings and that socket
// live in per-namespace storage, which has to be registered before the sockets are created.
const icmp_err icmp_err_convert[16] = {
    {ENETUNREACH, false},  // network unreachable
    {EHOSTUNREACH, false}, // host unreachable
    {ENOPROTOOPT, true},   // protocol unreachable
    {ECONNREFUSED, true},  // port unreachable
    {EMSGSIZE, false},     // fragmentation needed
    {EOPNOTSUPP, false},   // source route failed
    {ENETUNREACH, true},   // destination network unknown
    {EHOSTDOWN, true},     // destination host unknown
    {ENONET, true},        // source host isolated
    {ENETUNREACH, true},   // network administratively prohibited
    {EHOSTUNREACH, true},  // host administratively prohibited
    {ENETUNREACH, false},  // network unreachable for TOS
    {EHOSTUNREACH, false}, // host unreachable for TOS
    {EHOSTUNREACH, true},  // communication administratively filtered
    {EHOSTUNREACH, true},  // host precedence violation
    {EHOSTUNREACH, true},  // precedence cut-off
};
// The table is indexed by the unreachable code, so it needs one entry for each code from 0 to 15.
// icmp_unreach_rcv stops higher codes before the error handlers, which keeps an index taken from
// the code inside the table.
static_assert(sizeof(icmp_err_convert) / sizeof(icmp_err_convert[0]) == NR_ICMP_UNREACH + 1);

// Returning true means handled: icmp_receive consumes the packet and counts no error.
bool icmp_discard_rcv(skbuff *) { return true; }

static bool icmp_echo_reply_rcv(skbuff *skb);
static bool icmp_unreach_rcv(skbuff *skb);
static bool icmp_redirect_rcv(skbuff *skb);
static bool icmp_echo_rcv(skbuff *skb);
static bool icmp_timestamp_rcv(skbuff *skb);

// Indexed by message type. The flag marks error messages, and __icmp_send reads it so that an
// error is not answered with another error. Both users check the type against NR_ICMP_TYPES before
// indexing, so the table must reach that type.
const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_echo_reply_rcv, false}, // 0 echo reply
    {icmp_discard_rcv, true},  // 1
    {icmp_discard_rcv, true},  // 2
    {icmp_unreach_rcv, true},  // 3 destination unreachable
    {icmp_unreach_rcv, true},  // 4 source quench
    {icmp_redirect_rcv, true}, // 5 redirect
    {icmp_discard_rcv, true},  // 6
    {icmp_discard_rcv, true},  // 7
    {icmp_echo_rcv, false},    // 8 echo request
    {icmp_discard_rcv, true},  // 9 router advertisement
    {icmp_discard_rcv, true},  // 10 router solicitation
    {icmp_unreach_rcv, true},  // 11 time exceeded
    {icmp_unreach_rcv, true},  // 12 parameter problem
    {icmp_timestamp_rcv, false}, // 13 timestamp request
    {icmp_discard_rcv, false}, // 14 timestamp reply
    {icmp_discard_rcv, false}, // 15 information request
    {icmp_discard_rcv, false}, // 16 information reply
    {icmp_discard_rcv, false}, // 17 address mask request
    {icmp_discard_rcv, false}, // 18 address mask reply
};
static_assert(sizeof(icmp_pointers) / sizeof(icmp_pointers[0]) == 19);

// --- Settings ---------------------------------------------------------------------

static constinit unsigned int icmp_conf_net_id = 0;

// The lookup works only after icmp_conf_net_ops has been registered, since registering fills in
// the id used here.
icmp_net_conf *icmp_conf(const net_namespace *net)
{
    return static_cast<icmp_net_conf *>(net_generic(net, icmp_conf_net_id));
}

static int icmp_conf_net_init(net_namespace *net)
{
    icmp_net_conf *c = icmp_conf(net);
    c->sysctl_icmp_echo_ignore_all = 0;
    c->sysctl_icmp_echo_ignore_broadcasts = 1;
    c->sysctl_icmp_ignore_bogus_error_responses = 1;
    c->sysctl_icmp_errors_use_inbound_ifaddr = 0;
    c->sysctl_icmp_ratelimit = 100;
    // One bit per type, set for the types that are rate limited. 0x1818 has bits 3, 4, 11 and 12
    // set: destination unreachable, source quench, time exceeded and parameter problem. Echo
    // replies, bit 0, are not limited by default.
    c->sysctl_icmp_ratemask = 0x1818;
    return 0;
}

constinit pernet_ops icmp_conf_net_ops = {
    .init = icmp_conf_net_init,
    .id = &icmp_conf_net_id,
    .size = sizeof(icmp_net_conf),
};

// --- Rate limits ------------------------------------------------------------------

constinit int sysctl_icmp_msgs_per_sec = 1000;
// Upper bound on stored credit: after a long quiet spell no more than this many credits are
// waiting.
constinit int sysctl_icmp_msgs_burst = 50;
constinit icmp_global_bucket icmp_global = {};

// One bucket serves all namespaces. A true result has already spent credit, so callers sort out
// exempt messages first and call this once per message.
bool icmp_global_allow()
{
    const u32 now = jiffies;
    // An empty bucket refilled less than two ticks ago stays empty: skip
    // the lock under a flood.
    if (!READ_ONCE(icmp_global.credit)) {
        const u32 delta = now - READ_ONCE(icmp_global.stamp);
        if (delta < 2)
            return false;
    }
    local_bh_disable();
    spin_lock(&icmp_global.lock);
    // Unsigned subtraction keeps the elapsed time right when jiffies wraps. The cap at 100 ticks
    // also bounds the product computed from it.
    u32 delta = now - icmp_global.stamp;
    if (delta > 100)
        delta = 100;
    u32 incr = 0;
    if (delta >= 2) {
        // At the default rate, 2 ticks earn 1000 * 2 / 100 = 20 credits and 5 ticks earn 50, the
        // whole default burst.
        incr = (u32)READ_ONCE(sysctl_icmp_msgs_per_sec) * delta / 100;
        // The stamp moves only when credit was earned. At 10 messages per second, 2 ticks earn 10
        // * 2 / 100 = 0; keeping the old stamp lets the time add up until 10 ticks earn 1. Moving
        // it regardless could keep a slow bucket empty under steady traffic.
        if (incr)
            WRITE_ONCE(icmp_global.stamp, now);
    }
    u32 credit = icmp_global.credit + incr;
    const u32 burst = (u32)READ_ONCE(sysctl_icmp_msgs_burst);
    if (credit > burst)
        credit = burst;
    bool rc = false;
    if (credit) {
        // One credit per message on average: 0, 1 or 2.
        const u32 r = get_random_u32() % 3;
        // The subtraction stops at 0 instead of wrapping: credit 1 with r = 2 leaves 0, and the
        // message is still allowed.
        credit = credit > r ? credit - r : 0;
        rc = true;
    }
    WRITE_ONCE(icmp_global.credit, credit);
    spin_unlock(&icmp_global.lock);
    local_bh_enable();
    return rc;
}

// True exempts the message from both rate limits. Letting types above NR_ICMP_TYPES through first
// also keeps the shift below within the mask.
bool icmpv4_mask_allow(const net_namespace *net, int type, int code)
{
    if (type > NR_ICMP_TYPES)
        return true;
    // Path MTU discovery must not be starved.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    return !((READ_ONCE(icmp_conf(net)->sysctl_icmp_ratemask) >> type) & 1);
}

// The second limit, per destination. Tokens sit in a peer record looked up by address and by the
// index of the device's L3 master, so one address reached through two L3 domains has two budgets.
// Exempt types, loopback devices and a namespace without a peer base are not limited here. The
// reference on the record is dropped before returning.
bool icmp_peer_allow(net_namespace *net, const net_device *dev, __be32 daddr, int type, int code)
{
    if (icmpv4_mask_allow(net, type, code))
        return true;
    if (dev && (dev->flags & IFF_LOOPBACK))
        return true;
    inet_peer_base *base = inet_peer_base_of(net);
    if (!base)
        return true;
    rcu_read_lock();
    const int vif = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
    rcu_read_unlock();
    inet_peer *peer = inet_getpeer_v4(base, daddr, vif, 1);
    const bool rc = inet_peer_xrlim_allow(peer, READ_ONCE(icmp_conf(net)->sysctl_icmp_ratelimit));
    if (peer)
        inet_putpeer(peer);
    return rc;
}

// --- Quoting ----------------------------------------------------------------------

unsigned int icmp_quote_room(unsigned int route_mtu, unsigned int opt_len, unsigned int quotable)
{
    // Errors stay within the 576 bytes every host must accept.
    int room = (int)(route_mtu < 576 ? route_mtu : 576);
    // Takes off the IP header, its options and the ICMP header. With a route MTU of 1500 and no
    // options, 576 - 20 - 8 leaves 548 bytes to quote. The arithmetic is signed so that a tiny MTU
    // goes negative instead of wrapping to a huge room.
    room -= 20 + (int)opt_len + (int)sizeof(icmp_header);
    // Room for no more than a bare IP header would tell the receiver nothing about the flow, so 0
    // is returned and __icmp_send sends no message.
    if (room <= 20)
        return 0;
    return quotable < (unsigned int)room ? quotable : (unsigned int)room;
}

// --- RFC 4884 extensions ----------------------------------------------------------

struct icmp_ext_hdr {
    u8 version_reserved; // version in the high nibble
    u8 reserved;
    __be16 checksum;
};
struct icmp_ext_obj_hdr {
    // Counts this header as well, so an object without data has length 4.
    __be16 length;
    u8 class_num;
    u8 class_type;
};

// Walks the objects from off to the end of the packet. Each length has to cover its own header and
// stay inside the packet; the lower bound also guarantees progress, since a length of 0 would
// leave off in place forever. An extension with no objects at all is valid.
static bool icmp_ext_objects_valid(const skbuff *skb, int off)
{
    while (off < (int)skb->len) {
        icmp_ext_obj_hdr obj;
        if (skb_copy_bits(skb, off, &obj, sizeof(obj)))
            return false;
        const int olen = be16_to_cpu(obj.length);
        if (olen < (int)sizeof(obj) || olen > (int)skb->len - off)
            return false;
        off += olen;
    }
    return true;
}

// On entry off counts from the end of the ICMP header of thlen bytes; out->len counts from
// skb->data. If skb->data lies 36 bytes past the start of an 8-byte ICMP header, hlen is 28 and
// off 128 becomes 100. An offset below 128, inside the stripped headers, or without room for the
// extension header leaves *out untouched.
void ip_icmp_error_rfc4884(const skbuff *skb, icmp_ext_record *out, int thlen, int off)
{
    // The data starts at what the socket sees; the ICMP header lies before.
    const int hlen = -skb_transport_offset(skb) - thlen;
    if (off < 128 || off < hlen)
        return;
    off -= hlen;
    if (off + (int)sizeof(icmp_ext_hdr) > (int)skb->len)
        return;
    out->len = (u16)off;
    icmp_ext_hdr hdr;
    bool valid = !skb_copy_bits(skb, off, &hdr, sizeof(hdr)) && (hdr.version_reserved >> 4) == 2;
    // A checksum field of 0 means that none was given. Otherwise the sum over the whole extension,
    // the field included, folds to 0 when the data is intact.
    if (valid && hdr.checksum && csum_fold(skb_checksum(skb, off, (int)skb->len - off, 0)))
        valid = false;
    if (valid && !icmp_ext_objects_valid(skb, off + (int)sizeof(hdr)))
        valid = false;
    // out->len is already set at this point, so a reader has to look at the flag before parsing
    // objects at that offset.
    if (!valid)
        out->flags |= ICMP_EXT_RECORD_INVALID;
}

// --- Counters ---------------------------------------------------------------------

void icmp_inc_stats(const net_namespace *net, int field) { atomic_inc(&ipv4_net(net)->icmp_statistics[field]); }

unsigned int icmp_stats_read(const net_namespace *net, int field)
{
    return (unsigned int)atomic_read(&ipv4_net(net)->icmp_statistics[field]);
}

// Slots 0 to 255 count received types and 256 to 511 sent ones. The array can be absent; reads
// then give 0 and icmpmsg_inc does nothing.
unsigned int icmpmsg_stats_read(const net_namespace *net, int slot)
{
    const atomic_t *m = ipv4_net(net)->icmpmsg_statistics;
    return m ? (unsigned int)atomic_read(&m[slot]) : 0;
}

static void icmpmsg_inc(const net_namespace *net, int slot)
{
    if (atomic_t *m = ipv4_net(net)->icmpmsg_statistics)
        atomic_inc(&m[slot]);
}

void icmp_count_out(net_namespace *net, u8 type)
{
    icmpmsg_inc(net, 256 + type);
    icmp_inc_stats(net, ICMP_MIB_OUTMSGS);
}

// --- Sending ----------------------------------------------------------------------

// A message being sent: its header (and timestamps), what it quotes, and
// the reply options.
struct icmp_msg_params {
    // Header and times must stay back to back, because icmp_frames_send copies head_len bytes from
    // the start of data: 8 bytes send the header alone, 20 add the three timestamps.
    struct {
        icmp_header icmph;
        __be32 times[3];
    } data;
    skbuff *skb;
    // Where the quote starts, relative to skb->data. Errors start at the IP header, which can make
    // this negative; replies use 0, the first byte after the ICMP header.
    int offset;
    int data_len;
    int head_len;
    struct {
        ip_options_record rec;
        u8 optbuf[MAX_IP_OPTIONS];
    } replyopts;
};

// 192.0.0.8: the source of last resort for errors (RFC 7600).
static constexpr u32 INADDR_DUMMY = 0xc0000008;

sock *icmp_ctl_sock(const net_namespace *net) { return icmp_conf(net)->ctl_sk; }

// The error holds its own reference on the quoted packet's tracking entry.
static void icmp_ct_attach(skbuff *nskb, const skbuff *skb)
{
    // The copy callback can run more than once for the same frame. A frame that already has an
    // entry is left alone, or each further run would take a reference that nobody drops.
    if (nskb->conntrack_ref || !skb->conntrack_ref)
        return;
    nf_conntrack *ct = skb_nfct_entry(skb->conntrack_ref);
    if (!ct)
        return;
    // The word holds the entry's pointer with a state in its low three bits, so the two are taken
    // apart here and joined again for the new frame.
    const unsigned int ctinfo = skb->conntrack_ref & 7u;
    nf_conntrack_get(ct);
    const unsigned int related = ctinfo >= IP_CT_ESTABLISHED_REPLY && ctinfo != IP_CT_UNTRACKED ? IP_CT_RELATED_REPLY
                                                                                                : IP_CT_RELATED;
    nskb->conntrack_ref = reinterpret_cast<unsigned long>(ct) | related;
}

// Callback through which ip_append_data_sock fills a frame from the packet in p. Summing while
// copying means that icmp_frames_send need not read the payload again. odd tells csum_block_add
// that the piece starts at an odd position, where its bytes fall in the other half of each 16-bit
// word.
static int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
    icmp_msg_params *p = static_cast<icmp_msg_params *>(from);
    const u32 csum = skb_copy_and_csum_bits(p->skb, p->offset + offset, reinterpret_cast<u8 *>(to), len);
    skb->csum = csum_block_add(skb->csum, csum, (size_t)odd);
    if (icmp_is_err(p->data.icmph.type))
        icmp_ct_attach(skb, p->skb);
    return 0;
}

// Queues the payload on the control socket, writes the header in front, finishes the checksum and
// pushes the frames. The caller must have set the socket's tos and mark and zeroed the checksum
// field in p->data, which is part of the sum. *rtp can change, so the caller has to put the
// pointer left there, not the one it looked up.
static void icmp_frames_send(icmp_msg_params *p, ip_send_params *ipc, ipv4_flow_key *fl4, ipv4_route **rtp)
{
    sock *sk = icmp_ctl_sock(dev_net((*rtp)->dst.dev));
    net_namespace *net = sock_net(sk);
    dst *d = &(*rtp)->dst;
    const int err = ip_append_data_sock(sk, fl4, icmp_glue_bits, p, p->data_len + p->head_len, p->head_len, ipc, &d,
                                        MSG_DONTWAIT_FLAG);
    // The cork took the route when it was set up.
    *rtp = d ? dst_rtable(d) : nullptr;
    // A failed append may leave frames on the queue; without the flush they would end up in the
    // next message sent through this socket.
    if (err) {
        icmp_inc_stats(net, ICMP_MIB_OUTERRORS);
        ip_flush_pending(sk);
        return;
    }
    skbuff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return;
    u32 csum = 0;
    // The payload can span several frames but has a single ICMP checksum, so the sums of all
    // queued frames are added. The queue head itself ends the walk.
    for (skbuff *s = skb; s != reinterpret_cast<skbuff *>(&sk->sk_write_queue); s = s->next)
        csum = csum_add(csum, s->csum);
    icmp_header *icmph = reinterpret_cast<icmp_header *>(skb_transport_header(skb));
    csum = csum_add(csum, csum_partial_copy_generic(&p->data, icmph, p->head_len));
    // The sums start from all ones, so an all-zero message folds to 0,
    // which no receiver accepts; all ones is right for any message whose
    // fold is 0.
    const u16 check = csum_fold(csum);
    icmph->checksum = cpu_to_be16(check ? check : 0xffff);
    skb->ip_summed = ip_summed_none;
    (void)ip_push_pending(sk, fl4);
}

// Returns a route the caller must put, or an error pointer. When the reply options contain a
// source route, the flow heads for its first hop instead of the sender of the offending packet.
static ipv4_route *icmp_error_route(skbuff *skb_in, net_namespace *net, ipv4_flow_key *fl4, __be32 saddr, u8 tos,
                                    u32 mark, int type, int code, const icmp_msg_params *p)
{
    ipv4_flow_key_clear(fl4);
    fl4->daddr = p->replyopts.rec.opt.srr ? p->replyopts.rec.opt.faddr : ip_hdr(skb_in)->saddr;
    fl4->saddr = saddr;
    fl4->flowi4_mark = mark;
    fl4->flowi4_uid = make_kuid(net->user_ns, 0);
    fl4->flowi4_tos = tos & 0x1e;
    fl4->flowi4_proto = IPPROTO_ICMP;
    fl4->uli.icmpt.type = (u8)type;
    fl4->uli.icmpt.code = (u8)code;
    // A packet that has not reached a device yet borrows the device of its route, so the lookup
    // still happens in the right L3 domain.
    const net_device *mdev = skb_in->dev ? skb_in->dev : skb_dst(skb_in)->dev;
    rcu_read_lock();
    fl4->flowi4_oif = l3mdev_master_ifindex_rcu(mdev);
    rcu_read_unlock();
    ipv4_route *rt = ip_route_output_key_hash(net, fl4, skb_in);
    if (IS_ERR(rt))
        return rt;
    // The error's own flow picks its output policy; the second lookup by
    // the offending packet's reversed flow is not made.
    dst *d = xfrm_lookup_route(net, &rt->dst, route_flow_of(fl4), nullptr, 0);
    if (IS_ERR(d))
        return ERR_PTR<ipv4_route>(PTR_ERR(d));
    return dst_rtable(d);
}

// Reports a problem with skb_in to its sender, quoting the start of the packet. info goes
// unchanged into the second word of the header, so it has to be in network byte order. A packet
// without a route, or one about which no error may be sent, is passed over silently, and the
// caller gets no result. skb_in stays with the caller.
void __icmp_send(skbuff *skb_in, int type, int code, __be32 info, const ip_options *opt)
{
    if (!skb_dst(skb_in))
        return;
    ipv4_route *rt = skb_rtable(skb_in);
    net_namespace *net = rt->dst.dev ? dev_net(rt->dst.dev) : skb_in->dev ? dev_net(skb_in->dev) : nullptr;
    if (!net)
        return;

    iphdr *iph = ip_hdr(skb_in);
    // Both ends of the IP header are checked against the buffer before any of its fields is read
    // below.
    if (reinterpret_cast<u8 *>(iph) < skb_in->head || reinterpret_cast<u8 *>(iph) + sizeof(*iph) > skb_in->tail)
        return;
    // Only packets for this host, never about broadcasts or multicasts or
    // anything but a first fragment.
    if (skb_in->pkttype != PACKET_HOST)
        return;
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        return;
    if (ip_frag_word(iph) & IP_OFFSET)
        return;
    if (icmp_is_err(type) && iph->protocol == IPPROTO_ICMP) {
        // Never an error about an error, nor about an unknown type.
        u8 inner_type;
        // Copied out instead of read through a pointer, because the byte may lie outside the
        // linear part of the packet. If it cannot be read, no error is sent.
        if (skb_copy_bits(skb_in, skb_network_offset(skb_in) + (int)ip_hdr_ihl(iph) * 4, &inner_type, 1))
            return;
        if (inner_type > NR_ICMP_TYPES || icmp_pointers[inner_type].error)
            return;
    }

    // Past this point each exit goes through out_bh, so that bottom halves are enabled again
    // exactly once.
    local_bh_disable();
    const bool from_loopback = skb_in->dev && (skb_in->dev->flags & IFF_LOOPBACK);
    // The order matters: icmp_global_allow spends credit, so it runs last, after loopback traffic
    // and exempt types have been let through.
    if (!from_loopback && !icmpv4_mask_allow(net, type, code) && !icmp_global_allow())
        goto out_bh;
    {
        sock *sk = icmp_ctl_sock(net);
        if (!sk)
            goto out_bh;

        __be32 saddr = 0;
        // A packet for a local address is answered from that address. Otherwise saddr stays 0 and
        // routing chooses the source, unless the setting asks for an address of the interface the
        // packet came in on.
        if (rt->rt_flags & RTCF_LOCAL) {
            saddr = iph->daddr;
        } else if (rt_is_input_route(rt) && READ_ONCE(icmp_conf(net)->sysctl_icmp_errors_use_inbound_ifaddr)) {
            rcu_read_lock();
            const int iif = rt->rt_iif ? rt->rt_iif : (skb_in->dev ? skb_in->dev->ifindex : 0);
            if (net_device *dev = dev_get_by_index_rcu(net, iif))
                saddr = inet_select_addr(dev, iph->saddr, RT_SCOPE_LINK);
            rcu_read_unlock();
        }

        // An error keeps the TOS bits of the offending packet and gets precedence 0xc0, so tos
        // 0x10 becomes 0xd0. Other messages keep the byte as it is.
        const u8 tos = icmp_is_err(type) ? (u8)((iph->tos & 0x1e) | 0xc0) : iph->tos;
        const u32 mark = READ_ONCE(ipv4_net(net)->sysctl_fwmark_reflect) ? skb_in->mark : 0;

        // Not cleared as a whole (a memset call): the options builder
        // clears the record, and the header, the times and the counts are
        // set below.
        icmp_msg_params p;
        p.data.times[0] = p.data.times[1] = p.data.times[2] = 0;
        if (ip_options_build_reply(net, &p.replyopts.rec.opt, skb_in, opt))
            goto out_bh;
        p.data.icmph.type = (u8)type;
        p.data.icmph.code = (u8)code;
        p.data.icmph.un.gateway = info;
        p.data.icmph.checksum = 0;
        p.skb = skb_in;
        // Once the packet has been pulled past its IP header, this offset is negative, and
        // skb_in->len - p.offset below then counts the header bytes in front of skb->data as well.
        p.offset = skb_network_offset(skb_in);
        inet_sk(sk)->tos = tos;
        sk->sk_mark = mark;

        ip_send_params ipc;
        ipcm_init(&ipc);
        ipc.addr = iph->saddr;
        // Empty reply options give the cork nothing to copy or write.
        ipc.opt = p.replyopts.rec.opt.optlen ? &p.replyopts.rec : nullptr;
        ipc.mark = mark;

        ipv4_flow_key fl4;
        ipv4_route *ert = icmp_error_route(skb_in, net, &fl4, saddr, tos, mark, type, code, &p);
        if (IS_ERR(ert))
            goto out_bh;
        // Comes after routing because it needs the outgoing device and the destination actually
        // used, which is the first hop under a source route.
        if (icmp_peer_allow(net, ert->dst.dev, fl4.daddr, type, code)) {
            const int quotable = (int)skb_in->len - p.offset;
            const unsigned int room =
                icmp_quote_room(dst_mtu(&ert->dst), p.replyopts.rec.opt.optlen, quotable > 0 ? (unsigned int)quotable : 0);
            if (room) {
                p.data_len = (int)room;
                p.head_len = (int)sizeof(icmp_header);
                // Routing found no source: the dummy address, not 0.
                if (!fl4.saddr)
                    fl4.saddr = cpu_to_be32(INADDR_DUMMY);
                icmp_frames_send(&p, &ipc, &fl4, &ert);
            }
        }
        ip_rt_put(ert);
    }
out_bh:
    local_bh_enable();
}

void icmp_ndo_send(skbuff *skb_in, int type, int code, __be32 info)
{
    // No connection tracking translates addresses, so the plain form.
    ip_options opts = {};
    __icmp_send(skb_in, type, code, info, &opts);
}

// The specific address a request reached: its destination when it was
// for this host, else the receiving interface's address towards the sender.
static __be32 icmp_request_source(const skbuff *skb)
{
    const ipv4_route *rt = skb_rtable(skb);
    const iphdr *iph = ip_hdr(skb);
    // A broadcast or multicast address must not become the source of a reply, so being local is
    // not enough. Without a device the result is 0 and routing picks the source.
    if ((rt->rt_flags & RTCF_LOCAL) && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
        return iph->daddr;
    return skb->dev ? inet_select_addr(skb->dev, iph->saddr, RT_SCOPE_UNIVERSE) : 0;
}

// Sends the reply described by p back to the sender of skb. The handler fills in the header,
// offset and lengths; options, addresses, tos and mark are taken from the request here. Failures
// are not reported, so the handlers return true whether or not a reply went out.
static void icmp_answer_send(icmp_msg_params *p, skbuff *skb)
{
    ipv4_route *rt = skb_rtable(skb);
    net_namespace *net = dev_net(rt->dst.dev);
    if (ip_options_build_reply(net, &p->replyopts.rec.opt, skb, &IPCB(skb)->opt))
        return;

    local_bh_disable();
    const int type = p->data.icmph.type;
    const int code = p->data.icmph.code;
    // Loopback gets no exemption at this first limit, unlike in __icmp_send. Under the default
    // mask echo and timestamp replies (types 0 and 14) are exempt; setting their bits puts them
    // under both limits.
    if (!icmpv4_mask_allow(net, type, code) && !icmp_global_allow())
        goto out_bh;
    {
        sock *sk = icmp_ctl_sock(net);
        if (!sk)
            goto out_bh;
        p->data.icmph.checksum = 0;
        const iphdr *iph = ip_hdr(skb);
        inet_sk(sk)->tos = iph->tos;
        const u32 mark = READ_ONCE(ipv4_net(net)->sysctl_fwmark_reflect) ? skb->mark : 0;
        sk->sk_mark = mark;

        ip_send_params ipc;
        ipcm_init(&ipc);
        // With a source route only the flow's destination changes to the first hop; ipc.addr
        // remains the sender of the request.
        __be32 daddr = ipc.addr = iph->saddr;
        ipc.opt = p->replyopts.rec.opt.optlen ? &p->replyopts.rec : nullptr;
        ipc.mark = mark;
        if (p->replyopts.rec.opt.srr)
            daddr = p->replyopts.rec.opt.faddr;

        // Field by field: zeroing the whole key first is a memset call.
        ipv4_flow_key fl4;
        // fl4 starts out uninitialised, so a field added to the key that the lookup reads has to
        // be set here too.
        fl4.flowi4_iif = 0;
        fl4.daddr = daddr;
        fl4.saddr = icmp_request_source(skb);
        fl4.flowi4_mark = mark;
        fl4.flowi4_uid = make_kuid(net->user_ns, 0);
        fl4.flowi4_tos = iph->tos & 0x1e;
        fl4.flowi4_scope = 0;
        fl4.flowi4_proto = IPPROTO_ICMP;
        fl4.flowi4_flags = 0;
        fl4.flowi4_secid = 0;
        fl4.flowi4_multipath_hash = 0;
        fl4.flowi4_tun_key = 0;
        fl4.uli.spi = 0;
        rcu_read_lock();
        fl4.flowi4_oif = skb->dev ? l3mdev_master_ifindex_rcu(skb->dev) : 0;
        rcu_read_unlock();
        ipv4_route *ort = ip_route_output_flow(net, &fl4, nullptr);
        if (IS_ERR(ort))
            goto out_bh;
        if (icmp_peer_allow(net, ort->dst.dev, fl4.daddr, type, code))
            icmp_frames_send(p, &ipc, &fl4, &ort);
        ip_rt_put(ort);
    }
out_bh:
    local_bh_enable();
}

// --- Receiving --------------------------------------------------------------------

static net_namespace *icmp_rcv_net(const skbuff *skb) { return dev_net(skb_dst(skb)->dev); }
static const icmp_header *icmp_hdr_of(const skbuff *skb)
{
    return reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
}

// Hands a received error first to raw sockets, then to the protocol named in the quoted header.
// skb->data must be at the quoted IP header, with its first 20 bytes already linear. Protocol
// handlers can count on eight bytes behind that header, enough for the ports of TCP or UDP.
static void icmp_error_deliver(skbuff *skb, u32 info)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    const int offset = (int)ip_hdr_ihl(iph) * 4;
    // The quoted header and eight bytes of what it carried.
    if (!skb_may_pull(skb, (unsigned int)offset + 8)) {
        icmp_inc_stats(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    // Read through skb->data again, because the pull may have moved the data and left iph pointing
    // at the old buffer.
    const int protocol = reinterpret_cast<const iphdr *>(skb->data)->protocol;
    raw_icmp_error_deliver(skb, protocol, info);
    const net_protocol *ipprot = READ_ONCE(inet_protos[protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
}

// A protocol without a registered handler counts as not strict.
static bool icmp_strict_tag(int protocol)
{
    const net_protocol *ipprot = READ_ONCE(inet_protos[protocol]);
    return ipprot && (ipprot->flags & NET_PROTO_ICMP_STRICT_TAG);
}

// Handles destination unreachable, source quench, time exceeded and parameter problem. False means
// a malformed message, already counted here; true also covers messages that are dropped on
// purpose.
static bool icmp_unreach_rcv(skbuff *skb)
{
    net_namespace *net = icmp_rcv_net(skb);
    if (!skb_may_pull(skb, sizeof(iphdr)))
        goto out_err;
    {
        const icmp_header *icmph = icmp_hdr_of(skb);
        const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
        // The header length is in 32-bit words, so anything under 5 is shorter than the minimum of
        // 20 bytes and would put the quoted transport header in the wrong place.
        if (ip_hdr_ihl(iph) < 5)
            goto out_err;

        u32 info = 0;
        if (icmph->type == ICMP_DEST_UNREACH) {
            if ((icmph->code & 15) == ICMP_FRAG_NEEDED) {
                // 0 passes on the MTU from the message, 2 drops the message, and 3 passes the MTU
                // on only if the quoted protocol has the strict flag. Other values, such as 1,
                // still deliver the error but with info 0.
                switch (READ_ONCE(ipv4_net(net)->sysctl_ip_no_pmtu_disc)) {
                default:
                    break;
                case 2:
                    return true;
                case 3:
                    if (!icmp_strict_tag(iph->protocol))
                        return true;
                    [[fallthrough]];
                case 0:
                    info = be16_to_cpu(icmph->un.frag.mtu);
                }
            }
            if (icmph->code > NR_ICMP_UNREACH)
                return true;
        } else if (icmph->type == ICMP_PARAMETERPROB) {
            // The pointer to the faulty byte is the top byte of the word: 0x14000000 gives 20.
            info = be32_to_cpu(icmph->un.gateway) >> 24;
        } else if (icmph->type == ICMP_TIME_EXCEEDED) {
            icmp_inc_stats(net, ICMP_MIB_INTIMEEXCDS);
            // A reassembly timeout is counted above but not delivered to any protocol.
            if (icmph->code == ICMP_EXC_FRAGTIME)
                return true;
        }

        // With the default setting of 1 the address lookup is skipped and such errors are
        // delivered like others.
        if (!READ_ONCE(icmp_conf(net)->sysctl_icmp_ignore_bogus_error_responses) &&
            inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
            if (__printk_ratelimit("icmp_unreach_rcv"))
                pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                        &ip_hdr(skb)->saddr, (unsigned int)icmph->type, (unsigned int)icmph->code, &iph->daddr,
                        skb->dev->name);
            return true;
        }
        icmp_error_deliver(skb, info);
        return true;
    }
out_err:
    icmp_inc_stats(net, ICMP_MIB_INERRORS);
    return false;
}

static bool icmp_redirect_rcv(skbuff *skb)
{
    // A message too short to quote an IP header is counted as an error; a pull that fails although
    // the length suffices only returns false.
    if (skb->len < sizeof(iphdr)) {
        icmp_inc_stats(icmp_rcv_net(skb), ICMP_MIB_INERRORS);
        return false;
    }
    if (!skb_may_pull(skb, sizeof(iphdr)))
        return false;
    // The new gateway travels as info, in host byte order, for the quoted protocol's handler to
    // act on.
    icmp_error_deliver(skb, be32_to_cpu(icmp_hdr_of(skb)->un.gateway));
    return true;
}

static bool icmp_echo_rcv(skbuff *skb)
{
    net_namespace *net = icmp_rcv_net(skb);
    if (READ_ONCE(icmp_conf(net)->sysctl_icmp_echo_ignore_all))
        return true;
    // Not cleared as a whole (a memset call): the reply reads the header,
    // the counts below and the options record, which the reply's options
    // builder clears, with as many option bytes as it writes.
    icmp_msg_params p;
    // Copying the whole header keeps the identifier and sequence number, by which the sender
    // matches the reply. The old checksum comes along too and is zeroed in icmp_answer_send.
    p.data.icmph = *icmp_hdr_of(skb);
    p.data.icmph.type = ICMP_ECHOREPLY;
    p.data.times[0] = p.data.times[1] = p.data.times[2] = 0;
    p.skb = skb;
    p.offset = 0;
    // The whole payload is sent back; it is not cut to the 576-byte limit for errors.
    p.data_len = (int)skb->len;
    p.head_len = (int)sizeof(icmp_header);
    icmp_answer_send(&p, skb);
    return true;
}

static bool icmp_timestamp_rcv(skbuff *skb)
{
    if (skb->len < 4) {
        icmp_inc_stats(icmp_rcv_net(skb), ICMP_MIB_INERRORS);
        return false;
    }
    icmp_msg_params p;
    memset(&p, 0, sizeof(p));
    // Receive and transmit time are the same, as the reply is built at once.
    p.data.times[1] = inet_current_timestamp();
    p.data.times[2] = p.data.times[1];
    // skb->data is already past the ICMP header, so byte 0 is the sender's originate timestamp,
    // which goes back unchanged.
    if (skb_copy_bits(skb, 0, &p.data.times[0], 4))
        return false;
    p.data.icmph = *icmp_hdr_of(skb);
    p.data.icmph.type = ICMP_TIMESTAMPREPLY;
    p.data.icmph.code = 0;
    p.skb = skb;
    p.offset = 0;
    p.data_len = 0;
    // Header plus three four-byte times, 20 bytes in all. Everything comes from p.data, so
    // data_len is 0 and nothing is quoted from the request.
    p.head_len = (int)sizeof(icmp_header) + 12;
    icmp_answer_send(&p, skb);
    return true;
}

static bool icmp_echo_reply_rcv(skbuff *skb) { return ping_rcv(skb); }

// True means a bad checksum. A sum already supplied for the whole message is accepted if it folds
// to 0; otherwise the message is summed again. The start value is 0 because ICMP over IPv4 has no
// pseudo header.
static bool icmp_csum_bad(skbuff *skb)
{
    if (skb->ip_summed == ip_summed_unnecessary)
        return false;
    if (skb->ip_summed == ip_summed_complete && !csum_fold(skb->csum)) {
        skb->ip_summed = ip_summed_unnecessary;
        return false;
    }
    skb->csum = 0;
    return __skb_checksum_complete(skb) != 0;
}

// Takes over skb and frees or consumes it on each path. Returns 0 for a handled message and for
// one refused by policy, 1 for an error.
int icmp_receive(skbuff *skb)
{
    net_namespace *net = icmp_rcv_net(skb);
    const ipv4_route *rt = skb_rtable(skb);
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        kfree_skb(skb);
        return 0;
    }
    icmp_inc_stats(net, ICMP_MIB_INMSGS);
    if (icmp_csum_bad(skb)) {
        icmp_inc_stats(net, ICMP_MIB_CSUMERRORS);
        goto error;
    }
    if (!skb_may_pull(skb, sizeof(icmp_header)))
        goto error;
    {
        // Fetched only after the pull, which may have moved the data.
        const icmp_header *icmph = icmp_hdr_of(skb);
        const u8 type = icmph->type;
        // Counted before the range check, so unknown types show up in the statistics as well; a u8
        // type fits the 256 receive slots.
        icmpmsg_inc(net, type);
        if (type > NR_ICMP_TYPES)
            goto error;
        if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
            // RFC 1122: echo and timestamp to a broadcast may be ignored;
            // address masks are answered to broadcasts alone.
            if ((type == ICMP_ECHO || type == ICMP_TIMESTAMP) &&
                READ_ONCE(icmp_conf(net)->sysctl_icmp_echo_ignore_broadcasts))
                goto error;
            if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS && type != ICMP_ADDRESSREPLY)
                goto error;
        }
        // Handlers find skb->data just behind the ICMP header and reach the header itself through
        // icmp_hdr_of.
        __skb_pull(skb, sizeof(icmp_header));
        const bool ok = icmp_pointers[type].handler(skb);
        if (ok) {
            consume_skb(skb);
            return 0;
        }
        // Counting is left to the handler that returned false; going through the error label would
        // count its errors twice.
        kfree_skb(skb);
        return 1;
    }
error:
    icmp_inc_stats(net, ICMP_MIB_INERRORS);
    kfree_skb(skb);
    return 1;
}

// Runs when a received error quotes an ICMP packet. Two ICMP headers are in play: quoted belongs
// to the message this host sent, while icmp_hdr_of gives the error that came back. Reading quoted
// relies on the eight bytes behind the inner IP header that icmp_error_deliver has pulled.
int icmp_quoted_icmp_error(skbuff *skb, u32 info)
{
    const iphdr *iph = reinterpret_cast<const iphdr *>(skb->data);
    const int offset = (int)ip_hdr_ihl(iph) * 4;
    const icmp_header *quoted = reinterpret_cast<const icmp_header *>(skb->data + offset);
    const int type = icmp_hdr_of(skb)->type;
    const int code = icmp_hdr_of(skb)->code;
    net_namespace *net = dev_net(skb->dev);

    // Errors about echo requests go to the ping socket that sent them;
    // about our own echo replies there is only the path to learn.
    if (quoted->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return 0;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, net, info, 0, IPPROTO_ICMP);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, net, 0, IPPROTO_ICMP);
    return 0;
}

constinit const net_protocol icmp_protocol = {
    .handler = icmp_receive,
    .err_handler = icmp_quoted_icmp_error,
    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK,
};

// --- Control sockets --------------------------------------------------------------

static int icmp_sk_net_init(net_namespace *net)
{
    sock *sk;
    const int err = inet_ctl_sock_create(&sk, AF_INET, RAW_SOCKET_TYPE, IPPROTO_ICMP, net);
    if (err < 0)
        return err;
    // Room for a burst of errors, never fragmented by path MTU, and the
    // pending frames on the write queue.
    sk->sk_sndbuf = 131968;
    (void)ip_sock_set_mtu_discover(sk, IP_PMTUDISC_DONT);
    // icmp_frames_send walks sk_write_queue directly, so the pending frames have to be there.
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    // Stored last, so senders find either no socket or one that is fully set up.
    icmp_conf(net)->ctl_sk = sk;
    return 0;
}

// The pointer is cleared before the release, so later senders get null from icmp_ctl_sock and give
// up early. A namespace whose socket was never created needs no work.
static void icmp_sk_net_exit(net_namespace *net)
{
    icmp_net_conf *c = icmp_conf(net);
    if (sock *sk = c->ctl_sk) {
        c->ctl_sk = nullptr;
        if (sk->sk_socket)
            sock_release(sk->sk_socket);
    }
}

static constinit pernet_ops icmp_sk_ops = {
    .init = icmp_sk_net_init,
    .exit = icmp_sk_net_exit,
};

// The settings come first, because icmp_sk_net_init stores its socket in the area they provide. If
// the second step fails the first is undone, so the caller gets both or neither.
int icmp_pernet_register()
{
    int err = register_pernet_subsys(&icmp_conf_net_ops);
    if (err)
        return err;
    err = register_pernet_subsys(&icmp_sk_ops);
    if (err)
        unregister_pernet_subsys(&icmp_conf_net_ops);
    return err;
}

// Runs in the reverse order of registration: icmp_sk_net_exit still reads the settings area to
// find the socket.
void icmp_pernet_unregister()
{
    unregister_pernet_subsys(&icmp_sk_ops);
    unregister_pernet_subsys(&icmp_conf_net_ops);
}
