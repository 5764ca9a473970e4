// Qdisc requests: creation with automatic handles, change, replace,
// grafting under a class, deletion back to the default, the refusals with
// their texts, notifications and the resumable dump.
#include "tc_msg_test.h"
#include "seam/seam_umh.h"

namespace {

enum { FQ_LIMIT = 2, FQ_ECN = 4 };

struct sch_api_test : tc_msg_env {
    // The message is taken by value, so adding the kind leaves the caller's copy alone. A null
    // kind sends no kind attribute, which a change by handle permits. The default flags ask for
    // creation only.
    int add(net_device *dev, u32 parent, u32 handle, const char *kind, u16 flags = NLM_F_CREATE | NLM_F_EXCL,
            msg m = {})
    {
        if (kind)
            m.str(TC_ATTR_KIND, kind);
        return request(qdisc_modify_request, TC_MSG_NEW_QDISC, flags, hdr(dev, parent, handle), m);
    }
    // With handle zero the qdisc is picked by its parent; with parent zero it is picked by its
    // handle.
    int del(net_device *dev, u32 parent, u32 handle = 0)
    {
        return request(qdisc_get_or_delete_request, TC_MSG_DEL_QDISC, 0, hdr(dev, parent, handle));
    }
    // The last message of the last send.
    sent_msg last_sent()
    {
        // One send can carry two messages, the removed qdisc and then the new one, so the last is
        // the one that describes the new state. An empty send gives a blank message, as back() on
        // an empty vector is undefined.
        EXPECT_GT(seam_rtnl_sent_count, 0);
        auto v = sent_at(seam_rtnl_sent_count - 1);
        EXPECT_FALSE(v.empty());
        return v.empty() ? sent_msg{} : v.back();
    }
};

TEST_F(sch_api_test, root_add_with_handle_zero_takes_the_next_automatic_handle)
{
    net_device *dev = listed_dev();
    // The counter is global and moves with every automatic handle, so it is set here to make the
    // result predictable: 0x80000000 + 0x10000 = 0x80010000.
    qdisc_autohandle_counter = 0x80000000u;
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "fq_codel"), 0) << said();
    Qdisc *q = dev->root_qdisc;
    EXPECT_STREQ(q->ops->id, "fq_codel");
    EXPECT_EQ(q->handle, 0x80010000u);
    EXPECT_EQ(refcount_read(&q->refcnt), 2) << "the root and the queue";
    EXPECT_EQ(dev->_tx[0].qdisc_sleeping, q);
    EXPECT_EQ(seam_rtnl_log[seam_rtnl_sent_count - 1].group, RTNLGRP_TC);
    sent_msg s = last_sent();
    EXPECT_EQ(s.type, TC_MSG_NEW_QDISC);
    EXPECT_EQ(s.tcm.tcm_handle, 0x80010000u);
    EXPECT_EQ(s.tcm.tcm_parent, QDISC_HANDLE_ROOT);
    // The info field carries the reference count, the same 2 that was read from the qdisc above.
    EXPECT_EQ(s.tcm.tcm_info, 2u);
    EXPECT_EQ(s.flags & NLM_F_REPLACE, NLM_F_REPLACE) << "an old qdisc went";

    // The next one, on another device, goes on counting.
    net_device *dev2 = listed_dev();
    EXPECT_EQ(add(dev2, QDISC_HANDLE_ROOT, 0, "pfifo"), 0);
    EXPECT_EQ(dev2->root_qdisc->handle, 0x80020000u);
}

TEST_F(sch_api_test, automatic_handles_wrap_to_0x8000_and_skip_taken_ones)
{
    net_device *dev = listed_dev();
    // One step of 0x10000 gives 0xFFFE0000. The next would give major 0xFFFF, which root and other
    // special handles use, so counting starts over at 0x80000000.
    qdisc_autohandle_counter = 0xFFFD0000u;
    EXPECT_EQ(qdisc_alloc_handle(dev), 0xFFFE0000u);
    EXPECT_EQ(qdisc_alloc_handle(dev), 0x80000000u) << "0xFFFF is never handed out";
    // An explicit handle does not move the counter. It still stands at 0x80000000, so the next
    // call tries 0x80010000, finds it taken and goes on to 0x80020000.
    ASSERT_EQ(add(dev, QDISC_HANDLE_ROOT, 0x80010000u, "pfifo"), 0);
    EXPECT_EQ(qdisc_alloc_handle(dev), 0x80020000u) << "a taken major is passed over";
}

TEST_F(sch_api_test, without_create_nothing_is_made_and_the_counter_stays)
{
    net_device *dev = listed_dev();
    Qdisc *before = dev->root_qdisc;
    const u32 counter = qdisc_autohandle_counter;
    // The device does have a root qdisc, but the default one has handle zero and does not count as
    // found. Without the create flag the request ends there.
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "fq_codel", 0), -ENOENT);
    EXPECT_EQ(said(), "Qdisc not found. To create specify NLM_F_CREATE flag");
    EXPECT_EQ(dev->root_qdisc, before);
    // No handle was drawn, since the refusal comes before creation starts. A creation that fails
    // later does use one up, as the mq case with a rate estimator shows.
    EXPECT_EQ(qdisc_autohandle_counter, counter);
    EXPECT_EQ(seam_rtnl_sent_count, 0);
}

TEST_F(sch_api_test, change_replace_and_delete_back_to_the_default)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "fq_codel"), 0);
    const u32 h = dev->root_qdisc->handle;
    msg m;
    m.nest_u32(TC_ATTR_OPTIONS, {{FQ_LIMIT, 100}, {FQ_ECN, 1}});
    // Handle zero with the root parent addresses the qdisc already there. The kind matches, so it
    // is changed in place and keeps its handle.
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "fq_codel", 0, m), 0) << said();
    EXPECT_EQ(dev->root_qdisc->handle, h);
    EXPECT_EQ(dev->root_qdisc->limit, 100u);
    EXPECT_EQ(last_sent().flags & NLM_F_REPLACE, 0) << "a change notifies the qdisc alone";

    // Parent zero makes this a lookup by handle alone. The qdisc is found, and a different kind is
    // then an error and not a reason to build a new one.
    EXPECT_EQ(add(dev, 0, h, "pfifo", 0, msg().raw(TC_ATTR_OPTIONS, "\0\0\0\5", 4)), -EINVAL)
        << "a change keeps its kind";
    EXPECT_EQ(said(), "Invalid qdisc name");
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "pfifo", NLM_F_CREATE), -EINVAL)
        << "create alone with another kind changes the existing one, which refuses the kind";
    EXPECT_EQ(said(), "Invalid qdisc name");

    u32 five = 5;
    // Create and replace together with another kind build a new qdisc and put it in place of the
    // old. The fifo takes its limit as a bare u32 in host byte order, hence the raw bytes of five.
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "pfifo", NLM_F_CREATE | NLM_F_REPLACE,
                  msg().raw(TC_ATTR_OPTIONS, &five, 4)),
              0)
        << said();
    EXPECT_STREQ(dev->root_qdisc->ops->id, "pfifo");
    EXPECT_EQ(dev->root_qdisc->limit, 5u);
    auto v = sent_at(seam_rtnl_sent_count - 1);
    // Both halves of the replacement travel in one send, the old qdisc first, so a listener sees
    // the removal before the arrival.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].type, TC_MSG_DEL_QDISC);
    EXPECT_EQ(v[0].kind, "fq_codel");
    EXPECT_EQ(v[1].type, TC_MSG_NEW_QDISC);

    // Without any of create, replace and exclusive another kind is made.
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "bfifo", 0), 0) << said();
    EXPECT_STREQ(dev->root_qdisc->ops->id, "bfifo");

    EXPECT_EQ(del(dev, QDISC_HANDLE_ROOT), 0) << said();
    EXPECT_EQ(dev->root_qdisc->handle, 0u);
    EXPECT_STREQ(dev->root_qdisc->ops->id, "fq_codel") << "the default is back";
    // The default that came back has handle zero, and such a qdisc cannot be deleted, so a second
    // delete fails.
    EXPECT_EQ(del(dev, QDISC_HANDLE_ROOT), -ENOENT);
    EXPECT_EQ(said(), "Cannot delete qdisc with handle of zero");
    // Parent and handle are both zero, so this goes through the lookup by handle, which finds
    // nothing. That is why the text differs from the one above.
    EXPECT_EQ(del(dev, 0), -ENOENT);
    EXPECT_EQ(said(), "Failed to find qdisc with specified handle");
}

TEST_F(sch_api_test, grafts_under_mq_classes_and_refuses_overrides)
{
    net_device *dev = listed_dev(4);
    // The four transmit queues become classes 1:1 to 1:4, and the minor less one is the queue
    // index: 0x10001 is _tx[0] and 0x10002 is _tx[1].
    ASSERT_EQ(add(dev, QDISC_HANDLE_ROOT, 0x10000, "mq"), 0) << said();
    ASSERT_EQ(add(dev, 0x10001, 0x50000, "pfifo"), 0) << said();
    ASSERT_EQ(add(dev, 0x10002, 0x60000, "pfifo"), 0) << said();
    EXPECT_EQ(dev->_tx[0].qdisc_sleeping->handle, 0x50000u);
    EXPECT_EQ(dev->_tx[1].qdisc_sleeping->handle, 0x60000u);
    EXPECT_EQ(qdisc_find_by_handle(dev, 0x50000)->parent, 0x10001u);

    // The rows start from 5: under 1:1 and 6: under 1:2. Asking for 5: under 1:2 means moving an
    // existing qdisc over another, which needs replace, no exclusive flag and the same kind.
    // 0x70001 fails because a qdisc handle must have a zero minor, and 0x90001 because no qdisc
    // has major 9.
    struct row {
        u32 parent, handle;
        u16 flags;
        const char *kind;
        int err;
        const char *text;
    } rows[] = {
        {0x10002, 0x50000, NLM_F_CREATE, "pfifo", -EEXIST, "NLM_F_REPLACE needed to override"},
        {0x10002, 0x50000, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_EXCL, "pfifo", -EEXIST,
         "Exclusivity flag on, cannot override"},
        {0x10002, 0x50000, NLM_F_CREATE | NLM_F_REPLACE, "bfifo", -EINVAL, "Invalid qdisc name"},
        {0x10003, 0x70001, NLM_F_CREATE, "pfifo", -EINVAL, "Invalid minor handle"},
        {0x90001, 0x70000, NLM_F_CREATE, "pfifo", -ENOENT, "Failed to find specified qdisc"},
        {0x10009, 0x70000, NLM_F_CREATE, "pfifo", -EINVAL, "No device queue given"}, // mq has no such queue
        {0x10003, 0x70000, NLM_F_CREATE, "noqueue", -EINVAL, "Cannot assign noqueue to a class"},
        {0, 0, NLM_F_CREATE, "pfifo", -EINVAL, "Handle cannot be zero"},
        {0, 0x90000, 0, "pfifo", -ENOENT, "Specified qdisc not found"},
        {0, 0x50000, NLM_F_EXCL, "pfifo", -EEXIST, "Exclusivity flag on, cannot modify"},
    };
    // The rows share one device and run in order, so each relies on the earlier refusals having
    // left 5: and 6: in place.
    for (const row &r : rows) {
        // Clearing the count for every row lets the check below show that a refusal notifies
        // nobody.
        seam_rtnl_sent_count = 0;
        EXPECT_EQ(add(dev, r.parent, r.handle, r.kind, r.flags), r.err) << r.text;
        EXPECT_EQ(said(), r.text);
        EXPECT_EQ(seam_rtnl_sent_count, 0) << r.text;
    }
    EXPECT_EQ(dev->_tx[1].qdisc_sleeping->handle, 0x60000u) << "refusals change nothing";

    // With replace the existing 5: moves over 6:.
    EXPECT_EQ(add(dev, 0x10002, 0x50000, "pfifo", NLM_F_REPLACE), 0) << said();
    EXPECT_EQ(dev->_tx[1].qdisc_sleeping->handle, 0x50000u);
    // 6: was attached only to that queue, so being displaced ends it and its handle can no longer
    // be found.
    EXPECT_EQ(qdisc_find_by_handle(dev, 0x60000), nullptr);

    // A rate estimator on an mq root is refused when it is made.
    net_device *fresh = listed_dev(4);
    Qdisc *dflt = fresh->root_qdisc;
    const u32 counter = qdisc_autohandle_counter;
    u8 est[2] = {0, 1};
    EXPECT_EQ(add(fresh, QDISC_HANDLE_ROOT, 0, "mq", NLM_F_CREATE, msg().raw(TC_ATTR_RATE, est, 2)), -EOPNOTSUPP);
    EXPECT_EQ(said(), "Cannot attach rate estimator to a multi-queue root qdisc");
    EXPECT_EQ(fresh->root_qdisc, dflt);
    // The handle is drawn before the estimator is refused and is not given back, so the counter
    // stays one step of 0x10000 ahead.
    EXPECT_EQ(qdisc_autohandle_counter, counter + 0x10000u) << "only the counter moved";
    // ... and ignored at a change.
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0x10000, nullptr, 0, msg().raw(TC_ATTR_RATE, est, 2)), 0) << said();
    EXPECT_EQ(dev->root_qdisc->rate_est, nullptr);
}

TEST_F(sch_api_test, unknown_kinds_are_requested_once_and_long_names_never)
{
    net_device *dev = listed_dev();
    // The request count runs on across tests, so it is compared with its value at the start.
    const int before = seam_kmod_requests;
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "nosuch"), -ENOENT);
    EXPECT_EQ(said(), "Specified qdisc kind is unknown");
    EXPECT_EQ(seam_kmod_requests, before + 1);
    EXPECT_STREQ(seam_kmod_last_name, "sch_nosuch");
    // Sixteen characters need 17 bytes with the terminator. The kind is reported as unknown
    // without any module request, so the count stays where the first name left it.
    EXPECT_EQ(add(dev, QDISC_HANDLE_ROOT, 0, "abcdefghijklmnop"), -ENOENT);
    EXPECT_EQ(said(), "Specified qdisc kind is unknown");
    EXPECT_EQ(seam_kmod_requests, before + 1) << "a 16-character name is not loaded";
}

TEST_F(sch_api_test, refusals_before_any_lookup)
{
    net_device *dev = listed_dev();
    seam_rtnl_sender_capable = false;
    // The missing device would give -ENODEV, so -EPERM shows that the capability is checked first.
    // The same request gives -ENODEV once the capability is back.
    EXPECT_EQ(add(nullptr, QDISC_HANDLE_ROOT, 0, "pfifo"), -EPERM);
    EXPECT_EQ(del(nullptr, QDISC_HANDLE_ROOT), -EPERM);
    EXPECT_EQ(request(qdisc_get_or_delete_request, TC_MSG_GET_QDISC, 0, hdr(dev, QDISC_HANDLE_ROOT)), 0)
        << "reading needs no capability";
    seam_rtnl_sender_capable = true;
    EXPECT_EQ(add(nullptr, QDISC_HANDLE_ROOT, 0, "pfifo"), -ENODEV);
    using fn_t = int (*)(skbuff *, nlmsg_header *, netlink_ack_info *);
    const std::pair<fn_t, int> handlers[] = {
        {qdisc_modify_request, TC_MSG_NEW_QDISC},      {qdisc_get_or_delete_request, TC_MSG_DEL_QDISC},
        {qdisc_get_or_delete_request, TC_MSG_GET_QDISC}, {qdisc_class_request, TC_MSG_NEW_CLASS},
        {qdisc_class_request, TC_MSG_DEL_CLASS},       {qdisc_class_request, TC_MSG_GET_CLASS},
    };
    for (auto [fn, type] : handlers) {
        // The traffic control header is 20 bytes long, so 19 is the longest length that is still
        // too short. Each handler has to check this itself before it reads any field.
        EXPECT_EQ(request(fn, type, NLM_F_CREATE, hdr(dev, QDISC_HANDLE_ROOT), {}, 19), -EINVAL) << type;
        EXPECT_EQ(said(), "Invalid header length") << type;
    }
    EXPECT_EQ(del(dev, 0, 0x10000), -ENOENT) << "no such handle";
    EXPECT_EQ(said(), "Failed to find qdisc with specified handle");
}

TEST_F(sch_api_test, get_answers_through_the_group_and_echoes_on_request)
{
    net_device *dev = listed_dev();
    ASSERT_EQ(add(dev, QDISC_HANDLE_ROOT, 0x20000, "pfifo"), 0);
    for (u16 flags : {(u16)0, NLM_F_ECHO}) {
        // Without this reset, sent_at(0) in the second round would still be the first round's
        // message.
        seam_rtnl_sent_count = 0;
        EXPECT_EQ(request(qdisc_get_or_delete_request, TC_MSG_GET_QDISC, flags, hdr(dev, QDISC_HANDLE_ROOT)), 0);
        int groups = 0, unicasts = 0;
        for (int i = 0; i < seam_rtnl_sent_count; i++)
            (seam_rtnl_log[i].kind == 0 ? groups : unicasts)++;
        EXPECT_EQ(groups, 1);
        // The group gets its copy either way; the echo flag adds one more, sent to the requester
        // alone.
        EXPECT_EQ(unicasts, flags ? 1 : 0);
        EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_TC);
        auto v = sent_at(0);
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].tcm.tcm_handle, 0x20000u);
        EXPECT_EQ(v[0].kind, "pfifo");
    }
    // The root is there but has handle 2:, so asking for 3: is a mismatch and gives -EINVAL, not
    // the -ENOENT of a failed lookup.
    EXPECT_EQ(request(qdisc_get_or_delete_request, TC_MSG_GET_QDISC, 0, hdr(dev, QDISC_HANDLE_ROOT, 0x30000)),
              -EINVAL);
    EXPECT_EQ(said(), "Invalid handle");
    EXPECT_EQ(request(qdisc_get_or_delete_request, TC_MSG_GET_QDISC, 0,
                      hdr(dev, QDISC_HANDLE_ROOT), msg().str(TC_ATTR_KIND, "bfifo")),
              -EINVAL);
    EXPECT_EQ(said(), "Invalid qdisc name");
}

struct dump_run {
    std::vector<std::pair<int, u32>> seen; // interface index, handle
    int calls = 0;
};

TEST_F(sch_api_test, dump_resumes_where_a_full_message_stopped)
{
    net_device *a = listed_dev(4);
    net_device *b = listed_dev();
    ASSERT_EQ(add(a, QDISC_HANDLE_ROOT, 0x10000, "mq"), 0);
    ASSERT_EQ(add(b, QDISC_HANDLE_ROOT, 0x30000, "pfifo"), 0);
    // The request outlives both runs, because each dump context points into its data. It is freed
    // only at the end.
    skbuff *req = build(TC_MSG_GET_QDISC, NLM_F_DUMP, hdr(nullptr, 0), {});
    auto run = [&](unsigned int room) {
        dump_run r;
        // The context is new for each run and kept between the calls of one run, since it holds
        // the place where the dump has to continue.
        netlink_dump_context cb{};
        cb.skb = req;
        cb.nlh = reinterpret_cast<nlmsg_header *>(req->data);
        for (;;) {
            skbuff *out = alloc_skb(room, GFP_KERNEL);
            out->sk = &ksk;
            rtnl_lock();
            const int n = qdisc_dump_all(out, &cb);
            rtnl_unlock();
            r.calls++;
            // The dump covers all devices, so entries of those this test did not make are skipped.
            // What is needed is copied before the buffer is freed.
            for (auto &m : messages(out->data, out->len))
                if (m.tcm.tcm_ifindex == a->ifindex || m.tcm.tcm_ifindex == b->ifindex)
                    r.seen.push_back({m.tcm.tcm_ifindex, m.tcm.tcm_handle});
            kfree_skb(out);
            // Zero or less ends the dump. The limit of 50 calls keeps a cursor that no longer
            // advances from hanging the test.
            if (n <= 0 || r.calls > 50)
                break;
        }
        return r;
    };
    dump_run whole = run(16384);
    // mq, its four children, then the pfifo root of the second device.
    ASSERT_EQ(whole.seen.size(), 6u);
    EXPECT_EQ(whole.seen[0], std::make_pair(a->ifindex, 0x10000u));
    EXPECT_EQ(whole.seen[5], std::make_pair(b->ifindex, 0x30000u));
    // 700 bytes are too few for all six entries, so the dump has to stop and go on, also between
    // the children of mq. Equal lists then prove both the order and the completeness.
    dump_run pieces = run(700);
    EXPECT_GT(pieces.calls, 3);
    EXPECT_EQ(pieces.seen, whole.seen) << "nothing lost, nothing twice";
    kfree_skb(req);
}

} // namespace
