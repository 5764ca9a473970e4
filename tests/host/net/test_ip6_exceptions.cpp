// IPv6 route exceptions: path MTU learning into per-destination clones,
// replacement, the bounded bucket with oldest-first eviction, the flushed
// mark, the source-prefix retry, and flushing and ageing with the route.
#include "ip6_fib_start.h"
#include "ipv6_core_fake.h"
#include <morvu/jiffies.h>
#include <morvu/netdevice.h>
#include <uapi/route_msg.h>
#include <morvu/skbuff.h>

namespace {

// Each test starts with one /32 route in the table, through a device this fixture owns. A
// destination under it resolves to the route's per-processor copy (RTF_PCPU) until pmtu() teaches
// a smaller MTU; from then on the same lookup() returns a clone flagged RTF_CACHE.
class Ip6Exceptions : public Ip6FibTest {
protected:
    void SetUp() override
    {
        Ip6FibTest::SetUp();
        ipv6_fake_nd_start();
        ipv6_fake_reset();
        ipv6_fake_all_forwarding(1);
        dev.ifindex = 5;
        dev.nd_net = net;
        dev.pcpu_refcnt = &dev_refs;
        // The route carries no MTU of its own, so the device's 1500 is the value a learned MTU has
        // to undercut.
        ipv6_fake_conf(&dev)->idev.settings.mtu6 = 1500;
        prefix = a6({0x20, 0x01, 0x0d, 0xb8});
        route = via(prefix, 32);
        ASSERT_EQ(add(route, 0, false, true), 0);
    }
    void TearDown() override
    {
        // via() stored the device without taking a reference, so the pointer is cleared before the
        // base class takes the routes down.
        for (fib6_info *rt : held)
            rt->fib6_nh[0].nh_common.nhc_dev = nullptr;
        Ip6FibTest::TearDown();
    }
    fib6_info *via(const addr6 &d, int plen, const addr6 &src = {}, int slen = 0)
    {
        fib6_info *rt = make(d, plen, src, slen);
        rt->fib6_nh[0].nh_common.nhc_dev = &dev;
        return rt;
    }
    // The flag asks for a route without a reference. A test that still reads the result after the
    // clone may have left its table must call dst_hold() first. The source flag is set only with a
    // source given, so zeros are not taken for an address.
    ipv6_route *lookup(const addr6 &d, const addr6 *s = nullptr)
    {
        ipv6_flow_key fl6{};
        memcpy(fl6.daddr, d.data(), 16);
        int flags = RT6_LOOKUP_F_DST_NOREF;
        if (s) {
            memcpy(fl6.saddr, s->data(), 16);
            flags |= RT6_LOOKUP_F_HAS_SADDR;
        }
        return ip6_pol_route(net, tb, 0, &fl6, nullptr, flags);
    }
    // Since this goes through lookup(), a second call for the same destination acts on the clone
    // already learned, not on the route's copy.
    void pmtu(const addr6 &d, u32 mtu, const addr6 *s = nullptr)
    {
        ipv6_route *rt = lookup(d, s);
        ip6_pmtu_apply(rt, d.data(), s ? s->data() : nullptr, mtu, false);
    }
    addr6 host(u8 last)
    {
        addr6 h = prefix;
        h[15] = last;
        return h;
    }
    // The counter belongs to the namespace, not to the route, so tests compare it with a value
    // taken beforehand.
    u32 cached() { return fib6_net(net)->rt6_stats->fib_rt_cache; }
    net_device dev{};
    int dev_refs = 0;
    addr6 prefix{};
    fib6_info *route = nullptr;
};

TEST_F(Ip6Exceptions, path_mtu_below_1280_is_ignored_and_1280_learned)
{
    const addr6 d = host(1);
    const u32 before = cached();
    // 1280 is the smallest MTU an IPv6 link may have, so 1279 lies just outside the accepted range
    // and 1280 just inside.
    pmtu(d, 1279);
    EXPECT_EQ(cached(), before);
    EXPECT_TRUE(lookup(d)->rt6i_flags & RTF_PCPU);
    pmtu(d, 1500); // not below the route's MTU
    EXPECT_EQ(cached(), before);
    pmtu(d, 1280);
    EXPECT_EQ(cached(), before + 1);
    ipv6_route *c = lookup(d);
    EXPECT_TRUE(c->rt6i_flags & RTF_CACHE);
    EXPECT_TRUE(c->rt6i_flags & RTF_EXPIRES);
    EXPECT_EQ(dst_mtu(&c->dst), 1280u);
    // Only that destination.
    EXPECT_TRUE(lookup(host(2))->rt6i_flags & RTF_PCPU);
}

TEST_F(Ip6Exceptions, second_mtu_replaces_the_entry)
{
    const addr6 d = host(1);
    const u32 before = cached();
    pmtu(d, 1400);
    ipv6_route *first = lookup(d);
    // The replacement takes this clone out of the table, and its fields are read afterwards; the
    // count keeps it alive until then.
    dst_hold(&first->dst);
    // A lower value through the per-processor copy of the route again.
    ipv6_route *pcpu = route->fib6_nh[0].rt6i_pcpu;
    ASSERT_NE(pcpu, nullptr);
    // lookup() would return the clone here. Starting from the copy makes the insertion meet an
    // entry for the same destination, which it has to replace: the count stays at one more than
    // before, not two.
    ip6_pmtu_apply(pcpu, d.data(), nullptr, 1300, false);
    EXPECT_EQ(cached(), before + 1) << "the old entry stayed";
    ipv6_route *second = lookup(d);
    EXPECT_NE(second, first);
    EXPECT_EQ(dst_mtu(&second->dst), 1300u);
    EXPECT_EQ(rcu_access_pointer(first->from), nullptr) << "the replaced clone kept its origin";
    // A null answer makes a holder of the old clone look its route up again, so the outdated 1400
    // is no longer used.
    EXPECT_EQ(ipv6_route_check(&first->dst, 0), nullptr);
    dst_release(&first->dst);
}

TEST_F(Ip6Exceptions, full_bucket_evicts_the_oldest)
{
    // Ten destinations of one bucket, inserted a tick apart.
    std::vector<addr6> same;
    const u32 want = ipv6_exception_bucket_hash(host(1).data(), nullptr);
    addr6 d = prefix;
    // The counter is spread over bytes 12 to 14, so i = 70000 (0x011170) gives 01, 11, 70. The
    // limit stays below 2^24, so no address comes up twice.
    for (u32 i = 1; same.size() < 10 && i < 2000000; i++) {
        d[12] = (u8)(i >> 16);
        d[13] = (u8)(i >> 8);
        d[14] = (u8)i;
        d[15] = 1;
        if (ipv6_exception_bucket_hash(d.data(), nullptr) == want)
            same.push_back(d);
    }
    ASSERT_EQ(same.size(), 10u);
    // A tick apart, then all within one tick: either way the newest stay.
    for (const bool same_tick : {false, true}) {
        SCOPED_TRACE(same_tick ? "one tick" : "a tick apart");
        // Flushing with the route given empties the buckets but still allows insertions, which the
        // second round needs. Passing null instead closes the next hop, as the next test shows.
        fib6_nexthop_exceptions_flush(&route->fib6_nh[0], route);
        const u32 before = cached();
        for (const addr6 &x : same) {
            pmtu(x, 1400);
            if (!same_tick)
                jiffies = jiffies + 1;
        }
        const u32 kept = cached() - before;
        // Ten insertions leaving at most nine entries prove that something was evicted; the lower
        // bound catches a bucket that throws away too much.
        EXPECT_LE(kept, 9u);
        EXPECT_GE(kept, 5u);
        for (size_t i = 0; i < same.size(); i++) {
            const bool is_clone = lookup(same[i])->rt6i_flags & RTF_CACHE;
            // With kept = 6, destinations 4 to 9 must be clones and 0 to 3 must fall back to the
            // route's copy. In the one-tick round the timestamps are equal, so they cannot tell
            // old from new.
            EXPECT_EQ(is_clone, i >= same.size() - kept) << "destination " << i;
        }
    }
}

TEST_F(Ip6Exceptions, flushed_next_hop_refuses_insertions)
{
    fib6_nexthop *nh = &route->fib6_nh[0];
    pmtu(host(1), 1400);
    fib6_nexthop_exceptions_flush(nh, nullptr);
    // The lookup result is filled in by hand so that the insertion's error code can be seen
    // directly.
    fib6_result res{nh, route, route->fib6_flags, route->fib6_type, nullptr};
    ipv6_route *c = ipv6_route_clone(&res, host(2).data(), nullptr);
    ASSERT_NE(c, nullptr);
    ipv6_route_pmtu_set(c, 1400);
    EXPECT_EQ(ipv6_exception_insert(c, &res), -EINVAL);
    // A refused clone still belongs to the caller, who has to release it.
    dst_release(&c->dst);
    EXPECT_FALSE(lookup(host(1))->rt6i_flags & RTF_CACHE);
}

TEST_F(Ip6Exceptions, source_prefix_clone_is_found_through_the_retry)
{
    const addr6 s = a6({0xfd});
    fib6_info *src_route = via(a6({0x20, 0x01, 0x0d, 0xb9}), 32, s, 8);
    ASSERT_EQ(add(src_route, 0, false, true), 0);
    addr6 d = a6({0x20, 0x01, 0x0d, 0xb9});
    d[15] = 4;
    addr6 exact = s;
    exact[15] = 5;
    // Learned without knowing the source: the clone keeps the prefix.
    ipv6_route *rt = lookup(d, &exact);
    ASSERT_EQ(rcu_access_pointer(rt->from), src_route);
    // With a null source the clone is filed under fd00::, while the next lookup asks for fd00::5.
    // The first attempt misses, and the second, with the source cut to the route's /8, hits.
    ip6_pmtu_apply(rt, d.data(), nullptr, 1400, false);
    ipv6_route *c = lookup(d, &exact);
    EXPECT_TRUE(c->rt6i_flags & RTF_CACHE) << "the retry with the source prefix missed";
    EXPECT_EQ(c->rt6i_src.plen, 8);
}

TEST_F(Ip6Exceptions, route_removal_and_ageing_drop_exceptions)
{
    const u32 before = cached();
    pmtu(host(1), 1400);
    pmtu(host(2), 1400);
    EXPECT_EQ(cached(), before + 2);
    // Ageing: an unused clone goes once the timeout passed, the clone
    // whose expiry has passed goes whatever its use.
    ipv6_route *c1 = lookup(host(1));
    c1->rt6i_flags &= ~RTF_EXPIRES;
    // Without RTF_EXPIRES the clone is judged by its last use: 100 ticks idle against a timeout of
    // 50. The other clone survives and is reported in gc.more.
    c1->dst.lastuse = jiffies - 100;
    fib6_gc_args gc{50, 0};
    fib6_route_exceptions_age(route, &gc, jiffies);
    EXPECT_EQ(cached(), before + 1);
    EXPECT_EQ(gc.more, 1);
    ipv6_route *c2 = lookup(host(2));
    c2->dst.expires = (u32)jiffies - 1;
    // A use in this very tick would save the clone under the idle rule, so its removal must come
    // from the expiry one tick ago.
    c2->dst.lastuse = jiffies;
    fib6_route_exceptions_age(route, &gc, jiffies);
    EXPECT_EQ(cached(), before);
    // Removing the route flushes what was learned through it.
    pmtu(host(3), 1400);
    EXPECT_EQ(cached(), before + 1);
    ASSERT_EQ(del(route), 0);
    EXPECT_EQ(cached(), before);
}

TEST_F(Ip6Exceptions, clone_removal_needs_a_cached_clone)
{
    pmtu(host(1), 1400);
    ipv6_route *c = lookup(host(1));
    ASSERT_TRUE(c->rt6i_flags & RTF_CACHE);
    dst_hold(&c->dst);
    EXPECT_EQ(ipv6_exception_route_remove(c), 0);
    // The first removal cleared the clone's origin, and without it the next hop holding the entry
    // can't be found. The count taken above keeps c readable for this second call.
    EXPECT_EQ(ipv6_exception_route_remove(c), -EINVAL) << "origin released, still removable";
    EXPECT_EQ(ipv6_exception_route_remove(route->fib6_nh[0].rt6i_pcpu), -EINVAL);
    dst_release(&c->dst);
}

TEST_F(Ip6Exceptions, negative_advice_keeps_a_live_clone_and_drops_an_expired_one)
{
    const u32 before = cached();
    pmtu(host(1), 1400);
    ipv6_route *c = lookup(host(1));
    ASSERT_TRUE(c->rt6i_flags & RTF_CACHE);
    dst_hold(&c->dst); // the socket's count
    EXPECT_EQ(c->dst.ops->negative_advice(&c->dst), &c->dst);
    EXPECT_EQ(cached(), before + 1);
    c->dst.expires = (u32)jiffies - 1;
    // A null return also gives back the caller's count, so no dst_release() follows. For the live
    // clone above, the same dst came back and the count stayed.
    EXPECT_EQ(c->dst.ops->negative_advice(&c->dst), nullptr);
    EXPECT_EQ(cached(), before) << "the expired clone stayed in its table";
    // Any other route: the socket lets go.
    ipv6_route *pcpu = lookup(host(2));
    dst_hold(&pcpu->dst);
    const int refs = atomic_read(&pcpu->dst.__refcnt);
    EXPECT_EQ(pcpu->dst.ops->negative_advice(&pcpu->dst), nullptr);
    EXPECT_EQ(atomic_read(&pcpu->dst.__refcnt), refs - 1);
}

TEST_F(Ip6Exceptions, link_failure_answers_and_forgets_the_destination)
{
    pmtu(host(1), 1400);
    ipv6_route *c = lookup(host(1));
    ASSERT_TRUE(c->rt6i_flags & RTF_CACHE);
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reset_network_header(skb);
    memset(skb_put(skb, 40), 0, 40);
    // The low bit marks the route as borrowed, so the buffer owns no count on it.
    skb->dst_ref = reinterpret_cast<unsigned long>(&c->dst) | 1ul;
    const u32 before = cached();
    c->dst.ops->link_failure(skb);
    ASSERT_EQ(ipv6_fake_calls().icmp.size(), 1u);
    // Code 3 of ICMPv6 destination unreachable means address unreachable.
    EXPECT_EQ(ipv6_fake_calls().icmp[0].code, 3);
    EXPECT_EQ(cached(), before - 1);
    // Through a learned default router the node is marked failed.
    fib6_info *dflt = via({}, 0);
    dflt->fib6_flags |= RTF_DEFAULT | RTF_ADDRCONF;
    ASSERT_EQ(add(dflt, 0, false, true), 0);
    ipv6_route *copy = lookup(a6({0x3f, 0xfe}));
    ASSERT_EQ(rcu_access_pointer(copy->from), dflt);
    // The cookie is the node's serial number at this moment. link_failure() sets that number to
    // -1, so the same cookie no longer matches and the copy is refused.
    const u32 cookie = ipv6_route_cookie(copy);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), &copy->dst);
    skb->dst_ref = reinterpret_cast<unsigned long>(&copy->dst) | 1ul;
    copy->dst.ops->link_failure(skb);
    EXPECT_EQ(dflt->node->fn_sernum, -1);
    EXPECT_EQ(ipv6_route_check(&copy->dst, cookie), nullptr);
    // The reference is cleared first so that freeing the buffer does not touch the route.
    skb->dst_ref = 0;
    kfree_skb(skb);
}

} // namespace
