// VLAN devices bound to a bridge take their carrier from the VLAN's
// membership: on while the bridge has carrier and an up port is a member.
// Everything runs under rtnl_lock; upper-device walks under RCU.
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <morvu/netdevice.h>
#include <morvu/hardirq.h>

namespace {

// Recomputes the carrier of VLAN devices stacked on a bridge whenever a port, a membership or the
// bridge itself changes. Port and membership changes look up the upper device for one VLAN id,
// while bridge events walk the uppers, and br_vlan_bind_dev_carrier holds the full rule the paths
// fall back on. BROPT_VLAN_BRIDGE_BINDING is the shared gate: linking a binding device sets it and
// unlinking the last one clears it, so bridges without such devices skip the lookups.
struct bind_walk {
    u16 vid;
    net_device *result;
};

bool port_dev_up(const net_device *dev) { return (dev->flags & IFF_UP) && netif_oper_up(dev); }

int match_binding_dev(net_device *dev, void *priv)
{
    auto *data = static_cast<bind_walk *>(priv);
    if (br_vlan_is_binding_dev(dev) && vlan_dev_priv(dev)->vlan_id == data->vid) {
        data->result = dev;
        // A non-zero return ends the walk, so the first match is kept.
        return 1;
    }
    return 0;
}

net_device *find_binding_dev(bridge_priv *br, u16 vid)
{
    bind_walk data = {vid, nullptr};
    rcu_read_lock();
    (void)netdev_walk_all_upper_dev_rcu(br->dev, match_binding_dev, &data);
    rcu_read_unlock();
    // The pointer may leave the RCU section because rtnl_lock, held by the caller, keeps the
    // device registered.
    return data.result;
}

int any_binding_dev(net_device *dev, void *) { return br_vlan_is_binding_dev(dev) ? 1 : 0; }

struct carrier_walk {
    bridge_priv *br;
};

int recompute_one(net_device *dev, void *priv)
{
    if (br_vlan_is_binding_dev(dev))
        br_vlan_bind_dev_carrier(static_cast<carrier_walk *>(priv)->br, dev);
    return 0;
}

} // namespace

bool br_vlan_is_binding_dev(const net_device *dev)
{
    return is_vlan_dev(dev) && (vlan_dev_priv(dev)->flags & VLAN_FLAG_BRIDGE_BINDING);
}

// The scan stops at the first up member. With VLAN 10 on port A (down) and port B (up), B turns
// the carrier on; once B goes down too, the loop runs out and the carrier goes off.
void br_vlan_bind_dev_carrier(bridge_priv *br, net_device *vlan_dev)
{
    if (!netif_carrier_ok(br->dev)) {
        netif_carrier_off(vlan_dev);
        return;
    }
    const u16 vid = vlan_dev_priv(vlan_dev)->vlan_id;
    for (bridge_port *p : list_items(&br->port_list, &bridge_port::list)) {
        if (br_vlan_find_entry(rtnl_dereference(p->vlan_group), vid) && port_dev_up(p->dev)) {
            netif_carrier_on(vlan_dev);
            return;
        }
    }
    netif_carrier_off(vlan_dev);
}

void br_vlan_port_bind_update(bridge_port *p, u16 vid)
{
    bridge_priv *br = p->br;
    if (!br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING))
        return;
    if (net_device *dev = find_binding_dev(br, vid))
        br_vlan_bind_dev_carrier(br, dev);
}

void br_vlan_port_event_handler(bridge_port *p, unsigned long event)
{
    bridge_priv *br = p->br;
    if (!br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING))
        return;
    if (event != NETDEV_UP && event != NETDEV_DOWN && event != NETDEV_CHANGE)
        return;
    bridge_vlan_group *vg = rtnl_dereference(p->vlan_group);
    if (!vg)
        return;
    bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
    {
        net_device *dev = find_binding_dev(br, v->vid);
        if (!dev)
            continue;
        // One up member is enough, so an up port needs no scan of the others. When this port is
        // down another member may still carry the VLAN, so the full rule decides.
        if (port_dev_up(p->dev)) {
            if (netif_carrier_ok(br->dev))
                netif_carrier_on(dev);
        } else {
            br_vlan_bind_dev_carrier(br, dev);
        }
    }
}

void br_vlan_bind_bridge_event(bridge_priv *br, unsigned long event, void *info)
{
    if (event == NETDEV_CHANGEUPPER) {
        auto *cu = static_cast<netdev_notifier_changeupper_info *>(info);
        if (!cu || !br_vlan_is_binding_dev(cu->upper_dev))
            return;
        if (cu->linking) {
            br_vlan_bind_dev_carrier(br, cu->upper_dev);
            br_opt_toggle(br, BROPT_VLAN_BRIDGE_BINDING, true);
            return;
        }
        // The device leaving is still among the uppers while unlinking.
        bool others = false;
        struct other_walk {
            net_device *leaving;
            bool *found;
        } w = {cu->upper_dev, &others};
        rcu_read_lock();
        (void)netdev_walk_all_upper_dev_rcu(
            br->dev,
            [](net_device *dev, void *priv) {
                auto *ow = static_cast<other_walk *>(priv);
                if (dev != ow->leaving && any_binding_dev(dev, nullptr)) {
                    *ow->found = true;
                    return 1;
                }
                return 0;
            },
            &w);
        rcu_read_unlock();
        // The option must stay set while another binding device remains, or that device would stop
        // following the ports.
        br_opt_toggle(br, BROPT_VLAN_BRIDGE_BINDING, others);
        return;
    }
    // The bridge's own carrier is a condition for each binding device, so a change of it
    // recomputes them all and not just one VLAN.
    if ((event == NETDEV_UP || event == NETDEV_CHANGE) && br_opt_get(br, BROPT_VLAN_BRIDGE_BINDING)) {
        carrier_walk w = {br};
        rcu_read_lock();
        (void)netdev_walk_all_upper_dev_rcu(br->dev, recompute_one, &w);
        rcu_read_unlock();
    }
}
