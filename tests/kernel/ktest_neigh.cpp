// Neighbour resolution on the machine, before any protocol family owns a
// table: a test-only table with a 4-byte key whose solicit sends a frame
// across the ktnet pair. The far end answers when asked to, and the answer
// confirms the entry; without answers the entry fails after its probes.
#include <morvu/ktest.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <morvu/slab.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/jiffies.h>
#include <morvu/string.h>
#include <morvu/printk.h>
#include <morvu/timer.h>
#include <morvu/err.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_threads.h"

namespace {

constexpr u16 SOLICIT_PROTO = 0x88B6; // local experimental types
constexpr u16 DATA_PROTO = 0x88B7;
constexpr u16 ANSWER_PROTO = 0x88B8;

net_device *near_end, *far_end;
bool far_answers;
int solicits_sent, solicits_seen, data_seen, reports;
// Per solicit: the kernel's clock when it went out and the expiry the
// entry's timer then held; and the clock when the failure was reported.
u32 solicit_ticks[8], solicit_next[8], report_tick;
u8 data_dest[ETH_ALEN];

constinit neigh_table kt_tbl{};

void kt_send(net_device *from, const u8 *to, u16 proto, const void *payload, unsigned int len)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + len, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 64 + ETH_HLEN);
    memcpy(skb_put(skb, len), payload, len);
    skb_reset_network_header(skb);
    skb->dev = from;
    skb->protocol = cpu_to_be16(proto);
    if (eth_header(skb, from, proto, to, nullptr, len) < 0) {
        kfree_skb(skb);
        return;
    }
    (void)dev_queue_xmit(skb);
}

void kt_solicit(neighbour *n, skbuff *)
{
    if (solicits_sent < 8) {
        solicit_ticks[solicits_sent] = jiffies;
        solicit_next[solicits_sent] = n->timer.expires;
    }
    solicits_sent++;
    kt_send(n->dev, n->dev->broadcast, SOLICIT_PROTO, n->primary_key, 4);
}

void kt_error_report(neighbour *, skbuff *skb)
{
    reports++;
    report_tick = jiffies;
    kfree_skb(skb);
}

constexpr neigh_output_ops kt_nops = {
    .family = 96,
    .solicit = kt_solicit,
    .error_report = kt_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

u32 kt_hash(const void *pkey, const net_device *dev, const u32 *rnd)
{
    u32 k;
    memcpy(&k, pkey, 4);
    return (k ^ (u32)(unsigned long)dev) * rnd[0];
}

int kt_constructor(neighbour *n)
{
    n->ops = &kt_nops;
    n->output = kt_nops.output;
    return 0;
}

// Far end: a solicit is answered (when asked) with the far address.
int kt_far_rx(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    if (skb->protocol == cpu_to_be16(SOLICIT_PROTO)) {
        solicits_seen++;
        if (far_answers && skb->len >= 4)
            kt_send(dev, eth_hdr(skb)->h_source, ANSWER_PROTO, skb->data, 4);
    } else {
        data_seen++;
        memcpy(data_dest, eth_hdr(skb)->h_dest, ETH_ALEN);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Near end: an answer confirms the entry it names.
int kt_near_rx(skbuff *skb, net_device *dev, ptype_handler *, net_device *)
{
    if (skb->len >= 4) {
        neighbour *n = neigh_lookup(&kt_tbl, skb->data, dev);
        if (n) {
            (void)neigh_update(n, eth_hdr(skb)->h_source, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0);
            neigh_release(n);
        }
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

constinit ptype_handler far_solicit{}, far_data{}, near_answer{};

bool kt_setup()
{
    static bool table_ready;
    if (!table_ready) {
        table_ready = true;
        kt_tbl.family = 96;
        kt_tbl.key_len = 4;
        kt_tbl.protocol = cpu_to_be16(DATA_PROTO);
        kt_tbl.hash = kt_hash;
        kt_tbl.key_eq = neigh_key_eq32;
        kt_tbl.constructor = kt_constructor;
        kt_tbl.id = "ktest_cache";
        const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 100, 3000, 500, 6000, 180224, 64, 100, 80, 100};
        memcpy(kt_tbl.parms.data, defaults, sizeof(defaults));
        kt_tbl.gc_interval = 3000;
        kt_tbl.gc_thresh1 = 128;
        kt_tbl.gc_thresh2 = 512;
        kt_tbl.gc_thresh3 = 1024;
        neigh_table_init(NEIGH_DN_TABLE, &kt_tbl);
    }
    if (!ktnet_pair(&near_end, &far_end))
        return false;
    // The pair has the Ethernet shape but no header operations of its own.
    near_end->header_ops = &eth_header_ops;
    rtnl_lock();
    const int e1 = dev_open(near_end, nullptr), e2 = dev_open(far_end, nullptr);
    rtnl_unlock();
    far_solicit = {};
    far_solicit.type = cpu_to_be16(SOLICIT_PROTO);
    far_solicit.dev = far_end;
    far_solicit.func = kt_far_rx;
    far_data = far_solicit;
    far_data.type = cpu_to_be16(DATA_PROTO);
    near_answer = {};
    near_answer.type = cpu_to_be16(ANSWER_PROTO);
    near_answer.dev = near_end;
    near_answer.func = kt_near_rx;
    dev_add_pack(&far_solicit);
    dev_add_pack(&far_data);
    dev_add_pack(&near_answer);
    solicits_sent = solicits_seen = data_seen = reports = 0;
    memset(data_dest, 0, sizeof(data_dest));
    return !e1 && !e2;
}

void kt_teardown()
{
    dev_remove_pack(&far_solicit);
    dev_remove_pack(&far_data);
    dev_remove_pack(&near_answer);
    neigh_ifdown(&kt_tbl, near_end);
    ktnet_unregister(near_end);
    ktnet_unregister(far_end);
}

skbuff *kt_data(unsigned int len)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64 + ETH_HLEN);
    memset(skb_put(skb, len), 0x3c, len);
    skb_reset_network_header(skb);
    skb->dev = near_end;
    skb->protocol = cpu_to_be16(DATA_PROTO);
    return skb;
}

// Waits in short sleeps until cond holds or ms pass.
template <typename F>
bool kt_wait(unsigned int ms, F cond)
{
    for (unsigned int i = 0; i < ms / 10; i++) {
        if (cond())
            return true;
        msleep(10);
    }
    return cond();
}

} // namespace

KTEST(neigh, answered_solicit_confirms_the_entry_and_releases_the_queue)
{
    KT_ASSERT(kt_setup());
    far_answers = true;
    u32 key = 0x0a010203;
    neighbour *n = __neigh_create(&kt_tbl, &key, near_end, true);
    KT_ASSERT(!IS_ERR(n));
    skbuff *skb = kt_data(40);
    KT_ASSERT(skb);
    KT_EXPECT_EQ(neigh_output(n, skb), 0);
    KT_EXPECT(kt_wait(500, [] { return data_seen == 1; }));
    KT_EXPECT_EQ(solicits_seen, 1);
    KT_EXPECT_EQ((int)n->nud_state, (int)NUD_REACHABLE);
    KT_EXPECT(!memcmp(data_dest, far_end->dev_addr, ETH_ALEN));
    KT_EXPECT(!memcmp(n->ha, far_end->dev_addr, ETH_ALEN));
    // Connected now: the next packet goes straight out.
    KT_EXPECT_EQ(neigh_output(n, kt_data(40)), 0);
    KT_EXPECT(kt_wait(200, [] { return data_seen == 2; }));
    KT_EXPECT_EQ(solicits_seen, 1);
    neigh_release(n);
    kt_teardown();
}

KTEST(neigh, unanswered_entry_probes_three_times_a_second_apart_and_fails)
{
    KT_ASSERT(kt_setup());
    far_answers = false;
    u32 key = 0x0a010204;
    neighbour *n = __neigh_create(&kt_tbl, &key, near_end, true);
    KT_ASSERT(!IS_ERR(n));
    const u32 sent = jiffies;
    KT_EXPECT_EQ(neigh_output(n, kt_data(40)), 0);
    KT_EXPECT(kt_wait(4000, [n] { return n->nud_state == NUD_FAILED; }));
    KT_EXPECT_EQ(solicits_sent, 3);
    KT_EXPECT(kt_wait(500, [] { return solicits_seen == 3; }));
    KT_EXPECT_EQ(reports, 1);
    KT_EXPECT_EQ(data_seen, 0);
    // Judged on the kernel's clock, not on how fast the machine ran: each
    // probe arms the next one retransmit after a moment between the event
    // that sent it (the packet, then the previous expiry) and the probe
    // itself, and nothing comes before its expiry.
    u32 from = sent;
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(!time_before(solicit_next[i], from + 100));
        KT_EXPECT(!time_after(solicit_next[i], solicit_ticks[i] + 100));
        if (i < 2)
            KT_EXPECT(!time_before(solicit_ticks[i + 1], solicit_next[i]));
        from = solicit_next[i];
    }
    KT_EXPECT(!time_before(report_tick, solicit_next[2]));
    KT_EXPECT(!timer_pending(&n->timer));
    neigh_release(n);
    kt_teardown();
}

KTEST(neigh, bench_lookup_hit_and_connected_output)
{
    KT_ASSERT(kt_setup());
    neighbour *held[256];
    for (u32 i = 0; i < 256; i++) {
        u32 key = 0x0c000000 + i;
        held[i] = __neigh_create(&kt_tbl, &key, near_end, true);
        KT_ASSERT(!IS_ERR(held[i]));
    }
    unsigned long best = ~0ul;
    for (u32 i = 0; i < 64; i++) {
        u32 key = 0x0c000000 + (i * 37) % 256;
        const unsigned long t = ktest::tb();
        neighbour *n = neigh_lookup(&kt_tbl, &key, near_end);
        const unsigned long d = ktest::tb() - t;
        KT_EXPECT(n != nullptr);
        if (n)
            neigh_release(n);
        if (d < best)
            best = d;
    }
    printk("bench: neigh: neigh_lookup hit in 256 entries %lu instructions\n", ktest::per_op(best, 1));
    for (neighbour *n : held)
        neigh_release(n);
    kt_teardown();
}

// A reachable entry whose header is cached: the output, and beside it the
// same frame handed to dev_queue_xmit with its header already in place.
KTEST(neigh, bench_resolve_output_and_destination_reference)
{
    KT_ASSERT(kt_setup());
    u32 key = 0x0d000001;
    neighbour *n = __neigh_create(&kt_tbl, &key, near_end, true);
    KT_ASSERT(!IS_ERR(n));
    KT_EXPECT_EQ(neigh_update(n, far_end->dev_addr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0),
                 0);
    KT_EXPECT_EQ(neigh_resolve_output(n, kt_data(40)), 0); // caches the header
    KT_EXPECT(n->hh.hh_len == ETH_HLEN);
    unsigned long out = ~0ul, direct = ~0ul;
    for (int i = 0; i < 16; i++) {
        skbuff *a = kt_data(40), *b = kt_data(40);
        KT_ASSERT(a && b);
        KT_ASSERT(eth_header(b, near_end, DATA_PROTO, far_end->dev_addr, nullptr, 40) > 0);
        unsigned long t = ktest::tb();
        (void)neigh_resolve_output(n, a);
        unsigned long d = ktest::tb() - t;
        out = d < out ? d : out;
        t = ktest::tb();
        (void)dev_queue_xmit(b);
        d = ktest::tb() - t;
        direct = d < direct ? d : direct;
        msleep(1);
    }
    KT_EXPECT(kt_wait(200, [] { return data_seen == 33; }));
    KT_EXPECT_EQ(solicits_seen, 0);
    const unsigned long o = ktest::per_op(out, 1), x = ktest::per_op(direct, 1);
    printk("bench: neigh: neigh_resolve_output on a reachable entry with a cached header %lu instructions, "
           "dev_queue_xmit alone %lu, the difference %lu\n", o, x, o > x ? o - x : 0);
    neigh_release(n);

    // A destination reference: dst_hold then dst_release.
    static kmem_cache *cache;
    if (!cache)
        cache = kmem_cache_create("ktest_dst", sizeof(dst), 0, 0, nullptr);
    KT_ASSERT(cache);
    static dst_family_ops ops{};
    ops.kmem_cachep = cache;
    dst *d = dst_alloc(&ops, near_end, 1, DST_OBSOLETE_NONE, DST_NOCOUNT);
    KT_ASSERT(d);
    const unsigned long ref = ktest::smallest_per_op(5, 100, [d] {
        dst_hold(d);
        dst_release(d);
    });
    KT_EXPECT_EQ(atomic_read(&d->__refcnt), 1);
    printk("bench: dst: dst_hold plus dst_release %lu instructions\n", ref);
    dst_release(d);
    kt_teardown();
}

// A destination whose count already reached zero is being freed: a
// reference on it warns and is not taken; on a live one it counts.
KTEST_REPORTS(neigh, a_reference_on_a_released_destination_warns_and_is_not_taken)
{
    static dst d;
    d = dst{};
    KT_EXPECT_WARNING_FROM("include/net/dst.h");
    dst_hold(&d);
    KT_EXPECT_EQ(atomic_read(&d.__refcnt), 0);
    KT_EXPECT(!dst_hold_safe(&d));
    atomic_set(&d.__refcnt, 1);
    dst_hold(&d);
    KT_EXPECT(dst_hold_safe(&d));
    KT_EXPECT_EQ(atomic_read(&d.__refcnt), 3);
}
