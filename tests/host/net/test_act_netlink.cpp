// Action messages over a test kind that keeps its actions in its table:
// creation of numbered lists, get, delete and flush with bound actions,
// the dump's per-message limit and count, and the refusals' texts.
#include <string>
#include "qdisc_test.h"
#include "seam/seam_rtnl.h"
#include "seam/seam_umh.h"
#include <net/act_api.h>
#include <net/sock.h>
#include <net/net_namespace.h>

namespace {

constexpr int OPT_VERDICT = 1;
// These are the attribute types inside the options nest. The highest one, 2, fixes both the parse
// limit and the three-entry table in hact_init.
constexpr int OPT_INDEX = 2;

struct verdict_priv {
    int verdict;
};

// Filled in when hact_net_ops is registered, so hact_tn gives a usable table only between SetUp
// and TearDown.
unsigned int hact_net_id;
tcf_action_kind_ops hact_ops;

tcf_action_net *hact_tn(net_namespace *net) { return static_cast<tcf_action_net *>(net_generic(net, hact_net_id)); }

int hact_act(skbuff *, const tcf_action *a, tcf_classify_result *)
{
    return tcf_action_priv<verdict_priv>(const_cast<tcf_action *>(a))->verdict;
}
int hact_dump(skbuff *skb, tcf_action *a, int, int)
{
    if (nla_put_u32(skb, OPT_VERDICT, (u32)tcf_action_priv<verdict_priv>(a)->verdict))
        return -1;
    // A positive result means the options were written; -1 reports that the message had no room
    // left.
    return (int)skb->len;
}
int hact_lookup(net_namespace *net, tcf_action **a, u32 index) { return tcf_idr_search(hact_tn(net), a, index); }
int hact_init(net_namespace *net, const netlink_attribute *nla, const netlink_attribute *est, tcf_action **a,
              bool ovr, bool bind, bool, tcf_classifier *, u32 flags, netlink_ack_info *)
{
    tcf_action_net *tn = hact_tn(net);
    // Without options the action accepts the packet and takes the smallest free index, which index
    // 0 asks for.
    int verdict = TC_ACT_OK;
    u32 index = 0;
    if (nla) {
        const netlink_attribute *tb[3];
        int err = nla_parse_deprecated(tb, 2, static_cast<const netlink_attribute *>(nla_data(nla)), nla_len(nla),
                                       nullptr, nullptr);
        if (err < 0)
            return err;
        if (tb[OPT_VERDICT])
            verdict = (int)nla_get_u32(tb[OPT_VERDICT]);
        if (tb[OPT_INDEX])
            index = nla_get_u32(tb[OPT_INDEX]);
    }
    // A negative result is an error, 1 means that *a is an existing action with a reference taken,
    // and 0 means that the index is reserved and must be filled or cleaned up.
    int ret = tcf_idr_check_alloc(tn, &index, a, bind);
    if (ret < 0)
        return ret;
    if (ret == 1) {
        // A filter binding to an existing action keeps the reference and bind just taken, and the
        // action keeps its verdict whatever the options say.
        if (bind)
            return 0;
        // The lookup's reference must be given back before refusing, or the existing action could
        // never be freed.
        if (!ovr) {
            (void)tcf_idr_release(*a, bind);
            return -EEXIST;
        }
    } else {
        ret = tcf_idr_create_from_flags(tn, index, est, a, &hact_ops, bind, flags);
        if (ret) {
            // Removes the reservation, since otherwise the index would stay busy with no action
            // behind it.
            tcf_idr_cleanup(tn, index);
            return ret;
        }
        ret = 1;
    }
    tcf_action_priv<verdict_priv>(*a)->verdict = verdict;
    return ret == 1 ? 1 : 0;
}
int hact_walk(net_namespace *net, skbuff *skb, netlink_dump_context *cb, int type, const tcf_action_kind_ops *ops,
              netlink_ack_info *ack)
{
    return tcf_generic_walker(hact_tn(net), skb, cb, type, ops, ack);
}
int hact_net_init(net_namespace *net) { return tcf_idrinfo_init(hact_tn(net), &hact_ops, net); }
void hact_net_exit(net_namespace *net) { tcf_idrinfo_destroy(&hact_ops, hact_tn(net)->idrinfo); }
// Registering runs the init for the existing namespace and builds the table; unregistering runs
// the exit and destroys it. Every test thus starts with an empty table whose indexes begin at 1.
pernet_ops hact_net_ops = {.init = hact_net_init, .exit = hact_net_exit, .id = &hact_net_id, .size = sizeof(tcf_action_net)};

struct act_netlink_test : qdisc_env {
    sock ksk{};
    netlink_ack_info ack{};

    void SetUp() override
    {
        qdisc_env::SetUp();
        // The operations are global and used again by each test, so links left by the previous
        // registration are wiped before the new one. The pernet list below is cleared for the same
        // reason.
        hact_ops = {};
        strcpy(hact_ops.kind, "hact");
        hact_ops.id = 910;
        hact_ops.size = sizeof(tcf_action) + sizeof(verdict_priv);
        hact_ops.act = hact_act;
        hact_ops.dump = hact_dump;
        hact_ops.lookup = hact_lookup;
        hact_ops.init = hact_init;
        hact_ops.walk = hact_walk;
        hact_net_ops.list = {nullptr, nullptr};
        ASSERT_EQ(tcf_register_action(&hact_ops, &hact_net_ops), 0);
        // The namespace of a request is found through its socket, and the table looked up is the
        // one of that namespace.
        ksk.sk_net = &init_net;
        seam_rtnl_sent_count = 0;
        seam_rtnl_sender_capable = true;
    }
    void TearDown() override
    {
        // Tests may leave unbound actions behind: unregistering destroys the table with them.
        EXPECT_EQ(tcf_unregister_action(&hact_ops, &hact_net_ops), 0);
        // The refusal test turns the capability off, and the flag outlives the fixture.
        seam_rtnl_sender_capable = true;
        qdisc_env::TearDown();
    }

    // Attribute writer over a byte vector, with nests.
    struct w {
        std::vector<u8> b;
        std::vector<size_t> open;
        w &put(int type, const void *p, size_t n)
        {
            // The length leaves out the padding while the buffer grows by the aligned size. A
            // 2-byte value has length 6 and takes 8 bytes, the last two zero from the resize.
            netlink_attribute a = {(u16)(NLA_HDRLEN + n), (u16)type};
            const size_t at = b.size();
            b.resize(at + NLA_ALIGN(NLA_HDRLEN + (int)n));
            memcpy(b.data() + at, &a, 4);
            if (n)
                memcpy(b.data() + at + 4, p, n);
            return *this;
        }
        w &u32v(int type, u32 v) { return put(type, &v, 4); }
        w &str(int type, const char *s) { return put(type, s, strlen(s) + 1); }
        w &begin(int type)
        {
            // Open nests are kept as offsets, as the vector may move its storage while it grows.
            open.push_back(b.size());
            return put(type, nullptr, 0);
        }
        w &end()
        {
            const size_t at = open.back();
            open.pop_back();
            // A nest's length includes its own header and is known only once its members are in.
            // Around a single u32 it is 4 + 8 = 12. Nests close innermost first, so begin and end
            // must pair up.
            reinterpret_cast<netlink_attribute *>(b.data() + at)->len = (u16)(b.size() - at);
            return *this;
        }
    };
    // A list of hact members numbered as given, each with its verdict.
    static w list(std::initializer_list<std::pair<int, int>> members, const char *kind = "hact")
    {
        w x;
        x.begin(TCA_ACT_TAB);
        // The slot becomes the type of the member's nest and gives its place in the list, not the
        // index of the action, which is left to the table.
        for (auto [slot, verdict] : members) {
            x.begin(slot).str(TCA_ACT_KIND, kind).begin(TCA_ACT_OPTIONS).u32v(OPT_VERDICT, (u32)verdict).end().end();
        }
        x.end();
        return x;
    }
    // An index_len other than 4 writes only that many bytes of the value, which makes a malformed
    // index attribute.
    static w by_index(std::initializer_list<u32> indexes, int index_len = 4)
    {
        w x;
        x.begin(TCA_ACT_TAB);
        int slot = 1;
        for (u32 i : indexes) {
            x.begin(slot++).str(TCA_ACT_KIND, "hact");
            if (index_len == 4)
                x.u32v(TCA_ACT_INDEX, i);
            else
                x.put(TCA_ACT_INDEX, &i, (size_t)index_len);
            x.end();
        }
        x.end();
        return x;
    }
    skbuff *build(int type, u16 flags, const w &attrs)
    {
        // The attributes have to fit in this buffer together with the headers, since skb_put does
        // not grow it.
        skbuff *skb = alloc_skb(2048, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        netlink_cb(skb)->portid = 77;
        nlmsg_header *h = nlmsg_put(skb, 77, 9, type, sizeof(tc_action_msg_header), NLM_F_REQUEST | flags);
        memset(nlmsg_data(h), 0, sizeof(tc_action_msg_header));
        if (!attrs.b.empty())
            memcpy(skb_put(skb, (unsigned int)attrs.b.size()), attrs.b.data(), attrs.b.size());
        // Writes the final message length, so it has to come after the attributes are appended.
        nlmsg_end(skb, h);
        return skb;
    }
    int request(int type, u16 flags, const w &attrs)
    {
        skbuff *skb = build(type, flags, attrs);
        // Cleared for each request so that said() never shows the text of an earlier one.
        ack = {};
        rtnl_lock();
        const int err = tc_action_request(skb, reinterpret_cast<nlmsg_header *>(skb->data), &ack);
        rtnl_unlock();
        // The request function leaves the message with its sender, so it is freed here on success
        // and on failure.
        kfree_skb(skb);
        return err;
    }
    std::string said() const { return ack.msg ? ack.msg : ""; }
    // Returns the action with a reference taken, which the caller must release. Use present() when
    // only the answer matters.
    tcf_action *find(u32 index)
    {
        tcf_action *a = nullptr;
        return tcf_idr_search(hact_tn(&init_net), &a, index) ? a : nullptr;
    }
    // Finds and releases at once: whether the index is in the table.
    bool present(u32 index)
    {
        tcf_action *a = find(index);
        if (a)
            (void)tcf_idr_release(a, false);
        return a != nullptr;
    }
    // Binds as a filter would.
    tcf_action *bind(u32 index)
    {
        u32 idx = index;
        tcf_action *a = nullptr;
        // The result must be 1: the index has to exist already, or this would reserve it instead.
        // Undo the bind with tcf_idr_release and the bind flag set.
        EXPECT_EQ(tcf_idr_check_alloc(hact_tn(&init_net), &idx, &a, 1), 1);
        return a;
    }
    // The flushed count in a kept flush notification.
    static u32 flushed_count(int i)
    {
        const auto *h = reinterpret_cast<const nlmsg_header *>(seam_rtnl_log[i].bytes);
        EXPECT_EQ(h->nlmsg_type, TC_MSG_DEL_ACTION);
        EXPECT_TRUE(h->nlmsg_flags & NLM_F_ROOT);
        // The count lies two levels down: the action table holds the nest of the kind, and that
        // nest holds the count.
        const netlink_attribute *tab = nla_find(nlmsg_attrdata(h, sizeof(tc_action_msg_header)),
                                                nlmsg_attrlen(h, sizeof(tc_action_msg_header)), TCA_ACT_TAB);
        if (!tab)
            return ~0u;
        const auto *first = static_cast<const netlink_attribute *>(nla_data(tab));
        const netlink_attribute *cnt = nla_find(static_cast<const netlink_attribute *>(nla_data(first)),
                                                nla_len(first), TCA_FCNT);
        // All ones stand for a missing attribute, so it cannot be taken for a flush of 0 actions.
        return cnt ? nla_get_u32(cnt) : ~0u;
    }
    struct dumped {
        std::vector<int> per_msg;   // actions in each message
        std::vector<u32> counts;    // its count attribute
        std::vector<int> first_nest; // type of its first action nest
    };
    dumped dump(u32 root_flags)
    {
        // The member names the kind whose table is to be dumped.
        w attrs = list({{1, 0}});
        if (root_flags) {
            // The same bits go into value and selector, as a flag counts only when its selector
            // bit is set as well.
            nla_bitfield32 bf = {root_flags, root_flags};
            attrs.put(TCA_ROOT_FLAGS, &bf, sizeof(bf));
        }
        skbuff *req = build(TC_MSG_GET_ACTION, NLM_F_DUMP, attrs);
        // Kept across the calls below, because it holds the position from which the next message
        // continues.
        netlink_dump_context cb{};
        cb.skb = req;
        cb.nlh = reinterpret_cast<nlmsg_header *>(req->data);
        dumped d;
        // The bound ends the test with wrong counts, not an endless loop, if the dump never
        // reports its end.
        for (int calls = 0; calls < 20; calls++) {
            // Large enough for all 50 actions, so the split into messages comes from the limit on
            // their number and not from a full buffer.
            skbuff *out = alloc_skb(65536, GFP_KERNEL);
            out->sk = &ksk;
            rtnl_lock();
            const int n = tc_action_dump(out, &cb);
            rtnl_unlock();
            // A call that finds nothing more leaves the buffer empty and adds no entry.
            if (out->len) {
                const auto *h = reinterpret_cast<const nlmsg_header *>(out->data);
                const netlink_attribute *tb[TCA_ROOT_MAX + 1];
                EXPECT_EQ(nla_parse_deprecated(tb, TCA_ROOT_MAX, nlmsg_attrdata(h, sizeof(tc_action_msg_header)),
                                               nlmsg_attrlen(h, sizeof(tc_action_msg_header)), nullptr, nullptr),
                          0);
                int k = 0, first = -1;
                int rem = nla_len(tb[TCA_ACT_TAB]);
                for (auto *a = static_cast<const netlink_attribute *>(nla_data(tb[TCA_ACT_TAB])); nla_ok(a, rem);
                     a = nla_next(a, &rem)) {
                    if (first < 0)
                        first = nla_type(a);
                    k++;
                }
                d.per_msg.push_back(k);
                d.counts.push_back(nla_get_u32(tb[TCA_ROOT_COUNT]));
                d.first_nest.push_back(first);
            }
            kfree_skb(out);
            // A positive result means there may be more to fetch; 0 is the end and a negative
            // value an error.
            if (n <= 0)
                break;
        }
        kfree_skb(req);
        return d;
    }
};

TEST_F(act_netlink_test, creation_stops_at_the_first_gap_and_notifies_the_group)
{
    // Member 4 lies behind the gap at 3 and is ignored without an error, so only two actions exist
    // and index 3 stays free.
    EXPECT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, list({{1, TC_ACT_SHOT}, {2, TC_ACT_PIPE}, {4, TC_ACT_OK}})),
              0)
        << said();
    EXPECT_TRUE(present(1));
    EXPECT_TRUE(present(2));
    EXPECT_FALSE(present(3));
    tcf_action *a = find(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(refcount_read(&a->tcfa_refcnt), 2u) << "the table's reference and ours";
    EXPECT_EQ(tcf_action_priv<verdict_priv>(a)->verdict, TC_ACT_SHOT);
    (void)tcf_idr_release(a, false);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_TC);
    const auto *h = reinterpret_cast<const nlmsg_header *>(seam_rtnl_log[0].bytes);
    EXPECT_EQ(h->nlmsg_type, TC_MSG_NEW_ACTION);

    // Getting by index answers the requester alone; deleting frees.
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(request(TC_MSG_GET_ACTION, 0, by_index({2})), 0) << said();
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].kind, 1);
    // One message deletes several actions, each named by kind and index.
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, 0, by_index({1, 2})), 0) << said();
    EXPECT_FALSE(present(1));
    EXPECT_FALSE(present(2));
}

TEST_F(act_netlink_test, refusals_carry_their_texts)
{
    // The counter runs on across tests, so only the difference is compared.
    const int before = seam_kmod_requests;
    EXPECT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, list({{1, 0}}, "gact")), -ENOENT);
    EXPECT_EQ(said(), "Failed to load TC action module");
    EXPECT_EQ(seam_kmod_requests, before + 1);
    EXPECT_STREQ(seam_kmod_last_name, "act_gact");
    // Sixteen letters, 17 bytes with the ending null. The name is refused for its length before
    // any module is asked for.
    EXPECT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, list({{1, 0}}, "abcdefghijklmnop")), -EINVAL);
    EXPECT_EQ(said(), "TC action name too long");
    w nokind;
    // The member is there but empty, which gives a different text from a message without any
    // action table.
    nokind.begin(TCA_ACT_TAB).begin(1).end().end();
    EXPECT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, nokind), -EINVAL);
    EXPECT_EQ(said(), "TC action kind must be specified");
    EXPECT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, w()), -EINVAL);
    EXPECT_EQ(said(), "Netlink action attributes missing");

    // The index attribute carries two bytes instead of four.
    EXPECT_EQ(request(TC_MSG_GET_ACTION, 0, by_index({1}, 2)), -EINVAL);
    EXPECT_EQ(said(), "Invalid TC action index value");
    EXPECT_EQ(request(TC_MSG_GET_ACTION, 0, by_index({5})), -ENOENT);
    EXPECT_EQ(said(), "TC action with specified index not found");
    w other;
    other.begin(TCA_ACT_TAB).begin(1).str(TCA_ACT_KIND, "nosuch").u32v(TCA_ACT_INDEX, 1).end().end();
    // Getting by an unknown kind answers -EINVAL, where creation above answered -ENOENT after
    // trying to load a module.
    EXPECT_EQ(request(TC_MSG_GET_ACTION, 0, other), -EINVAL);
    EXPECT_EQ(said(), "Specified TC action kind not found");
    w flush_none;
    // The root flag turns the deletion into a flush, which needs one member to name the kind.
    flush_none.begin(TCA_ACT_TAB).end();
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, flush_none), -EINVAL);
    EXPECT_EQ(said(), "Invalid netlink attributes while flushing TC action");
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, list({{1, 0}}, "nosuch")), -EINVAL);
    EXPECT_EQ(said(), "Cannot flush unknown TC action");

    // An empty table flushes to 0 and tells nobody.
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, list({{1, 0}})), 0) << said();
    EXPECT_EQ(seam_rtnl_sent_count, 0);

    seam_rtnl_sender_capable = false;
    // The same message is accepted from a capable sender, so the refusal comes from the capability
    // alone.
    EXPECT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, list({{1, 0}})), -EPERM);
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, 0, by_index({1})), -EPERM);

    skbuff *skb = build(TC_MSG_GET_ACTION, 0, w());
    // Two bytes after the netlink header are too few for tc_action_msg_header. The message is
    // built by hand here because request() gives no chance to change its header.
    reinterpret_cast<nlmsg_header *>(skb->data)->nlmsg_len = NLMSG_HDRLEN + 2;
    ack = {};
    rtnl_lock();
    EXPECT_EQ(tc_action_request(skb, reinterpret_cast<nlmsg_header *>(skb->data), &ack), -EINVAL);
    rtnl_unlock();
    kfree_skb(skb);
    EXPECT_EQ(said(), "Invalid header length");
}

TEST_F(act_netlink_test, bound_actions_are_not_deleted_and_stop_a_flush)
{
    ASSERT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, list({{1, 0}, {2, 0}, {3, 0}})), 0) << said();
    // From here on the action has a bind that neither a deletion nor a flush may override.
    tcf_action *b2 = bind(2);
    seam_rtnl_sent_count = 0;
    // The refusal leaves the action in the table and sends no notification.
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, 0, by_index({2})), -EPERM);
    EXPECT_EQ(said(), "Failed to delete TC action");
    EXPECT_EQ(seam_rtnl_sent_count, 0);
    EXPECT_TRUE(present(2));

    // Index 1 goes, the walk stops at the bound 2.
    seam_rtnl_sent_count = 0;
    // The flush counts as a success because something went, and the text is the only sign that it
    // was cut short at index 2. Index 3 is not reached although nothing binds it.
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, list({{1, 0}})), 0) << said();
    EXPECT_EQ(said(), "Unable to flush all TC actions");
    ASSERT_EQ(seam_rtnl_sent_count, 1) << "the flush is told";
    EXPECT_EQ(flushed_count(0), 1u);
    EXPECT_FALSE(present(1));
    EXPECT_TRUE(present(2));
    EXPECT_TRUE(present(3));
    // Now the bound action comes first: nothing flushed.
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, list({{1, 0}})), -EPERM);
    EXPECT_TRUE(present(3));

    // The result 0 shows that only the filter's share is gone: the table's reference remains, so
    // the action can be flushed next.
    EXPECT_EQ(tcf_idr_release(b2, true), 0);
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, list({{1, 0}})), 0) << said();
    // Indexes 2 and 3 are what the first flush left behind.
    EXPECT_EQ(flushed_count(0), 2u);
    EXPECT_FALSE(present(2));
    EXPECT_FALSE(present(3));
}

TEST_F(act_netlink_test, dump_puts_at_most_32_per_message_unless_large)
{
    // Five lists of ten make 50 actions. The members give no index, so each batch takes the next
    // free ones instead of meeting the earlier ones.
    for (int batch = 0; batch < 5; batch++) {
        std::initializer_list<std::pair<int, int>> ten = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0},
                                                          {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}};
        ASSERT_EQ(request(TC_MSG_NEW_ACTION, NLM_F_CREATE, list(ten)), 0) << said();
    }
    dumped small = dump(0);
    // The second message continues where the first stopped: 32 + 18 = 50. Without the large-dump
    // flag the count attribute is present but 0.
    EXPECT_EQ(small.per_msg, (std::vector<int>{32, 18}));
    EXPECT_EQ(small.counts, (std::vector<u32>{0, 0}));
    // The nests are numbered anew from 0 in each message, so their types are not the indexes of
    // the actions.
    EXPECT_EQ(small.first_nest, (std::vector<int>{0, 0}));
    dumped large = dump(TCA_FLAG_LARGE_DUMP_ON);
    // With the flag the limit of 32 is lifted: one message holds all 50 and its count says so.
    EXPECT_EQ(large.per_msg, (std::vector<int>{50}));
    EXPECT_EQ(large.counts, (std::vector<u32>{50}));
    seam_rtnl_sent_count = 0;
    EXPECT_EQ(request(TC_MSG_DEL_ACTION, NLM_F_ROOT, list({{1, 0}})), 0);
    // The dumps left no references or binds behind, so the flush removes every action.
    EXPECT_EQ(flushed_count(0), 50u);
}

} // namespace
