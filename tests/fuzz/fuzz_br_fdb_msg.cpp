// The bridge's forwarding database as routing netlink reaches it, on a
// registered bridge with two enslaved ports: a table the input fills
// (learnt, externally learnt, local, sticky and notifying entries, some
// aged) and bridge-family add, delete and get requests through the core's
// handlers (any states, NTF bits, VLANs, attribute 14 nested or not, any
// trailing bytes), on ports in any state with or without VLAN 10. A
// refused request leaves the dump byte for byte as it was (an add spread
// over several VLANs may keep what it did before failing); the learnt
// entries stay within their limit; a dump resumed through buffers of any
// size sends each selected entry once; the legacy copy fills at most its
// capacity; nothing allocated is left when the table is emptied.
#include "fuzz_bridge_dev.h"
#include "seam.h"
#include "seam_rtnl.h"
#include <net/neighbour.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <string>
#include <vector>

using namespace fuzz_brdev;

namespace
{

// The entries of the registered bridge right after start-up (the local
// entries of its own and its ports' addresses), put back after each input.
struct entry_rec {
    u8 addr[6];
    u16 vid;
    bridge_port *dst;
    unsigned long flags;
};
std::vector<entry_rec> initial;

void reset(bool vlan10);

void start_once()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_brdev::start("ff", 0x50, true);
    seam_jiffies_set(100000);
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        initial.push_back({{f->key.addr[0], f->key.addr[1], f->key.addr[2], f->key.addr[3], f->key.addr[4],
                            f->key.addr[5]},
                           f->key.vlan_id, f->dst, f->flags});
    // Every input starts from what a reset leaves.
    reset(false);
}

bool is_port(const bridge_port *p) { return p == port(0) || p == port(1); }

// Every listed entry is the one the table finds under its key and points at
// a port or at none; the learnt ones stay within their limit.
void check_fdb()
{
    unsigned int counted = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node)) {
        if (br_fdb_lookup(br, f->key.addr, f->key.vlan_id) != f)
            abort();
        if (f->dst && !is_port(f->dst))
            abort();
        if (fdb_test(f, BR_FDB_COUNTED))
            counted++;
    }
    if (counted != br->fdb_dynamic_count || counted > BR_FDB_DYNAMIC_MAX)
        abort();
}

struct table_shape {
    const void *tbl, *future;
    bool operator==(const table_shape &) const = default;
};
table_shape shape() { return {br->fdb_table.tbl, br->fdb_table.tbl->future_tbl}; }

// One dump through the bridge's operation, resumed after each full buffer
// as the netlink core does; false when a buffer cannot hold one message.
bool dump(net_device *filter, unsigned int bufsize, std::string *out, unsigned int *msgs)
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
        skbuff *o = alloc_skb(bufsize, GFP_KERNEL);
        if (!o)
            abort();
        int idx = 0;
        const int err = br_fdb_netlink_dump(o, &cb, brdev, filter, &idx);
        // Whole, well-formed family-7 messages only.
        for (unsigned int off = 0; off < o->len;) {
            const auto *h = reinterpret_cast<const nlmsg_header *>(o->data + off);
            if (o->len - off < (unsigned int)NLMSG_HDRLEN || h->nlmsg_len > o->len - off ||
                (int)h->nlmsg_len < nlmsg_msg_size(sizeof(ndmsg)) || h->nlmsg_seq != 77 ||
                !(h->nlmsg_flags & NLM_F_MULTI) || static_cast<const ndmsg *>(nlmsg_data(h))->ndm_family != 7)
                abort();
            (*msgs)++;
            off += (unsigned int)nlmsg_align((int)h->nlmsg_len);
        }
        out->append(reinterpret_cast<const char *>(o->data), o->len);
        const bool empty = o->len == 0;
        kfree_skb(o);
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

// Everything the requests may change, as the dumps show it.
std::string snapshot()
{
    std::string all;
    unsigned int n = 0;
    net_device *filters[] = {nullptr, pdevs[0], pdevs[1]};
    for (net_device *f : filters)
        if (!dump(f, 16384, &all, &n))
            abort();
    return all;
}

void fill_one(const u8 *r)
{
    const u8 kind = r[0];
    bridge_port *p = port(r[1] & 1);
    const u16 vids[4] = {0, 1, 10, (u16)(r[2] & 0x0f)};
    const u16 vid = vids[(r[1] >> 1) & 3];
    u8 addr[6];
    memcpy(addr, r + 3, 6);
    addr[0] &= 0xfe;
    if (is_zero_ether_addr(addr))
        addr[5] = 1;
    local_bh_disable();
    rcu_read_lock();
    switch (kind & 7) {
    case 0:
    case 1: br_fdb_learn(br, p, addr, vid, 0); break;
    case 2: br_fdb_learn(br, p, addr, vid, 1ul << BR_FDB_ADDED_BY_USER); break;
    case 3: (void)br_fdb_external_learn(br, (kind & 8) ? nullptr : p, addr, vid, kind & 16); break;
    case 4:
        rcu_read_unlock();
        local_bh_enable();
        rtnl_lock();
        (void)br_fdb_local_insert_locked(br, (kind & 8) ? nullptr : p, addr, vid);
        rtnl_unlock();
        local_bh_disable();
        rcu_read_lock();
        break;
    case 5:
        if (bridge_fdb_entry *f = br_fdb_lookup(br, addr, vid)) {
            fdb_set(f, BR_FDB_STICKY);
            fdb_set(f, BR_FDB_NOTIFY);
            if (kind & 8)
                fdb_set(f, BR_FDB_NOTIFY_INACTIVE);
        }
        break;
    default: seam_jiffies_advance((kind >> 3) * 20 * BR_HZ); break;
    }
    rcu_read_unlock();
    local_bh_enable();
}

// A family-7 neighbour request from a 14-byte record: type and target,
// state, NTF bits, netlink flags, VLAN choice, attribute 14's form, its
// notify value, the address' last byte, and up to 6 bytes of trailing
// attributes.
struct request {
    sock ksk{}, usk{};
    skbuff *skb;
    int type;
    u8 addr[6] = {0x02, 0, 0, 0, 0x0f, 0};
    u16 vid = 0;
    int target; // 0 bridge, 1 and 2 the ports, 3 no such device
    explicit request(const u8 *r)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skb = alloc_skb(256, GFP_KERNEL);
        if (!skb)
            abort();
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        netlink_cb(skb)->portid = 99;
        static constexpr int types[4] = {RTM_NEWNEIGH, RTM_NEWNEIGH, RTM_DELNEIGH, RTM_GETNEIGH};
        type = types[r[0] & 3];
        target = (r[0] >> 2) & 3;
        static constexpr u16 nl_bits[4] = {0, NLM_F_CREATE, NLM_F_CREATE | NLM_F_EXCL, NLM_F_CREATE | NLM_F_REPLACE};
        nlmsghdr *h = nlmsg_put(skb, 99, 5, type, sizeof(ndmsg), NLM_F_REQUEST | nl_bits[r[3] & 3]);
        auto *ndm = static_cast<ndmsg *>(nlmsg_data(h));
        memset(ndm, 0, sizeof(*ndm));
        ndm->ndm_family = 7;
        const int ifindex[4] = {brdev->ifindex, pdevs[0]->ifindex, pdevs[1]->ifindex, 4321};
        const bool get = type == RTM_GETNEIGH;
        ndm->ndm_ifindex = get && (r[0] & 0x10) ? 0 : ifindex[target];
        ndm->ndm_state = get ? 0 : r[1];
        // A port's own table (its address lists, without an FDB operation
        // of its own) is not the bridge's and outlives the reset: no self
        // requests to ports.
        ndm->ndm_flags = get ? (r[2] & (NTF_MASTER | NTF_SELF)) : r[2];
        if (target == 1 || target == 2)
            ndm->ndm_flags &= (u8)~NTF_SELF;
        addr[5] = r[8];
        if (!(r[0] & 0x20))
            addr[0] = 0; // the zero address when the rest is zero too
        if (nla_put(skb, NDA_LLADDR, 6, addr))
            abort();
        static constexpr u16 vids[8] = {0, 1, 10, 20, 4094, 0, 1, 10};
        vid = vids[(r[3] >> 2) & 7];
        if (((r[3] >> 2) & 7) && nla_put_u16(skb, NDA_VLAN, vid))
            abort();
        if (get && (r[0] & 0x10) && nla_put_u32(skb, NDA_MASTER, (u32)brdev->ifindex))
            abort();
        if (r[4] & 3) {
            netlink_attribute *n = nla_nest_start(skb, NDA_FDB_EXT_ATTRS);
            if (!n)
                abort();
            if ((r[4] & 3) == 2)
                n->type = NDA_FDB_EXT_ATTRS; // without the nested flag
            if ((r[4] & 4) && nla_put_u8(skb, NFEA_ACTIVITY_NOTIFY, r[5]))
                abort();
            if ((r[4] & 8) && nla_put_flag(skb, NFEA_DONT_REFRESH))
                abort();
            if ((r[4] & 16) && nla_put_u8(skb, (r[4] >> 5) + 3, r[5]))
                abort();
            nla_nest_end(skb, n);
        }
        const unsigned int extra = r[7] % 6;
        memcpy(skb_put(skb, extra), r + 9, extra);
        h->nlmsg_len = skb->len;
    }
    // A raw message; sel names its device: 0 as given, 1 the bridge, 2
    // and 3 the ports (a master attribute becomes the bridge, an index
    // attribute the first port).
    request(const u8 *msg, unsigned int len, u8 sel)
    {
        ksk.sk_net = &init_net;
        usk.sk_net = &init_net;
        skb = alloc_skb(len + 64, GFP_KERNEL);
        if (!skb)
            abort();
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &usk;
        netlink_cb(skb)->portid = 99;
        u8 *m = static_cast<u8 *>(skb_put(skb, len));
        memcpy(m, msg, len);
        auto *h = reinterpret_cast<nlmsghdr *>(m);
        h->nlmsg_len = len; // as the netlink core checked it
        type = h->nlmsg_type;
        target = 3;
        if (len < NLMSG_HDRLEN + sizeof(ndmsg))
            return;
        auto *ndm = static_cast<ndmsg *>(nlmsg_data(h));
        const int ifindex[3] = {brdev->ifindex, pdevs[0]->ifindex, pdevs[1]->ifindex};
        if (sel)
            ndm->ndm_ifindex = ifindex[sel - 1];
        for (int i = 0; i < 3; i++)
            if (ndm->ndm_ifindex == ifindex[i])
                target = i;
        // Any other device's own address lists outlive the reset too: an
        // index none of ours names becomes one no device has.
        if (target == 3)
            ndm->ndm_ifindex = 4321;
        if (target == 1 || target == 2)
            ndm->ndm_flags &= (u8)~NTF_SELF; // as above: not the ports' own tables
        for (unsigned int at = NLMSG_HDRLEN + sizeof(ndmsg); at + 4 <= len;) {
            auto *a = reinterpret_cast<netlink_attribute *>(m + at);
            if (a->len < 4 || a->len > len - at)
                break;
            if (nla_type(a) == NDA_MASTER && nla_len(a) == 4)
                put_unaligned<u32>((u32)brdev->ifindex, nla_data(a));
            else if (nla_type(a) == NDA_IFINDEX && nla_len(a) == 4)
                put_unaligned<u32>((u32)pdevs[0]->ifindex, nla_data(a));
            else if (nla_type(a) == NDA_VLAN && nla_len(a) == 2)
                vid = get_unaligned<u16>(nla_data(a));
            at += NLA_ALIGN(a->len);
        }
    }
    ~request() { kfree_skb(skb); }
    int run()
    {
        nlmsghdr *h = reinterpret_cast<nlmsghdr *>(skb->data);
        netlink_ack_info ack{};
        if (type != RTM_NEWNEIGH && type != RTM_DELNEIGH && type != RTM_GETNEIGH)
            return -EOPNOTSUPP;
        rtnl_lock();
        const int err = type == RTM_NEWNEIGH   ? rtnl_fdb_add_request(skb, h, &ack)
                        : type == RTM_DELNEIGH ? rtnl_fdb_del_request(skb, h, &ack)
                                               : rtnl_fdb_get_request(skb, h, &ack);
        rtnl_unlock();
        return err;
    }
};

// The target's VLANs in use: an add spread over them may keep what it did
// before one of them failed.
bool spreads(const request &rq)
{
    if (rq.type != RTM_NEWNEIGH || rq.vid || rq.target == 3)
        return false;
    const bridge_vlan_group *vg = rq.target ? port(rq.target - 1)->vlan_group : br->vlan_group;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
        if (br_vlan_should_use(v))
            return true;
    return false;
}

// Back to VLAN 1 alone, the entries of start-up and ports forwarding.
void reset(bool vlan10)
{
    rtnl_lock();
    for (int i = 0; vlan10 && i < NPORTS; i++)
        (void)br_vlan_port_delete(port(i), 10);
    local_bh_disable();
    spin_lock(&br->hash_lock);
    hlist_node *n;
    for (hlist_node *pos = br->fdb_list.first; pos; pos = n) {
        n = pos->next;
        br_fdb_delete_entry(br, hlist_entry(pos, bridge_fdb_entry, fdb_node), false);
    }
    for (const entry_rec &e : initial) {
        if (!br_fdb_create(br, e.dst, e.addr, e.vid, e.flags))
            abort();
    }
    spin_unlock(&br->hash_lock);
    local_bh_enable();
    for (int i = 0; i < NPORTS; i++)
        port(i)->state = BR_STATE_FORWARDING;
    rtnl_unlock();
    // A VLAN's entry goes after a grace period, its counters after another.
    for (int i = 0; i < 3; i++)
        seam_rcu_quiescent();
    if (br->fdb_dynamic_count)
        abort();
}

} // namespace

// Input: a header (dump filter, buffer size (2), legacy capacity and skip,
// port states, VLAN 10 on a port and the sender's rights), then records of
// 15 bytes: a fill
// operation (first byte below 0x80) or a request.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start_once();
    if (size < 7)
        return 0;
    const long live_before = seam_live_objects();
    const table_shape shape_before = shape();
    const u8 filter_pick = data[0] % (NPORTS + 2);
    const unsigned int bufsize = 16 + ((data[1] << 8 | data[2]) % 4096);
    const unsigned long maxnum = data[3];
    const unsigned long skip = data[4] % 32;
    static constexpr u8 states[4] = {BR_STATE_FORWARDING, BR_STATE_LEARNING, BR_STATE_LISTENING, BR_STATE_BLOCKING};
    rtnl_lock();
    for (int i = 0; i < NPORTS; i++)
        port(i)->state = states[(data[5] >> (2 * i)) & 3];
    rtnl_unlock();
    const bool vlan10 = data[6] & 3;
    if (vlan10) {
        bool changed;
        rtnl_lock();
        if (br_vlan_port_add(port(((data[6] & 3) - 1) % NPORTS), 10, 0, &changed, nullptr))
            abort();
        rtnl_unlock();
    }
    // An unprivileged sender may not delete.
    seam_rtnl_sender_capable = !(data[6] & 4);
    data += 7;
    size -= 7;

    while (size >= 3) {
        if (data[0] < 0x80) {
            if (size < 15)
                break;
            fill_one(data);
            check_fdb();
            data += 15;
            size -= 15;
            continue;
        }
        request *made;
        if (data[0] >= 0xc0) {
            const unsigned int len = data[1] | data[2] << 8;
            if (len > size - 3)
                break;
            made = len >= NLMSG_HDRLEN ? new request(data + 3, len, data[0] & 3) : nullptr;
            data += 3 + len;
            size -= 3 + len;
        } else {
            if (size < 15)
                break;
            made = new request(data + 1);
            data += 15;
            size -= 15;
        }
        if (!made)
            continue;
        request &rq = *made;
        const std::string before = snapshot();
        const int err = rq.run();
        seam_rcu_quiescent();
        check_fdb();
        if (err > 0)
            abort();
        if (err < 0 && !spreads(rq) && snapshot() != before)
            abort();
        if (rq.type == RTM_GETNEIGH && snapshot() != before)
            abort(); // a get changes nothing
        delete made;
    }

    // The dump through buffers of the given size, against the table.
    net_device *filter = filter_pick == 0 ? nullptr : filter_pick == 1 ? brdev : pdevs[filter_pick - 2];
    unsigned int expect = 0;
    for (bridge_fdb_entry *f : hlist_items(&br->fdb_list, &bridge_fdb_entry::fdb_node))
        if (filter_pick < 2 ? !f->dst : (f->dst && f->dst->dev == filter))
            expect++;
    std::string shown;
    unsigned int msgs = 0;
    if (filter) {
        if (dump(filter, bufsize, &shown, &msgs)) {
            if (msgs != expect)
                abort();
        } else if (bufsize >= 128) {
            abort(); // any buffer this size holds one message
        }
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
            recs[i].is_local != fdb_test(f, BR_FDB_LOCAL))
            abort();
    }
    free(recs);

    reset(vlan10);
    seam_rtnl_sender_capable = true;
    if (shape() == shape_before && seam_live_objects() != live_before)
        abort();
    return 0;
}
