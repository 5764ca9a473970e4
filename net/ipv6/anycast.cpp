// IPv6 anycast addresses of devices: the counted per-device list, the
// global hash that answers whether an address is anycast, the local route
// of each, and /proc/net/anycast6.
#include <net/addrconf.h>
#include <net/ip6_route_netlink.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/proc_fs.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/printk.h>
#include <morvu/seq_file.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Keeps a list of anycast addresses with use counts for each device, and one hash over all of them
// for lookups. ipv6_dev_ac_inc adds an address or raises its count; ipv6_dev_ac_dec and
// ipv6_ac_destroy_dev unlink it, and aca_drop then deletes its route and frees the entry after an
// RCU grace period. An entry goes into the device list and the hash together, and
// ipv6_anycast_lock guards both. Allocations and route changes happen with that lock released.
constexpr unsigned int IN6_ADDR_HSIZE = 256;

constinit spinlock_t ipv6_anycast_lock = {};

namespace {

constinit hlist_head inet6_acaddr_lst[IN6_ADDR_HSIZE] = {};

// The shifts fold the XORed words into one byte, so the bucket is the XOR of all 16 address bytes,
// in either byte order. For 2001:db8:: that is 0x20 ^ 0x01 ^ 0x0d ^ 0xb8 = 0x94, bucket 148.
unsigned int acaddr_hash(const in6_addr *addr)
{
    u32 w[4];
    ipv6_addr_copy(w, addr->s6_addr);
    const u32 v = w[0] ^ w[1] ^ w[2] ^ w[3];
    return (v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & (IN6_ADDR_HSIZE - 1);
}

void aca_free_rcu(rcu_callback_node *head) { kfree(container_of(head, ipv6_anycast, rcu)); }

// Expects an entry that is already off both lists, and the lock released.
void aca_drop(ipv6_anycast *aca)
{
    if (aca->rt) {
        fib6_info *rt = aca->rt;
        aca->rt = nullptr;
        // The extra reference keeps rt valid until fib6_route_delete has returned.
        fib6_info_hold(rt);
        (void)fib6_route_delete(dev_net(aca->idev->ifdev), rt, false);
        fib6_info_release(rt);
    }
    call_rcu(&aca->rcu, aca_free_rcu);
}

} // namespace

int ipv6_dev_ac_inc(net_device *dev, const in6_addr *addr)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -EINVAL;
    if (idev->dead)
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&ipv6_anycast_lock, flags);
    for (ipv6_anycast *a = idev->anycast_addresses; a; a = a->next) {
        if (ipv6_addr_equal(&a->addr, addr)) {
            // After two calls for one address users is 2, so the first ipv6_dev_ac_dec leaves the
            // entry and its route in place.
            a->users++;
            spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
            return 0;
        }
    }
    // GFP_KERNEL allocations may sleep, which a spinlock forbids, so the lock is dropped before
    // them.
    spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
    fib6_info *rt = ip6_local_route_alloc(dev_net(dev), idev, addr, true, GFP_KERNEL);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    auto *aca = static_cast<ipv6_anycast *>(kzalloc(sizeof(ipv6_anycast), GFP_KERNEL));
    if (!aca) {
        fib6_info_release(rt);
        return -ENOMEM;
    }
    aca->addr = *addr;
    aca->idev = idev;
    aca->rt = rt;
    aca->users = 1;
    aca->cstamp = aca->tstamp = jiffies;
    INIT_HLIST_NODE(&aca->hash);
    // The entry is filled in before it is linked, since a hash lookup reads its addr and idev at
    // once.
    spin_lock_irqsave(&ipv6_anycast_lock, flags);
    aca->next = idev->anycast_addresses;
    idev->anycast_addresses = aca;
    hlist_add_head(&aca->hash, &inet6_acaddr_lst[acaddr_hash(addr)]);
    spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
    (void)fib6_route_insert(dev_net(dev), rt);
    return 0;
}

int ipv6_dev_ac_dec(net_device *dev, const in6_addr *addr)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&ipv6_anycast_lock, flags);
    // pp points at the link leading to the entry, so the head and a later entry are unlinked by
    // the same store.
    ipv6_anycast **pp = &idev->anycast_addresses;
    while (*pp && !ipv6_addr_equal(&(*pp)->addr, addr))
        pp = &(*pp)->next;
    ipv6_anycast *aca = *pp;
    if (!aca) {
        spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
        return -ENOENT;
    }
    if (--aca->users > 0) {
        spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
        return 0;
    }
    *pp = aca->next;
    hlist_del_init(&aca->hash);
    spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
    aca_drop(aca);
    return 0;
}

void ipv6_ac_destroy_dev(inet6_dev *idev)
{
    // One entry a round: unlinked under the lock, dropped without it. Use counts are ignored, as
    // the whole list goes.
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&ipv6_anycast_lock, flags);
        ipv6_anycast *aca = idev->anycast_addresses;
        if (aca) {
            idev->anycast_addresses = aca->next;
            hlist_del_init(&aca->hash);
        }
        spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
        if (!aca)
            return;
        aca_drop(aca);
    }
}

bool ipv6_chk_acast_addr(net_namespace *net, const net_device *dev, const in6_addr *addr)
{
    bool found = false;
    unsigned long flags;
    spin_lock_irqsave(&ipv6_anycast_lock, flags);
    for (ipv6_anycast *aca : hlist_items(&inet6_acaddr_lst[acaddr_hash(addr)], &ipv6_anycast::hash)) {
        const net_device *d = aca->idev->ifdev;
        // The hash is shared by all namespaces, hence the dev_net test. A null dev accepts the
        // address on any device of net.
        if (dev_net(d) == net && ipv6_addr_equal(&aca->addr, addr) && (!dev || d == dev)) {
            found = true;
            break;
        }
    }
    spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
    return found;
}

int ipv6_anycast_hash_init()
{
    for (auto &h : inet6_acaddr_lst)
        INIT_HLIST_HEAD(&h);
    return 0;
}

void ipv6_anycast_cleanup()
{
    // Frees nothing; it warns about entries that are still hashed.
    for (auto &h : inet6_acaddr_lst)
        WARN_ON(!hlist_empty(&h));
}

namespace {

int ac6_seq_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    // RCU covers the walk over the devices; the anycast list of a device needs the spinlock as
    // well.
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&ipv6_anycast_lock, flags);
        for (ipv6_anycast *aca = idev->anycast_addresses; aca; aca = aca->next)
            seq_printf(seq, "%-4d %-15s %pi6 %5d\n", dev->ifindex, dev->name, &aca->addr, aca->users);
        spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
    }
    rcu_read_unlock();
    return 0;
}

} // namespace

int ac6_proc_net_init(net_namespace *net)
{
    return proc_create_net_single("anycast6", 0444, net->proc_net, ac6_seq_show, nullptr) ? 0 : -ENOMEM;
}

void ac6_proc_net_exit(net_namespace *net) { remove_proc_entry("anycast6", net->proc_net); }
