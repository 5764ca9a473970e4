// A new-qdisc request for fq_codel at the root of a ktnet device, in guest
// instructions from the handler's call to its answer (creation, graft with
// deactivation and activation, and the notification), under the lock the
// routing-netlink core would hold; the root goes again between rounds.
// And a dump of 100 filters of the test classifier kind under that root,
// per reply buffer the dump fills.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5;

skbuff *tc_request(sock *sk, net_device *dev, int type, u16 flags, const char *kind, u32 parent, u32 handle,
                   u32 info)
{
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb->sk = sk;
    netlink_cb(skb)->sk = sk;
    // A request the kernel addressed itself: the sender is the caller.
    netlink_cb(skb)->flags = NETLINK_SKB_DST;
    nlmsg_header *h = nlmsg_put(skb, 0, 1, type, sizeof(tc_msg_header), NLM_F_REQUEST | flags);
    auto *tcm = static_cast<tc_msg_header *>(nlmsg_data(h));
    *tcm = {};
    tcm->tcm_ifindex = dev->ifindex;
    tcm->tcm_parent = parent;
    tcm->tcm_handle = handle;
    tcm->tcm_info = info;
    if (kind && nla_put(skb, TC_ATTR_KIND, (int)strlen(kind) + 1, kind)) {
        kfree_skb(skb);
        return nullptr;
    }
    nlmsg_end(skb, h);
    return skb;
}

skbuff *qdisc_request(sock *sk, net_device *dev, int type, u16 flags, const char *kind)
{
    return tc_request(sk, dev, type, flags, kind, QDISC_HANDLE_ROOT, 0, 0);
}

} // namespace

KTEST(tc_bench, new_qdisc_request_for_fq_codel)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev);
    KT_ASSERT(register_netdev(dev) == 0);
    rtnl_lock();
    const int open = dev_open(dev, nullptr);
    rtnl_unlock();
    KT_ASSERT(open == 0);
    static sock ksk;
    ksk.sk_net = &init_net;
    skbuff *add = qdisc_request(&ksk, dev, TC_MSG_NEW_QDISC, NLM_F_CREATE | NLM_F_EXCL, "fq_codel");
    skbuff *del = qdisc_request(&ksk, dev, TC_MSG_DEL_QDISC, 0, nullptr);
    KT_ASSERT(add && del);
    unsigned long best = ~0ul;
    bool ok = true;
    for (unsigned n = 0; n < batches && ok; n++) {
        netlink_ack_info ack;
        rtnl_lock();
        const unsigned long t0 = ktest::tb();
        const int err = qdisc_modify_request(add, reinterpret_cast<nlmsg_header *>(add->data), &ack);
        const unsigned long spent = ktest::tb() - t0;
        ok = err == 0 && dev->root_qdisc->handle != 0 && !strcmp(dev->root_qdisc->ops->id, "fq_codel");
        ok = ok && qdisc_get_or_delete_request(del, reinterpret_cast<nlmsg_header *>(del->data), &ack) == 0;
        ok = ok && dev->root_qdisc->handle == 0;
        rtnl_unlock();
        best = min(best, spent);
    }
    KT_EXPECT(ok);
    kfree_skb(add);
    kfree_skb(del);
    ktnet_unregister(dev);
    printk("bench: tc new-qdisc request for fq_codel at the root %lu instructions\n", ktest::per_op(best, 1));
}

KTEST(tc_bench, filter_dump_of_100_filters)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev);
    KT_ASSERT(register_netdev(dev) == 0);
    rtnl_lock();
    const int open = dev_open(dev, nullptr);
    rtnl_unlock();
    KT_ASSERT(open == 0);
    static sock ksk;
    ksk.sk_net = &init_net;
    netlink_ack_info ack;
    skbuff *root = tc_request(&ksk, dev, TC_MSG_NEW_QDISC, NLM_F_CREATE | NLM_F_EXCL, "fq_codel", QDISC_HANDLE_ROOT,
                              0x10000, 0);
    KT_ASSERT(root);
    rtnl_lock();
    int err = qdisc_modify_request(root, reinterpret_cast<nlmsg_header *>(root->data), &ack);
    rtnl_unlock();
    kfree_skb(root);
    KT_ASSERT(err == 0);
    // One instance of the test kind with 100 filters; the filter
    // handler takes the lock itself.
    const u32 info = 1u << 16 | cpu_to_be16(ETH_P_IP);
    for (u32 handle = 1; handle <= 100 && !err; handle++) {
        skbuff *add = tc_request(&ksk, dev, TC_MSG_NEW_FILTER, NLM_F_CREATE, "ktcls", 0x10000, handle, info);
        err = add ? tc_new_tfilter(add, reinterpret_cast<nlmsg_header *>(add->data), &ack) : -ENOMEM;
        kfree_skb(add);
    }
    KT_EXPECT_EQ(err, 0);
    skbuff *req = tc_request(&ksk, dev, TC_MSG_GET_FILTER, NLM_F_DUMP, nullptr, 0x10000, 0, 0);
    KT_ASSERT(req);
    unsigned long best = ~0ul;
    bool ok = err == 0;
    for (unsigned n = 0; n < batches && ok; n++) {
        netlink_dump_context cb = {};
        cb.skb = req;
        cb.nlh = reinterpret_cast<const nlmsg_header *>(req->data);
        cb.extack = &ack;
        unsigned long spent = 0, buffers = 0, messages = 0;
        for (int ret = 1; ret > 0 && ok;) {
            skbuff *out = alloc_skb(RTNL_DUMP_DEFAULT_HINT, GFP_KERNEL);
            ok = out != nullptr;
            if (!ok)
                break;
            out->sk = &ksk;
            rtnl_lock();
            const unsigned long t0 = ktest::tb();
            ret = tc_dump_tfilter(out, &cb);
            spent += ktest::tb() - t0;
            rtnl_unlock();
            if (ret > 0) {
                buffers++;
                for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len; messages++)
                    off += (unsigned int)nlmsg_align((int)reinterpret_cast<nlmsg_header *>(out->data + off)->nlmsg_len);
            }
            ok = ret >= 0;
            kfree_skb(out);
        }
        // The instance's own message and one per filter.
        ok = ok && messages == 101 && buffers > 0;
        if (ok)
            best = min(best, spent / buffers);
    }
    KT_EXPECT(ok);
    kfree_skb(req);
    skbuff *del = qdisc_request(&ksk, dev, TC_MSG_DEL_QDISC, 0, nullptr);
    KT_ASSERT(del);
    rtnl_lock();
    KT_EXPECT_EQ(qdisc_get_or_delete_request(del, reinterpret_cast<nlmsg_header *>(del->data), &ack), 0);
    rtnl_unlock();
    kfree_skb(del);
    ktnet_unregister(dev);
    printk("bench: tc filter dump of 100 filters %lu instructions per reply buffer\n", ktest::per_op(best, 1));
}
