// Input route resolution: the route a received packet takes (local
// delivery, forwarding, multicast or an error), with the martian rules,
// the reverse-path check, reuse of routes cached in next hops, batch
// reuse through a hint, and the multipath flow hash.
#include <net/route.h>
#include "route_alloc.h"
#include "fib_frontend_source.h"
#include <net/ip_fib.h>
#include <net/inetdevice.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/mroute.h>
#include <net/ip.h>
#include <net/l3mdev.h>
#include <net/lwtunnel.h>
#include <net/flow_dissector.h>
#include <net/net_namespace.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/printk.h>
#include <morvu/hex.h>
#include <morvu/net_utils.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <morvu/rcupdate.h>
#include <uapi/socket.h>
#include <uapi/in6.h>

namespace {

// Finds the route for a received packet and attaches it to the packet as its dst. A multicast
// destination needs only a membership or forwarding test and a source check before a new route is
// built. Other destinations take one slow path: bad addresses are filtered, the tables are looked
// up, and the packet then gets a forwarding route or falls into a shared ending for local
// delivery, broadcast and errors. An unreachable destination thus still returns 0, with a route
// whose input handler deals with the error, while a negative return means no route was attached.
// Routes cached in next hops are reused while their generation matches, under RCU.
constexpr u16 ETH_P_IPV4 = 0x0800;

u32 h(__be32 a) { return be32_to_cpu(a); }
bool ipv4_is_multicast(__be32 a) { return (h(a) & 0xf0000000u) == 0xe0000000u; }
// All ones reads the same in both byte orders, so no conversion is needed.
bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }
bool ipv4_is_zeronet(__be32 a) { return (h(a) & 0xff000000u) == 0; }
bool ipv4_is_loopback(__be32 a) { return (h(a) & 0xff000000u) == 0x7f000000u; }
bool ipv4_is_local_multicast(__be32 a) { return (h(a) & 0xffffff00u) == 0xe0000000u; }

bool skb_is_ipv4(const skbuff *skb) { return skb->protocol == cpu_to_be16(ETH_P_IPV4); }

// Byte 9 of the IPv4 header is the protocol. Nothing is checked here, so the network header must
// already be set and readable.
u8 skb_ip_proto(const skbuff *skb) { return skb_network_header(skb)[9]; }

// The receive-side tunnel id, when tunnel metadata came with the packet.
u64 rx_tunnel_id(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    // The dst of a packet not yet routed may be a metadata record rather than a route; the cast
    // below is valid only when this flag is set.
    if (!d || !(d->flags & DST_METADATA))
        return 0;
    const metadata_dst *md = reinterpret_cast<const metadata_dst *>(d);
    // Metadata marked TX describes a tunnel to send into, so its id says nothing about how this
    // packet arrived. The result 0 means no tunnel id.
    if (md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
        return 0;
    return md->u.tun_info.tun_id;
}

// Jenkins' final mix of three words.
constexpr u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }
// Mixes two words with a start value. The arithmetic is unsigned and wraps on purpose; the order
// of the steps and the rotation counts decide the result, so a change to either would move flows
// to other paths.
u32 jhash_2words(u32 a, u32 b, u32 initval)
{
    u32 c = initval + 0xdeadbeefu + (2u << 2);
    a += c;
    b += c;
    c ^= b; c -= rol32(b, 14);
    a ^= c; a -= rol32(c, 11);
    b ^= a; b -= rol32(a, 25);
    c ^= b; c -= rol32(b, 16);
    a ^= c; a -= rol32(c, 4);
    b ^= a; b -= rol32(a, 14);
    c ^= b; c -= rol32(b, 24);
    return c;
}

void martian_destination(net_device *dev, in_device *in_dev, __be32 daddr, __be32 saddr)
{
    rt_cache_stat_inc(&rt_cache_stat::in_martian_dst);
    // The setting is tested first so that the shared rate limit is used up only when logging is
    // on. The counter above counts the packet either way.
    if (in_dev_conf_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
        pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
}

} // namespace

// Counts and, if configured, logs a rejected source. It only reports: the packet is left as it
// was, and the caller chooses the error to return.
void ip_martian_source_log(net_device *dev, in_device *in_dev, skbuff *skb, __be32 daddr, __be32 saddr)
{
    rt_cache_stat_inc(&rt_cache_stat::in_martian_src);
    if (!in_dev_conf_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) || !net_ratelimit())
        return;
    pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    // The link-layer header is dumped only when the device has one and its position in the packet
    // was recorded, since otherwise there is no valid start for the dump.
    if (dev->hard_header_len && skb_mac_header_was_set(skb))
        print_hex_dump(KERN_WARNING, "ll header: ", HEXDUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
                       dev->hard_header_len, false);
}

// ---------------------------------------------------------------------------
// Multipath hash

namespace {

// The addresses an ICMP error is about, else the packet's own.
void ip_multipath_inner_keys(const skbuff *skb, flow_key_set *keys)
{
    const u8 *iph = skb_network_header(skb);
    // The low four bits give the header length in 32-bit words: 5 means 20 bytes, 6 means 24 with
    // one word of options. The ICMP header starts after that.
    const unsigned int ihl = (iph[0] & 0x0f) * 4u;
    const u8 *src = iph + 12;
    const u8 *dst = iph + 16;
    u8 icmp[8], inner[20];
    // The low 13 bits are the fragment offset. Only the fragment at offset 0 carries the ICMP
    // header, so later fragments keep their outer addresses.
    const bool first = !(be16_to_cpu(*reinterpret_cast<const __be16 *>(iph + 6)) & 0x1fff);
    if (iph[9] == 1 && first && !skb_copy_bits(skb, skb_network_offset(skb) + (int)ihl, icmp, 8)) {
        const u8 t = icmp[0];
        // These ICMP types quote the header of the packet that caused them, right after the 8-byte
        // ICMP header. Using the quoted addresses makes the error hash like the flow it is about,
        // so that it can follow the same path. If the quoted 20 bytes can't be copied, src and dst
        // still point at the outer header.
        if ((t == 3 || t == 4 || t == 5 || t == 11 || t == 12) &&
            !skb_copy_bits(skb, skb_network_offset(skb) + (int)ihl + 8, inner, 20)) {
            src = inner + 12;
            dst = inner + 16;
        }
    }
    keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    memcpy(&keys->addrs.v4addrs.src, src, 4);
    memcpy(&keys->addrs.v4addrs.dst, dst, 4);
}

void flow_dissect_all(const skbuff *skb, flow_key_set *keys, unsigned int flags)
{
    // The dissector's result is ignored, so the keys are cleared first: a field it doesn't reach
    // then reads as zero and not as stack contents.
    memset(keys, 0, sizeof(*keys));
    (void)__skb_flow_dissect(nullptr, skb, &flow_keys_dissector, keys, nullptr, 0, 0, 0, flags);
}

} // namespace

// Hashes a flow to pick a path, from skb when there is one and else from fl4, so one of the two
// must be non-null. flkeys may hold an earlier dissection of the same packet, which only policy 1
// reuses. The result is shifted right by one so that it stays non-negative as an int: 0xffffffff
// becomes 0x7fffffff.
u32 ipv4_multipath_flow_hash(const net_namespace *net, const ipv4_flow_key *fl4, const skbuff *skb,
                             flow_key_set *flkeys)
{
    const rt_net_state *rn = rt_net(net);
    const int policy = rn ? rn->sysctl_fib_multipath_hash_policy : 0;
    flow_key_set hash_keys;
    u32 mhash;
    // The whole record is cleared, since the fields a policy leaves out must not make the hash
    // differ between packets of one flow.
    memset(&hash_keys, 0, sizeof(hash_keys));
    switch (policy) {
    case 1:
        if (skb) {
            // A hash already taken over the transport header is used as it is, with no dissection.
            // It skips the mixing at the end but gets the same shift.
            if (skb->hash_l4)
                return skb->hash >> 1;
            flow_key_set local;
            if (!flkeys) {
                // Stops at the outer headers of a tunnel, as the slow path's own dissection does,
                // so the hash is the same whether or not the caller passes keys.
                flow_dissect_all(skb, &local, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
                flkeys = &local;
            }
            hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
            hash_keys.addrs.v4addrs.src = flkeys->addrs.v4addrs.src;
            hash_keys.addrs.v4addrs.dst = flkeys->addrs.v4addrs.dst;
            hash_keys.ports.src = flkeys->ports.src;
            hash_keys.ports.dst = flkeys->ports.dst;
            hash_keys.basic.ip_proto = flkeys->basic.ip_proto;
        } else {
            hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
            hash_keys.addrs.v4addrs.src = fl4->saddr;
            hash_keys.addrs.v4addrs.dst = fl4->daddr;
            hash_keys.ports.src = fl4->uli.ports.sport;
            hash_keys.ports.dst = fl4->uli.ports.dport;
            hash_keys.basic.ip_proto = fl4->flowi4_proto;
        }
        break;
    case 2:
        if (skb) {
            flow_key_set keys;
            // No stop flag here: the dissection may go on into a tunnel, so that inner flows
            // sharing one pair of tunnel endpoints can spread over the paths.
            flow_dissect_all(skb, &keys, 0);
            if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
                hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
                hash_keys.addrs.v4addrs = keys.addrs.v4addrs;
            } else if (keys.control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
                hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
                hash_keys.addrs.v6addrs = keys.addrs.v6addrs;
                hash_keys.tags.flow_label = keys.tags.flow_label;
                hash_keys.basic.ip_proto = keys.basic.ip_proto;
            } else {
                // The dissection gave neither IPv4 nor IPv6 addresses; the packet's own header, or
                // the one quoted in an ICMP error, supplies them.
                ip_multipath_inner_keys(skb, &hash_keys);
            }
            break;
        }
        // Policy 2 without a packet has no inner headers to look at, so it uses the flow key's
        // addresses like the default policy.
        [[fallthrough]];
    default:
        hash_keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
        if (skb) {
            ip_multipath_inner_keys(skb, &hash_keys);
        } else {
            hash_keys.addrs.v4addrs.src = fl4->saddr;
            hash_keys.addrs.v4addrs.dst = fl4->daddr;
        }
        break;
    }
    mhash = flow_hash_from_keys(&hash_keys);
    // fl4 is null on the forwarding path, hence the test. A flow with a multipath hash of its own
    // mixes it in; zero means none and leaves the result unchanged.
    if (fl4 && fl4->flowi4_multipath_hash)
        mhash = jhash_2words(mhash, fl4->flowi4_multipath_hash, 0);
    return mhash >> 1;
}

// ---------------------------------------------------------------------------
// Multicast

// The multicast source check with its tag starting at 0, answer and tag
// in one word (see fib_source_validate_word): no stack slot for the tag.
// all: the "all" settings of dev's namespace, which the answers made
// without a table lookup read in line.
static __always_inline u64 ip_mc_source_validate_word(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos,
                                                      net_device *dev, in_device *in_dev,
                                                      const in_device_conf *all)
{
    if (!in_dev)
        return fib_source_word(-EINVAL, 0);
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || !skb_is_ipv4(skb))
        return fib_source_word(-EINVAL, 0);
    if (ipv4_is_loopback(saddr) && !in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
        return fib_source_word(-EINVAL, 0);
    // A zeronet source is accepted only towards a link-local group or in an IGMP packet (protocol
    // 2), as hosts without an address yet may send. It skips the reverse-path check, since no
    // route could lead back to it.
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr) && skb_ip_proto(skb) != 2)
            return fib_source_word(-EINVAL, 0);
        return fib_source_word(0, 0);
    }
    // The quick check settles what it can without a table lookup; the full one runs only when it
    // asks for it.
    const fib_source_quick_result q = fib_source_quick_with(all, saddr, 0, dev, in_dev);
    if (!q.full)
        return fib_source_word(q.verdict, 0);
    const u64 w = fib_source_validate_full_word(skb, saddr, 0, tos, 0, dev, q.rpf, in_dev);
    // A positive answer from the full check is turned into 0 and only the tag is kept.
    // ip_route_input_mc treats every non-zero value as a failure, so passing a 1 through would
    // reject an accepted source.
    return fib_source_word_err(w) < 0 ? w : fib_source_word(0, fib_source_word_tag(w));
}

// The tag is written when the source is accepted.
int ip_mc_source_validate(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, in_device *in_dev,
                          u32 *itag)
{
    // With a null in_dev the settings stay null too; the check returns -EINVAL for that case
    // before it reads them.
    const in_device_conf *all = in_dev ? ipv4_devconf_all(dev_net(dev)) : nullptr;
    const u64 checked = ip_mc_source_validate_word(skb, daddr, saddr, tos, dev, in_dev, all);
    const int err = fib_source_word_err(checked);
    if (!err)
        *itag = fib_source_word_tag(checked);
    return err;
}

// fwd: whether the route forwards (the destination is not link-local and
// the interface forwards multicast), as the caller found it with the
// namespace's "all" settings all, read once for the route's several.
static int ip_route_input_mc(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, in_device *in_dev,
                             const in_device_conf *all, bool our, bool fwd)
{
    // The source is checked before anything is changed: on failure no route is allocated and the
    // packet keeps the dst it had.
    const u64 checked = ip_mc_source_validate_word(skb, daddr, saddr, tos, dev, in_dev, all);
    const int err = fib_source_word_err(checked);
    if (err)
        return err;
    const u32 itag = fib_source_word_tag(checked);
    const bool no_policy = (all && all->data[IPV4_DEVCONF_NOPOLICY - 1]) || in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY);
    if (no_policy)
        IPCB(skb)->flags |= IPSKB_NOPOLICY;
    // Made in line, with its own handlers.
    ipv4_route *rth = rt_dst_alloc_fields(dev_net(dev)->loopback_dev, RTCF_MULTICAST | (our ? RTCF_LOCAL : 0),
                                          RTN_MULTICAST, no_policy, false, [fwd, our](dst *d) {
                                              d->output = ipv4_route_output_refuse;
                                              // Forwarding comes first: a group that is both
                                              // joined here and forwarded goes to ipmr_input, and
                                              // local delivery is the handler only when the
                                              // interface doesn't forward.
                                              d->input = fwd ? ipmr_input : our ? ipv4_local_deliver_entry : dst_discard;
                                          });
    if (!rth)
        return -ENOBUFS;
    rth->dst.tclassid = itag;
    rth->rt_is_input = 1;
    rt_cache_stat_inc(&rt_cache_stat::in_slow_mc);
    skb_dst_drop(skb);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// ---------------------------------------------------------------------------
// Slow path

namespace {

// In line in the slow path, whose forwarding case it finishes.
// rt_cache_valid with the routing state of net at hand: a route of a
// device in net reads its generation there.
inline bool rt_cache_valid_in(const ipv4_route *rt, const net_namespace *net, const fib_net_state *fn)
{
    // Reuse needs a route that asks to be checked on use and whose generation equals the current
    // one of its own device's namespace. Raising that counter makes older routes stale without
    // visiting them: a route stamped 7 is refused once the counter reads 8. A null route is simply
    // not valid.
    if (!rt || rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK)
        return false;
    const net_namespace *rt_net = dev_net(rt->dst.dev);
    return rt->rt_genid == atomic_read(&(rt_net == net ? fn : fib_net(rt_net))->rt_genid);
}

// net is in_dev's device's namespace, fn its routing state.
__always_inline int ip_mkroute_input(net_namespace *net, const fib_net_state *fn, skbuff *skb, fib_result *res,
                                     in_device *in_dev, __be32 daddr, __be32 saddr, u8 tos, flow_key_set *hkeys)
{
    fib_info *fi = res->fi;
    if (fi && fib_info_num_path(fi) > 1) {
        // There is no output flow key here, so the packet supplies the hash, with hkeys saving a
        // second dissection when the rules already needed one. The path must be chosen before
        // res->nhc is read below, because the choice changes it.
        const int h = (int)ipv4_multipath_flow_hash(net, nullptr, skb, hkeys);
        fib_multipath_choose(res, h);
        IPCB(skb)->flags |= IPSKB_MULTIPATH;
    }
    fib_nh_common *nhc = res->nhc;
    net_device *out_dev_dev = nhc->nhc_dev;
    in_device *out_dev = __in_dev_get_rcu(out_dev_dev);
    if (!out_dev) {
        if (net_ratelimit())
            pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    u32 itag = 0;
    // The check gives a negative error, 0, or a positive value for an accepted source; the
    // redirect test below depends on the positive case.
    int err = fib_source_validate(skb, saddr, daddr, tos, nhc->nhc_oif, in_dev->dev, in_dev, &itag);
    if (err < 0) {
        ip_martian_source_log(in_dev->dev, in_dev, skb, daddr, saddr);
        return err;
    }
    // The tag comes from this packet's source, while a route cached in the next hop serves all
    // sources that reach it. A tagged route therefore stays private to its packet.
    bool do_cache = res->fi && !itag;
    // A redirect is considered only when the packet would leave by the interface it came in on. On
    // media not marked as shared, the sender must also be on the same subnet as the gateway; a
    // gateway that isn't IPv4 is passed as 0.
    if (out_dev == in_dev && err && skb_is_ipv4(skb) && in_dev_conf_or(out_dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
        const __be32 gw = nhc->nhc_gw_family == AF_INET ? nhc->nhc_gw.ipv4 : 0;
        if (in_dev_conf_or(out_dev, IPV4_DEVCONF_SHARED_MEDIA) || inet_ifaddr_subnet_match(out_dev, saddr, gw))
            IPCB(skb)->flags |= IPSKB_DOREDIRECT;
    }
    // A packet of another protocol, such as ARP asking about an address, gets no route back out of
    // its own interface unless that device has the private-VLAN proxy setting.
    if (!skb_is_ipv4(skb) && out_dev == in_dev && !in_dev_conf(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN))
        return -EINVAL;
    // The "all" setting through the namespace at hand, not in_dev's own
    // way to it.
    const in_device_conf *all_conf = ipv4_devconf_all(net);
    const bool no_policy = (all_conf && all_conf->data[IPV4_DEVCONF_NOPOLICY - 1]) ||
                           in_dev_conf(in_dev, IPV4_DEVCONF_NOPOLICY);
    if (no_policy)
        IPCB(skb)->flags |= IPSKB_NOPOLICY;
    // Most next hops have no exception table: no call for them.
    nh_exception *fnhe = READ_ONCE(nhc->nhc_exceptions) ? fnhe_lookup(nhc, daddr) : nullptr;
    if (do_cache) {
        // An exception for this destination has its own cache slot. Taking the next hop's shared
        // route instead would lose what the exception records.
        ipv4_route *rth = fnhe ? READ_ONCE(fnhe->fnhe_rth_input) : READ_ONCE(nhc->nhc_rth_input);
        if (rt_cache_valid_in(rth, net, fn)) {
            // The packet borrows the cached route without a reference, unlike the new route below,
            // so it relies on RCU to keep the route alive.
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    ipv4_route *rth = rt_dst_alloc(out_dev_dev, 0, res->type, no_policy,
                                   in_dev_conf_or(out_dev, IPV4_DEVCONF_NOXFRM));
    if (!rth)
        return -ENOBUFS;
    rth->rt_is_input = 1;
    rt_cache_stat_inc(&rt_cache_stat::in_slow_tot);
    rth->dst.input = ip_forward_packet;
    rt_nexthop_bind(rth, daddr, res, fnhe, res->fi, res->type, itag, do_cache);
    // Only an encapsulating next hop gives a route a tunnel state.
    if (rth->dst.lwtstate)
        rt_lwtunnel_set_redirect(&rth->dst);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

} // namespace

namespace {

// The slow path proper. Rules that match on ports and protocol need the
// packet dissected into flkeys_buf (only then non-null); without them the
// path has no buffer, so its instance needs no stack guard.
// fn is the device's namespace's routing state.
__always_inline int input_slow_path(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                    fib_result *res, const fib_net_state *fn, flow_key_set *flkeys_buf)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    net_namespace *net = dev_net(dev);
    flow_key_set *flkeys = nullptr;
    unsigned int flags = 0;
    u32 itag = 0;
    int err = -EINVAL;
    bool do_cache = true;
    ipv4_flow_key fl4; // every field set before the lookup
    u64 tun_id;

    if (!in_dev)
        goto out;
    // The id must be read before the drop on the next line, which gives up the metadata holding
    // it.
    tun_id = rx_tunnel_id(skb);
    skb_dst_drop(skb);

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;
    // Cleared before the first jump to brd_input, because local_input reads res->fi and no lookup
    // has filled it on that way.
    res->fi = nullptr;
    res->table = nullptr;
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
        goto brd_input;
    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr))
        goto martian_destination;
    if (ipv4_is_loopback(daddr)) {
        // One setting governs both loopback cases, so with a loopback destination the source needs
        // no second test.
        if (!in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
            goto martian_destination;
    } else if (ipv4_is_loopback(saddr)) {
        if (!in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
            goto martian_source;
    }

    // Field by field: zeroing the whole key first is a memset call.
    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = 0;
    fl4.flowi4_flags = 0;
    fl4.flowi4_secid = 0;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_uid = 0;
    fl4.flowi4_multipath_hash = 0;
    fl4.flowi4_tun_key = tun_id;
    fl4.uli.spi = 0;
    // Replaces the zeros set above with the packet's real protocol and ports, so that rules
    // matching on them can work.
    if (flkeys_buf) {
        flow_dissect_all(skb, flkeys_buf, FLOW_DISSECTOR_F_STOP_AT_ENCAP);
        flkeys = flkeys_buf;
        fl4.flowi4_proto = flkeys->basic.ip_proto;
        fl4.uli.ports.sport = flkeys->ports.src;
        fl4.uli.ports.dport = flkeys->ports.dst;
    }

    err = fib_route_lookup_fn(net, fn, &fl4, res, 0);
    if (err) {
        // With forwarding off, any lookup failure is reported as host unreachable; with it on, the
        // lookup's own error is kept for the error route.
        if (!in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING))
            err = -EHOSTUNREACH;
        goto no_route;
    }

    if (res->type == RTN_BROADCAST) {
        // The broadcast is forwarded only if both the namespace and this device allow it.
        if (in_dev_conf_and(in_dev, IPV4_DEVCONF_BC_FORWARDING))
            goto make_route;
        // Some devices may now forward this broadcast while others deliver it locally, and both
        // kinds of route would use the same nhc_rth_input slot. The local one is therefore not
        // cached.
        if (ipv4_devconf_all(net)->data[IPV4_DEVCONF_BC_FORWARDING - 1])
            do_cache = false;
        goto brd_input;
    }
    if (res->type == RTN_LOCAL) {
        err = fib_source_validate(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source;
        goto local_input;
    }
    if (!in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    // Local and broadcast results were handled above; of the rest, only unicast can be forwarded.
    if (res->type != RTN_UNICAST)
        goto martian_destination;

make_route:
    return ip_mkroute_input(net, fn, skb, res, in_dev, daddr, saddr, tos, flkeys);

brd_input:
    if (!skb_is_ipv4(skb))
        return -EINVAL;
    // A zeronet source can get here only through the early broadcast jump, since later code
    // rejects it. It has no reverse path to check.
    if (!ipv4_is_zeronet(saddr)) {
        err = fib_source_validate(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source;
    }
    flags |= RTCF_BROADCAST;
    res->type = RTN_BROADCAST;
    rt_cache_stat_inc(&rt_cache_stat::in_brd);
    goto local_input;

// Not a failure of the call: the packet gets an error route and 0 is returned. Clearing fi below
// also keeps that route out of the caches.
no_route:
    rt_cache_stat_inc(&rt_cache_stat::in_no_route);
    res->type = RTN_UNREACHABLE;
    res->fi = nullptr;
    res->table = nullptr;
    goto local_input;

local_input: {
    const bool no_policy = in_dev_conf_or(in_dev, IPV4_DEVCONF_NOPOLICY);
    if (no_policy)
        IPCB(skb)->flags |= IPSKB_NOPOLICY;
    // After this line do_cache implies that res->fi and so nhc are set, which the uses of nhc
    // below rely on.
    do_cache = do_cache && res->fi && !itag;
    fib_nh_common *nhc = res->fi ? res->nhc : nullptr;
    if (do_cache) {
        ipv4_route *rth = READ_ONCE(nhc->nhc_rth_input);
        if (rt_cache_valid_in(rth, net, fn)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }
    // Local routes belong to the loopback device, except when the next hop's device is an L3
    // master or slave; keeping that device ties the delivery to its domain.
    net_device *ldev = net->loopback_dev;
    if (nhc && nhc->nhc_dev && (netif_is_l3_master(nhc->nhc_dev) || netif_is_l3_slave(nhc->nhc_dev)))
        ldev = nhc->nhc_dev;
    ipv4_route *rth = rt_dst_alloc(ldev, flags | RTCF_LOCAL, res->type, no_policy, false);
    if (!rth)
        return -ENOBUFS;
    rth->dst.output = ipv4_route_output_refuse;
    rth->dst.tclassid = itag;
    rth->rt_is_input = 1;
    rt_cache_stat_inc(&rt_cache_stat::in_slow_tot);
    // err is still negative here, so -err stores the positive code. The local flag is removed
    // because the packet is answered with an error and not delivered.
    if (res->type == RTN_UNREACHABLE) {
        rth->dst.input = ip_route_error_input;
        rth->dst.error = (short)-err;
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    if (do_cache) {
        rth->dst.lwtstate = lwtstate_get(nhc->nhc_lwtstate);
        if (rth->dst.lwtstate && (rth->dst.lwtstate->flags & LWTUNNEL_STATE_INPUT_REDIRECT)) {
            WARN_ON(rth->dst.input == lwtunnel_input);
            // The original handler must be saved before it is replaced, so that the tunnel code
            // can still reach it.
            rth->dst.lwtstate->orig_input = rth->dst.input;
            rth->dst.input = lwtunnel_input;
        }
        // The next hop may decline the route; it is then tracked as an uncached one instead.
        if (!rt_cache_in_nexthop(nhc, rth))
            rtable_uncached_track(rth);
    }
    skb_dst_set(skb, &rth->dst);
    return 0;
}

martian_destination:
    martian_destination(dev, in_dev, daddr, saddr);
    // Needed after a successful lookup, which left err at 0: without it the caller would see
    // success for a packet that has no route.
    err = -EINVAL;
    goto out;

martian_source:
    ip_martian_source_log(dev, in_dev, skb, daddr, saddr);
    // An error from the source check is passed on as it is; the test makes sure a martian can't
    // end in a success value.
    if (err >= 0)
        err = -EINVAL;
out:
    return err;
}

// The dissecting instance keeps the buffer, and with it the guard.
noinline int input_slow_path_dissect(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                     fib_result *res)
{
    flow_key_set flkeys_buf;
    return input_slow_path(skb, daddr, saddr, tos, dev, res, fib_net(dev_net(dev)), &flkeys_buf);
}

} // namespace

// The key and the result are records of words filled field by field and
// by the lookup: no stack guard.
static __fast_path int ip_route_input_slow_path(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos,
                                                net_device *dev, fib_result *res)
{
    const fib_net_state *fn = fib_net(dev_net(dev));
    // The flag is set when rules match on ports or protocol; only then is the cost of dissecting
    // the packet paid.
    if (unlikely(fn->fib_rules_require_fldissect))
        return input_slow_path_dissect(skb, daddr, saddr, tos, dev, res);
    return input_slow_path(skb, daddr, saddr, tos, dev, res, fn, nullptr);
}

// A multicast destination's route, under RCU.
[[gnu::always_inline]] static inline int ip_route_input_multicast_rcu(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos,
                                                                       net_device *dev)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    const u8 proto = skb_ip_proto(skb);
    // A device without the group's record has no member: no call.
    igmp_group *im = ip_mc_group_find_rcu(in_dev, daddr);
    // Membership depends on the source and protocol as well as the group, so a record for the
    // group alone is not enough.
    bool our = im && ip_mc_group_record_allows(im, saddr, proto);
    // For a device enslaved to an L3 master, the group may be joined on the device that skb->dev
    // names, so that one is tried before giving up.
    if (!our && netif_is_l3_slave(dev)) {
        if (in_device *l3_in_dev = __in_dev_get_rcu(skb->dev))
            our = ip_mc_group_joined_for(l3_in_dev, daddr, saddr, proto);
    }
    // in_dev is dev's: the "all" settings of dev's namespace.
    const in_device_conf *all = ipv4_devconf_all(dev_net(dev));
    const bool fwd = !ipv4_is_local_multicast(daddr) && all && all->data[IPV4_DEVCONF_MC_FORWARDING - 1] &&
                     in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING);
    if (!our && !fwd)
        return -EINVAL;
    return ip_route_input_mc(skb, daddr, saddr, tos, dev, in_dev, all, our, fwd);
}

// A multicast destination's route: the lookup result is not needed. In a
// read section of its own, so that its callers may reach it by a tail
// call.
static noinline int ip_route_input_multicast(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev)
{
    rcu_read_lock();
    const int err = ip_route_input_multicast_rcu(skb, daddr, saddr, tos, dev);
    rcu_read_unlock();
    return err;
}

// Takes tos as given and, for unicast, no read lock: the caller must mask tos and be inside an RCU
// read section, as ip_route_input_noref does for itself.
int ip_route_input_resolve(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, fib_result *res)
{
    if (!ipv4_is_multicast(daddr))
        return ip_route_input_slow_path(skb, daddr, saddr, tos, dev, res);
    return ip_route_input_multicast(skb, daddr, saddr, tos, dev);
}

// The result is a record of words and pointers only, filled by the
// lookup: no stack guard. The unicast slow path stands in line: the
// routed packet's one frame.
__fast_path int ip_route_input_noref(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev)
{
    tos &= IPTOS_RT_MASK;
    // Multicast first, a tail call: its route needs none of the unicast
    // path's frame.
    if (ipv4_is_multicast(daddr))
        return ip_route_input_multicast(skb, daddr, saddr, tos, dev);
    // Left uninitialized: the slow path sets fi and table before its first jump that reads them,
    // and the type before building a route.
    fib_result res;
    int err;
    rcu_read_lock();
    const fib_net_state *fn = fib_net(dev_net(dev));
    if (likely(!fn->fib_rules_require_fldissect))
        err = input_slow_path(skb, daddr, saddr, tos, dev, &res, fn, nullptr);
    else
        err = ip_route_input_slow_path(skb, daddr, saddr, tos, dev, &res);
    rcu_read_unlock();
    return err;
}

// Gives skb the route of hint without a lookup. It doesn't compare the two packets, so the caller
// must pass a hint that has a route and whose destination and tos suit this packet. Only the
// source is examined here, as it may differ from the hint's.
int ip_route_input_from_hint(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, const skbuff *hint)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    const ipv4_route *rt = skb_rtable(hint);
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_zeronet(saddr) ||
        (ipv4_is_loopback(saddr) && !in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))) {
        ip_martian_source_log(dev, in_dev, skb, daddr, saddr);
        return -EINVAL;
    }
    // A route for local delivery still needs the source check for this packet; other route types
    // go on without it.
    if (rt->rt_type == RTN_LOCAL) {
        u32 itag = 0;
        const int err = fib_source_validate(skb, saddr, daddr, tos & IPTOS_RT_MASK, 0, dev, in_dev, &itag);
        if (err < 0) {
            ip_martian_source_log(dev, in_dev, skb, daddr, saddr);
            return err;
        }
    }
    skb_dst_drop(skb);
    // The low bit of dst_ref marks a borrowed dst, and the copy is then borrowed too. Otherwise a
    // reference is taken first, since each packet later releases its own.
    if (hint->dst_ref & 1ul) {
        skb_dst_set_noref(skb, skb_dst(hint));
    } else {
        dst_hold(skb_dst(hint));
        skb_dst_set(skb, skb_dst(hint));
    }
    return 0;
}
