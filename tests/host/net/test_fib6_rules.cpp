// IPv6 table choice: local then main without custom rules (null and throw
// results fall through, references released as the flags say), the two
// default rules, and custom family-10 rules matching 16-byte prefixes.
#include <map>
#include "ip6_fib_start.h"
#include "seam/seam.h"
#include <net/fib_rules.h>
#include <net/sock.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>
#include <uapi/in6.h>

namespace {

// The per-table function the policy lookup is given: answers by table id
// and records which tables were asked.
std::map<u32, ipv6_route *> answers;
std::vector<u32> asked;

ipv6_route *table_answer(net_namespace *net, fib6_table *table, ipv6_flow_key *, const skbuff *, int flags)
{
    asked.push_back(table->tb6_id);
    auto it = answers.find(table->tb6_id);
    ipv6_route *rt = it != answers.end() ? it->second : fib6_net(net)->ip6_null_entry;
    if (!(flags & RT6_LOOKUP_F_DST_NOREF))
        dst_hold(&rt->dst);
    return rt;
}

int refs(ipv6_route *rt) { return atomic_read(&rt->dst.__refcnt); }

class Fib6Rules : public Ip6FibTest {
protected:
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        answers.clear();
        asked.clear();
        ksk.sk_net = net;
        st = fib6_net(net);
    }
    void TearDown() override
    {
        rtnl_lock();
        for (u32 pref : added) {
            fib_rule_hdr frh{};
            EXPECT_EQ(rule(RTM_DELRULE, frh, pref, {}, {}), 0);
        }
        rtnl_unlock();
        st->fib6_has_custom_rules = false;
        Ip6FibTest::TearDown();
    }
    // One rule request of family 10, with optional 16-byte prefixes.
    int rule(int type, fib_rule_hdr frh, u32 pref, std::vector<u8> src, std::vector<u8> dst, u32 table = 0)
    {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        netlink_cb(skb)->portid = 55;
        nlmsg_header *h = nlmsg_put(skb, 55, 4, type, sizeof(fib_rule_hdr), NLM_F_CREATE | NLM_F_REQUEST);
        frh.family = AF_INET6;
        memcpy(nlmsg_data(h), &frh, sizeof(frh));
        EXPECT_EQ(nla_put(skb, FRA_PRIORITY, 4, &pref), 0);
        if (table) {
            EXPECT_EQ(nla_put(skb, FRA_TABLE, 4, &table), 0);
        }
        if (!src.empty()) {
            EXPECT_EQ(nla_put(skb, FRA_SRC, (int)src.size(), src.data()), 0);
        }
        if (!dst.empty()) {
            EXPECT_EQ(nla_put(skb, FRA_DST, (int)dst.size(), dst.data()), 0);
        }
        nlmsg_end(skb, h);
        netlink_ack_info ack;
        const int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, h, &ack) : fib_nl_delrule(skb, h, &ack);
        msg = ack.msg ? ack.msg : "";
        kfree_skb(skb);
        return err;
    }
    int add_rule(u32 pref, u8 action, u32 table, const addr6 *src = nullptr, int src_len = 0)
    {
        fib_rule_hdr frh{};
        frh.action = action;
        frh.src_len = (u8)src_len;
        std::vector<u8> s;
        if (src)
            s.assign(src->begin(), src->end());
        rtnl_lock();
        const int err = rule(RTM_NEWRULE, frh, pref, s, {}, table);
        rtnl_unlock();
        if (!err)
            added.push_back(pref);
        return err;
    }
    dst *policy(int flags, const addr6 &saddr = {})
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.saddr, saddr.data(), 16);
        return fib6_policy_lookup(net, &fl6, nullptr, flags, table_answer);
    }
    fib6_net_state *st = nullptr;
    sock ksk{};
    std::string msg;
    std::vector<u32> added;
};

TEST_F(Fib6Rules, default_rules_send_lookups_to_local_then_main)
{
    std::vector<std::pair<u32, u32>> rules;
    for (policy_rule *r : list_items(&st->fib6_rules_ops->rules_list, &policy_rule::list))
        rules.push_back({r->pref, r->table});
    EXPECT_EQ(rules, (std::vector<std::pair<u32, u32>>{{0, 255}, {32766, 254}}));
    EXPECT_FALSE(st->fib6_has_custom_rules);
}

TEST_F(Fib6Rules, null_and_throw_results_fall_through_to_main)
{
    ipv6_route *good = ip6_test_reject_route(0);
    ipv6_route *thrown = ip6_test_reject_route(-EAGAIN);
    ipv6_route *null_rt = st->ip6_null_entry;
    struct row {
        const char *what;
        ipv6_route *local;
        ipv6_route *main;
        int flags;
        std::vector<u32> tables;
        ipv6_route *result;
    };
    const row rows[] = {
        {"local answers", good, nullptr, 0, {255}, good},
        {"local has nothing", nullptr, good, 0, {255, 254}, good},
        {"local throws", thrown, good, 0, {255, 254}, good},
        {"both throw", thrown, thrown, 0, {255, 254}, null_rt},
        {"nothing anywhere, borrowed", nullptr, nullptr, RT6_LOOKUP_F_DST_NOREF, {255, 254}, null_rt},
    };
    for (const row &r : rows) {
        answers.clear();
        asked.clear();
        if (r.local)
            answers[255] = r.local;
        if (r.main)
            answers[254] = r.main;
        const int good_before = refs(good), thrown_before = refs(thrown), null_before = refs(null_rt);
        dst *d = policy(r.flags);
        EXPECT_EQ(d, &r.result->dst) << r.what;
        EXPECT_EQ(asked, r.tables) << r.what;
        // The caller owns exactly one count on a counted result, none on a
        // borrowed one; everything passed over was given back.
        const int want = (r.flags & RT6_LOOKUP_F_DST_NOREF) ? 0 : 1;
        EXPECT_EQ(refs(good) - good_before, r.result == good ? want : 0) << r.what;
        EXPECT_EQ(refs(thrown) - thrown_before, 0) << r.what;
        EXPECT_EQ(refs(null_rt) - null_before, r.result == null_rt ? want : 0) << r.what;
        if (want)
            dst_release(d);
    }
}

TEST_F(Fib6Rules, borrowed_uncached_result_is_still_released)
{
    // Uncached clones always come with a count, even to a borrowing caller.
    ipv6_route *thrown = ip6_test_reject_route(-EAGAIN);
    list_head uncached_list;
    INIT_LIST_HEAD(&uncached_list);
    list_add(&thrown->rt6i_uncached, &uncached_list);
    answers[255] = thrown;
    atomic_inc(&thrown->dst.__refcnt); // the count the lookup handed over
    const int before = refs(thrown);
    policy(RT6_LOOKUP_F_DST_NOREF);
    EXPECT_EQ(refs(thrown), before - 1);
    list_del_init(&thrown->rt6i_uncached);
}

TEST_F(Fib6Rules, custom_rules_match_source_prefixes_and_act)
{
    const addr6 s = a6({0xfd});
    fib6_info *special = make({}, 0, {}, 0, 1024);
    fib6_table *t100 = fib6_new_table(net, 100);
    ASSERT_NE(t100, nullptr);
    special->fib6_table = t100;
    {
        nlmsg_header nlh{};
        fib6_request_info info{};
        info.nl_net = net;
        local_bh_disable();
        ASSERT_EQ(fib6_tree_add(&t100->tb6_root, special, &info, nullptr), 0);
        local_bh_enable();
        (void)nlh;
    }
    held.push_back(special);
    ASSERT_EQ(add_rule(100, FR_ACT_TO_TBL, 100, &s, 8), 0) << msg;
    EXPECT_TRUE(st->fib6_has_custom_rules);

    ipv6_flow_key fl6{};
    memcpy(fl6.saddr, s.data(), 16);
    fl6.saddr[15] = 1;
    fib6_result res{};
    EXPECT_EQ(fib6_result_lookup(net, 0, &fl6, &res, RT6_LOOKUP_F_HAS_SADDR), 0);
    EXPECT_EQ(res.f6i, special);
    // Another source misses the rule and finds nothing in local or main.
    fl6.saddr[0] = 0x3f;
    EXPECT_EQ(fib6_result_lookup(net, 0, &fl6, &res, RT6_LOOKUP_F_HAS_SADDR), -ENETUNREACH);

    // A prohibit rule answers with the prohibit route and a count.
    ASSERT_EQ(add_rule(50, FR_ACT_PROHIBIT, 0, &s, 8), 0) << msg;
    ipv6_route *prohibit = st->ip6_prohibit_entry;
    const int before = refs(prohibit);
    addr6 from_s = s;
    from_s[15] = 9;
    dst *d = policy(0, from_s);
    EXPECT_EQ(d, &prohibit->dst);
    EXPECT_EQ(d->error, -EACCES);
    EXPECT_EQ(refs(prohibit), before + 1);
    dst_release(d);
    // No rule gives an answer: the null route.
    asked.clear();
    d = policy(RT6_LOOKUP_F_DST_NOREF, a6({0x3f}));
    EXPECT_EQ(d, &st->ip6_null_entry->dst);
    EXPECT_EQ(asked, (std::vector<u32>{255, 254}));
    fib6_request_info info{};
    info.nl_net = net;
    local_bh_disable();
    EXPECT_EQ(fib6_tree_del(special, &info), 0);
    local_bh_enable();
}

TEST_F(Fib6Rules, rule_with_a_too_long_source_prefix_is_refused)
{
    const addr6 s = a6({0xfd});
    fib_rule_hdr frh{};
    frh.action = FR_ACT_TO_TBL;
    frh.src_len = 129;
    rtnl_lock();
    EXPECT_EQ(rule(RTM_NEWRULE, frh, 200, std::vector<u8>(s.begin(), s.end()), {}, 100), -EINVAL);
    // A four-byte source is an IPv4 one.
    frh.src_len = 8;
    EXPECT_EQ(rule(RTM_NEWRULE, frh, 200, std::vector<u8>(4, 0xfd), {}, 100), -EINVAL);
    rtnl_unlock();
    EXPECT_FALSE(st->fib6_has_custom_rules);
}

} // namespace
