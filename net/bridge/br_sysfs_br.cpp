// A bridge device's sysfs presence: the "bridge" group of settings and
// state values, the "brforward" table in legacy records and the "brif"
// directory the ports link into. Writes change what the bridge's netlink
// attributes change and announce a state change of the device.
#include <net/br_private.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/device.h>
#include <morvu/sysfs.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/net_utils.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/errno.h>

namespace {

constexpr unsigned int BR_HASH_ELASTICITY = 16;

bridge_priv *dev_br(device *d) { return static_cast<bridge_priv *>(netdev_priv(to_net_dev(d))); }

// Makes the write start again instead of waiting for the configuration lock. The restart code is
// acted on in the signal path on the way back to user space, so the flag has to be set although no
// signal was sent. Callers come here before they change anything, so the second run starts from
// the same state.
int restart_store()
{
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    return -ERESTARTNOINTR;
}

// Right, number, try-lock, setter, announcement.
ssize_t store_number(device *d, const char *buf, size_t len, int (*set)(bridge_priv *, unsigned long))
{
    // Shared by the numeric files. The setter runs under rtnl_lock and returns 0 or a negative
    // errno. On 0 the change is announced with the lock still held, and the full length goes back
    // so that the writer does not send a rest; an error goes back as it is.
    bridge_priv *br = dev_br(d);
    // The right is checked in the user namespace that owns the bridge's network namespace, so the
    // administrator of a container can set its own bridges.
    if (!ns_capable(dev_net(br->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    char *end;
    // Base 0 follows the prefix: 15, 0xf and 017 all give 15. Parsing stops at the first character
    // that does not fit, so the newline that echo adds is ignored; end stays at buf when there is
    // no digit at all, as in an empty write.
    unsigned long v = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    // Waiting here could deadlock: a task removing the bridge holds this lock while sysfs waits
    // for running stores to end.
    if (!rtnl_trylock())
        return restart_store();
    ssize_t ret = set(br, v);
    if (ret == 0) {
        netdev_state_change(br->dev);
        ret = (ssize_t)len;
    }
    rtnl_unlock();
    return ret;
}

// Generates a show callback, in which expr may use br. No lock is taken, so values read from two
// files need not belong to the same moment.
#define BR_SHOW(name, fmt, expr)                                                                                  \
    ssize_t name##_show(device *d, dev_attribute *, char *buf)                                                    \
    {                                                                                                             \
        const bridge_priv *br = dev_br(d);                                                                        \
        return sprintf(buf, fmt, expr);                                                                           \
    }
// Ties a file to its set_ function through store_number. A new numeric setting therefore needs a
// setter of that name, a BR_STORE line and a table entry.
#define BR_STORE(name)                                                                                            \
    ssize_t name##_store(device *d, dev_attribute *, const char *buf, size_t len)                                 \
    {                                                                                                             \
        return store_number(d, buf, len, set_##name);                                                             \
    }
#define BR_RW(name) {{#name, 0644}, name##_show, name##_store}
#define BR_RO(name) {{#name, 0444}, name##_show, nullptr}

// Times are shown and written in clock ticks, which are jiffies here.
BR_SHOW(forward_delay, "%lu\n", br->forward_delay)
BR_SHOW(hello_time, "%lu\n", br->hello_time)
BR_SHOW(max_age, "%lu\n", br->max_age)
BR_SHOW(ageing_time, "%lu\n", br->ageing_time)
BR_SHOW(stp_state, "%d\n", (int)br->stp_state)
BR_SHOW(group_fwd_mask, "%#x\n", (unsigned int)br->group_fwd_mask)
BR_SHOW(priority, "%d\n", (int)((br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1]))
BR_SHOW(root_path_cost, "%d\n", (int)br->root_path_cost)
BR_SHOW(root_port, "%d\n", (int)br->root_port)
BR_SHOW(topology_change, "%d\n", (int)br->topology_change)
BR_SHOW(topology_change_detected, "%d\n", (int)br->topology_change_detected)
BR_SHOW(hello_timer, "%ld\n", (long)br_timer_remaining(&br->hello_timer))
BR_SHOW(tcn_timer, "%ld\n", (long)br_timer_remaining(&br->tcn_timer))
BR_SHOW(topology_change_timer, "%ld\n", (long)br_timer_remaining(&br->topology_change_timer))
BR_SHOW(gc_timer, "%ld\n", (long)br_timer_remaining(&br->gc_timer.timer))
BR_SHOW(group_addr, "%pM\n", br->group_addr)
BR_SHOW(no_linklocal_learn, "%d\n", br_boolopt_get_one(br, BR_BOOLOPT_NO_LL_LEARN))
BR_SHOW(multicast_router, "%d\n", (int)br->mc.router)
BR_SHOW(multicast_snooping, "%d\n", br_opt_get(br, BROPT_MULTICAST_ENABLED) ? 1 : 0)
BR_SHOW(multicast_querier, "%d\n", br_opt_get(br, BROPT_MULTICAST_QUERIER) ? 1 : 0)
BR_SHOW(multicast_query_use_ifaddr, "%d\n", br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR) ? 1 : 0)
BR_SHOW(hash_elasticity, "%u\n", ((void)br, BR_HASH_ELASTICITY))
BR_SHOW(hash_max, "%u\n", br->mc.hash_max)
BR_SHOW(multicast_last_member_count, "%u\n", br->mc.last_member_count)
BR_SHOW(multicast_startup_query_count, "%u\n", br->mc.startup_query_count)
BR_SHOW(multicast_last_member_interval, "%lu\n", (unsigned long)br->mc.last_member_interval)
BR_SHOW(multicast_membership_interval, "%lu\n", (unsigned long)br->mc.membership_interval)
BR_SHOW(multicast_querier_interval, "%lu\n", (unsigned long)br->mc.querier_interval)
BR_SHOW(multicast_query_interval, "%lu\n", (unsigned long)br->mc.query_interval)
BR_SHOW(multicast_query_response_interval, "%lu\n", (unsigned long)br->mc.query_response_interval)
BR_SHOW(multicast_startup_query_interval, "%lu\n", (unsigned long)br->mc.startup_query_interval)
BR_SHOW(multicast_stats_enabled, "%d\n", br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED) ? 1 : 0)
BR_SHOW(multicast_igmp_version, "%u\n", (unsigned int)br->mc.igmp_version)
BR_SHOW(multicast_mld_version, "%u\n", (unsigned int)br->mc.mld_version)
BR_SHOW(nf_call_iptables, "%u\n", br_opt_get(br, BROPT_NF_CALL_IPTABLES) ? 1u : 0u)
BR_SHOW(nf_call_ip6tables, "%u\n", br_opt_get(br, BROPT_NF_CALL_IP6TABLES) ? 1u : 0u)
BR_SHOW(nf_call_arptables, "%u\n", br_opt_get(br, BROPT_NF_CALL_ARPTABLES) ? 1u : 0u)
BR_SHOW(vlan_filtering, "%d\n", br_opt_get(br, BROPT_VLAN_ENABLED) ? 1 : 0)
BR_SHOW(vlan_protocol, "%#06x\n", (unsigned int)be16_to_cpu(br->vlan_proto))
BR_SHOW(default_pvid, "%d\n", (int)br->default_pvid)
BR_SHOW(vlan_stats_enabled, "%u\n", br_opt_get(br, BROPT_VLAN_STATS_ENABLED) ? 1u : 0u)
BR_SHOW(vlan_stats_per_port, "%u\n", br_opt_get(br, BROPT_VLAN_STATS_PER_PORT) ? 1u : 0u)
BR_SHOW(offload_cache_size, "%u\n", (unsigned int)br->offload_cache_size)
BR_SHOW(offload_cache_reserved, "%u\n", (unsigned int)br->offload_cache_reserved)

ssize_t bridge_id_show(device *d, dev_attribute *, char *buf) { return br_format_bridge_id(buf, &dev_br(d)->bridge_id_); }
ssize_t root_id_show(device *d, dev_attribute *, char *buf) { return br_format_bridge_id(buf, &dev_br(d)->root_id); }

// The plain setters pass the number on; any range check is made by the function they call, whose
// error reaches the writer through store_number.
int set_forward_delay(bridge_priv *br, unsigned long v) { return br_set_forward_delay(br, v); }
int set_hello_time(bridge_priv *br, unsigned long v) { return br_set_hello_time(br, v); }
int set_max_age(bridge_priv *br, unsigned long v) { return br_set_max_age(br, v); }
int set_ageing_time(bridge_priv *br, unsigned long v) { return br_set_ageing_time(br, v); }
int set_stp_state(bridge_priv *br, unsigned long v) { return br_stp_set_mode(br, v, nullptr); }
int set_group_fwd_mask(bridge_priv *br, unsigned long v)
{
    // STP, MAC control and LACP stay link-local.
    if (v & 0x7)
        return -EINVAL;
    // With the three low bits refused, 0x8 is stored while 0x4 and 0x9 are not. Bit n stands for
    // the reserved group address with last octet n, so 16 bits cover them all and higher bits are
    // cut off.
    br->group_fwd_mask = (u16)v;
    return 0;
}
int set_priority(bridge_priv *br, unsigned long v)
{
    // Keeps 16 bits, the width of the priority in a bridge id: 32768 is 0x8000, which
    // priority_show joins again from the bytes 0x80 and 0x00.
    br_set_bridge_priority(br, (u16)v);
    return 0;
}
int set_flush(bridge_priv *br, unsigned long)
{
    // The number is not used, but store_number still asks for one, so an empty write gives -EINVAL
    // and flushes nothing.
    br_fdb_flush_dynamic(br);
    return 0;
}
int set_no_linklocal_learn(bridge_priv *br, unsigned long v)
{
    return br_boolopt_set_one(br, BR_BOOLOPT_NO_LL_LEARN, v != 0, nullptr);
}
int set_multicast_router(bridge_priv *br, unsigned long v) { return br_mcast_set_bridge_router(br, v); }
int set_multicast_snooping(bridge_priv *br, unsigned long v) { return br_mcast_set_snooping(br, v); }
int set_multicast_querier(bridge_priv *br, unsigned long v) { return br_mcast_set_querier(br, v); }
int set_multicast_query_use_ifaddr(bridge_priv *br, unsigned long v)
{
    // The option is a single bit, so any nonzero number switches it on and a written 5 reads back
    // as 1.
    br_opt_toggle(br, BROPT_MULTICAST_QUERY_USE_IFADDR, v != 0);
    return 0;
}
int set_hash_elasticity(bridge_priv *br, unsigned long)
{
    // The write succeeds without changing anything, so scripts that still set the value keep
    // working. As the result is 0, store_number announces a state change all the same.
    printk(KERN_WARNING "%s: the hash_elasticity option has been deprecated and is always %u\n", br->dev->name,
           BR_HASH_ELASTICITY);
    return 0;
}
int set_hash_max(bridge_priv *br, unsigned long v)
{
    br->mc.hash_max = (u32)v;
    return 0;
}
int set_multicast_last_member_count(bridge_priv *br, unsigned long v)
{
    br->mc.last_member_count = (u32)v;
    return 0;
}
int set_multicast_startup_query_count(bridge_priv *br, unsigned long v)
{
    br->mc.startup_query_count = (u32)v;
    return 0;
}
// Generates the setter of one interval in br->mc. The ticks are stored as written and no timer is
// touched here, so one that is already running keeps its expiry.
#define BR_SET_INTERVAL(name)                                                                                     \
    int set_multicast_##name(bridge_priv *br, unsigned long v)                                                    \
    {                                                                                                             \
        br->mc.name = (u32)v;                                                                                     \
        return 0;                                                                                                 \
    }
BR_SET_INTERVAL(last_member_interval)
BR_SET_INTERVAL(membership_interval)
BR_SET_INTERVAL(querier_interval)
BR_SET_INTERVAL(query_interval)
BR_SET_INTERVAL(query_response_interval)
BR_SET_INTERVAL(startup_query_interval)
int set_multicast_stats_enabled(bridge_priv *br, unsigned long v)
{
    br_opt_toggle(br, BROPT_MULTICAST_STATS_ENABLED, v != 0);
    return 0;
}
int set_multicast_igmp_version(bridge_priv *br, unsigned long v) { return br_mcast_set_igmp_version(br, v); }
int set_multicast_mld_version(bridge_priv *br, unsigned long v) { return br_mcast_set_mld_version(br, v); }
// For options where flipping the bit is all there is to do here. VLAN filtering is no such case,
// since br_vlan_filter_set has to refresh the group address and forwarding mask as well.
#define BR_SET_OPT(name, bit)                                                                                     \
    int set_##name(bridge_priv *br, unsigned long v)                                                              \
    {                                                                                                             \
        br_opt_toggle(br, bit, v != 0);                                                                           \
        return 0;                                                                                                 \
    }
BR_SET_OPT(nf_call_iptables, BROPT_NF_CALL_IPTABLES)
BR_SET_OPT(nf_call_ip6tables, BROPT_NF_CALL_IP6TABLES)
BR_SET_OPT(nf_call_arptables, BROPT_NF_CALL_ARPTABLES)
int set_vlan_filtering(bridge_priv *br, unsigned long v) { return br_vlan_filter_set(br, v); }
// The writer gives the protocol in host order, as in 0x88a8, but vlan_proto is kept in network
// order; vlan_protocol_show swaps it back. br_vlan_proto_set accepts 802.1Q and 802.1ad and
// refuses the rest.
int set_vlan_protocol(bridge_priv *br, unsigned long v) { return br_vlan_proto_set(br, cpu_to_be16((u16)v)); }
// This variant refuses ids from 4095 up and refuses a change while VLAN filtering is on.
int set_default_pvid(bridge_priv *br, unsigned long v) { return br_vlan_default_pvid_store(br, v, nullptr); }
int set_vlan_stats_enabled(bridge_priv *br, unsigned long v) { return br_vlan_stats_set(br, v); }
int set_vlan_stats_per_port(bridge_priv *br, unsigned long v) { return br_vlan_stats_per_port_set(br, v); }
int set_offload_cache_size(bridge_priv *br, unsigned long v) { return br_flow_cache_set_size(br, v); }
int set_offload_cache_reserved(bridge_priv *br, unsigned long v) { return br_flow_cache_set_reserved(br, v); }

BR_STORE(forward_delay)
BR_STORE(hello_time)
BR_STORE(max_age)
BR_STORE(ageing_time)
BR_STORE(stp_state)
BR_STORE(group_fwd_mask)
BR_STORE(priority)
BR_STORE(flush)
BR_STORE(no_linklocal_learn)
BR_STORE(multicast_router)
BR_STORE(multicast_snooping)
BR_STORE(multicast_querier)
BR_STORE(multicast_query_use_ifaddr)
BR_STORE(hash_elasticity)
BR_STORE(hash_max)
BR_STORE(multicast_last_member_count)
BR_STORE(multicast_startup_query_count)
BR_STORE(multicast_last_member_interval)
BR_STORE(multicast_membership_interval)
BR_STORE(multicast_querier_interval)
BR_STORE(multicast_query_interval)
BR_STORE(multicast_query_response_interval)
BR_STORE(multicast_startup_query_interval)
BR_STORE(multicast_stats_enabled)
BR_STORE(multicast_igmp_version)
BR_STORE(multicast_mld_version)
BR_STORE(nf_call_iptables)
BR_STORE(nf_call_ip6tables)
BR_STORE(nf_call_arptables)
BR_STORE(vlan_filtering)
BR_STORE(vlan_protocol)
BR_STORE(default_pvid)
BR_STORE(vlan_stats_enabled)
BR_STORE(vlan_stats_per_port)
BR_STORE(offload_cache_size)
BR_STORE(offload_cache_reserved)

ssize_t group_addr_store(device *d, dev_attribute *, const char *buf, size_t len)
{
    // Keeps the order of store_number with an address in place of the number. It is parsed before
    // the lock is tried, so a bad address fails at once without a restart.
    bridge_priv *br = dev_br(d);
    if (!ns_capable(dev_net(br->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    u8 addr[ETH_ALEN];
    if (!mac_pton(buf, addr))
        return -EINVAL;
    // Besides the prefix, the last octet has to be 0x00 or 0x04 to 0x0f: 0x08 passes, 0x02 and
    // 0x10 are refused.
    static constexpr u8 prefix[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // 1 (MAC control), 2 (slow protocols) and 3 (port authentication) are
    // not spanning-tree groups.
    if (memcmp(addr, prefix, sizeof prefix) || addr[5] > 0x0f || (addr[5] >= 1 && addr[5] <= 3))
        return -EINVAL;
    if (!rtnl_trylock())
        return restart_store();
    br_lock_bh(br);
    memcpy(br->group_addr, addr, ETH_ALEN);
    // Marks the address as set by the user, so recalculate_group_addr leaves it alone when
    // filtering or the VLAN protocol changes later.
    br_opt_toggle(br, BROPT_GROUP_ADDR_SET, true);
    // Has to follow the copy, because the mask leaves out the bit that belongs to the address's
    // last octet.
    br_vlan_fwd_mask_update(br);
    br_unlock_bh(br);
    netdev_state_change(br->dev);
    rtnl_unlock();
    return (ssize_t)len;
}

// The table sets the size of bridge_attr_list and is also what br_bridge_sysfs_files hands out, so
// a new file needs its entry just here. The mode has to fit the callbacks: 0444 goes with a null
// store, 0200 with a null show.
constinit dev_attribute bridge_files[] = {
    BR_RW(forward_delay),
    BR_RW(hello_time),
    BR_RW(max_age),
    BR_RW(ageing_time),
    BR_RW(stp_state),
    BR_RW(group_fwd_mask),
    BR_RW(priority),
    BR_RO(bridge_id),
    BR_RO(root_id),
    BR_RO(root_path_cost),
    BR_RO(root_port),
    BR_RO(topology_change),
    BR_RO(topology_change_detected),
    BR_RO(hello_timer),
    BR_RO(tcn_timer),
    BR_RO(topology_change_timer),
    BR_RO(gc_timer),
    BR_RW(group_addr),
    {{"flush", 0200}, nullptr, flush_store},
    BR_RW(no_linklocal_learn),
    BR_RW(multicast_router),
    BR_RW(multicast_snooping),
    BR_RW(multicast_querier),
    BR_RW(multicast_query_use_ifaddr),
    BR_RW(hash_elasticity),
    BR_RW(hash_max),
    BR_RW(multicast_last_member_count),
    BR_RW(multicast_startup_query_count),
    BR_RW(multicast_last_member_interval),
    BR_RW(multicast_membership_interval),
    BR_RW(multicast_querier_interval),
    BR_RW(multicast_query_interval),
    BR_RW(multicast_query_response_interval),
    BR_RW(multicast_startup_query_interval),
    BR_RW(multicast_stats_enabled),
    BR_RW(multicast_igmp_version),
    BR_RW(multicast_mld_version),
    BR_RW(nf_call_iptables),
    BR_RW(nf_call_ip6tables),
    BR_RW(nf_call_arptables),
    BR_RW(vlan_filtering),
    BR_RW(vlan_protocol),
    BR_RW(default_pvid),
    BR_RW(vlan_stats_enabled),
    BR_RW(vlan_stats_per_port),
    BR_RW(offload_cache_size),
    BR_RW(offload_cache_reserved),
};
constexpr size_t BRIDGE_NFILES = sizeof bridge_files / sizeof bridge_files[0];

// Filled from the table when the first bridge registers.
constinit attribute *bridge_attr_list[BRIDGE_NFILES + 1] = {};

constinit const attribute_group bridge_group = {
    .name = "bridge",
    .is_visible = nullptr,
    .is_bin_visible = nullptr,
    .attrs = bridge_attr_list,
    .bin_attrs = nullptr,
};

ssize_t brforward_read(file *, kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
    device *d = container_of(kobj, device, kobj);
    return br_sysfs_read_fdb(to_net_dev(d), buf, off, count);
}

// Size 0 means that the length is not known beforehand, so sysfs sets no fixed end and the reader
// stops when a read returns 0.
constinit bin_attribute bridge_forward = {
    .attr = {"brforward", 0444},
    .size = 0,
    .priv = nullptr,
    .read = brforward_read,
    .write = nullptr,
};

} // namespace

const dev_attribute *br_bridge_sysfs_files(size_t *n)
{
    *n = BRIDGE_NFILES;
    return bridge_files;
}

// Copies whole records from the one that off points at. A buffer of five and a half records at an
// offset of two records asks for five entries and skips two.
ssize_t br_sysfs_read_fdb(net_device *dev, char *buf, loff_t off, size_t count)
{
    if (off % sizeof(bridge_fdb_legacy))
        return -EINVAL;
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(dev));
    int n = br_fdb_copy_entries(br, buf, count / sizeof(bridge_fdb_legacy),
                                (unsigned long)off / sizeof(bridge_fdb_legacy));
    // n counts records while a read reports bytes. A 0, which ends the reading, and a negative
    // errno pass unscaled.
    if (n > 0)
        n *= (int)sizeof(bridge_fdb_legacy);
    return n;
}

// Builds the three parts in order and, when one fails, removes those already made in reverse, so
// an error leaves nothing behind in sysfs.
int br_sysfs_addbr(net_device *dev)
{
    kobject *kobj = &dev->dev.kobj;
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(dev));
    // The first slot doubles as the sign that the list is filled. The one extra slot at the end
    // stays null, which is where sysfs stops reading.
    if (!bridge_attr_list[0])
        for (size_t i = 0; i < BRIDGE_NFILES; i++)
            bridge_attr_list[i] = &bridge_files[i].attr;
    int err = sysfs_create_group(kobj, &bridge_group);
    if (err) {
        printk(KERN_INFO "%s: can't create group %s/%s\n", "br_sysfs_addbr", dev->name, bridge_group.name);
        return err;
    }
    err = sysfs_create_bin_file(kobj, &bridge_forward);
    if (err) {
        printk(KERN_INFO "%s: can't create attribute file %s/%s\n", "br_sysfs_addbr", dev->name,
               bridge_forward.attr.name);
        sysfs_remove_group(kobj, &bridge_group);
        return err;
    }
    br->brif_dir = kobject_create_and_add("brif", kobj);
    if (!br->brif_dir) {
        printk(KERN_INFO "%s: can't add kobject (directory) %s/%s\n", "br_sysfs_addbr", dev->name, "brif");
        sysfs_remove_bin_file(kobj, &bridge_forward);
        sysfs_remove_group(kobj, &bridge_group);
        return -ENOMEM;
    }
    return 0;
}

void br_sysfs_bridge_remove(net_device *dev)
{
    kobject *kobj = &dev->dev.kobj;
    bridge_priv *br = static_cast<bridge_priv *>(netdev_priv(dev));
    // Ports have to be gone by now, since their links are made and renamed through this pointer.
    // The put drops the reference from kobject_create_and_add.
    kobject_put(br->brif_dir);
    br->brif_dir = nullptr;
    sysfs_remove_bin_file(kobj, &bridge_forward);
    sysfs_remove_group(kobj, &bridge_group);
}
