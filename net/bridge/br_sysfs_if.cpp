// The "brport" directory of a bridge port: one file per spanning-tree value,
// timer or port flag, the link to the bridge and the bridge's "brif" link
// back. Writes change what the port's netlink attributes change.
#include <net/br_private.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/sysfs.h>
#include <morvu/kobject.h>
#include <morvu/kstrtox.h>
#include <morvu/mm_util.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/slab.h>
#include <morvu/cred.h>
#include <morvu/sched.h>
#include <morvu/errno.h>

namespace {

// The callback gets the port itself, which brport_show has found. No lock is held, so values from
// two files need not belong to the same moment.
#define BRPORT_SHOW(name, fmt, expr)                                                                              \
    ssize_t show_##name(bridge_port *p, char *buf) { return sprintf(buf, fmt, expr); }

BRPORT_SHOW(path_cost, "%d\n", (int)p->path_cost)
BRPORT_SHOW(priority, "%d\n", (int)p->priority)
BRPORT_SHOW(port_id, "0x%x\n", (unsigned int)p->port_id)
BRPORT_SHOW(port_no, "0x%x\n", (unsigned int)p->port_no)
BRPORT_SHOW(designated_port, "%d\n", (int)p->designated_port)
BRPORT_SHOW(designated_cost, "%d\n", (int)p->designated_cost)
BRPORT_SHOW(state, "%d\n", (int)p->state)
BRPORT_SHOW(change_ack, "%d\n", (int)p->change_ack)
BRPORT_SHOW(config_pending, "%d\n", (int)p->config_pending)
BRPORT_SHOW(message_age_timer, "%ld\n", (long)br_timer_remaining(&p->message_age_timer))
BRPORT_SHOW(forward_delay_timer, "%ld\n", (long)br_timer_remaining(&p->forward_delay_timer))
BRPORT_SHOW(hold_timer, "%ld\n", (long)br_timer_remaining(&p->hold_timer))
BRPORT_SHOW(multicast_router, "%d\n", (int)READ_ONCE(p->mc.router))
BRPORT_SHOW(group_fwd_mask, "%#x\n", (unsigned int)p->group_fwd_mask)

ssize_t show_designated_root(bridge_port *p, char *buf) { return br_format_bridge_id(buf, &p->designated_root); }
ssize_t show_designated_bridge(bridge_port *p, char *buf)
{
    return br_format_bridge_id(buf, &p->designated_bridge);
}

// These run from brport_store with rtnl_lock and the bridge lock held, so they must not sleep. A 0
// leads to a netlink message; an error goes back to the writer.
int store_path_cost(bridge_port *p, unsigned long v) { return br_set_port_path_cost(p, v); }
int store_priority(bridge_port *p, unsigned long v) { return br_set_port_priority(p, v); }
int store_multicast_router(bridge_port *p, unsigned long v) { return br_mcast_set_port_router(p, v); }

int store_flush(bridge_port *p, unsigned long)
{
    br_fdb_remove_port_entries(p->br, p, 0, false);
    return 0;
}

int store_group_fwd_mask(bridge_port *p, unsigned long v)
{
    // Bit 1 is MAC control: pause frames are never forwarded.
    if (v & (1ul << 1))
        return -EINVAL;
    // Looser than the bridge's own mask, which refuses bits 0 to 2: 0x1 and 0x4 are stored here
    // and 0x2 is refused.
    p->group_fwd_mask = (u16)v;
    return 0;
}

ssize_t show_backup_port(bridge_port *p, char *buf)
{
    // A show holds no configuration lock, so the backup can be replaced meanwhile; the read
    // section keeps it and its device name in place until the text is written. Without a backup
    // the file reads as empty.
    rcu_read_lock();
    const bridge_port *b = rcu_dereference(p->backup_port);
    int n = b ? sprintf(buf, "%s\n", b->dev->name) : 0;
    rcu_read_unlock();
    return n;
}

int store_backup_port(bridge_port *p, char *text)
{
    // echo adds a newline that would make the lookup miss. text is the private copy made by
    // brport_store, so it can be cut in place.
    char *nl = strchr(text, '\n');
    if (nl)
        *nl = '\0';
    // Stays null for an empty line, so br_port_set_backup then gets no device, while an unknown
    // name ends with -ENOENT. __dev_get_by_name takes no reference and counts on rtnl_lock.
    net_device *backup = nullptr;
    if (*text) {
        backup = __dev_get_by_name(dev_net(p->dev), text);
        if (!backup)
            return -ENOENT;
    }
    return br_port_set_backup(p, backup);
}

void flag_store(bridge_port *p, unsigned long v, u32 mask)
{
    const unsigned long old = p->flags;
    // mask is widened before it is inverted; the other way round the upper half of a 64-bit word
    // would be cleared too. With old 0x21 and mask 0x20, a v of 0 gives 0x01, and a v of 7 gives
    // 0x21, which is no change.
    const unsigned long now = v ? old | mask : old & ~(unsigned long)mask;
    if (now == old)
        return;
    // Readers need no lock to see a whole word. The read and this store form one update just
    // because writers hold the bridge lock.
    __atomic_store_n(&p->flags, now, __ATOMIC_RELAXED);
    br_port_flags_changed(p, mask);
}

// Generates both callbacks of a flag. The store returns 0 even if flag_store found no change, so
// brport_store sends its message in that case too.
#define BRPORT_FLAG(name, mask)                                                                                   \
    ssize_t show_##name(bridge_port *p, char *buf) { return sprintf(buf, "%d\n", br_port_has(p, mask) ? 1 : 0); } \
    int store_##name(bridge_port *p, unsigned long v)                                                             \
    {                                                                                                             \
        flag_store(p, v, mask);                                                                                   \
        return 0;                                                                                                 \
    }

BRPORT_FLAG(hairpin_mode, BR_HAIRPIN_MODE)
BRPORT_FLAG(bpdu_guard, BR_BPDU_GUARD)
BRPORT_FLAG(root_block, BR_ROOT_BLOCK)
BRPORT_FLAG(learning, BR_LEARNING)
BRPORT_FLAG(unicast_flood, BR_FLOOD)
BRPORT_FLAG(multicast_fast_leave, BR_MULTICAST_FAST_LEAVE)
BRPORT_FLAG(multicast_to_unicast, BR_MULTICAST_TO_UNICAST)
BRPORT_FLAG(proxyarp, BR_PROXYARP)
BRPORT_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI)
BRPORT_FLAG(multicast_flood, BR_MCAST_FLOOD)
BRPORT_FLAG(broadcast_flood, BR_BCAST_FLOOD)
BRPORT_FLAG(neigh_suppress, BR_NEIGH_SUPPRESS)
BRPORT_FLAG(isolated, BR_ISOLATED)
BRPORT_FLAG(bpdu_filter, BR_BPDU_FILTER)
BRPORT_FLAG(offload, BR_OFFLOAD)

#define RO(name) {{#name, 0444}, show_##name, nullptr, nullptr}
#define RW(name) {{#name, 0644}, show_##name, store_##name, nullptr}

constinit brport_attribute brport_files[] = {
    RW(path_cost),
    RW(priority),
    RO(port_id),
    RO(port_no),
    RO(designated_root),
    RO(designated_bridge),
    RO(designated_port),
    RO(designated_cost),
    RO(state),
    RO(change_ack),
    RO(config_pending),
    RO(message_age_timer),
    RO(forward_delay_timer),
    RO(hold_timer),
    {{"flush", 0200}, nullptr, store_flush, nullptr},
    RW(hairpin_mode),
    RW(bpdu_guard),
    RW(root_block),
    RW(learning),
    RW(unicast_flood),
    RW(multicast_router),
    RW(multicast_fast_leave),
    RW(multicast_to_unicast),
    RW(proxyarp),
    RW(proxyarp_wifi),
    RW(multicast_flood),
    RW(broadcast_flood),
    RW(group_fwd_mask),
    RW(neigh_suppress),
    RW(isolated),
    RW(bpdu_filter),
    {{"backup_port", 0644}, show_backup_port, nullptr, store_backup_port},
    RW(offload),
};

#undef RO
#undef RW

bridge_port *kobj_port(kobject *kobj) { return container_of(kobj, bridge_port, kobj); }
brport_attribute *to_brport_attr(attribute *a) { return container_of(a, brport_attribute, attr); }

ssize_t brport_show(kobject *kobj, attribute *attr, char *buf)
{
    brport_attribute *a = to_brport_attr(attr);
    // A write-only file such as flush has no show callback.
    if (!a->show)
        return -EINVAL;
    return a->show(kobj_port(kobj), buf);
}

// A store never waits for the configuration lock: removing the port holds
// it while these files go. The call is restarted instead.
int restart_store()
{
    // The flag sends the return to user space through the signal path, where the restart code is
    // acted on; no signal was sent.
    task_flag_set(get_current(), TIF_SIGPENDING_MASK);
    return -ERESTARTNOINTR;
}

// An entry takes either text, through store_raw, or a number, through store; one with neither
// answers -EINVAL. Both callbacks run under the bridge lock.
ssize_t brport_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    brport_attribute *a = to_brport_attr(attr);
    bridge_port *p = kobj_port(kobj);
    if (!ns_capable(dev_net(p->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!rtnl_trylock())
        return restart_store();
    ssize_t ret;
    if (a->store_raw) {
        // The callback may edit its text and needs its end marked, hence the copy. GFP_KERNEL can
        // sleep, so this has to come before the bridge lock.
        char *text = kmemdup_nul(buf, count, GFP_KERNEL);
        if (!text) {
            ret = -ENOMEM;
            goto out;
        }
        br_lock_bh(p->br);
        ret = a->store_raw(p, text);
        br_unlock_bh(p->br);
        kfree(text);
    } else if (a->store) {
        char *end;
        unsigned long v = simple_strtoul(buf, &end, 0);
        if (end == buf) {
            ret = -EINVAL;
            goto out;
        }
        br_lock_bh(p->br);
        ret = a->store(p, v);
        br_unlock_bh(p->br);
    } else {
        ret = -EINVAL;
    }
    if (ret == 0) {
        // Sent after the bridge lock is released but still under rtnl_lock, so no other
        // configuration change can slip in before the message.
        br_link_notify(RTM_NEWLINK, p->br, p);
        ret = (ssize_t)count;
    }
out:
    rtnl_unlock();
    return ret;
}

constexpr sysfs_ops brport_sysfs_ops = {.show = brport_show, .store = brport_store};

// The port record outlives its directory: it is freed after a grace
// period by the port's teardown, not by the last reference here.
void brport_release(kobject *) {}

} // namespace

constinit const kobject_type_ops brport_ktype = {
    .release = brport_release,
    .sysfs_ops = &brport_sysfs_ops,
    .default_attrs = nullptr,
    .default_groups = nullptr,
    .child_ns_type = nullptr,
    .namespace_tag = nullptr,
    .get_ownership = nullptr,
};

const brport_attribute *br_port_sysfs_files(size_t *n)
{
    *n = sizeof brport_files / sizeof brport_files[0];
    return brport_files;
}

// Needs the port's kobject and the bridge's "brif" directory to exist already.
int br_sysfs_port_add(bridge_port *p)
{
    bridge_priv *br = p->br;
    int err = sysfs_create_link(&p->kobj, &br->dev->dev.kobj, "bridge");
    if (err)
        return err;
    for (const brport_attribute &a : brport_files) {
        err = sysfs_create_file(&p->kobj, &a.attr);
        if (err)
            return err;
    }
    (void)strscpy(p->link_name, p->dev->name, IFNAMSIZ);
    // link_name remembers the name the link was made with, since the device may be renamed before
    // the link is.
    return sysfs_create_link(br->brif_dir, &p->kobj, p->link_name);
}

int br_sysfs_port_rename(bridge_port *p)
{
    bridge_priv *br = p->br;
    if (!strncmp(p->link_name, p->dev->name, IFNAMSIZ))
        return 0;
    // link_name changes after the rename has succeeded; on failure it still names the existing
    // link, so a later call can try again.
    int err = sysfs_rename_link_ns(br->brif_dir, &p->kobj, p->link_name, p->dev->name, nullptr);
    if (err) {
        netdev_notice(br->dev, "unable to rename link %s to %s", p->link_name, p->dev->name);
        return err;
    }
    (void)strscpy(p->link_name, p->dev->name, IFNAMSIZ);
    return 0;
}
