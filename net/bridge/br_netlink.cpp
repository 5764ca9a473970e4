// The "bridge" link kind's attributes: the spanning-tree times, mode and
// priority, the VLAN and multicast snooping settings of a bridge, and the
// state, priority, cost and router mode of a port. Requests hold rtnl_lock.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/errno.h>
#include <morvu/printk.h>
#include <net/if_vlan.h>

namespace {

enum : unsigned int {
    IFLA_BR_FORWARD_DELAY = 1,
    IFLA_BR_HELLO_TIME = 2,
    IFLA_BR_MAX_AGE = 3,
    IFLA_BR_AGEING_TIME = 4,
    IFLA_BR_STP_STATE = 5,
    IFLA_BR_PRIORITY = 6,
    IFLA_BR_VLAN_FILTERING = 7,
    IFLA_BR_VLAN_PROTOCOL = 8,
    IFLA_BR_MCAST_ROUTER = 22,
    IFLA_BR_MCAST_SNOOPING = 23,
    IFLA_BR_MCAST_QUERY_USE_IFADDR = 24,
    IFLA_BR_MCAST_QUERIER = 25,
    IFLA_BR_MCAST_HASH_ELASTICITY = 26,
    IFLA_BR_MCAST_HASH_MAX = 27,
    IFLA_BR_MCAST_LAST_MEMBER_CNT = 28,
    IFLA_BR_MCAST_STARTUP_QUERY_CNT = 29,
    IFLA_BR_MCAST_LAST_MEMBER_INTVL = 30,
    IFLA_BR_MCAST_MEMBERSHIP_INTVL = 31,
    IFLA_BR_MCAST_QUERIER_INTVL = 32,
    IFLA_BR_MCAST_QUERY_INTVL = 33,
    IFLA_BR_MCAST_QUERY_RESPONSE_INTVL = 34,
    IFLA_BR_MCAST_STARTUP_QUERY_INTVL = 35,
    IFLA_BR_VLAN_DEFAULT_PVID = 39,
    IFLA_BR_VLAN_STATS_ENABLED = 41,
    IFLA_BR_MCAST_STATS_ENABLED = 42,
    IFLA_BR_MCAST_IGMP_VERSION = 43,
    IFLA_BR_MCAST_MLD_VERSION = 44,
    IFLA_BR_VLAN_STATS_PER_PORT = 45,
};
enum : unsigned int {
    IFLA_BRPORT_STATE = 1,
    IFLA_BRPORT_PRIORITY = 2,
    IFLA_BRPORT_COST = 3,
    IFLA_BRPORT_MULTICAST_ROUTER = 25,
    IFLA_BRPORT_VLAN_TUNNEL = 29,
};

constexpr nla_policy typed(u8 type)
{
    nla_policy p{};
    p.type = type;
    return p;
}

bridge_priv *br_of(const net_device *dev) { return static_cast<bridge_priv *>(netdev_priv(dev)); }

} // namespace

constinit const nla_policy br_link_policy[BR_LINK_MAXTYPE + 1] = {
    {},
    typed(NLA_TYPE_U32), // 1
    typed(NLA_TYPE_U32), // 2
    typed(NLA_TYPE_U32), // 3
    typed(NLA_TYPE_U32), // 4
    typed(NLA_TYPE_U32), // 5
    typed(NLA_TYPE_U16), // 6
    typed(NLA_TYPE_U8), // 7
    typed(NLA_TYPE_U16), // 8
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    typed(NLA_TYPE_U8), // 22
    typed(NLA_TYPE_U8), // 23
    typed(NLA_TYPE_U8), // 24
    typed(NLA_TYPE_U8), // 25
    typed(NLA_TYPE_U32), // 26
    typed(NLA_TYPE_U32), // 27
    typed(NLA_TYPE_U32), // 28
    typed(NLA_TYPE_U32), // 29
    typed(NLA_TYPE_U64), // 30
    typed(NLA_TYPE_U64), // 31
    typed(NLA_TYPE_U64), // 32
    typed(NLA_TYPE_U64), // 33
    typed(NLA_TYPE_U64), // 34
    typed(NLA_TYPE_U64), // 35
    {},
    {},
    {},
    typed(NLA_TYPE_U16), // 39
    {},
    typed(NLA_TYPE_U8), // 41
    typed(NLA_TYPE_U8), // 42
    typed(NLA_TYPE_U8), // 43
    typed(NLA_TYPE_U8), // 44
    typed(NLA_TYPE_U8), // 45
};

constinit const nla_policy br_port_policy[BR_PORT_MAXTYPE + 1] = {
    {},
    typed(NLA_TYPE_U8), // 1
    typed(NLA_TYPE_U16), // 2
    typed(NLA_TYPE_U32), // 3
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    typed(NLA_TYPE_U8), // 25
    {},
    {},
    {},
    typed(NLA_TYPE_U8), // 29
};

int br_port_state_request(bridge_port *p, u8 state)
{
    if (state > BR_STATE_BLOCKING)
        return -EINVAL;
    // The kernel engine owns the port states.
    if (p->br->stp_state == BR_KERNEL_STP)
        return -EBUSY;
    if (!netif_running(p->dev) || (state != BR_STATE_DISABLED && !netif_oper_up(p->dev)))
        return -ENETDOWN;
    br_set_port_state(p, state);
    br_select_port_states(p->br);
    return 0;
}

int br_link_changelink(net_device *dev, const netlink_attribute *[], const netlink_attribute *data[],
                       netlink_ack_info *extack)
{
    if (!data)
        return 0;
    bridge_priv *br = br_of(dev);
    int err;
    if (data[IFLA_BR_FORWARD_DELAY] && (err = br_set_forward_delay(br, nla_get_u32(data[IFLA_BR_FORWARD_DELAY]))))
        return err;
    if (data[IFLA_BR_HELLO_TIME] && (err = br_set_hello_time(br, nla_get_u32(data[IFLA_BR_HELLO_TIME]))))
        return err;
    if (data[IFLA_BR_MAX_AGE] && (err = br_set_max_age(br, nla_get_u32(data[IFLA_BR_MAX_AGE]))))
        return err;
    if (data[IFLA_BR_AGEING_TIME])
        (void)br_set_ageing_time(br, nla_get_u32(data[IFLA_BR_AGEING_TIME]));
    if (data[IFLA_BR_STP_STATE] && (err = br_stp_set_mode(br, nla_get_u32(data[IFLA_BR_STP_STATE]), extack)))
        return err;
    if (data[IFLA_BR_PRIORITY])
        br_set_bridge_priority(br, nla_get_u16(data[IFLA_BR_PRIORITY]));
    if (data[IFLA_BR_VLAN_FILTERING])
        (void)br_vlan_filter_set(br, nla_get_u8(data[IFLA_BR_VLAN_FILTERING]));
    if (data[IFLA_BR_VLAN_PROTOCOL] && (err = br_vlan_proto_set(br, nla_get_u16(data[IFLA_BR_VLAN_PROTOCOL]))))
        return err;
    if (data[IFLA_BR_VLAN_DEFAULT_PVID]) {
        const u16 pvid = nla_get_u16(data[IFLA_BR_VLAN_DEFAULT_PVID]);
        if (pvid >= VLAN_N_VID - 1) {
            if (extack)
                extack->msg = "bridge: Invalid default pvid";
            return -EINVAL;
        }
        if (pvid != br->default_pvid && (err = br_vlan_default_pvid_set(br, pvid, extack)))
            return err;
    }
    if (data[IFLA_BR_VLAN_STATS_ENABLED] &&
        (err = br_vlan_stats_set(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_ENABLED]))))
        return err;
    if (data[IFLA_BR_MCAST_ROUTER] && (err = br_mcast_set_bridge_router(br, nla_get_u8(data[IFLA_BR_MCAST_ROUTER]))))
        return err;
    if (data[IFLA_BR_MCAST_SNOOPING])
        (void)br_mcast_set_snooping(br, nla_get_u8(data[IFLA_BR_MCAST_SNOOPING]));
    if (data[IFLA_BR_MCAST_QUERY_USE_IFADDR])
        br_opt_toggle(br, BROPT_MULTICAST_QUERY_USE_IFADDR, nla_get_u8(data[IFLA_BR_MCAST_QUERY_USE_IFADDR]));
    if (data[IFLA_BR_MCAST_QUERIER])
        (void)br_mcast_set_querier(br, nla_get_u8(data[IFLA_BR_MCAST_QUERIER]));
    if (data[IFLA_BR_MCAST_HASH_ELASTICITY])
        pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", dev->name, 16u);
    if (data[IFLA_BR_MCAST_HASH_MAX])
        br->mc.hash_max = nla_get_u32(data[IFLA_BR_MCAST_HASH_MAX]);
    if (data[IFLA_BR_MCAST_LAST_MEMBER_CNT])
        br->mc.last_member_count = nla_get_u32(data[IFLA_BR_MCAST_LAST_MEMBER_CNT]);
    if (data[IFLA_BR_MCAST_STARTUP_QUERY_CNT])
        br->mc.startup_query_count = nla_get_u32(data[IFLA_BR_MCAST_STARTUP_QUERY_CNT]);
    {
        // Ticks and jiffies are the same length.
        static constexpr struct {
            unsigned int attr;
            u32 br_mcast_bridge::*field;
        } intervals[] = {
            {IFLA_BR_MCAST_LAST_MEMBER_INTVL, &br_mcast_bridge::last_member_interval},
            {IFLA_BR_MCAST_MEMBERSHIP_INTVL, &br_mcast_bridge::membership_interval},
            {IFLA_BR_MCAST_QUERIER_INTVL, &br_mcast_bridge::querier_interval},
            {IFLA_BR_MCAST_QUERY_INTVL, &br_mcast_bridge::query_interval},
            {IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, &br_mcast_bridge::query_response_interval},
            {IFLA_BR_MCAST_STARTUP_QUERY_INTVL, &br_mcast_bridge::startup_query_interval},
        };
        for (const auto &iv : intervals)
            if (data[iv.attr])
                br->mc.*iv.field = (u32)nla_get_u64(data[iv.attr]);
    }
    if (data[IFLA_BR_MCAST_STATS_ENABLED])
        br_opt_toggle(br, BROPT_MULTICAST_STATS_ENABLED, nla_get_u8(data[IFLA_BR_MCAST_STATS_ENABLED]));
    if (data[IFLA_BR_MCAST_IGMP_VERSION] &&
        (err = br_mcast_set_igmp_version(br, nla_get_u8(data[IFLA_BR_MCAST_IGMP_VERSION]))))
        return err;
    if (data[IFLA_BR_MCAST_MLD_VERSION] &&
        (err = br_mcast_set_mld_version(br, nla_get_u8(data[IFLA_BR_MCAST_MLD_VERSION]))))
        return err;
    if (data[IFLA_BR_VLAN_STATS_PER_PORT] &&
        (err = br_vlan_stats_per_port_set(br, nla_get_u8(data[IFLA_BR_VLAN_STATS_PER_PORT]))))
        return err;
    return 0;
}

int br_port_changelink(net_device *br_dev, net_device *dev, const netlink_attribute *[],
                       const netlink_attribute *data[], netlink_ack_info *)
{
    if (!data)
        return 0;
    bridge_port *p = br_port_get_rtnl(dev);
    if (!p || p->br != br_of(br_dev))
        return -EINVAL;
    int err = 0;
    br_lock_bh(p->br);
    if (data[IFLA_BRPORT_COST])
        err = br_set_port_path_cost(p, nla_get_u32(data[IFLA_BRPORT_COST]));
    if (!err && data[IFLA_BRPORT_PRIORITY])
        err = br_set_port_priority(p, nla_get_u16(data[IFLA_BRPORT_PRIORITY]));
    if (!err && data[IFLA_BRPORT_STATE])
        err = br_port_state_request(p, nla_get_u8(data[IFLA_BRPORT_STATE]));
    br_unlock_bh(p->br);
    if (!err && data[IFLA_BRPORT_MULTICAST_ROUTER]) {
        local_bh_disable();
        err = br_mcast_set_port_router(p, nla_get_u8(data[IFLA_BRPORT_MULTICAST_ROUTER]));
        local_bh_enable();
    }
    if (!err && data[IFLA_BRPORT_VLAN_TUNNEL]) {
        // Mappings go with the flag.
        if (nla_get_u8(data[IFLA_BRPORT_VLAN_TUNNEL])) {
            __atomic_fetch_or(&p->flags, (unsigned long)BR_VLAN_TUNNEL, __ATOMIC_RELAXED);
        } else if (br_port_has(p, BR_VLAN_TUNNEL)) {
            __atomic_fetch_and(&p->flags, ~(unsigned long)BR_VLAN_TUNNEL, __ATOMIC_RELAXED);
            br_vlan_tunnel_map_flush(p);
        }
    }
    return err;
}

int br_port_fill_attrs(skbuff *skb, const bridge_port *p)
{
    if (nla_put_u8(skb, IFLA_BRPORT_STATE, p->state) || nla_put_u16(skb, IFLA_BRPORT_PRIORITY, p->priority) ||
        nla_put_u32(skb, IFLA_BRPORT_COST, p->path_cost))
        return -EMSGSIZE;
    return 0;
}
