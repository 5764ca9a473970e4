// Netpoll on a device: attaching clients, sending frames with interrupts
// masked by polling the driver directly, a retry queue for frames it would
// not take, UDP frames built whole from a reserve of buffers, and the gate
// that keeps the poller away while the device opens or closes.
#include <net/netpoll.h>
#include <net/dev_path.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <morvu/hardirq.h>
#include <net/if_vlan.h>
#include <net/inetdevice.h>
#include <net/ipv6.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>
#include <morvu/delay.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/jiffies.h>
#include <morvu/moduleparam.h>
#include <morvu/nsproxy.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/semaphore.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/srcu.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>

namespace {

constexpr unsigned int MAX_SKBS = 32;
constexpr unsigned int MAX_UDP_CHUNK = 1460;
constexpr unsigned int MAX_SKB_SIZE = 14 + 20 + 8 + MAX_UDP_CHUNK; // Ethernet, IPv4, UDP, data
constexpr unsigned int USEC_PER_POLL = 50;
constexpr unsigned int POLL_TRIES = 10000 / USEC_PER_POLL; // one tick

skb_queue skb_pool;
bool pool_ready;
atomic_t ip_ident;
constinit srcu_domain netpoll_srcu = {};
bool srcu_ready;

unsigned int carrier_timeout = 4;

netpoll_dev_info *info_of(const net_device *dev) { return static_cast<netpoll_dev_info *>(READ_ONCE(dev->npinfo)); }

void pool_init_once()
{
    if (!pool_ready) {
        skb_queue_head_init(&skb_pool);
        pool_ready = true;
    }
}

// A buffer the completion queue held, freed at once where nothing about it
// needs a particular context.
void free_completed(skbuff *skb)
{
    const bool simple = !skb->destructor && !skb->ext_active && !(skb->conntrack_ref & ~7ul) && !skb_dst(skb) &&
                        !skb_has_frag_list(skb);
    if (simple) {
        __kfree_skb(skb);
    } else {
        refcount_set(&skb->users, 1);
        dev_kfree_skb_any(skb);
    }
}

void netpoll_drain_completions()
{
    skbuff *clist;
    {
        irq_save_guard irq;
        clist = softnet.completion_queue;
        softnet.completion_queue = nullptr;
    }
    while (clist) {
        skbuff *skb = clist;
        clist = clist->next;
        free_completed(skb);
    }
}

void netpoll_fill_pool()
{
    pool_init_once();
    irq_save_guard irq;
    while (skb_queue_len(&skb_pool) < MAX_SKBS) {
        skbuff *skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
        if (!skb)
            break;
        __skb_queue_tail(&skb_pool, skb);
    }
}

// The current processor is inside one of the device's transmit queues.
bool tx_queue_owned_here(const net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        if (READ_ONCE(netdev_get_tx_queue(dev, i)->xmit_lock_owner) == 0)
            return true;
    return false;
}

bool napi_owned_here(net_device *dev)
{
    napi_context *napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list)
        if (READ_ONCE(napi->poll_owner) == 0)
            return true;
    return false;
}

void poll_napi(net_device *dev)
{
    napi_context *napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list) {
        int expected = -1;
        if (!__atomic_compare_exchange_n(&napi->poll_owner, &expected, 0, false, __ATOMIC_ACQUIRE,
                                         __ATOMIC_RELAXED))
            continue;
        // A context holding the bit is disabled or polled by netpoll already.
        if (!test_and_set_bit(NAPI_STATE_NPSVC, &napi->state)) {
            const int work = napi->poll(napi, 0);
            WARN_ONCE(work, "%pS exceeded budget in poll\n", reinterpret_cast<void *>(napi->poll));
            clear_bit(NAPI_STATE_NPSVC, &napi->state);
        }
        __atomic_store_n(&napi->poll_owner, -1, __ATOMIC_RELEASE);
    }
}

// The queue lock of the transmit path: the owner field, which a device
// without transmit locking leaves alone.
bool tx_lock(net_device *dev, netdev_queue *txq)
{
    if (dev->features & NETIF_F_LLTX)
        return false;
    txq->xmit_lock_owner = 0;
    return true;
}

void tx_unlock(netdev_queue *txq, bool locked)
{
    if (locked)
        txq->xmit_lock_owner = -1;
}

int netpoll_device_xmit(skbuff *skb, net_device *dev, netdev_queue *txq)
{
    if (skb->vlan_tag_present) {
        const bool ctag = skb->vlan_proto == cpu_to_be16(ETH_P_8021Q);
        const netdev_features_t hw = ctag ? NETIF_F_HW_VLAN_CTAG_TX : NETIF_F_HW_VLAN_STAG_TX;
        if (!(dev->features & hw)) {
            // Put the tag into the frame, behind the two addresses.
            const u16 proto = skb->vlan_proto, tci = skb->vlan_tci;
            __vlan_hwaccel_clear_tag(skb);
            if (skb_cow_head_room(skb, VLAN_HLEN)) {
                dev_kfree_skb_any(skb);
                return NETDEV_TX_OK;
            }
            skb_push(skb, VLAN_HLEN);
            memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
            skb->mac_hdr = (u16)(skb->mac_hdr - VLAN_HLEN);
            memcpy(skb->data + 2 * ETH_ALEN, &proto, 2);
            put_unaligned_be16(tci, skb->data + 2 * ETH_ALEN + 2);
        }
    }
    softnet.xmit_more = 0;
    const int status = dev->dev_ops->ndo_start_xmit(skb, dev);
    if (status == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
        txq->trans_timeout = jiffies;
    return status;
}

void netpoll_retry_work(work_item *work)
{
    netpoll_dev_info *npinfo = container_of(to_delayed_work(work), netpoll_dev_info, tx_work);
    skbuff *skb;
    while ((skb = skb_dequeue(&npinfo->txq))) {
        net_device *dev = skb->dev;
        if (!netif_device_present(dev) || !netif_running(dev)) {
            kfree_skb(skb);
            continue;
        }
        unsigned long flags;
        local_irq_save(flags);
        if (skb->queue_index >= dev->real_num_tx_queues)
            skb->queue_index = (u16)(skb->queue_index % dev->real_num_tx_queues);
        netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_index);
        const bool locked = tx_lock(dev, txq);
        if (netif_xmit_frozen_or_drv_stopped(txq) || netif_xmit_stopped(txq) || !dev_xmit_complete(netpoll_device_xmit(skb, dev, txq))) {
            skb_queue_head(&npinfo->txq, skb);
            tx_unlock(txq, locked);
            local_irq_restore(flags);
            queue_delayed_work(system_wq, &npinfo->tx_work, HZ / 10);
            return;
        }
        tx_unlock(txq, locked);
        local_irq_restore(flags);
    }
}

int netpoll_send_skb_on_dev(netpoll *np, skbuff *skb)
{
    net_device *dev = np->dev;
    netpoll_dev_info *npinfo = info_of(dev);
    if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
        dev_kfree_skb_irq(skb);
        return NET_XMIT_DROP;
    }
    int status = NETDEV_TX_BUSY;
    if (skb_queue_empty(&npinfo->txq) && !napi_owned_here(dev)) {
        netdev_queue *txq = xmit_pick_queue(dev, skb, nullptr);
        for (unsigned int tries = POLL_TRIES; tries > 0; --tries) {
            const bool locked = tx_lock(dev, txq);
            if (!netif_xmit_stopped(txq))
                status = netpoll_device_xmit(skb, dev, txq);
            tx_unlock(txq, locked);
            if (dev_xmit_complete(status))
                break;
            netpoll_poll_dev(dev);
            udelay(USEC_PER_POLL);
        }
        WARN_ONCE(!irqs_disabled(), "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pS)\n", dev->name,
                  reinterpret_cast<void *>(dev->dev_ops->ndo_start_xmit));
    }
    if (!dev_xmit_complete(status)) {
        skb_queue_tail(&npinfo->txq, skb);
        queue_delayed_work(system_wq, &npinfo->tx_work, 0);
        // Queued, not sent; still a taken status, so a stacked caller
        // does not queue the frame a second time.
        return NET_XMIT_CN;
    }
    return NETDEV_TX_OK;
}

void netpoll_dev_info_free(rcu_callback_node *head)
{
    netpoll_dev_info *npinfo = container_of(head, netpoll_dev_info, rcu);
    skb_queue_purge(&npinfo->txq);
    cancel_delayed_work(&npinfo->tx_work);
    skb_queue_purge(&npinfo->txq);
    cancel_delayed_work(&npinfo->tx_work);
    kfree(npinfo);
}

skbuff *find_skb(netpoll *np, unsigned int len, unsigned int reserve)
{
    netpoll_drain_completions();
    netpoll_fill_pool();
    for (int count = 0; count < 10; count++) {
        skbuff *skb = alloc_skb(len, GFP_ATOMIC);
        if (!skb)
            skb = skb_dequeue(&skb_pool);
        if (skb) {
            refcount_set(&skb->users, 1);
            skb_reserve(skb, (int)reserve);
            return skb;
        }
        netpoll_poll_dev(np->dev);
    }
    return nullptr;
}

// The first of the device's IPv6 addresses whose link-local property is
// the one asked for.
bool first_ipv6_address(net_device *dev, bool linklocal, in6_addr *out)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return false;
    bool found = false;
    local_bh_disable();
    inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addresses, if_list) {
        if (!!(ipv6_addr_type(&ifp->addr) & IPV6_ADDR_LINKLOCAL) == linklocal) {
            *out = ifp->addr;
            found = true;
            break;
        }
    }
    local_bh_enable();
    return found;
}

bool first_ipv4_address(net_device *dev, u32 *out)
{
    const in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev || !in_dev->ifa_list)
        return false;
    *out = in_dev->ifa_list->ifa_local;
    return true;
}

} // namespace

void netpoll_poll_dev(net_device *dev)
{
    netpoll_dev_info *ni = info_of(dev);
    if (!ni || down_trylock(&ni->dev_lock))
        return;
    if (!netif_running(dev) || tx_queue_owned_here(dev)) {
        up(&ni->dev_lock);
        return;
    }
    if (dev->dev_ops->ndo_poll_controller)
        dev->dev_ops->ndo_poll_controller(dev);
    poll_napi(dev);
    up(&ni->dev_lock);
    netpoll_drain_completions();
}

void netpoll_poll_disable(net_device *dev)
{
    const int idx = srcu_read_lock(&netpoll_srcu);
    if (netpoll_dev_info *ni = info_of(dev))
        down(&ni->dev_lock);
    srcu_read_unlock(&netpoll_srcu, idx);
}

void netpoll_poll_enable(net_device *dev)
{
    rcu_read_lock();
    if (netpoll_dev_info *ni = info_of(dev))
        up(&ni->dev_lock);
    rcu_read_unlock();
}

int netpoll_send_skb(netpoll *np, skbuff *skb)
{
    if (!np) {
        dev_kfree_skb_irq(skb);
        return NET_XMIT_DROP;
    }
    unsigned long flags;
    local_irq_save(flags);
    const int ret = netpoll_send_skb_on_dev(np, skb);
    local_irq_restore(flags);
    return ret;
}

void netpoll_send_udp(netpoll *np, const char *msg, int len)
{
    WARN_ON_ONCE(!irqs_disabled());
    const int udp_len = len + 8;
    const int ip_len = udp_len + (np->ipv6 ? 40 : 20);
    net_device *dev = np->dev;
    const int reserved = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
    const int total = ip_len + reserved;
    skbuff *skb = find_skb(np, (unsigned int)(total + dev->needed_tailroom), (unsigned int)(total - len));
    if (!skb)
        return;
    memcpy(skb_put(skb, (unsigned int)len), msg, (size_t)len);

    u8 *uh = static_cast<u8 *>(skb_push(skb, 8));
    skb_reset_transport_header(skb);
    put_unaligned_be16(np->local_port, uh);
    put_unaligned_be16(np->remote_port, uh + 2);
    put_unaligned_be16((u16)udp_len, uh + 4);
    uh[6] = uh[7] = 0;
    const u32 sum = csum_partial(uh, udp_len, 0);
    u16 check = np->ipv6 ? csum_ipv6_magic(np->local_ip.in6, np->remote_ip.in6, (u32)udp_len, IPPROTO_UDP, sum)
                         : csum_tcpudp_magic(&np->local_ip.ip, &np->remote_ip.ip, (u32)udp_len, IPPROTO_UDP, sum);
    if (!check)
        check = 0xffff;
    put_unaligned_be16(check, uh + 6);

    u16 proto;
    if (np->ipv6) {
        u8 *ip6 = static_cast<u8 *>(skb_push(skb, 40));
        skb_reset_network_header(skb);
        put_unaligned_be32(0x60000000u, ip6);
        put_unaligned_be16((u16)udp_len, ip6 + 4);
        ip6[6] = IPPROTO_UDP;
        ip6[7] = 32;
        memcpy(ip6 + 8, np->local_ip.in6, 16);
        memcpy(ip6 + 24, np->remote_ip.in6, 16);
        proto = ETH_P_IPV6;
    } else {
        u8 *iph = static_cast<u8 *>(skb_push(skb, 20));
        skb_reset_network_header(skb);
        iph[0] = 0x45;
        iph[1] = 0;
        put_unaligned_be16((u16)ip_len, iph + 2);
        put_unaligned_be16((u16)atomic_inc_return(&ip_ident), iph + 4);
        iph[6] = iph[7] = 0;
        iph[8] = 64;
        iph[9] = IPPROTO_UDP;
        iph[10] = iph[11] = 0;
        memcpy(iph + 12, &np->local_ip.ip, 4);
        memcpy(iph + 16, &np->remote_ip.ip, 4);
        put_unaligned_be16(csum_fold(csum_partial(iph, 20, 0)), iph + 10);
        proto = ETH_P_IP;
    }
    u8 *eth = static_cast<u8 *>(skb_push(skb, ETH_HLEN));
    skb_reset_mac_header(skb);
    memcpy(eth, np->remote_mac, ETH_ALEN);
    memcpy(eth + ETH_ALEN, dev->dev_addr, ETH_ALEN);
    put_unaligned_be16(proto, eth + 12);
    skb->protocol = cpu_to_be16(proto);
    skb->dev = dev;
    netpoll_send_skb(np, skb);
}

int __netpoll_setup(netpoll *np, net_device *ndev)
{
    np->dev = ndev;
    (void)strscpy(np->dev_name, ndev->name, IFNAMSIZ);
    if (ndev->priv_flags & IFF_DISABLE_NETPOLL) {
        printk(KERN_ERR "netpoll: %s: %s doesn't support polling, aborting\n", np->name, np->dev_name);
        return -ENOTSUPP;
    }
    if (!srcu_ready) {
        if (init_srcu_struct(&netpoll_srcu))
            return -ENOMEM;
        srcu_ready = true;
    }
    netpoll_dev_info *npinfo = info_of(ndev);
    if (!npinfo) {
        npinfo = static_cast<netpoll_dev_info *>(kzalloc(sizeof(*npinfo), GFP_KERNEL));
        if (!npinfo)
            return -ENOMEM;
        sema_init(&npinfo->dev_lock, 1);
        skb_queue_head_init(&npinfo->txq);
        INIT_DELAYED_WORK(&npinfo->tx_work, netpoll_retry_work);
        npinfo->tx_work.timer.flags |= TIMER_FLAG_IRQSAFE;
        refcount_set(&npinfo->refcnt, 1);
        if (ndev->dev_ops->ndo_netpoll_setup) {
            const int err = ndev->dev_ops->ndo_netpoll_setup(ndev, npinfo);
            if (err) {
                kfree(npinfo);
                return err;
            }
        }
    } else {
        refcount_inc(&npinfo->refcnt);
    }
    npinfo->owner = np;
    rcu_assign_pointer(ndev->npinfo, static_cast<void *>(npinfo));
    return 0;
}

int netpoll_setup(netpoll *np)
{
    rtnl_lock();
    net_device *ndev = np->dev_name[0] ? __dev_get_by_name(get_current()->ns_proxy->net_ns, np->dev_name) : nullptr;
    if (!ndev) {
        printk(KERN_ERR "netpoll: %s: %s doesn't exist, aborting\n", np->name, np->dev_name);
        rtnl_unlock();
        return -ENODEV;
    }
    dev_hold(ndev);
    int err = 0;
    if (netdev_master_upper_dev_get(ndev)) {
        printk(KERN_ERR "netpoll: %s: %s is a slave device, aborting\n", np->name, np->dev_name);
        err = -EBUSY;
        goto put;
    }
    if (!netif_running(ndev)) {
        printk(KERN_INFO "netpoll: %s: device %s not up yet, forcing it\n", np->name, np->dev_name);
        err = dev_open(ndev, nullptr);
        if (err) {
            printk(KERN_ERR "netpoll: %s: failed to open %s\n", np->name, ndev->name);
            goto put;
        }
        rtnl_unlock();
        const unsigned long atleast = jiffies + HZ / 10;
        const unsigned long atmost = jiffies + carrier_timeout * HZ;
        while (!netif_carrier_ok(ndev)) {
            if (time_after(jiffies, atmost)) {
                printk(KERN_NOTICE "netpoll: %s: timeout waiting for carrier\n", np->name);
                break;
            }
            msleep(1);
        }
        // Some drivers report carrier before the link can carry frames.
        if (time_before(jiffies, atleast)) {
            printk(KERN_NOTICE "netpoll: %s: carrier detect appears untrustworthy, waiting 4 seconds\n", np->name);
            msleep(4000);
        }
        rtnl_lock();
    }
    if (np->ipv6 ? ipv6_addr_any(reinterpret_cast<const in6_addr *>(np->local_ip.in6)) : !np->local_ip.ip) {
        if (!np->ipv6) {
            if (!first_ipv4_address(ndev, &np->local_ip.ip)) {
                printk(KERN_ERR "netpoll: %s: no IP address for %s, aborting\n", np->name, np->dev_name);
                err = -EDESTADDRREQ;
                goto put;
            }
            printk(KERN_INFO "netpoll: %s: local IP %pI4\n", np->name, &np->local_ip.ip);
        } else {
            const bool remote_ll =
                ipv6_addr_type(reinterpret_cast<const in6_addr *>(np->remote_ip.in6)) & IPV6_ADDR_LINKLOCAL;
            if (!first_ipv6_address(ndev, remote_ll, reinterpret_cast<in6_addr *>(np->local_ip.in6))) {
                printk(KERN_ERR "netpoll: %s: no IPv6 address for %s, aborting\n", np->name, np->dev_name);
                err = -EDESTADDRREQ;
                goto put;
            }
            printk(KERN_INFO "netpoll: %s: local IPv6 %pI6c\n", np->name, np->local_ip.in6);
        }
    }
    netpoll_fill_pool();
    err = __netpoll_setup(np, ndev);
    if (err)
        goto put;
    rtnl_unlock();
    return 0;
put:
    dev_put(ndev);
    rtnl_unlock();
    return err;
}

void __netpoll_cleanup(netpoll *np)
{
    netpoll_dev_info *npinfo = info_of(np->dev);
    if (!npinfo)
        return;
    synchronize_srcu(&netpoll_srcu);
    // The device keeps its info while other clients are attached.
    if (!refcount_dec_and_test(&npinfo->refcnt))
        return;
    if (np->dev->dev_ops->ndo_netpoll_cleanup)
        np->dev->dev_ops->ndo_netpoll_cleanup(np->dev);
    RCU_INIT_POINTER(np->dev->npinfo, nullptr);
    call_rcu(&npinfo->rcu, netpoll_dev_info_free);
}

void __netpoll_free(netpoll *np)
{
    ASSERT_RTNL();
    // Frames being sent finish first.
    synchronize_rcu();
    __netpoll_cleanup(np);
    kfree(np);
}

void netpoll_cleanup(netpoll *np)
{
    rtnl_lock();
    if (np->dev) {
        __netpoll_cleanup(np);
        dev_put(np->dev);
        np->dev = nullptr;
    }
    rtnl_unlock();
}

module_param_named("netpoll", carrier_timeout, carrier_timeout, uint, 0644);
