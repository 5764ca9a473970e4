// Fuzzed bridge VLAN messages (new, delete and dump, with entry nests,
// ranges, states and tunnel information, parsed strictly) on a registered
// bridge with two enslaved ports: each request leaves every group sorted,
// counted and findable with a PVID that exists, and a dump through output
// buffers of any size writes only well-formed entries.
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
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <vector>

namespace {

using namespace fuzz_brdev;

rtnl_doit_func doit;
rtnl_dumpit_func dumpit;

void start()
{
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_brdev::start("fv", 0x30, false);
    br_vlan_rtm_register();
    doit = seam_rtnl_doit(7, RTM_NEWVLAN);
    dumpit = seam_rtnl_dumpit(7, RTM_GETVLAN);
    if (!doit || !dumpit || seam_rtnl_doit(7, RTM_DELVLAN) != doit)
        abort();
}

void check_group(const bridge_vlan_group *vg)
{
    if (!vg)
        abort();
    int prev = 0;
    unsigned int usable = 0;
    const bridge_vlan *v;
    list_for_each_entry(v, &vg->sorted_list, list)
    {
        if (v->vid <= prev || v->vid == 0 || v->vid >= 4095)
            abort();
        prev = v->vid;
        if (br_vlan_find_entry(const_cast<bridge_vlan_group *>(vg), v->vid) != v)
            abort();
        usable += br_vlan_should_use(v);
        if (v->state > BR_STATE_BLOCKING)
            abort();
        if (!v->tunnel_key != !v->tunnel_meta)
            abort();
    }
    if (usable != vg->usable_count)
        abort();
    if (vg->pvid && !br_vlan_find_entry(const_cast<bridge_vlan_group *>(vg), vg->pvid))
        abort();
}

void check_all() { vlans_check_all(check_group); }

void reset() { vlans_reset(); }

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
        return 0;
    }
}

skbuff *request(int type, int ifindex, const u8 *attrs, size_t len, sock *ksk, sock *usk, u16 flags)
{
    skbuff *skb = alloc_skb((unsigned int)(64 + len), GFP_KERNEL);
    if (!skb)
        abort();
    skb->sk = ksk;
    netlink_cb(skb)->sk = usk;
    nlmsghdr *h = nlmsg_put(skb, 77, 1, type, 8, flags);
    u8 *hdr = static_cast<u8 *>(nlmsg_data(h));
    memset(hdr, 0, 8);
    hdr[0] = 7;
    memcpy(hdr + 4, &ifindex, 4);
    if (len)
        memcpy(skb_put(skb, (unsigned int)len), attrs, len);
    h->nlmsg_len = skb->len;
    return skb;
}

void parse_dump(const skbuff *out)
{
    for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len;) {
        const auto *m = reinterpret_cast<const nlmsghdr *>(out->data + off);
        if (m->nlmsg_len < NLMSG_HDRLEN + 8 || off + m->nlmsg_len > out->len || m->nlmsg_type != RTM_NEWVLAN)
            abort();
        const netlink_attribute *e;
        int rem;
        nla_for_each_attr(e, nlmsg_attrdata(m, 8), nlmsg_attrlen(m, 8), rem)
        {
            if (e->type != (1 | NLA_F_NESTED))
                abort();
            const auto *in = static_cast<const netlink_attribute *>(nla_data(e));
            const netlink_attribute *info = nla_find(in, nla_len(e), 1);
            if (!info || nla_len(info) != 4)
                abort();
            bridge_vlan_info vi;
            memcpy(&vi, nla_data(info), 4);
            if (!vi.vid || vi.vid >= 4095 || (vi.flags & ~(BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED)))
                abort();
            if (const netlink_attribute *range = nla_find(in, nla_len(e), 2))
                if (nla_get_u16(range) <= vi.vid || nla_get_u16(range) >= 4095)
                    abort();
        }
        if (rem)
            abort();
        off += (unsigned int)nlmsg_align((int)m->nlmsg_len);
    }
}

void dump(int ifindex, const u8 *attrs, size_t len, unsigned int room)
{
    sock ksk{}, usk{};
    ksk.sk_net = &init_net;
    usk.sk_net = &init_net;
    skbuff *req = request(RTM_GETVLAN, ifindex, attrs, len, &ksk, &usk, NLM_F_REQUEST | NLM_F_DUMP);
    netlink_ack_info ack{};
    netlink_callback cb = {};
    cb.skb = req;
    cb.nlh = reinterpret_cast<const nlmsghdr *>(req->data);
    cb.extack = &ack;
    for (int round = 0; round < 300; round++) {
        skbuff *out = alloc_skb(room, GFP_KERNEL);
        out->sk = &ksk;
        rcu_read_lock();
        const int ret = dumpit(out, &cb);
        rcu_read_unlock();
        parse_dump(out);
        const unsigned int got = out->len;
        kfree_skb(out);
        if (ret <= 0 || !got)
            break;
        if (round == 299)
            abort(); // a dump that never ends
    }
    kfree_skb(req);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    start();
    reset();
    // Records: kind, device, length, attribute bytes.
    while (size >= 3) {
        const u8 kind = data[0], dev = data[1];
        size_t len = data[2];
        data += 3;
        size -= 3;
        if (len > size)
            len = size;
        std::vector<u8> attrs(data, data + len);
        data += len;
        size -= len;
        if (kind & 0x80)
            br->stp_state = (kind & 0x40) ? BR_KERNEL_STP : BR_NO_STP;
        switch (kind % 3) {
        case 0:
        case 1: {
            sock ksk{}, usk{};
            ksk.sk_net = &init_net;
            usk.sk_net = &init_net;
            skbuff *skb = request(kind % 3 ? RTM_DELVLAN : RTM_NEWVLAN, ifindex_of(dev), attrs.data(), attrs.size(),
                                  &ksk, &usk, NLM_F_REQUEST);
            netlink_ack_info ack{};
            rtnl_lock();
            const int err = doit(skb, reinterpret_cast<nlmsghdr *>(skb->data), &ack);
            rtnl_unlock();
            if (err > 0)
                abort();
            kfree_skb(skb);
            break;
        }
        default:
            dump(ifindex_of(dev), attrs.data(), attrs.size(), 64 + (unsigned int)dev * 8);
            break;
        }
        seam_rcu_quiescent();
        check_all();
    }
    return 0;
}
