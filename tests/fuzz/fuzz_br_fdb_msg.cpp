// The bridge's forwarding-database dump and the legacy table copy over a
// table the input fills (learnt, externally learnt, local, sticky and
// notifying entries, some aged): a dump resumed through output buffers of
// any size sends each selected entry exactly once in well-formed family-7
// neighbour messages, and the legacy copy fills at most its capacity with
// the live port entries after the skipped ones.
#include "fuzz_bridge.h"
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <vector>

using namespace fuzz_br;

namespace
{

struct seen_entry {
    u8 addr[6];
    u16 vid;
    int ifindex;
    bool operator==(const seen_entry &o) const
    {
        return !memcmp(addr, o.addr, 6) && vid == o.vid && ifindex == o.ifindex;
    }
};

// Fills the table from 9-byte records: kind, port, VLAN, address.
void fill(const uint8_t *&data, size_t &size)
{
    unsigned int n = size ? data[0] % 64 : 0;
    if (size) {
        data++;
        size--;
    }
    for (; n && size >= 9; n--, data += 9, size -= 9) {
        const u8 kind = data[0];
        bridge_port *p = &ports[data[1] % NPORTS];
        const u16 vid = data[2] & 0x0f;
        u8 addr[6];
        memcpy(addr, data + 3, 6);
        addr[0] &= 0xfe; // unicast, as learning and local entries are
        if (is_zero_ether_addr(addr))
            addr[5] = 1;
        switch (kind & 7) {
        case 0:
        case 1:
            br_fdb_learn(br, p, addr, vid, 0);
            break;
        case 2:
            br_fdb_learn(br, p, addr, vid, 1ul << BR_FDB_ADDED_BY_USER);
            break;
        case 3:
            (void)br_fdb_external_learn(br, (kind & 8) ? nullptr : p, addr, vid, kind & 16);
            break;
        case 4:
            rtnl_lock();
            (void)br_fdb_local_insert(br, (kind & 8) ? nullptr : p, addr, vid);
            rtnl_unlock();
            break;
        case 5:
            if (bridge_fdb_entry *f = br_fdb_lookup(br, addr, vid)) {
                fdb_set(f, BR_FDB_STICKY);
                fdb_set(f, BR_FDB_NOTIFY);
                if (kind & 8)
                    fdb_set(f, BR_FDB_NOTIFY_INACTIVE);
            }
            break;
        default:
            seam_jiffies_advance((kind >> 3) * 20 * BR_HZ);
            break;
        }
        check_fdb();
    }
}

// Parses one dump buffer; every message is a whole bridge neighbour message.
void parse(skbuff *out, std::vector<seen_entry> *seen)
{
    const u8 *at = out->data;
    int left = (int)out->len;
    while (left > 0) {
        if (left < NLMSG_HDRLEN)
            abort();
        const auto *nlh = reinterpret_cast<const nlmsg_header *>(at);
        if ((int)nlh->nlmsg_len < nlmsg_msg_size(sizeof(ndmsg)) || (int)nlh->nlmsg_len > left)
            abort();
        if (nlh->nlmsg_type != RTM_NEWNEIGH || !(nlh->nlmsg_flags & NLM_F_MULTI) || nlh->nlmsg_seq != 77)
            abort();
        const auto *ndm = static_cast<const ndmsg *>(nlmsg_data(nlh));
        if (ndm->ndm_family != 7)
            abort();
        seen_entry e{};
        e.ifindex = ndm->ndm_ifindex;
        bool lladdr = false;
        const u8 *a = reinterpret_cast<const u8 *>(ndm) + nlmsg_align(sizeof(ndmsg));
        int alen = (int)nlh->nlmsg_len - NLMSG_HDRLEN - nlmsg_align(sizeof(ndmsg));
        while (alen >= 4) {
            u16 len, type;
            memcpy(&len, a, 2);
            memcpy(&type, a + 2, 2);
            if (len < 4 || len > alen)
                abort();
            if (type == NDA_LLADDR) {
                if (len != 10)
                    abort();
                memcpy(e.addr, a + 4, 6);
                lladdr = true;
            } else if (type == NDA_VLAN) {
                if (len != 6)
                    abort();
                memcpy(&e.vid, a + 4, 2);
            }
            int step = (len + 3) & ~3;
            a += step;
            alen -= step;
        }
        if (!lladdr || alen > 0)
            abort();
        seen->push_back(e);
        int step = nlmsg_align((int)nlh->nlmsg_len);
        at += step;
        left -= step;
    }
}

// Dumps with a filter, resuming after each full buffer as the netlink
// core does; false when one buffer cannot hold a single message.
bool dump(net_device *filter, unsigned int bufsize, std::vector<seen_entry> *seen)
{
    skbuff *req = alloc_skb(64, GFP_KERNEL);
    if (!req)
        abort();
    netlink_cb(req)->portid = 99;
    nlmsg_header rq{};
    rq.nlmsg_seq = 77;
    netlink_callback cb{};
    cb.skb = req;
    cb.nlh = &rq;
    bool whole = true;
    for (int rounds = 0;; rounds++) {
        if (rounds > 1000)
            abort(); // no progress
        skbuff *out = alloc_skb(bufsize, GFP_KERNEL);
        if (!out)
            abort();
        int idx = 0;
        int err = br_fdb_netlink_dump(out, &cb, brdev, filter, &idx);
        parse(out, seen);
        const bool empty = out->len == 0;
        kfree_skb(out);
        if (err == 0)
            break;
        if (err != -EMSGSIZE)
            abort();
        if (empty) {
            whole = false;
            break;
        }
        cb.args[2] = idx;
    }
    kfree_skb(req);
    return whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    const long live_before = seam_live_objects();
    const table_shape shape_before = shape();
    if (size < 5)
        return 0;
    const u8 filter_pick = data[0] % (NPORTS + 2);
    const unsigned int bufsize = 16 + ((data[1] << 8 | data[2]) % 4096);
    const unsigned long maxnum = data[3];
    const unsigned long skip = data[4] % 32;
    data += 5;
    size -= 5;
    br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
    // Promiscuous ports: local entries program no unicast filter.
    for (bridge_port &p : ports) {
        p.flags = BR_PORT_DEFAULT_FLAGS | BR_PROMISC;
        p.state = BR_STATE_FORWARDING;
    }
    fill(data, size);

    // The filter: none, the bridge itself, or one port.
    net_device *filter = filter_pick == 0 ? nullptr : filter_pick == 1 ? brdev : pdevs[filter_pick - 2];
    std::vector<seen_entry> expect;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        const bool take = filter_pick < 2 ? !f->dst : (f->dst && f->dst->dev == filter);
        if (!take)
            continue;
        seen_entry e{};
        memcpy(e.addr, f->key.addr, 6);
        e.vid = f->key.vlan_id;
        e.ifindex = f->dst ? f->dst->dev->ifindex : brdev->ifindex;
        expect.push_back(e);
    }
    std::vector<seen_entry> seen;
    if (dump(filter, bufsize, &seen)) {
        if (seen.size() != expect.size())
            abort();
        for (size_t i = 0; i < seen.size(); i++)
            if (!(seen[i] == expect[i]))
                abort();
    } else if (bufsize >= 128) {
        abort(); // any buffer this size holds one message
    }

    // The legacy copy into a buffer of exactly its capacity.
    std::vector<const bridge_fdb_entry *> live;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        if (f->dst && !br_fdb_has_expired(br, f))
            live.push_back(f);
    auto *recs = static_cast<bridge_fdb_legacy *>(malloc(maxnum ? maxnum * sizeof(bridge_fdb_legacy) : 1));
    const int got = br_fdb_copy_entries(br, recs, maxnum, skip);
    const size_t avail = live.size() > skip ? live.size() - skip : 0;
    if ((size_t)got != (avail < maxnum ? avail : maxnum))
        abort();
    for (int i = 0; i < got; i++) {
        const bridge_fdb_entry *f = live[skip + (size_t)i];
        if (memcmp(recs[i].mac_addr, f->key.addr, 6) || recs[i].port_no != (f->dst->port_no & 0xff) ||
            recs[i].port_hi != (f->dst->port_no >> 8) || recs[i].is_local != fdb_test(f, BR_FDB_LOCAL))
            abort();
    }
    free(recs);

    flush_fdb();
    check_nothing_left(live_before, shape_before);
    return 0;
}
