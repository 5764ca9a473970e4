// A new-qdisc request for fq_codel at the root of a ktnet device, in guest
// instructions from the handler's call to its answer (creation, graft with
// deactivation and activation, and the notification), under the lock the
// routing-netlink core would hold; the root goes again between rounds.
// And a dump of 100 filters of the test classifier kind under that root,
// per reply buffer the dump fills. And one packet through tcf_classify into
// a filter that does a one-key masked compare at an offset of the network
// header and runs one action.
#include <morvu/ktest.h>
#include <morvu/netdevice.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/err.h>
#include <morvu/jiffies.h>
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/pkt_cls.h>
#include <net/cls_exts.h>
#include <net/act_api.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

// Three cases measure traffic-control paths, and each brings up its own ktnet device, checks that
// the measured work really happened, tears everything down and prints one line. Requests are
// complete netlink buffers handed directly to the handlers, so no socket delivery is part of the
// cost. The smallest result over the batches is reported, because disturbance can only add to a
// count. The classify case brings its own classifier and action kind, and its packets reach the
// action through bench_filter, which the case fills and the classifier's init attaches.
constexpr unsigned batches = 5, rounds = 64;

// Returns a finished request that the caller must free, or null when the buffer or the kind
// attribute could not be had. A null kind leaves the attribute out, as the delete and dump
// requests do. The handlers called below don't consume the buffer, so one request can be replayed.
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
    // The length includes the terminating zero, so "fq_codel" takes 9 bytes.
    if (kind && nla_put(skb, TC_ATTR_KIND, (int)strlen(kind) + 1, kind)) {
        kfree_skb(skb);
        return nullptr;
    }
    nlmsg_end(skb, h);
    return skb;
}

// Handle 0 names no particular qdisc. For a new one the kernel picks the handle, which is why the
// creation case only expects it to be non-zero.
skbuff *qdisc_request(sock *sk, net_device *dev, int type, u16 flags, const char *kind)
{
    return tc_request(sk, dev, type, flags, kind, QDISC_HANDLE_ROOT, 0, 0);
}

// An action as a plain verdict kind keeps it: counted, stamped, answered.
int bench_act(skbuff *skb, const tcf_action *ca, tcf_classify_result *)
{
    // The callback receives a const action although the counters live inside it, hence the cast.
    // Plain additions fit here because the action is created with TCA_ACT_FLAGS_NO_PERCPU_STATS.
    auto *a = const_cast<tcf_action *>(ca);
    a->tcfa_tm.lastuse = jiffies;
    a->tcfa_bstats.bytes += skb->len;
    a->tcfa_bstats.packets++;
    return a->tcfa_action;
}
int bench_act_dump(skbuff *, tcf_action *, int, int) { return 1; }
int bench_act_lookup(net_namespace *, tcf_action **, u32) { return 0; }
// Refuses creation by request; the case builds its action directly with the tcf_idr calls.
int bench_act_init(net_namespace *, const netlink_attribute *, const netlink_attribute *, tcf_action **, bool, bool,
                   bool, tcf_classifier *, u32, netlink_ack_info *)
{
    return -EOPNOTSUPP;
}
int bench_act_walk(net_namespace *, skbuff *, netlink_dump_context *, int, const tcf_action_kind_ops *,
                   netlink_ack_info *)
{
    return 0;
}
constinit tcf_action_kind_ops bench_act_ops = {.kind = "ktactbench",
                                               .id = 900,
                                               .size = sizeof(tcf_action),
                                               .act = bench_act,
                                               .dump = bench_act_dump,
                                               .lookup = bench_act_lookup,
                                               .init = bench_act_init,
                                               .walk = bench_act_walk};

// One key: the 32-bit word at an offset of the network header, masked.
struct bench_key {
    // The offset is in bytes, and mask and value are compared in host order after a big-endian
    // load. A value with bits outside the mask would never match.
    u32 offset, mask, value, classid;
    tcf_exts exts;
};
constinit bench_key bench_filter = {};

// A packet that is too short or doesn't match gets TC_ACT_UNSPEC and leaves res untouched. A match
// stores the classid first and then returns whatever verdict the actions give.
int bench_u32_classify(skbuff *skb, const tcf_classifier *tp, tcf_classify_result *res)
{
    const auto *k = static_cast<bench_key *>(tp->root);
    const u8 *at = skb_network_header(skb) + k->offset;
    // All four bytes must lie before the tail. In a 60-byte packet offset 56 is the last that can
    // be read; at 57 the end would be 61 and the packet counts as no match.
    if (at + 4 > skb->tail)
        return TC_ACT_UNSPEC;
    // With mask 0xffffff00 and value 0x01020300, the word 0x01020304 matches, while 0x01020404
    // becomes 0x01020400 and doesn't.
    if ((get_unaligned_be32(at) & k->mask) != k->value)
        return TC_ACT_UNSPEC;
    res->class_cookie = 0;
    res->classid = k->classid;
    return tcf_exts_exec(skb, const_cast<tcf_exts *>(&k->exts), res);
}
int bench_u32_init(tcf_classifier *tp)
{
    // The instance borrows the static key instead of allocating one, so destroy has nothing to
    // free. It also means that every instance of this kind would share the same key.
    tp->root = &bench_filter;
    return 0;
}
void bench_u32_destroy(tcf_classifier *, bool, netlink_ack_info *) {}
void *bench_u32_get(tcf_classifier *, u32) { return nullptr; }
// The key is written by the case itself, so changes by request are refused.
int bench_u32_change(net_namespace *, skbuff *, tcf_classifier *, unsigned long, u32, const netlink_attribute **,
                     void **, bool, bool, netlink_ack_info *)
{
    return -EOPNOTSUPP;
}
int bench_u32_del(tcf_classifier *, void *, bool *, bool, netlink_ack_info *) { return 0; }
constinit tcf_classifier_ops bench_u32_ops = {.kind = "ktu32bench",
                                              .classify = bench_u32_classify,
                                              .init = bench_u32_init,
                                              .destroy = bench_u32_destroy,
                                              .get = bench_u32_get,
                                              .change = bench_u32_change,
                                              .del = bench_u32_del};

// An IPv4 header whose destination is dst.
skbuff *ipv4_packet(net_device *dev, u32 dst)
{
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 16);
    // The header position is taken from the current data pointer, so this has to follow the
    // reserve. The classifier's offsets count from here.
    skb_reset_network_header(skb);
    u8 *p = static_cast<u8 *>(skb_put(skb, 60));
    memset(p, 0, 60);
    // Version 4 with a header of five 32-bit words, 20 bytes; the destination occupies bytes 16 to
    // 19.
    p[0] = 0x45;
    put_unaligned_be32(dst, p + 16);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return skb;
}

} // namespace

KTEST(tc_bench, classify_and_action_through_a_masked_compare_filter)
{
    net_device *dev = ktnet_alloc(1, 1);
    KT_ASSERT(dev);
    KT_ASSERT(register_netdev(dev) == 0);
    rtnl_lock();
    const int open = dev_open(dev, nullptr);
    rtnl_unlock();
    KT_ASSERT(open == 0);

    // One action with the verdict ok, committed to its table.
    static tcf_action_net tn;
    KT_ASSERT(tcf_idrinfo_init(&tn, &bench_act_ops, &init_net) == 0);
    u32 index = 0;
    tcf_action *a = nullptr;
    // The index is settled first, then the action is created under it and given its verdict, and
    // only then is it inserted, so the table never shows a half-prepared action.
    KT_ASSERT(tcf_idr_check_alloc(&tn, &index, &a, 0) == 0);
    KT_ASSERT(tcf_idr_create_from_flags(&tn, index, nullptr, &a, &bench_act_ops, 0, TCA_ACT_FLAGS_NO_PERCPU_STATS) ==
              0);
    KT_EXPECT(tcf_action_set_ctrlact(a, TC_ACT_OK, nullptr) == nullptr);
    // The entries after the first are null and end the list, since tcf_idr_insert_many is given no
    // count.
    tcf_action *slots[TCA_ACT_MAX_PRIO + 1] = {a};
    tcf_idr_insert_many(slots);
    // Offset 16 selects the IPv4 destination, and the mask ignores its last byte. The classid
    // 0x10005 is major 1, minor 5.
    bench_filter = {.offset = 16, .mask = 0xffffff00, .value = 0x01020300, .classid = 0x10005, .exts = {}};
    bench_filter.exts.nr_actions = 1;
    // The static filter now points into this function's stack, so it may be used only while the
    // case runs.
    bench_filter.exts.actions = slots;

    // The kind must be registered before tcf_proto_create can find it by name.
    KT_ASSERT(register_tcf_proto_ops(&bench_u32_ops) == 0);
    tcf_block *block = nullptr;
    tcf_classifier *head = nullptr, *tp = nullptr;
    rtnl_lock();
    const int err = tcf_block_get(&block, &head, dev->root_qdisc, nullptr);
    tcf_chain *chain = err ? nullptr : tcf_chain_get(block, 0, true);
    if (chain) {
        tp = tcf_proto_create("ktu32bench", cpu_to_be16(ETH_P_IP), 0x00010000, chain, true, nullptr);
        if (IS_ERR(tp)) {
            // Creation reports failure as an error pointer; null lets the later checks skip the
            // measurement and still reach the teardown.
            tp = nullptr;
        } else {
            (void)tcf_chain_get(block, 0, false); // the instance's chain reference
            if (tcf_chain_tp_insert_unique(chain, tp, cpu_to_be16(ETH_P_IP), 0x00010000, true) != tp)
                tp = nullptr;
        }
    }
    rtnl_unlock();
    // The block was given the address of head, so equality shows that the insert updated it and
    // that classification starts at this instance.
    KT_EXPECT(tp && head == tp);
    unsigned long spent = 0;
    if (tp && head) {
        skbuff *hit = ipv4_packet(dev, 0x01020304), *miss = ipv4_packet(dev, 0x01020404);
        KT_ASSERT(hit && miss);
        tcf_classify_result res = {};
        // The miss goes first, while the counter is still 0, to show that the action doesn't run
        // without a match.
        KT_EXPECT_EQ(tcf_classify(miss, head, &res, false), TC_ACT_UNSPEC);
        KT_EXPECT_EQ(a->tcfa_bstats.packets, 0u);
        KT_EXPECT_EQ(tcf_classify(hit, head, &res, false), TC_ACT_OK);
        KT_EXPECT_EQ(res.classid, 0x10005u);
        KT_EXPECT_EQ(a->tcfa_bstats.packets, 1u);
        KT_EXPECT_EQ(a->tcfa_bstats.bytes, 60u);
        spent = ktest::smallest_per_op(batches, rounds, [&] { (void)tcf_classify(hit, head, &res, false); });
        // One checked hit plus 5 batches of 64 rounds makes 321 packets, so this also proves that
        // every measured call reached the action.
        KT_EXPECT_EQ(a->tcfa_bstats.packets, 1u + batches * rounds);
        kfree_skb(hit);
        kfree_skb(miss);
        rtnl_lock();
        tcf_proto_put(tp, true, nullptr);
        rtnl_unlock();
    }
    rtnl_lock();
    if (chain)
        tcf_chain_put(chain);
    if (block)
        tcf_block_put(block);
    rtnl_unlock();
    // Waits for RCU callbacks queued by the teardown, so that none is still pending when the
    // classifier kind is unregistered.
    rcu_barrier();
    KT_EXPECT_EQ(unregister_tcf_proto_ops(&bench_u32_ops), 0);
    // The expected 1 says that the action itself went away with this reference, which must happen
    // before its table is destroyed.
    KT_EXPECT_EQ(tcf_idr_release(a, false), 1);
    tcf_idrinfo_destroy(&bench_act_ops, tn.idrinfo);
    ktnet_unregister(dev);
    printk("bench: tc tcf_classify + tcf_action_exec, one masked compare and one action %lu instructions\n", spent);
}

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
    // Both requests are built once and replayed in every round; they are freed only after the
    // loop.
    skbuff *add = qdisc_request(&ksk, dev, TC_MSG_NEW_QDISC, NLM_F_CREATE | NLM_F_EXCL, "fq_codel");
    skbuff *del = qdisc_request(&ksk, dev, TC_MSG_DEL_QDISC, 0, nullptr);
    KT_ASSERT(add && del);
    unsigned long best = ~0ul;
    bool ok = true;
    for (unsigned n = 0; n < batches && ok; n++) {
        netlink_ack_info ack;
        // The lock covers creation, checks and deletion together, so nothing else can change the
        // root in between. Only the creation lies between the two counter reads.
        rtnl_lock();
        const unsigned long t0 = ktest::tb();
        const int err = qdisc_modify_request(add, reinterpret_cast<nlmsg_header *>(add->data), &ack);
        const unsigned long spent = ktest::tb() - t0;
        ok = err == 0 && dev->root_qdisc->handle != 0 && !strcmp(dev->root_qdisc->ops->id, "fq_codel");
        ok = ok && qdisc_get_or_delete_request(del, reinterpret_cast<nlmsg_header *>(del->data), &ack) == 0;
        // A root handle of 0 shows that the requested qdisc is gone, so the next round starts from
        // the same state and its exclusive create can succeed.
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
    // An explicit handle, 0x10000, lets the filter requests below name this qdisc as their parent.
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
    // Priority sits in the upper half of info and the protocol, in network byte order, in the
    // lower. Both stay the same for all handles, so the filters gather in one instance. The loop
    // ends at the first error.
    for (u32 handle = 1; handle <= 100 && !err; handle++) {
        skbuff *add = tc_request(&ksk, dev, TC_MSG_NEW_FILTER, NLM_F_CREATE, "ktcls", 0x10000, handle, info);
        err = add ? tc_new_tfilter(add, reinterpret_cast<nlmsg_header *>(add->data), &ack) : -ENOMEM;
        kfree_skb(add);
    }
    KT_EXPECT_EQ(err, 0);
    skbuff *req = tc_request(&ksk, dev, TC_MSG_GET_FILTER, NLM_F_DUMP, nullptr, 0x10000, 0, 0);
    KT_ASSERT(req);
    unsigned long best = ~0ul, best_msg = ~0ul;
    bool ok = err == 0;
    for (unsigned n = 0; n < batches && ok; n++) {
        // A zeroed context starts each batch at the beginning of the dump. Within a batch the same
        // context carries the position from one reply buffer to the next.
        netlink_dump_context cb = {};
        cb.skb = req;
        cb.nlh = reinterpret_cast<const nlmsg_header *>(req->data);
        cb.extack = &ack;
        unsigned long spent = 0, buffers = 0, messages = 0;
        // A positive result means that a buffer was filled and another call is needed, 0 ends the
        // dump, and a negative value fails the case. Starting at 1 only gets the loop going.
        for (int ret = 1; ret > 0 && ok;) {
            skbuff *out = alloc_skb(RTNL_DUMP_DEFAULT_HINT, GFP_KERNEL);
            ok = out != nullptr;
            if (!ok)
                break;
            out->sk = &ksk;
            rtnl_lock();
            const unsigned long t0 = ktest::tb();
            ret = tc_dump_tfilter(out, &cb);
            // Just the dump call is summed; allocating the buffer and counting its messages stay
            // outside.
            spent += ktest::tb() - t0;
            rtnl_unlock();
            if (ret > 0) {
                buffers++;
                // Steps from header to header by the aligned message length and stops when less
                // than a header is left.
                for (unsigned int off = 0; off + NLMSG_HDRLEN <= out->len; messages++)
                    off += (unsigned int)nlmsg_align((int)reinterpret_cast<nlmsg_header *>(out->data + off)->nlmsg_len);
            }
            ok = ret >= 0;
            kfree_skb(out);
        }
        // The instance's own message and one per filter.
        ok = ok && messages == 101 && buffers > 0;
        // The final call that returns 0 adds to spent but not to buffers, so its cost is spread
        // over the filled ones.
        if (ok) {
            best = min(best, spent / buffers);
            best_msg = min(best_msg, spent / messages);
        }
    }
    KT_EXPECT(ok);
    kfree_skb(req);
    // The filters aren't deleted one by one; they hang under the root qdisc and go with it.
    skbuff *del = qdisc_request(&ksk, dev, TC_MSG_DEL_QDISC, 0, nullptr);
    KT_ASSERT(del);
    rtnl_lock();
    KT_EXPECT_EQ(qdisc_get_or_delete_request(del, reinterpret_cast<nlmsg_header *>(del->data), &ack), 0);
    rtnl_unlock();
    kfree_skb(del);
    ktnet_unregister(dev);
    printk("bench: tc filter dump of 100 filters %lu instructions per reply buffer, %lu per filter message\n",
           ktest::per_op(best, 1), ktest::per_op(best_msg, 1));
}
