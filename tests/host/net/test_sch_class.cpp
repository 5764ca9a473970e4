// Class requests against the built-in classful kinds (mq, fq_codel), the
// class dump with its cursor, the graft loop check and the class hash.
#include <set>
#include "tc_msg_test.h"

namespace {

struct sch_class_test : tc_msg_env {
    int cls(int type, u16 flags, net_device *dev, u32 parent, u32 handle)
    {
        return request(qdisc_class_request, type, flags, hdr(dev, parent, handle));
    }
    int add_root(net_device *dev, u32 handle, const char *kind)
    {
        return request(qdisc_modify_request, TC_MSG_NEW_QDISC, NLM_F_CREATE | NLM_F_EXCL,
                       hdr(dev, QDISC_HANDLE_ROOT, handle), msg().str(TC_ATTR_KIND, kind));
    }
};

TEST_F(sch_class_test, requests_resolve_the_qdisc_and_refuse_by_its_kind)
{
    net_device *mqdev = listed_dev(4);
    ASSERT_EQ(add_root(mqdev, 0x10000, "mq"), 0);
    net_device *fq = listed_dev();
    ASSERT_EQ(add_root(fq, 0x20000, "fq_codel"), 0);
    net_device *pf = listed_dev();
    ASSERT_EQ(add_root(pf, 0x30000, "pfifo_fast"), 0);
    // Classes 1:1 to 1:4 exist because mq has four queues, so a new request for 1:1 gives -EEXIST
    // with the exclusive flag and otherwise -EOPNOTSUPP, as mq cannot change a class. 1:9 does not
    // exist and gives -ENOENT. pfifo_fast has no classes at all, hence -EINVAL.
    struct row {
        net_device *dev;
        int type;
        u16 flags;
        u32 parent, handle;
        int err;
    } rows[] = {
        {mqdev, TC_MSG_GET_CLASS, 0, 0x10000, 0x20001, -EINVAL}, // majors differ
        {pf, TC_MSG_GET_CLASS, 0, QDISC_HANDLE_ROOT, 0x30001, -EINVAL},
        {mqdev, TC_MSG_GET_CLASS, 0, QDISC_HANDLE_ROOT, 0x90001, -ENOENT},
        {fq, TC_MSG_NEW_CLASS, 0, QDISC_HANDLE_ROOT, 0x20001, -ENOENT},
        {fq, TC_MSG_NEW_CLASS, NLM_F_CREATE, QDISC_HANDLE_ROOT, 0x20001, -EOPNOTSUPP},
        {mqdev, TC_MSG_NEW_CLASS, 0, QDISC_HANDLE_ROOT, 0x10001, -EOPNOTSUPP},
        {mqdev, TC_MSG_NEW_CLASS, NLM_F_CREATE, QDISC_HANDLE_ROOT, 0x10001, -EOPNOTSUPP},
        {mqdev, TC_MSG_NEW_CLASS, NLM_F_CREATE | NLM_F_EXCL, QDISC_HANDLE_ROOT, 0x10001, -EEXIST},
        {mqdev, TC_MSG_DEL_CLASS, 0, QDISC_HANDLE_ROOT, 0x10002, -EOPNOTSUPP},
        {mqdev, TC_MSG_DEL_CLASS, 0, QDISC_HANDLE_ROOT, 0x10009, -ENOENT},
    };
    for (const row &r : rows) {
        seam_rtnl_sent_count = 0;
        EXPECT_EQ(cls(r.type, r.flags, r.dev, r.parent, r.handle), r.err) << r.type << " " << std::hex << r.handle;
        EXPECT_EQ(seam_rtnl_sent_count, 0);
    }
    // The same request without the attribute also gives -EOPNOTSUPP, so only the text shows that
    // the shared block was the reason.
    EXPECT_EQ(request(qdisc_class_request, TC_MSG_NEW_CLASS, NLM_F_CREATE, hdr(fq, QDISC_HANDLE_ROOT, 0x20001),
                      msg().u32v(TC_ATTR_INGRESS_BLOCK, 3)),
              -EOPNOTSUPP);
    EXPECT_EQ(said(), "Shared blocks are not supported for classes");
    seam_rtnl_sender_capable = false;
    EXPECT_EQ(cls(TC_MSG_DEL_CLASS, 0, mqdev, QDISC_HANDLE_ROOT, 0x10001), -EPERM);
    EXPECT_EQ(cls(TC_MSG_GET_CLASS, 0, mqdev, QDISC_HANDLE_ROOT, 0x10001), 0) << "reading needs no capability";
}

TEST_F(sch_class_test, get_of_an_mq_class_multicasts_it_with_the_root_parent)
{
    net_device *dev = listed_dev(4);
    ASSERT_EQ(add_root(dev, 0x10000, "mq"), 0);
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(cls(TC_MSG_GET_CLASS, 0, dev, QDISC_HANDLE_ROOT, 0x10001), 0);
    // Even without the echo flag the answer to a get goes to the group. It has the type of a new
    // class, as a notification would.
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_TC);
    auto v = sent_at(0);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].type, TC_MSG_NEW_CLASS);
    EXPECT_EQ(v[0].tcm.tcm_parent, QDISC_HANDLE_ROOT);
    EXPECT_EQ(v[0].tcm.tcm_handle, 0x10001u);
    EXPECT_EQ(v[0].kind, "mq");
}

TEST_F(sch_class_test, fq_codel_dump_lists_active_flows_and_resumes_inside_the_qdisc)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(add_root(dev, 0x20000, "fq_codel"), 0);
    Qdisc *q = dev->root_qdisc;
    // Flows are reported as classes only while they hold packets, so one packet is queued for each
    // of twelve different hashes. Two hashes may share a flow, hence the range of 10 to 12 further
    // down.
    for (u32 hash = 1; hash <= 12; hash++)
        ASSERT_EQ(enqueue(q, pkt(100, hash * 0x1357913u)), XMIT_SUCCESS);
    skbuff *req = build(TC_MSG_GET_CLASS, NLM_F_DUMP, hdr(dev, 0), {});
    // Each run starts with a blank context and keeps it between calls, so the cursor inside the
    // qdisc survives the change of buffer. The cap of 60 calls stops a dump that makes no
    // progress.
    auto run = [&](unsigned int room, int *calls) {
        std::vector<u32> seen;
        netlink_dump_context cb{};
        cb.skb = req;
        cb.nlh = reinterpret_cast<nlmsg_header *>(req->data);
        for (*calls = 0; *calls < 60;) {
            skbuff *out = alloc_skb(room, GFP_KERNEL);
            out->sk = &ksk;
            rtnl_lock();
            const int n = qdisc_classes_dump(out, &cb);
            rtnl_unlock();
            ++*calls;
            for (auto &m : messages(out->data, out->len)) {
                EXPECT_EQ(m.tcm.tcm_ifindex, dev->ifindex);
                EXPECT_EQ(TC_H_MAJ(m.tcm.tcm_handle), 0x20000u);
                seen.push_back(TC_H_MIN(m.tcm.tcm_handle));
            }
            kfree_skb(out);
            if (n <= 0)
                break;
        }
        return seen;
    };
    int calls;
    std::vector<u32> whole = run(16384, &calls);
    // A flow listed twice would make the set smaller than the list.
    std::set<u32> distinct(whole.begin(), whole.end());
    EXPECT_EQ(distinct.size(), whole.size());
    EXPECT_GE(whole.size(), 10u) << "twelve hashes land in at least ten of 1024 flows";
    EXPECT_LE(whole.size(), 12u);
    for (u32 minor : whole)
        EXPECT_TRUE(minor >= 1 && minor <= 1024) << minor;
    // 400 bytes hold only a few classes, so the dump must break off within this one qdisc. Equal
    // vectors mean the same flows in the same order.
    std::vector<u32> pieces = run(400, &calls);
    EXPECT_GT(calls, 2);
    EXPECT_EQ(pieces, whole);
    kfree_skb(req);
    // All twelve packets come out again, so dumping took none of them from the queue.
    EXPECT_EQ(drain(q), 12);
}

TEST_F(sch_class_test, loop_check_finds_a_parent_below_the_grafted_qdisc)
{
    net_device *dev = listed_dev(2);
    ASSERT_EQ(add_root(dev, 0x10000, "mq"), 0);
    Qdisc *mq = dev->root_qdisc;
    Qdisc *child = dev->_tx[1].qdisc_sleeping;
    rtnl_lock();
    // This asks whether mq may be placed below child. child already hangs under mq as the leaf of
    // its second class, so the graft would close a circle. The reverse is fine, as mq is nowhere
    // below child.
    EXPECT_EQ(qdisc_check_loop(mq, child, 0), -ELOOP);
    EXPECT_EQ(qdisc_check_loop(child, mq, 0), 0);
    EXPECT_EQ(qdisc_check_loop(mq, child, 8), -ELOOP) << "too deep counts as a loop";
    rtnl_unlock();
}

TEST_F(sch_class_test, class_hash_grows_from_four_to_eight_after_the_fourth_class)
{
    net_device *dev = listed_dev();
    qdisc_class_hash h{};
    ASSERT_EQ(qdisc_class_hash_init(&h), 0);
    EXPECT_EQ(h.hashsize, 4u);
    qdisc_class_common c[5] = {};
    for (int i = 0; i < 4; i++) {
        c[i].classid = 0x10001u + (u32)i * 0x101u;
        qdisc_class_hash_insert(&h, &c[i]);
        rtnl_lock();
        qdisc_class_hash_grow(dev->root_qdisc, &h);
        rtnl_unlock();
        // The table doubles once it is more than three quarters full. Three of four is exactly
        // that share and stays at 4; the fourth class passes it and gives 8.
        EXPECT_EQ(h.hashsize, i < 3 ? 4u : 8u) << i;
    }
    EXPECT_EQ(h.hashmask, 7u);
    for (int i = 0; i < 4; i++) {
        bool found = false;
        qdisc_class_common *e;
        // Only the bucket computed with the new mask is searched, so an entry left in its old
        // place would be missed.
        hlist_for_each_entry(e, &h.hash[qdisc_class_hash_bucket(c[i].classid, h.hashmask)], hnode)
            found |= e == &c[i];
        EXPECT_TRUE(found) << "moved to its bucket under the new mask";
    }
    qdisc_class_hash_remove(&h, &c[0]);
    EXPECT_EQ(h.hashelems, 3u);
    // One class was removed and three are still linked. The classes live in an array on the stack,
    // so destroying the table must release its buckets and not the entries.
    qdisc_class_hash_destroy(&h);
}

} // namespace
