// IPv6 reassembly: datagrams in any order, atomic fragments, overlaps and
// duplicates, inconsistent lengths, the size limits with their parameter
// problems, refused first fragments, the memory limit, the interface in
// the key, ECN mixtures, the unfragmentable part and expiry.
#include <algorithm>
#include <vector>
#include "path_test.h"
#include "base/device_fixture_bus.h"
#include <net/proc_net.h>
#include "ipv6_start.h"
#include "ipv6_core_fake.h"
#include "seam/seam_ipv6_rx.h"
#include "seam/seam_icmp6_send.h"
#include "seam/seam_workqueue.h"
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/ipv6_proc.h>
#include <morvu/seq_file.h>
#include <net/icmpv6.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <morvu/net_utils.h>
#include <morvu/rcupdate.h>
#include <net/rtnetlink.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/rhashtable.h>

// Feeds hand-built IPv6 fragments to ip6_reasm_rcv() and checks its result, the rebuilt packet,
// the counters, the queue memory and the ICMPv6 errors. The fixture registers the reassembly code
// once per suite and two devices per test. frag() builds a buffer from a frag_spec, feed() passes
// a list in order, and expect_whole() compares the outcome with the data_byte() pattern. A result
// of 1 hands the datagram back in the buffer just passed in; after another result the tests leave
// that buffer alone. Queues that stay incomplete must be ended through their timer, since
// TearDown() expects no fragment memory in use.
void seam_rcu_quiescent();

namespace {

using bytes_t = std::vector<u8>;

// Filled by the hook that SetUp() installs. It gathers over a whole test, whereas
// seam_icmp6_reset() clears the separate record that expect_param_problem() reads.
struct sent_icmp {
    u8 type, code;
};
std::vector<sent_icmp> icmp_log;

// Tests fill this by position, so a new field belongs at the end and needs a default. Offset and
// len count bytes; the offset must be a multiple of 8, because frag() puts it into the header
// field unshifted.
struct frag_spec {
    int offset;
    int len;
    bool mf;
    u32 id = 7;
    const char *daddr = "2001:db8::2";
    u8 ecn = 0;
    bytes_t before = {}; // unfragmentable headers after the IPv6 header (destination options)
    u8 upper = NEXTHDR_UDP;
    unsigned int pad = 0; // link-layer bytes past the payload length
};

// Every test starts with zeroed counters, so many checks compare them with absolute numbers.
class Ipv6Frag : public path_env {
public:
    static void SetUpTestSuite()
    {
        ipv6_net_host_start();
        // The devices are registered: the device core must be up.
        dm_start_once();
        // The device core is started only while it is still in its boot phase, so a suite that
        // finds it running does not start it a second time.
        if (dev_boot_phase) {
            proc_netdir_init();
            EXPECT_EQ(netdev_core_start(), 0);
        }
        // The full init runs once per process. When the suite is repeated, only the per-namespace
        // part that TearDownTestSuite() took away is registered again.
        static bool started;
        if (!started) {
            started = true;
            ASSERT_EQ(ip6_frag_subsys_init(), 0);
        } else {
            ASSERT_EQ(register_pernet_subsys(&ip6_reasm_net_ops), 0);
        }
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&ip6_reasm_net_ops);
        settle();
    }

    net_device *d0 = nullptr, *d1 = nullptr;
    fqdir *dir = nullptr;
    // The memory limit as found. no_queue_over_the_memory_limit sets it to 0, and TearDown() puts
    // this value back.
    long high = 0;

    net_device *add_dev(const char *name)
    {
        net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, t_setup, 1, 1);
        EXPECT_NE(dev, nullptr);
        dev->nd_net = &init_net;
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        // The fake configuration also holds the per-device counters that dev_stat() reads.
        ipv6_fake_conf(dev);
        return dev;
    }
    void SetUp() override
    {
        path_env::SetUp();
        // Work left from earlier is finished here, before the live object count is taken below.
        settle();
        ipv6_fake_reset();
        ipv6_net_state *st = ipv6_net(&init_net);
        memset(st->ip_stats, 0, sizeof(st->ip_stats));
        d0 = add_dev("rf0");
        d1 = add_dev("rf1");
        dir = ip6_frag_dir(&init_net);
        ASSERT_NE(dir, nullptr);
        high = dir->high_thresh;
        seam_icmp6_reset();
        icmp_log.clear();
        seam_icmp6_send_hook = [](u8 type, u8 code) { icmp_log.push_back({type, code}); };
        // Taken last, so the devices and their configuration belong to the baseline and do not
        // look like leaks.
        live_before = seam_live_objects();
    }
    void TearDown() override
    {
        // Checked before the limit is restored and deferred work runs: a test has to end its own
        // queues, by completion, failure or expiry.
        EXPECT_EQ(frag_mem_limit(dir), 0) << "a queue was left waiting";
        dir->high_thresh = high;
        // Deferred frees must run before the leak check, and the check must come before the
        // devices go, because the baseline from SetUp() includes them.
        settle();
        expect_no_leaks();
        seam_icmp6_send_hook = nullptr;
        for (net_device *d : {d0, d1}) {
            // The fake configuration is detached first, so that unregistering the device does not
            // come upon it.
            d->ip6_ptr = nullptr;
            rtnl_lock();
            unregister_netdevice(d);
            free_netdev(d);
            rtnl_unlock();
        }
        settle();
        ipv6_fake_reset();
        path_env::TearDown();
    }

    static void settle()
    {
        // Work may queue more work, so this repeats until a run finds nothing. The quiescent
        // states after it let waiting RCU callbacks run, with several rounds for callbacks that
        // lead to others.
        while (seam_workqueue_run())
            ;
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
    }
    static u64 stat(int field) { return ipv6_net(&init_net)->ip_stats[field]; }
    // Asks the same function that add_dev() used, so it has to return the existing configuration
    // for a device it already knows.
    static u64 dev_stat(net_device *dev, int field) { return ipv6_fake_conf(dev)->ip_stats[field]; }

    // 13 is odd, so the pattern repeats only after 256 bytes and data placed at a wrong offset
    // shows up: byte 0 is 5, while byte 800 is 10405 mod 256 = 165.
    static u8 data_byte(int i) { return (u8)(i * 13 + 5); }

    // A fragment as IPv6 input hands it over: data and transport header at
    // the fragment header, the next-header offset at the byte naming it,
    // a link-layer header in front.
    skbuff *frag(const frag_spec &f, net_device *dev = nullptr)
    {
        const unsigned int before = (unsigned int)f.before.size();
        const unsigned int total = 14 + 40 + before + 8 + (unsigned int)f.len + f.pad;
        // 66 bytes of headroom plus the 14 of the Ethernet header put the IPv6 header at offset
        // 80, a multiple of 4.
        skbuff *skb = alloc_skb(66 + total, GFP_KERNEL);
        // The IPv6 header on a 4-byte boundary, as drivers align it.
        skb_reserve(skb, 66);
        u8 *eth = static_cast<u8 *>(skb_put_zero(skb, 14));
        // The EtherType of IPv6. expect_whole() looks for its first byte again to see that the
        // link-layer header was moved intact.
        eth[12] = 0x86;
        eth[13] = 0xdd;
        skb_reset_mac_header(skb);
        __skb_pull(skb, 14);
        skb_reset_network_header(skb);
        auto *h = static_cast<ipv6hdr *>(skb_put_zero(skb, 40));
        h->version_tclass = 0x60;
        // The ECN bits are the low two of the traffic class, which lie in bits 4 and 5 of the
        // header's second byte: ecn 3 becomes 0x30.
        h->flow_lbl[0] = (u8)(f.ecn << 4);
        // The padding is left out of the length, which is how the receiver can tell it from data.
        h->payload_len = cpu_to_be16((u16)(before + 8 + (unsigned int)f.len));
        h->nexthdr = before ? NEXTHDR_DEST : NEXTHDR_FRAGMENT;
        h->hop_limit = 64;
        EXPECT_EQ(in6_pton("2001:db8::1", -1, h->saddr.s6_addr, -1, nullptr), 1);
        EXPECT_EQ(in6_pton(f.daddr, -1, h->daddr.s6_addr, -1, nullptr), 1);
        // Offset 6 is the next-header field of the IPv6 header itself. With an options header in
        // between, the byte naming the fragment header is that header's first one, at offset 40.
        u16 nhoff = 6;
        if (before) {
            u8 *p = static_cast<u8 *>(skb_put_data(skb, f.before.data(), before));
            // Overwrites the first byte of f.before, so callers may put anything there. Only one
            // extension header fits this scheme, since a second would need its own link in the
            // chain.
            p[0] = NEXTHDR_FRAGMENT;
            nhoff = 40;
        }
        auto *fh = static_cast<frag_hdr *>(skb_put_zero(skb, 8));
        fh->nexthdr = f.upper;
        // The field holds the offset in 8-byte units above three low bits, the lowest being the
        // more-fragments flag. A byte offset that is a multiple of 8 is therefore already in
        // place: 800 is 100 << 3.
        fh->frag_off = cpu_to_be16((u16)(f.offset | (f.mf ? IP6_MF : 0)));
        fh->identification = cpu_to_be32(f.id);
        u8 *d = static_cast<u8 *>(skb_put(skb, (unsigned int)f.len));
        for (int i = 0; i < f.len; i++)
            d[i] = data_byte(f.offset + i);
        // Filled with 0xee rather than zeros, so that padding taken for data would differ from the
        // pattern.
        memset(skb_put(skb, f.pad), 0xee, f.pad);
        skb_set_transport_header(skb, 40 + (int)before);
        // From here data points at the fragment header, the same place as the transport header.
        __skb_pull(skb, 40 + before);
        // Cleared before nhoff and iif are set, so flags and frag_max_size start at 0 and whatever
        // a test finds there was written by the reassembly.
        memset(IP6CB(skb), 0, sizeof(ip6_skb_parm));
        IP6CB(skb)->nhoff = nhoff;
        skb->dev = dev ? dev : d0;
        IP6CB(skb)->iif = skb->dev->ifindex;
        skb->pkttype = PACKET_HOST;
        skb->protocol = cpu_to_be16(0x86dd);
        return skb;
    }
    // A datagram of len data bytes cut at every step bytes.
    std::vector<frag_spec> cut(int len, int step, u32 id = 7)
    {
        std::vector<frag_spec> v;
        // cut(3000, 800) gives 800 bytes at 0, 800 and 1600 and the last 600 at 2400, that one
        // without the more-fragments flag. The step must be a multiple of 8 to give valid offsets.
        for (int off = 0; off < len; off += step)
            v.push_back({off, std::min(step, len - off), off + step < len, id});
        return v;
    }

    // The whole datagram: IPv6 header, the first fragment's unfragmentable
    // headers, then the data; no fragment header.
    static void expect_whole(skbuff *skb, int len, const bytes_t &before = {})
    {
        const bytes_t b = skb_bytes(skb);
        // Fatal on a mismatch, because the loops below index b up to this size.
        ASSERT_EQ(b.size(), 40 + before.size() + (size_t)len);
        EXPECT_EQ(skb->data, skb_network_header(skb));
        const ipv6hdr *h = ipv6_hdr(skb);
        EXPECT_EQ(be16_to_cpu(h->payload_len), before.size() + (size_t)len);
        const u16 nhoff = IP6CB(skb)->nhoff;
        // With the fragment header cut out, the byte that used to name it must name UDP. It is
        // still at offset 6, or at 40 when an options header was kept.
        EXPECT_EQ(nhoff, before.empty() ? 6 : 40);
        EXPECT_EQ(skb_network_header(skb)[nhoff], NEXTHDR_UDP) << "the chain skips the fragment header";
        EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
        EXPECT_EQ(skb_transport_header(skb) - skb_network_header(skb), 40 + (long)before.size());
        // The link-layer header moved along with the network header.
        EXPECT_EQ(skb_network_header(skb) - skb_mac_header(skb), 14);
        EXPECT_EQ(skb_mac_header(skb)[12], 0x86);
        // Byte 0 is skipped: it is the options header's next-header field, which frag() set and
        // the reassembly rewrote.
        for (size_t i = 1; i < before.size(); i++)
            EXPECT_EQ(b[40 + i], before[i]) << "unfragmentable byte " << i;
        for (int i = 0; i < len; i++)
            ASSERT_EQ(b[40 + before.size() + (size_t)i], data_byte(i)) << "byte " << i;
    }

    // Feeds the fragments; the result of the last one, every earlier one
    // must have been queued.
    int feed(const std::vector<frag_spec> &v, skbuff **out, net_device *dev = nullptr)
    {
        int r = 0;
        for (size_t i = 0; i < v.size(); i++) {
            skbuff *skb = frag(v[i], dev);
            // The buffer passes to the reassembly here. Only a result of 1 returns it, now holding
            // the whole datagram, and the caller of feed() must then free it; otherwise *out is
            // null.
            r = ip6_reasm_rcv(skb);
            if (i + 1 < v.size()) {
                EXPECT_EQ(r, -EINPROGRESS) << "fragment " << i;
            }
            *out = r == 1 ? skb : nullptr;
        }
        return r;
    }

    // Runs the expiry of datagram id's queue now.
    void expire(u32 id, const char *daddr = "2001:db8::2")
    {
        // The interface in the key stays 0, so this finds queues of global destinations only.
        // Scoped ones need iif filled in, as interfaces_meet_for_global_destinations_only does by
        // hand.
        ipv6_frag_key key{};
        EXPECT_EQ(in6_pton("2001:db8::1", -1, key.saddr, -1, nullptr), 1);
        EXPECT_EQ(in6_pton(daddr, -1, key.daddr, -1, nullptr), 1);
        key.id = cpu_to_be32(id);
        inet_frag_queue *q = inet_frag_find(dir, &key);
        ASSERT_NE(q, nullptr);
        // The reference from the lookup goes back at once; the still pending timer keeps the queue
        // alive. Taking the timer off before calling its function makes sure that it cannot run a
        // second time.
        inet_frag_put(q);
        ASSERT_TRUE(del_timer(&q->timer));
        q->timer.function(&q->timer);
    }
    void expect_param_problem(u8 code, u32 pointer)
    {
        // Exactly one error must have been recorded, so a test that checks several in turn has to
        // call seam_icmp6_reset() between them. The pointer counts from the start of the IPv6
        // header.
        ASSERT_EQ(seam_icmp6_count, 1);
        EXPECT_EQ(seam_icmp6_sent[0].type, ICMPV6_PARAMPROB);
        EXPECT_EQ(seam_icmp6_sent[0].code, code);
        EXPECT_EQ(seam_icmp6_sent[0].info, pointer);
    }
};

TEST_F(Ipv6Frag, any_order_gives_the_same_datagram)
{
    // In order, reversed, and two mixtures that finish by filling a hole: 2, 0, 3, 1 is completed
    // by the piece at 800 and 1, 3, 0, 2 by the one at 1600.
    const std::vector<std::vector<int>> orders = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}, {1, 3, 0, 2}};
    for (const auto &order : orders) {
        const auto parts = cut(3000, 800);
        std::vector<frag_spec> v;
        for (int i : order)
            v.push_back(parts[(size_t)i]);
        const u64 reqds = stat(IPSTATS_MIB_REASMREQDS), oks = stat(IPSTATS_MIB_REASMOKS);
        skbuff *skb = nullptr;
        ASSERT_EQ(feed(v, &skb), 1);
        expect_whole(skb, 3000);
        // The largest fragment counted from the IPv6 header.
        EXPECT_EQ(IP6CB(skb)->frag_max_size, 40 + 8 + 800);
        // Each of the four fragments counts as a request, but the datagram counts as one success,
        // for the namespace and for the device alike.
        EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS), reqds + 4);
        EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), oks + 1);
        EXPECT_EQ(dev_stat(d0, IPSTATS_MIB_REASMOKS), oks + 1);
        EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 0u);
        kfree_skb(skb);
        EXPECT_EQ(frag_mem_limit(dir), 0);
    }
}

// Bytes past a fragment's payload length (a short frame's link-layer
// padding) are trimmed off, on any fragment and whether or not it
// completes the datagram.
TEST_F(Ipv6Frag, padding_past_the_payload_length_is_trimmed)
{
    // A padding of 0 is the control case. The padded fragment is either the one that waits in the
    // queue or the one that completes the datagram, since v is fed in order.
    for (unsigned int pad : {0u, 1u, 6u}) {
        for (int last_padded = 0; last_padded < 2; last_padded++) {
            std::vector<frag_spec> v = {{0, 800, true}, {800, 200, false}};
            v[(size_t)last_padded].pad = pad;
            skbuff *skb = nullptr;
            ASSERT_EQ(feed(v, &skb), 1) << pad << " " << last_padded;
            expect_whole(skb, 1000);
            EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 0u);
            kfree_skb(skb);
            EXPECT_EQ(frag_mem_limit(dir), 0);
        }
    }
}

// As receive runs them, with bottom halves off: the queue keeps the hash
// its lookup took, and insertion and removal find its bucket with it, so
// the same key makes a fresh queue each time.
TEST_F(Ipv6Frag, in_receive_context_the_queue_keeps_its_lookups_hash)
{
    // Has to match the key built on receive in every byte. The interface stays 0 because the
    // destination is global.
    ipv6_frag_key key{};
    ASSERT_EQ(in6_pton("2001:db8::1", -1, key.saddr, -1, nullptr), 1);
    ASSERT_EQ(in6_pton("2001:db8::2", -1, key.daddr, -1, nullptr), 1);
    key.id = cpu_to_be32(21);
    // The same id each time: an entry left behind by one round would show in the element count of
    // that round or the next.
    for (int round = 0; round < 3; round++) {
        // 1232 is the minimum IPv6 MTU of 1280 less 40 bytes of IPv6 header and 8 of fragment
        // header. 2000 bytes thus become 1232 and 768.
        const auto v = cut(2000, 1232, 21);
        local_bh_disable();
        skbuff *first = frag(v[0]);
        ASSERT_EQ(ip6_reasm_rcv(first), -EINPROGRESS);
        EXPECT_EQ(atomic_read(&dir->table.nelems), 1);
        // This lookup takes no reference, so q and fq are used only inside the read-side section.
        rcu_read_lock();
        auto *q = static_cast<inet_frag_queue *>(rhashtable_lookup(&dir->table, &key, ip6_frags.rhash_params));
        ASSERT_NE(q, nullptr);
        const ip6_reasm_queue *fq = container_of(q, ip6_reasm_queue, q);
        EXPECT_TRUE(fq->hash_known);
        // A kept hash means something only together with the seed it was computed from, hence the
        // comparison with the table's current seed as well as with a fresh computation.
        EXPECT_EQ(fq->hash_seed, dir->table.tbl->hash_rnd);
        EXPECT_EQ(fq->key_hash, rht_default_word_hash(&key, 11, dir->table.tbl->hash_rnd));
        rcu_read_unlock();
        skbuff *last = frag(v[1]);
        ASSERT_EQ(ip6_reasm_rcv(last), 1);
        local_bh_enable();
        // Zero shows that removal looked in the bucket the queue was inserted into.
        EXPECT_EQ(atomic_read(&dir->table.nelems), 0) << "round " << round;
        expect_whole(last, 2000);
        kfree_skb(last);
    }
}

// The table's key hash is the default word hash of the key's eleven words,
// and its compare tells apart keys that differ in any one byte.
TEST_F(Ipv6Frag, the_tables_hash_and_compare_match_their_byte_models)
{
    inet_frag_queue q{};
    for (u32 round = 0; round < 16; round++) {
        ipv6_frag_key key;
        u8 *b = reinterpret_cast<u8 *>(&key);
        // Stepping by 11 makes all bytes of a key differ from one another, so swapped or skipped
        // bytes would change the outcome.
        for (size_t i = 0; i < sizeof(key); i++)
            b[i] = (u8)(round * 37 + i * 11 + 1);
        for (u32 seed : {0u, 0xa5a5a5a5u, round * 0x9e3779b9u})
            EXPECT_EQ(ip6_frags.rhash_params.hashfn(&key, sizeof(key), seed),
                      rht_default_word_hash(&key, 11, seed)) << round << " " << seed;
        q.key.v6 = key;
        rhashtable_compare_arg arg{&dir->table, &key};
        // The compare function returns 0 for equal keys, the opposite sense of a boolean match.
        EXPECT_EQ(ip6_frags.rhash_params.obj_cmpfn(&arg, &q), 0);
        for (size_t i = 0; i < sizeof(key); i++) {
            ipv6_frag_key other = key;
            // Flips one bit of one byte, moving through the bit positions: byte 10 has bit 2
            // flipped. The copy starts from key each time, so exactly one byte differs.
            reinterpret_cast<u8 *>(&other)[i] ^= (u8)(1u << (i % 8));
            arg.key = &other;
            EXPECT_NE(ip6_frags.rhash_params.obj_cmpfn(&arg, &q), 0) << "byte " << i;
        }
    }
}

TEST_F(Ipv6Frag, atomic_fragment_is_delivered_at_once)
{
    // Offset 0 without more fragments is a datagram in one piece, so it comes back at once without
    // a queue.
    skbuff *skb = frag({0, 100, false});
    const u16 trans = skb->trans_hdr;
    ASSERT_EQ(ip6_reasm_rcv(skb), 1);
    EXPECT_EQ(skb->trans_hdr, trans + 8);
    // Unlike a reassembled packet, this one keeps its fragment header. The byte naming the upper
    // layer is that header's first, at 40, and the transport header moves 8 bytes past it;
    // expect_whole() would not fit here.
    EXPECT_EQ(IP6CB(skb)->nhoff, 40);
    EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_FRAGMENTED);
    EXPECT_EQ(IP6CB(skb)->frag_max_size, 40 + 8 + 100);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS), 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), 1u);
    EXPECT_EQ(frag_mem_limit(dir), 0);
    kfree_skb(skb);
}

TEST_F(Ipv6Frag, overlap_drops_the_datagram_and_a_duplicate_is_ignored)
{
    skbuff *skb = nullptr;
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true})), -EINPROGRESS);
    // An exact copy goes alone, uncounted; the datagram still completes.
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true})), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 0u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASM_OVERLAPS), 0u);
    ASSERT_EQ(feed({{800, 200, false}}, &skb), 1);
    expect_whole(skb, 1000);
    kfree_skb(skb);

    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, 8})), -EINPROGRESS);
    // Bytes 400 to 1200 cover part of the queued 0 to 800. Such an overlap is counted and costs
    // the whole datagram, not just the newcomer.
    ASSERT_EQ(ip6_reasm_rcv(frag({400, 800, true, 8})), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASM_OVERLAPS), 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 1u);
    EXPECT_EQ(frag_mem_limit(dir), 0) << "the whole queue went";
    // What follows finds no live queue of the old datagram: it starts anew.
    ASSERT_EQ(ip6_reasm_rcv(frag({1200, 8, false, 8})), -EINPROGRESS);
    // The lone piece at 1200 opened a new queue under id 8, which would otherwise be left waiting
    // at TearDown().
    expire(8);
}

TEST_F(Ipv6Frag, inconsistent_lengths_drop_the_datagram)
{
    // The last fragment of each list is the offending one; those before it must be queued. In the
    // first case 1600 bytes are known when a final fragment claims an end of 600, in the second
    // the end moves from 1600 to 1608. The same id serves all cases because each failure removes
    // the queue.
    const struct {
        const char *name;
        std::vector<frag_spec> v;
    } cases[] = {
        {"last fragment shorter than received", {{800, 800, true}, {400, 200, false}}},
        {"second last fragment with another end", {{800, 800, false}, {800, 808, false}}},
        {"data beyond the last fragment", {{800, 800, false}, {1600, 800, true}}},
        {"empty fragment", {{0, 800, true}, {800, 0, true}}},
    };
    u64 fails = 0;
    for (const auto &c : cases) {
        skbuff *skb = nullptr;
        for (size_t i = 0; i + 1 < c.v.size(); i++)
            ASSERT_EQ(ip6_reasm_rcv(frag(c.v[i])), -EINPROGRESS) << c.name;
        // Passed alone through feed(), which then makes no demand on the result, so -EINVAL can be
        // checked here.
        EXPECT_EQ(feed({c.v.back()}, &skb), -EINVAL) << c.name;
        EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), ++fails) << c.name;
        EXPECT_EQ(frag_mem_limit(dir), 0) << c.name;
        EXPECT_EQ(seam_icmp6_count, 0) << c.name;
    }
}

TEST_F(Ipv6Frag, size_limits_answer_with_parameter_problems)
{
    // The end lies beyond 65535: pointer at the fragment offset field.
    ASSERT_EQ(ip6_reasm_rcv(frag({65528, 16, true})), -1);
    // 65528 + 16 = 65544 exceeds 65535. The fragment header starts at 40 and its offset field lies
    // 2 bytes in.
    expect_param_problem(ICMPV6_HDR_FIELD, 40 + 2);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS), 1u);

    // A non-final length that is not a multiple of 8: payload length.
    seam_icmp6_reset();
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 801, true, 9})), -1);
    // 4 is the place of the payload length in the IPv6 header.
    expect_param_problem(ICMPV6_HDR_FIELD, 4);
    EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS), 2u);
    // Both left an empty queue that only the timer ends, silently.
    expire(7);
    expire(9);
    // Still the one parameter problem sent since the last reset, so the two expiries added
    // nothing.
    EXPECT_EQ(seam_icmp6_count, 1);
    for (const sent_icmp &i : icmp_log)
        EXPECT_NE(i.type, ICMPV6_TIME_EXCEED) << "neither had its first fragment queued";
}

TEST_F(Ipv6Frag, a_datagram_over_65535_bytes_fails)
{
    // 8 bytes of destination options before the fragment header and 65528
    // fragmentable bytes make a payload of 65536.
    const bytes_t dstopts = {0, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
    std::vector<frag_spec> v;
    // Makes 54 fragments, the last with 232 bytes at offset 65296. Each is within the limit by
    // itself, so the excess is found only when the datagram is complete: the earlier ones must all
    // be queued.
    for (int off = 0; off < 65528; off += 1232)
        v.push_back({off, std::min(1232, 65528 - off), off + 1232 < 65528, 11, "2001:db8::2", 0, dstopts});
    skbuff *skb = nullptr;
    EXPECT_EQ(feed(v, &skb), -1);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), 0u);
    settle();
    EXPECT_EQ(frag_mem_limit(dir), 0);

    // One unit less is whole.
    v.back().len -= 8;
    for (auto &f : v)
        f.id = 12;
    ASSERT_EQ(feed(v, &skb), 1);
    expect_whole(skb, 65520, dstopts);
    kfree_skb(skb);
}

TEST_F(Ipv6Frag, unfragmentable_part_comes_from_the_first_fragment)
{
    // Later fragments may carry other unfragmentable headers: each one's
    // data starts after its own fragment header.
    const bytes_t dstopts = {0, 0, IPV6_TLV_PADN, 4, 0, 0, 0, 0};
    skbuff *skb = nullptr;
    // Here the first fragment arrives last, and its options header must appear in the result.
    ASSERT_EQ(ip6_reasm_rcv(frag({800, 200, false})), -EINPROGRESS);
    ASSERT_EQ(feed({{0, 800, true, 7, "2001:db8::2", 0, dstopts}}, &skb), 1);
    expect_whole(skb, 1000, dstopts);
    kfree_skb(skb);

    // Now the buffer that comes back is the later fragment's, which arrived with an options header
    // of its own. That header must give way to the plain one of the first fragment.
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, 8})), -EINPROGRESS);
    ASSERT_EQ(feed({{800, 200, false, 8, "2001:db8::2", 0, dstopts}}, &skb), 1);
    expect_whole(skb, 1000);
    kfree_skb(skb);
}

TEST_F(Ipv6Frag, refused_headers)
{
    // Pointer 40 is the fragment header. Code 3 reports a first fragment with an incomplete header
    // chain, pointer 0: UDP needs 8 bytes and gets 4, TCP needs 20 and gets 16. The 4-byte case
    // also has a length that is not a multiple of 8, yet the header check is the one that must
    // answer.
    const struct {
        const char *name;
        frag_spec f;
        u16 payload_len; // 0xffff: as built
        bool second;     // already reassembled once
        u8 code;
        u32 pointer;
    } cases[] = {
        {"second fragment header", {0, 800, true}, 0xffff, true, ICMPV6_HDR_FIELD, 40},
        {"jumbo payload", {0, 800, true}, 0, false, ICMPV6_HDR_FIELD, 40},
        {"first fragment without the whole UDP header", {0, 4, true}, 0xffff, false, 3, 0},
        {"first fragment without the whole TCP header", {0, 16, true, 7, "2001:db8::2", 0, {}, NEXTHDR_TCP},
         0xffff, false, 3, 0},
        {"first fragment without any ICMPv6 header", {0, 0, true, 7, "2001:db8::2", 0, {}, NEXTHDR_ICMP}, 0xffff,
         false, 3, 0},
    };
    u64 hdr_errors = 0;
    for (const auto &c : cases) {
        seam_icmp6_reset();
        skbuff *skb = frag(c.f);
        // Patched after building, so the data stays in the buffer and just the length field says
        // 0.
        if (c.payload_len != 0xffff)
            ipv6_hdr(skb)->payload_len = cpu_to_be16(c.payload_len);
        // Makes the packet look like the result of an earlier reassembly, which must not contain
        // another fragment header.
        if (c.second)
            IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
        EXPECT_EQ(ip6_reasm_rcv(skb), -1) << c.name;
        expect_param_problem(c.code, c.pointer);
        EXPECT_EQ(stat(IPSTATS_MIB_INHDRERRORS), ++hdr_errors) << c.name;
        EXPECT_EQ(dev_stat(d0, IPSTATS_MIB_INHDRERRORS), hdr_errors) << c.name;
        EXPECT_EQ(frag_mem_limit(dir), 0) << c.name;
    }
    // A later fragment need not carry an upper-layer header, and an
    // upper layer of one byte is enough for an unknown protocol.
    seam_icmp6_reset();
    EXPECT_EQ(ip6_reasm_rcv(frag({8, 4, false, 20})), -EINPROGRESS);
    EXPECT_EQ(ip6_reasm_rcv(frag({0, 8, true, 21, "2001:db8::2", 0, {}, 253})), -EINPROGRESS);
    EXPECT_EQ(seam_icmp6_count, 0);
    // The two fragments accepted above are waiting under ids 20 and 21, so their queues have to be
    // ended.
    expire(20);
    expire(21);
}

TEST_F(Ipv6Frag, no_queue_over_the_memory_limit)
{
    // With a limit of 0 no queue can be had, so each fragment fails by itself and counts as a
    // failure of its own. TearDown() restores the limit.
    dir->high_thresh = 0;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ip6_reasm_rcv(frag({i * 800, 800, i < 2})), -1);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 3u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS), 3u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), 0u);
    // An atomic fragment needs no queue.
    skbuff *skb = frag({0, 100, false});
    EXPECT_EQ(ip6_reasm_rcv(skb), 1);
    kfree_skb(skb);
}

TEST_F(Ipv6Frag, interfaces_meet_for_global_destinations_only)
{
    skbuff *skb = nullptr;
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true}, d0)), -EINPROGRESS);
    ASSERT_EQ(feed({{800, 200, false}}, &skb, d1), 1);
    expect_whole(skb, 1000);
    EXPECT_EQ(skb->dev, d1) << "the packet goes on from the device of the last fragment";
    kfree_skb(skb);

    // One link-local and one multicast destination. These have a meaning per interface, so the
    // same addresses and id on two devices are two datagrams.
    for (const char *scoped : {"fe80::2", "ff02::1:2"}) {
        ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, 7, scoped}, d0)), -EINPROGRESS) << scoped;
        ASSERT_EQ(ip6_reasm_rcv(frag({800, 200, false, 7, scoped}, d1)), -EINPROGRESS) << scoped;
        // The one success is the global datagram above; the scoped halves must not add to it.
        EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS), 1u) << scoped;
        // The two halves wait in their interfaces' queues.
        for (net_device *dev : {d0, d1}) {
            ipv6_frag_key key{};
            EXPECT_EQ(in6_pton("2001:db8::1", -1, key.saddr, -1, nullptr), 1);
            EXPECT_EQ(in6_pton(scoped, -1, key.daddr, -1, nullptr), 1);
            key.id = cpu_to_be32(7);
            // The interface is part of the key here, so expire(), which leaves it 0, would not
            // reach these queues.
            key.iif = (u32)dev->ifindex;
            inet_frag_queue *q = inet_frag_find(dir, &key);
            ASSERT_NE(q, nullptr);
            // A queue without a fragment would mean that the half waits under another key.
            EXPECT_NE(q->fragments_tail, nullptr) << scoped;
            inet_frag_put(q);
            ASSERT_TRUE(del_timer(&q->timer));
            q->timer.function(&q->timer);
        }
    }
}

// The receive's test of a scoped destination against the address
// classification it stands for, at the edges of each prefix and at every
// byte offset of the header.
TEST(Ipv6FragScope, scoped_destination_matches_the_address_type)
{
    // Chosen around the prefixes: fe7f:ffff::1 lies just below fe80::/10, febf:ffff::1 near its
    // end and fec0::1 just past it, while feff::1 and ff00::1 lie on either side of the start of
    // ff00::/8.
    const char *addrs[] = {"::", "::1", "::2", "::ffff:192.0.2.1", "::192.0.2.1", "2001:db8::2", "fc00::1",
                           "fdff::1", "fe00::1", "fe7f:ffff::1", "fe80::", "fe80::2", "febf:ffff::1", "fec0::1",
                           "feff::1", "ff00::1", "ff01::1", "ff02::1:2", "ff05::2", "ff0e::1", "ff3f::1",
                           "7f00::1", "e000::1"};
    for (const char *text : addrs) {
        in6_addr a{};
        ASSERT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
        const bool want = (ipv6_addr_type(&a) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) != 0;
        // Aligned to 4, so that off is the true misalignment of the address. The furthest copy
        // ends at byte 19 of the 24.
        alignas(4) u8 buf[24];
        for (unsigned off = 0; off < 4; off++) {
            memcpy(buf + off, a.s6_addr, 16);
            EXPECT_EQ(ipv6_frag_daddr_scoped(buf + off), want) << text << " at " << off;
        }
    }
    // Every first byte and the second byte's top bits, against the type.
    for (unsigned b0 = 0; b0 < 256; b0++) {
        // The first and last value of each quarter of the byte, since a /10 prefix takes in its
        // top two bits: after 0xfe, 0x80 and 0xbf are link-local, 0x7f and 0xc0 are not.
        for (unsigned b1 : {0x00u, 0x3fu, 0x40u, 0x7fu, 0x80u, 0xbfu, 0xc0u, 0xffu}) {
            in6_addr a{};
            a.s6_addr[0] = (u8)b0;
            a.s6_addr[1] = (u8)b1;
            a.s6_addr[15] = 1;
            const bool want = (ipv6_addr_type(&a) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) != 0;
            EXPECT_EQ(ipv6_frag_daddr_scoped(a.s6_addr), want) << std::hex << b0 << " " << b1;
        }
    }
}

TEST_F(Ipv6Frag, ecn_mixtures)
{
    // The codes are 0 for not ECN-capable, 1 and 2 for ECN-capable and 3 for congestion
    // experienced. One marked fragment marks the whole datagram, so 2 with 3 gives 3, but 0 does
    // not mix with 2 or 3 and the datagram is refused.
    const struct {
        u8 a, b;
        bool ok;
        u8 result;
    } cases[] = {
        {0, 0, true, 0}, {2, 2, true, 2}, {2, 3, true, 3}, {1, 3, true, 3}, {0, 3, false, 0}, {0, 2, false, 0},
    };
    // Each case has an id of its own, so a refused datagram cannot meet the fragments of the next
    // one.
    u32 id = 30;
    for (const auto &c : cases) {
        skbuff *skb = nullptr;
        ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, id, "2001:db8::2", c.a})), -EINPROGRESS);
        const int r = feed({{800, 200, false, id, "2001:db8::2", c.b}}, &skb);
        id++;
        if (!c.ok) {
            // The mixture is judged on completion: the first fragment was queued, and the second
            // brings the refusal.
            EXPECT_EQ(r, -1) << int(c.a) << "+" << int(c.b);
            continue;
        }
        ASSERT_EQ(r, 1);
        EXPECT_EQ((ipv6_hdr(skb)->flow_lbl[0] >> 4) & 3, c.result) << int(c.a) << "+" << int(c.b);
        kfree_skb(skb);
    }
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 2u);
    settle();
}

TEST_F(Ipv6Frag, expiry_answers_only_with_the_first_fragment)
{
    ASSERT_EQ(ip6_reasm_rcv(frag({800, 800, true, 40}, d1)), -EINPROGRESS);
    expire(40);
    EXPECT_TRUE(icmp_log.empty()) << "no first fragment, nothing to quote";
    EXPECT_EQ(stat(IPSTATS_MIB_REASMTIMEOUT), 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 1u);
    // The timeout counts for the device the fragment came in on, here d1 and not the default d0.
    EXPECT_EQ(dev_stat(d1, IPSTATS_MIB_REASMTIMEOUT), 1u);

    // Leaves a hole from 800 to 1600, so the datagram cannot complete although both its first and
    // its last fragment are there.
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, 41})), -EINPROGRESS);
    ASSERT_EQ(ip6_reasm_rcv(frag({1600, 800, false, 41})), -EINPROGRESS);
    expire(41);
    ASSERT_EQ(icmp_log.size(), 1u);
    EXPECT_EQ(icmp_log[0].type, ICMPV6_TIME_EXCEED);
    // Code 1 of time exceeded is the fragment reassembly time.
    EXPECT_EQ(icmp_log[0].code, 1);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMTIMEOUT), 2u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS), 2u);
    EXPECT_EQ(frag_mem_limit(dir), 0);
}

TEST_F(Ipv6Frag, sockstat6_shows_the_waiting_queues_and_their_memory)
{
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, 50})), -EINPROGRESS);
    ASSERT_EQ(ip6_reasm_rcv(frag({0, 800, true, 51})), -EINPROGRESS);
    static char buf[1024];
    seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    // The show function takes the namespace to report on from here.
    m.private_data = &init_net;
    ASSERT_EQ(sockstat6_seq_show(&m, nullptr), 0);
    // The memory figure is read after the output was made; nothing arrives in between, so the two
    // must agree.
    const std::string want = "TCP6: inuse 0\nUDP6: inuse 0\nUDPLITE6: inuse 0\nRAW6: inuse 0\nFRAG6: inuse 2 memory " +
                             std::to_string(frag_mem_limit(dir)) + "\n";
    EXPECT_EQ(std::string(buf, m.count), want);
    // Two fragments of 800 data bytes each, plus what their buffers and queues take.
    EXPECT_GT(frag_mem_limit(dir), 1600);
    expire(50);
    expire(51);
}

} // namespace
