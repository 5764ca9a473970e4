// IPv6 address configuration: the per-device record, addresses with
// their local and prefix routes, the link-local address from the MAC on
// NETDEV_UP, ::1 on the loopback device, duplicate-address detection with
// one solicitation, the address hash and the family-10 address messages.
// Changes run under the configuration lock; packet paths read the hash
// and the device lists with soft interrupts off.
#include <net/addrconf.h>
#include <net/addrconf_msg.h>
#include <net/addrconf_label.h>
#include <net/ndisc.h>
#include <net/ip6_core_calls.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_stubs.h>
#include <net/netns_ipv6.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <uapi/route_msg.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>
#include <morvu/percpu.h>
#include <morvu/printk.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/string.h>
#include <morvu/byteorder.h>
#include <morvu/workqueue.h>
#include <net/ipv6_mcast.h>
#include <net/ipv6_proc.h>
#include <net/proc_net.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>

// Keeps the IPv6 addresses of network devices and everything hung on them. An address is one
// record linked both into a global hash, where packet paths look it up, and into the list of its
// device's record, which device events create and destroy. Adding one links it, inserts its
// routes, joins its groups, notifies listeners and may start duplicate detection, which a timer
// finishes; deletion undoes this in one routine shared by requests, device-down handling and
// lifetime expiry. One spinlock guards hash, lists and address flags, while the configuration lock
// serialises the longer sequences around it. References keep a record alive once the spinlock is
// dropped.
constexpr int AF_INET6_FAMILY = 10;
// Has to stay a power of two, because inet6_addr_hash reduces its value with a mask of
// IN6_ADDR_HSIZE - 1.
constexpr unsigned int IN6_ADDR_HSIZE = 256;

namespace {

// Holds the addresses of all name spaces together, so a walk of a bucket must compare dev_net of
// the entry's device before it trusts an address match.
constinit hlist_head inet6_addr_lst[IN6_ADDR_HSIZE] = {};
// Guards the hash, the per-device address lists and the flags of the addresses. It is taken with
// interrupts saved because lookups come from packet paths and the detection timer takes it as
// well. Nothing that sleeps may run under it.
constinit spinlock_t addrconf_hash_lock = {};
// Null until addrconf_init has allocated it and again after clean-up; addrconf_verify_soon tests
// for that and then does nothing.
workqueue *addrconf_wq = nullptr;

// Folding the four words and then the four bytes of the result leaves the XOR of all sixteen
// address bytes, whatever the byte order of the machine. So ::1 falls in bucket 1, and fe80::1 in
// 0xfe ^ 0x80 ^ 0x01 = 0x7f, bucket 127. Addresses with the same bytes in another order share a
// bucket, which is why lookups compare the full address.
unsigned int inet6_addr_hash(const in6_addr *addr)
{
    u32 w[4];
    ipv6_addr_copy(w, addr->s6_addr);
    const u32 v = w[0] ^ w[1] ^ w[2] ^ w[3];
    return (v ^ (v >> 8) ^ (v >> 16) ^ (v >> 24)) & (IN6_ADDR_HSIZE - 1);
}

// Runs after the grace period that in6_ifa_put starts, and frees nothing but the record itself:
// the device record's reference was already given back there.
void inet6_ifa_free_rcu(rcu_callback_node *head)
{
    inet6_ifaddr *ifp = container_of(head, inet6_ifaddr, rcu);
    kfree(ifp);
}

// Expects the scope bits of an address type, as the multicast and anycast dumps pass them, and
// tests from the narrowest scope outwards. An address with none of the three bits set gets 0, the
// universal scope.
int scope_to_rt_scope(int scope)
{
    if (scope & IPV6_ADDR_LOOPBACK)
        return RT_SCOPE_HOST;
    if (scope & IPV6_ADDR_LINKLOCAL)
        return RT_SCOPE_LINK;
    if (scope & IPV6_ADDR_SITELOCAL)
        return 200;
    return 0;
}

} // namespace

// Drops one reference. The last one may go only after ipv6_del_addr has marked the address dead
// and unlinked it, hence the warning. The record also gives back the device record it pinned when
// it was added, and its memory goes through RCU so that a reader inside a read-side section can
// finish with it.
void in6_ifa_put(inet6_ifaddr *ifp)
{
    if (!refcount_dec_and_test(&ifp->refcnt))
        return;
    WARN_ON(!ifp->dead);
    if (ifp->idev)
        in6_dev_put(ifp->idev);
    call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

namespace {

// The caller must hold addrconf_hash_lock and take its own reference before releasing it, as the
// result comes without one. With any_dev false the device has to match exactly, so a null dev then
// matches nothing. usable_only drops tentative and failed addresses, optimistic ones included as
// long as they are tentative.
inet6_ifaddr *hash_find(net_namespace *net, const in6_addr *addr, net_device *dev, bool usable_only, bool any_dev)
{
    for (inet6_ifaddr *ifp : hlist_items(&inet6_addr_lst[inet6_addr_hash(addr)], &inet6_ifaddr::addr_lst)) {
        net_device *d = ifp->idev->ifdev;
        if (dev_net(d) != net || !ipv6_addr_equal(&ifp->addr, addr))
            continue;
        if (!any_dev && d != dev)
            continue;
        if (usable_only && (ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)))
            continue;
        return ifp;
    }
    return nullptr;
}

} // namespace

// Answers whether addr is one of ours, without handing out a reference. A failed address never
// counts. A tentative one counts only when it is optimistic and the caller has not banned
// IFA_F_TENTATIVE. An address on another device counts when the device check is skipped, or when
// strict is 0 and its scope is wider than link or loopback.
int ipv6_chk_addr_and_flags(net_namespace *net, const u8 *addr, const net_device *dev, bool skip_dev_check,
                            int strict, u32 banned_flags)
{
    in6_addr a;
    // The argument is a plain byte pointer, so the address is copied into a local in6_addr for the
    // hash and the comparisons.
    ipv6_addr_copy(a.s6_addr, addr);
    // Without a device there is nothing to compare with, so a null dev accepts a match on any
    // device even if the caller did not ask for that.
    skip_dev_check = skip_dev_check || !dev;
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    int found = 0;
    for (inet6_ifaddr *ifp : hlist_items(&inet6_addr_lst[inet6_addr_hash(&a)], &inet6_ifaddr::addr_lst)) {
        const net_device *d = ifp->idev->ifdev;
        if (dev_net(d) != net || !ipv6_addr_equal(&ifp->addr, &a))
            continue;
        // Comes before the tentative test on purpose: with IFA_F_TENTATIVE in banned_flags an
        // optimistic address is dropped here, while with banned_flags 0 it passes on and is
        // accepted below.
        if (ifp->flags & (banned_flags | IFA_F_DADFAILED))
            continue;
        if (!(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_OPTIMISTIC)) {
            // Link-local and loopback addresses count only on their device.
            if (skip_dev_check || d == dev ||
                (!strict && !(ifp->scope & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK)))) {
                found = 1;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    return found;
}

// The strictest common form: banning IFA_F_TENTATIVE means an address under detection is not ours
// yet, optimistic or not.
int ipv6_chk_addr(net_namespace *net, const u8 *addr, const net_device *dev, int strict)
{
    return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, IFA_F_TENTATIVE);
}

// Returns 1 as soon as one of the count addresses belongs to this name space, on whatever device
// and in whatever state, tentative ones included. The whole list is checked under one hold of the
// lock, so the answer describes a single moment; count 0 gives 0.
int ipv6_rpl_loop_check(net_namespace *net, const in6_addr *addrs, unsigned int count)
{
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    int found = 0;
    for (unsigned int i = 0; i < count && !found; i++) {
        for (inet6_ifaddr *ifp : hlist_items(&inet6_addr_lst[inet6_addr_hash(&addrs[i])], &inet6_ifaddr::addr_lst)) {
            if (dev_net(ifp->idev->ifdev) == net && ipv6_addr_equal(&ifp->addr, &addrs[i])) {
                found = 1;
                break;
            }
        }
    }
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    return found;
}

// Returns a usable address with a reference that the caller gives back through in6_ifa_put, or
// null. The device matters only when strict is set and dev is not null; otherwise the first match
// in the name space wins.
inet6_ifaddr *ipv6_get_ifaddr(net_namespace *net, const in6_addr *addr, net_device *dev, int strict)
{
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    inet6_ifaddr *ifp = hash_find(net, addr, dev, true, !strict || !dev);
    // The reference has to be taken before the lock is dropped, since from then on a deletion may
    // release the one held for the lists.
    if (ifp)
        in6_ifa_hold(ifp);
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    return ifp;
}

// The configuration paths use this one: it also finds tentative and failed addresses, so that they
// can be detected as existing, modified or deleted. The device must match, and a null dev
// therefore finds nothing.
inet6_ifaddr *ipv6_get_ifaddr_any(net_namespace *net, const in6_addr *addr, net_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    inet6_ifaddr *ifp = hash_find(net, addr, dev, false, false);
    if (ifp)
        in6_ifa_hold(ifp);
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    return ifp;
}

// Copies out the first link-local address on the device's list that has none of the banned flags
// and has not failed detection. The list is covered by the hash lock too, so walking it here
// excludes additions and removals. If nothing fits, *addr stays untouched and -EADDRNOTAVAIL is
// returned.
int ipv6_idev_lladdr_get(inet6_dev *idev, in6_addr *addr, u32 banned_flags)
{
    int err = -EADDRNOTAVAIL;
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    for (inet6_ifaddr *ifp : list_items(&idev->addresses, &inet6_ifaddr::if_list)) {
        if ((ifp->scope & IPV6_ADDR_LINKLOCAL) && !(ifp->flags & (banned_flags | IFA_F_DADFAILED))) {
            *addr = ifp->addr;
            err = 0;
            break;
        }
    }
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    return err;
}

int ipv6_dev_lladdr_get(net_device *dev, in6_addr *addr, u32 banned_flags)
{
    inet6_dev *idev = __in6_dev_get(dev);
    return idev ? ipv6_idev_lladdr_get(idev, addr, banned_flags) : -EADDRNOTAVAIL;
}

// Picks the source address for a destination by walking the whole hash and keeping the best
// candidate so far; ipv6_saddr_better holds the ranking and sees one pair at a time. Only the
// address value is copied out, so the caller gets no reference and the address may be removed
// right after. *saddr is written on success alone.
int ipv6_dev_get_saddr(net_namespace *net, const net_device *dst_dev, const in6_addr *daddr, unsigned int,
                       in6_addr *saddr)
{
    ipv6_saddr_target d;
    d.addr = *daddr;
    d.scope = ipv6_saddr_scope(daddr);
    // Index 0 stands for no particular device in the label lookup.
    const int dst_ifindex = dst_dev ? dst_dev->ifindex : 0;
    d.label = ipv6_addr_label(net, daddr, ipv6_addr_type(daddr), dst_ifindex);
    ipv6_saddr_candidate best{};
    bool have = false;
    // A destination of link or node scope is reached only on its device.
    const bool only_dev = dst_dev && d.scope <= IPV6_ADDR_SCOPE_LINKLOCAL;
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    for (unsigned int h = 0; h < IN6_ADDR_HSIZE; h++) {
        for (inet6_ifaddr *ifp : hlist_items(&inet6_addr_lst[h], &inet6_ifaddr::addr_lst)) {
            const net_device *dev = ifp->idev->ifdev;
            if (dev_net(dev) != net || (only_dev && dev != dst_dev))
                continue;
            // An address still under detection is no source, optimistic or not, since other nodes
            // might own it.
            if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED))
                continue;
            if (ifp->idev->dead || ifp->dead)
                continue;
            ipv6_saddr_candidate c;
            c.addr = ifp->addr;
            c.scope = ipv6_saddr_scope(&ifp->addr);
            c.flags = ifp->flags;
            c.prefix_len = (int)ifp->prefix_len;
            c.on_out_dev = dev == dst_dev;
            c.label = ipv6_addr_label(net, &ifp->addr, ipv6_addr_type(&ifp->addr), dev->ifindex);
            // A link-scope address elsewhere than the output device cannot
            // be answered.
            if (c.scope <= IPV6_ADDR_SCOPE_LINKLOCAL && dst_dev && dev != dst_dev)
                continue;
            // The first candidate is taken without a comparison, because best holds only zeroes
            // until then. A later one replaces it only when it ranks better, so on a tie the one
            // met first stays.
            if (!have || ipv6_saddr_better(&c, &best, &d)) {
                best = c;
                have = true;
            }
        }
    }
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    if (!have)
        return -EADDRNOTAVAIL;
    *saddr = best.addr;
    return 0;
}

// ---------------------------------------------------------------------------
// The per-device record.

namespace {

constexpr in6_addr if_all_nodes = {{0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr in6_addr ll_all_nodes = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr in6_addr ll_all_routers = {{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};

// Builds the record, publishes it in dev->ip6_ptr and returns it, or an ERR_PTR but never null.
// The four allocations are checked together so that one branch unwinds them. After publication
// nothing fails the call any more: a missing settings table or statistics file only gives a
// warning.
inet6_dev *ipv6_add_dev(net_device *dev)
{
    auto *idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
    if (!idev)
        return ERR_PTR<inet6_dev>(-ENOMEM);
    INIT_LIST_HEAD(&idev->addresses);
    INIT_LIST_HEAD(&idev->temp_addresses);
    const ipv6_net_state *st = ipv6_net_if_ready(dev_net(dev));
    // A new device starts from the name space's default settings when those exist, and from the
    // built-in ones otherwise.
    if (st)
        idev->settings = st->devconf_dflt;
    else
        ipv6_devconf_defaults(&idev->settings);
    // The structure copy brings the table pointer of the defaults along; it has to be cleared
    // because this record has no table of its own until addrconf_sysctl_register runs.
    idev->settings.sysctl_header = nullptr;
    idev->settings.mtu6 = (s32)dev->mtu;
    idev->ifdev = dev;
    idev->ip_stats = static_cast<u64 *>(__alloc_percpu(sizeof(u64) * IPSTATS_MIB_MAX, 8));
    idev->icmp_stats = static_cast<atomic_t *>(kzalloc(sizeof(atomic_t) * ICMP6_MIB_MAX, GFP_KERNEL));
    idev->icmp_type_stats = static_cast<atomic_t *>(kzalloc(sizeof(atomic_t) * ICMP6MSG_MIB_MAX, GFP_KERNEL));
    idev->ndisc_params = neigh_parms_alloc(dev, &nd_tbl);
    if (!idev->ip_stats || !idev->icmp_stats || !idev->icmp_type_stats || !idev->ndisc_params) {
        // The neighbour parameters need the test before release, while free_percpu and kfree
        // accept the null of an allocation that failed.
        if (idev->ndisc_params)
            neigh_parms_release(&nd_tbl, idev->ndisc_params);
        free_percpu(idev->ip_stats);
        kfree(idev->icmp_stats);
        kfree(idev->icmp_type_stats);
        kfree(idev);
        return ERR_PTR<inet6_dev>(-ENOMEM);
    }
    dev_hold(dev);
    // This reference belongs to dev->ip6_ptr; addrconf_ifdown drops it on unregistration. Each
    // address takes a further one, so the record outlives the device pointer until the last
    // address is gone.
    refcount_set(&idev->refs, 1);
    if (dev->flags & IFF_UP)
        idev->iface_flags |= IF_READY;
    ipv6_mc_init_idev(idev);
    // The release store makes the fields set above visible before the pointer, so a reader on
    // another processor that finds the record also finds it filled in. Initialisation that such
    // readers rely on belongs above this line.
    __atomic_store_n(&dev->ip6_ptr, idev, __ATOMIC_RELEASE);
    // Without its settings table the device still carries IPv6.
    if (addrconf_sysctl_register(idev))
        pr_warn("IPv6: %s: no settings table\n", dev->name);
    if (snmp6_register_dev(idev))
        pr_warn("IPv6: %s: no statistics file\n", dev->name);
    (void)ipv6_dev_mc_inc(dev, &if_all_nodes);
    (void)ipv6_dev_mc_inc(dev, &ll_all_nodes);
    if (idev->settings.forwarding)
        (void)ipv6_dev_mc_inc(dev, &ll_all_routers);
    return idev;
}

} // namespace

// Returns the device's record and creates it on first use. Callers must test with IS_ERR, as a
// failed creation yields an error pointer and not null. Creation changes the device, so this runs
// under the configuration lock.
inet6_dev *ipv6_find_idev(net_device *dev)
{
    inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        return idev;
    return ipv6_add_dev(dev);
}

// ---------------------------------------------------------------------------
// Routes of addresses.

namespace {

// Prepares a kernel route through dev without inserting it; the caller owns the reference on the
// result and errors come back as ERR_PTR. The destination is stored as given, so a prefix must
// already have its host bits cleared. A prefsrc, when passed, is stored as a full 128-bit address.
fib6_info *addr_route_new(net_device *dev, const in6_addr *dst, int plen, u32 table_id, u32 metric, u8 type,
                          u32 flags, const in6_addr *prefsrc)
{
    net_namespace *net = dev_net(dev);
    fib6_table *table = fib6_new_table(net, table_id);
    if (!table)
        return ERR_PTR<fib6_info>(-ENOBUFS);
    fib6_info *rt = fib6_info_new(GFP_KERNEL, true);
    if (!rt)
        return ERR_PTR<fib6_info>(-ENOMEM);
    fib6_nh_config cfg{};
    cfg.fc_table = table_id;
    cfg.fc_ifindex = dev->ifindex;
    netlink_ack_info ack{};
    int err = fib6_nexthop_init(net, &rt->fib6_nh[0], &cfg, GFP_KERNEL, &ack);
    if (err) {
        // The route has been linked nowhere and its next hop was not set up, so the memory is
        // freed directly instead of through fib6_info_release.
        kfree(rt);
        return ERR_PTR<fib6_info>(err);
    }
    rt->fib6_table = table;
    ipv6_addr_copy(rt->fib6_dst.addr, dst->s6_addr);
    rt->fib6_dst.plen = plen;
    if (prefsrc) {
        ipv6_addr_copy(rt->fib6_prefsrc.addr, prefsrc->s6_addr);
        rt->fib6_prefsrc.plen = 128;
    }
    rt->fib6_metric = metric;
    rt->fib6_protocol = RTPROT_KERNEL;
    rt->fib6_type = type;
    rt->fib6_flags = RTF_UP | flags;
    return rt;
}

// Inserts into the table chosen by addr_route_new. The caller keeps its own reference whether or
// not the insertion works and still has to release it.
int addr_route_insert(fib6_info *rt)
{
    fib6_request_info info{};
    info.nl_net = dev_net(rt->fib6_nh[0].nh_common.nhc_dev);
    netlink_ack_info ack{};
    fib6_table *table = rt->fib6_table;
    // Packet processing in soft interrupts takes the table lock too; with those interrupts
    // enabled, one arriving on this processor while the lock is held would spin for ever.
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    const int err = fib6_tree_add(&table->tb6_root, rt, &info, &ack);
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
    return err;
}

void addr_route_delete(fib6_info *rt)
{
    fib6_request_info info{};
    info.nl_net = dev_net(rt->fib6_nh[0].nh_common.nhc_dev);
    fib6_table *table = rt->fib6_table;
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    // A null node means the route is in no tree, for instance because addrconf_ifdown has already
    // purged the routes of the device before deleting its addresses. Deleting it a second time is
    // avoided here, under the table lock.
    if (rt->node)
        (void)fib6_tree_del(rt, &info);
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
}

// Adds a route of the device; an equal one already there is kept.
void addr_route_add(net_device *dev, const in6_addr *dst, int plen, u32 table_id, u32 metric, u8 type, u32 flags)
{
    in6_addr pfx = *dst;
    // Clears the host bits one at a time, from bit plen to bit 127, counting from the top of the
    // address. For plen 60, bits 60 to 63 clear the masks 0x08, 0x04, 0x02 and 0x01 in byte 7,
    // leaving its upper half, and bytes 8 to 15 become zero. With plen 128 nothing changes.
    for (int b = plen; b < 128; b++)
        pfx.s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
    fib6_info *rt = addr_route_new(dev, &pfx, plen, table_id, metric, type, flags, nullptr);
    if (IS_ERR(rt))
        return;
    (void)addr_route_insert(rt);
    // Gives back the creator's reference. An inserted route lives on through the tree, a refused
    // one goes away here.
    fib6_info_release(rt);
}

// The route of dev for exactly pfx/plen in the table, or null.
fib6_info *addr_route_find(net_device *dev, const in6_addr *pfx, int plen, u32 table_id)
{
    fib6_table *table = fib6_get_table(dev_net(dev), table_id);
    if (!table)
        return nullptr;
    fib6_info *found = nullptr;
    local_bh_disable();
    spin_lock(&table->tb6_lock);
    fib6_node *fn = fib6_tree_locate(&table->tb6_root, pfx->s6_addr, plen, nullptr, 0, true);
    for (fib6_info *rt = fn ? fn->leaf : nullptr; rt; rt = rt->fib6_next) {
        // Several routes can share one prefix in the table. Restricting the match to this device,
        // no shared next-hop object and the kernel's protocol keeps a route that a user or daemon
        // installed for the same prefix from being removed together with an address.
        if (rt->fib6_nh[0].nh_common.nhc_dev == dev && (rt->fib6_flags & RTF_UP) && !rt->nh &&
            rt->fib6_protocol == RTPROT_KERNEL) {
            fib6_info_hold(rt);
            found = rt;
            break;
        }
    }
    spin_unlock(&table->tb6_lock);
    local_bh_enable();
    return found;
}

// Counterpart of addr_route_add: the host bits are cleared the same way, so both can be given a
// full address. It does nothing when no matching kernel route exists, for example after the
// device's routes were purged.
void addr_route_remove(net_device *dev, const in6_addr *dst, int plen, u32 table_id)
{
    in6_addr pfx = *dst;
    for (int b = plen; b < 128; b++)
        pfx.s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
    fib6_info *rt = addr_route_find(dev, &pfx, plen, table_id);
    if (rt) {
        addr_route_delete(rt);
        fib6_info_release(rt);
    }
}

// ---------------------------------------------------------------------------
// Address messages to listeners.

void inet6_ifaddr_notify(int event, const inet6_ifaddr *ifp, const nlmsghdr *nlh, u32 portid)
{
    net_namespace *net = dev_net(ifp->idev->ifdev);
    skbuff *skb = nlmsg_new(inet6_ifaddr_msg_size(), GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, -ENOBUFS);
        return;
    }
    if (inet6_ifaddr_fill(skb, ifp, jiffies, portid, nlh ? nlh->nlmsg_seq : 0, event, 0) < 0) {
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTNLGRP_IPV6_IFADDR, -EMSGSIZE);
        return;
    }
    rtnl_notify(skb, net, portid, RTNLGRP_IPV6_IFADDR, nlh, GFP_ATOMIC);
}

// ---------------------------------------------------------------------------
// Adding and removing addresses.

struct ifa6_config {
    // The complete address, host bits included; functions that need the prefix clear those bits
    // themselves. The pointer is read only during ipv6_add_addr, so a local variable of the caller
    // is enough.
    const in6_addr *pfx;
    unsigned int plen;
    u32 ifa_flags;
    // Metric of the prefix route; 0 selects IP6_RT_PRIO_ADDRCONF.
    u32 rt_priority;
    // Lifetimes count seconds, and INFINITY_LIFE_TIME means no end. valid_lft may not be 0, and
    // preferred_lft may not exceed it.
    u32 valid_lft;
    u32 preferred_lft;
};

void dad_timer_fn(wheel_timer *t);

// A forwarding interface answers the subnet-router anycast address of
// each of its prefixes.
void addr_anycast_join(inet6_ifaddr *ifp, bool join)
{
    // With a prefix of 128 the subnet-router address would be the address itself, and with 127 one
    // of the only two in the subnet, so neither gets one. Loopback and link-local addresses are
    // left out as well.
    if (ifp->prefix_len >= 127 || (ifp->scope & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)))
        return;
    // anycast_joined makes repeated calls harmless and pairs each leave with a join that
    // succeeded. Forwarding is required for joining only: when it has just been switched off, the
    // leave must still go through.
    if (join == ifp->anycast_joined || (join && !ifp->idev->settings.forwarding))
        return;
    in6_addr any = ifp->addr;
    // Same clearing of host bits as for prefix routes: for a /64 the last eight bytes become zero,
    // which gives the subnet-router address.
    for (unsigned int b = ifp->prefix_len; b < 128; b++)
        any.s6_addr[b / 8] &= (u8) ~(0x80 >> (b % 8));
    if (join) {
        ifp->anycast_joined = ipv6_dev_ac_inc(ifp->idev->ifdev, &any) == 0;
    } else {
        ifp->anycast_joined = false;
        (void)ipv6_dev_ac_dec(ifp->idev->ifdev, &any);
    }
}

// The solicited-node group of the address, joined and left in pairs.
void addr_mc_join(net_device *dev, const in6_addr *addr, bool join)
{
    // Such devices do not resolve neighbours, so nobody would send solicitations to the group.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return;
    in6_addr sol;
    // The group depends only on the last 24 bits of the address, so two addresses of a device with
    // equal low bits share it. That is why joins and leaves are counted and must balance.
    addrconf_addr_solict_mult(addr, &sol);
    if (join)
        (void)ipv6_dev_mc_inc(dev, &sol);
    else
        (void)ipv6_dev_mc_dec(dev, &sol);
}

// Detection of a tentative address: the first probe now, the rest and the
// verdict from the timer.
void addrconf_dad_start(inet6_ifaddr *ifp)
{
    inet6_dev *idev = ifp->idev;
    in6_ifa_hold(ifp); // the timer's
    // Nonzero from here on, which also tells addrconf_dad_start_waiting that this address has been
    // started. The probe sent below is the first of this number.
    ifp->dad_probes = (u8)idev->settings.dad_transmits;
    ndisc_send_dad_probe(ifp);
    // A nonzero result means the timer was already pending and already owns a reference, so the
    // one taken above is surplus.
    if (mod_timer(&ifp->dad_timer, (u32)(jiffies + ndisc_retrans_jiffies(idev))))
        in6_ifa_put(ifp);
}

// Addresses added while the interface waited for its link: detection
// starts once it is ready.
void addrconf_dad_start_waiting(inet6_dev *idev)
{
    // Detection sends packets and cannot run under the spinlock, so each round picks one address,
    // holds it, drops the lock and starts it. The search then restarts from the head because the
    // list may have changed. It ends because a started address has a probe count or a pending
    // timer and is no longer picked.
    for (;;) {
        inet6_ifaddr *ifp = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&addrconf_hash_lock, flags);
        for (inet6_ifaddr *o : list_items(&idev->addresses, &inet6_ifaddr::if_list)) {
            if ((o->flags & IFA_F_TENTATIVE) && !(o->flags & IFA_F_DADFAILED) && !o->dead && !o->dad_probes &&
                !timer_pending(&o->dad_timer)) {
                ifp = o;
                in6_ifa_hold(ifp);
                break;
            }
        }
        spin_unlock_irqrestore(&addrconf_hash_lock, flags);
        if (!ifp)
            return;
        addrconf_dad_start(ifp);
        in6_ifa_put(ifp);
    }
}

// Creates an address and everything belonging to it, under the configuration lock. Checks and
// allocations come first; once the record is linked the function always succeeds. The result
// carries no reference for the caller, since the one set here belongs to the lists: the callers
// only test it with IS_ERR.
inet6_ifaddr *ipv6_add_addr(inet6_dev *idev, const ifa6_config *cfg, const nlmsghdr *nlh, u32 portid,
                            netlink_ack_info *extack)
{
    net_device *dev = idev->ifdev;
    const int addr_type = ipv6_addr_type(cfg->pfx);
    // Refuses multicast, IPv4-mapped and unspecified addresses, and the loopback address on any
    // device that is not a loopback.
    if ((addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_MAPPED)) || addr_type == IPV6_ADDR_ANY ||
        ((addr_type & IPV6_ADDR_LOOPBACK) && !(dev->flags & IFF_LOOPBACK))) {
        if (extack)
            extack->msg = "Invalid address";
        return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
    }
    // A record on its way out stays reachable through references after ip6_ptr is cleared; an
    // address added now would never be removed by addrconf_ifdown.
    if (idev->dead)
        return ERR_PTR<inet6_ifaddr>(-ENODEV);
    if (idev->settings.disable_ipv6)
        return ERR_PTR<inet6_ifaddr>(-EACCES);
    if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft)
        return ERR_PTR<inet6_ifaddr>(-EINVAL);
    {
        // Compares the address on this device only, in any state, so a tentative or failed one is
        // a duplicate too while the same address on another device is not. The prefix length plays
        // no part. The configuration lock keeps the answer true until the insertion below.
        inet6_ifaddr *old = ipv6_get_ifaddr_any(dev_net(dev), cfg->pfx, dev);
        if (old) {
            in6_ifa_put(old);
            return ERR_PTR<inet6_ifaddr>(-EEXIST);
        }
    }
    auto *ifp = static_cast<inet6_ifaddr *>(kzalloc(sizeof(inet6_ifaddr), GFP_KERNEL));
    if (!ifp)
        return ERR_PTR<inet6_ifaddr>(-ENOBUFS);
    // The host route in the local table makes the address deliverable. It is created before the
    // address is linked, so that a failure needs nothing more than freeing ifp.
    fib6_info *f6i = addr_route_new(dev, cfg->pfx, 128, RT_TABLE_LOCAL, 0, RTN_LOCAL, RTF_NONEXTHOP | RTF_LOCAL, nullptr);
    if (IS_ERR(f6i)) {
        kfree(ifp);
        return ERR_PTR<inet6_ifaddr>((int)PTR_ERR(f6i));
    }
    ifp->addr = *cfg->pfx;
    ifp->prefix_len = cfg->plen;
    ifp->rt_priority = cfg->rt_priority;
    ifp->flags = cfg->ifa_flags;
    // The valid lifetime alone decides permanence; a PERMANENT bit passed with a finite lifetime
    // is cleared again.
    if (cfg->valid_lft == INFINITY_LIFE_TIME)
        ifp->flags |= IFA_F_PERMANENT;
    else
        ifp->flags &= ~IFA_F_PERMANENT;
    if (!cfg->preferred_lft)
        ifp->flags |= IFA_F_DEPRECATED;
    ifp->valid_lft = cfg->valid_lft;
    ifp->prefered_lft = cfg->preferred_lft;
    ifp->scope = addr_type & IPV6_ADDR_SCOPE_MASK;
    ifp->cstamp = ifp->tstamp = jiffies;
    // The address keeps the creator's reference on its route until ipv6_del_addr releases it.
    ifp->rt = f6i;
    refcount_set(&ifp->refcnt, 1); // the lists' reference
    in6_dev_hold(idev);
    ifp->idev = idev;
    timer_setup(&ifp->dad_timer, dad_timer_fn, 0);
    INIT_HLIST_NODE(&ifp->addr_lst);
    // Duplicate-address detection runs on links that resolve neighbours.
    const bool dad = !(cfg->ifa_flags & IFA_F_NODAD) && idev->settings.accept_dad && idev->settings.dad_transmits > 0 &&
                     !(dev->flags & (IFF_LOOPBACK | IFF_NOARP)) && (dev->flags & IFF_UP);
    // The flag is set before the address becomes visible in the hash, otherwise a lookup could use
    // it before detection has begun. A TENTATIVE bit from the caller is dropped when no detection
    // will run.
    if (dad)
        ifp->flags |= IFA_F_TENTATIVE;
    else
        ifp->flags &= ~IFA_F_TENTATIVE;
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    hlist_add_head(&ifp->addr_lst, &inet6_addr_lst[inet6_addr_hash(&ifp->addr)]);
    // Ordered by scope: the widest first, so selection meets it early.
    list_head *pos = &idev->addresses;
    // A global address has no scope bit and compares as 0. If the list holds a global and a
    // link-local address, a new global one stops at the link-local entry and goes in front of it,
    // behind the older global one. Without a larger entry, pos stays the head and the address goes
    // to the end.
    for (inet6_ifaddr *o : list_items(&idev->addresses, &inet6_ifaddr::if_list)) {
        if (o->scope > ifp->scope) {
            pos = &o->if_list;
            break;
        }
    }
    list_add_tail(&ifp->if_list, pos);
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    (void)addr_route_insert(f6i);
    // The on-link prefix route is skipped when the caller manages it (IFA_F_NOPREFIXROUTE) and for
    // a /128, whose prefix is the address itself.
    if (!(ifp->flags & IFA_F_NOPREFIXROUTE) && cfg->plen < 128)
        addr_route_add(dev, &ifp->addr, (int)cfg->plen, RT_TABLE_MAIN,
                       cfg->rt_priority ? cfg->rt_priority : IP6_RT_PRIO_ADDRCONF, RTN_UNICAST, 0);
    addr_mc_join(dev, &ifp->addr, true);
    addr_anycast_join(ifp, true);
    inet6_ifaddr_notify(RTM_NEWADDR, ifp, nlh, portid);
    (void)inet6addr_notifier_call_chain(NETDEV_UP, ifp);
    // Only an address with some finite lifetime needs the lifetime work; running it at once lets
    // it compute a new wake-up that takes this address into account.
    if (!(ifp->flags & IFA_F_PERMANENT) || ifp->prefered_lft != INFINITY_LIFE_TIME)
        addrconf_verify_soon();
    // With detection, dad_timer_fn makes this call when a link-local address passes. Without it
    // the address is usable at once, so the multicast side is told here.
    if (!dad && (ifp->scope & IPV6_ADDR_LINKLOCAL) && (dev->flags & IFF_UP) && !(dev->flags & IFF_LOOPBACK))
        ipv6_mc_dad_done(idev);
    // A probe sent before the link carries frames is lost: until the
    // interface is ready the address waits, tentative.
    if (dad && (idev->iface_flags & IF_READY))
        addrconf_dad_start(ifp);
    return ifp;
}

// Whether another address of the device still covers pfx/plen.
bool prefix_still_used(inet6_dev *idev, const inet6_ifaddr *gone)
{
    for (inet6_ifaddr *o : list_items(&idev->addresses, &inet6_ifaddr::if_list))
        if (o != gone && o->prefix_len == gone->prefix_len && ipv6_prefix_equal(&o->addr, &gone->addr, o->prefix_len))
            return true;
    return false;
}

// Takes an address out of use. The caller needs the configuration lock and a reference of its own,
// because the last step drops the one of the lists while ifp is still in the caller's hands. It
// must not hold addrconf_hash_lock, which is taken inside.
void ipv6_del_addr(inet6_ifaddr *ifp, const nlmsghdr *nlh, u32 portid)
{
    inet6_dev *idev = ifp->idev;
    net_device *dev = idev->ifdev;
    // Has to happen outside the hash lock: the call waits for a running dad_timer_fn, and that
    // function takes the lock. If the timer was still pending, its handler will not run and its
    // reference is dropped here; otherwise the handler drops it.
    if (timer_delete_sync(&ifp->dad_timer))
        in6_ifa_put(ifp);
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    // Whoever sets dead under the lock does the tear-down. A second deletion of the same address
    // returns here, so the lists' reference is dropped once.
    if (ifp->dead) {
        spin_unlock_irqrestore(&addrconf_hash_lock, flags);
        return;
    }
    ifp->dead = true;
    hlist_del_init(&ifp->addr_lst);
    list_del_init(&ifp->if_list);
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    addr_mc_join(dev, &ifp->addr, false);
    addr_anycast_join(ifp, false);
    // The prefix route is shared: with two /64 addresses in the same prefix, deleting the first
    // leaves the route and deleting the second removes it.
    if (!(ifp->flags & IFA_F_NOPREFIXROUTE) && ifp->prefix_len < 128 && !prefix_still_used(idev, ifp))
        addr_route_remove(dev, &ifp->addr, (int)ifp->prefix_len, RT_TABLE_MAIN);
    if (ifp->rt) {
        addr_route_delete(ifp->rt);
        fib6_info_release(ifp->rt);
        ifp->rt = nullptr;
    }
    // Routes naming the address as their source stop doing so.
    rt6_prefsrc_remove(dev, dev_net(dev), ifp->addr.s6_addr);
    // Sent while the record still has its device and flags; the references keep both valid
    // although the address is already out of the lists.
    inet6_ifaddr_notify(RTM_DELADDR, ifp, nlh, portid);
    (void)inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
    in6_ifa_put(ifp);
}

// Fires one retransmit interval after each probe and runs on the reference taken in
// addrconf_dad_start. With dad_transmits 3 the start sends probe one, the first two expiries count
// 3 to 2 and 2 to 1 and send probes two and three, and the third expiry gives the verdict.
void dad_timer_fn(wheel_timer *t)
{
    inet6_ifaddr *ifp = container_of(t, inet6_ifaddr, dad_timer);
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    // False when the address was deleted or addrconf_dad_failure got in first; then the timer just
    // gives up its reference and the address keeps its state.
    const bool done = !ifp->dead && (ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_DADFAILED);
    if (done && ifp->dad_probes > 1) {
        ifp->dad_probes--;
        // The probe and the timer are handled without the lock, so that sending a packet never
        // happens inside the hash lock.
        spin_unlock_irqrestore(&addrconf_hash_lock, flags);
        ndisc_send_dad_probe(ifp);
        if (!mod_timer(&ifp->dad_timer, (u32)(jiffies + ndisc_retrans_jiffies(ifp->idev))))
            return; // the timer keeps its reference
        in6_ifa_put(ifp);
        return;
    }
    if (done)
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    if (done) {
        inet6_ifaddr_notify(RTM_NEWADDR, ifp, nullptr, 0);
        // Now usable: announce it so neighbours learn the link address.
        ndisc_send_unsol_na(ifp);
        if ((ifp->scope & IPV6_ADDR_LINKLOCAL))
            ipv6_mc_dad_done(ifp->idev);
    }
    in6_ifa_put(ifp);
}

} // namespace

// Called when another node turns out to use the address. TENTATIVE stays set and DADFAILED is
// added, so the timer's test fails and the address does not become usable; it remains listed until
// it is deleted.
void addrconf_dad_failure(inet6_ifaddr *ifp)
{
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    // Decides under the lock against a timer that may be finishing at the same time, and makes the
    // log line and the message appear once however many conflicting packets arrive.
    const bool first = !ifp->dead && (ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_DADFAILED);
    if (first)
        ifp->flags |= IFA_F_DADFAILED;
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    if (!first)
        return;
    pr_info("IPv6: %s: IPv6 duplicate address %pI6c used by another node detected!\n", ifp->idev->ifdev->name,
            &ifp->addr);
    inet6_ifaddr_notify(RTM_NEWADDR, ifp, nullptr, 0);
}

namespace {

// Forms fe80::/64 with the interface identifier in bytes 8 to 15; bytes 2 to 7 stay zero. When no
// identifier can be made from the hardware address, the device simply gets no link-local address
// here. A failure to add, such as -EEXIST, is ignored as well.
void addrconf_add_linklocal(inet6_dev *idev)
{
    net_device *dev = idev->ifdev;
    in6_addr addr{};
    addr.s6_addr[0] = 0xfe;
    addr.s6_addr[1] = 0x80;
    if (ipv6_eui64_from_mac(addr.s6_addr + 8, dev->dev_addr, dev->addr_len))
        return;
    ifa6_config cfg{&addr, 64, IFA_F_PERMANENT, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME};
    inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, nullptr, 0, nullptr);
    (void)ifp;
}

// Adds ::1 with prefix length 128, so it gets a host route in the local table but no prefix route.
void addrconf_add_loopback(inet6_dev *idev)
{
    in6_addr addr{};
    addr.s6_addr[15] = 1;
    ifa6_config cfg{&addr, 128, IFA_F_PERMANENT, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME};
    (void)ipv6_add_addr(idev, &cfg, nullptr, 0, nullptr);
}

// Every address goes when the device goes down; on unregistration the
// record goes too.
void addrconf_ifdown(net_device *dev, bool unregister)
{
    // Routes through the device go first (on unregistration all of them).
    rt6_dev_disable(dev, unregister ? NETDEV_UNREGISTER : NETDEV_DOWN);
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return;
    // ipv6_del_addr takes the hash lock itself and may wait for the timer, so the list cannot be
    // walked under the lock. Taking the first entry again each time works because the deletion
    // unlinks it.
    for (;;) {
        inet6_ifaddr *ifp = nullptr;
        unsigned long flags;
        spin_lock_irqsave(&addrconf_hash_lock, flags);
        if (!list_empty(&idev->addresses)) {
            ifp = container_of(idev->addresses.next, inet6_ifaddr, if_list);
            in6_ifa_hold(ifp);
        }
        spin_unlock_irqrestore(&addrconf_hash_lock, flags);
        if (!ifp)
            break;
        ipv6_del_addr(ifp, nullptr, 0);
        in6_ifa_put(ifp);
    }
    // Takes back the ff00::/8 and fe80::/64 routes that addrconf_notify adds for devices other
    // than loopback.
    if (!(dev->flags & IFF_LOOPBACK)) {
        static constexpr in6_addr mc = {{0xff}};
        addr_route_remove(dev, &mc, 8, RT_TABLE_LOCAL);
        static constexpr in6_addr ll = {{0xfe, 0x80}};
        addr_route_remove(dev, &ll, 64, RT_TABLE_MAIN);
    }
    // Remembered before the flag is cleared, so that the groups are taken down only if the
    // interface had been ready.
    const bool was_ready = idev->iface_flags & IF_READY;
    idev->iface_flags &= ~IF_READY;
    if (!unregister) {
        if (was_ready)
            ipv6_mc_down_dev(idev);
        return;
    }
    // Set before anything is released, so that code still holding the record sees that it is
    // finished; ipv6_add_addr refuses new addresses from here on.
    idev->dead = 1;
    (void)snmp6_unregister_dev(idev);
    addrconf_sysctl_unregister(idev);
    // New lookups through the device find nothing from here on, before the group lists and
    // neighbour parameters are destroyed below.
    __atomic_store_n(&dev->ip6_ptr, nullptr, __ATOMIC_RELEASE);
    ipv6_mc_destroy_idev(idev);
    ipv6_ac_destroy_dev(idev);
    neigh_parms_release(&nd_tbl, idev->ndisc_params);
    idev->ndisc_params = nullptr;
    (void)neigh_ifdown(&nd_tbl, dev);
    // Drops the reference of dev->ip6_ptr. The record survives this line if others, such as an
    // address still held by someone, keep it.
    in6_dev_put(idev);
}

// Translates device events into the life of the IPv6 record: registration creates it, up with
// carrier makes it ready, down empties it and unregistration destroys it. addrconf_disable_change
// also calls it directly with a made-up NETDEV_UP.
int addrconf_notify(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    inet6_dev *idev = __in6_dev_get(dev);
    switch (event) {
    case NETDEV_REGISTER:
        // A device below the minimum MTU gets no record. The test is repeated on NETDEV_UP and
        // NETDEV_CHANGE, so one whose MTU was raised later gets its record then.
        if (!idev && dev->mtu >= IPV6_MIN_MTU) {
            idev = ipv6_add_dev(dev);
            if (IS_ERR(idev))
                return notifier_from_errno((int)PTR_ERR(idev));
        }
        break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
        // Routes follow the event even when IPv6 set-up stops at a check further down. Coming up
        // clears the dead mark, a returning carrier clears the link-down mark, and a lost carrier
        // marks the routes.
        if (event == NETDEV_UP)
            rt6_dev_sync_up(dev, RTNH_F_DEAD);
        else if (netif_carrier_ok(dev))
            rt6_dev_sync_up(dev, RTNH_F_LINKDOWN);
        else
            rt6_dev_sync_down(dev, NETDEV_CHANGE);
        if (dev->mtu < IPV6_MIN_MTU)
            break;
        if (!idev) {
            idev = ipv6_add_dev(dev);
            if (IS_ERR(idev))
                break;
        }
        // A device that is already ready does not repeat the set-up below, so a carrier that
        // returns has only its routes refreshed. addrconf_ifdown clears the mark and lets a later
        // NETDEV_UP pass.
        if (idev->settings.disable_ipv6 || (idev->iface_flags & IF_READY) || !(dev->flags & IFF_UP))
            break;
        // Without carrier nothing leaves the device: readiness (groups, the
        // link-local address and its detection) waits for the link.
        if (!netif_carrier_ok(dev))
            break;
        // Set before the link-local address is added, because ipv6_add_addr starts detection at
        // once only on a ready interface.
        idev->iface_flags |= IF_READY;
        ipv6_mc_up_dev(idev);
        if (dev->flags & IFF_LOOPBACK) {
            addrconf_add_loopback(idev);
        } else {
            static constexpr in6_addr mc = {{0xff}};
            addr_route_add(dev, &mc, 8, RT_TABLE_LOCAL, IP6_RT_PRIO_ADDRCONF, RTN_MULTICAST, 0);
            static constexpr in6_addr ll = {{0xfe, 0x80}};
            addr_route_add(dev, &ll, 64, RT_TABLE_MAIN, IP6_RT_PRIO_ADDRCONF, RTN_UNICAST, 0);
            addrconf_add_linklocal(idev);
        }
        // Picks up addresses that were added while the device was up but had no carrier; those
        // were left tentative with a probe count of 0.
        addrconf_dad_start_waiting(idev);
        break;
    case NETDEV_CHANGEMTU:
        if (idev && dev->mtu >= IPV6_MIN_MTU) {
            rt6_dev_mtu_update(dev, dev->mtu);
            idev->settings.mtu6 = (s32)dev->mtu;
            break;
        }
        // Below the minimum MTU the device loses IPv6 altogether, record and settings included, as
        // if it had been unregistered.
        if (idev)
            addrconf_ifdown(dev, true);
        break;
    case NETDEV_CHANGENAME:
        if (idev) {
            // The statistics file and the settings go by the new name.
            (void)snmp6_unregister_dev(idev);
            if (snmp6_register_dev(idev))
                pr_warn("IPv6: %s: no statistics file\n", dev->name);
            addrconf_sysctl_unregister(idev);
            if (addrconf_sysctl_register(idev))
                pr_warn("IPv6: %s: no settings table\n", dev->name);
        }
        break;
    case NETDEV_PRE_CHANGEADDR:
        if (idev)
            ipv6_mc_unmap_dev(idev);
        break;
    case NETDEV_CHANGEADDR:
        if (idev)
            ipv6_mc_remap_dev(idev);
        break;
    case NETDEV_DOWN:
        addrconf_ifdown(dev, false);
        break;
    case NETDEV_UNREGISTER:
        addrconf_ifdown(dev, true);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_entry addrconf_dev_notifier = {.notifier_call = addrconf_notify, .next = nullptr, .priority = 0};

// ---------------------------------------------------------------------------
// Routing-netlink requests of family 10.

net_namespace *request_net(skbuff *skb) { return skb->sk->sk_net; }

// Lifetimes and flags of an address already there (NLM_F_REPLACE).
int inet6_addr_modify(inet6_ifaddr *ifp, const ifa6_request *req, u32 ifa_flags)
{
    if (!req->valid_lft || req->preferred_lft > req->valid_lft)
        return -EINVAL;
    inet6_dev *idev = ifp->idev;
    net_device *dev = idev->ifdev;
    // The old priority and route flag are kept from before the update, since the decision about
    // the prefix route compares old with new.
    const u32 old_priority = ifp->rt_priority;
    const bool had_prefix_route = !(ifp->flags & IFA_F_NOPREFIXROUTE);
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    // Clears the flags that this request redefines and takes three of them from it. PERMANENT and
    // DEPRECATED are then derived from the lifetimes: a preferred lifetime of 0 deprecates the
    // address at once.
    u32 f = (ifp->flags & ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS |
                             IFA_F_NOPREFIXROUTE)) |
            (ifa_flags & (IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_NOPREFIXROUTE));
    if (req->valid_lft == INFINITY_LIFE_TIME)
        f |= IFA_F_PERMANENT;
    if (!req->preferred_lft)
        f |= IFA_F_DEPRECATED;
    ifp->flags = f;
    ifp->valid_lft = req->valid_lft;
    ifp->prefered_lft = req->preferred_lft;
    ifp->tstamp = jiffies;
    if (req->has_rt_priority)
        ifp->rt_priority = req->rt_priority;
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    // The prefix route follows the flag and the priority.
    const bool want_prefix_route = !(ifp->flags & IFA_F_NOPREFIXROUTE) && ifp->prefix_len < 128;
    // The route is touched only when its presence or its metric changes. If a request sets
    // IFA_F_NOPREFIXROUTE, had is true and want is false: the route is removed unless another
    // address shares the prefix, and none is added.
    if (ifp->prefix_len < 128 && (had_prefix_route != want_prefix_route || old_priority != ifp->rt_priority)) {
        if (had_prefix_route && !prefix_still_used(idev, ifp))
            addr_route_remove(dev, &ifp->addr, (int)ifp->prefix_len, RT_TABLE_MAIN);
        if (want_prefix_route)
            addr_route_add(dev, &ifp->addr, (int)ifp->prefix_len, RT_TABLE_MAIN,
                           ifp->rt_priority ? ifp->rt_priority : IP6_RT_PRIO_ADDRCONF, RTN_UNICAST, 0);
    }
    // The lifetimes may now end earlier than the time the work is sleeping until.
    addrconf_verify_soon();
    return 0;
}

// Adds an address, or updates it when it exists and the request says NLM_F_REPLACE without
// NLM_F_EXCL; other requests for an existing address get -EEXIST. The device record is created if
// missing.
int inet6_rtm_newaddr(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(skb);
    ifa6_request req;
    int err = inet6_addr_msg_parse(nlh, &req, extack);
    if (err < 0)
        return err;
    if (req.plen > 128)
        return -EINVAL;
    net_device *dev = __dev_get_by_index(net, req.ifindex);
    if (!dev)
        return -ENODEV;
    // Only these may be asked for; the rest are the kernel's.
    const u32 ifa_flags = req.flags & (IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_NOPREFIXROUTE | IFA_F_OPTIMISTIC);
    inet6_dev *idev = ipv6_find_idev(dev);
    if (IS_ERR(idev))
        return (int)PTR_ERR(idev);
    // Finds tentative and failed addresses too and returns a reference, which the branch below
    // gives back on success and failure alike.
    inet6_ifaddr *old = ipv6_get_ifaddr_any(net, &req.addr, dev);
    if (old) {
        if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
            err = -EEXIST;
        else if ((err = inet6_addr_modify(old, &req, ifa_flags)) == 0)
            inet6_ifaddr_notify(RTM_NEWADDR, old, nlh, netlink_cb(skb)->portid);
        in6_ifa_put(old);
        return err;
    }
    ifa6_config cfg{&req.addr, req.plen, ifa_flags, req.rt_priority, req.valid_lft, req.preferred_lft};
    inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, nlh, netlink_cb(skb)->portid, extack);
    return IS_ERR(ifp) ? (int)PTR_ERR(ifp) : 0;
}

// Address, device and prefix length must all match; the right address with another length is
// answered like a missing one, with -EADDRNOTAVAIL. The lookup's reference keeps the record valid
// through ipv6_del_addr.
int inet6_rtm_deladdr(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(skb);
    ifa6_request req;
    int err = inet6_addr_msg_parse(nlh, &req, extack);
    if (err < 0)
        return err;
    if (req.plen > 128)
        return -EINVAL;
    net_device *dev = __dev_get_by_index(net, req.ifindex);
    if (!dev)
        return -ENODEV;
    if (!__in6_dev_get(dev))
        return -ENXIO;
    inet6_ifaddr *ifp = ipv6_get_ifaddr_any(net, &req.addr, dev);
    if (!ifp)
        return -EADDRNOTAVAIL;
    if (ifp->prefix_len != req.plen) {
        in6_ifa_put(ifp);
        return -EADDRNOTAVAIL;
    }
    ipv6_del_addr(ifp, nlh, netlink_cb(skb)->portid);
    in6_ifa_put(ifp);
    return 0;
}

// One address by its value (and device when given).
int inet6_rtm_getaddr(skbuff *in_skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = request_net(in_skb);
    // The message header of this family is 8 bytes: family, prefix length, flags and scope in one
    // byte each, then the 32-bit interface index.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(8)) {
        extack->msg = "ipv6: Invalid header for get address request";
        return -EINVAL;
    }
    const u8 *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
    if (netlink_strict_get_check(in_skb)) {
        // A strict request may fill in nothing but the family and the index, so the three bytes
        // between them must be zero.
        if (ifm[1] || ifm[2] || ifm[3]) {
            extack->msg = "ipv6: Invalid values in header for get address request";
            return -EINVAL;
        }
        const auto *a = static_cast<const netlink_attribute *>(nlmsg_attrdata(nlh, 8));
        int rem = nlmsg_attrlen(nlh, 8);
        for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
            const int t = nla_type(a);
            if (t != IFA_ADDRESS && t != IFA_LOCAL && t != IFA_TARGET_NETNSID) {
                extack->msg = "ipv6: Unsupported attribute in get address request";
                return -EINVAL;
            }
        }
    }
    ifa6_request req;
    int err = inet6_addr_msg_parse(nlh, &req, extack);
    if (err < 0)
        return err;
    net_device *dev = req.ifindex ? __dev_get_by_index(net, req.ifindex) : nullptr;
    inet6_ifaddr *ifp = ipv6_get_ifaddr_any(net, &req.addr, dev);
    // Without a device the first lookup matches nothing, as it insists on a device. This one
    // accepts any device of the name space, but finds usable addresses only.
    if (!ifp && !dev)
        ifp = ipv6_get_ifaddr(net, &req.addr, nullptr, 0);
    if (!ifp)
        return -EADDRNOTAVAIL;
    skbuff *skb = nlmsg_new(inet6_ifaddr_msg_size(), GFP_KERNEL);
    if (!skb) {
        in6_ifa_put(ifp);
        return -ENOBUFS;
    }
    // Filling from the held record needs no hash lock; the reference is dropped right after,
    // before the result is examined, so both outcomes share one release.
    err = inet6_ifaddr_fill(skb, ifp, jiffies, netlink_cb(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
    in6_ifa_put(ifp);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, netlink_cb(in_skb)->portid);
}

// The interface a dump request names (0 for all) in *ifindex; a negative
// error for a strict request with anything else. The index is kept apart
// from the error: an index with the top bit set names no device, it is
// not a refusal.
int dump_request_ifindex(const netlink_callback *cb, const char *what, int *ifindex)
{
    *ifindex = 0;
    const nlmsghdr *nlh = cb->nlh;
    auto *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
    // Older callers may send a shorter header. That is refused in strict mode and otherwise read
    // as a request for all interfaces.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(8)) {
        if (cb->strict_check) {
            if (extack)
                extack->msg = "ipv6: Invalid header for address dump request";
            return -EINVAL;
        }
        return 0;
    }
    const u8 *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
    if (cb->strict_check) {
        if (ifm[1] || ifm[2] || ifm[3]) {
            if (extack)
                extack->msg = "ipv6: Invalid values in header for address dump request";
            return -EINVAL;
        }
        const auto *a = static_cast<const netlink_attribute *>(nlmsg_attrdata(nlh, 8));
        int rem = nlmsg_attrlen(nlh, 8);
        for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
            if (nla_type(a) != IFA_TARGET_NETNSID) {
                if (extack)
                    extack->msg = what;
                return -EINVAL;
            }
        }
    }
    *ifindex = (int)get_unaligned<u32>(ifm + 4);
    return 0;
}

// The three dumps walk devices and, per device, the addresses of one kind.
enum class dump_kind { unicast, multicast, anycast };

// Adds the addresses of one device to the message, skipping the first s_ip_idx that an earlier
// part already carried. Each kind has its own list and lock, held for the whole walk. A negative
// result means the message is full and *ip_idx names the entry to resume at.
int dump_device(skbuff *skb, netlink_callback *cb, inet6_dev *idev, dump_kind kind, long s_ip_idx, long *ip_idx)
{
    const u32 portid = netlink_cb(cb->skb)->portid, seq = cb->nlh->nlmsg_seq;
    const int ifindex = idev->ifdev->ifindex;
    int err = 0;
    unsigned long flags;
    if (kind == dump_kind::unicast) {
        spin_lock_irqsave(&addrconf_hash_lock, flags);
        for (inet6_ifaddr *ifp : list_items(&idev->addresses, &inet6_ifaddr::if_list)) {
            // Counts skipped and written entries alike, so the index is a position in the list and
            // can be used again by the next part.
            if ((*ip_idx)++ < s_ip_idx)
                continue;
            err = inet6_ifaddr_fill(skb, ifp, jiffies, portid, seq, RTM_NEWADDR, NLM_F_MULTI);
            if (err < 0)
                break;
        }
        spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    } else if (kind == dump_kind::multicast) {
        local_bh_disable();
        spin_lock(&mld_lists_lock);
        for (ipv6_mc_group *mc = idev->mcast_groups; mc; mc = mc->next) {
            if ((*ip_idx)++ < s_ip_idx)
                continue;
            err = inet6_ifacaddr_fill(skb, ifindex, scope_to_rt_scope(ipv6_addr_type(&mc->group) & IPV6_ADDR_SCOPE_MASK),
                                      &mc->group, IFA_MULTICAST, mc->created, mc->changed, portid, seq,
                                      RTM_GETMULTICAST, NLM_F_MULTI);
            if (err < 0)
                break;
        }
        spin_unlock(&mld_lists_lock);
        local_bh_enable();
    } else {
        spin_lock_irqsave(&ipv6_anycast_lock, flags);
        for (ipv6_anycast *ac = idev->anycast_addresses; ac; ac = ac->next) {
            if ((*ip_idx)++ < s_ip_idx)
                continue;
            err = inet6_ifacaddr_fill(skb, ifindex, scope_to_rt_scope(ipv6_addr_type(&ac->addr) & IPV6_ADDR_SCOPE_MASK),
                                      &ac->addr, IFA_ANYCAST, ac->cstamp, ac->tstamp, portid, seq, RTM_GETANYCAST,
                                      NLM_F_MULTI);
            if (err < 0)
                break;
        }
        spin_unlock_irqrestore(&ipv6_anycast_lock, flags);
    }
    // The entry that did not fit was already counted. If the third one fails, the counter stands
    // at 3 and goes back to 2, so the next part skips entries 0 and 1 and starts with the failed
    // one.
    if (err < 0)
        (*ip_idx)--;
    return err;
}

// Resumable walk over the devices of the name space. args[0] keeps the device position and args[1]
// the address position within it. After the last device args[0] lies past the end, so a further
// call adds nothing and returns the length of an empty message, which ends the dump.
int dump_addresses(skbuff *skb, netlink_callback *cb, dump_kind kind)
{
    net_namespace *net = request_net(skb);
    int filter_index;
    const int err = dump_request_ifindex(cb, "ipv6: Unsupported attribute in dump request", &filter_index);
    if (err)
        return err;
    const long s_idx = cb->args[0], s_ip_idx = cb->args[1];
    long idx = 0;
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        // Devices left out by the filter still count, so that a position means the same device in
        // the next part.
        if (idx < s_idx || (filter_index && dev->ifindex != filter_index)) {
            idx++;
            continue;
        }
        inet6_dev *idev = __in6_dev_get(dev);
        long ip_idx = 0;
        // The saved address position belongs to the device where the last part stopped; devices
        // after it start from 0.
        if (idev && dump_device(skb, cb, idev, kind, idx == s_idx ? s_ip_idx : 0, &ip_idx) < 0) {
            cb->args[0] = idx;
            cb->args[1] = ip_idx;
            return (int)skb->len;
        }
        idx++;
    }
    cb->args[0] = idx;
    cb->args[1] = 0;
    return (int)skb->len;
}

int inet6_dump_addrs(skbuff *skb, netlink_callback *cb) { return dump_addresses(skb, cb, dump_kind::unicast); }
int inet6_dump_mcaddrs(skbuff *skb, netlink_callback *cb) { return dump_addresses(skb, cb, dump_kind::multicast); }
int inet6_dump_acaddrs(skbuff *skb, netlink_callback *cb) { return dump_addresses(skb, cb, dump_kind::anycast); }

// ---------------------------------------------------------------------------
// Address lifetimes: one work item looks at every address, deprecates or
// deletes those whose time has come and sleeps until the next one is due,
// at most two minutes.

constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
// There is one work item for all devices and name spaces; addrconf_verify_soon pulls it forward,
// and the work sets its own next run.
constinit delayed_work_item addr_chk_work = {};

// The first address of the hash with work to do at now, held, or null.
inet6_ifaddr *lifetime_due(unsigned long now, unsigned long *next, ipv6_lifetime_action *action)
{
    for (unsigned int h = 0; h < IN6_ADDR_HSIZE; h++) {
        for (inet6_ifaddr *ifp : hlist_items(&inet6_addr_lst[h], &inet6_ifaddr::addr_lst)) {
            // Addresses still being checked for duplicates wait.
            if (ifp->flags & IFA_F_TENTATIVE)
                continue;
            const ipv6_lifetime_action a = ipv6_addr_lifetime_step(ifp->valid_lft, ifp->prefered_lft, ifp->flags,
                                                                   ifp->tstamp, now, next);
            if (a != ipv6_lifetime_action::keep) {
                in6_ifa_hold(ifp);
                *action = a;
                return ifp;
            }
        }
    }
    return nullptr;
}

void addrconf_verify_work(work_item *)
{
    rtnl_lock();
    const unsigned long now = jiffies;
    unsigned long next;
    // Handles one address per round, because deleting and notifying happen outside the spinlock.
    // The scan then starts from the beginning, with next set back to the two-minute limit, so the
    // final round, which finds nothing, leaves a deadline computed over the whole hash.
    for (;;) {
        next = now + ADDR_CHECK_FREQUENCY;
        ipv6_lifetime_action action = ipv6_lifetime_action::keep;
        unsigned long flags;
        spin_lock_irqsave(&addrconf_hash_lock, flags);
        inet6_ifaddr *ifp = lifetime_due(now, &next, &action);
        // Set under the same hold of the lock as the scan, so the next round already sees the
        // address as deprecated.
        if (ifp && action == ipv6_lifetime_action::deprecate)
            ifp->flags |= IFA_F_DEPRECATED;
        spin_unlock_irqrestore(&addrconf_hash_lock, flags);
        if (!ifp)
            break;
        if (action == ipv6_lifetime_action::expire)
            ipv6_del_addr(ifp, nullptr, 0);
        else
            inet6_ifaddr_notify(RTM_NEWADDR, ifp, nullptr, 0);
        in6_ifa_put(ifp);
    }
    // Signed on purpose: if the deadline passed while the loop ran, the difference is negative and
    // is raised to HZ / 10 below. A deadline 5 seconds away gives 5 * HZ.
    long delay = (long)(next - jiffies);
    if (delay < HZ / 10)
        delay = HZ / 10; // not sooner than a tenth of a second: lifetimes count whole seconds
    (void)mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &addr_chk_work, (unsigned long)delay);
    rtnl_unlock();
}

} // namespace

// Moves the next lifetime check to now; callers use it after adding or changing an address whose
// deadline may come before the scheduled run. The check itself runs later on the work queue, so
// this may be called with the configuration lock held.
void addrconf_verify_soon()
{
    if (addrconf_wq)
        (void)mod_delayed_work_on(WORK_CPU_UNBOUND, addrconf_wq, &addr_chk_work, 0);
}

// In-kernel way to add a permanent address, with no request behind it: listeners see sequence
// number 0 and errors come back as codes only. Needs the configuration lock, like the netlink
// path.
int inet6_addr_add(net_device *dev, const in6_addr *pfx, unsigned int plen, u32 ifa_flags)
{
    if (plen > 128)
        return -EINVAL;
    inet6_dev *idev = ipv6_find_idev(dev);
    if (IS_ERR(idev))
        return (int)PTR_ERR(idev);
    ifa6_config cfg{pfx, plen, ifa_flags | IFA_F_PERMANENT, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME};
    inet6_ifaddr *ifp = ipv6_add_addr(idev, &cfg, nullptr, 0, nullptr);
    return IS_ERR(ifp) ? (int)PTR_ERR(ifp) : 0;
}

// In-kernel counterpart of inet6_rtm_deladdr, with the same demand that the prefix length match.
int inet6_addr_del(net_device *dev, const in6_addr *pfx, unsigned int plen)
{
    inet6_ifaddr *ifp = ipv6_get_ifaddr_any(dev_net(dev), pfx, dev);
    if (!ifp)
        return -EADDRNOTAVAIL;
    if (ifp->prefix_len != plen) {
        in6_ifa_put(ifp);
        return -EADDRNOTAVAIL;
    }
    ipv6_del_addr(ifp, nullptr, 0);
    in6_ifa_put(ifp);
    return 0;
}

// ---------------------------------------------------------------------------
// Changed settings.

void addrconf_forward_change(inet6_dev *idev)
{
    net_device *dev = idev->ifdev;
    if (idev->settings.forwarding)
        (void)ipv6_dev_mc_inc(dev, &ll_all_routers);
    else
        (void)ipv6_dev_mc_dec(dev, &ll_all_routers);
    // Addresses change only under the configuration lock, held here.
    for (inet6_ifaddr *ifp : list_items(&idev->addresses, &inet6_ifaddr::if_list))
        addr_anycast_join(ifp, idev->settings.forwarding != 0);
}

// Expects the new value in the settings already. Disabling removes the addresses but keeps the
// record, so the settings table through which IPv6 is enabled again stays available.
void addrconf_disable_change(inet6_dev *idev)
{
    net_device *dev = idev->ifdev;
    if (idev->settings.disable_ipv6) {
        addrconf_ifdown(dev, false);
        return;
    }
    // Enabled again: a device that is up comes up for IPv6.
    netdev_notifier_info info{};
    info.dev = dev;
    // Goes through the normal bring-up, which still requires carrier; without it the set-up waits
    // for the later NETDEV_CHANGE. Addresses that had been configured by hand are not restored.
    if (dev->flags & IFF_UP)
        (void)addrconf_notify(nullptr, NETDEV_UP, &info);
}

namespace {

constinit pernet_ops addrconf_net_ops = {
    .init = addrconf_sysctl_net_init,
    .exit = addrconf_sysctl_net_exit,
};

} // namespace

// ---------------------------------------------------------------------------
// /proc/net/if_inet6 (and the anycast table beside it).

namespace {

// Prints the whole table in one call under the lock, in hash order and not by device. The columns
// are address, interface index, prefix length, scope bits, flags and device name; the flags column
// has room for the low eight bits only.
int if6_seq_show(seq_file *seq, void *)
{
    net_namespace *net = static_cast<net_namespace *>(seq->private_data);
    unsigned long flags;
    spin_lock_irqsave(&addrconf_hash_lock, flags);
    for (unsigned int h = 0; h < IN6_ADDR_HSIZE; h++) {
        for (inet6_ifaddr *ifp : hlist_items(&inet6_addr_lst[h], &inet6_ifaddr::addr_lst)) {
            const net_device *dev = ifp->idev->ifdev;
            if (dev_net(dev) != net)
                continue;
            seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, dev->ifindex, ifp->prefix_len,
                       ifp->scope, (u8)ifp->flags, dev->name);
        }
    }
    spin_unlock_irqrestore(&addrconf_hash_lock, flags);
    return 0;
}

int if6_proc_net_init(net_namespace *net)
{
    if (!proc_create_net_single("if_inet6", 0444, net->proc_net, if6_seq_show, nullptr))
        return -ENOMEM;
    // Both files exist or neither does: if the anycast table cannot be created, the first entry is
    // removed again, since a failed init leaves nothing for the exit handler.
    if (ac6_proc_net_init(net)) {
        remove_proc_entry("if_inet6", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void if6_proc_net_exit(net_namespace *net)
{
    ac6_proc_net_exit(net);
    remove_proc_entry("if_inet6", net->proc_net);
}

constinit pernet_ops if6_proc_net_ops = {
    .init = if6_proc_net_init,
    .exit = if6_proc_net_exit,
};

} // namespace

int if6_proc_subsys_init() { return register_pernet_subsys(&if6_proc_net_ops); }
void if6_proc_subsys_exit() { unregister_pernet_subsys(&if6_proc_net_ops); }

namespace {

rtnl_af_record inet6_af_ops = {
    .list = {nullptr, nullptr},
    .family = AF_INET6_FAMILY,
};

} // namespace

// Brings the address code up in dependency order: label table, per-name-space settings, work
// queue, loopback record, and only then the notifier and message handlers that rely on them. Each
// failure undoes the earlier steps in reverse; after the loopback record nothing here reports an
// error.
int addrconf_init()
{
    for (auto &h : inet6_addr_lst)
        INIT_HLIST_HEAD(&h);
    int err = ip6addrlbl_subsys_init();
    if (err) {
        pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
        return err;
    }
    err = register_pernet_subsys(&addrconf_net_ops);
    if (err) {
        ip6addrlbl_subsys_exit();
        return err;
    }
    addrconf_wq = alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, "ipv6_addrconf");
    if (!addrconf_wq) {
        unregister_pernet_subsys(&addrconf_net_ops);
        ip6addrlbl_subsys_exit();
        return -ENOMEM;
    }
    // Creating a device record is a configuration change and needs this lock.
    rtnl_lock();
    net_device *lo = init_net.loopback_dev;
    inet6_dev *idev = lo ? ipv6_find_idev(lo) : nullptr;
    rtnl_unlock();
    // A missing loopback device leaves idev null, which IS_ERR does not treat as an error, so
    // start-up goes on.
    if (IS_ERR(idev)) {
        destroy_workqueue(addrconf_wq);
        addrconf_wq = nullptr;
        unregister_pernet_subsys(&addrconf_net_ops);
        ip6addrlbl_subsys_exit();
        return (int)PTR_ERR(idev);
    }
    ip6_route_special_entries_init();
    (void)register_netdevice_notifier(&addrconf_dev_notifier);
    rtnl_af_register(&inet6_af_ops);
    rtnl_register_builtin(AF_INET6_FAMILY, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, 0);
    rtnl_register_builtin(AF_INET6_FAMILY, RTM_DELADDR, inet6_rtm_deladdr, nullptr, 0);
    // The single-address request is registered to run without the configuration lock; it works on
    // a reference taken under the hash lock instead.
    rtnl_register_builtin(AF_INET6_FAMILY, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_addrs,
                          RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register_builtin(AF_INET6_FAMILY, RTM_GETMULTICAST, nullptr, inet6_dump_mcaddrs, 0);
    rtnl_register_builtin(AF_INET6_FAMILY, RTM_GETANYCAST, nullptr, inet6_dump_acaddrs, 0);
    inet6_netconf_register();
    ip6addrlbl_rtnl_register();
    INIT_DELAYED_WORK(&addr_chk_work, addrconf_verify_work);
    addrconf_verify_soon();
    return 0;
}

// Stops the sources of new work first, message handlers and notifier, then waits for the lifetime
// work and destroys its queue. The caller must not hold the configuration lock: the wait would
// never end, because addrconf_verify_work takes that lock.
void addrconf_cleanup()
{
    rtnl_unregister(AF_INET6_FAMILY, RTM_NEWADDR);
    rtnl_unregister(AF_INET6_FAMILY, RTM_DELADDR);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETADDR);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETMULTICAST);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETANYCAST);
    rtnl_unregister(AF_INET6_FAMILY, RTM_GETNETCONF);
    rtnl_unregister(AF_INET6_FAMILY, 72);
    rtnl_unregister(AF_INET6_FAMILY, 73);
    rtnl_unregister(AF_INET6_FAMILY, 74);
    rtnl_af_unregister(&inet6_af_ops);
    (void)unregister_netdevice_notifier(&addrconf_dev_notifier);
    (void)cancel_delayed_work_sync(&addr_chk_work);
    destroy_workqueue(addrconf_wq);
    // Cleared so that a later addrconf_verify_soon does nothing instead of queueing on a destroyed
    // queue.
    addrconf_wq = nullptr;
    unregister_pernet_subsys(&addrconf_net_ops);
    ip6addrlbl_subsys_exit();
}
