// A new-qdisc request for fq_codel at the root of a ktnet device, in guest
// instructions from the handler's call to its answer (creation, graft with
// deactivation and activation, and the notification), under the lock the
// routing-netlink core would hold; the root goes again between rounds.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr unsigned batches = 5;

skbuff *qdisc_request(sock *sk, net_device *dev, int type, u16 flags, const char *kind)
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
    tcm->tcm_parent = QDISC_HANDLE_ROOT;
    if (kind && nla_put(skb, TC_ATTR_KIND, (int)strlen(kind) + 1, kind)) {
        kfree_skb(skb);
        return nullptr;
    }
    nlmsg_end(skb, h);
    return skb;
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
