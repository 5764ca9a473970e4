// Fuzzed text written to every writable file of a bridge's "bridge" and
// "brport" directories: the numbers, addresses and device names are
// parsed without reading past the text, refusals change nothing the file
// shows, and a write either fails or reports the whole length.
#include "fuzz_bridge.h"
#include <morvu/device.h>
#include <morvu/errno.h>

using namespace fuzz_br;

namespace
{

// Files whose store reaches spanning-tree, snooping or VLAN state the
// harness's bridge has not set up.
bool skipped(const char *name)
{
    return !strcmp(name, "stp_state") || !strcmp(name, "multicast_snooping") ||
           !strcmp(name, "multicast_querier") || !strcmp(name, "multicast_router") ||
           !strcmp(name, "vlan_filtering") || !strcmp(name, "vlan_protocol") || !strcmp(name, "default_pvid") ||
           !strcmp(name, "vlan_stats_enabled") || !strcmp(name, "vlan_stats_per_port") ||
           !strcmp(name, "multicast_igmp_version") || !strcmp(name, "multicast_mld_version") ||
           !strcmp(name, "forward_delay") || !strcmp(name, "hello_time") || !strcmp(name, "max_age") ||
           !strcmp(name, "ageing_time") || !strcmp(name, "priority") || !strcmp(name, "path_cost");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    if (size < 2 || size > 64)
        return 0;
    size_t nport, nbr;
    const brport_attribute *pfiles = br_port_sysfs_files(&nport);
    const dev_attribute *bfiles = br_bridge_sysfs_files(&nbr);
    const size_t pick = data[0] % (nport + nbr);
    // The text as sysfs hands it over: a copy ending in a terminator.
    char text[72];
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    const size_t len = size - 1;
    char before[4096], after[4096];
    ssize_t ret;
    if (pick < nport) {
        const brport_attribute *a = &pfiles[pick];
        if (!(a->store || a->store_raw) || skipped(a->attr.name))
            return 0;
        bridge_port *p = &ports[data[0] % NPORTS];
        p->kobj.ktype = &brport_ktype;
        attribute *attr = const_cast<attribute *>(&a->attr);
        const ssize_t nb = a->show ? brport_ktype.sysfs_ops->show(&p->kobj, attr, before) : 0;
        ret = brport_ktype.sysfs_ops->store(&p->kobj, attr, text, len);
        if (ret < 0 && a->show) {
            const ssize_t na = brport_ktype.sysfs_ops->show(&p->kobj, attr, after);
            if (na != nb || memcmp(before, after, (size_t)na))
                abort();
        }
        // A backup port is dropped again so later inputs start alike.
        rtnl_lock();
        for (bridge_port &q : ports)
            (void)br_port_set_backup(&q, nullptr);
        rtnl_unlock();
    } else {
        const dev_attribute *a = &bfiles[pick - nport];
        if (!a->store || skipped(a->attr.name))
            return 0;
        dev_attribute *attr = const_cast<dev_attribute *>(a);
        const ssize_t nb = a->show ? a->show(&brdev->dev, attr, before) : 0;
        ret = a->store(&brdev->dev, attr, text, len);
        if (ret < 0 && a->show) {
            const ssize_t na = a->show(&brdev->dev, attr, after);
            if (na != nb || memcmp(before, after, (size_t)na))
                abort();
        }
    }
    if (ret >= 0 && (size_t)ret != len)
        abort();
    flush_fdb();
    return 0;
}
