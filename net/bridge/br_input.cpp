// Frames arriving on a bridge port: link-local rules, port state, learning
// and the forwarding decision. Softirq context under RCU; no bridge lock.
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/dev_path.h>
#include <morvu/skbuff.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>

namespace {

// 01-80-C2-00-00-0X. The first byte (or halfword) alone turns away
// unicast frames; a frame's address sits on an even byte, read in halfwords.
bool is_link_local(const u8 *dest)
{
    if (!(reinterpret_cast<uintptr_t>(dest) & 1)) {
        const auto *h = reinterpret_cast<const mem_half_alias *>(dest);
        // ORing the leftovers tests both halfwords at once. For 01-80-C2-00-00-0E, 0x000e & 0xfff0
        // is 0 and the address matches; an ending of 00-10 leaves 0x0010 and does not.
        return h[0] == cpu_to_be16(0x0180) && !((h[1] ^ cpu_to_be16(0xc200)) | (h[2] & cpu_to_be16(0xfff0)));
    }
    return dest[0] == 0x01 && !((dest[1] ^ 0x80) | (dest[2] ^ 0xc2) | dest[3] | dest[4] | (dest[5] & 0xf0));
}

// The same halfword reading for an all-zero source and the broadcast address.
bool is_zero_address(const u8 *a)
{
    if (!(reinterpret_cast<uintptr_t>(a) & 1)) {
        const auto *h = reinterpret_cast<const mem_half_alias *>(a);
        return !(h[0] | h[1] | h[2]);
    }
    return is_zero_ether_addr(a);
}

bool is_broadcast_address(const u8 *a)
{
    if (!(reinterpret_cast<uintptr_t>(a) & 1)) {
        const auto *h = reinterpret_cast<const mem_half_alias *>(a);
        // The AND of the three halfwords keeps all its bits only if each one is 0xffff.
        return (u16)(h[0] & h[1] & h[2]) == 0xffff;
    }
    return is_broadcast_ether_addr(a);
}

// Learns the source of a frame that goes to the port's own stack. The VLAN test comes last in the
// condition and fills in vid for the learn call.
void learn_link_local(bridge_port *p, skbuff *skb)
{
    bridge_priv *br = p->br;
    u16 vid = 0;
    if (br_port_has(p, BR_LEARNING) && (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) &&
        !br_opt_get(br, BROPT_NO_LL_LEARN) && br_vlan_learn_allowed(br, nbp_vlan_group(p), skb, &vid))
        br_fdb_learn(br, p, eth_hdr(skb)->h_source, vid, 0);
}

// No bridge hook is ever registered: each hook point goes straight on.
int pass_to_port_stack(bridge_port *p, skbuff *skb)
{
    if (p->state != BR_STATE_DISABLED)
        learn_link_local(p, skb);
    return RX_HANDLER_PASS;
}

// RX_HANDLER_PASS leaves the frame with the caller; RX_HANDLER_CONSUMED means it was freed or
// handed on here. States without a case of their own, such as blocking, drop it.
int port_state_step(bridge_port *p, skbuff *skb)
{
    bridge_priv *br = p->br;
    const u8 *dest = eth_hdr(skb)->h_dest;
    switch (p->state) {
    case BR_STATE_DISABLED:
        // The port's address can differ from the bridge's, so the driver may have marked this
        // frame as meant for another host, and the IP layer drops such frames.
        if (ether_addr_equal(br->dev->dev_addr, dest))
            skb->pkttype = PACKET_HOST;
        return pass_to_port_stack(p, skb);
    case BR_STATE_LEARNING:
    case BR_STATE_FORWARDING:
        if (ether_addr_equal(br->dev->dev_addr, dest))
            skb->pkttype = PACKET_HOST;
        br_handle_frame_finish(dev_net(skb->dev), nullptr, skb);
        return RX_HANDLER_CONSUMED;
    default:
        kfree_skb(skb);
        return RX_HANDLER_CONSUMED;
    }
}

} // namespace

// Takes over the skb on every path, and the return value of 0 carries no verdict. The order
// matters: the VLAN check settles vid, which learning, snooping and lookup then use.
__fast_path int br_handle_frame_finish(net_namespace *, void *, skbuff *skb)
{
    bridge_port *p = br_port_get_rcu(skb->dev);
    if (!p || p->state == BR_STATE_DISABLED) {
        kfree_skb(skb);
        return 0;
    }
    bridge_priv *br = p->br;
    u8 state = p->state;
    u16 vid = 0;
    bridge_vlan_group *vg = nbp_vlan_group(p);
    if (br_port_has(p, BR_VLAN_TUNNEL))
        (void)br_vlan_tunnel_ingress(skb, p, vg);
    // Gets the skb and a copy of the port state by address and may change both, so the Ethernet
    // header is read only afterwards and later tests use state, not p->state.
    if (!br_vlan_ingress_check(br, p, vg, &skb, &vid, &state))
        return 0;
    const ethhdr *eh = eth_hdr(skb);
    bridge_fdb_entry *src = nullptr;
    if (br_port_has(p, BR_LEARNING))
        src = br_fdb_learn_entry(br, p, eh->h_source, vid, 0);

    // A promiscuous bridge device also gets frames that are forwarded elsewhere.
    bool local = br->dev->flags & IFF_PROMISC;
    br_pkt_type type = BR_PKT_UNICAST;
    if (is_multicast_ether_addr(eh->h_dest)) {
        if (is_broadcast_address(eh->h_dest)) {
            type = BR_PKT_BROADCAST;
            local = true;
        } else {
            type = BR_PKT_MULTICAST;
            if (br_mcast_snoop_frame(br, p, skb, vid)) {
                kfree_skb(skb);
                return 0;
            }
        }
    }
    // A learning port may record sources but not forward, so the drop comes after learning and
    // snooping.
    if (state == BR_STATE_LEARNING) {
        kfree_skb(skb);
        return 0;
    }
    bridge_skb_cb *cb = BR_INPUT_SKB_CB(skb);
    cb->brdev = br->dev;
    cb->src_port_isolated = br_port_has(p, BR_ISOLATED);
    br_neigh_frame(skb, br, vid, p);
    eh = eth_hdr(skb); // pulling the ARP or ND header may have moved it

    bridge_fdb_entry *dst = nullptr;
    br_mdb_group *mdst = nullptr;
    if (type == BR_PKT_MULTICAST) {
        mdst = br_mdb_lookup_frame(br, skb, vid);
        // Without a querier, memberships are not refreshed and the group table cannot be relied
        // on, so the frame is flooded instead.
        if ((mdst || cb->mrouters_only) && br_mcast_querier_exists(br, be16_to_cpu(skb->protocol))) {
            if ((mdst && mdst->host_joined) || br_mcast_is_router(br)) {
                local = true;
                __atomic_fetch_add(&br->dev->stats.multicast, 1, __ATOMIC_RELAXED);
            }
            // No flow mark to clear: the receive handler never probes a
            // group frame, so its control block still holds none.
            br_mdb_flood(mdst, skb, local, false);
            if (local)
                br_deliver_local(skb);
            return 0;
        }
        // No querier or nothing learnt: the frame floods and goes up.
        local = true;
        __atomic_fetch_add(&br->dev->stats.multicast, 1, __ATOMIC_RELAXED);
    } else if (type == BR_PKT_UNICAST) {
        dst = br_fdb_lookup(br, eh->h_dest, vid);
    }

    if (dst) {
        if (fdb_test(dst, BR_FDB_LOCAL)) {
            br_deliver_local(skb);
            return 0;
        }
        unsigned long now = jiffies;
        // Writing only on a change keeps the cache line shared between CPUs while many frames hit
        // one entry within a jiffy.
        if (dst->used != now)
            dst->used = now;
        const bridge_port *to = rcu_dereference(dst->dst);
        if (cb->offload) {
            cb->input_port = p;
            cb->fdb_src = src;
            cb->fdb_dst = dst;
            // The mark holds only while br_forward runs. It is cleared right after, because the
            // skb may be gone by then.
            br_fdb_carried_skb = skb;
            br_forward(to, skb, local, false);
            br_fdb_carried_skb = nullptr;
        } else {
            br_forward(to, skb, local, false);
        }
    } else {
        // A flooded frame has no single destination to remember as a flow.
        cb->offload = 0;
        br_flood_frame(br, skb, type, local, false);
    }
    // The forward and flood calls were given the same local value. If it is false they have taken
    // over the skb, and it must not be touched here.
    if (local)
        br_deliver_local(skb);
    return 0;
}

// Finds the bridge through the control block, so brdev must be set before the call. Frames are
// counted before the VLAN check, so refused ones are included.
void br_deliver_local(skbuff *skb)
{
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(BR_INPUT_SKB_CB(skb)->brdev));
    net_device *brdev = br->dev;
    pcpu_br_stats *st = br->stats;
    if (st) {
        st->rx_packets++;
        st->rx_bytes += skb->len;
    }
    bridge_vlan_group *vg = br_vlan_group(br);
    if (!(brdev->flags & IFF_PROMISC) && !br_vlan_egress_allowed(vg, skb)) {
        kfree_skb(skb);
        return;
    }
    skb->dev = brdev;
    // The tagging step may return a different skb, or null when there is nothing left to deliver.
    skb = br_vlan_egress_tag(br, nullptr, vg, skb);
    if (!skb)
        return;
    netif_receive_skb(skb);
}

int br_rx_handler(skbuff **pskb)
{
    skbuff *skb = *pskb;
    if (skb->pkttype == PACKET_LOOPBACK)
        return RX_HANDLER_PASS;
    const u8 *src = eth_hdr(skb)->h_source;
    // No station sends from a group or all-zero address, and learning one would spoil the
    // forwarding table.
    if (is_multicast_ether_addr(src) || is_zero_address(src)) {
        kfree_skb(skb);
        return RX_HANDLER_CONSUMED;
    }
    // The control block is about to be written, which must not show through to other holders of
    // the skb. *pskb has to follow the clone, as the caller continues with it after
    // RX_HANDLER_PASS.
    if (skb_shared(skb)) {
        skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return RX_HANDLER_CONSUMED;
        skb = nskb;
        *pskb = skb;
    }
    // Assigned as a record, so it is cleared a word at a time.
    *BR_INPUT_SKB_CB(skb) = bridge_skb_cb{};
    bridge_port *p = br_port_get_rcu(skb->dev);
    const u8 *dest = eth_hdr(skb)->h_dest;
    // A group frame has no flow: no probe for it.
    if (!is_multicast_ether_addr(dest) && br_offload_rx_fast(p, skb))
        return RX_HANDLER_CONSUMED;
    bridge_priv *br = p->br;

    if (is_link_local(dest)) {
        // The bridge-wide group_fwd_mask is left out here and added only in the cases that honour
        // it, so it has no say over 0x00. Bit n stands for the address ending in n: a mask of
        // 0x4000 has bit 14 set and lets 0x0e be forwarded.
        u16 fwd_mask = p->group_fwd_mask | br->required_fwd_mask;
        u8 x = dest[5];
        switch (x) {
        case 0x01: // MAC control: pause frames stop here
            kfree_skb(skb);
            return RX_HANDLER_CONSUMED;
        case 0x0e:
            if ((fwd_mask | br->group_fwd_mask) & (1u << x))
                break;
            learn_link_local(p, skb);
            return RX_HANDLER_PASS;
        case 0x00:
            if (br_port_has(p, BR_BPDU_FILTER)) {
                kfree_skb(skb);
                return RX_HANDLER_CONSUMED;
            }
            // Without spanning tree here, BPDUs are forwarded like other group frames, so that
            // bridges on either side can still see each other's.
            if (br->stp_state == BR_NO_STP || (fwd_mask & 1u))
                break;
            learn_link_local(p, skb);
            return RX_HANDLER_PASS;
        default:
            if ((fwd_mask | br->group_fwd_mask) & (1u << x))
                break;
            return pass_to_port_stack(p, skb);
        }
    }
    return port_state_step(p, skb);
}

rx_handler_func_t br_rx_handler_get() { return br_rx_handler; }
