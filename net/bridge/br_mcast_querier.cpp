// The bridge as querier and the multicast router ports: querier election
// from the general queries heard, own general queries at start-up and
// then periodically, group and source queries with retransmission, and
// the ports behind which multicast routers sit.
#include <net/br_private.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/mld_snoop.h>
#include <net/inetdevice.h>
#include <net/ipv6_mcast.h>
#include <morvu/bug.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

u32 lmqt(const bridge_priv *br) { return br->mc.last_member_interval * br->mc.last_member_count; }

bool port_stream_runs(const bridge_port *p) { return p->state != BR_STATE_DISABLED && p->state != BR_STATE_BLOCKING; }

void router_port_link(bridge_priv *br, bridge_port *p)
{
    if (!list_empty(&p->mc.router_node))
        return;
    list_head *before = &br->mc.router_ports;
    for (list_head *pos = br->mc.router_ports.next; pos != &br->mc.router_ports; pos = pos->next) {
        if ((unsigned long)container_of(pos, bridge_port, mc.router_node) < (unsigned long)p) {
            before = pos;
            break;
        }
    }
    list_add_tail(&p->mc.router_node, before);
    br_mdb_router_announce(br, p, RTM_NEWMDB);
}

void general_query_send(bridge_priv *br, bridge_port *p, br_own_query *q)
{
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED) ||
        !br_opt_get(br, BROPT_MULTICAST_QUERIER))
        return;
    const bool v4 = q == &br->mc.own_query4 || (p && q == &p->mc.own_query4);
    if (timer_pending(v4 ? &br->mc.other_querier4.timer : &br->mc.other_querier6.timer))
        return;
    br_group_key group;
    memset(&group, 0, sizeof(group));
    group.proto = cpu_to_be16(v4 ? BR_MC_ETH_P_IP : BR_MC_ETH_P_IPV6);
    br_mcast_query_send(br, p, nullptr, nullptr, &group, false, 0, nullptr);
    const u32 delay =
        q->startup_sent < br->mc.startup_query_count ? br->mc.startup_query_interval : br->mc.query_interval;
    (void)mod_timer(&q->timer, jiffies + delay);
}

void bridge_query_expired(bridge_priv *br, br_own_query *q, br_querier_info *qi)
{
    spin_lock(&br->mc.lock);
    if (q->startup_sent < br->mc.startup_query_count)
        q->startup_sent++;
    WRITE_ONCE(qi->port, nullptr);
    general_query_send(br, nullptr, q);
    spin_unlock(&br->mc.lock);
}

void own_query4_expired(wheel_timer *t)
{
    bridge_priv *br = container_of(t, bridge_priv, mc.own_query4.timer);
    bridge_query_expired(br, &br->mc.own_query4, &br->mc.querier4);
}

void own_query6_expired(wheel_timer *t)
{
    bridge_priv *br = container_of(t, bridge_priv, mc.own_query6.timer);
    bridge_query_expired(br, &br->mc.own_query6, &br->mc.querier6);
}

void port_query_expired(bridge_port *p, br_own_query *q)
{
    bridge_priv *br = p->br;
    spin_lock(&br->mc.lock);
    if (port_stream_runs(p)) {
        if (q->startup_sent < br->mc.startup_query_count)
            q->startup_sent++;
        general_query_send(br, p, q);
    }
    spin_unlock(&br->mc.lock);
}

void port_own_query4_expired(wheel_timer *t)
{
    bridge_port *p = container_of(t, bridge_port, mc.own_query4.timer);
    port_query_expired(p, &p->mc.own_query4);
}

void port_own_query6_expired(wheel_timer *t)
{
    bridge_port *p = container_of(t, bridge_port, mc.own_query6.timer);
    port_query_expired(p, &p->mc.own_query6);
}

void querier_restart(bridge_priv *br, br_own_query *q, bool v4)
{
    q->startup_sent = 0;
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED))
        (void)mod_timer(&q->timer, jiffies);
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (!port_stream_runs(p))
            continue;
        br_own_query *pq = v4 ? &p->mc.own_query4 : &p->mc.own_query6;
        pq->startup_sent = 0;
        (void)mod_timer(&pq->timer, jiffies);
    }
}

void other_querier_expired(bridge_priv *br, bool v4)
{
    spin_lock(&br->mc.lock);
    if (netif_running(br->dev) && br_opt_get(br, BROPT_MULTICAST_ENABLED))
        querier_restart(br, v4 ? &br->mc.own_query4 : &br->mc.own_query6, v4);
    spin_unlock(&br->mc.lock);
}

void other_querier4_expired(wheel_timer *t)
{
    other_querier_expired(container_of(t, bridge_priv, mc.other_querier4.timer), true);
}

void other_querier6_expired(wheel_timer *t)
{
    other_querier_expired(container_of(t, bridge_priv, mc.other_querier6.timer), false);
}

void port_router_expired(wheel_timer *t)
{
    bridge_port *p = container_of(t, bridge_port, mc.router_timer);
    bridge_priv *br = p->br;
    spin_lock(&br->mc.lock);
    if (p->mc.router != 0 && p->mc.router != 2 && !timer_pending(t))
        br_mcast_router_port_unlink(br, p);
    spin_unlock(&br->mc.lock);
}

bool other_active(bridge_priv *br, u16 proto)
{
    return timer_pending(proto == BR_MC_ETH_P_IP ? &br->mc.other_querier4.timer : &br->mc.other_querier6.timer);
}

u32 mldv2_mrc(u16 code)
{
    if (code < 32768)
        return code;
    return (u32)((code & 0x0fff) | 0x1000) << (((code >> 12) & 7) + 3);
}

u32 ms_to_jiffies_up(u32 ms) { return (ms + 1000 / BR_HZ - 1) / (1000 / BR_HZ); }

// A winning general query records its sender and refreshes the router.
void querier_elect(bridge_priv *br, bridge_port *p, const u8 *saddr, unsigned int alen, u32 max_delay)
{
    const bool v4 = alen == 4;
    br_other_querier *oq = v4 ? &br->mc.other_querier4 : &br->mc.other_querier6;
    br_own_query *own = v4 ? &br->mc.own_query4 : &br->mc.own_query6;
    br_querier_info *qi = v4 ? &br->mc.querier4 : &br->mc.querier6;
    bool wins;
    if (v4) {
        __be32 s, r;
        memcpy(&s, saddr, 4);
        memcpy(&r, qi->addr, 4);
        wins = (!timer_pending(&own->timer) && !timer_pending(&oq->timer)) || !r ||
               be32_to_cpu(s) <= be32_to_cpu(r);
    } else {
        wins = (!timer_pending(&own->timer) && !timer_pending(&oq->timer)) || memcmp(saddr, qi->addr, 16) <= 0;
    }
    if (!wins)
        return;
    memset(qi->addr, 0, sizeof(qi->addr));
    memcpy(qi->addr, saddr, alen);
    WRITE_ONCE(qi->port, p);
    if (!timer_pending(&oq->timer))
        oq->delay_time = jiffies + max_delay;
    (void)mod_timer(&oq->timer, jiffies + br->mc.querier_interval);
    br_mcast_router_refresh(br, p);
}

void group_query_heard(bridge_priv *br, const br_group_key *key, u32 max_delay)
{
    br_mdb_group *mp = br_mdb_lookup(br, key);
    if (!mp)
        return;
    const u32 when = jiffies + max_delay * br->mc.last_member_count;
    if (mp->host_joined)
        br_mcast_timer_lower(&mp->timer, when);
    const bool compat = !br_mcast_sf_enabled(br, be16_to_cpu(key->proto));
    for (br_mdb_member *pg = mp->members; pg; pg = pg->next) {
        if (timer_pending(&pg->timer)) {
            if (time_after(pg->timer.expires, when))
                (void)mod_timer(&pg->timer, when);
        } else if (compat || pg->filter_mode == BR_MCAST_EXCLUDE) {
            (void)mod_timer(&pg->timer, when);
        }
    }
}

} // namespace

void br_mcast_querier_setup(bridge_priv *br)
{
    timer_setup(&br->mc.other_querier4.timer, other_querier4_expired, 0);
    timer_setup(&br->mc.other_querier6.timer, other_querier6_expired, 0);
    timer_setup(&br->mc.own_query4.timer, own_query4_expired, 0);
    timer_setup(&br->mc.own_query6.timer, own_query6_expired, 0);
}

void br_mcast_port_querier_setup(bridge_port *p)
{
    timer_setup(&p->mc.router_timer, port_router_expired, 0);
    timer_setup(&p->mc.own_query4.timer, port_own_query4_expired, 0);
    timer_setup(&p->mc.own_query6.timer, port_own_query6_expired, 0);
}

void br_mcast_router_refresh(bridge_priv *br, bridge_port *p)
{
    if (!p) {
        if (br->mc.router == 1)
            (void)mod_timer(&br->mc.router_timer, jiffies + br->mc.querier_interval);
        return;
    }
    if (p->mc.router == 0 || p->mc.router == 2)
        return;
    router_port_link(br, p);
    (void)mod_timer(&p->mc.router_timer, jiffies + br->mc.querier_interval);
}

void br_mcast_router_port_unlink(bridge_priv *br, bridge_port *p)
{
    if (list_empty(&p->mc.router_node))
        return;
    list_del_init(&p->mc.router_node);
    br_mdb_router_announce(br, p, RTM_DELMDB);
    if (p->mc.router == 3)
        p->mc.router = 1;
}

int br_mcast_query_rcv(bridge_priv *br, bridge_port *p, skbuff *skb, u16 vid)
{
    int err = 0;
    spin_lock(&br->mc.lock);
    if (!netif_running(br->dev) || (p && p->state == BR_STATE_DISABLED))
        goto out;
    if (skb->protocol == cpu_to_be16(BR_MC_ETH_P_IP)) {
        const iphdr *iph = ip_hdr(skb);
        const unsigned int len = be16_to_cpu(iph->tot_len) - ip_hdrlen(skb);
        const u8 *q = skb_transport_header(skb);
        __be32 group;
        memcpy(&group, q + 4, 4);
        u32 max_delay;
        if (len == 8) {
            max_delay = q[1] * (BR_HZ / 10);
            if (!q[1]) {
                max_delay = 10 * BR_HZ;
                group = 0;
            }
        } else if (len >= 12) {
            u16 nsrcs;
            memcpy(&nsrcs, q + 10, 2);
            if (nsrcs || (br->mc.igmp_version == 3 && group && (q[8] & 0x08)))
                goto out;
            max_delay = q[1] ? igmpv3_time_code(q[1]) * (BR_HZ / 10) : 1;
        } else {
            goto out;
        }
        if (!group) {
            querier_elect(br, p, reinterpret_cast<const u8 *>(&iph->saddr), 4, max_delay);
        } else {
            br_group_key key;
            memset(&key, 0, sizeof(key));
            key.proto = cpu_to_be16(BR_MC_ETH_P_IP);
            memcpy(key.dst, &group, 4);
            key.vid = vid;
            group_query_heard(br, &key, max_delay);
        }
    } else {
        const ipv6hdr *ip6h = ipv6_hdr(skb);
        const unsigned int len = be16_to_cpu(ip6h->payload_len) + (unsigned int)sizeof(ipv6hdr) -
                                 (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
        const unsigned int toff = (unsigned int)skb_transport_offset(skb);
        u32 max_delay;
        const u8 *q;
        if (len == MLD_V1_LEN) {
            if (!skb_may_pull(skb, toff + MLD_V1_LEN)) {
                err = -EINVAL;
                goto out;
            }
            q = skb_transport_header(skb);
            max_delay = ms_to_jiffies_up((u32)q[4] << 8 | q[5]);
            if (!max_delay)
                goto out;
        } else {
            if (!skb_may_pull(skb, toff + MLD_V2_QUERY_LEN)) {
                err = -EINVAL;
                goto out;
            }
            q = skb_transport_header(skb);
            if (q[26] || q[27])
                goto out;
            in6_addr g;
            memcpy(&g, q + 8, 16);
            if (br->mc.mld_version == 2 && !ipv6_addr_any(&g) && (q[24] & 0x08))
                goto out;
            max_delay = ms_to_jiffies_up(mldv2_mrc((u16)((u32)q[4] << 8 | q[5])));
            if (!max_delay)
                max_delay = 1;
        }
        in6_addr g;
        memcpy(&g, q + 8, 16);
        ip6h = ipv6_hdr(skb);
        if (ipv6_addr_any(&g)) {
            querier_elect(br, p, ip6h->saddr.s6_addr, 16, max_delay);
        } else {
            br_group_key key;
            memset(&key, 0, sizeof(key));
            key.proto = cpu_to_be16(BR_MC_ETH_P_IPV6);
            memcpy(key.dst, &g, 16);
            key.vid = vid;
            group_query_heard(br, &key, max_delay);
        }
    }
out:
    spin_unlock(&br->mc.lock);
    return err;
}

void br_mcast_bridge_open(bridge_priv *br)
{
    br_mcast_lock_bh(br);
    const bool on = br_opt_get(br, BROPT_MULTICAST_ENABLED);
    br->mc.own_query4.startup_sent = 0;
    br->mc.own_query6.startup_sent = 0;
    if (on) {
        (void)mod_timer(&br->mc.own_query4.timer, jiffies);
        (void)mod_timer(&br->mc.own_query6.timer, jiffies);
    }
    br_mcast_unlock_bh(br);
}

void br_mcast_bridge_stop(bridge_priv *br)
{
    (void)timer_delete_sync(&br->mc.router_timer);
    (void)timer_delete_sync(&br->mc.other_querier4.timer);
    (void)timer_delete_sync(&br->mc.own_query4.timer);
    (void)timer_delete_sync(&br->mc.other_querier6.timer);
    (void)timer_delete_sync(&br->mc.own_query6.timer);
}

namespace {
constexpr __be32 all_snoopers4() { return cpu_to_be32(0xe000006au); } // 224.0.0.106
constexpr in6_addr all_snoopers6 = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x6a}};
} // namespace

// rtnl_lock held. Multicast routers announce themselves to these groups.
void br_mcast_snoopers_join(bridge_priv *br)
{
    if (in_device *in_dev = __in_dev_get_rtnl(br->dev))
        __ip_mc_inc_group(in_dev, all_snoopers4(), GFP_ATOMIC);
    (void)ipv6_dev_mc_inc(br->dev, &all_snoopers6);
}

void br_mcast_snoopers_leave(bridge_priv *br)
{
    in_device *in_dev = __in_dev_get_rtnl(br->dev);
    if (!WARN_ON(!in_dev))
        __ip_mc_dec_group(in_dev, all_snoopers4(), GFP_ATOMIC);
    (void)ipv6_dev_mc_dec(br->dev, &all_snoopers6);
}

void br_mcast_port_activate(bridge_port *p)
{
    bridge_priv *br = p->br;
    spin_lock(&br->mc.lock);
    if (br_opt_get(br, BROPT_MULTICAST_ENABLED) && netif_running(br->dev)) {
        p->mc.own_query4.startup_sent = 0;
        (void)mod_timer(&p->mc.own_query4.timer, jiffies);
        p->mc.own_query6.startup_sent = 0;
        (void)mod_timer(&p->mc.own_query6.timer, jiffies);
        if (p->mc.router == 2)
            router_port_link(br, p);
    }
    spin_unlock(&br->mc.lock);
}

void br_mcast_port_deactivate(bridge_port *p)
{
    bridge_priv *br = p->br;
    spin_lock(&br->mc.lock);
    list_head *pos = p->mc.memberships.next;
    while (pos != &p->mc.memberships) {
        br_mdb_member *pg = container_of(pos, br_mdb_member, port_node);
        pos = pos->next;
        if (!(pg->flags & MDB_PG_PERMANENT)) {
            br_mdb_member_find_remove(br, pg);
            // Removal may take neighbours on the list with it.
            pos = p->mc.memberships.next;
            while (pos != &p->mc.memberships &&
                   (container_of(pos, br_mdb_member, port_node)->flags & MDB_PG_PERMANENT))
                pos = pos->next;
        }
    }
    br_mcast_router_port_unlink(br, p);
    (void)del_timer(&p->mc.router_timer);
    (void)del_timer(&p->mc.own_query4.timer);
    (void)del_timer(&p->mc.own_query6.timer);
    spin_unlock(&br->mc.lock);
}

int br_mcast_set_bridge_router(bridge_priv *br, unsigned long value)
{
    int err = 0;
    br_mcast_lock_bh(br);
    switch (value) {
    case 0:
    case 2:
        (void)del_timer(&br->mc.router_timer);
        br->mc.router = (u8)value;
        break;
    case 1: br->mc.router = 1; break;
    default: err = -EINVAL; break;
    }
    br_mcast_unlock_bh(br);
    return err;
}

int br_mcast_set_port_router(bridge_port *p, unsigned long value)
{
    bridge_priv *br = p->br;
    int err = 0;
    spin_lock(&br->mc.lock);
    if (value == p->mc.router) {
        if (value == 3)
            (void)mod_timer(&p->mc.router_timer, jiffies + br->mc.querier_interval);
        goto out;
    }
    switch (value) {
    case 0:
        p->mc.router = 0;
        br_mcast_router_port_unlink(br, p);
        (void)del_timer(&p->mc.router_timer);
        break;
    case 1:
        p->mc.router = 1;
        br_mcast_router_port_unlink(br, p);
        break;
    case 2:
        p->mc.router = 2;
        (void)del_timer(&p->mc.router_timer);
        router_port_link(br, p);
        break;
    case 3:
        p->mc.router = 3;
        br_mcast_router_refresh(br, p);
        break;
    default: err = -EINVAL; break;
    }
out:
    spin_unlock(&br->mc.lock);
    return err;
}

int br_mcast_set_querier(bridge_priv *br, unsigned long value)
{
    const bool on = value != 0;
    br_mcast_lock_bh(br);
    if (br_opt_get(br, BROPT_MULTICAST_QUERIER) != on) {
        br_opt_toggle(br, BROPT_MULTICAST_QUERIER, on);
        if (on) {
            if (!timer_pending(&br->mc.other_querier4.timer))
                br->mc.other_querier4.delay_time = jiffies + br->mc.query_response_interval;
            querier_restart(br, &br->mc.own_query4, true);
            if (!timer_pending(&br->mc.other_querier6.timer))
                br->mc.other_querier6.delay_time = jiffies + br->mc.query_response_interval;
            querier_restart(br, &br->mc.own_query6, false);
        }
    }
    br_mcast_unlock_bh(br);
    return 0;
}

int br_mcast_set_igmp_version(bridge_priv *br, unsigned long value)
{
    if (value != 2 && value != 3)
        return -EINVAL;
    br_mcast_lock_bh(br);
    br->mc.igmp_version = (u8)value;
    br_mcast_unlock_bh(br);
    return 0;
}

int br_mcast_set_mld_version(bridge_priv *br, unsigned long value)
{
    if (value != 1 && value != 2)
        return -EINVAL;
    br_mcast_lock_bh(br);
    br->mc.mld_version = (u8)value;
    br_mcast_unlock_bh(br);
    return 0;
}

void br_mcast_group_query_rexmit(br_mdb_member *pg)
{
    bridge_priv *br = pg->mk.port->br;
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    const u16 proto = be16_to_cpu(pg->mk.key.proto);
    if (br_opt_get(br, BROPT_MULTICAST_QUERIER) && !other_active(br, proto)) {
        pg->grp_rexmit_count = (u8)(br->mc.last_member_count - 1);
        br_mcast_query_send(br, pg->mk.port, pg, &pg->mk.key, &pg->mk.key, false, 0, nullptr);
        br_mcast_timer_lower(&pg->rexmit_timer, jiffies + br->mc.last_member_interval);
    }
    if (pg->filter_mode == BR_MCAST_EXCLUDE)
        br_mcast_timer_lower(&pg->timer, jiffies + lmqt(br));
}

void br_mcast_source_query_send(br_mdb_member *pg)
{
    bridge_priv *br = pg->mk.port->br;
    if (!netif_running(br->dev) || !br_opt_get(br, BROPT_MULTICAST_ENABLED))
        return;
    const bool querier =
        br_opt_get(br, BROPT_MULTICAST_QUERIER) && !other_active(br, be16_to_cpu(pg->mk.key.proto));
    const u32 lmqt_time = jiffies + lmqt(br);
    for (br_group_source *s : list_items(&pg->sources, &br_group_source::node)) {
        if (!(s->flags & BR_SGRP_F_SEND))
            continue;
        s->flags &= (u8)~BR_SGRP_F_SEND;
        if (timer_pending(&s->timer) && time_after(s->timer.expires, lmqt_time)) {
            if (querier)
                s->src_rexmit_count = (u8)br->mc.last_member_count;
            (void)mod_timer(&s->timer, lmqt_time);
            br_group_source_forward_update(s);
        }
    }
    if (!querier)
        return;
    br_mcast_query_send(br, pg->mk.port, pg, &pg->mk.key, &pg->mk.key, true, 1, nullptr);
    br_mcast_timer_lower(&pg->rexmit_timer, jiffies + br->mc.last_member_interval);
}

void br_mdb_member_rexmit_expired(wheel_timer *t)
{
    br_mdb_member *pg = container_of(t, br_mdb_member, rexmit_timer);
    bridge_priv *br = pg->mk.port->br;
    spin_lock(&br->mc.lock);
    if (netif_running(br->dev) && !list_empty(&pg->port_node) && br_opt_get(br, BROPT_MULTICAST_ENABLED) &&
        br_opt_get(br, BROPT_MULTICAST_QUERIER) && !other_active(br, be16_to_cpu(pg->mk.key.proto))) {
        if (pg->grp_rexmit_count) {
            pg->grp_rexmit_count--;
            br_mcast_query_send(br, pg->mk.port, pg, &pg->mk.key, &pg->mk.key, false, 1, nullptr);
        }
        bool need = false;
        br_mcast_query_send(br, pg->mk.port, pg, &pg->mk.key, &pg->mk.key, true, 0, &need);
        if (pg->grp_rexmit_count || need)
            (void)mod_timer(t, jiffies + br->mc.last_member_interval);
    }
    spin_unlock(&br->mc.lock);
}

namespace {

bridge_priv *bridge_of_port_dev(const net_device *dev)
{
    if (!dev || !(dev->priv_flags & IFF_BRIDGE_PORT))
        return nullptr;
    const bridge_port *p = br_port_get_rcu(dev);
    return p ? p->br : nullptr;
}

} // namespace

bool br_multicast_router(const net_device *dev)
{
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(dev));
    br_mcast_lock_bh(br);
    const bool r = br_mcast_is_router(br);
    br_mcast_unlock_bh(br);
    return r;
}

bool br_multicast_has_querier_anywhere(const net_device *dev, u16 proto)
{
    rcu_read_lock();
    bridge_priv *br = bridge_of_port_dev(dev);
    const bool r = br && br_mcast_querier_exists(br, proto);
    rcu_read_unlock();
    return r;
}

bool br_multicast_has_querier_adjacent(const net_device *dev, u16 proto)
{
    rcu_read_lock();
    bridge_priv *br = bridge_of_port_dev(dev);
    bool r = false;
    if (br && (proto == BR_MC_ETH_P_IP || proto == BR_MC_ETH_P_IPV6)) {
        const bool v4 = proto == BR_MC_ETH_P_IP;
        const br_other_querier *oq = v4 ? &br->mc.other_querier4 : &br->mc.other_querier6;
        const bridge_port *qp = READ_ONCE(v4 ? br->mc.querier4.port : br->mc.querier6.port);
        r = timer_pending(&oq->timer) && qp != br_port_get_rcu(dev);
    }
    rcu_read_unlock();
    return r;
}
