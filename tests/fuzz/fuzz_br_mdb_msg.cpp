// Multicast database requests (new and delete) with fuzzed entry records
// and nested source attributes on a running, snooping bridge with two
// forwarding ports: every request leaves each group findable under its
// key with members of its own ports in descending port order, a refused
// request leaves the database as it was, and removing every group leaves
// no group or member behind.
#include "fuzz_bridge_dev.h"
#include "fuzz_netdev.h"
#include "fuzz_skb.h"
#include <sys/mman.h>
#include <morvu/memblock.h>
#include <morvu/page_alloc.h>
#include <morvu/percpu.h>
#include "seam.h"
#include "seam_rtnl.h"
#include <net/dev_path.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <net/br_private.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <vector>

namespace {

using namespace fuzz_brdev;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_brdev::start("fm", 0x40, true);
    if (!br_opt_get(br, BROPT_MULTICAST_ENABLED))
        abort();
}

// What a refused request must leave alone.
struct db_shape {
    unsigned int groups, members, sources, host;
    bool operator==(const db_shape &) const = default;
};

db_shape check_db()
{
    db_shape s = {};
    for (br_mdb_group *mp : list_items(&br->mc.mdb_groups, &br_mdb_group::mdb_node)) {
        s.groups++;
        s.host += mp->host_joined;
        if (br_mdb_lookup(br, &mp->key) != mp || mp->br != br)
            abort();
        const bridge_port *prev = nullptr;
        for (br_mdb_member *pg = mp->members; pg; pg = pg->next) {
            s.members++;
            const bridge_port *p = pg->mk.port;
            if (p != br_port_get_rtnl(pdevs[0]) && p != br_port_get_rtnl(pdevs[1]))
                abort();
            // Descending port record address, one member per port.
            if (prev && p >= prev)
                abort();
            prev = p;
            if (memcmp(&pg->mk.key, &mp->key, sizeof(mp->key)))
                abort();
            for (br_group_source *src : list_items(&pg->sources, &br_group_source::node)) {
                (void)src;
                s.sources++;
            }
        }
    }
    return s;
}

int ifindex_of(u8 sel)
{
    switch (sel % 4) {
    case 0:
        return brdev->ifindex;
    case 1:
        return pdevs[0]->ifindex;
    case 2:
        return pdevs[1]->ifindex;
    default:
        return 999;
    }
}

// The 8-byte database header for the bridge, then the attributes.
skbuff *request(int type, const std::vector<u8> &attrs, sock *ksk, sock *usk)
{
    skbuff *skb = alloc_skb((unsigned int)(64 + attrs.size()), GFP_KERNEL);
    if (!skb)
        abort();
    skb->sk = ksk;
    netlink_cb(skb)->sk = usk;
    nlmsghdr *h = nlmsg_put(skb, 77, 1, type, 8, NLM_F_REQUEST);
    u8 *hdr = static_cast<u8 *>(nlmsg_data(h));
    memset(hdr, 0, 8);
    hdr[0] = 7;
    const u32 idx = (u32)brdev->ifindex;
    memcpy(hdr + 4, &idx, 4);
    if (!attrs.empty())
        memcpy(skb_put(skb, (unsigned int)attrs.size()), attrs.data(), attrs.size());
    h->nlmsg_len = skb->len;
    return skb;
}

void put_attr(std::vector<u8> &v, u16 type, const u8 *data, size_t len)
{
    const u16 alen = (u16)(4 + len);
    const size_t at = v.size();
    v.resize(at + ((alen + 3u) & ~3u), 0);
    memcpy(&v[at], &alen, 2);
    memcpy(&v[at + 2], &type, 2);
    memcpy(&v[at + 4], data, len);
}

void remove_all()
{
    rtnl_lock();
    br_mcast_lock_bh(br);
    while (!list_empty(&br->mc.mdb_groups)) {
        br_mdb_group *mp = list_first_entry(&br->mc.mdb_groups, br_mdb_group, mdb_node);
        while (mp->members)
            br_mdb_member_remove(mp, mp->members, &mp->members);
        // Removing an (S, G) member may already have taken its entry.
        if (!list_empty(&mp->mdb_node))
            br_mdb_group_remove(br, mp);
    }
    br_mcast_unlock_bh(br);
    rtnl_unlock();
    seam_rcu_quiescent();
    br_mcast_gc_run(br);
    seam_rcu_quiescent();
    const db_shape s = check_db();
    if (s.groups || s.members)
        abort();
}

} // namespace

// Records: a kind byte (bit 0 delete, bit 1 keep the entry's own
// interface index, bit 2 add a nested source, bit 3 the source nest
// without its flag), a port selector, the 28-byte entry, then for a
// source its length byte and bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    while (size >= 30) {
        const u8 kind = data[0], sel = data[1];
        u8 entry[28];
        memcpy(entry, data + 2, 28);
        data += 30;
        size -= 30;
        if (!(kind & 2)) {
            const u32 idx = (u32)ifindex_of(sel);
            memcpy(entry, &idx, 4);
        }
        std::vector<u8> attrs;
        put_attr(attrs, 1, entry, sizeof(entry));
        if ((kind & 4) && size >= 1) {
            size_t len = data[0] % 20;
            data++;
            size--;
            if (len > size)
                len = size;
            std::vector<u8> nest;
            put_attr(nest, 1, data, len);
            data += len;
            size -= len;
            put_attr(attrs, (u16)(2 | ((kind & 8) ? 0 : NLA_F_NESTED)), nest.data(), nest.size());
        }
        const db_shape before = check_db();
        sock ksk{}, usk{};
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skbuff *skb = request((kind & 1) ? RTM_DELMDB : RTM_NEWMDB, attrs, &ksk, &usk);
        netlink_ack_info ack{};
        rtnl_lock();
        const int err = br_mdb_request(skb, reinterpret_cast<nlmsghdr *>(skb->data), &ack);
        rtnl_unlock();
        kfree_skb(skb);
        seam_rcu_quiescent();
        const db_shape after = check_db();
        if (err > 0 || (err < 0 && !(after == before)))
            abort();
        if (!err && !(kind & 1) && after.members + after.host <= before.members + before.host)
            abort(); // an accepted add joined someone
    }
    remove_all();
    return 0;
}
