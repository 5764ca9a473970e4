// Netlink taps: monitor devices that are handed a copy of every netlink
// message queued to, or sent into, a socket of their name space.
#include <net/netlink_sock.h>
#include <net/net_namespace.h>
#include <net/dev_path.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/module.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>

namespace {

// Keeps a list of tap devices for each name space and sends clones of netlink buffers to them.
// netlink_add_tap and netlink_remove_tap change the list under its mutex, while
// netlink_mirror_to_taps walks it without that mutex. The mirror path first filters by the
// protocol of the socket that owns the buffer, then passes a clone to each device of the same name
// space through netlink_tap_xmit. netlink_tap_init has to run first, because it provides the
// storage that tap_net looks up.
struct netlink_tap_net {
    list_head tap_all;
    sleep_mutex netlink_tap_lock;
};

unsigned int netlink_tap_net_id;

netlink_tap_net *tap_net(net_namespace *net)
{
    // Until the id is assigned and the name space has its generic storage there is no list to
    // return.
    if (!net->gen || netlink_tap_net_id == 0)
        return nullptr;
    return static_cast<netlink_tap_net *>(net_generic(net, netlink_tap_net_id));
}

int netlink_tap_net_init(net_namespace *net)
{
    netlink_tap_net *nn = tap_net(net);
    INIT_LIST_HEAD(&nn->tap_all);
    __mutex_init(&nn->netlink_tap_lock, "&nn->netlink_tap_lock");
    return 0;
}

pernet_ops netlink_tap_net_ops = {
    .init = netlink_tap_net_init, .id = &netlink_tap_net_id, .size = sizeof(netlink_tap_net)};

// The protocols whose traffic a monitor may see.
bool netlink_filter_tap(const sock *owner)
{
    switch (owner->sk_protocol) {
    case NETLINK_ROUTE:
    case NETLINK_USERSOCK:
    case NETLINK_SOCK_DIAG:
    case 5:  // netfilter logging
    case 6:  // IPsec
    case NETLINK_FIB_LOOKUP:
    case 12: // netfilter
    case NETLINK_GENERIC:
        return true;
    default:
        return false;
    }
}

int netlink_tap_xmit(skbuff *skb, net_device *dev, const sock *owner)
{
    dev_hold(dev);
    // Buffers here are always ordinary ones, so a clone shares the data.
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    int ret = -ENOMEM;
    if (nskb) {
        nskb->dev = dev;
        nskb->protocol = cpu_to_be16((u16)owner->sk_protocol);
        nskb->pkttype = (nlk_sk(owner)->flags & NETLINK_F_KERNEL_SOCKET) ? PACKET_KERNEL : PACKET_USER;
        skb_reset_network_header(nskb);
        ret = dev_queue_xmit(nskb);
        // dev_queue_xmit uses up the clone whatever it returns. NET_XMIT_CN is only a congestion
        // notice and counts as sent; other positive codes become -ENOBUFS.
        if (ret == NET_XMIT_CN)
            ret = 0;
        else if (ret > 0)
            ret = -ENOBUFS;
    }
    dev_put(dev);
    return ret;
}

} // namespace

int netlink_add_tap(netlink_tap_entry *nt)
{
    if (nt->dev->type != ARPHRD_NETLINK)
        return -EINVAL;
    netlink_tap_net *nn = tap_net(dev_net(nt->dev));
    if (!nn)
        return -ENODEV;
    mutex_lock(&nn->netlink_tap_lock);
    // Readers walk the list from softirq context without a lock.
    local_bh_disable();
    list_add(&nt->list, &nn->tap_all);
    local_bh_enable();
    __module_get(nt->module);
    mutex_unlock(&nn->netlink_tap_lock);
    return 0;
}

int netlink_remove_tap(netlink_tap_entry *nt)
{
    netlink_tap_net *nn = tap_net(dev_net(nt->dev));
    bool found = false;
    if (nn) {
        mutex_lock(&nn->netlink_tap_lock);
        netlink_tap_entry *tmp;
        // The entry is searched for instead of being unlinked directly, so one that is not on the
        // list gives -ENODEV and leaves the links alone.
        list_for_each_entry(tmp, &nn->tap_all, list) {
            if (tmp == nt) {
                local_bh_disable();
                list_del(&nt->list);
                local_bh_enable();
                module_put(nt->module);
                found = true;
                break;
            }
        }
        mutex_unlock(&nn->netlink_tap_lock);
    }
    if (!found)
        pr_warn("__netlink_remove_tap: %p not found\n", static_cast<void *>(nt));
    synchronize_net();
    return found ? 0 : -ENODEV;
}

void netlink_mirror_to_taps(skbuff *skb)
{
    const sock *owner = skb->sk;
    if (!owner || !netlink_filter_tap(owner))
        return;
    net_namespace *net = sock_net(owner);
    netlink_tap_net *nn = tap_net(net);
    if (!nn || list_empty(&nn->tap_all))
        return;
    netlink_tap_entry *tmp;
    list_for_each_entry(tmp, &nn->tap_all, list) {
        if (!net_eq(dev_net(tmp->dev), net))
            continue;
        // An error ends the walk, so taps further down the list miss this message. The sender is
        // not told.
        if (netlink_tap_xmit(skb, tmp->dev, owner))
            break;
    }
}

int netlink_tap_init() { return register_pernet_subsys(&netlink_tap_net_ops); }
