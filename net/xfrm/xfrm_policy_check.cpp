// Flow decoding of received and forwarded packets: the route_flow the
// policy lookups match selectors against; the input and forward checks.
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/route.h>
#include <morvu/timekeeping.h>
#include <morvu/rcupdate.h>
#include <morvu/err.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>
#include <net/sock.h>

// The n bytes at offset off from the packet's head, pulled into the linear
// part when needed; none when the packet is too short or the pull fails.
static const u8 *xfrm_flow_bytes(skbuff *skb, unsigned int off, unsigned int n)
{
    // Offsets count from skb->head, so a range that ends at or before data, such as a network
    // header already pulled off, is returned directly. Otherwise only the bytes beyond the linear
    // part are pulled: with data at 64, 20 linear bytes and an end of 88, that is 88 - 64 - 20 =
    // 4.
    unsigned int data_off = (unsigned int)(skb->data - skb->head);
    unsigned int end = off + n;
    if (end <= data_off || end <= data_off + skb_headlen(skb))
        return skb->head + off;
    if (end > data_off + skb->len)
        return nullptr;
    if (!__pskb_pull_tail(skb, (int)(end - data_off - skb_headlen(skb))))
        return nullptr;
    // Computed from skb->head again because the pull may have moved the buffer. For the same
    // reason a caller must read what it needs through older packet pointers before calling this.
    return skb->head + off;
}

static int xfrm_flow_oif(const skbuff *skb)
{
    const dst *d = skb_dst(skb);
    return d && d->dev ? d->dev->ifindex : 0;
}

static void xfrm_flow_from_ipv4(skbuff *skb, route_flow *fl, int reverse)
{
    const iphdr *h = reinterpret_cast<const iphdr *>(skb_network_header(skb));
    int oif = xfrm_flow_oif(skb);
    ipv4_flow_key *fl4 = &fl->ip4;
    // Cleared first, so that a packet whose transport header can't be read leaves zero ports, SPI
    // or key; the callers in this file pass an uninitialised route_flow.
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_mark = skb->mark;
    fl4->flowi4_oif = reverse ? skb->iif : oif;
    fl4->flowi4_proto = h->protocol;
    fl4->daddr = reverse ? h->saddr : h->daddr;
    fl4->saddr = reverse ? h->daddr : h->saddr;
    fl4->flowi4_tos = h->tos & 0xfc;
    // Covers the more-fragments bit and the offset, so a first fragment stops here too, although
    // it has the ports: all fragments of a datagram decode to the same flow.
    if (be16_to_cpu(h->frag_off) & 0x3fff)
        return;
    unsigned int toff = skb->net_hdr + 4u * (h->version_ihl & 0x0f);
    u8 proto = h->protocol;
    const u8 *t;
    switch (proto) {
    case 6:
    case 17:
    case 33:
    case 132:
    case 136:
        // These protocols all begin with source and destination port; a reversed flow swaps the
        // two just as the addresses are swapped above.
        if ((t = xfrm_flow_bytes(skb, toff, 4))) {
            __be16 p0, p1;
            memcpy(&p0, t, 2);
            memcpy(&p1, t + 2, 2);
            fl4->uli.ports.sport = reverse ? p1 : p0;
            fl4->uli.ports.dport = reverse ? p0 : p1;
        }
        break;
    case 1:
        if ((t = xfrm_flow_bytes(skb, toff, 2))) {
            fl4->uli.icmpt.type = t[0];
            fl4->uli.icmpt.code = t[1];
        }
        break;
    case 50:
        if ((t = xfrm_flow_bytes(skb, toff, 4)))
            memcpy(&fl4->uli.spi, t, 4);
        break;
    case 51:
        if ((t = xfrm_flow_bytes(skb, toff, 8)))
            memcpy(&fl4->uli.spi, t + 4, 4);
        break;
    case 108:
        // IPComp carries a 16-bit index in bytes 2 and 3, widened here to a 32-bit SPI: bytes 0x12
        // 0x34 give the value 0x1234.
        if ((t = xfrm_flow_bytes(skb, toff, 4)))
            fl4->uli.spi = cpu_to_be32(((u32)t[2] << 8) | t[3]);
        break;
    case 47:
        if ((t = xfrm_flow_bytes(skb, toff, 12))) {
            u16 flags = (u16)((t[0] << 8) | t[1]);
            // A checksum word, when flagged, comes before the key and moves it from byte 4 to byte
            // 8; twelve bytes cover both layouts.
            if (flags & 0x2000)
                memcpy(&fl4->uli.gre_key, t + ((flags & 0x8000) ? 8 : 4), 4);
        }
        break;
    default:
        break;
    }
}

static void xfrm_flow_from_ipv6(skbuff *skb, route_flow *fl, int reverse)
{
    const unsigned int nh = skb->net_hdr;
    const u8 *h = skb_network_header(skb);
    const u16 nhoff = IP6CB(skb)->nhoff;
    const int oif = xfrm_flow_oif(skb);
    ipv6_flow_key *fl6 = &fl->ip6;
    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_mark = skb->mark;
    fl6->flowi6_oif = reverse ? skb->iif : oif;
    memcpy(fl6->daddr, h + (reverse ? 8 : 24), 16);
    memcpy(fl6->saddr, h + (reverse ? 24 : 8), 16);
    const u8 *first = xfrm_flow_bytes(skb, nh + (nhoff ? nhoff : 6u), 1);
    if (!first)
        return;
    u8 nexthdr = *first;
    unsigned int off = 40;
    bool only_proto = false;
    for (;;) {
        // Also ends the walk on a malformed chain: each extension header moves off forward by at
        // least 8, so the range finally runs past the packet. flowi6_proto is then still 0, as it
        // is written only once the chain has ended.
        const u8 *t = xfrm_flow_bytes(skb, nh + off, 2);
        if (!t)
            return;
        switch (nexthdr) {
        case 44:
            // After a fragment header only the protocol is recorded, since the bytes that follow
            // may come from the middle of a datagram.
            only_proto = true;
            [[fallthrough]];
        case 0:
        case 43:
        case 60:
            off += (t[1] + 1u) * 8;
            nexthdr = t[0];
            continue;
        case 6:
        case 17:
        case 33:
        case 132:
        case 136:
            if (!only_proto && (t = xfrm_flow_bytes(skb, nh + off, 4))) {
                __be16 p0, p1;
                memcpy(&p0, t, 2);
                memcpy(&p1, t + 2, 2);
                fl6->uli.ports.sport = reverse ? p1 : p0;
                fl6->uli.ports.dport = reverse ? p0 : p1;
            }
            break;
        case 58:
            if (!only_proto && (t = xfrm_flow_bytes(skb, nh + off, 2))) {
                // Type and code where IPv4 keeps them: the first two bytes.
                u8 *u = reinterpret_cast<u8 *>(&fl6->uli);
                u[0] = t[0];
                u[1] = t[1];
            }
            break;
        case 47:
            if (!only_proto && (t = xfrm_flow_bytes(skb, nh + off, 12))) {
                const u16 flags = (u16)((t[0] << 8) | t[1]);
                if (flags & 0x2000)
                    memcpy(&fl6->uli.gre_key, t + ((flags & 0x8000) ? 8 : 4), 4);
            }
            break;
        default:
            // ESP, AH and IP compression included: the protocol alone.
            fl6->uli.gre_key = 0;
            break;
        }
        fl6->flowi6_proto = nexthdr;
        return;
    }
}

// Fills fl for IPv4 (2) or IPv6 (10) and returns 0 even when the ports were unreadable; only an
// unknown family fails, and fl is then left untouched. With reverse set, source and destination
// are swapped and the receiving interface becomes the output interface, which describes a reply to
// this packet.
int __xfrm_decode_session(skbuff *skb, route_flow *fl, unsigned int family, int reverse)
{
    switch (family) {
    case 2:
        xfrm_flow_from_ipv4(skb, fl, reverse);
        return 0;
    case 10:
        xfrm_flow_from_ipv6(skb, fl, reverse);
        return 0;
    default:
        return -EAFNOSUPPORT;
    }
}

// Returns the socket's policy for dir with a reference the caller must put, or null when the slot
// is empty or the policy doesn't cover the flow. The count may already be zero while RCU keeps the
// memory, so a failed increment reloads the slot.
xfrm_policy *xfrm_sk_policy_find(const sock *sk, int dir, const route_flow *fl, u16 family, u32 if_id)
{
    rcu_read_lock();
    for (;;) {
        xfrm_policy *p = rcu_dereference(sk->sk_policy[dir]);
        if (!p)
            break;
        if (p->family != family || !xfrm_selector_matches(&p->selector, fl, family) ||
            (sk->sk_mark & p->mark.m) != p->mark.v || p->if_id != if_id) {
            p = nullptr;
            break;
        }
        if (refcount_inc_not_zero(&p->refcnt)) {
            rcu_read_unlock();
            return p;
        }
        // Being freed: the slot changes soon.
    }
    rcu_read_unlock();
    return nullptr;
}

// ---------------------------------------------------------------------------
// The input check: the states a packet was decapsulated by against the
// templates of the policy that covers it.

constinit const xfrm_if_callbacks_ops *xfrm_if_callbacks = nullptr;

void xfrm_if_register_cb(const xfrm_if_callbacks_ops *ifcb)
{
    __atomic_store_n(&xfrm_if_callbacks, ifcb, __ATOMIC_RELEASE);
}

void xfrm_if_unregister_cb()
{
    __atomic_store_n(&xfrm_if_callbacks, nullptr, __ATOMIC_RELEASE);
    // After this no reader is still inside decode_session, so the table's owner may go away.
    synchronize_rcu();
}

static bool xfrm_family_addr_any(const xfrm_address *a, unsigned short family)
{
    if (family == 2 || family == 10)
        return xfrm_addr_any(a, family);
    return false;
}

static bool xfrm_family_addr_equal(const xfrm_address *a, const xfrm_address *b, unsigned short family)
{
    if (family == 2 || family == 10)
        return xfrm_addr_equal(a, b, family);
    return false;
}

static bool xfrm_state_meets_tmpl(const xfrm_tmpl *t, const xfrm_state *x, unsigned short family, u32 if_id)
{
    // A kernel-owned state (an IP-in-IP companion) only fills optional slots.
    if (xfrm_state_kern(x))
        return t->optional && (xfrm_family_addr_any(&t->saddr, t->encap_family) ||
                               xfrm_family_addr_equal(&t->saddr, &x->props.saddr, t->encap_family));
    const u8 p = t->id.proto;
    const bool ipsec = p == IPPROTO_ESP_X || p == IPPROTO_AH_X || p == IPPROTO_COMP_X || p == IPSEC_PROTO_ANY;
    // Bit aalgo of the mask must be set: mask 0x8 admits algorithm 3. The bound keeps the shift in
    // range, and protocols outside the IPsec set aren't held to the mask.
    const bool alg_ok = t->allalgs || (x->props.aalgo < 32 && ((t->aalgos >> x->props.aalgo) & 1)) || !ipsec;
    return x->id.proto == p && (!t->id.spi || x->id.spi == t->id.spi) &&
           (!t->reqid || x->props.reqid == t->reqid) && x->props.mode == t->mode && alg_ok &&
           (x->props.mode == XFRM_MODE_TRANSPORT || xfrm_family_addr_any(&t->saddr, family) ||
            xfrm_family_addr_equal(&t->saddr, &x->props.saddr, family)) &&
           (!if_id || x->if_id == if_id);
}

// The next start index once t is met from start on; -1 when a mandatory
// template is unmet, -(2 + i) when state i is the tunnel that stood in
// its way.
static int xfrm_tmpl_step(const xfrm_tmpl *t, const sec_path *sp, int start, unsigned short family, u32 if_id)
{
    int fail = start;
    // An unmet optional template returns start and so consumes no state; an optional transport one
    // isn't even searched for.
    if (t->optional) {
        if (t->mode == XFRM_MODE_TRANSPORT)
            return start;
    } else {
        fail = -1;
    }
    for (int i = start; i < sp->len; i++) {
        const xfrm_state *x = sp->xvec[i];
        if (xfrm_state_meets_tmpl(t, x, family, if_id))
            return i + 1;
        if (x->props.mode == XFRM_MODE_TRANSPORT)
            continue;
        // Verified by the check of an outer layer of the same packet.
        if (i < sp->verified_cnt)
            continue;
        // Example: a mandatory template that starts at 0, passes a transport state and stops at
        // tunnel state 1 returns -3.
        if (fail == -1)
            fail = -2 - i;
        return fail;
    }
    return fail;
}

static void xfrm_secpath_reject(int idx, skbuff *skb, const route_flow *fl)
{
    const sec_path *sp = skb_sec_path(skb);
    if (!sp || idx < 0 || idx >= sp->len)
        return;
    xfrm_state *x = sp->xvec[idx];
    if (x->type && x->type->reject)
        (void)x->type->reject(x, skb, fl);
}

static int xfrm_first_tunnel(const sec_path *sp, int from)
{
    for (int i = from; sp && i < sp->len; i++)
        if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT)
            return i;
    return -1;
}

// Returns 1 to accept and 0 to drop. The flow is matched first against the selectors of the states
// that decapsulated the packet, then against a socket policy or, failing that, the name space's
// policies; last, the states are paired with the policy's templates. Each path after a successful
// policy lookup drops the policy's reference.
int __xfrm_policy_check(sock *sk, int dir, skbuff *skb, unsigned short family)
{
    net_namespace *net = dev_net(skb->dev);
    u32 if_id = 0;
    rcu_read_lock();
    const xfrm_if_callbacks_ops *ifcb = rcu_dereference(xfrm_if_callbacks);
    if (ifcb && ifcb->decode_session) {
        const xfrm_if_record *xi = ifcb->decode_session(skb, family);
        if (xi) {
            net = xi->net;
            if_id = xi->if_id;
        }
    }
    rcu_read_unlock();

    // The low two bits are the direction, higher bits ask for a reversed flow: dir 6 gives reverse
    // 4 and direction 2.
    const int reverse = dir & ~3;
    dir &= 3;
    route_flow fl;
    if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
        return 0;

    sec_path *sp = skb_sec_path(skb);
    for (int i = sp ? sp->len - 1 : -1; i >= 0; i--)
        if (!xfrm_selector_matches(&sp->xvec[i]->sel, &fl, family))
            return 0;

    xfrm_policy *pol = nullptr;
    // A cheap test that spares sockets without a policy the lookup; the pointer itself isn't used,
    // as xfrm_sk_policy_find loads it again under RCU.
    if (sk && __atomic_load_n(&sk->sk_policy[dir], __ATOMIC_RELAXED))
        pol = xfrm_sk_policy_find(sk, dir, &fl, family, if_id);
    if (!pol)
        pol = xfrm_policy_find_by_flow(net, &fl, family, (u8)dir, if_id);
    if (IS_ERR(pol))
        return 0;

    if (!pol) {
        if (xfrm_ns(net)->policy_default[dir] == XFRM_USERPOLICY_BLOCK)
            return 0;
        // A tunnel nothing asked for.
        const int idx = xfrm_first_tunnel(sp, 0);
        if (idx >= 0) {
            xfrm_secpath_reject(idx, skb, &fl);
            return 0;
        }
        return 1;
    }

    pol->curlft.use_time = (u64)ktime_get_real_seconds();
    if (pol->action == XFRM_POLICY_BLOCK || pol->xfrm_nr > XFRM_MAX_DEPTH - 1) {
        xfrm_pol_put(pol);
        return 0;
    }

    // Used when the packet has no secpath, so the loop needs no null test: with len 0 a mandatory
    // template fails and an optional one passes.
    static constinit const sec_path empty = {};
    const sec_path *s = sp ? sp : &empty;
    int k = 0;
    // Templates run from last to first while states run upwards from xvec[0]; k carries the next
    // unused state from one template to the next.
    for (int i = pol->xfrm_nr - 1; i >= 0; i--) {
        k = xfrm_tmpl_step(&pol->xfrm_vec[i], s, k, family, if_id);
        if (k < 0) {
            // -3 becomes index 1, the tunnel that stood in the way; -1 stays -1 and names no
            // state.
            xfrm_secpath_reject(k <= -2 ? -(2 + k) : -1, skb, &fl);
            xfrm_pol_put(pol);
            return 0;
        }
    }
    const int idx = xfrm_first_tunnel(s, k);
    if (idx >= 0) {
        xfrm_secpath_reject(idx, skb, &fl);
        xfrm_pol_put(pol);
        return 0;
    }
    xfrm_pol_put(pol);
    // Lets the check of an inner packet pass over the k states already accounted for.
    if (sp)
        sp->verified_cnt = k;
    return 1;
}

int __xfrm_route_forward(skbuff *skb, unsigned short family)
{
    net_namespace *net = dev_net(skb->dev);
    route_flow fl;
    if (__xfrm_decode_session(skb, &fl, family, 0) < 0)
        return 0;
    if (!skb_dst_force(skb) || !skb_dst(skb))
        return 0;
    // The route's reference goes to the lookup, which releases it on error.
    dst *d = xfrm_lookup_with_ifid(net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE, 0);
    if (IS_ERR(d)) {
        // The failed lookup has already released the route, so the packet must forget the pointer
        // or it would be released twice.
        skb_dst_set(skb, nullptr);
        return 0;
    }
    skb_dst_set(skb, d);
    return 1;
}
