// IPv4 reassembly: datagrams in and out of order, trimming, conflicting
// last fragments, duplicates and overlaps with their counters, the ECN
// rules, oversized datagrams, DF datagrams, expiry, and a flood of
// incomplete datagrams followed by a good one.
#include "path_test.h"
#include "inetpeer_start.h"
#include "seam/seam_workqueue.h"
#include <net/ip.h>
#include <net/ip_defrag.h>
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <morvu/rcupdate.h>
#include <morvu/sysctl.h>

void seam_rcu_quiescent();

namespace {

constexpr u32 SRC = 0xc0000202, DST = 0xc6336402;

class IpDefrag : public path_env {
public:
    static void SetUpTestSuite()
    {
        net_host_start();
        inet_peer_host_start();
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
        ASSERT_EQ(register_pernet_subsys(&inet_peer_net_ops), 0);
        // The protocol record and its cache are made once; the namespace
        // records join for this suite only.
        static bool started;
        if (!started) {
            started = true;
            ASSERT_EQ(ipv4_frag_subsys_init(), 0);
        } else {
            ASSERT_EQ(register_pernet_subsys(&ip4_frags_ops), 0);
        }
    }
    static void TearDownTestSuite()
    {
        unregister_pernet_subsys(&ip4_frags_ops);
        settle();
        unregister_pernet_subsys(&inet_peer_net_ops);
        unregister_pernet_subsys(&ipv4_mib_ops);
    }

    net_device *dev = nullptr;
    fqdir *dir = nullptr;
    long high = 0, low = 0;

    void SetUp() override
    {
        path_env::SetUp();
        settle();
        dev = make_dev();
        dir = ipv4_frag_dir(&init_net);
        ASSERT_NE(dir, nullptr);
        high = dir->high_thresh;
        low = dir->low_thresh;
        dir->max_dist = 0;
        seam_log_clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(frag_mem_limit(dir), 0) << "a queue was left waiting";
        dir->high_thresh = high;
        dir->low_thresh = low;
        dir->max_dist = 64;
        settle();
        expect_no_leaks();
        path_env::TearDown();
    }

    // The table's resizes and the queues' deferred frees run.
    static void settle()
    {
        while (seam_workqueue_run())
            ;
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
    }
    static u64 stat(int field) { return ip_stats_read(&init_net, field); }

    // A fragment of datagram id: data bytes [offset, offset + len) of the
    // pattern, more-fragments and DF as given.
    skbuff *frag(u16 id, int offset, int len, bool mf, bool df = false, u8 tos = 0)
    {
        skbuff *skb = alloc_skb((unsigned int)(32 + 20 + len), GFP_KERNEL);
        skb_reserve(skb, 32);
        u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned int)(20 + len)));
        skb_reset_network_header(skb);
        iphdr *iph = reinterpret_cast<iphdr *>(p);
        iph->version_ihl = 0x45;
        iph->tos = tos;
        iph->tot_len = cpu_to_be16((u16)(20 + len));
        iph->id = cpu_to_be16(id);
        iph->frag_off = cpu_to_be16((u16)((offset >> 3) | (mf ? IP_MF : 0) | (df ? IP_DF : 0)));
        iph->ttl = 64;
        iph->protocol = 17;
        iph->saddr = cpu_to_be32(SRC);
        iph->daddr = cpu_to_be32(DST);
        ip_send_check(iph);
        for (int i = 0; i < len; i++)
            p[20 + i] = pattern_byte((size_t)(offset + i));
        skb->dev = dev;
        skb->protocol = cpu_to_be16(0x0800);
        return skb;
    }
    int defrag(skbuff *skb) { return ip_defrag(&init_net, skb, IP_DEFRAG_USER_LOCAL); }

    // The datagram's bytes after the header are the pattern from 0.
    static void expect_whole(skbuff *skb, unsigned int data_len)
    {
        const std::vector<u8> b = skb_bytes(skb);
        ASSERT_EQ(b.size(), 20 + data_len);
        const iphdr *iph = ip_hdr(skb);
        EXPECT_EQ(be16_to_cpu(iph->tot_len), 20 + data_len);
        EXPECT_EQ(csum_fold(csum_partial(b.data(), 20, 0)), 0) << "header checksum";
        for (unsigned int i = 0; i < data_len; i++)
            ASSERT_EQ(b[20 + i], pattern_byte(i)) << "byte " << i;
    }

    // Runs the expiry of datagram id's queue now.
    void expire(u16 id)
    {
        ipv4_frag_key key{};
        key.saddr = cpu_to_be32(SRC);
        key.daddr = cpu_to_be32(DST);
        key.id = cpu_to_be16(id);
        key.protocol = 17;
        inet_frag_queue *q = inet_frag_find(dir, &key);
        ASSERT_NE(q, nullptr);
        inet_frag_put(q);
        ASSERT_TRUE(del_timer(&q->timer));
        q->timer.function(&q->timer);
    }
};

TEST_F(IpDefrag, any_order_gives_the_same_datagram)
{
    const u64 reqds = stat(IPSTATS_MIB_REASMREQDS), oks = stat(IPSTATS_MIB_REASMOKS);
    // Reverse order: the first fragment completes it.
    EXPECT_EQ(defrag(frag(1, 2960, 1040, false)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(1, 1480, 1480, true)), -EINPROGRESS);
    skbuff *first = frag(1, 0, 1480, true);
    ASSERT_EQ(defrag(first), 0);
    expect_whole(first, 4000);
    EXPECT_EQ(ip_hdr(first)->frag_off, 0);
    kfree_skb(first);

    // Completed by the middle one, which becomes the head.
    EXPECT_EQ(defrag(frag(2, 0, 1480, true)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(2, 2960, 1040, false)), -EINPROGRESS);
    skbuff *mid = frag(2, 1480, 1480, true);
    ASSERT_EQ(defrag(mid), 0);
    expect_whole(mid, 4000);
    EXPECT_EQ(mid->dev, dev);
    EXPECT_EQ(IPCB(mid)->frag_max_size, 1500);
    kfree_skb(mid);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMREQDS) - reqds, 6u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMOKS) - oks, 2u);
}

// In receive context (bottom halves off) a new queue keeps the hash its
// lookup took, and insertion and removal find its bucket with it: a wrong
// one leaves the queue in the table once the datagram is whole.
TEST_F(IpDefrag, in_receive_context_the_queue_keeps_its_lookups_hash)
{
    ipv4_frag_key key{};
    key.saddr = cpu_to_be32(SRC);
    key.daddr = cpu_to_be32(DST);
    key.id = cpu_to_be16(31);
    key.protocol = 17;
    for (int round = 0; round < 3; round++) {
        local_bh_disable();
        ASSERT_EQ(defrag(frag(31, 0, 1480, true)), -EINPROGRESS);
        EXPECT_EQ(atomic_read(&dir->table.nelems), 1);
        rcu_read_lock();
        auto *q = static_cast<inet_frag_queue *>(rhashtable_lookup(&dir->table, &key, ip4_frags.rhash_params));
        ASSERT_NE(q, nullptr);
        const ipv4_frag_queue *qp = container_of(q, ipv4_frag_queue, q);
        EXPECT_TRUE(qp->hash_known);
        EXPECT_EQ(qp->hash_seed, dir->table.tbl->hash_rnd);
        EXPECT_EQ(qp->key_hash, rht_default_word_hash(&key, 5, dir->table.tbl->hash_rnd));
        rcu_read_unlock();
        skbuff *last = frag(31, 1480, 520, false);
        ASSERT_EQ(defrag(last), 0);
        local_bh_enable();
        EXPECT_EQ(atomic_read(&dir->table.nelems), 0) << "round " << round;
        expect_whole(last, 2000);
        kfree_skb(last);
    }
    // Outside it the queue hashes its key afresh, and the same holds.
    ASSERT_EQ(defrag(frag(32, 0, 1480, true)), -EINPROGRESS);
    key.id = cpu_to_be16(32);
    rcu_read_lock();
    auto *q = static_cast<inet_frag_queue *>(rhashtable_lookup(&dir->table, &key, ip4_frags.rhash_params));
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(container_of(q, ipv4_frag_queue, q)->hash_known);
    rcu_read_unlock();
    skbuff *last = frag(32, 1480, 520, false);
    ASSERT_EQ(defrag(last), 0);
    EXPECT_EQ(atomic_read(&dir->table.nelems), 0);
    expect_whole(last, 2000);
    kfree_skb(last);
}

// The table's compare tells apart keys that differ in any one byte.
TEST_F(IpDefrag, the_tables_compare_sees_a_difference_at_each_byte)
{
    inet_frag_queue q{};
    ipv4_frag_key key;
    u8 *b = reinterpret_cast<u8 *>(&key);
    for (size_t i = 0; i < sizeof(key); i++)
        b[i] = (u8)(i * 13 + 5);
    q.key.v4 = key;
    rhashtable_compare_arg arg{&dir->table, &key};
    EXPECT_EQ(ip4_frags.rhash_params.obj_cmpfn(&arg, &q), 0);
    for (size_t i = 0; i < sizeof(key); i++) {
        for (u8 bit : {u8(0x01), u8(0x80)}) {
            ipv4_frag_key other = key;
            reinterpret_cast<u8 *>(&other)[i] ^= bit;
            arg.key = &other;
            EXPECT_NE(ip4_frags.rhash_params.obj_cmpfn(&arg, &q), 0) << "byte " << i << " bit " << (int)bit;
        }
    }
}

TEST_F(IpDefrag, a_fragment_not_last_is_trimmed_to_whole_eights)
{
    EXPECT_EQ(defrag(frag(3, 0, 13, true)), -EINPROGRESS);
    skbuff *last = frag(3, 8, 5, false);
    ASSERT_EQ(defrag(last), 0);
    expect_whole(last, 13);
    kfree_skb(last);
}

TEST_F(IpDefrag, conflicts_duplicates_and_overlaps)
{
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS), overlaps = stat(IPSTATS_MIB_REASM_OVERLAPS);
    // A second last fragment with another end throws the datagram away.
    EXPECT_EQ(defrag(frag(4, 0, 8, true)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(4, 16, 8, false)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(4, 8, 8, false)), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    EXPECT_EQ(frag_mem_limit(dir), 0) << "the queue went with it";

    // A duplicate is dropped alone and counts nothing.
    EXPECT_EQ(defrag(frag(5, 0, 16, true)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(5, 0, 16, true)), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    // An overlap discards the datagram.
    EXPECT_EQ(defrag(frag(5, 8, 16, true)), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASM_OVERLAPS) - overlaps, 1u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 2u);
    // A fragment with no data is refused; so is one past the known end.
    EXPECT_EQ(defrag(frag(6, 0, 0, true)), -EINVAL);
    EXPECT_EQ(defrag(frag(7, 8, 8, false)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(7, 16, 8, true)), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 4u);
}

TEST_F(IpDefrag, ecn_of_the_fragments)
{
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    // Not-ECT with CE cannot be one datagram.
    EXPECT_EQ(defrag(frag(8, 0, 8, true, false, 0)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(8, 8, 8, false, false, 3)), -EINVAL);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    // ECT(0) with CE is CE.
    EXPECT_EQ(defrag(frag(9, 0, 8, true, false, 2)), -EINPROGRESS);
    skbuff *last = frag(9, 8, 8, false, false, 3);
    ASSERT_EQ(defrag(last), 0);
    EXPECT_EQ(ip_hdr(last)->tos & 3, 3);
    kfree_skb(last);
}

TEST_F(IpDefrag, oversized_datagram_is_refused)
{
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    EXPECT_EQ(defrag(frag(10, 0, 32768, true)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(10, 32768, 32768, false)), -E2BIG);
    EXPECT_NE(strstr(seam_log(), "IPv4: Oversized IP packet from 192.0.2.2"), nullptr) << seam_log();
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
}

TEST_F(IpDefrag, df_fragments_keep_df_and_the_largest_size)
{
    EXPECT_EQ(defrag(frag(11, 0, 1000, true, true)), -EINPROGRESS);
    skbuff *last = frag(11, 1000, 200, false, true);
    ASSERT_EQ(defrag(last), 0);
    EXPECT_EQ(be16_to_cpu(ip_hdr(last)->frag_off), IP_DF);
    EXPECT_TRUE(IPCB(last)->flags & IPSKB_FRAG_PMTU);
    EXPECT_EQ(IPCB(last)->frag_max_size, 1020);
    kfree_skb(last);
    // The largest without DF: no DF on the datagram.
    EXPECT_EQ(defrag(frag(12, 0, 1000, true, false)), -EINPROGRESS);
    last = frag(12, 1000, 200, false, true);
    ASSERT_EQ(defrag(last), 0);
    EXPECT_EQ(ip_hdr(last)->frag_off, 0);
    EXPECT_FALSE(IPCB(last)->flags & IPSKB_FRAG_PMTU);
    kfree_skb(last);
}

TEST_F(IpDefrag, expiry_counts_with_or_without_the_first_fragment)
{
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS), timeouts = stat(IPSTATS_MIB_REASMTIMEOUT);
    EXPECT_EQ(defrag(frag(13, 8, 8, true)), -EINPROGRESS);
    expire(13);
    EXPECT_EQ(defrag(frag(14, 0, 8, true)), -EINPROGRESS);
    expire(14);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMTIMEOUT) - timeouts, 2u);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 2u);
}

// Incomplete datagrams fill the memory; refused creations throw out the
// oldest, so a good datagram still gets through.
TEST_F(IpDefrag, a_flood_of_incomplete_datagrams_does_not_stop_new_ones)
{
    dir->high_thresh = 256 * 1024;
    dir->low_thresh = 192 * 1024;
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    int refused = 0;
    for (u16 id = 100; id < 400; id++)
        if (defrag(frag(id, 0, 1000, true)) == -ENOMEM)
            refused++;
    EXPECT_GT(refused, 0);
    EXPECT_LE(frag_mem_limit(dir), dir->high_thresh + 4096);
    const u64 failed = stat(IPSTATS_MIB_REASMFAILS) - fails;
    EXPECT_GT(failed, (u64)refused) << "evicted queues count too";
    EXPECT_EQ(defrag(frag(1, 0, 1000, true)), -EINPROGRESS);
    skbuff *last = frag(1, 1000, 100, false);
    ASSERT_EQ(defrag(last), 0);
    expect_whole(last, 1100);
    kfree_skb(last);
    // What is left of the flood expires.
    for (u16 id = 100; id < 400; id++) {
        ipv4_frag_key key{};
        key.saddr = cpu_to_be32(SRC);
        key.daddr = cpu_to_be32(DST);
        key.id = cpu_to_be16(id);
        key.protocol = 17;
        dir->high_thresh = 4 << 20;
        inet_frag_queue *q = inet_frag_find(dir, &key);
        ASSERT_NE(q, nullptr);
        if (q->meat) {
            inet_frag_put(q);
            ASSERT_TRUE(del_timer(&q->timer));
            q->timer.function(&q->timer);
        } else {
            // Evicted before: the lookup made it anew.
            spin_lock(&q->lock);
            inet_frag_kill(q);
            spin_unlock(&q->lock);
            inet_frag_put(q);
        }
    }
}

// More fragments from the source than the distance allows went by while the
// datagram waited: it starts over from the fragment that came.
TEST_F(IpDefrag, a_datagram_that_waited_too_long_among_others_restarts)
{
    dir->max_dist = 2;
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    EXPECT_EQ(defrag(frag(20, 0, 8, true)), -EINPROGRESS);
    for (u16 id = 21; id <= 23; id++)
        EXPECT_EQ(defrag(frag(id, 0, 8, true)), -EINPROGRESS);
    EXPECT_EQ(defrag(frag(20, 8, 8, false)), -EINPROGRESS) << "its first fragment was dropped";
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    skbuff *first = frag(20, 0, 8, true);
    ASSERT_EQ(defrag(first), 0);
    expect_whole(first, 16);
    kfree_skb(first);
    for (u16 id = 21; id <= 23; id++)
        expire(id);
    settle();
    inetpeer_invalidate_tree(inet_peer_base_of(&init_net));
}

// The settings as /proc/sys reaches them: each threshold bounds the other.
TEST_F(IpDefrag, thresholds_bound_each_other)
{
    // A table of our own in "net/ipv4" gives the directory to look in.
    static int probe_value;
    static const sysctl_entry probe[] = {
        {"ktest_frag_probe", &probe_value, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {},
    };
    sysctl_table_header *own = register_net_sysctl(&init_net, "net/ipv4", probe);
    ASSERT_NE(own, nullptr);
    auto handle = [&](const char *name, int write, char *buf, size_t *len) {
        sysctl_table_header *head = nullptr;
        const sysctl_entry *e = sysctl_dir_find_entry(own->parent, name, strlen(name), &head);
        EXPECT_NE(e, nullptr) << name;
        loff_t pos = 0;
        return e ? e->proc_handler(e, write, buf, len, &pos) : -ENOENT;
    };
    auto write = [&](const char *name, const char *text) {
        char buf[32];
        strcpy(buf, text);
        size_t len = strlen(buf);
        return handle(name, 1, buf, &len);
    };
    EXPECT_EQ(write("ipfrag_high_thresh", "1000\n"), -EINVAL) << "below the low threshold";
    EXPECT_EQ(write("ipfrag_low_thresh", "5000000\n"), -EINVAL) << "above the high threshold";
    EXPECT_EQ(dir->high_thresh, high);
    EXPECT_EQ(write("ipfrag_high_thresh", "5000000\n"), 0);
    EXPECT_EQ(dir->high_thresh, 5000000);
    EXPECT_EQ(write("ipfrag_max_dist", "-1\n"), -EINVAL);
    char buf[32] = {};
    size_t len = sizeof(buf) - 1;
    ASSERT_EQ(handle("ipfrag_time", 0, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "30\n") << "ticks shown in seconds";
    unregister_net_sysctl_table(own);
}

// A namespace without a directory drops fragments as failures.
TEST_F(IpDefrag, no_directory_no_reassembly)
{
    unregister_pernet_subsys(&ip4_frags_ops);
    settle();
    EXPECT_EQ(ipv4_frag_dir(&init_net), nullptr);
    const u64 fails = stat(IPSTATS_MIB_REASMFAILS);
    EXPECT_EQ(defrag(frag(30, 0, 8, true)), -ENOMEM);
    EXPECT_EQ(stat(IPSTATS_MIB_REASMFAILS) - fails, 1u);
    ASSERT_EQ(register_pernet_subsys(&ip4_frags_ops), 0);
    dir = ipv4_frag_dir(&init_net);
    ASSERT_NE(dir, nullptr);
    high = dir->high_thresh;
    low = dir->low_thresh;
    dir->max_dist = 0;
}

TEST_F(IpDefrag, check_defrag_passes_whole_packets)
{
    skbuff *whole = frag(15, 0, 100, false);
    EXPECT_EQ(ip_check_defrag(&init_net, whole, IP_DEFRAG_USER_AF_PACKET), whole);
    kfree_skb(whole);
    EXPECT_EQ(ip_check_defrag(&init_net, frag(16, 0, 8, true), IP_DEFRAG_USER_AF_PACKET), nullptr);
    skbuff *last = frag(16, 8, 8, false);
    skbuff *got = ip_check_defrag(&init_net, last, IP_DEFRAG_USER_AF_PACKET);
    ASSERT_EQ(got, last);
    expect_whole(got, 16);
    kfree_skb(got);
}

} // namespace
