// The fake IPv6 core: records kept by device in a small table.
#include "ipv6_core_fake.h"
#include <map>
#include <net/neighbour.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>

namespace {

struct fake_record {
    ipv6_fake_dev_conf conf;
};

std::map<const net_device *, fake_record> &records()
{
    static std::map<const net_device *, fake_record> m;
    return m;
}

} // namespace

ipv6_fake_dev_conf *ipv6_fake_conf(const net_device *dev) { return &records()[dev].conf; }
void ipv6_fake_reset() { records().clear(); }

inet6_dev *__in6_dev_get(const net_device *dev)
{
    auto it = records().find(dev);
    if (it == records().end() || !it->second.conf.has_record)
        return nullptr;
    return reinterpret_cast<inet6_dev *>(&it->second);
}

bool ip6_ignore_linkdown(const net_device *dev)
{
    auto it = records().find(dev);
    return it != records().end() && it->second.conf.ignore_routes_with_linkdown;
}

neigh_table nd_tbl = {};

namespace {

u32 nd_fake_hash(const void *pkey, const net_device *dev, const u32 *hash_rnd)
{
    const u8 *k = static_cast<const u8 *>(pkey);
    u32 h = (u32)(unsigned long)dev ^ hash_rnd[0];
    for (int i = 0; i < 16; i++)
        h = h * 31 + k[i];
    return h;
}

bool nd_fake_key_eq(const neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 16); }

int nd_fake_constructor(neighbour *) { return 0; }

} // namespace

void ipv6_fake_nd_start()
{
    static bool made;
    if (made)
        return;
    made = true;
    nd_tbl.family = 10;
    nd_tbl.key_len = 16;
    nd_tbl.hash = nd_fake_hash;
    nd_tbl.key_eq = nd_fake_key_eq;
    nd_tbl.constructor = nd_fake_constructor;
    nd_tbl.id = "ndisc_cache";
    nd_tbl.parms.tbl = &nd_tbl;
    nd_tbl.parms.reachable_time = 30 * 100;
    static constexpr int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100};
    memcpy(nd_tbl.parms.data, defaults, sizeof(defaults));
    nd_tbl.gc_interval = 30 * 100;
    nd_tbl.gc_thresh1 = 128;
    nd_tbl.gc_thresh2 = 512;
    nd_tbl.gc_thresh3 = 1024;
    neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
    cancel_delayed_work_sync(&nd_tbl.gc_work);
}
