// The IPv4 routing trie against a naive longest-prefix match: random
// routes of every length, TOS, priority and reject type, inserted and
// deleted at random, with the trie's shape checked as it changes; and the
// insertion flags, deletion selectors, dump resumption and leaf walk.
#include "fib_fixture.h"
#include <morvu/errno.h>

namespace {

// RTN_LOCAL is listed twice, so one draw in three makes a deliverable route and the rest spread
// over the four reject types.
constexpr u8 REF_TYPES[] = {RTN_LOCAL, RTN_LOCAL, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_BLACKHOLE, RTN_THROW};
// Zero fills three of the five slots. The table serves both routes and flows, so their TOS values
// sometimes match and sometimes do not.
constexpr u8 REF_TOS[] = {0, 0, 0, 4, 8};

struct ref_route {
    u32 key; // host order
    u8 len;
    u8 tos;
    u32 prio;
    u8 type;
    int oif;
    // Type and oif are left out of the order, so two routes that differ only in those count as
    // duplicates. The trie must agree and answer the second insert with -EEXIST.
    bool operator<(const ref_route &o) const
    {
        return std::tie(key, len, tos, prio) < std::tie(o.key, o.len, o.tos, o.prio);
    }
};

// Routes by prefix length, then by key; the lookup takes the longest
// prefix, then the flow's own TOS over 0, then the lowest priority.
struct ref_table {
    // One map for each length from 0 to 32, keyed by the masked prefix. The vector holds the
    // routes that differ only in TOS or priority.
    std::map<u32, std::vector<ref_route>> by_len[33];
    std::set<ref_route> all;

    bool add(const ref_route &r)
    {
        if (all.count(r))
            return false;
        all.insert(r);
        by_len[r.len][r.key].push_back(r);
        return true;
    }
    // The route must be present: find_if would otherwise give end(), which erase may not take.
    // Neither-less-than is the equality that operator< implies, so type and oif play no part here
    // either.
    void del(const ref_route &r)
    {
        all.erase(r);
        auto &v = by_len[r.len][r.key];
        v.erase(std::find_if(v.begin(), v.end(), [&](const ref_route &x) { return !(x < r) && !(r < x); }));
        if (v.empty())
            by_len[r.len].erase(r.key);
    }
    // The returned pointer points into a vector of the table and holds until the next add or del.
    const ref_route *lookup(u32 dst, u8 tos) const
    {
        for (int len = 32; len >= 0; len--) {
            const u32 key = len ? dst & (u32)(~0ull << (32 - len)) : 0;
            auto it = by_len[len].find(key);
            if (it == by_len[len].end())
                continue;
            const ref_route *best = nullptr;
            for (const ref_route &r : it->second) {
                // A route with TOS 0 fits every flow; any other value must equal the flow's.
                if (r.tos && r.tos != tos)
                    continue;
                // After the filter above, a nonzero TOS is the flow's own, so the larger value is
                // the closer match. For a flow with TOS 8, a route with TOS 8 and priority 3 beats
                // one with TOS 0 and priority 1.
                if (!best || r.tos > best->tos || (r.tos == best->tos && r.prio < best->prio))
                    best = &r;
            }
            // When no route at this length fits the TOS, the search goes on to shorter prefixes
            // instead of ending in a miss.
            if (best)
                return best;
        }
        return nullptr;
    }
};

// Each test gets two fresh devices and an empty table. The members are public because
// run_reference, a free function, drives the fixture too.
class FibTrie : public ::testing::Test {
public:
    static void SetUpTestSuite() { fib_host_register(); }
    static void TearDownTestSuite() { fib_host_unregister(); }
    void SetUp() override
    {
        seam_log_clear();
        d0 = fib_test_dev_add("fibt0");
        d1 = fib_test_dev_add("fibt1");
        tb = fib_trie_table_alloc(100, nullptr);
        ASSERT_NE(tb, nullptr);
    }
    void TearDown() override
    {
        // The devices go away: every route through them dies, and a full
        // flush takes those and the reject routes.
        rtnl_lock();
        fib_sync_device_down(d0.dev, NETDEV_UNREGISTER, true);
        fib_sync_device_down(d1.dev, NETDEV_UNREGISTER, true);
        fib_trie_flush_dead(&init_net, tb, true);
        EXPECT_EQ(tb->tb_trie->kv.tnode[0], nullptr) << "flush left routes behind";
        fib_trie_table_free(tb);
        rtnl_unlock();
        // Waits for the RCU callbacks queued so far, so deferred frees from the flush have run
        // before the devices are deleted. The second barrier does the same for the deletion, ahead
        // of the log check.
        rcu_barrier();
        fib_test_dev_del(d0);
        fib_test_dev_del(d1);
        rcu_barrier();
        EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
    }
    // Turns the host-order key into network order and picks the scope by type: host for local
    // routes, universe for the reject types.
    fib_route_config cfg_of(const ref_route &r)
    {
        const u8 scope = r.type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
        fib_route_config c = fib_cfg(cpu_to_be32(r.key), r.len, r.type, scope, r.oif, r.prio, r.tos, tb->tb_id);
        return c;
    }
    int insert(fib_route_config c)
    {
        netlink_ack_info ack;
        rtnl_lock();
        const int err = fib_trie_route_insert(&init_net, tb, &c, &ack);
        rtnl_unlock();
        // Each insert or remove overwrites the message, with an empty string if there was none, so
        // a test must read it before the next call.
        last_msg = ack.msg ? ack.msg : "";
        return err;
    }
    int remove(fib_route_config c)
    {
        netlink_ack_info ack;
        rtnl_lock();
        const int err = fib_trie_route_delete(&init_net, tb, &c, &ack);
        rtnl_unlock();
        last_msg = ack.msg ? ack.msg : "";
        return err;
    }
    int lookup(u32 dst_host, u8 tos, fib_result *res, int oif = 0)
    {
        ipv4_flow_key fl{};
        fl.daddr = cpu_to_be32(dst_host);
        fl.flowi4_tos = tos;
        fl.flowi4_oif = oif;
        // NOREF takes no reference on the fib_info, so res.fi and res.nhc may be read only while a
        // route using them stays in the table.
        return fib_table_lookup(tb, &fl, res, FIB_LOOKUP_NOREF);
    }
    ref_route random_route(std::mt19937 &rng)
    {
        ref_route r{};
        r.len = (u8)(rng() % 33);
        // Cluster keys so prefixes nest and collide often.
        u32 key = rng();
        if (rng() % 2)
            key = (key & 0x00ffffffu) | 0x0a000000u;
        // Host bits must be cleared, because the insert refuses a key with bits set beyond its
        // prefix length.
        r.key = r.len ? key & (u32)(~0ull << (32 - r.len)) : 0;
        r.tos = REF_TOS[rng() % std::size(REF_TOS)];
        // Just three priorities, so exact duplicates and groups of several routes on one prefix
        // turn up often.
        r.prio = 1 + rng() % 3;
        r.type = REF_TYPES[rng() % std::size(REF_TYPES)];
        r.oif = r.type == RTN_LOCAL ? (rng() % 2 ? d0.dev->ifindex : d1.dev->ifindex) : 0;
        return r;
    }
    // The assertions here return from this function alone; a caller that loops must test
    // HasFatalFailure itself.
    void expect_agrees(const ref_table &ref, u32 dst, u8 tos)
    {
        fib_result res{};
        const int err = lookup(dst, tos, &res);
        const ref_route *want = ref.lookup(dst, tos);
        if (!want) {
            ASSERT_EQ(err, -EAGAIN) << std::hex << dst;
            return;
        }
        // A throw route also gives -EAGAIN, the same code as a miss. The reference still stops at
        // it, so a trie that went on to a shorter prefix would be caught whenever that prefix
        // gives another result.
        const int want_err = fib_props[want->type].error;
        ASSERT_EQ(err, want_err) << std::hex << dst << " tos " << (int)tos << " want " << want->key << "/"
                                 << std::dec << (int)want->len;
        if (err)
            return;
        ASSERT_EQ(be32_to_cpu(res.prefix), want->key);
        ASSERT_EQ(res.prefixlen, want->len);
        ASSERT_EQ(res.type, want->type);
        ASSERT_EQ(res.fi->fib_priority, want->prio);
        ASSERT_EQ(res.nhc->nhc_oif, want->oif);
    }
    fib_test_dev d0, d1;
    fib_table *tb = nullptr;
    std::string last_msg;
};

// Grows the table to the given number of live routes, then compares lookups. Only the first
// checked_ops operations get a shape check after each one; the seed makes a failing run
// repeatable.
void run_reference(FibTrie *t, unsigned seed, int routes, int lookups, int checked_ops)
{
    {
        std::mt19937 rng(seed);
        ref_table ref;
        // The same routes as ref.all, kept in a vector so that a random one can be picked by
        // index.
        std::vector<ref_route> live;
        int ops = 0;
        auto check = [&] {
            if (ops++ < checked_ops) {
                const u32 leaves = fib_trie_check(t->tb);
                std::set<u32> ks;
                for (const ref_route &r : ref.all)
                    ks.insert(r.key);
                ASSERT_EQ(leaves, ks.size());
            }
        };
        // Grow to the target with a delete for every few inserts.
        while ((int)ref.all.size() < routes) {
            if (!live.empty() && rng() % 4 == 0) {
                const size_t i = rng() % live.size();
                // A copy is needed, since the next line overwrites the slot with the last element.
                // The order of live carries no meaning.
                const ref_route r = live[i];
                live[i] = live.back();
                live.pop_back();
                fib_route_config c = t->cfg_of(r);
                // Scope nowhere and oif 0 act as wildcards. Key, length, TOS and priority still
                // single out one route, as the reference holds no two alike.
                c.fc_scope = RT_SCOPE_NOWHERE;
                c.fc_oif = 0;
                ASSERT_EQ(t->remove(c), 0);
                ref.del(r);
            } else {
                const ref_route r = t->random_route(rng);
                const int err = t->insert(t->cfg_of(r));
                if (ref.add(r)) {
                    ASSERT_EQ(err, 0) << t->last_msg;
                    live.push_back(r);
                } else {
                    ASSERT_EQ(err, -EEXIST);
                }
            }
            check();
            // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to stop
            // here.
            if (::testing::Test::HasFatalFailure())
                return;
        }
        // Runs even when checked_ops is 0, so the final shape is verified at every scale.
        fib_trie_check(t->tb);
        // Random destinations, and the edges of every prefix.
        for (int i = 0; i < lookups; i++) {
            const u8 tos = REF_TOS[rng() % std::size(REF_TOS)];
            u32 dst = rng();
            if (i % 2 && !live.empty()) {
                const ref_route &r = live[rng() % live.size()];
                // The span is the prefix's host mask: 0xff for a /24, 0 for a /32, and all ones
                // for a /0.
                const u32 span = r.len ? (u32)((1ull << (32 - r.len)) - 1) : 0xffffffffu;
                const u32 edges[] = {r.key, r.key + span, r.key - 1, r.key + span + 1};
                dst = edges[rng() % 4];
            }
            t->expect_agrees(ref, dst, tos);
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

TEST_F(FibTrie, empty_table_misses_and_a_default_route_catches_everything)
{
    fib_result res{};
    EXPECT_EQ(lookup(0x01020304, 0, &res), -EAGAIN);
    ASSERT_EQ(insert(fib_cfg(0, 0, RTN_LOCAL, RT_SCOPE_HOST, d0.dev->ifindex)), 0);
    EXPECT_EQ(tb->tb_num_default, 1);
    // Covers both ends of the address space as well as values between them.
    for (u32 dst : {0u, 1u, 0x7f000001u, 0xfffffffeu, 0xffffffffu}) {
        ASSERT_EQ(lookup(dst, 0, &res), 0) << dst;
        EXPECT_EQ(res.prefixlen, 0);
    }
}

TEST_F(FibTrie, host_route_wins_over_its_subnet_until_deleted)
{
    const int oif = d0.dev->ifindex;
    ASSERT_EQ(insert(fib_cfg(ip4(192, 168, 1, 0), 24, RTN_LOCAL, RT_SCOPE_HOST, oif)), 0);
    ASSERT_EQ(insert(fib_cfg(ip4(192, 168, 1, 7), 32, RTN_LOCAL, RT_SCOPE_HOST, oif)), 0);
    fib_result res{};
    ASSERT_EQ(lookup(0xc0a80107, 0, &res), 0);
    EXPECT_EQ(res.prefixlen, 32);
    ASSERT_EQ(lookup(0xc0a80108, 0, &res), 0);
    EXPECT_EQ(res.prefixlen, 24);
    ASSERT_EQ(remove(fib_cfg(ip4(192, 168, 1, 7), 32, 0, RT_SCOPE_NOWHERE)), 0);
    // With the /32 gone, the same address must fall back to the /24 that covers it.
    ASSERT_EQ(lookup(0xc0a80107, 0, &res), 0);
    EXPECT_EQ(res.prefixlen, 24);
    fib_trie_check(tb);
}

TEST_F(FibTrie, priority_order_and_fallback_on_interface_mismatch)
{
    ASSERT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, d0.dev->ifindex, 10)), 0);
    ASSERT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, d1.dev->ifindex, 20)), 0);
    fib_result res{};
    ASSERT_EQ(lookup(0x0a010203, 0, &res), 0);
    EXPECT_EQ(res.fi->fib_priority, 10u);
    // Asking for d1 passes over the priority 10 route, whose next hop is on d0, although it comes
    // first.
    ASSERT_EQ(lookup(0x0a010203, 0, &res, d1.dev->ifindex), 0);
    EXPECT_EQ(res.fi->fib_priority, 20u);
    // With the skip flag the flow's interface is not matched against the
    // next hop: the first route wins again.
    {
        ipv4_flow_key fl{};
        fl.daddr = cpu_to_be32(0x0a010203);
        fl.flowi4_oif = d1.dev->ifindex;
        fl.flowi4_flags = FLOWI_FLAG_SKIP_NH_OIF;
        ASSERT_EQ(fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF), 0);
        EXPECT_EQ(res.fi->fib_priority, 10u);
    }
    // A dead next hop is passed over just the same.
    fib_result r10{};
    ASSERT_EQ(lookup(0x0a010203, 0, &r10), 0);
    // The result points at the table's own next hop, so setting the flag here changes what the
    // next lookup sees. It is cleared again below, before teardown.
    r10.nhc->nhc_flags |= RTNH_F_DEAD;
    ASSERT_EQ(lookup(0x0a010203, 0, &res), 0);
    EXPECT_EQ(res.fi->fib_priority, 20u);
    r10.nhc->nhc_flags &= (u8)~RTNH_F_DEAD;
}

TEST_F(FibTrie, reject_routes_end_the_lookup_only_when_longest)
{
    const int oif = d0.dev->ifindex;
    ASSERT_EQ(insert(fib_cfg(ip4(10, 1, 0, 0), 16, RTN_LOCAL, RT_SCOPE_HOST, oif)), 0);
    ASSERT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 8, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE)), 0);
    fib_result res{};
    EXPECT_EQ(lookup(0x0a010101, 0, &res), 0);
    EXPECT_EQ(lookup(0x0a020101, 0, &res), -EHOSTUNREACH);
    struct {
        u8 type;
        int err;
    } const cases[] = {{RTN_PROHIBIT, -EACCES}, {RTN_BLACKHOLE, -EINVAL}, {RTN_THROW, -EAGAIN}};
    u32 net = 20;
    for (const auto &c : cases) {
        ASSERT_EQ(insert(fib_cfg(ip4(net, 0, 0, 0), 8, c.type, RT_SCOPE_UNIVERSE)), 0);
        // Each type gets its own /8, from 20 upwards, so no earlier case can answer. The first
        // address is 20.0.0.5.
        EXPECT_EQ(lookup(net << 24 | 5, 0, &res), c.err) << (int)c.type;
        net++;
    }
}

TEST_F(FibTrie, prefix_checks_reject_bad_lengths_and_host_bits)
{
    EXPECT_EQ(insert(fib_cfg(ip4(10, 0, 0, 1), 8, RTN_UNREACHABLE, 0)), -EINVAL);
    EXPECT_EQ(last_msg, "Invalid prefix for given prefix length");
    EXPECT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 33, RTN_UNREACHABLE, 0)), -EINVAL);
    EXPECT_EQ(last_msg, "Invalid prefix length");
    EXPECT_EQ(remove(fib_cfg(ip4(10, 0, 0, 1), 8, 0, RT_SCOPE_NOWHERE)), -EINVAL);
    // The prefix is well formed this time, so the error is about the absent route and not about
    // the key.
    EXPECT_EQ(remove(fib_cfg(ip4(10, 0, 0, 0), 8, 0, RT_SCOPE_NOWHERE)), -ESRCH);
    // Refused requests must not leave a node behind in the trie.
    EXPECT_EQ(tb->tb_trie->kv.tnode[0], nullptr);
}

TEST_F(FibTrie, exclusive_replace_and_append_flags)
{
    const int oif = d0.dev->ifindex;
    fib_route_config a = fib_cfg(ip4(10, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, oif, 5);
    ASSERT_EQ(insert(a), 0);
    EXPECT_EQ(insert(a), -EEXIST);
    // Without the exclusive flag an exact duplicate is still refused.
    a.fc_nlflags = NLM_F_CREATE;
    EXPECT_EQ(insert(a), -EEXIST);
    // Append puts an unreachable alias behind the group.
    fib_route_config b = fib_cfg(ip4(10, 0, 0, 0), 8, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE, 0, 5);
    b.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    ASSERT_EQ(insert(b), 0);
    fib_result res{};
    ASSERT_EQ(lookup(0x0a000001, 0, &res), 0);
    EXPECT_EQ(res.type, RTN_LOCAL);
    // Replace swaps the group's first alias and announces 0x100 once.
    seam_rtnl_sent_count = 0;
    fib_route_config c = fib_cfg(ip4(10, 0, 0, 0), 8, RTN_PROHIBIT, RT_SCOPE_UNIVERSE, 0, 5);
    c.fc_nlflags = NLM_F_REPLACE;
    ASSERT_EQ(insert(c), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    const auto *h = reinterpret_cast<const nlmsghdr *>(seam_rtnl_log[0].bytes);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
    EXPECT_EQ(h->nlmsg_flags, NLM_F_REPLACE);
    EXPECT_EQ(seam_rtnl_log[0].group, RTNLGRP_IPV4_ROUTE);
    // Shows that the local alias was the one replaced. Had the appended unreachable one been
    // swapped instead, this lookup would still return 0.
    EXPECT_EQ(lookup(0x0a000001, 0, &res), -EACCES);
    // Without create nothing new is made.
    fib_route_config d = fib_cfg(ip4(11, 0, 0, 0), 8, RTN_PROHIBIT, RT_SCOPE_UNIVERSE);
    d.fc_nlflags = 0;
    EXPECT_EQ(insert(d), -ENOENT);
    fib_trie_check(tb);
}

TEST_F(FibTrie, delete_with_wildcards_takes_the_first_of_the_group)
{
    const int oif = d0.dev->ifindex;
    ASSERT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, oif, 3)), 0);
    ASSERT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 8, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE, 0, 7)), 0);
    // A selector that matches nothing leaves both.
    fib_route_config wrong = fib_cfg(ip4(10, 0, 0, 0), 8, RTN_BLACKHOLE, RT_SCOPE_NOWHERE);
    EXPECT_EQ(remove(wrong), -ESRCH);
    // Type 0 and scope nowhere match either route, so the one with priority 3 goes first and the
    // unreachable one with priority 7 is left to answer.
    ASSERT_EQ(remove(fib_cfg(ip4(10, 0, 0, 0), 8, 0, RT_SCOPE_NOWHERE)), 0);
    fib_result res{};
    EXPECT_EQ(lookup(0x0a000001, 0, &res), -EHOSTUNREACH);
}

TEST_F(FibTrie, identical_attributes_share_one_fib_info)
{
    const int oif = d0.dev->ifindex;
    ASSERT_EQ(insert(fib_cfg(ip4(10, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, oif)), 0);
    ASSERT_EQ(insert(fib_cfg(ip4(11, 0, 0, 0), 8, RTN_LOCAL, RT_SCOPE_HOST, oif)), 0);
    fib_result a{}, b{};
    ASSERT_EQ(lookup(0x0a000001, 0, &a), 0);
    ASSERT_EQ(lookup(0x0b000001, 0, &b), 0);
    ASSERT_EQ(a.fi, b.fi);
    EXPECT_EQ(a.fi->fib_treeref, 2);
    ASSERT_EQ(remove(fib_cfg(ip4(10, 0, 0, 0), 8, 0, RT_SCOPE_NOWHERE)), 0);
    EXPECT_EQ(b.fi->fib_treeref, 1);
    EXPECT_FALSE(b.fi->fib_dead);
}

TEST_F(FibTrie, leaf_walk_visits_keys_in_order_and_dump_resumes)
{
    std::mt19937 rng(7);
    std::set<u32> keys;
    for (int i = 0; i < 300; i++) {
        const u32 key = rng();
        // A repeated random key is refused and so not recorded, which keeps the set equal to the
        // table.
        if (insert(fib_cfg(cpu_to_be32(key), 32, RTN_UNREACHABLE, 0)) == 0)
            keys.insert(key);
    }
    // The highest key is added on purpose: both the walk and the dump have to end there without
    // wrapping round to 0.
    ASSERT_EQ(insert(fib_cfg(ip4(255, 255, 255, 255), 32, RTN_UNREACHABLE, 0)), 0);
    keys.insert(0xffffffffu);
    EXPECT_EQ(fib_trie_check(tb), keys.size());
    std::vector<u32> walked;
    fib_trie_node *tp = &tb->tb_trie->kv, *l;
    u32 key = 0;
    while ((l = fib_trie_next_leaf(&tp, key)) != nullptr) {
        walked.push_back(l->key);
        key = l->key + 1;
        // After 0xffffffff the next key wraps to 0, and without this break the walk would start
        // over.
        if (!key)
            break;
    }
    EXPECT_EQ(walked, std::vector<u32>(keys.begin(), keys.end()));
    // A dump into small buffers resumes where it stopped and ends after
    // 255.255.255.255.
    netlink_callback cb{};
    skbuff *req = alloc_skb(64, GFP_KERNEL);
    nlmsghdr *rh = static_cast<nlmsghdr *>(skb_put(req, NLMSG_HDRLEN));
    memset(rh, 0, NLMSG_HDRLEN);
    cb.skb = req;
    cb.nlh = rh;
    fib_route_dump_filter filter{};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    std::vector<u32> dumped;
    // The resume position lives in cb, which is shared by all rounds. The cap ends the loop if a
    // dump never finishes.
    for (int round = 0; round < 1000; round++) {
        // 600 bytes hold just a few routes, so about 300 of them need many rounds and many
        // resumptions.
        skbuff *skb = alloc_skb(600, GFP_KERNEL);
        const int ret = fib_trie_route_dump(tb, skb, &cb, &filter);
        for (const u8 *p = skb->data; p < skb->data + skb->len;) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(p);
            const auto *rtm = static_cast<const rtmsg *>(nlmsg_data(h));
            EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
            const netlink_attribute *dst = nla_find(nlmsg_attrdata(h, sizeof(rtmsg)), nlmsg_attrlen(h, sizeof(rtmsg)),
                                                    RTA_DST);
            EXPECT_EQ(rtm->rtm_dst_len, 32);
            if (dst)
                dumped.push_back(be32_to_cpu(nla_get_u32(dst)));
            p += nlmsg_align((int)h->nlmsg_len);
        }
        const unsigned int len = skb->len;
        kfree_skb(skb);
        // A negative return means that the buffer filled up and more is to come. The dump is over
        // once a round succeeds without writing anything.
        if (ret >= 0 && len == 0)
            break;
    }
    kfree_skb(req);
    // Comparing whole sequences catches a key skipped or repeated where one buffer ends and the
    // next begins, as well as a wrong order.
    EXPECT_EQ(dumped, std::vector<u32>(keys.begin(), keys.end()));
}

TEST_F(FibTrie, agrees_with_reference_through_random_inserts_and_deletes)
{
    // An operation adds at most one route, so reaching 3000 takes at least 3000 of them and every
    // one of the checked operations happens.
    run_reference(this, 1, 3000, 100000, 3000);
}

TEST_F(FibTrie, agrees_with_reference_at_scale)
{
    // No check after each operation here, since each would rebuild the key set from up to 100000
    // routes.
    run_reference(this, 2, 100000, 1000000, 0);
}

} // namespace

