// Neighbour tables on fake ticks: a test-only family with a 4-byte key
// whose solicit and error report record what they were given.
#include "path_test.h"
#include "seam/seam_rtnl.h"
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <morvu/jiffies.h>
#include <morvu/workqueue.h>
#include <morvu/err.h>

// Declared by hand for TearDown, which calls it so that frees deferred through RCU are carried out
// before the leak checks of later tests.
void seam_rcu_quiescent();

namespace {

// One solicitation: the tick it was sent at, and whether a queued packet was passed with it.
struct probe_rec {
    u32 at;
    bool with_packet;
};
std::vector<probe_rec> probes;
// Owns the packets handed to the error report. TearDown frees them, so a test may compare the
// pointers but must not free them.
std::vector<skbuff *> reported;

// Notes only whether there was a packet and keeps no pointer, since the packet still belongs to
// the entry's queue.
void t_solicit(neighbour *, skbuff *skb) { probes.push_back({jiffies, skb != nullptr}); }
void t_error_report(neighbour *, skbuff *skb) { reported.push_back(skb); }

constexpr neigh_output_ops t_nops = {
    .family = 97,
    .solicit = t_solicit,
    .error_report = t_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

// The device pointer is mixed into the key, so one key on two devices generally lands on different
// hash values. The random factor comes from the table; memcpy avoids assuming that the key is
// aligned.
u32 t_hash(const void *pkey, const net_device *dev, const u32 *rnd)
{
    u32 k;
    memcpy(&k, pkey, 4);
    return (k ^ (u32)(uintptr_t)dev) * rnd[0];
}

// Picks the starting output path: an entry that already has a valid state sends directly, and
// others go through resolution first.
int t_constructor(neighbour *n)
{
    n->ops = &t_nops;
    n->output = (n->nud_state & NUD_VALID) ? t_nops.connected_output : t_nops.output;
    return 0;
}

// Looks at the first byte in memory, which depends on byte order: 0x0a000001 starts with 1 on a
// little-endian host and with 10 on a big-endian one. Both are below 224, so the test keys count
// as unicast either way.
int t_is_multicast(const void *pkey) { return static_cast<const u8 *>(pkey)[0] >= 224; }

// One table for the whole process. Its entries, settings and statistics carry over between tests,
// so tests compare counters with an earlier reading and TearDown restores the settings.
constinit neigh_table t_tbl{};

void t_table_setup()
{
    t_tbl.family = 97;
    t_tbl.key_len = 4;
    t_tbl.protocol = cpu_to_be16(0x0800);
    t_tbl.hash = t_hash;
    t_tbl.key_eq = neigh_key_eq32;
    t_tbl.constructor = t_constructor;
    t_tbl.is_multicast = t_is_multicast;
    t_tbl.id = "ktest_cache";
    // The order must match the NEIGH_VAR indices, as the block is copied whole. The timing tests
    // rest on these values: three probes, 100 ticks between them, and 500 ticks of delay before a
    // stale entry is probed.
    const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100};
    memcpy(t_tbl.parms.data, defaults, sizeof(defaults));
    t_tbl.gc_interval = 3000;
    t_tbl.gc_thresh1 = 128;
    t_tbl.gc_thresh2 = 512;
    // Entries beyond this number are refused unless a forced collection makes room; gc_thresh1 is
    // the size below which the periodic collector does nothing. Tests lower these to reach the
    // limits with two or three entries.
    t_tbl.gc_thresh3 = 1024;
}

// Runs each test against the shared table with a fresh device and a fixed tick. Timers do not run
// by themselves: a test moves time on by firing an entry's timer or by changing jiffies_64.
class Neigh : public path_env {
protected:
    net_device *dev = nullptr;
    int saved[NEIGH_VAR_DATA_MAX];
    int saved_thresh[3];

    void SetUp() override
    {
        path_env::SetUp();
        static bool registered;
        // The table may be registered once only, so later tests reuse it. Its fields are filled in
        // first because the registration works from them.
        if (!registered) {
            registered = true;
            t_table_setup();
            neigh_table_init(NEIGH_DN_TABLE, &t_tbl);
            // The collector runs when a test calls it, not from the queue.
            cancel_delayed_work_sync(&t_tbl.gc_work);
        }
        // Taken before the test body can change anything, so TearDown can put back whatever a test
        // altered.
        memcpy(saved, t_tbl.parms.data, sizeof(saved));
        saved_thresh[0] = t_tbl.gc_thresh1;
        saved_thresh[1] = t_tbl.gc_thresh2;
        saved_thresh[2] = t_tbl.gc_thresh3;
        dev = make_dev();
        dev->nd_net = &init_net;
        probes.clear();
        reported.clear();
        seam_rtnl_sent_count = 0;
        seam_dst_real_release = true;
        // Time jumps made by one test are not carried into the next. Tests take their own reading
        // of jiffies and check offsets from it.
        jiffies_64 = 100000;
    }

    void TearDown() override
    {
        cancel_delayed_work_sync(&t_tbl.gc_work);
        // A null device means the entries of all devices. This goes before the RCU passes so that
        // what it unlinks is also freed, and before path_env::TearDown, while the device still
        // exists.
        neigh_ifdown(&t_tbl, nullptr);
        for (skbuff *s : reported)
            kfree_skb(s);
        reported.clear();
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
        memcpy(t_tbl.parms.data, saved, sizeof(saved));
        t_tbl.gc_thresh1 = saved_thresh[0];
        t_tbl.gc_thresh2 = saved_thresh[1];
        t_tbl.gc_thresh3 = saved_thresh[2];
        seam_dst_real_release = false;
        path_env::TearDown();
    }

    // Returns the entry with a reference for the caller, so each call needs its own neigh_release,
    // even when the same entry comes back twice.
    neighbour *create(u32 key, net_device *d = nullptr)
    {
        neighbour *n = __neigh_create(&t_tbl, &key, d ? d : dev, true);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_FALSE(IS_ERR(n));
        return n;
    }

    skbuff *packet(unsigned int len = 64)
    {
        skbuff *skb = linear(len, 64);
        skb->dev = dev;
        skb->protocol = cpu_to_be16(0x0800);
        // The data starts at the network header; the link header is put in front on output, so a
        // 40-byte packet leaves with 54 bytes.
        skb_reset_network_header(skb);
        return skb;
    }

    // Expiry as the wheel would run it, at exactly the armed tick.
    static void fire(neighbour *n)
    {
        // A failed ASSERT leaves this helper only, not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(timer_pending(&n->timer));
        // The clock moves first so that the handler sees the expiry tick as the present. The timer
        // is then detached before the call, which leaves the handler free to arm it again.
        jiffies_64 = n->timer.expires;
        ASSERT_TRUE(del_timer(&n->timer));
        n->timer.function(&n->timer);
    }

    static int notified(int type)
    {
        int count = 0;
        // The count may run past the number of stored messages, so the loop is bounded by the
        // log's size as well.
        for (int i = 0; i < seam_rtnl_sent_count && i < SEAM_RTNL_LOG; i++) {
            const auto *h = reinterpret_cast<const nlmsg_header *>(seam_rtnl_log[i].bytes);
            count += h->nlmsg_type == type;
        }
        return count;
    }
};

TEST_F(Neigh, unresolved_entry_probes_at_0_1_2_seconds_and_fails_at_3_reporting_its_queue)
{
    neighbour *n = create(0x0a000001);
    const u32 t0 = jiffies;
    skbuff *a = packet(), *b = packet();
    // The first packet starts resolution and sends a probe at once; the second only joins the
    // queue.
    EXPECT_EQ(neigh_output(n, a), 0);
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    EXPECT_EQ(neigh_output(n, b), 0);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);
    // The expiries fall at t0 + 100, t0 + 200 and t0 + 300. The first two send the second and
    // third probe; the last finds all three used up and fails the entry.
    fire(n);
    fire(n);
    fire(n);
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].at, t0);
    EXPECT_EQ(probes[1].at, t0 + 100);
    EXPECT_EQ(probes[2].at, t0 + 200);
    EXPECT_TRUE(probes[0].with_packet) << "the newest queued packet goes along";
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_EQ((u32)jiffies, t0 + 300);
    EXPECT_FALSE(timer_pending(&n->timer));
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0], a) << "oldest first";
    EXPECT_EQ(reported[1], b);
    EXPECT_EQ(n->arp_queue_len_bytes, 0u);
    EXPECT_GE(notified(RTM_NEWNEIGH), 1);
    EXPECT_EQ(t_tbl.stats->res_failed >= 1, true);
    neigh_release(n);
}

TEST_F(Neigh, no_multicast_or_application_probes_fails_at_once_and_drops)
{
    // Changes the table's default set, which the entries here use because their device has no set
    // of its own. With both counts at zero there is no probe to wait for.
    NEIGH_VAR(&t_tbl.parms, MCAST_PROBES) = 0;
    NEIGH_VAR(&t_tbl.parms, APP_PROBES) = 0;
    neighbour *n = create(0x0a000002);
    // Read after the entry exists, so the comparison covers the packet alone.
    const long before = seam_live_objects();
    EXPECT_EQ(neigh_output(n, packet()), 0);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    EXPECT_TRUE(probes.empty());
    EXPECT_FALSE(timer_pending(&n->timer));
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
    EXPECT_EQ(seam_live_objects(), before) << "the packet was freed";
    neigh_release(n);
}

TEST_F(Neigh, queue_keeps_its_byte_bound_but_takes_one_oversized_packet)
{
    neighbour *n = create(0x0a000003);
    skbuff *big = packet(1400);
    // One byte less than the packet is charged, so even the first packet is over the bound.
    // Dropping stops once the queue is empty, and the packet is then queued all the same.
    NEIGH_VAR(n->parms, QUEUE_LEN_BYTES) = (int)big->charged_size - 1;
    EXPECT_EQ(neigh_output(n, big), 0);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u) << "the drop loop stops on an empty queue";
    // Read after the first packet, so the one discard expected below is the older packet pushed
    // out by the newer.
    const unsigned long discards = t_tbl.stats->unres_discards;
    skbuff *next = packet(1400);
    EXPECT_EQ(neigh_output(n, next), 0);
    EXPECT_EQ(skb_queue_len(&n->arp_queue), 1u);
    EXPECT_EQ(skb_peek(&n->arp_queue), next) << "the oldest went";
    EXPECT_EQ(t_tbl.stats->unres_discards, discards + 1);
    neigh_release(n);
}

TEST_F(Neigh, confirmation_sends_the_queue_with_the_learned_address)
{
    neighbour *n = create(0x0a000004);
    EXPECT_EQ(neigh_output(n, packet(40)), 0);
    const u8 mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    EXPECT_EQ(neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);
    // A confirmed entry switches to the direct output path, so later packets skip resolution.
    EXPECT_EQ(n->output, t_nops.connected_output);
    net_tx_softirq(nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(memcmp(sent[0]->data, mac, 6), 0) << "destination from the entry";
    // A 14-byte Ethernet header in front of the 40 bytes that were queued.
    EXPECT_EQ(sent[0]->len, 14u + 40u);
    EXPECT_TRUE(timer_pending(&n->timer)) << "reachable is timed";
    neigh_release(n);
}

TEST_F(Neigh, updates_respect_override_weak_override_and_admin)
{
    const u8 mac1[6] = {2, 1, 1, 1, 1, 1}, mac2[6] = {2, 2, 2, 2, 2, 2};
    neighbour *n = create(0x0a000005);
    // Starts from a confirmed mac1; each step below depends on the state the one before it left.
    ASSERT_EQ(neigh_update(n, mac1, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);

    // Same address offered as stale without admin: stays reachable.
    EXPECT_EQ(neigh_update(n, mac1, NUD_STALE, 0, 0), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);

    // A different address without override: nothing changes.
    EXPECT_EQ(neigh_update(n, mac2, NUD_REACHABLE, 0, 0), 0);
    EXPECT_EQ(memcmp(n->ha, mac1, 6), 0);
    EXPECT_EQ(n->nud_state, NUD_REACHABLE);

    // With weak override: old address kept, entry goes stale.
    EXPECT_EQ(neigh_update(n, mac2, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0), 0);
    EXPECT_EQ(memcmp(n->ha, mac1, 6), 0);
    EXPECT_EQ(n->nud_state, NUD_STALE);

    // Permanent entries only move for administrative updates.
    ASSERT_EQ(neigh_update(n, mac1, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    EXPECT_EQ(neigh_update(n, mac2, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), -EPERM);
    EXPECT_EQ(n->nud_state, NUD_PERMANENT);
    EXPECT_EQ(memcmp(n->ha, mac1, 6), 0);

    // No address for an entry that has none valid.
    neighbour *m = create(0x0a000006);
    netlink_ack_info ack{};
    EXPECT_EQ(__neigh_update(m, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0, &ack), -EINVAL);
    EXPECT_STREQ(ack.msg, "No link layer address given");
    // Refused, it keeps its externally-learned mark too.
    m->flags |= NTF_EXT_LEARNED;
    EXPECT_EQ(__neigh_update(m, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN, 0, &ack), -EINVAL);
    EXPECT_EQ(m->flags & NTF_EXT_LEARNED, NTF_EXT_LEARNED);
    neigh_release(m);
    neigh_release(n);
}

TEST_F(Neigh, stale_entry_in_use_goes_delay_then_probe_then_fails)
{
    const u8 mac[6] = {2, 3, 3, 3, 3, 3};
    neighbour *n = create(0x0a000007);
    // The admin flag lets the entry be put into the stale state directly, with a usable address
    // but no recent confirmation.
    ASSERT_EQ(neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    const u32 t0 = jiffies;
    EXPECT_EQ(neigh_output(n, packet()), 0); // sent on the stale address
    EXPECT_EQ(n->nud_state, NUD_DELAY);
    EXPECT_EQ(n->timer.expires, t0 + 500);
    // The delay ends at t0 + 500 with the first probe. Further probes follow at 600 and 700, and
    // the expiry at 800 finds three sent and fails the entry.
    fire(n);
    EXPECT_EQ(n->nud_state, NUD_PROBE);
    fire(n);
    fire(n);
    fire(n);
    EXPECT_EQ(n->nud_state, NUD_FAILED);
    ASSERT_EQ(probes.size(), 3u);
    EXPECT_EQ(probes[0].at, t0 + 500);
    EXPECT_EQ(probes[2].at, t0 + 700);
    EXPECT_EQ((u32)jiffies, t0 + 800);
    neigh_release(n);
}

TEST_F(Neigh, timer_never_rearms_sooner_than_one_tick)
{
    // A zero interval would arm the timer for the current tick. The next tick is the floor, both
    // on the first arming and when the handler arms it again.
    NEIGH_VAR(&t_tbl.parms, RETRANS_TIME) = 0;
    neighbour *n = create(0x0a000008);
    EXPECT_EQ(neigh_output(n, packet()), 0);
    EXPECT_EQ(n->timer.expires, (u32)jiffies + 1);
    fire(n);
    EXPECT_EQ(n->timer.expires, (u32)jiffies + 1);
    neigh_release(n);
}

TEST_F(Neigh, failed_entry_probed_once_resolves_from_its_maximum)
{
    // With no probes allowed, the first packet fails the entry at once, which gives the state that
    // the call below starts from.
    NEIGH_VAR(&t_tbl.parms, MCAST_PROBES) = 0;
    NEIGH_VAR(&t_tbl.parms, APP_PROBES) = 0;
    neighbour *n = create(0x0a000009);
    EXPECT_EQ(neigh_output(n, packet()), 0);
    ASSERT_EQ(n->nud_state, NUD_FAILED);
    // Raised again before the call, so the entry's maximum is no longer zero when its probe count
    // is set to that maximum.
    NEIGH_VAR(&t_tbl.parms, MCAST_PROBES) = 3;
    // The function expects the caller to hold the entry's lock, taken with bottom halves off
    // because timer and receive paths use the same lock.
    local_bh_disable();
    spin_lock(&n->lock);
    __neigh_set_probe_once(n);
    spin_unlock(&n->lock);
    local_bh_enable();
    EXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    EXPECT_EQ(n->timer.expires, (u32)jiffies + 100);
    // The call sent nothing itself and left the count at its maximum, so the single wait of 100
    // ticks ends in failure with no solicitation.
    fire(n);
    EXPECT_EQ(n->nud_state, NUD_FAILED) << "already at its maximum";
    EXPECT_TRUE(probes.empty());
    neigh_release(n);
}

TEST_F(Neigh, two_creations_of_one_key_leave_one_entry)
{
    neighbour *a = create(0x0a00000a);
    const int entries = atomic_read(&t_tbl.entries);
    const int gc = atomic_read(&t_tbl.gc_entries);
    // The second creation finds the key in the table, discards its own new entry and returns the
    // first one with another reference.
    neighbour *b = create(0x0a00000a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(atomic_read(&t_tbl.entries), entries);
    EXPECT_EQ(atomic_read(&t_tbl.gc_entries), gc) << "the loser leaves no collectable count";
    u32 key = 0x0a00000a;
    neighbour *c = neigh_lookup(&t_tbl, &key, dev);
    EXPECT_EQ(c, a);
    // Three references were taken on one entry, by two creations and a lookup, so three releases
    // follow.
    neigh_release(c);
    neigh_release(b);
    neigh_release(a);
}

TEST_F(Neigh, held_entry_on_device_down_keeps_discarding_output)
{
    const u8 mac[6] = {2, 4, 4, 4, 4, 4};
    neighbour *held = create(0x0a00000b);
    ASSERT_EQ(neigh_update(held, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
    // A second entry, still unresolved with a packet queued and a timer armed, shows the other
    // branch of the same shutdown.
    neighbour *pending = create(0x0a00000c);
    EXPECT_EQ(neigh_output(pending, packet()), 0);
    // Both entries leave the table, but the test's references keep their memory. The one with a
    // valid address becomes NOARP and the unresolved one NONE, with its queue emptied and its
    // timer stopped.
    neigh_ifdown(&t_tbl, dev);
    EXPECT_TRUE(held->dead);
    EXPECT_EQ(held->nud_state, NUD_NOARP);
    EXPECT_EQ(pending->nud_state, NUD_NONE);
    EXPECT_EQ(skb_queue_len(&pending->arp_queue), 0u);
    EXPECT_FALSE(timer_pending(&pending->timer));
    // Whoever still holds the entry may go on sending through it; the packet is dropped with an
    // error and never reaches the device.
    EXPECT_EQ(neigh_output(held, packet()), -ENETDOWN);
    u32 key = 0x0a00000b;
    EXPECT_EQ(neigh_lookup(&t_tbl, &key, dev), nullptr);
    EXPECT_GE(notified(RTM_DELNEIGH), 2);
    neigh_release(pending);
    neigh_release(held);
}

TEST_F(Neigh, carrier_down_keeps_permanent_entries_and_ifdown_removes_them)
{
    const u8 mac[6] = {2, 5, 5, 5, 5, 5};
    neighbour *perm = create(0x0a00000d);
    ASSERT_EQ(neigh_update(perm, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    neighbour *plain = create(0x0a00000e);
    ASSERT_EQ(neigh_update(plain, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    // Both references are given up first, so only the table keeps the entries while the carrier
    // goes down.
    neigh_release(perm);
    neigh_release(plain);
    neigh_carrier_down(&t_tbl, dev);
    u32 k1 = 0x0a00000d, k2 = 0x0a00000e;
    neighbour *still = neigh_lookup(&t_tbl, &k1, dev);
    EXPECT_NE(still, nullptr);
    EXPECT_EQ(neigh_lookup(&t_tbl, &k2, dev), nullptr);
    if (still)
        neigh_release(still);
    neigh_ifdown(&t_tbl, dev);
    EXPECT_EQ(neigh_lookup(&t_tbl, &k1, dev), nullptr);
}

TEST_F(Neigh, periodic_collection_spares_small_tables_and_takes_stale_entries_of_big_ones)
{
    const u8 mac[6] = {2, 6, 6, 6, 6, 6};
    neighbour *n = create(0x0a00000f);
    ASSERT_EQ(neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0), 0);
    // The collector leaves entries that someone else holds, so the test's reference must go before
    // either run.
    neigh_release(n);
    jiffies_64 += 100000; // far past gc_stale_time
    u32 key = 0x0a00000f;
    // Calls the work function directly, since the queued work was cancelled at registration.
    t_tbl.gc_work.work.func(&t_tbl.gc_work.work);
    neighbour *kept = neigh_lookup(&t_tbl, &key, dev);
    EXPECT_NE(kept, nullptr) << "below gc_thresh1 nothing goes";
    neigh_release(kept);
    // The table holds one entry. One is not below a threshold of 1, so this run does look for
    // stale entries.
    t_tbl.gc_thresh1 = 1;
    t_tbl.gc_work.work.func(&t_tbl.gc_work.work);
    EXPECT_EQ(neigh_lookup(&t_tbl, &key, dev), nullptr);
}

TEST_F(Neigh, full_table_with_nothing_collectable_refuses_with_one_message)
{
    // Entry a finds 0 in the table and b finds 1, both under the limit of 2. The third finds 2,
    // and a forced collection cannot free either because both are held.
    t_tbl.gc_thresh2 = 1;
    t_tbl.gc_thresh3 = 2;
    neighbour *a = create(0x0a000010);
    neighbour *b = create(0x0a000011); // both held: nothing collectable
    seam_log_clear();
    // The message is rate limited, so the limiter is reset; otherwise messages from earlier tests
    // could suppress this one.
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    const unsigned long fulls = t_tbl.stats->table_fulls;
    u32 key = 0x0a000012;
    neighbour *c = __neigh_create(&t_tbl, &key, dev, true);
    EXPECT_EQ(c, ERR_PTR<neighbour>(-ENOBUFS));
    EXPECT_NE(strstr(seam_log(), "neighbour: ktest_cache: neighbor table overflow!"), nullptr);
    // Searches again from one character past the first match, so a second message would be found.
    EXPECT_EQ(strstr(strstr(seam_log(), "overflow") + 1, "overflow"), nullptr) << "one message";
    EXPECT_EQ(t_tbl.stats->table_fulls, fulls + 1);
    // The refused creation had counted itself before giving up, and has to take that back.
    EXPECT_EQ(atomic_read(&t_tbl.gc_entries), 2);
    neigh_release(a);
    neigh_release(b);
}

TEST_F(Neigh, forced_collection_frees_failed_entries_to_make_room)
{
    t_tbl.gc_thresh2 = 1;
    t_tbl.gc_thresh3 = 2;
    // Makes the first packet fail the entry immediately; a failed entry that nobody holds is what
    // a forced collection may take.
    NEIGH_VAR(&t_tbl.parms, MCAST_PROBES) = 0;
    neighbour *a = create(0x0a000013);
    EXPECT_EQ(neigh_output(a, packet()), 0);
    ASSERT_EQ(a->nud_state, NUD_FAILED);
    neigh_release(a);
    neighbour *b = create(0x0a000014);
    // The third creation against a limit of 2 succeeds only because the failed entry has been
    // removed by then.
    neighbour *c = create(0x0a000015);
    EXPECT_NE(c, nullptr);
    u32 key = 0x0a000013;
    EXPECT_EQ(neigh_lookup(&t_tbl, &key, dev), nullptr) << "the failed one made room";
    neigh_release(b);
    neigh_release(c);
}

TEST_F(Neigh, table_grows_and_keeps_every_entry)
{
    std::vector<neighbour *> held;
    for (u32 i = 0; i < 40; i++)
        held.push_back(create(0x0b000000 + i));
    // A shift of 5 means at least 32 buckets. The lookups that follow show that entries added
    // before a growth were carried over to the larger table.
    EXPECT_GE(t_tbl.nht->hash_shift, 5u);
    for (u32 i = 0; i < 40; i++) {
        u32 key = 0x0b000000 + i;
        neighbour *n = neigh_lookup(&t_tbl, &key, dev);
        EXPECT_EQ(n, held[i]);
        if (n)
            neigh_release(n);
    }
    for (neighbour *n : held)
        neigh_release(n);
}

TEST_F(Neigh, proxy_entries_match_any_device_only_when_made_without_one)
{
    net_device *other = make_dev(1, 2);
    other->nd_net = &init_net;
    u32 any = 0x0c000001, one = 0x0c000002;
    // The last argument of 1 in the calls below asks for creation, which is done with the RTNL
    // lock held. The later __pneigh_lookup calls only search.
    rtnl_lock();
    ASSERT_NE(pneigh_lookup(&t_tbl, &init_net, &any, nullptr, 1), nullptr);
    ASSERT_NE(pneigh_lookup(&t_tbl, &init_net, &one, dev, 1), nullptr);
    rtnl_unlock();
    EXPECT_NE(__pneigh_lookup(&t_tbl, &init_net, &any, other), nullptr);
    // An entry made with a device answers for that device alone, whereas the one made with null
    // also matched a device it was never told about.
    EXPECT_NE(__pneigh_lookup(&t_tbl, &init_net, &one, dev), nullptr);
    EXPECT_EQ(__pneigh_lookup(&t_tbl, &init_net, &one, other), nullptr);
    EXPECT_EQ(pneigh_delete(&t_tbl, &init_net, &one, nullptr), -ENOENT) << "the exact device is needed";
    EXPECT_EQ(pneigh_delete(&t_tbl, &init_net, &one, dev), 0);
    EXPECT_EQ(pneigh_delete(&t_tbl, &init_net, &any, nullptr), 0);
}

std::vector<skbuff *> redone;
// Takes over the packets leaving the proxy queue; the test frees them afterwards so that its live
// object count can balance.
void t_redo(skbuff *skb) { redone.push_back(skb); }

TEST_F(Neigh, proxy_queue_drops_beyond_its_length_and_runs_at_the_next_tick_without_delay)
{
    redone.clear();
    t_tbl.proxy_redo = t_redo;
    // A private copy, so the changed queue length and delay do not reach the table's own settings.
    neigh_parms p = t_tbl.parms;
    NEIGH_VAR(&p, PROXY_QLEN) = 1;
    NEIGH_VAR(&p, PROXY_DELAY) = 0;
    const long before = seam_live_objects();
    pneigh_enqueue(&t_tbl, &p, packet());
    pneigh_enqueue(&t_tbl, &p, packet());
    // The check is for more than the limit of 1: the first packet finds 0 queued, the second 1,
    // and both are taken; the third finds 2 and is freed.
    pneigh_enqueue(&t_tbl, &p, packet()); // more than proxy_qlen already queued
    EXPECT_EQ(skb_queue_len(&t_tbl.proxy_queue), 2u);
    ASSERT_TRUE(timer_pending(&t_tbl.proxy_timer));
    EXPECT_EQ(t_tbl.proxy_timer.expires, (u32)jiffies);
    // The timer was armed for the tick now past. It is detached before its handler is called, as
    // in fire, so a new arming by the handler would be noticed below.
    jiffies_64 += 1;
    ASSERT_TRUE(del_timer(&t_tbl.proxy_timer));
    t_tbl.proxy_timer.function(&t_tbl.proxy_timer);
    EXPECT_EQ(redone.size(), 2u);
    EXPECT_EQ(skb_queue_len(&t_tbl.proxy_queue), 0u);
    EXPECT_FALSE(timer_pending(&t_tbl.proxy_timer));
    for (skbuff *s : redone)
        kfree_skb(s);
    EXPECT_EQ(seam_live_objects(), before);
    t_tbl.proxy_redo = nullptr;
}

TEST_F(Neigh, entry_message_carries_key_address_probes_and_cache_times)
{
    const u8 mac[6] = {2, 7, 7, 7, 7, 7};
    neighbour *n = create(0x0a000016);
    // The last argument is the requester's port id, which must come back in the header of the
    // notification.
    ASSERT_EQ(neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 55), 0);
    ASSERT_GE(seam_rtnl_sent_count, 1);
    // The update's own notification is the latest one logged, so the last entry is the one to
    // read.
    const seam_rtnl_sent &m = seam_rtnl_log[seam_rtnl_sent_count - 1];
    EXPECT_EQ(m.group, 3u);
    const auto *h = reinterpret_cast<const nlmsg_header *>(m.bytes);
    EXPECT_EQ(h->nlmsg_type, RTM_NEWNEIGH);
    EXPECT_EQ(h->nlmsg_pid, 55u);
    // The body is read by byte offset: family at 0, state at 8 and attributes from 12, the layout
    // that ndmsg_wire spells out further down.
    const u8 *ndm = m.bytes + NLMSG_HDRLEN;
    EXPECT_EQ(ndm[0], 97);
    u16 state;
    memcpy(&state, ndm + 8, 2);
    EXPECT_EQ(state, NUD_REACHABLE);
    const auto *attrs = reinterpret_cast<const netlink_attribute *>(ndm + 12);
    // What is left for attributes once the netlink header and the 12-byte body are taken off the
    // total length.
    const int len = (int)h->nlmsg_len - NLMSG_HDRLEN - 12;
    const netlink_attribute *dst_a = nla_find(attrs, len, 1), *ll = nla_find(attrs, len, 2);
    ASSERT_NE(dst_a, nullptr);
    ASSERT_NE(ll, nullptr);
    EXPECT_EQ(nla_len(dst_a), 4);
    EXPECT_EQ(memcmp(nla_data(ll), mac, 6), 0);
    ASSERT_NE(nla_find(attrs, len, 3), nullptr);
    // Attribute 3 holds the cache times, four 32-bit values and so 16 bytes.
    EXPECT_EQ(nla_len(nla_find(attrs, len, 3)), 16);
    EXPECT_NE(nla_find(attrs, len, 4), nullptr);
    EXPECT_EQ(nla_find(attrs, len, 12), nullptr) << "no protocol recorded";
    neigh_release(n);
}

TEST_F(Neigh, parameter_sets_copy_the_default_and_release_leaves_it_alone)
{
    neigh_parms *p = neigh_parms_alloc(dev, &t_tbl);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p->data, t_tbl.parms.data, sizeof(p->data)), 0);
    EXPECT_EQ(p->dev, dev);
    // The values are copied, but none is marked as set for this device yet.
    EXPECT_EQ(p->data_state, 0u);
    EXPECT_EQ(t_tbl.parms.list.next, &p->list) << "linked after the default";
    // Releasing the table's built-in set must do nothing, since it is part of the table and was
    // never allocated.
    neigh_parms_release(&t_tbl, &t_tbl.parms);
    EXPECT_FALSE(t_tbl.parms.dead);
    EXPECT_EQ(t_tbl.parms_list.next, &t_tbl.parms.list);
    neigh_parms_release(&t_tbl, p);
    // With p unlinked, the default set is alone again and its next pointer leads back to the list
    // head.
    EXPECT_EQ(t_tbl.parms.list.next, &t_tbl.parms_list);
}

// Neighbour requests as "ip neigh" sends them, through the handlers the
// netlink start-up registers.
class NeighNl : public Neigh {
protected:
    sock ksk{};
    netlink_ack_info ack{};
    void SetUp() override
    {
        Neigh::SetUp();
        // Other suites clear family 0's handlers when they finish.
        if (!seam_rtnl_doit(0, RTM_NEWNEIGH))
            neigh_netlink_init();
        // The handlers find the network namespace through the requesting socket, so this bare one
        // needs it set.
        ksk.sk_net = &init_net;
    }
    // The fixed part of a neighbour message, 12 bytes: 1 + 1 + 2 + 4 put the state at byte 8, and
    // the flags follow at byte 10.
    struct ndmsg_wire {
        u8 family, pad1;
        u16 pad2;
        s32 ifindex;
        u16 state;
        u8 flags, type;
    };
    // Builds one request, calls the registered handler directly and returns its error. A null dst
    // or lladdr leaves that attribute out, which is how the tests make incomplete requests.
    int run(int type, u16 nlflags, u8 family, int ifindex, u16 state, u8 flags, const u32 *dst,
            const u8 *lladdr = nullptr)
    {
        skbuff *skb = alloc_skb(512, GFP_KERNEL);
        skb->sk = &ksk;
        netlink_cb(skb)->sk = &ksk;
        // The sender's port id, which a unicast reply is addressed to.
        netlink_cb(skb)->portid = 77;
        nlmsg_header *h = nlmsg_put(skb, 77, 3, type, sizeof(ndmsg_wire), NLM_F_REQUEST | nlflags);
        auto *ndm = static_cast<ndmsg_wire *>(nlmsg_data(h));
        *ndm = {family, 0, 0, ifindex, state, flags, 0};
        if (dst) {
            EXPECT_EQ(nla_put(skb, 1, 4, dst), 0);
        }
        if (lladdr) {
            EXPECT_EQ(nla_put(skb, 2, 6, lladdr), 0);
        }
        nlmsg_end(skb, h);
        // Cleared just before the call, so the message and the log a test looks at come from this
        // request alone.
        ack = {};
        seam_rtnl_sent_count = 0;
        rtnl_lock();
        // The handlers are registered under family 0 for all tables; the family inside the message
        // selects the table. They expect the RTNL lock to be held, as it would be on the normal
        // receive path.
        const int err = seam_rtnl_doit(0, type)(skb, h, &ack);
        rtnl_unlock();
        kfree_skb(skb);
        return err;
    }
    // Drops its reference before returning, so the result says whether the entry exists but must
    // not be used to reach into it.
    neighbour *find(u32 key)
    {
        neighbour *n = neigh_lookup(&t_tbl, &key, dev);
        if (n)
            neigh_release(n);
        return n;
    }
};

// The test device is not registered, so requests name no device (index 0).
TEST_F(NeighNl, refused_new_neighbour_requests_say_why_and_create_nothing)
{
    ASSERT_NE(seam_rtnl_doit(0, RTM_NEWNEIGH), nullptr);
    EXPECT_EQ(run(RTM_NEWNEIGH, NLM_F_CREATE, 97, 0, NUD_PERMANENT, 0, nullptr), -EINVAL);
    EXPECT_STREQ(ack.msg, "Network address not specified");
    const u32 key = 0x0d000001;
    // No table is registered for family 55, so the request gets past the address check and stops
    // at the table lookup.
    EXPECT_EQ(run(RTM_NEWNEIGH, NLM_F_CREATE, 55, 0, NUD_REACHABLE, 0, &key), -EAFNOSUPPORT);
    EXPECT_EQ(run(RTM_NEWNEIGH, NLM_F_CREATE, 97, 0, NUD_REACHABLE, 0, &key), -EINVAL);
    EXPECT_STREQ(ack.msg, "Device not specified");
    // A nonzero index is looked up before anything is created, and this one belongs to no device.
    EXPECT_EQ(run(RTM_NEWNEIGH, NLM_F_CREATE, 97, 4242, NUD_REACHABLE, 0, &key), -ENODEV);
    EXPECT_EQ(find(key), nullptr) << "refused requests create nothing";
    EXPECT_EQ(run(RTM_DELNEIGH, 0, 97, 0, 0, 0, nullptr), -EINVAL);
    EXPECT_STREQ(ack.msg, "Network address not specified");
}

TEST_F(NeighNl, proxy_entry_without_device_answers_a_get_and_needs_its_exact_device_to_go)
{
    const u32 key = 0x0d000003;
    // The proxy flag makes index 0 acceptable; without it the same request is refused for naming
    // no device.
    ASSERT_EQ(run(RTM_NEWNEIGH, NLM_F_CREATE, 97, 0, 0, NTF_PROXY, &key), 0);
    EXPECT_NE(__pneigh_lookup(&t_tbl, &init_net, &key, dev), nullptr) << "matches any device";
    EXPECT_EQ(run(RTM_GETNEIGH, 0, 97, 0, 0, NTF_PROXY, &key), 0);
    ASSERT_EQ(seam_rtnl_sent_count, 1);
    EXPECT_EQ(seam_rtnl_log[0].kind, 1) << "unicast to the sender";
    const u8 *ndm = seam_rtnl_log[0].bytes + NLMSG_HDRLEN;
    // Byte 10 is the flags field, so the reply is marked as a proxy entry.
    EXPECT_EQ(ndm[10], NTF_PROXY);
    // Without the proxy flag this asks for an ordinary entry, which cannot be looked up without a
    // device.
    EXPECT_EQ(run(RTM_GETNEIGH, 0, 97, 0, 0, 0, &key), -EINVAL);
    EXPECT_STREQ(ack.msg, "No device specified");
    // A get request may not carry a state. The header is checked first, so this message appears
    // and not the one about the device.
    EXPECT_EQ(run(RTM_GETNEIGH, 0, 97, 0, NUD_REACHABLE, 0, &key), -EINVAL);
    EXPECT_STREQ(ack.msg, "Invalid values in header for neighbor get request");
    // Index 0 stands for no device, which is exactly how the entry was made, so this deletion
    // matches it and the next get finds nothing.
    EXPECT_EQ(run(RTM_DELNEIGH, 0, 97, 0, 0, NTF_PROXY, &key), 0);
    EXPECT_EQ(run(RTM_GETNEIGH, 0, 97, 0, 0, NTF_PROXY, &key), -ENOENT);
    EXPECT_STREQ(ack.msg, "Proxy neighbour entry not found");
}

} // namespace
