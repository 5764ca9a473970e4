// The association database: SPI allocation, the three hashes and their
// growth, acquire placeholders, lifetimes, flushes and the key-manager
// calls.
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include <net/xfrm.h>
#include <net/net_namespace.h>
#include <morvu/errno.h>
#include <morvu/hrtimer.h>
#include <morvu/timekeeping.h>
#include <morvu/jiffies.h>
#include <morvu/crypto/aead.h>
#include <morvu/cred.h>
#include <morvu/err.h>
#include <morvu/nsproxy.h>
#include <morvu/netdevice.h>
#include <morvu/notifier.h>

namespace {

// A minimal IPv4 family record: only family and proto are set, the rest is zero.
xfrm_state_afinfo make_afinfo()
{
    xfrm_state_afinfo a = {};
    a.family = 2;
    a.proto = 4;
    return a;
}
// The only transform type registered here. Its protocol 50 is why states of other protocols cannot
// go through xfrm_init_state in these tests.
xfrm_type make_esp()
{
    xfrm_type t = {};
    t.description = "kt-null-esp";
    t.proto = 50;
    t.flags = XFRM_TYPE_REPLAY_PROT;
    return t;
}
// Registered by address and not unregistered, so this record and esp_type need static storage.
xfrm_state_afinfo test_afinfo4 = make_afinfo();
const xfrm_type esp_type = make_esp();

// Packs four octets into network order: a4(10, 0, 0, 1) is 0x0a000001 before the conversion.
xfrm_address a4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    xfrm_address x = {};
    x.a4 = cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
    return x;
}

// What the key-manager callbacks saw, and what they should answer. The defaults describe a live
// manager that accepts acquires, so a test changes only what it needs.
struct km_record {
    std::vector<std::pair<u32, u32>> events; // event code, data
    int acquires = 0;
    int mappings = 0;
    bool alive = true;
    int acquire_result = 0;
};
// Global because the callbacks are plain functions with no pointer back to the fixture. SetUp
// replaces it before each test.
km_record rec;

// Stores the hard flag with every event. It is meaningful for expiry messages, where 0 is a soft
// and 1 a hard expiry, so the tests look at the event code along with it.
int t_notify(xfrm_state *, const xfrm_km_event *c)
{
    rec.events.push_back({c->event, c->data.hard});
    return 0;
}
// Counts the request and returns the configured result. A nonzero value plays a manager that
// declines, which the caller sees as -ESRCH once no manager accepts.
int t_acquire(xfrm_state *, xfrm_tmpl *, xfrm_policy *)
{
    rec.acquires++;
    return rec.acquire_result;
}
int t_new_mapping(xfrm_state *, xfrm_address *, __be16)
{
    rec.mappings++;
    return 0;
}
bool t_is_alive(const xfrm_km_event *) { return rec.alive; }

// Runs the tests against the initial name space. The database outlives a test, so each one must
// leave it empty. The key manager is prepared in SetUp but registered only by km_register(),
// because some cases need its absence.
class XfrmState : public ::testing::Test {
protected:
    net_namespace *net = &init_net;
    xfrm_key_manager km = {};
    // Tells TearDown whether there is a manager to unregister.
    bool km_on = false;

    static void SetUpTestSuite()
    {
        net_host_start();
        xfrm_subsys_init();
        // Registrations last for the whole process, while this function may run more than once,
        // for instance when the tests are repeated. The flag keeps the second run from registering
        // again.
        static bool registered;
        if (!registered) {
            registered = true;
            // The IPv4 record, or a test one when IPv4 did not start here.
            if (!xfrm_state_afinfo_get(2)) {
                ASSERT_EQ(xfrm_state_register_afinfo(&test_afinfo4), 0);
            }
            // Whichever branch was taken, IPv4 now has a record, so a second one must be refused.
            EXPECT_EQ(xfrm_state_register_afinfo(&test_afinfo4), -EEXIST);
            ASSERT_EQ(xfrm_register_type(&esp_type, 2), 0);
        }
    }
    void SetUp() override
    {
        hrtimer_boot_init();
        rec = km_record();
        km.notify = t_notify;
        km.acquire = t_acquire;
        km.new_mapping = t_new_mapping;
        km.is_alive = t_is_alive;
    }
    void TearDown() override
    {
        // Protocol 0 takes states of all protocols, IPIP included. The work items are run both
        // before and after the collector because teardown is partly left to them.
        xfrm_state_flush(net, 0, false, true);
        seam_workqueue_run();
        xfrm_flush_gc();
        seam_workqueue_run();
        // A count above 0 means a test left a state that the flush does not take, for example one
        // still marked as having tunnel users.
        EXPECT_EQ(xfrm_ns(net)->state_num, 0u);
        if (km_on)
            xfrm_unregister_km(&km);
    }
    void km_register()
    {
        // If this fails, km_on stays false and TearDown does not unregister a manager that was not
        // added.
        ASSERT_EQ(xfrm_register_km(&km), 0);
        km_on = true;
    }

    // An ESP state, initialised but not yet added.
    xfrm_state *esp(xfrm_address d, xfrm_address s, u32 spi, u32 reqid = 1, u8 proto = 50)
    {
        xfrm_state *x = xfrm_state_alloc(net);
        EXPECT_NE(x, nullptr);
        x->id.daddr = d;
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = proto;
        x->props.saddr = s;
        x->props.family = 2;
        x->props.reqid = reqid;
        x->props.mode = XFRM_MODE_TUNNEL;
        x->props.replay_window = 32;
        // Only protocol 50 has a registered type. AH, IPcomp and IPIP states would be refused by
        // xfrm_init_state, so they are simply marked valid, which is enough for the database
        // operations.
        if (proto == 50)
            EXPECT_EQ(xfrm_init_state(x), 0);
        else
            x->km.state = XFRM_STATE_VALID;
        return x;
    }
    // Added; the test holds a reference beside the database's.
    xfrm_state *added(xfrm_address d, xfrm_address s, u32 spi, u32 reqid = 1, u8 proto = 50)
    {
        xfrm_state *x = esp(d, s, spi, reqid, proto);
        EXPECT_EQ(xfrm_state_add(x), 0);
        // Because of this extra reference a test can still read x after it was deleted or flushed.
        // Every call of added() needs a matching xfrm_state_put.
        xfrm_state_hold(x);
        return x;
    }
    // The result carries a reference the caller has to put; null means no match.
    xfrm_state *find(xfrm_address d, u32 spi, u8 proto = 50)
    {
        return xfrm_state_lookup(net, 0, &d, cpu_to_be32(spi), proto, 2);
    }
    // Gives the reference back at once. The pointer is then used only as a yes or no and not
    // followed.
    bool present(xfrm_address d, u32 spi, u8 proto = 50)
    {
        xfrm_state *x = find(d, spi, proto);
        if (x)
            xfrm_state_put(x);
        return x;
    }
    // Runs the expiry handler directly instead of waiting for the clock. The pending timer is
    // cancelled first, so the handler does not also run on its own. Tests make a state older by
    // moving curlft.add_time back.
    void fire(xfrm_state *x)
    {
        hrtimer_cancel(&x->mtimer);
        xfrm_state_lifetime_timer(&x->mtimer);
    }
};

TEST_F(XfrmState, verify_spi_info_ranges)
{
    // Covers a range of one value, a reversed range and an unsupported protocol. An IPcomp CPI has
    // 16 bits, so 65535 is the last maximum accepted for protocol 108.
    struct {
        u8 proto;
        u32 min, max;
        int result;
    } cases[] = {
        {50, 1, 0xffffffff, 0}, {51, 0x100, 0x100, 0}, {50, 5, 4, -EINVAL},
        {108, 1, 65535, 0},     {108, 1, 65536, -EINVAL}, {17, 1, 2, -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(verify_spi_info(c.proto, c.min, c.max), c.result) << (int)c.proto << " " << c.max;
}

TEST_F(XfrmState, alloc_spi_single_value)
{
    xfrm_address d = a4(10, 0, 0, 1), s = a4(10, 0, 0, 2);
    // Added with SPI 0, so it is in the database but cannot be found by SPI until one is
    // allocated.
    xfrm_state *x = added(d, s, 0);
    EXPECT_FALSE(present(d, 0x100));
    ASSERT_EQ(xfrm_alloc_spi(x, 0x100, 0x100), 0);
    EXPECT_EQ(x->id.spi, cpu_to_be32(0x100));
    xfrm_state *found = find(d, 0x100);
    EXPECT_EQ(found, x) << "linked by SPI";
    if (found)
        xfrm_state_put(found);
    // The call succeeds although 0x100 lies outside the range asked for; the SPI check that
    // follows shows that nothing was assigned.
    EXPECT_EQ(xfrm_alloc_spi(x, 0x500, 0x600), 0) << "a state with an SPI keeps it";
    EXPECT_EQ(x->id.spi, cpu_to_be32(0x100));

    // Never passed to xfrm_state_add: the allocation alone links it, under its new SPI.
    xfrm_state *y = esp(d, s, 0);
    EXPECT_EQ(xfrm_alloc_spi(y, 0x100, 0x100), -ENOENT) << "taken";
    EXPECT_EQ(xfrm_alloc_spi(y, 0, 0xffffffff), -ENOENT) << "a full range counts 0 values";
    EXPECT_EQ(xfrm_alloc_spi(y, 0, 0), -ENOENT) << "SPI 0 is never assigned";
    EXPECT_EQ(xfrm_alloc_spi(y, 0x101, 0x104), 0);
    // Which of the four values is chosen is not fixed, so only the bounds are checked.
    u32 got = be32_to_cpu(y->id.spi);
    EXPECT_GE(got, 0x101u);
    EXPECT_LE(got, 0x104u);
    EXPECT_TRUE(present(d, got));
    // A state that is not valid cannot be deleted. Putting the valid state back lets the real
    // delete below unlink it.
    y->km.state = XFRM_STATE_DEAD;
    EXPECT_EQ(xfrm_state_delete(y), -ESRCH);
    y->km.state = XFRM_STATE_VALID;
    // The delete drops the only reference, the allocation's.
    EXPECT_EQ(xfrm_state_delete(y), 0) << "linked by SPI only";
    EXPECT_FALSE(present(d, got));
    xfrm_state_put(x);
}

TEST_F(XfrmState, add_lookup_delete)
{
    xfrm_address d = a4(192, 168, 1, 1), s = a4(192, 168, 1, 2);
    xfrm_state *x = added(d, s, 0x1234);
    // Same destination, SPI and protocol as x, so the add is refused and the reference stays with
    // the test.
    xfrm_state *dup = esp(d, s, 0x1234);
    EXPECT_EQ(xfrm_state_add(dup), -EEXIST);
    // A state that never entered the database is marked dead by hand before its last put, here and
    // in the later tests, since no delete has done it.
    dup->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(dup);

    xfrm_state *by = xfrm_state_lookup_byaddr(net, 0, &d, &s, 50, 2);
    EXPECT_EQ(by, x);
    if (by)
        xfrm_state_put(by);
    by = xfrm_state_lookup_byspi(net, cpu_to_be32(0x1234), 2);
    EXPECT_EQ(by, x);
    if (by)
        xfrm_state_put(by);
    EXPECT_FALSE(present(d, 0x1234, 51)) << "protocol is part of the key";
    EXPECT_FALSE(present(a4(192, 168, 1, 3), 0x1234));

    // A lookup matches when its mark, masked with 0xff, equals 0x10. Mark 0 gives 0 and fails;
    // 0x110 gives 0x10 and matches.
    x->mark = {0x10, 0xff};
    EXPECT_FALSE(present(d, 0x1234)) << "mark 0 does not match value 0x10";
    by = xfrm_state_lookup(net, 0x110, &d, cpu_to_be32(0x1234), 50, 2);
    EXPECT_EQ(by, x);
    if (by)
        xfrm_state_put(by);
    // Cleared so that the failed lookup after the delete is due to the delete and not to the mark.
    x->mark = {0, 0};

    xfrm_sadinfo si;
    xfrm_sad_getinfo(net, &si);
    EXPECT_EQ(si.sadcnt, 1u);
    EXPECT_EQ(si.sadhmcnt, 1048576u);

    // Drops the database's reference, while the test's own keeps x readable for the second call,
    // which finds it already dead.
    EXPECT_EQ(xfrm_state_delete(x), 0);
    EXPECT_EQ(xfrm_state_delete(x), -ESRCH);
    EXPECT_FALSE(present(d, 0x1234));
    xfrm_state_put(x);
}

TEST_F(XfrmState, device_events_refuse_esp_offload_and_flush_offloaded_states)
{
    net_device dev{};
    dev.nd_net = net;
    netdev_notifier_info info{&dev, nullptr};
    // The ESP features are refused when a device registers or changes its features. Merely coming
    // up with one is not refused.
    const struct {
        netdev_features_t features;
        unsigned long event;
        int want;
    } cases[] = {
        {0, NETDEV_REGISTER, NOTIFY_DONE},
        {NETIF_F_HW_ESP, NETDEV_REGISTER, NOTIFY_BAD},
        {NETIF_F_HW_ESP_TX_CSUM, NETDEV_FEAT_CHANGE, NOTIFY_BAD},
        {NETIF_F_HW_ESP, NETDEV_UP, NOTIFY_DONE},
    };
    for (const auto &c : cases) {
        dev.features = c.features;
        EXPECT_EQ(xfrm_dev_event_handler(nullptr, c.event, &info), c.want) << c.event;
    }

    // Down takes the states bound to the device, only when it offloads.
    xfrm_address d = a4(192, 168, 1, 1), s = a4(192, 168, 1, 2);
    xfrm_state *x = added(d, s, 0x4242);
    // Binds the state by hand. The first event comes with no offload feature and must leave it
    // alone; the second has the feature and removes it.
    x->offload_dev = &dev;
    dev.features = 0;
    EXPECT_EQ(xfrm_dev_event_handler(nullptr, NETDEV_DOWN, &info), NOTIFY_DONE);
    EXPECT_TRUE(present(d, 0x4242));
    dev.features = NETIF_F_HW_ESP;
    EXPECT_EQ(xfrm_dev_event_handler(nullptr, NETDEV_UNREGISTER, &info), NOTIFY_DONE);
    EXPECT_FALSE(present(d, 0x4242));
    // dev is a local variable, so the link is cut before the last put, and releasing the state
    // cannot reach the device.
    x->offload_dev = nullptr;
    xfrm_state_put(x);
}

TEST_F(XfrmState, add_replaces_the_acquire_with_its_sequence)
{
    xfrm_address d = a4(10, 1, 0, 1), s = a4(10, 1, 0, 2);
    xfrm_mark m = {};
    // The arguments after the mode are request id 7, interface id 0 and protocol 50; the 1 after
    // the addresses allows creation. The second call passes 0 there, so it can only find what
    // exists.
    xfrm_state *acq = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 7, 0, 50, &d, &s, 1, 2);
    ASSERT_NE(acq, nullptr);
    EXPECT_EQ(acq->km.state, XFRM_STATE_ACQ);
    // The 30 seconds equal the name space's default for acquire expiry, which the last test
    // checks.
    EXPECT_EQ(acq->lft.hard_add_expires_seconds, 30u);
    xfrm_state *again = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 7, 0, 50, &d, &s, 0, 2);
    EXPECT_EQ(again, acq) << "found, not created twice";
    if (again)
        xfrm_state_put(again);
    acq->km.seq = xfrm_get_acqseq();
    xfrm_state *byseq = xfrm_find_acq_byseq(net, 0, acq->km.seq);
    EXPECT_EQ(byseq, acq);
    if (byseq)
        xfrm_state_put(byseq);

    // Different request id, so only the sequence can tie them together.
    xfrm_state *x = esp(d, s, 0x777, 9);
    x->km.seq = acq->km.seq;
    ASSERT_EQ(xfrm_state_add(x), 0);
    EXPECT_EQ(acq->km.state, XFRM_STATE_DEAD) << "placeholder deleted";
    // The placeholder left and x came in. No reference to x is held here, so the database owns it
    // and TearDown releases it.
    EXPECT_EQ(xfrm_ns(net)->state_num, 1u);
    EXPECT_TRUE(present(d, 0x777));
    xfrm_state_put(acq);
}

TEST_F(XfrmState, packet_limits_expire_soft_then_hard)
{
    km_register();
    xfrm_address d = a4(10, 2, 0, 1), s = a4(10, 2, 0, 2);
    xfrm_state *x = added(d, s, 0x42);
    x->lft.soft_packet_limit = 5;
    x->lft.hard_packet_limit = 10;
    int soft = 0;
    // At 0 to 4 packets nothing is due. From 5 to 9 the soft limit is passed on every call, yet
    // each returns 0 and the expiry is reported only the first time.
    for (u64 n = 0; n < 10; n++) {
        x->curlft.packets = n;
        ASSERT_EQ(xfrm_state_check_expire(x), 0) << n;
    }
    for (auto &e : rec.events)
        soft += e.first == XFRM_MSG_EXPIRE && e.second == 0;
    EXPECT_EQ(soft, 1) << "one soft expiry at 5";
    x->curlft.packets = 10;
    EXPECT_EQ(xfrm_state_check_expire(x), -EINVAL);
    EXPECT_EQ(x->km.state, XFRM_STATE_EXPIRED);
    EXPECT_TRUE(hrtimer_active(&x->mtimer)) << "timer started to delete it";
    // Emptied so that the count below covers only what the timer reports.
    rec.events.clear();
    fire(x);
    EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], std::make_pair(XFRM_MSG_EXPIRE, 1u));
    EXPECT_FALSE(present(d, 0x42));
    xfrm_state_put(x);
}

TEST_F(XfrmState, unanswered_acquire_expires)
{
    km_register();
    xfrm_address d = a4(10, 3, 0, 1), s = a4(10, 3, 0, 2);
    xfrm_mark m = {};
    xfrm_state *acq = xfrm_find_acq(net, &m, XFRM_MODE_TUNNEL, 1, 0, 50, &d, &s, 1, 2);
    ASSERT_NE(acq, nullptr);
    // The acquire is newer than its 30 seconds, so the handler must leave it in place and report
    // nothing.
    fire(acq);
    EXPECT_EQ(acq->km.state, XFRM_STATE_ACQ) << "not yet";
    EXPECT_TRUE(rec.events.empty());
    // Makes the acquire 31 seconds older, just past the limit, without touching the clock.
    acq->curlft.add_time -= 31;
    fire(acq);
    EXPECT_EQ(acq->km.state, XFRM_STATE_DEAD);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], std::make_pair(XFRM_MSG_EXPIRE, 1u));
    xfrm_state_put(acq);
}

TEST_F(XfrmState, soft_time_expiry_warns_once_then_hard_deletes)
{
    km_register();
    xfrm_address d = a4(10, 4, 0, 1), s = a4(10, 4, 0, 2);
    xfrm_state *x = added(d, s, 0x99);
    x->lft.soft_add_expires_seconds = 10;
    x->lft.hard_add_expires_seconds = 20;
    // Nothing is due yet, but the handler notes in XFRM_SOFT_EXPIRE that the soft limit is the
    // next to come.
    fire(x);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(x->xflags & XFRM_SOFT_EXPIRE);
    // An age of 11 seconds is past the soft limit of 10 and short of the hard limit of 20, so the
    // state warns and stays.
    x->curlft.add_time -= 11;
    fire(x);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0], std::make_pair(XFRM_MSG_EXPIRE, 0u));
    EXPECT_TRUE(x->km.dying);
    // Brings the age to 21 seconds, past the hard limit.
    x->curlft.add_time -= 10;
    fire(x);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[1], std::make_pair(XFRM_MSG_EXPIRE, 1u));
    EXPECT_EQ(x->km.state, XFRM_STATE_DEAD);
    xfrm_state_put(x);
}

TEST_F(XfrmState, colliding_states_grow_the_tables)
{
    xfrm_ns_state *xs = xfrm_ns(net);
    // A mask of 7 means 8 buckets. The test needs this starting size because it expects exactly
    // one doubling.
    ASSERT_EQ(xs->state_hmask, 7u);
    // Equal address sums: one destination bucket and one source bucket.
    std::vector<xfrm_state *> v;
    // The last octets are 1 + i and 20 - i, so they add up to 21 for each pair. Nine states in
    // eight buckets also guarantee more entries than buckets.
    for (unsigned i = 0; i < 9; i++)
        v.push_back(added(a4(10, 9, 0, 1 + i), a4(10, 9, 1, 20 - i), 0x5000 + i));
    EXPECT_EQ(xs->state_hmask, 7u) << "grown by the work item, not inline";
    EXPECT_GE(seam_workqueue_run(), 1u);
    EXPECT_EQ(xs->state_hmask, 15u);
    // The generation is odd while a resize is under way, so an even value shows that it was
    // finished.
    EXPECT_EQ(xs->state_hash_generation % 2, 0u);
    // Looks up every state by SPI, by source and by destination, as each of the three tables had
    // to be moved without losing an entry.
    for (unsigned i = 0; i < 9; i++) {
        xfrm_address d = a4(10, 9, 0, 1 + i), s = a4(10, 9, 1, 20 - i);
        EXPECT_TRUE(present(d, 0x5000 + i)) << i;
        xfrm_state *by = xfrm_state_lookup_byaddr(net, 0, &d, &s, 50, 2);
        EXPECT_EQ(by, v[i]) << i;
        if (by)
            xfrm_state_put(by);
        by = xfrm_stateonly_find(net, 0, 0, &d, &s, 2, XFRM_MODE_TUNNEL, 50, 1);
        EXPECT_EQ(by, v[i]) << "by destination " << i;
        if (by)
            xfrm_state_put(by);
    }
    for (auto *x : v)
        xfrm_state_put(x);
}

TEST_F(XfrmState, flush_any_ipsec_keeps_ipip_and_tunnel_users)
{
    xfrm_address s = a4(10, 5, 0, 2);
    xfrm_state *e = added(a4(10, 5, 0, 1), s, 1, 1, 50);
    xfrm_state *ah = added(a4(10, 5, 0, 1), s, 2, 1, 51);
    xfrm_state *comp = added(a4(10, 5, 0, 1), s, 3, 1, 108);
    xfrm_state *ipip = added(a4(10, 5, 0, 3), s, 0, 1, 4);
    xfrm_state *kern = added(a4(10, 5, 0, 1), s, 5, 2, 50);
    // A state that serves a tunnel user is skipped by the flush, although its protocol 50 would
    // match.
    atomic_set(&kern->tunnel_users, 1);
    EXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, false, false), 0);
    EXPECT_EQ(e->km.state, XFRM_STATE_DEAD);
    EXPECT_EQ(ah->km.state, XFRM_STATE_DEAD);
    EXPECT_EQ(comp->km.state, XFRM_STATE_DEAD);
    EXPECT_EQ(ipip->km.state, XFRM_STATE_VALID);
    EXPECT_EQ(kern->km.state, XFRM_STATE_VALID);
    // What remains is IPIP, which this protocol class does not cover, and the state in use. With
    // nothing to delete the flush reports -ESRCH.
    EXPECT_EQ(xfrm_state_flush(net, IPSEC_PROTO_ANY, false, false), -ESRCH);
    EXPECT_EQ(xfrm_ns(net)->state_num, 2u);
    // Without this the flush in TearDown would skip the state as well and the final count would
    // not be 0.
    atomic_set(&kern->tunnel_users, 0);
    for (auto *x : {e, ah, comp, ipip, kern})
        xfrm_state_put(x);
}

TEST_F(XfrmState, find_or_acquire_asks_the_key_manager)
{
    xfrm_policy pol = {};
    pol.xp_net = net;
    xfrm_tmpl t = {};
    t.id.daddr = a4(10, 6, 0, 1);
    t.id.proto = 50;
    t.mode = XFRM_MODE_TUNNEL;
    t.reqid = 3;
    t.encap_family = 2;
    route_flow fl = {};
    // The flow's addresses differ from the tunnel endpoints on purpose: the selector of an acquire
    // comes from the flow, its own addresses from the template and the caller.
    fl.ip4.daddr = a4(10, 6, 1, 1).a4;
    fl.ip4.saddr = a4(10, 6, 2, 1).a4;
    fl.ip4.flowi4_proto = 17;
    fl.ip4.uli.ports.dport = cpu_to_be16(53);
    xfrm_address d = a4(10, 6, 0, 1), s = a4(10, 6, 0, 2);
    // Starts at a value the function does not return, so a result that was not written is noticed.
    int err = 1;
    EXPECT_EQ(xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0), nullptr);
    EXPECT_EQ(err, -ESRCH) << "no key manager";

    km_register();
    xfrm_state *acq = xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0);
    ASSERT_NE(acq, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(rec.acquires, 1);
    EXPECT_EQ(acq->km.state, XFRM_STATE_ACQ);
    EXPECT_EQ(acq->sel.dport, cpu_to_be16(53));
    // A full port mask and a prefix of 32 bits limit the placeholder to this flow's port and host.
    EXPECT_EQ(acq->sel.dport_mask, 0xffff);
    EXPECT_EQ(acq->sel.prefixlen_d, 32);
    EXPECT_TRUE(xfrm_addr_equal(&acq->props.saddr, &s, 2)) << "unspecified template source from the caller";
    // The placeholder is already waiting, so the caller is told to retry and the manager is not
    // asked again, as the unchanged count shows.
    EXPECT_EQ(xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0), nullptr);
    EXPECT_EQ(err, -EAGAIN) << "acquire in progress";
    EXPECT_EQ(rec.acquires, 1);
    // Only the test's reference goes. The database still holds the placeholder, so the pointer
    // stays usable until the delete further down.
    xfrm_state_put(acq);

    // A valid state for the template is found; the newest of equals wins.
    xfrm_state *old_x = added(d, s, 0x10, 3);
    xfrm_state *new_x = added(d, s, 0x11, 3);
    // Both states may have been added within the same second, so their order is set explicitly.
    new_x->curlft.add_time = old_x->curlft.add_time + 1;
    xfrm_state_delete(acq);
    xfrm_state *got = xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0);
    EXPECT_EQ(got, new_x);
    EXPECT_EQ(err, 0);
    if (got)
        xfrm_state_put(got);
    // new_x is still the newer one, so choosing old_x shows that dying is weighed before age.
    new_x->km.dying = 1;
    got = xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0);
    EXPECT_EQ(got, old_x) << "a dying state loses";
    if (got)
        xfrm_state_put(got);
    t.id.spi = cpu_to_be32(0x10);
    got = xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0);
    EXPECT_EQ(got, old_x) << "the template's SPI";
    if (got)
        xfrm_state_put(got);
    xfrm_state_put(old_x);
    xfrm_state_put(new_x);

    rec.acquire_result = -EINVAL;
    t.id.spi = 0;
    // No state has request id 4, so the lookup has to start a new acquire, which the manager now
    // declines.
    t.reqid = 4;
    EXPECT_EQ(xfrm_state_find_or_acquire(&d, &s, &fl, &t, &pol, &err, 2, 0), nullptr);
    EXPECT_EQ(err, -ESRCH) << "nobody took the acquire";
}

TEST_F(XfrmState, new_mapping_reports_are_rate_limited)
{
    km_register();
    xfrm_state *x = added(a4(10, 7, 0, 1), a4(10, 7, 0, 2), 0x77);
    // The interval is in seconds, which is why the steps below are multiples of HZ.
    x->mapping_maxage = 60;
    xfrm_address ip = a4(1, 2, 3, 4);
    // Starts from a known time well above 0, so the first report is not held back by an interval
    // counted from 0.
    jiffies_64 = 1000000;
    EXPECT_EQ(km_new_mapping(x, &ip, cpu_to_be16(4500)), 0);
    EXPECT_EQ(rec.mappings, 1);
    jiffies_64 += 30 * HZ;
    EXPECT_EQ(km_new_mapping(x, &ip, cpu_to_be16(4500)), 0);
    EXPECT_EQ(rec.mappings, 1) << "same port within the interval";
    EXPECT_EQ(km_new_mapping(x, &ip, cpu_to_be16(4501)), 0);
    EXPECT_EQ(rec.mappings, 2) << "a new port at once";
    // Counted from the report of port 4501: 61 seconds is past the 60 allowed, so the same port is
    // reported again.
    jiffies_64 += 61 * HZ;
    EXPECT_EQ(km_new_mapping(x, &ip, cpu_to_be16(4501)), 0);
    EXPECT_EQ(rec.mappings, 3) << "interval passed";
    xfrm_state_put(x);
}

TEST_F(XfrmState, update_replaces_lifetimes_of_a_valid_state)
{
    xfrm_address d = a4(10, 8, 0, 1), s = a4(10, 8, 0, 2);
    xfrm_state *x = added(d, s, 0x88);
    // Set by hand to show that an update makes a dying state fresh again, besides copying its
    // limits.
    x->km.dying = 1;
    // Same destination, SPI and protocol as x. Once the update has succeeded the test does not put
    // u, unlike the state whose update fails and which stays with the caller.
    xfrm_state *u = esp(d, s, 0x88);
    u->lft.hard_byte_limit = 5000;
    EXPECT_EQ(xfrm_state_update(u), 0);
    EXPECT_EQ(x->lft.hard_byte_limit, 5000u);
    EXPECT_EQ(x->km.dying, 0);
    xfrm_state *missing = esp(d, s, 0x89);
    EXPECT_EQ(xfrm_state_update(missing), -ESRCH);
    missing->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(missing);
    xfrm_state_put(x);
}

TEST_F(XfrmState, init_refuses_unknown_modes_and_types)
{
    // One state goes through every refusal, with the offending field corrected before the next
    // step. This works only because a failed init leaves the state usable for another try.
    xfrm_state *x = xfrm_state_alloc(net);
    x->id.proto = 50;
    x->props.family = 2;
    x->props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
    EXPECT_EQ(xfrm_init_state(x), -EPROTONOSUPPORT) << "no IPv4 route optimisation";
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->sel.family = 10;
    EXPECT_EQ(xfrm_init_state(x), -EPROTONOSUPPORT) << "transport across families";
    x->sel.family = 0;
    x->id.proto = 51;
    EXPECT_EQ(xfrm_init_state(x), -EPROTONOSUPPORT) << "no AH type registered";
    x->id.proto = 50;
    // A basic window holds at most 32 bits, so 40 is refused by the replay set-up that is part of
    // initialisation.
    x->props.replay_window = 40;
    EXPECT_EQ(xfrm_init_state(x), -EINVAL);
    x->props.replay_window = 32;
    EXPECT_EQ(xfrm_init_state(x), 0);
    EXPECT_EQ(x->km.state, XFRM_STATE_VALID);
    EXPECT_EQ(x->inner_mode.family, 2);
    EXPECT_FALSE(x->has_inner_iaf) << "transport has no other-family inner mode";
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
}

TEST_F(XfrmState, payload_mtu_of_esp_states)
{
    xfrm_state *x = esp(a4(10, 12, 0, 1), a4(10, 12, 0, 2), 0x12);
    // Set by hand so that the sums below do not depend on what initialisation computed: 1500 - 24
    // = 1476.
    x->props.header_len = 24;
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1476u) << "without an AEAD: the header only";
    static crypto_alg alg{};
    alg.blocksize = 1;
    // Stands in for an allocated transform. Static storage starts zeroed, and only the tag size
    // and the algorithm are filled in.
    alignas(8) static unsigned char mem[sizeof(aead_transform) + 64];
    auto *aead = reinterpret_cast<aead_transform *>(mem);
    aead->authsize = 16;
    aead->base.alg = &alg;
    x->data = aead;
    // Tunnel: (1500 - 24 - 16) rounded down to 4, less the 2 trailer bytes.
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1458u);
    // 1501 - 24 - 16 is 1461, which rounds down to the same 1460 as before, so the extra byte is
    // lost.
    EXPECT_EQ(xfrm_state_mtu(x, 1501), 1458u);
    alg.blocksize = 16;
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1454u) << "1460 down to 1456";
    x->props.mode = XFRM_MODE_TRANSPORT;
    // In transport mode the 20-byte IPv4 header stays outside the rounding: 1460 - 20 = 1440 is
    // already a multiple of 16, and 1440 + 20 - 2 = 1458.
    EXPECT_EQ(xfrm_state_mtu(x, 1500), 1458u) << "the IPv4 header is not padded: 1440 stays";
    // Unhooked before the release, because the transform is a static buffer and not an allocation
    // the state could free.
    x->data = nullptr;
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
}

TEST_F(XfrmState, a_new_name_space_gets_its_own_databases_and_settings)
{
    // The image sets the per-user limits at start-up.
    init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 64;
    net_namespace *ns = net_namespace_copy(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(ns)) << PTR_ERR(ns);
    xfrm_ns_state *xn = xfrm_ns(ns);
    ASSERT_NE(xn, xfrm_ns(net));
    EXPECT_EQ(xn->sysctl_acq_expires, 30);
    EXPECT_EQ(xn->sysctl_larval_drop, 1);
    EXPECT_EQ(xn->sysctl_aevent_etime, 10u);
    EXPECT_EQ(xn->sysctl_aevent_rseqth, 2u);
    EXPECT_NE(xn->sysctl_hdr, nullptr);
    EXPECT_EQ(xn->state_hmask, 7u);
    EXPECT_EQ(xn->policy_default[1], 2);
    // Changes the initial name space only; the copy has to keep its own value. The default is
    // restored afterwards because other tests count on 30 seconds.
    xfrm_ns(net)->sysctl_acq_expires = 45;
    EXPECT_EQ(xn->sysctl_acq_expires, 30) << "set apart";
    xfrm_ns(net)->sysctl_acq_expires = 30;

    // A state there is not seen here, and goes with the name space.
    xfrm_address d = a4(10, 11, 0, 1), s = a4(10, 11, 0, 2);
    // Built by hand because esp() allocates in the initial name space.
    xfrm_state *x = xfrm_state_alloc(ns);
    x->id.daddr = d;
    x->id.spi = cpu_to_be32(0x1111);
    x->id.proto = 50;
    x->props.saddr = s;
    x->props.family = 2;
    x->props.mode = XFRM_MODE_TUNNEL;
    ASSERT_EQ(xfrm_init_state(x), 0);
    // No extra reference is taken, so the database of the new name space is the only owner of x.
    ASSERT_EQ(xfrm_state_add(x), 0);
    EXPECT_FALSE(present(d, 0x1111));
    xfrm_state *there = xfrm_state_lookup(ns, 0, &d, cpu_to_be32(0x1111), 50, 2);
    EXPECT_EQ(there, x);
    if (there)
        xfrm_state_put(there);
    // Drops the test's reference to the name space. Its cleanup is left to work items, which is
    // why the queue is run, the collector flushed and the queue run again. Neither ns nor x may be
    // used after this.
    put_net(ns);
    seam_workqueue_run();
    xfrm_flush_gc();
    seam_workqueue_run();
}

} // namespace
