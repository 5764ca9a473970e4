// Action requests replayed in the kernel against the test kind "ktact",
// as the user tier's client cannot send them for a kind it does not know:
// a batch numbered 1, 2, 4 creates the first two, the dump lists them with
// a zero count, a 2-byte index is refused by name, a bound action is
// neither deleted nor flushed, delete and flush empty the table, and a dump
// message holds at most 32 actions.
#include <morvu/ktest.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/module.h>
#include <net/act_api.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include "ktest_assert.h"

namespace {

constexpr int OPT_VERDICT = 1;

struct request_buf {
    skbuff *skb;
    nlmsg_header *h;
    netlink_attribute *open[4];
    int depth;
};

sock ksk;

request_buf begin(int type, u16 flags)
{
    ksk.sk_net = &init_net;
    request_buf r = {};
    r.skb = alloc_skb(1024, GFP_KERNEL);
    if (!r.skb)
        return r;
    r.skb->sk = &ksk;
    netlink_cb(r.skb)->sk = &ksk;
    netlink_cb(r.skb)->flags = NETLINK_SKB_DST;
    r.h = nlmsg_put(r.skb, 0, 1, type, sizeof(tc_action_msg_header), NLM_F_REQUEST | flags);
    memset(nlmsg_data(r.h), 0, sizeof(tc_action_msg_header));
    return r;
}
void open_nest(request_buf &r, int type) { r.open[r.depth++] = nla_nest_start(r.skb, type); }
void close_nest(request_buf &r) { nla_nest_end(r.skb, r.open[--r.depth]); }

// A batch of ktact members at the given slots, each with its verdict.
skbuff *create(const int *slots, int n)
{
    request_buf r = begin(TC_MSG_NEW_ACTION, NLM_F_CREATE);
    if (!r.skb)
        return nullptr;
    open_nest(r, TCA_ACT_TAB);
    for (int i = 0; i < n; i++) {
        open_nest(r, slots[i]);
        (void)nla_put(r.skb, TCA_ACT_KIND, 6, "ktact");
        open_nest(r, TCA_ACT_OPTIONS);
        (void)nla_put_u32(r.skb, OPT_VERDICT, TC_ACT_SHOT);
        close_nest(r);
        close_nest(r);
    }
    close_nest(r);
    nlmsg_end(r.skb, r.h);
    return r.skb;
}

// One member naming the kind and an index of index_len bytes.
skbuff *by_index(int type, u32 index, int index_len, u16 flags = 0)
{
    request_buf r = begin(type, flags);
    if (!r.skb)
        return nullptr;
    open_nest(r, TCA_ACT_TAB);
    open_nest(r, 1);
    (void)nla_put(r.skb, TCA_ACT_KIND, 6, "ktact");
    if (index_len)
        (void)nla_put(r.skb, TCA_ACT_INDEX, index_len, &index);
    close_nest(r);
    close_nest(r);
    nlmsg_end(r.skb, r.h);
    return r.skb;
}

int run(skbuff *skb, netlink_ack_info *ack)
{
    if (!skb)
        return -ENOMEM;
    *ack = {};
    rtnl_lock();
    const int err = tc_action_request(skb, reinterpret_cast<nlmsg_header *>(skb->data), ack);
    rtnl_unlock();
    kfree_skb(skb);
    return err;
}

bool present(u32 index)
{
    const tcf_action_kind_ops *ops = tc_lookup_action_n("ktact");
    if (!ops)
        return false;
    tcf_action *a = nullptr;
    const bool found = ops->lookup(&init_net, &a, index);
    if (found)
        (void)tcf_idr_release(a, false);
    module_put(ops->owner);
    return found;
}

// The actions listed by a dump of the kind, and the count attribute of
// its first message.
int dump_count(u32 *count_attr, int *first_message = nullptr)
{
    const int one[] = {1};
    skbuff *req = create(one, 1);
    if (!req)
        return -1;
    reinterpret_cast<nlmsg_header *>(req->data)->nlmsg_type = TC_MSG_GET_ACTION;
    reinterpret_cast<nlmsg_header *>(req->data)->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    netlink_dump_context cb = {};
    cb.skb = req;
    cb.nlh = reinterpret_cast<const nlmsg_header *>(req->data);
    int listed = 0;
    *count_attr = ~0u;
    for (int round = 0; round < 8; round++) {
        skbuff *out = alloc_skb(4096, GFP_KERNEL);
        if (!out)
            break;
        out->sk = &ksk;
        rtnl_lock();
        const int n = tc_action_dump(out, &cb);
        rtnl_unlock();
        if (out->len) {
            const auto *h = reinterpret_cast<const nlmsg_header *>(out->data);
            const netlink_attribute *tb[TCA_ROOT_MAX + 1];
            if (!nla_parse_deprecated(tb, TCA_ROOT_MAX, nlmsg_attrdata(h, sizeof(tc_action_msg_header)),
                                      nlmsg_attrlen(h, sizeof(tc_action_msg_header)), nullptr, nullptr) &&
                tb[TCA_ACT_TAB]) {
                if (*count_attr == ~0u && tb[TCA_ROOT_COUNT])
                    *count_attr = nla_get_u32(tb[TCA_ROOT_COUNT]);
                const int before = listed;
                int rem = nla_len(tb[TCA_ACT_TAB]);
                for (auto *a = static_cast<const netlink_attribute *>(nla_data(tb[TCA_ACT_TAB])); nla_ok(a, rem);
                     a = nla_next(a, &rem))
                    listed++;
                if (first_message && before == 0)
                    *first_message = listed;
            }
        }
        kfree_skb(out);
        if (n <= 0)
            break;
    }
    kfree_skb(req);
    return listed;
}

} // namespace

tcf_action *ktact_bind(u32 index);

KTEST(tc_act, replayed_action_requests_against_the_test_kind)
{
    netlink_ack_info ack;
    const int gap[] = {1, 2, 4};
    KT_EXPECT_EQ(run(create(gap, 3), &ack), 0);
    KT_EXPECT(present(1));
    KT_EXPECT(present(2));
    KT_EXPECT(!present(3));

    u32 count = 0;
    KT_EXPECT_EQ(dump_count(&count), 2);
    KT_EXPECT_EQ(count, 0u);

    KT_EXPECT_EQ(run(by_index(TC_MSG_GET_ACTION, 1, 2), &ack), -EINVAL);
    KT_EXPECT_STREQ(ack.msg ? ack.msg : "", "Invalid TC action index value");

    // Bound by a filter: refused, by index and by a flush that meets it first.
    tcf_action *bound = ktact_bind(1);
    KT_ASSERT(bound);
    KT_EXPECT_EQ(run(by_index(TC_MSG_DEL_ACTION, 1, 4), &ack), -EPERM);
    KT_EXPECT_STREQ(ack.msg ? ack.msg : "", "Failed to delete TC action");
    KT_EXPECT_EQ(run(by_index(TC_MSG_DEL_ACTION, 0, 0, NLM_F_ROOT), &ack), -EPERM);
    KT_EXPECT(present(1));
    KT_EXPECT(present(2));
    KT_EXPECT_EQ(tcf_idr_release(bound, true), 0);

    KT_EXPECT_EQ(run(by_index(TC_MSG_DEL_ACTION, 1, 4), &ack), 0);
    KT_EXPECT(!present(1));
    KT_EXPECT(present(2));
    KT_EXPECT_EQ(run(by_index(TC_MSG_DEL_ACTION, 0, 0, NLM_F_ROOT), &ack), 0);
    KT_EXPECT(!present(2));

    // 40 actions: a dump message holds at most 32.
    int slots[TCA_ACT_MAX_PRIO];
    for (int i = 0; i < TCA_ACT_MAX_PRIO; i++)
        slots[i] = i + 1;
    KT_EXPECT_EQ(run(create(slots, TCA_ACT_MAX_PRIO), &ack), 0);
    KT_EXPECT_EQ(run(create(slots, 8), &ack), 0);
    int first = 0;
    KT_EXPECT_EQ(dump_count(&count, &first), 40);
    KT_EXPECT_EQ(first, 32);
    KT_EXPECT_EQ(run(by_index(TC_MSG_DEL_ACTION, 0, 0, NLM_F_ROOT), &ack), 0);
    KT_EXPECT(!present(40));
}
