// Family-128 route messages (add 24, delete 25, get 26) with any header and
// attributes, and the route and link dumps (26, 18) read in small pieces,
// against table 253 with slots on fz0 and fz1: every answer is 0 or a
// listed refusal, a refused change leaves the table's entries as they were,
// every dump part and sent message is whole, and each entry keeps its
// thresholds inside its window.
#include <cstdlib>
#include <string>
#include "fuzz_fib.h"
#include <net/mroute.h>
#include <net/ip.h>
#include <net/rtnetlink.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <uapi/route_msg.h>

namespace {

mr_table *table() { return ipmr_get_table(&init_net, RT_TABLE_DEFAULT); }

// The entries of every table, in list order.
std::string mr_picture()
{
    std::string s;
    for (mr_table *mrt = ipmr_table_iter_next(&init_net, nullptr); mrt; mrt = ipmr_table_iter_next(&init_net, mrt)) {
        fuzz_fib::put(s, mrt->id);
        mr_mfc *c;
        list_for_each_entry(c, &mrt->mfc_cache_list, list) {
            const ipmr_mfc_entry *e = container_of(c, ipmr_mfc_entry, _c);
            fuzz_fib::put(s, e->mfc_origin);
            fuzz_fib::put(s, e->mfc_mcastgrp);
            fuzz_fib::put(s, c->mfc_parent);
            fuzz_fib::put(s, c->mfc_flags);
            fuzz_fib::put(s, c->mfc_un.res.ttls, MAXVIFS);
            for (int i = 0; i < MAXVIFS; i++) {
                const bool in = i >= c->mfc_un.res.minvif && i < c->mfc_un.res.maxvif;
                if (c->mfc_un.res.ttls[i] < 255 && !in)
                    abort();
            }
        }
    }
    return s;
}

bool listed(int err)
{
    switch (err) {
    case 0: case -EINVAL: case -ENOENT: case -ENODEV: case -ENFILE: case -ENOMEM: case -ENOBUFS: case -EMSGSIZE:
    case -ERANGE: case -EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

void do_request(u16 type, const uint8_t *msg, size_t len, bool strict)
{
    if (len < NLMSG_HDRLEN || len > 2048)
        return;
    auto *nlh = static_cast<nlmsghdr *>(malloc(len));
    memcpy(nlh, msg, len);
    nlh->nlmsg_len = (u32)len;
    nlh->nlmsg_type = type;
    sock ksk{};
    ksk.sk_net = &init_net;
    skbuff *req = alloc_skb(0, GFP_KERNEL);
    req->sk = &ksk;
    netlink_cb(req)->sk = &ksk;
    netlink_cb(req)->portid = 77;
    netlink_ack_info ack{};
    seam_rtnl_strict = strict;
    seam_rtnl_sender_capable = true;
    seam_rtnl_sent_count = 0;
    const std::string before = mr_picture();
    rtnl_doit_func doit = seam_rtnl_doit(RTNL_FAMILY_IPMR, type);
    if (!doit)
        abort();
    rtnl_lock();
    const int err = doit(req, nlh, &ack);
    rtnl_unlock();
    if (!listed(err)) {
        fprintf(stderr, "request of type %u answered %d\n", type, err);
        abort();
    }
    if ((err || type == RTM_GETROUTE) && mr_picture() != before)
        abort();
    fuzz_fib::check_sent();
    req->sk = nullptr;
    kfree_skb(req);
    free(nlh);
}

int one_input(const uint8_t *data, size_t size)
{
    fuzz_fib::start();
    static bool started;
    if (!started) {
        started = true;
        if (register_pernet_subsys(&ipv4_mib_ops) || ip_mr_init())
            abort();
        rtnl_lock();
        for (u16 i = 0; i < 2; i++) {
            mroute_vif_request vr = {};
            vr.vifc_vifi = (u16)(i * 3);
            vr.vifc_flags = VIFF_USE_IFINDEX;
            vr.vifc_lcl_ifindex = fuzz_netdev::devs[i]->ifindex;
            if (ipmr_vif_add(&init_net, table(), &vr, false))
                abort();
        }
        rtnl_unlock();
    }
    fuzz_fib::records(data, size, [](uint8_t op, const uint8_t *msg, size_t len) {
        const bool strict = op & 0x10;
        switch (op & 7) {
        case 0: case 1: case 2:
            do_request(RTM_NEWROUTE, msg, len, strict);
            break;
        case 3:
            do_request(RTM_DELROUTE, msg, len, strict);
            break;
        case 4:
            do_request(RTM_GETROUTE, msg, len, strict);
            break;
        case 5: case 6:
            fuzz_fib::request(RTNL_FAMILY_IPMR, RTM_GETROUTE, msg, len, strict | 2u | ((op >> 5 & 3u) << 2));
            break;
        default:
            fuzz_fib::request(RTNL_FAMILY_IPMR, RTM_GETLINK, msg, len, strict | 2u | ((op >> 5 & 3u) << 2));
            break;
        }
    });
    rtnl_lock();
    ipmr_table_flush(table(), MRT_FLUSH_MFC | MRT_FLUSH_MFC_STATIC);
    rtnl_unlock();
    fuzz_fib::settle();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return one_input(data, size); }
