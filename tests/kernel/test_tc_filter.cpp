// Filters in the running kernel: a filter request puts an instance of the
// test kind "ktcls" under fq_codel at the root of a ktnet device; frames
// sent through the device are classified, dropped by it and counted by
// both the filter and the qdisc; deleting the filter lets frames pass.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <net/dev_path.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_ipv6.h"
#include "ktest_netdev.h"

namespace {

// Requests built here go straight to the qdisc and filter handlers, and frames then leave through
// dev_queue_xmit on one end of a ktnet pair. A drop must show up alike in the driver's transmit
// count, the qdisc's drop count and the hit count that hits_of reads from a dumped filter message.
// Order matters: the qdisc comes before the filter that names it as parent, and the baselines are
// read before the first frame.
skbuff *frame(net_device *dev)
{
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8 *p = static_cast<u8 *>(skb_put(skb, 60));
    memset(p, 0, 60);
    memset(p, 0xff, 6);
    p[12] = 0x88, p[13] = 0xb5; // local experimental type: the peer drops it
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x88b5);
    return skb;
}

// Returns null on failure, which run turns into -ENOMEM, so calls can be nested without a check
// between them.
skbuff *request(sock *sk, net_device *dev, int type, u16 flags, const char *kind, u32 parent, u32 handle, u32 info)
{
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb->sk = sk;
    netlink_cb(skb)->sk = sk;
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

// Takes over the request and frees it whatever the handler answers. Pass locked as true for the
// qdisc handlers, which expect the lock to be held, and false for the filter handlers, which take
// it themselves and would otherwise block on it.
int run(int (*fn)(skbuff *, nlmsg_header *, netlink_ack_info *), skbuff *skb, bool locked)
{
    if (!skb)
        return -ENOMEM;
    netlink_ack_info ack;
    if (locked)
        rtnl_lock();
    const int err = fn(skb, reinterpret_cast<nlmsg_header *>(skb->data), &ack);
    if (locked)
        rtnl_unlock();
    kfree_skb(skb);
    return err;
}

// The filter's hit count, as its dump reports it.
u32 hits_of(Qdisc *q, u32 handle)
{
    // Every failure yields ~0u, which can't be confused with a real small count, not even 0.
    tcf_block *block = q->ops->class_ops->filter_block(q, 0, nullptr);
    if (!block || !block->chain0.chain)
        return ~0u;
    // Only the first instance of chain 0 is searched, which is enough because the case adds just
    // one.
    tcf_classifier *tp = block->chain0.chain->filter_chain;
    void *fh = tp ? tp->ops->get(tp, handle) : nullptr;
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    if (!fh || !skb) {
        kfree_skb(skb);
        return ~0u;
    }
    u32 hits = ~0u;
    rtnl_lock();
    if (tcf_fill_node(&init_net, skb, tp, block, q, q->handle, fh, 0, 0, 0, TC_MSG_NEW_FILTER, false, true) > 0) {
        const auto *nlh = reinterpret_cast<const nlmsg_header *>(skb->data);
        const netlink_attribute *opt = nla_find(nlmsg_attrdata(nlh, sizeof(tc_msg_header)),
                                                nlmsg_attrlen(nlh, sizeof(tc_msg_header)), TC_ATTR_OPTIONS);
        // The count is accepted only as a bare 4-byte value; options of another size leave the
        // failure value in place.
        if (opt && nla_len(opt) == 4)
            hits = nla_get_u32(opt);
    }
    rtnl_unlock();
    kfree_skb(skb);
    return hits;
}

} // namespace

KTEST(tc_filter, a_filter_under_fq_codel_drops_and_counts_what_it_matches)
{
    ktest::ipv6_quiet quiet; // only the case's own frames are counted
    net_device *a, *b;
    KT_ASSERT(ktnet_pair(&a, &b));
    rtnl_lock();
    const int open = dev_open(a, nullptr);
    rtnl_unlock();
    KT_ASSERT(open == 0);
    static sock ksk;
    ksk.sk_net = &init_net;
    KT_EXPECT_EQ(run(qdisc_modify_request,
                     request(&ksk, a, TC_MSG_NEW_QDISC, NLM_F_CREATE | NLM_F_EXCL, "fq_codel", QDISC_HANDLE_ROOT,
                             0x10000, 0),
                     true),
                 0);
    Qdisc *q = a->root_qdisc;
    KT_ASSERT(q->handle == 0x10000);
    // Every protocol, priority 1, handle 7; the handler locks for itself.
    const u32 info = 1u << 16 | cpu_to_be16(0x0003);
    KT_EXPECT_EQ(run(tc_new_tfilter, request(&ksk, a, TC_MSG_NEW_FILTER, NLM_F_CREATE | NLM_F_EXCL, "ktcls", 0x10000, 7, info),
                     false),
                 0);
    // The kind "u32" is expected to be unknown here. The info works out as 0x20000 | 0x10000,
    // priority 3, so the request doesn't touch the instance at priority 1.
    KT_EXPECT_EQ(run(tc_new_tfilter, request(&ksk, a, TC_MSG_NEW_FILTER, NLM_F_CREATE, "u32", 0x10000, 0, 2u << 16 | info),
                     false),
                 -ENOENT);

    // Baselines make the checks independent of anything sent or dropped earlier.
    const int before = ktnet_of(a)->xmits;
    const u32 drops = q->queue_stats.drops;
    for (int i = 0; i < 5; i++)
        (void)dev_queue_xmit(frame(a));
    KT_EXPECT_EQ(ktnet_of(a)->xmits - before, 0);
    KT_EXPECT_EQ(q->queue_stats.drops - drops, 5u);
    KT_EXPECT_EQ(hits_of(q, 7), 5u);

    // Without the filter frames reach the driver again.
    KT_EXPECT_EQ(run(tc_del_tfilter, request(&ksk, a, TC_MSG_DEL_FILTER, 0, nullptr, 0x10000, 7, info), false), 0);
    KT_EXPECT_EQ(dev_queue_xmit(frame(a)), NET_XMIT_SUCCESS);
    // The baseline is still the one from before the five dropped frames, so a difference of 1
    // means that only this last frame reached the driver.
    KT_EXPECT_EQ(ktnet_of(a)->xmits - before, 1);

    KT_EXPECT_EQ(run(qdisc_get_or_delete_request,
                     request(&ksk, a, TC_MSG_DEL_QDISC, 0, nullptr, QDISC_HANDLE_ROOT, 0, 0), true),
                 0);
    ktnet_unregister(a);
    ktnet_unregister(b);
}
