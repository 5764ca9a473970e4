// IPv4 interface records: lookups the routing code and packet paths use
// under RCU (the record of an index, source-address selection).
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/arp.h>
#include <net/igmp.h>
#include <net/dev_ioctl.h>
#include <morvu/netdevice.h>
#include <morvu/bug.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/jiffies.h>
#include <morvu/notifier.h>
#include <morvu/printk.h>
#include <morvu/random.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/kernel.h>
#include <morvu/uaccess.h>
#include <morvu/workqueue.h>
#include <uapi/in.h>

in_device *inetdev_by_index(net_namespace *net, int ifindex)
{
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    return dev ? __in_dev_get_rcu(dev) : nullptr;
}


namespace {
// The first primary of a record with a scope other than link and not
// wider than asked.
__be32 in_dev_select_addr(const in_device *in_dev, int scope)
{
    for (const in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
            return ifa->ifa_local;
    }
    return 0;
}
} // namespace

__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope)
{
    if (!dev)
        return 0;
    const in_device *in_dev = __in_dev_get_rcu(dev);
    __be32 addr = 0;
    if (in_dev) {
        const int localnet_scope =
            in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
        for (const in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
            if (ifa->ifa_flags & IFA_F_SECONDARY)
                continue;
            if (min((int)ifa->ifa_scope, localnet_scope) > scope)
                continue;
            if (!dst || inet_ifa_match(dst, ifa))
                return ifa->ifa_local;
            if (!addr)
                addr = ifa->ifa_local;
        }
        if (addr)
            return addr;
    }
    net_namespace *net = dev_net(dev);
    const int master_idx = l3mdev_master_ifindex_rcu(dev);
    if (master_idx) {
        net_device *master = dev_get_by_index_rcu(net, master_idx);
        const in_device *m = master ? __in_dev_get_rcu(master) : nullptr;
        if (m) {
            addr = in_dev_select_addr(m, scope);
            if (addr)
                return addr;
        }
    }
    net_device *d;
    list_for_each_entry(d, &net->dev_base_head, dev_list) {
        if (l3mdev_master_ifindex_rcu(d) != master_idx)
            continue;
        const in_device *id = __in_dev_get_rcu(d);
        if (!id)
            continue;
        addr = in_dev_select_addr(id, scope);
        if (addr)
            return addr;
    }
    return 0;
}

// The global address hash: 256 buckets by local address and namespace.
namespace {
constexpr unsigned int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned int IN4_ADDR_HSIZE = 1u << IN4_ADDR_HSIZE_SHIFT;
hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

constinit BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
constinit BLOCKING_NOTIFIER_HEAD(inetaddr_validator_chain);

u32 inet_addr_hash(const net_namespace *net, __be32 addr)
{
    const u32 val = addr ^ net->hash_mix;
    return (val * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(net_namespace *net, in_ifaddr *ifa)
{
    hlist_add_head(&ifa->hash, &inet_addr_lst[inet_addr_hash(net, ifa->ifa_local)]);
}

void inet_hash_remove(in_ifaddr *ifa) { hlist_del_init(&ifa->hash); }

void rtnl_assert(const char *file, int line)
{
    static bool warned;
    if (!rtnl_is_locked() && !warned) {
        warned = true;
        pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
    }
}
#define DEVINET_ASSERT_RTNL() rtnl_assert(__FILE__, __LINE__)
} // namespace

void inet_ifaddr_free_rcu(rcu_callback_node *head)
{
    in_ifaddr *ifa = container_of(head, in_ifaddr, rcu_head);
    if (ifa->ifa_dev)
        in_dev_put(ifa->ifa_dev);
    kfree(ifa);
}

void in_dev_finish_destroy(in_device *idev)
{
    net_device *dev = idev->dev;
    WARN_ON(idev->ifa_list);
    WARN_ON(idev->mc_list);
    kfree(idev->mc_hash);
    idev->mc_hash = nullptr;
    dev_put(dev);
    if (!idev->dead)
        pr_err("Freeing alive in_device %p\n", idev);
    else
        kfree(idev);
}

void in_device_put_rcu(rcu_callback_node *head)
{
    in_device *idev = container_of(head, in_device, rcu_head);
    in_dev_put(idev);
}

int register_inetaddr_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier_entry *nb) { return blocking_notifier_chain_unregister(&inetaddr_chain, nb); }
int register_inetaddr_validator_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_register(&inetaddr_validator_chain, nb);
}
int unregister_inetaddr_validator_notifier(notifier_entry *nb)
{
    return blocking_notifier_chain_unregister(&inetaddr_validator_chain, nb);
}

in_ifaddr *inet_ifaddr_hash_lookup(net_namespace *net, __be32 addr)
{
    in_ifaddr *ifa;
    hlist_for_each_entry(ifa, &inet_addr_lst[inet_addr_hash(net, addr)], hash) {
        if (ifa->ifa_local == addr && net_eq(dev_net(ifa->ifa_dev->dev), net))
            return ifa;
    }
    return nullptr;
}

net_device *__ip_dev_find(net_namespace *net, __be32 addr, bool devref)
{
    net_device *result = nullptr;
    rcu_read_lock();
    in_ifaddr *ifa = inet_ifaddr_hash_lookup(net, addr);
    if (ifa) {
        result = ifa->ifa_dev->dev;
    } else {
        ipv4_flow_key fl4{};
        fl4.daddr = addr;
        fib_result res{};
        fib_table *local = fib_table_by_id(net, RT_TABLE_LOCAL);
        if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
            result = res.nhc->nhc_dev;
    }
    if (result && devref)
        dev_hold(result);
    rcu_read_unlock();
    return result;
}

in_ifaddr *inet_ifaddr_find_prefix(in_device *in_dev, __be32 prefix, __be32 mask)
{
    DEVINET_ASSERT_RTNL();
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
            return ifa;
    }
    return nullptr;
}

int inet_ifaddr_subnet_match(in_device *in_dev, __be32 a, __be32 b)
{
    for (const in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
        if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa)))
            return 1;
    }
    return 0;
}

namespace {
__be32 confirm_addr_indev(const in_device *in_dev, __be32 dst, __be32 local, int scope)
{
    const int localnet_scope = in_dev_conf_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET) ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    __be32 addr = 0;
    bool have_addr = false;
    bool same = false;
    for (const in_ifaddr *ifa = rcu_dereference(in_dev->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next)) {
        const int min_scope = min((int)ifa->ifa_scope, localnet_scope);
        if (!have_addr && (local == ifa->ifa_local || !local) && min_scope <= scope) {
            addr = ifa->ifa_local;
            have_addr = true;
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
            if (same && have_addr) {
                if (local || !dst)
                    break;
                // The candidate must share this subnet, or this address
                // answers itself.
                if (inet_ifa_match(addr, ifa))
                    break;
                if (min_scope <= scope) {
                    addr = ifa->ifa_local;
                    break;
                }
                same = false;
            }
        }
    }
    return same ? addr : 0;
}
} // namespace

__be32 inet_confirm_addr(net_namespace *net, in_device *in_dev, __be32 dst, __be32 local, int scope)
{
    if (in_dev)
        return confirm_addr_indev(in_dev, dst, local, scope);
    __be32 addr = 0;
    rcu_read_lock();
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        const in_device *id = __in_dev_get_rcu(dev);
        if (id) {
            addr = confirm_addr_indev(id, dst, local, scope);
            if (addr)
                break;
        }
    }
    rcu_read_unlock();
    return addr;
}

namespace {
// Unlinks the address at *ifap from list and hash and announces it gone.
void inet_ifaddr_unlink_notify(in_ifaddr **ifap, const nlmsghdr *nlh, u32 portid)
{
    in_ifaddr *ifa = *ifap;
    WRITE_ONCE(*ifap, ifa->ifa_next);
    inet_hash_remove(ifa);
    inet_ifaddr_notify(RTM_DELADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
}
} // namespace

void inet_ifaddr_delete(in_device *in_dev, in_ifaddr **ifap, int destroy, const nlmsghdr *nlh, u32 portid)
{
    in_ifaddr *promote = nullptr;
    in_ifaddr *ifa1 = *ifap;
    in_ifaddr **last_prim = ifap;
    in_ifaddr *prev_prom = nullptr;
    const bool do_promote = in_dev_conf_or(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES);
    DEVINET_ASSERT_RTNL();
    if (in_dev->dead)
        goto no_promotions;
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        in_ifaddr **ifap1 = &ifa1->ifa_next;
        in_ifaddr *ifa;
        while ((ifa = *ifap1) != nullptr) {
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
                last_prim = &ifa->ifa_next;
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                prev_prom = ifa;
                continue;
            }
            if (!do_promote) {
                inet_ifaddr_unlink_notify(ifap1, nlh, portid);
                call_rcu(&ifa->rcu_head, inet_ifaddr_free_rcu);
            } else {
                promote = ifa;
                break;
            }
        }
    }
    // The subnet's routes go while every address of it is still listed.
    if (promote) {
        for (in_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
                fib_del_ifaddr(ifa, ifa1);
        }
    }
no_promotions:
    inet_ifaddr_unlink_notify(ifap, nlh, portid);
    if (promote) {
        in_ifaddr *next_sec = promote->ifa_next;
        if (prev_prom) {
            WRITE_ONCE(prev_prom->ifa_next, promote->ifa_next);
            promote->ifa_next = *last_prim;
            WRITE_ONCE(*last_prim, promote);
        }
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        inet_ifaddr_notify(RTM_NEWADDR, promote, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
        for (in_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
            if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
                continue;
            fib_add_ifaddr(ifa);
        }
    }
    if (destroy)
        call_rcu(&ifa1->rcu_head, inet_ifaddr_free_rcu);
}

int inet_ifaddr_insert(in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid, netlink_ack_info *extack)
{
    in_device *in_dev = ifa->ifa_dev;
    DEVINET_ASSERT_RTNL();
    if (!ifa->ifa_local) {
        inet_ifaddr_free(ifa);
        return 0;
    }
    ifa->ifa_flags &= ~(IFA_F_SECONDARY | 0x95Fu);
    in_ifaddr **last_primary = &in_dev->ifa_list;
    in_ifaddr **ifap;
    in_ifaddr *ifa1;
    for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_ifaddr_free(ifa);
                return -EEXIST;
            }
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_ifaddr_free(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    inet_addr_validator_info ivi;
    ivi.ivi_addr = ifa->ifa_address;
    ivi.ivi_dev = in_dev;
    ivi.extack = extack;
    int ret = blocking_notifier_call_chain(&inetaddr_validator_chain, NETDEV_UP, &ivi);
    ret = notifier_to_errno(ret);
    if (ret) {
        inet_ifaddr_free(ifa);
        return ret;
    }
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        prandom_seed(ifa->ifa_local);
        ifap = last_primary;
    }
    ifa->ifa_next = *ifap;
    WRITE_ONCE(*ifap, ifa);
    inet_hash_insert(dev_net(in_dev->dev), ifa);
    inet_ifaddr_lifetime_kick();
    inet_ifaddr_notify(RTM_NEWADDR, ifa, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
    return 0;
}

void inet_ifaddr_free(in_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_ifaddr_free_rcu); }

in_ifaddr *inet_ifaddr_alloc()
{
    auto *ifa = static_cast<in_ifaddr *>(kzalloc(sizeof(in_ifaddr), GFP_KERNEL));
    if (ifa)
        INIT_HLIST_NODE(&ifa->hash);
    return ifa;
}

namespace {
in_device *in_device_create(net_device *dev, int *errp)
{
    DEVINET_ASSERT_RTNL();
    auto *in_dev = static_cast<in_device *>(kzalloc(sizeof(in_device), GFP_KERNEL));
    if (!in_dev) {
        *errp = -ENOMEM;
        return nullptr;
    }
    const in_device_conf *dflt = ipv4_devconf_dflt(dev_net(dev));
    // The explicit bits come along: what "default" set before the device
    // appeared no longer follows "default".
    if (dflt) {
        memcpy(in_dev->cnf.data, dflt->data, sizeof(in_dev->cnf.data));
        in_dev->cnf.state = dflt->state;
    }
    in_dev->cnf.sysctl = nullptr;
    in_dev->dev = dev;
    in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
    if (!in_dev->arp_parms) {
        kfree(in_dev);
        *errp = -ENOMEM;
        return nullptr;
    }
    if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING))
        dev_disable_lro(dev);
    dev_hold(dev);
    refcount_set(&in_dev->refcnt, 1);
    int err = in_device_sysctl_register(in_dev);
    if (err) {
        in_dev->dead = 1;
        neigh_parms_release(&arp_tbl, in_dev->arp_parms);
        in_dev_put(in_dev);
        *errp = err;
        return nullptr;
    }
    igmp_device_init(in_dev);
    if (dev->flags & IFF_UP)
        igmp_device_up(in_dev);
    rcu_assign_pointer(dev->ip_ptr, in_dev);
    return in_dev;
}

void in_device_destroy(in_device *in_dev)
{
    DEVINET_ASSERT_RTNL();
    net_device *dev = in_dev->dev;
    in_dev->dead = 1;
    igmp_device_destroy(in_dev);
    while (in_dev->ifa_list)
        inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
    WRITE_ONCE(dev->ip_ptr, nullptr);
    in_device_sysctl_unregister(in_dev);
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    arp_flush_device(dev);
    call_rcu(&in_dev->rcu_head, in_device_put_rcu);
}

void inetdev_changename(net_device *dev, in_device *in_dev)
{
    int named = 0;
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        char old[IFNAMSIZ];
        memcpy(old, ifa->ifa_label, IFNAMSIZ);
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        if (named++ == 0)
            goto skip;
        {
            const char *dot = strchr(old, ':');
            char suffix[IFNAMSIZ];
            if (!dot) {
                snprintf(suffix, sizeof(suffix), ":%d", named);
                dot = suffix;
            }
            const size_t slen = strlen(dot);
            const size_t nlen = strlen(dev->name);
            if (slen + nlen < IFNAMSIZ)
                memcpy(ifa->ifa_label + nlen, dot, slen + 1);
            else
                memcpy(ifa->ifa_label + (IFNAMSIZ - slen - 1), dot, slen + 1);
        }
    skip:
        inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
    }
}

void inetdev_send_gratuitous_arp(net_device *dev, in_device *in_dev)
{
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
        arp_send(1, 0x0806, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
}

constexpr unsigned int IPV4_MIN_MTU = 68;

int in_device_netdev_event_fn(notifier_entry *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    DEVINET_ASSERT_RTNL();
    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            int err = 0;
            in_dev = in_device_create(dev, &err);
            if (!in_dev)
                return notifier_from_errno(err);
            if (dev->flags & IFF_LOOPBACK) {
                in_dev->cnf.data[IPV4_DEVCONF_NOXFRM - 1] = 1;
                in_dev->cnf.data[IPV4_DEVCONF_NOPOLICY - 1] = 1;
                in_dev->cnf.state |= (1u << (IPV4_DEVCONF_NOXFRM - 1)) | (1u << (IPV4_DEVCONF_NOPOLICY - 1));
            }
        } else if (event == NETDEV_CHANGEMTU) {
            if (dev->mtu >= IPV4_MIN_MTU) {
                int err = 0;
                in_dev = in_device_create(dev, &err);
            }
        }
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_REGISTER:
        // A record left from before belongs to no device: destroy it as on
        // unregister before making the new one.
        in_device_destroy(in_dev);
        {
            int err = 0;
            if (!in_device_create(dev, &err))
                return notifier_from_errno(err);
        }
        break;
    case NETDEV_UP:
        if (dev->mtu < IPV4_MIN_MTU)
            break;
        if (dev->flags & IFF_LOOPBACK) {
            in_ifaddr *ifa = inet_ifaddr_alloc();
            if (ifa) {
                ifa->ifa_local = ifa->ifa_address = cpu_to_be32(0x7f000001);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                in_dev_hold(in_dev);
                ifa->ifa_dev = in_dev;
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
                in_dev->cnf.state = ~0u;
                (void)inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
            }
        }
        igmp_device_up(in_dev);
        [[fallthrough]];
    case NETDEV_CHANGEADDR:
        if (!in_dev_conf_max(in_dev, IPV4_DEVCONF_ARP_NOTIFY))
            break;
        [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
        inetdev_send_gratuitous_arp(dev, in_dev);
        break;
    case NETDEV_DOWN:
        igmp_device_down(in_dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        igmp_device_unmap(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        igmp_device_remap(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= IPV4_MIN_MTU)
            break;
        [[fallthrough]];
    case NETDEV_UNREGISTER:
        in_device_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        inetdev_changename(dev, in_dev);
        in_device_sysctl_unregister(in_dev);
        (void)in_device_sysctl_register(in_dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}
} // namespace

notifier_entry in_device_netdev_event = {.notifier_call = in_device_netdev_event_fn, .next = nullptr, .priority = 0};

// Address messages, lifetimes and the interface ioctls.
namespace {
constexpr int IFA_ADDRESS = 1;
constexpr int IFA_LOCAL = 2;
constexpr int IFA_LABEL = 3;
constexpr int IFA_BROADCAST = 4;
constexpr int IFA_CACHEINFO = 6;
constexpr int IFA_FLAGS = 8;
constexpr int IFA_RT_PRIORITY = 9;
constexpr int IFA_TARGET_NETNSID = 10;
constexpr int IFA_MAX = IFA_TARGET_NETNSID;
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX = 25;
constexpr u32 ADDRCONF_TIMER_FUZZ_MINUS = 2;
constexpr u32 ADDR_CHECK_FREQUENCY = 120 * 100;
constexpr u32 LIFETIME_CAP = 0x7FFFFFFF / 100;
constexpr int INITIAL_JIFFIES_OFFSET = 30000;

struct ifa_cacheinfo {
    u32 ifa_prefered;
    u32 ifa_valid;
    u32 cstamp;
    u32 tstamp;
};
static_assert(sizeof(ifa_cacheinfo) == 16);

constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}
constinit const nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    {},
    pol(NLA_TYPE_U32),                 // 1 address
    pol(NLA_TYPE_U32),                 // 2 local
    pol(NLA_TYPE_STRING, IFNAMSIZ - 1), // 3 label
    pol(NLA_TYPE_U32),                 // 4 broadcast
    {},                                // 5 anycast
    {},                                // 6 cache information: checked by length below
    {},                                // 7 multicast
    pol(NLA_TYPE_U32),                 // 8 flags
    pol(NLA_TYPE_U32),                 // 9 route priority
    pol(NLA_TYPE_S32),                 // 10 target namespace
};


u32 cstamp_delta(unsigned long cstamp) { return (u32)((cstamp + INITIAL_JIFFIES_OFFSET) * 100 / 100); }

int put_cacheinfo(skbuff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
    ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta(cstamp);
    ci.tstamp = cstamp_delta(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

void inet_addr_lifetime_work(work_item *);
constinit delayed_work_item check_lifetime_work = DELAYED_WORK_ITEM_INIT(check_lifetime_work, inet_addr_lifetime_work);
} // namespace

int inet_ifaddr_fill(skbuff *skb, const in_ifaddr *ifa, const inet_fill_args *args)
{
    nlmsghdr *nlh = nlmsg_put(skb, args->portid, args->seq, args->event, 8, (int)args->flags);
    if (!nlh)
        return -EMSGSIZE;
    u8 *ifm = static_cast<u8 *>(nlmsg_data(nlh));
    ifm[0] = AF_INET;
    ifm[1] = ifa->ifa_prefixlen;
    ifm[2] = (u8)ifa->ifa_flags;
    ifm[3] = ifa->ifa_scope;
    put_unaligned<u32>((u32)ifa->ifa_dev->dev->ifindex, ifm + 4);
    u32 preferred, valid;
    if (args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid))
        goto nla_put_failure;
    if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        if (preferred != INFINITY_LIFE_TIME) {
            const long tval = (long)(jiffies - ifa->ifa_tstamp) / 100;
            if (preferred > (u32)tval)
                preferred -= (u32)tval;
            else
                preferred = 0;
            if (valid != INFINITY_LIFE_TIME) {
                if (valid > (u32)tval)
                    valid -= (u32)tval;
                else
                    valid = 0;
            }
        }
    } else {
        preferred = INFINITY_LIFE_TIME;
        valid = INFINITY_LIFE_TIME;
    }
    if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put(skb, IFA_LABEL, (int)strlen(ifa->ifa_label) + 1, ifa->ifa_label)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
        put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void inet_ifaddr_notify(int event, in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid)
{
    inet_fill_args fillargs{};
    fillargs.portid = portid;
    fillargs.seq = nlh ? nlh->nlmsg_seq : 0;
    fillargs.event = event;
    fillargs.flags = 0;
    fillargs.netnsid = -1;
    net_namespace *net = dev_net(ifa->ifa_dev->dev);
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(nlmsg_align(8) + nla_total_size(IFNAMSIZ) + 3 * nla_total_size(4) +
                                nla_total_size(4) + nla_total_size(4) + nla_total_size(sizeof(ifa_cacheinfo)),
                            GFP_KERNEL);
    if (!skb)
        goto errout;
    err = inet_ifaddr_fill(skb, ifa, &fillargs);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

void inet_ifaddr_set_lifetime(in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    u32 timeout = valid_lft < LIFETIME_CAP ? valid_lft : LIFETIME_CAP;
    if (valid_lft == INFINITY_LIFE_TIME)
        ifa->ifa_flags |= IFA_F_PERMANENT;
    else
        ifa->ifa_valid_lft = timeout;
    if (prefered_lft != INFINITY_LIFE_TIME) {
        timeout = prefered_lft < LIFETIME_CAP ? prefered_lft : LIFETIME_CAP;
        if (!timeout)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = timeout;
    }
    ifa->ifa_tstamp = jiffies;
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

void inet_ifaddr_lifetime_kick()
{
    cancel_delayed_work(&check_lifetime_work);
    (void)queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

namespace {
void inet_addr_lifetime_work(work_item *)
{
    const u32 now = jiffies;
    u32 next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
    for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
        bool change_needed = false;
        rcu_read_lock();
        in_ifaddr *ifa;
        hlist_for_each_entry(ifa, &inet_addr_lst[i], hash) {
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            const u32 age = (now - (u32)ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / 100;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                change_needed = true;
            } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
                continue;
            } else if (age >= ifa->ifa_preferred_lft) {
                if (time_before((u32)ifa->ifa_tstamp + ifa->ifa_valid_lft * 100, next))
                    next = (u32)ifa->ifa_tstamp + ifa->ifa_valid_lft * 100;
                if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
                    change_needed = true;
            } else if (time_before((u32)ifa->ifa_tstamp + ifa->ifa_preferred_lft * 100, next)) {
                next = (u32)ifa->ifa_tstamp + ifa->ifa_preferred_lft * 100;
            }
        }
        rcu_read_unlock();
        if (!change_needed)
            continue;
        rtnl_lock();
        hlist_node *pos, *n;
        hlist_for_each_safe(pos, n, &inet_addr_lst[i]) {
            ifa = hlist_entry(pos, in_ifaddr, hash);
            if (ifa->ifa_flags & IFA_F_PERMANENT)
                continue;
            const u32 age = (now - (u32)ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / 100;
            if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
                for (in_ifaddr **ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
                    if (*ifap == ifa) {
                        inet_ifaddr_delete(ifa->ifa_dev, ifap, 1, nullptr, 0);
                        break;
                    }
                }
            } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                       !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                ifa->ifa_flags |= IFA_F_DEPRECATED;
                inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
            }
        }
        rtnl_unlock();
    }
    u32 next_sec = round_jiffies_up(next);
    u32 next_sched = next;
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = next_sec;
    const u32 now2 = jiffies;
    if (time_before(next_sched, now2 + 100))
        next_sched = now2 + 100;
    (void)queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now2);
}

in_ifaddr *inet_ifaddr_from_msg(net_namespace *net, const nlmsghdr *nlh, u32 *pvalid_lft, u32 *pprefered_lft,
                                netlink_ack_info *extack, int *errp)
{
    const netlink_attribute *tb[IFA_MAX + 1];
    *errp = -EINVAL;
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(8)) {
        extack->msg = "Invalid header length";
        return nullptr;
    }
    int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), ifa_ipv4_policy, 0, extack);
    if (err < 0) {
        *errp = err;
        return nullptr;
    }
    const u8 *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
    const u8 prefixlen = ifm[1];
    const int ifindex = (int)get_unaligned<u32>(ifm + 4);
    if (prefixlen > 32 || !tb[IFA_LOCAL])
        return nullptr;
    net_device *dev = __dev_get_by_index(net, ifindex);
    *errp = -ENODEV;
    if (!dev)
        return nullptr;
    in_device *in_dev = __in_dev_get_rtnl(dev);
    *errp = -ENOBUFS;
    if (!in_dev)
        return nullptr;
    in_ifaddr *ifa = inet_ifaddr_alloc();
    if (!ifa)
        return nullptr;
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = prefixlen;
    ifa->ifa_mask = inet_make_mask(prefixlen);
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm[2];
    ifa->ifa_scope = ifm[3];
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (tb[IFA_RT_PRIORITY])
        ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        if (nla_len(tb[IFA_CACHEINFO]) < (int)sizeof(ci)) {
            *errp = -EINVAL;
            inet_ifaddr_free(ifa);
            return nullptr;
        }
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
            *errp = -EINVAL;
            inet_ifaddr_free(ifa);
            return nullptr;
        }
        *pvalid_lft = ci.ifa_valid;
        *pprefered_lft = ci.ifa_prefered;
    }
    *errp = 0;
    return ifa;
}

in_ifaddr *find_matching_ifa(in_ifaddr *ifa)
{
    if (!ifa->ifa_local)
        return nullptr;
    for (in_ifaddr *ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

net_namespace *skb_sock_net(skbuff *skb) { return skb->sk->sk_net; }
} // namespace

int inet_addr_new_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = skb_sock_net(skb);
    u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
    int err;
    in_ifaddr *ifa = inet_ifaddr_from_msg(net, nlh, &valid_lft, &prefered_lft, extack, &err);
    if (!ifa)
        return err;
    const u32 portid = netlink_cb(skb)->portid;
    // Every setting of the record counts as set once a request is taken; a
    // refused one (by the insert's scope or validator checks too) leaves the
    // record as it was.
    in_device *in_dev = ifa->ifa_dev;
    in_ifaddr *ifa_existing = find_matching_ifa(ifa);
    if (!ifa_existing) {
        inet_ifaddr_set_lifetime(ifa, valid_lft, prefered_lft);
        if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
            err = inet_ifaddr_autojoin(net, true, ifa);
            if (err < 0) {
                inet_ifaddr_free(ifa);
                return err;
            }
        }
        err = inet_ifaddr_insert(ifa, nlh, portid, extack);
        if (!err)
            in_dev->cnf.state = ~0u;
        return err;
    }
    const u32 new_metric = ifa->ifa_rt_priority;
    inet_ifaddr_free(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EEXIST;
    ifa = ifa_existing;
    if (ifa->ifa_rt_priority != new_metric) {
        fib_prefix_route_metric_update(ifa, new_metric);
        ifa->ifa_rt_priority = new_metric;
    }
    inet_ifaddr_set_lifetime(ifa, valid_lft, prefered_lft);
    inet_ifaddr_lifetime_kick();
    in_dev->cnf.state = ~0u;
    inet_ifaddr_notify(RTM_NEWADDR, ifa, nlh, portid);
    return 0;
}

int inet_addr_del_request(skbuff *skb, nlmsghdr *nlh, netlink_ack_info *extack)
{
    net_namespace *net = skb_sock_net(skb);
    const netlink_attribute *tb[IFA_MAX + 1];
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(8)) {
        extack->msg = "Invalid header length";
        return -EINVAL;
    }
    int err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), ifa_ipv4_policy, 0, extack);
    if (err < 0)
        return err;
    const u8 *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
    in_device *in_dev = inetdev_by_index(net, (int)get_unaligned<u32>(ifm + 4));
    if (!in_dev)
        return -ENODEV;
    in_ifaddr *ifa;
    for (in_ifaddr **ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] &&
            (ifm[1] != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        if ((be32_to_cpu(ifa->ifa_address) & 0xf0000000u) == 0xe0000000u)
            (void)inet_ifaddr_autojoin(net, false, ifa);
        inet_ifaddr_delete(in_dev, ifap, 1, nlh, netlink_cb(skb)->portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

namespace {
int inet_dump_device_addrs(in_device *in_dev, skbuff *skb, netlink_callback *cb, int s_ip_idx,
                           inet_fill_args *fillargs)
{
    int ip_idx = 0;
    int err = 0;
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
        if (ip_idx < s_ip_idx)
            continue;
        u8 *start = skb->tail;
        err = inet_ifaddr_fill(skb, ifa, fillargs);
        if (err < 0)
            goto done;
        if (cb->prev_seq && cb->seq != cb->prev_seq)
            reinterpret_cast<nlmsghdr *>(start)->nlmsg_flags |= NLM_F_DUMP_INTR;
        cb->prev_seq = cb->seq;
    }
    err = 0;
done:
    cb->args[2] = ip_idx;
    return err;
}
} // namespace

int inet_addr_dump_request(skbuff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    inet_fill_args fillargs{};
    fillargs.portid = netlink_cb(cb->skb)->portid;
    fillargs.seq = nlh->nlmsg_seq;
    fillargs.event = RTM_NEWADDR;
    fillargs.flags = NLM_F_MULTI;
    fillargs.netnsid = -1;
    net_namespace *net = skb_sock_net(skb);
    net_namespace *tgt_net = net;
    const int s_h = (int)cb->args[0];
    const int s_idx = (int)cb->args[1];
    const int s_ip_idx = (int)cb->args[2];
    int h = 0, idx = 0;
    int err = 0;
    bool put_tgt = false;
    if (cb->strict_check) {
        netlink_ack_info *extack = reinterpret_cast<netlink_ack_info *>(cb->extack);
        netlink_ack_info dummy;
        if (!extack)
            extack = &dummy;
        if (nlh->nlmsg_len < (u32)nlmsg_msg_size(8)) {
            extack->msg = "ipv4: Invalid header for address dump request";
            return -EINVAL;
        }
        const u8 *ifm = static_cast<const u8 *>(nlmsg_data(nlh));
        if (ifm[1] || ifm[2] || ifm[3]) {
            extack->msg = "ipv4: Invalid values in header for address dump request";
            return -EINVAL;
        }
        fillargs.ifindex = (int)get_unaligned<u32>(ifm + 4);
        if (fillargs.ifindex) {
            cb->answer_flags |= NLM_F_DUMP_FILTERED;
            fillargs.flags |= NLM_F_DUMP_FILTERED;
        }
        const netlink_attribute *tb[IFA_MAX + 1];
        err = __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, 8), nlmsg_attrlen(nlh, 8), ifa_ipv4_policy, NLV_STRICT,
                          extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= IFA_MAX; ++i) {
            if (!tb[i])
                continue;
            if (i == IFA_TARGET_NETNSID) {
                fillargs.netnsid = nla_get_s32(tb[i]);
                tgt_net = rtnl_get_net_ns_capable(skb->sk, fillargs.netnsid);
                if (IS_ERR(tgt_net)) {
                    fillargs.netnsid = -1;
                    extack->msg = "ipv4: Invalid target network namespace id";
                    return (int)PTR_ERR(tgt_net);
                }
                put_tgt = true;
            } else {
                extack->msg = "ipv4: Unsupported attribute in dump request";
                if (put_tgt)
                    put_net(tgt_net);
                return -EINVAL;
            }
        }
        if (fillargs.ifindex) {
            net_device *dev = __dev_get_by_index(tgt_net, fillargs.ifindex);
            if (!dev) {
                err = -ENODEV;
                goto put_tgt_net;
            }
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (in_dev) {
                err = inet_dump_device_addrs(in_dev, skb, cb, s_ip_idx, &fillargs);
            }
            goto put_tgt_net;
        }
    }
    {
        fib_net_state *fn = fib_net(tgt_net);
        for (h = s_h; h < 256; h++, idx = 0) {
            idx = 0;
            cb->seq = (u32)atomic_read(&fn->dev_addr_genid) + tgt_net->dev_base_seq;
            if (!cb->seq)
                cb->seq = 0x80000000u;
            net_device *dev;
            hlist_for_each_entry(dev, &tgt_net->dev_index_head[h], index_hlist) {
                if (h == s_h && idx < s_idx) {
                    idx++;
                    continue;
                }
                in_device *in_dev = __in_dev_get_rcu(dev);
                if (in_dev) {
                    err = inet_dump_device_addrs(in_dev, skb, cb, h == s_h && idx == s_idx ? s_ip_idx : 0,
                                                 &fillargs);
                    if (err < 0)
                        goto done;
                }
                cb->args[2] = 0;
                idx++;
            }
        }
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
put_tgt_net:
    if (put_tgt)
        put_net(tgt_net);
    return skb->len ? (int)skb->len : err;
}

int inet_ifaddr_autojoin(net_namespace *net, bool join, in_ifaddr *ifa)
{
    DEVINET_ASSERT_RTNL();
    sock *sk = igmp_autojoin_socket(net);
    if (!sk)
        return -ENODEV;
    ip_mc_request mreq = {ifa->ifa_address, 0, ifa->ifa_dev->dev->ifindex};
    lock_sock(sk);
    const int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    release_sock(sk);
    return ret;
}

namespace {
int inet_abc_len(__be32 addr)
{
    const u32 haddr = be32_to_cpu(addr);
    if (haddr == 0 || haddr == 0xffffffffu)
        return 0;
    if (!(haddr & 0x80000000u))
        return 8;
    if ((haddr & 0xc0000000u) == 0x80000000u)
        return 16;
    if ((haddr & 0xe0000000u) == 0xc0000000u)
        return 24;
    if ((haddr & 0xf0000000u) == 0xf0000000u)
        return 32;
    return -1;
}

sockaddr_in *ifr_sin(ifreq_record *ifr) { return reinterpret_cast<sockaddr_in *>(ifr->ifr_data); }

constexpr unsigned int SIOCSIFFLAGS_CMD = 0x8914;
constexpr unsigned int SIOCGIFADDR_CMD = 0x8915;
constexpr unsigned int SIOCSIFADDR_CMD = 0x8916;
constexpr unsigned int SIOCGIFDSTADDR_CMD = 0x8917;
constexpr unsigned int SIOCSIFDSTADDR_CMD = 0x8918;
constexpr unsigned int SIOCGIFBRDADDR_CMD = 0x8919;
constexpr unsigned int SIOCSIFBRDADDR_CMD = 0x891A;
constexpr unsigned int SIOCGIFNETMASK_CMD = 0x891B;
constexpr unsigned int SIOCSIFNETMASK_CMD = 0x891C;
} // namespace

int inet_ifaddr_ioctl(net_namespace *net, unsigned int cmd, ifreq_record *ifr)
{
    sockaddr_in sin_orig;
    sockaddr_in *sin = ifr_sin(ifr);
    in_device *in_dev;
    in_ifaddr **ifap = nullptr;
    in_ifaddr *ifa = nullptr;
    net_device *dev;
    bool tryaddrmatch = false;
    int ret = -EFAULT;

    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    memcpy(&sin_orig, sin, sizeof(*sin));
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;
    dev_load(net, ifr->ifr_name);

    switch (cmd) {
    case SIOCGIFADDR_CMD:
    case SIOCGIFBRDADDR_CMD:
    case SIOCGIFDSTADDR_CMD:
    case SIOCGIFNETMASK_CMD:
        tryaddrmatch = sin_orig.sin_family == AF_INET;
        memset(sin, 0, sizeof(*sin));
        sin->sin_family = AF_INET;
        break;
    case SIOCSIFFLAGS_CMD:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCSIFADDR_CMD:
    case SIOCSIFBRDADDR_CMD:
    case SIOCSIFDSTADDR_CMD:
    case SIOCSIFNETMASK_CMD:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (sin->sin_family != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    ret = -ENODEV;
    dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        goto done;
    if (colon)
        *colon = ':';
    in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                if (!strcmp(ifr->ifr_name, ifa->ifa_label) && sin_orig.sin_addr.s_addr == ifa->ifa_local)
                    break;
            }
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
                if (!strcmp(ifr->ifr_name, ifa->ifa_label))
                    break;
        }
    }
    ret = -EADDRNOTAVAIL;
    if (!ifa && cmd != SIOCSIFADDR_CMD && cmd != SIOCSIFFLAGS_CMD)
        goto done;

    switch (cmd) {
    case SIOCGIFADDR_CMD:
        ret = 0;
        sin->sin_addr.s_addr = ifa->ifa_local;
        break;
    case SIOCGIFBRDADDR_CMD:
        ret = 0;
        sin->sin_addr.s_addr = ifa->ifa_broadcast;
        break;
    case SIOCGIFDSTADDR_CMD:
        ret = 0;
        sin->sin_addr.s_addr = ifa->ifa_address;
        break;
    case SIOCGIFNETMASK_CMD:
        ret = 0;
        sin->sin_addr.s_addr = ifa->ifa_mask;
        break;
    case SIOCSIFFLAGS_CMD: {
        const short flags = get_unaligned<s16>(ifr->ifr_data);
        if (colon) {
            ret = -EADDRNOTAVAIL;
            if (!ifa)
                break;
            ret = 0;
            if (!(flags & IFF_UP))
                inet_ifaddr_delete(in_dev, ifap, 1, nullptr, 0);
            break;
        }
        ret = dev_change_flags(dev, (unsigned int)(unsigned short)flags, nullptr);
        break;
    }
    case SIOCSIFADDR_CMD:
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0)
            break;
        if (!ifa) {
            ret = -ENOBUFS;
            ifa = inet_ifaddr_alloc();
            if (!ifa)
                break;
            if (colon)
                memcpy(ifa->ifa_label, ifr->ifr_name, IFNAMSIZ);
            else
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        } else {
            ret = 0;
            if (ifa->ifa_local == sin->sin_addr.s_addr)
                break;
            inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_broadcast = 0;
            ifa->ifa_scope = 0;
        }
        ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            ifa->ifa_prefixlen = (u8)inet_abc_len(ifa->ifa_address);
            ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        if (!in_dev) {
            inet_ifaddr_free(ifa);
            ret = -ENOBUFS;
            break;
        }
        in_dev->cnf.state = ~0u;
        if (!ifa->ifa_dev) {
            in_dev_hold(in_dev);
            ifa->ifa_dev = in_dev;
        }
        if ((be32_to_cpu(ifa->ifa_local) >> 24) == 127)
            ifa->ifa_scope = RT_SCOPE_HOST;
        ret = inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
        break;
    case SIOCSIFBRDADDR_CMD:
        ret = 0;
        if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
            inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_broadcast = sin->sin_addr.s_addr;
            ret = inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
        }
        break;
    case SIOCSIFDSTADDR_CMD:
        ret = 0;
        if (ifa->ifa_address == sin->sin_addr.s_addr)
            break;
        ret = -EINVAL;
        if (inet_abc_len(sin->sin_addr.s_addr) < 0)
            break;
        inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
        ifa->ifa_address = sin->sin_addr.s_addr;
        ret = inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
        break;
    case SIOCSIFNETMASK_CMD:
        ret = -EINVAL;
        if (bad_mask(sin->sin_addr.s_addr, 0))
            break;
        ret = 0;
        if (ifa->ifa_mask != sin->sin_addr.s_addr) {
            const __be32 old_mask = ifa->ifa_mask;
            inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_mask = sin->sin_addr.s_addr;
            ifa->ifa_prefixlen = (u8)inet_mask_len(ifa->ifa_mask);
            // A broadcast derived from the old mask follows the new one.
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
                ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
            ret = inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
        }
        break;
    default:
        break;
    }
done:
    rtnl_unlock();
    return ret;
}

int inet_ifconf_fill(net_device *dev, char __user *buf, int len, int size)
{
    const in_device *in_dev = __in_dev_get_rtnl(dev);
    int done = 0;
    if (WARN_ON(size > (int)sizeof(ifreq_record)))
        return 0;
    if (!in_dev)
        return 0;
    for (const in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
        if (!buf) {
            done += size;
            continue;
        }
        if (len < size)
            break;
        ifreq_record ifr{};
        strcpy(ifr.ifr_name, ifa->ifa_label);
        sockaddr_in *sin = ifr_sin(&ifr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = ifa->ifa_local;
        if (_copy_to_user(buf + done, &ifr, (unsigned long)size))
            return -EFAULT;
        len -= size;
        done += size;
    }
    return done;
}

extern int (*netdev_gifconf_hook)(net_device *dev, char __user *buf, int len, int size);

int inet_ifaddr_subsys_init()
{
    for (auto &h : inet_addr_lst)
        INIT_HLIST_HEAD(&h);
    int err = ipv4_devconf_subsys_init();
    if (err)
        return err;
    err = register_netdevice_notifier(&in_device_netdev_event);
    if (err)
        return err;
    (void)queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
    netdev_gifconf_hook = inet_ifconf_fill;
    rtnl_register_builtin(AF_INET, RTM_NEWADDR, inet_addr_new_request, nullptr, 0);
    rtnl_register_builtin(AF_INET, RTM_DELADDR, inet_addr_del_request, nullptr, 0);
    rtnl_register_builtin(AF_INET, RTM_GETADDR, nullptr, inet_addr_dump_request, 0);
    rtnl_register_builtin(AF_INET, RTM_GETNETCONF, ipv4_netconf_get, ipv4_netconf_dump, 0);
    return 0;
}
