// Forwarding-database requests of routing netlink on the bridge device:
// the dump. Runs under rtnl_lock; entries are read under RCU.
#include <net/br_private.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

int br_fdb_netlink_dump(skbuff *skb, void *cbp, net_device *dev, net_device *filter_dev, int *idx)
{
    auto *cb = static_cast<netlink_callback *>(cbp);
    if (!netif_is_bridge_master(dev))
        return 0;
    auto *br = static_cast<bridge_priv *>(netdev_priv(dev));
    int err = 0;
    if (!filter_dev) {
        err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
        if (err < 0)
            return err;
    }
    const u32 portid = netlink_cb(cb->skb)->portid;
    const u32 seq = cb->nlh->nlmsg_seq;
    rcu_read_lock();
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (*idx < cb->args[2])
            goto skip;
        {
            const bridge_port *dst = rcu_dereference(f->dst);
            if (filter_dev && (!dst || dst->dev != filter_dev)) {
                if (filter_dev != dev)
                    goto skip;
                // The bridge as filter: its own entries too.
                if (dst)
                    goto skip;
            }
            if (!filter_dev && dst)
                goto skip;
            err = br_fdb_fill_info(skb, br, f, portid, seq, RTM_NEWNEIGH, NLM_F_MULTI);
            if (err < 0)
                break;
        }
    skip:
        *idx += 1;
    }
    rcu_read_unlock();
    return err;
}
