// Sending a frame the bridge has decided on: to one port, or flooded to
// every eligible port. The buffer itself goes to the last recipient, so a
// unicast forward never copies. Softirq or process context under RCU.
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <net/netpoll.h>
#include <morvu/skbuff.h>

namespace {

// The send of br_dev_queue_push_xmit, in line in each forward.
[[gnu::always_inline]] inline void push_xmit(skbuff *skb)
{
    // Only a frame whose probe missed may learn a flow.
    if (BR_INPUT_SKB_CB(skb)->offload)
        br_offload_learn_output(skb);
    // Per port and per copy: the push runs in line, too little headroom
    // in the general call, which reports it.
    if (likely(skb_headroom(skb) >= ETH_HLEN))
        __skb_push(skb, ETH_HLEN);
    else
        skb_push(skb, ETH_HLEN);
    if (!is_skb_forwardable(skb->dev, skb)) {
        kfree_skb(skb);
        return;
    }
    (void)dev_queue_xmit(skb);
}

// With v, the output VLAN entry a filtered frame's check found is kept
// for the send (*v stays as it was for an unfiltered one). An unfiltered
// frame goes out on any port without a call.
[[gnu::always_inline]] inline bool egress_allowed(const bridge_port *p, const skbuff *skb, bridge_vlan **v)
{
    if (!BR_INPUT_SKB_CB(const_cast<skbuff *>(skb))->vlan_filtered)
        return true;
    if (!v)
        return br_vlan_egress_allowed(nbp_vlan_group(p), skb);
    *v = br_vlan_egress_entry(nbp_vlan_group(p), skb);
    return *v;
}

[[gnu::always_inline]] inline bool should_deliver(const bridge_port *p, const skbuff *skb, bridge_vlan **v = nullptr)
{
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(const_cast<skbuff *>(skb));
    return (br_port_has(p, BR_HAIRPIN_MODE) || skb->dev != p->dev) && p->state == BR_STATE_FORWARDING &&
           egress_allowed(p, skb, v) && !(cb->src_port_isolated && br_port_has(p, BR_ISOLATED));
}

// v: the entry should_deliver found for this frame on this port, if kept.
[[gnu::always_inline]] inline void send_to_port(const bridge_port *to, skbuff *skb, bool local_orig,
                                                bridge_vlan *v = nullptr)
{
    // An unfiltered frame keeps its tag as it is: no call. Without VLAN
    // statistics and tunnel the tagging of br_vlan_egress_tag_entry is its
    // untagged-egress step alone, in line.
    if (v) {
        if (likely(!br_opt_get(to->br, BROPT_VLAN_STATS_ENABLED) && !br_port_has(to, BR_VLAN_TUNNEL))) {
            if (v->flags & BRIDGE_VLAN_INFO_UNTAGGED)
                __vlan_hwaccel_clear_tag(skb);
        } else {
            skb = br_vlan_egress_tag_entry(to->br, to, v, skb);
        }
    } else if (BR_INPUT_SKB_CB(skb)->vlan_filtered)
        skb = br_vlan_egress_tag(to->br, to, nbp_vlan_group(to), skb);
    if (!skb)
        return;
    skb->dev = to->dev;
    if (!local_orig) {
        if (skb->ip_summed == ip_summed_complete)
            skb->ip_summed = ip_summed_none;
    } else if (unlikely(netpoll_tx_running(to->br->dev))) {
        // The port's own client sends it: no queues with interrupts masked.
        skb_push(skb, ETH_HLEN);
        if (!is_skb_forwardable(skb->dev, skb))
            kfree_skb(skb);
        else
            (void)netpoll_send_skb(static_cast<netpoll *>(to->np), skb);
        return;
    }
    // br_forward_finish, no hook being registered.
    skb->tstamp = 0;
    push_xmit(skb);
}

// The same out of line, for a broadcast flood's last port.
noinline void forward_to_port(const bridge_port *to, skbuff *skb, bool local_orig)
{
    send_to_port(to, skb, local_orig);
}

[[gnu::always_inline]] inline int deliver_clone(const bridge_port *to, skbuff *skb, bool local_orig)
{
    skbuff *c = skb_clone(skb, GFP_ATOMIC);
    if (!c) {
        net_device *brdev = BR_INPUT_SKB_CB(skb)->brdev;
        if (brdev)
            __atomic_fetch_add(&brdev->stats.tx_dropped, 1, __ATOMIC_RELAXED);
        return -ENOMEM;
    }
    send_to_port(to, c, local_orig);
    return 0;
}

// Sends to prev (when there is one) and makes p the next candidate. In
// line in a group's walk.
[[gnu::always_inline]] inline const bridge_port *deliver_step(const bridge_port *prev, const bridge_port *p,
                                                             skbuff *skb, bool local_orig, int *err)
{
    if (!should_deliver(p, skb))
        return prev;
    if (prev) {
        *err = deliver_clone(prev, skb, local_orig);
        if (*err)
            return prev;
    }
    br_mcast_count_message(p->br, p, skb, BR_INPUT_SKB_CB(skb)->igmp, 1);
    return p;
}

// Out of line for a broadcast flood's walk.
noinline const bridge_port *maybe_deliver(const bridge_port *prev, const bridge_port *p, skbuff *skb, bool local_orig,
                                          int *err)
{
    return deliver_step(prev, p, skb, local_orig, err);
}

// Each host behind the port gets its own copy addressed to it.
void deliver_unicast_copy(const bridge_port *p, const br_mdb_member *pg, skbuff *skb, bool local_orig)
{
    const u8 *src = eth_hdr(skb)->h_source;
    if (!should_deliver(p, skb) || (skb->dev == p->dev && ether_addr_equal(src, pg->eth_addr)))
        return;
    skbuff *c = skb_copy(skb, GFP_ATOMIC);
    if (!c) {
        net_device *brdev = BR_INPUT_SKB_CB(skb)->brdev;
        if (brdev)
            __atomic_fetch_add(&brdev->stats.tx_dropped, 1, __ATOMIC_RELAXED);
        return;
    }
    if (!is_broadcast_ether_addr(pg->eth_addr))
        memcpy(eth_hdr(c)->h_dest, pg->eth_addr, ETH_ALEN);
    forward_to_port(p, c, local_orig);
}

// A member that is sent its own unicast copies, is in include mode or is
// blocked: the rare kinds, decided out of the group's walk.
[[gnu::always_inline]] inline bool member_is_special(const br_mdb_member *pg)
{
    return br_port_has(pg->mk.port, BR_MULTICAST_TO_UNICAST) || pg->filter_mode == BR_MCAST_INCLUDE ||
           (pg->flags & MDB_PG_BLOCKED);
}

// Whether such a member still takes the walk's copy. *no_include caches
// whether a (*, G) group skips its include-mode members (-1: not asked).
noinline bool special_member_step(const br_mdb_group *mdst, const bridge_priv *br, const br_mdb_member *pg,
                                  skbuff *skb, bool local_orig, int *no_include)
{
    if (br_port_has(pg->mk.port, BR_MULTICAST_TO_UNICAST)) {
        deliver_unicast_copy(pg->mk.port, pg, skb, local_orig);
        return false;
    }
    if (pg->filter_mode == BR_MCAST_INCLUDE) {
        if (*no_include < 0)
            *no_include = br_group_key_is_star(&mdst->key) && br_mcast_sf_enabled(br, be16_to_cpu(mdst->key.proto));
        if (*no_include)
            return false;
    }
    return !(pg->flags & MDB_PG_BLOCKED);
}

} // namespace

void br_forward(const bridge_port *to, skbuff *skb, bool local_rcv, bool local_orig)
{
    if (to) {
        if (!netif_carrier_ok(to->dev)) {
            const bridge_port *backup = rcu_dereference(to->backup_port);
            if (backup)
                to = backup;
        }
        bridge_vlan *v = nullptr;
        if (should_deliver(to, skb, &v)) {
            if (local_rcv)
                (void)deliver_clone(to, skb, local_orig);
            else
                send_to_port(to, skb, local_orig, v);
            return;
        }
    }
    if (!local_rcv)
        kfree_skb(skb);
}

void br_flood_frame(bridge_priv *br, skbuff *skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig)
{
    const bridge_port *prev = nullptr;
    const bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        switch (pkt_type) {
        case BR_PKT_UNICAST:
            if (!br_port_has(p, BR_FLOOD))
                continue;
            break;
        case BR_PKT_MULTICAST:
            if (!br_port_has(p, BR_MCAST_FLOOD) && skb->dev != br->dev)
                continue;
            if (br_port_has(p, BR_BPDU_FILTER) && ether_addr_equal(eth_hdr(skb)->h_dest, br->group_addr))
                continue;
            break;
        case BR_PKT_BROADCAST:
            if (!br_port_has(p, BR_BCAST_FLOOD) && skb->dev != br->dev)
                continue;
            break;
        }
        if (br_port_has(p, BR_PROXYARP))
            continue;
        if (br_port_has(p, BR_PROXYARP_WIFI | BR_NEIGH_SUPPRESS) && cb->proxyarp_replied)
            continue;
        int err = 0;
        prev = maybe_deliver(prev, p, skb, local_orig, &err);
        if (err) {
            if (!local_rcv)
                kfree_skb(skb);
            return;
        }
    }
    if (!prev) {
        if (!local_rcv)
            kfree_skb(skb);
        return;
    }
    if (local_rcv)
        (void)deliver_clone(prev, skb, local_orig);
    else
        forward_to_port(prev, skb, local_orig);
}

// Its error is a local whose address is taken, with no array: no guard.
__unguarded void br_mdb_flood(br_mdb_group *mdst, skbuff *skb, bool local_rcv, bool local_orig)
{
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(BR_INPUT_SKB_CB(skb)->brdev));
    const bridge_port *prev = nullptr;
    const br_mdb_member *pg = mdst ? rcu_dereference(mdst->members) : nullptr;
    list_head *rp = br->mc.router_ports.next;
    // Whether a (*, G) group skips its include-mode members: asked only
    // when such a member comes up, and then once.
    int no_include = -1;
    while (pg || rp != &br->mc.router_ports) {
        const bridge_port *rport =
            rp != &br->mc.router_ports ? container_of(rp, bridge_port, mc.router_node) : nullptr;
        const bridge_port *port;
        const bool take_member = pg && (!rport || (unsigned long)pg->mk.port >= (unsigned long)rport);
        port = take_member ? pg->mk.port : rport;
        bool via_prev = true;
        if (take_member && unlikely(member_is_special(pg)))
            via_prev = special_member_step(mdst, br, pg, skb, local_orig, &no_include);
        if (via_prev) {
            int err = 0;
            prev = deliver_step(prev, port, skb, local_orig, &err);
            if (err) {
                if (!local_rcv)
                    kfree_skb(skb);
                return;
            }
        }
        if (take_member) {
            if (rport == port)
                rp = rp->next;
            pg = rcu_dereference(pg->next);
        } else {
            rp = rp->next;
        }
    }
    if (!prev) {
        if (!local_rcv)
            kfree_skb(skb);
        return;
    }
    if (local_rcv)
        (void)deliver_clone(prev, skb, local_orig);
    else
        send_to_port(prev, skb, local_orig);
}

int br_forward_finish(net_namespace *net, void *sk, skbuff *skb)
{
    skb->tstamp = 0;
    return br_dev_queue_push_xmit(net, sk, skb);
}

int br_dev_queue_push_xmit(net_namespace *, void *, skbuff *skb)
{
    push_xmit(skb);
    return 0;
}
