// /proc/net/vlan of each name space: "config", the overview of its VLAN
// devices, and one file per VLAN device with its counters and maps. The
// readers walk the device list under RCU.
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <net/proc_net.h>
#include <morvu/proc_fs.h>
#include <morvu/seq_file.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/errno.h>

namespace {

// Shows the VLAN devices of a name space as text under /proc. The "config" file is a sequence
// whose position 0 is the heading and whose position n is the n-th VLAN device, found by counting
// through the device list. The per-device files print one record from the device stored as their
// data. vlan_net_init has to succeed before vlan_proc_add_device, which puts its file into the
// directory made there.
constexpr const char *name_types[] = {
    "VLAN_NAME_TYPE_PLUS_VID",
    "VLAN_NAME_TYPE_RAW_PLUS_VID",
    "VLAN_NAME_TYPE_PLUS_VID_NO_PAD",
    "VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD",
};
// Ties the table to the number of name types, so the bound tested in vlan_seq_show also bounds the
// table.
static_assert(sizeof name_types / sizeof name_types[0] == VLAN_NAME_TYPE_HIGHEST);

net_namespace *seq_net(seq_file *m) { return static_cast<net_seq_private_area *>(m->private_data)->net; }

// The n-th VLAN device (from 1) of the name space, or null.
net_device *nth_vlan_dev(net_namespace *net, loff_t n)
{
    net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (!is_vlan_dev(dev))
            continue;
        // Devices of other kinds do not use up a position: with eth0, vlan5, vlan6 in the list, n
        // = 2 yields vlan6.
        if (--n == 0)
            return dev;
    }
    return nullptr;
}

// The read lock is taken even when null is returned, because seq_file calls stop after every
// start, and vlan_seq_stop unlocks.
void *vlan_seq_start(seq_file *m, loff_t *pos)
{
    rcu_read_lock();
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return nth_vlan_dev(seq_net(m), *pos);
}

// The position advances even past the last device, as seq_file expects. The search restarts from
// the list head, so it depends on the count and not on the previous element.
void *vlan_seq_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return nth_vlan_dev(seq_net(m), *pos);
}

void vlan_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int vlan_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        const u16 type = vlan_net_of(seq_net(m))->name_type;
        seq_puts(m, "VLAN Dev name\t | VLAN ID\n");
        seq_printf(m, "Name-Type: %s\n", type < VLAN_NAME_TYPE_HIGHEST ? name_types[type] : "UNKNOWN");
        return 0;
    }
    const auto *dev = static_cast<const net_device *>(v);
    const vlan_dev_info *vlan = vlan_dev_priv(dev);
    seq_printf(m, "%-15s| %d  | %s\n", dev->name, vlan->vlan_id, vlan->real_dev->name);
    return 0;
}

constexpr seq_operations vlan_seq_ops = {
    .start = vlan_seq_start,
    .stop = vlan_seq_stop,
    .next = vlan_seq_next,
    .show = vlan_seq_show,
};

// The device pointer comes from the proc entry, so vlan_proc_remove_device has to run before the
// device is freed.
int vlandev_seq_show(seq_file *m, void *)
{
    auto *dev = static_cast<net_device *>(pde_data_of(m));
    if (!is_vlan_dev(dev))
        return 0;
    const vlan_dev_info *vlan = vlan_dev_priv(dev);
    rtnl_link_stats64 temp;
    // The returned pointer is used and not temp, since the two need not be the same.
    const rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
    using ull = unsigned long long;
    seq_printf(m, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", dev->name, vlan->vlan_id,
               (int)(vlan->flags & 1), (unsigned short)dev->priv_flags);
    seq_printf(m, "%30s %12llu\n", "total frames received", (ull)stats->rx_packets);
    seq_printf(m, "%30s %12llu\n", "total bytes received", (ull)stats->rx_bytes);
    seq_printf(m, "%30s %12llu\n", "Broadcast/Multicast Rcvd", (ull)stats->multicast);
    seq_puts(m, "\n");
    seq_printf(m, "%30s %12llu\n", "total frames transmitted", (ull)stats->tx_packets);
    seq_printf(m, "%30s %12llu\n", "total bytes transmitted", (ull)stats->tx_bytes);
    seq_printf(m, "Device: %s", vlan->real_dev->name);
    const u32 *in = vlan->ingress_map;
    seq_printf(m, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", in[0], in[1],
               in[2], in[3], in[4], in[5], in[6], in[7]);
    seq_puts(m, " EGRESS priority mappings: ");
    // Mappings to priority 0 are printed too, unlike in vlan_fill_info. The links are read once
    // each because the list may grow during the walk.
    for (const vlan_egress_mapping *pm : vlan->egress_map)
        for (; pm; pm = READ_ONCE(pm->next))
            seq_printf(m, "%u:%hu ", pm->priority, (unsigned short)((pm->tci_bits >> VLAN_PRIO_SHIFT) & 0x7));
    seq_puts(m, "\n");
    return 0;
}

} // namespace

int vlan_net_init(net_namespace *net)
{
    vlan_net_state *vn = vlan_net_of(net);
    // Files of the tree find their name space in the directory.
    vn->proc_dir = proc_mkdir_data("vlan", 0, net->proc_net, net);
    if (vn->proc_dir)
        vn->proc_config = proc_create_net_data("config", 0600, vn->proc_dir, &vlan_seq_ops,
                                               sizeof(net_seq_private_area), nullptr);
    // Either failure is undone by vlan_net_exit, which tells from the null pointers what was made.
    if (!vn->proc_dir || !vn->proc_config) {
        pr_err("8021q: can't create entry in proc filesystem!\n");
        vlan_net_exit(net);
        return -ENOBUFS;
    }
    return 0;
}

// The file goes before its directory. Clearing the pointers makes a second call do nothing.
void vlan_net_exit(net_namespace *net)
{
    vlan_net_state *vn = vlan_net_of(net);
    if (vn->proc_config) {
        proc_remove(vn->proc_config);
        vn->proc_config = nullptr;
    }
    if (vn->proc_dir) {
        proc_remove(vn->proc_dir);
        vn->proc_dir = nullptr;
    }
}

int vlan_proc_add_device(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    vlan_net_state *vn = vlan_net_of(dev_net(dev));
    // A device of this name would collide with the overview file in the same directory.
    if (!strcmp(dev->name, "config"))
        return -EINVAL;
    vlan->proc_entry = proc_create_single_data(dev->name, 0600, vn->proc_dir, vlandev_seq_show, dev);
    return vlan->proc_entry ? 0 : -ENOBUFS;
}

// Does nothing for a device whose entry was not created or is already removed.
void vlan_proc_remove_device(net_device *dev)
{
    vlan_dev_info *vlan = vlan_dev_priv(dev);
    if (vlan->proc_entry) {
        proc_remove(vlan->proc_entry);
        vlan->proc_entry = nullptr;
    }
}
