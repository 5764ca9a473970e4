// Offload features: the active set computed from what the driver offers
// and the user wants, repaired, kept consistent across stacked devices and
// announced when it changes.
#include <morvu/netdevice.h>
#include <morvu/errno.h>
#include <morvu/bug.h>

static netdev_features_t features_fix(net_device *dev, netdev_features_t features)
{
    if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
        netdev_warn(dev, "mixed HW and IP checksum settings.\n");
        features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    }
    if ((features & NETIF_F_ALL_TSO) && !(features & NETIF_F_SG)) {
        features &= ~NETIF_F_ALL_TSO;
    } else {
        if ((features & NETIF_F_TSO) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IP_CSUM))
            features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
        if ((features & NETIF_F_TSO6) && !(features & NETIF_F_HW_CSUM) && !(features & NETIF_F_IPV6_CSUM))
            features &= ~NETIF_F_TSO6;
        if ((features & NETIF_F_TSO_MANGLEID) && !(features & NETIF_F_TSO))
            features &= ~NETIF_F_TSO_MANGLEID;
    }
    if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
        features &= ~NETIF_F_TSO_ECN;
    if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
        features &= ~NETIF_F_GSO;
    if ((features & dev->gso_partial_features) && !(features & NETIF_F_GSO_PARTIAL))
        features &= ~dev->gso_partial_features;
    if (!(features & NETIF_F_RXCSUM))
        features &= ~(NETIF_F_GRO_HW | NETIF_F_HW_TLS_RX);
    if (features & NETIF_F_RXFCS)
        features &= ~(NETIF_F_LRO | NETIF_F_GRO_HW);
    return features;
}

static netdev_features_t netdev_get_wanted_features(const net_device *dev)
{
    return (dev->features & ~dev->hw_features) | dev->wanted_features;
}

static netdev_features_t sync_upper_features(net_device *upper, netdev_features_t features)
{
    netdev_features_t feature = NETIF_F_UPPER_DISABLES;
    if (!(upper->wanted_features & feature) && (features & feature))
        features &= ~feature;
    return features;
}

static void sync_lower_features(net_device *upper, net_device *lower, netdev_features_t features)
{
    netdev_features_t feature = NETIF_F_UPPER_DISABLES;
    if (!(features & feature) && (lower->features & feature)) {
        lower->wanted_features &= ~feature;
        (void)netdev_recompute_features(lower);
        if (lower->features & feature)
            pr_warn("netdevice: %s%s: failed to disable %pNF on %s!\n", netdev_name(upper),
                    netdev_reg_state(upper), &feature, lower->name);
        else
            netdev_features_change(lower);
    }
}

// Reports a listener's refusal of a VLAN filter push as an error.
static int vlan_filter_push(unsigned long event, net_device *dev)
{
    ASSERT_RTNL();
    return notifier_to_errno(call_netdevice_notifiers(event, dev));
}

int netdev_recompute_features(net_device *dev)
{
    ASSERT_RTNL();
    netdev_features_t features = netdev_get_wanted_features(dev);
    if (dev->dev_ops->ndo_fix_features)
        features = dev->dev_ops->ndo_fix_features(dev, features);
    features = features_fix(dev, features);

    list_head *iter = &dev->adj_list.upper;
    net_device *upper;
    while ((upper = netdev_upper_get_next_dev_rcu(dev, &iter)))
        features = sync_upper_features(upper, features);

    int err = -1;
    if (dev->features != features) {
        err = 0;
        if (dev->dev_ops->ndo_set_features)
            err = dev->dev_ops->ndo_set_features(dev, features);
        if (err < 0) {
            netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features,
                       &dev->features);
            // The driver's error; the active set did not change.
            return err;
        }
    }

    iter = &dev->adj_list.lower;
    net_device *lower;
    while ((lower = netdev_lower_get_next(dev, &iter)))
        sync_lower_features(dev, lower, features);

    if (!err) {
        netdev_features_t diff = features ^ dev->features;
        if (diff & NETIF_F_RX_UDP_TUNNEL_PORT) {
            ASSERT_RTNL();
            if (features & NETIF_F_RX_UDP_TUNNEL_PORT) {
                dev->features = features;
                call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
            } else {
                call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
            }
        }
        if (diff & NETIF_F_HW_VLAN_CTAG_FILTER) {
            if (features & NETIF_F_HW_VLAN_CTAG_FILTER) {
                dev->features = features;
                err |= vlan_filter_push(NETDEV_CVLAN_FILTER_PUSH_INFO, dev);
            } else {
                (void)vlan_filter_push(NETDEV_CVLAN_FILTER_DROP_INFO, dev);
            }
        }
        if (diff & NETIF_F_HW_VLAN_STAG_FILTER) {
            if (features & NETIF_F_HW_VLAN_STAG_FILTER) {
                dev->features = features;
                err |= vlan_filter_push(NETDEV_SVLAN_FILTER_PUSH_INFO, dev);
            } else {
                (void)vlan_filter_push(NETDEV_SVLAN_FILTER_DROP_INFO, dev);
            }
        }
        dev->features = features;
        // A refused filter push is the listener's error; the set still changed.
        return err < 0 ? err : 1;
    }
    return 0;
}

void netdev_update_features(net_device *dev)
{
    netdev_features_t before = dev->features;
    int ret = netdev_recompute_features(dev);
    // Announce only a change the active set really went through.
    if (ret != 0 && dev->features != before)
        netdev_features_change(dev);
}

void netdev_change_features(net_device *dev)
{
    (void)netdev_recompute_features(dev);
    netdev_features_change(dev);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
    if (mask & NETIF_F_HW_CSUM)
        mask |= NETIF_F_CSUM_MASK;
    mask |= NETIF_F_VLAN_CHALLENGED;
    all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
    all &= one | ~NETIF_F_ALL_FOR_ALL;
    if (all & NETIF_F_HW_CSUM)
        all &= ~(NETIF_F_CSUM_MASK & ~NETIF_F_HW_CSUM);
    return all;
}

void dev_disable_lro(net_device *dev)
{
    dev->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(dev);
    if (unlikely(dev->features & NETIF_F_LRO))
        pr_warn("netdevice: %s%s: failed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));
    list_head *iter = &dev->adj_list.lower;
    net_device *lower;
    while ((lower = netdev_lower_get_next(dev, &iter)))
        dev_disable_lro(lower);
}
