// Reassembly queues: the run tree (appends, duplicates, overlaps, gaps
// filled by runs of their own), pulling the head, gluing a datagram whose
// last fragment is not its first, the directory's memory count, lookups above
// the high threshold with eviction of the oldest queues, expiry, and a
// namespace teardown with queues waiting.
#include "skb_test.h"
#include "seam/seam_workqueue.h"
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <morvu/rcupdate.h>
#include <morvu/jiffies.h>

namespace {

struct test_queue {
    inet_frag_queue q;
    int tag;
};

int destroyed, expired, evicted;

void tq_init(inet_frag_queue *q, const void *key) { memcpy(&q->key.v4, key, sizeof(ipv4_frag_key)); }
void tq_free(inet_frag_queue *) { destroyed++; }
void tq_expire(wheel_timer *t)
{
    inet_frag_queue *q = container_of(t, inet_frag_queue, timer);
    expired++;
    spin_lock(&q->lock);
    inet_frag_kill(q);
    spin_unlock(&q->lock);
    inet_frag_put(q);
}
void tq_evicted(inet_frag_queue *) { evicted++; }

ipv4_frag_key key_of(u16 id)
{
    ipv4_frag_key k{};
    k.saddr = cpu_to_be32(0xc0000202);
    k.daddr = cpu_to_be32(0xc6336402);
    k.id = cpu_to_be16(id);
    k.protocol = 17;
    return k;
}

class InetFrag : public skb_env {
public:
    inet_frags frags{};
    fqdir *dir = nullptr;

    void SetUp() override
    {
        skb_env::SetUp();
        destroyed = expired = evicted = 0;
        frags.qsize = sizeof(test_queue);
        frags.constructor = tq_init;
        frags.destructor = tq_free;
        frags.frag_expire = tq_expire;
        frags.evicted = tq_evicted;
        frags.frags_cache_name = "ktest-frags";
        frags.rhash_params.key_len = sizeof(ipv4_frag_key);
        frags.rhash_params.key_offset = offsetof(inet_frag_queue, key);
        frags.rhash_params.head_offset = offsetof(inet_frag_queue, node);
        frags.rhash_params.automatic_shrinking = true;
        ASSERT_EQ(inet_frags_init(&frags), 0);
        ASSERT_EQ(fqdir_init(&dir, &frags, &init_net), 0);
        dir->high_thresh = 4 << 20;
        dir->low_thresh = 3 << 20;
        dir->timeout = 30 * HZ;
    }
    void TearDown() override
    {
        if (dir)
            teardown();
        inet_frags_fini(&frags);
        EXPECT_EQ(frags.frags_cachep, nullptr);
        expect_no_leaks();
    }
    void teardown()
    {
        fqdir_pre_exit(dir);
        fqdir_exit(dir);
        dir = nullptr;
        while (seam_workqueue_run())
            ;
        for (int i = 0; i < 4; i++)
            seam_rcu_quiescent();
    }
    // A fragment of the datagram's bytes [offset, end), charged to the
    // directory as the protocol does when it queues one.
    int add(inet_frag_queue *q, int offset, int end)
    {
        skbuff *skb = linear((unsigned int)(end - offset), 0, (unsigned int)offset);
        skb_reset_network_header(skb);
        const unsigned int truesize = skb->charged_size;
        const int r = inet_frag_queue_insert(q, skb, offset, end);
        if (r == IPFRAG_OK)
            add_frag_mem_limit(dir, truesize);
        else
            kfree_skb(skb);
        return r;
    }
    static std::vector<std::pair<int, int>> runs(const inet_frag_queue *q)
    {
        std::vector<std::pair<int, int>> v;
        for (rb_node *n = rb_first(&q->rb_fragments); n; n = rb_next(n)) {
            const skbuff *s = rb_entry(n, skbuff, rbnode);
            v.emplace_back(inet_frag_offset(s), FRAG_CB(s)->frag_run_len);
        }
        return v;
    }
    void done_with(inet_frag_queue *q)
    {
        spin_lock(&q->lock);
        inet_frag_kill(q);
        spin_unlock(&q->lock);
        inet_frag_put(q);
    }
};

using run_list = std::vector<std::pair<int, int>>;

TEST_F(InetFrag, run_tree_appends_refuses_and_fills_gaps)
{
    const ipv4_frag_key k = key_of(1);
    inet_frag_queue *q = inet_frag_find(dir, &k);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(frag_mem_limit(dir), (long)sizeof(test_queue));

    // In order: one run.
    EXPECT_EQ(add(q, 0, 8), IPFRAG_OK);
    EXPECT_EQ(add(q, 8, 16), IPFRAG_OK);
    EXPECT_EQ(add(q, 16, 24), IPFRAG_OK);
    EXPECT_EQ(runs(q), (run_list{{0, 24}}));
    EXPECT_EQ(inet_frag_offset(q->fragments_tail), 16);
    // A repeat inside the run stays out; a partial overlap, in the tree or
    // past the tail's end, is refused.
    EXPECT_EQ(add(q, 8, 16), IPFRAG_DUP);
    EXPECT_EQ(add(q, 4, 12), IPFRAG_DUP) << "any part of a run repeats it";
    EXPECT_EQ(add(q, 20, 28), IPFRAG_OVERLAP);
    // A gap, then fragments filling it become runs of their own.
    EXPECT_EQ(add(q, 40, 48), IPFRAG_OK);
    EXPECT_EQ(q->last_run_head, q->fragments_tail);
    EXPECT_EQ(add(q, 36, 44), IPFRAG_OVERLAP) << "into a run from the gap before it";
    EXPECT_EQ(add(q, 32, 40), IPFRAG_OK);
    EXPECT_EQ(add(q, 24, 32), IPFRAG_OK);
    EXPECT_EQ(runs(q), (run_list{{0, 24}, {24, 8}, {32, 8}, {40, 8}}));
    EXPECT_EQ(add(q, 28, 36), IPFRAG_OVERLAP) << "across two runs";
    EXPECT_EQ(add(q, 44, 48), IPFRAG_DUP);
    EXPECT_EQ(inet_frag_offset(q->fragments_tail), 40) << "the tail is still the last fragment";
    // Appending continues the last run.
    EXPECT_EQ(add(q, 48, 56), IPFRAG_OK);
    EXPECT_EQ(runs(q).back(), std::make_pair(40, 16));

    // Pulling the head: the run goes on from its second fragment.
    const long before = frag_mem_limit(dir);
    skbuff *first = inet_frag_pull_head(q);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(inet_frag_offset(first), 0);
    EXPECT_EQ(runs(q).front(), std::make_pair(8, 16));
    EXPECT_EQ(frag_mem_limit(dir), before - (long)first->charged_size);
    first->sk = nullptr;
    kfree_skb(first);

    done_with(q);
    EXPECT_EQ(frag_mem_limit(dir), 0) << "every fragment and the queue uncharged";
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 1);
}

// The datagram completed by a fragment that is not its first: that buffer
// becomes the head and carries every byte in order, whether it arrived as
// a run of its own or at the end of a run (the head's, or a later one's).
TEST_F(InetFrag, reassembly_glues_in_order_around_the_completing_fragment)
{
    struct {
        const char *name;
        std::vector<std::pair<int, int>> queued; // fragments before the last
        int offset, end;                         // the last
        run_list runs;                           // once it is queued
    } cases[] = {
        {"a run of its own", {{0, 100}, {200, 300}, {300, 333}}, 100, 200, {{0, 100}, {100, 100}, {200, 133}}},
        {"after the head", {{0, 100}}, 100, 333, {{0, 333}}},
        {"after a later fragment", {{0, 100}, {100, 200}}, 200, 333, {{0, 333}}},
        {"a later run's end", {{0, 100}, {150, 200}, {100, 150}}, 200, 333, {{0, 100}, {100, 50}, {150, 183}}},
    };
    u16 id = 2;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ipv4_frag_key k = key_of(id++);
        inet_frag_queue *q = inet_frag_find(dir, &k);
        ASSERT_NE(q, nullptr);
        for (const auto &f : c.queued)
            ASSERT_EQ(add(q, f.first, f.second), IPFRAG_OK);
        skbuff *last = linear((unsigned int)(c.end - c.offset), 0, (unsigned int)c.offset);
        skb_reset_network_header(last);
        add_frag_mem_limit(dir, last->charged_size);
        skbuff *prev_tail = q->fragments_tail;
        ASSERT_EQ(inet_frag_queue_insert(q, last, c.offset, c.end), IPFRAG_OK);
        EXPECT_EQ(runs(q), c.runs);

        void *cursor = inet_frag_reasm_prepare(q, last, prev_tail);
        ASSERT_NE(cursor, nullptr);
        EXPECT_EQ(inet_frag_offset(last), 0) << "the completing buffer is now the head";
        EXPECT_EQ(runs(q), c.runs) << "the runs keep their places";
        EXPECT_EQ(rb_entry(rb_first(&q->rb_fragments), skbuff, rbnode), last);
        inet_frag_reasm_finish(q, last, cursor, false);
        EXPECT_TRUE(RB_EMPTY_ROOT(&q->rb_fragments));
        ASSERT_EQ(last->len, 333u);
        const std::vector<u8> got = skb_bytes(last);
        for (size_t i = 0; i < got.size(); i++)
            ASSERT_EQ(got[i], pattern_byte(i)) << "byte " << i;
        EXPECT_EQ(frag_mem_limit(dir), (long)sizeof(test_queue)) << "the glued fragments are the head's now";
        q->fragments_tail = q->last_run_head = nullptr;
        done_with(q);
        last->sk = nullptr;
        kfree_skb(last);
        EXPECT_EQ(frag_mem_limit(dir), 0);
    }
}

TEST_F(InetFrag, lookups_above_the_high_threshold_and_eviction)
{
    const ipv4_frag_key k1 = key_of(1), k2 = key_of(2), k3 = key_of(3);
    inet_frag_queue *q1 = inet_frag_find(dir, &k1);
    inet_frag_queue *q2 = inet_frag_find(dir, &k2);
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    EXPECT_NE(q1, q2);
    EXPECT_EQ(inet_frag_find(dir, &k1), q1) << "the same datagram, the same queue";
    inet_frag_put(q1);
    ASSERT_EQ(add(q1, 0, 1000), IPFRAG_OK);
    ASSERT_EQ(add(q2, 0, 1000), IPFRAG_OK);
    // Left to the table and their timers, as between fragments.
    inet_frag_put(q1);
    inet_frag_put(q2);

    // Over the limit a waiting datagram still finds its queue; a new one
    // is refused and the oldest queues make room down to the low mark.
    const long used = frag_mem_limit(dir);
    dir->high_thresh = used - 1;
    dir->low_thresh = used / 2 + 1;
    inet_frag_queue *again = inet_frag_find(dir, &k2);
    EXPECT_EQ(again, q2);
    inet_frag_put(again);
    EXPECT_EQ(inet_frag_find(dir, &k3), nullptr);
    EXPECT_EQ(evicted, 1);
    EXPECT_FALSE(q2->flags & INET_FRAG_COMPLETE) << "the oldest went, the newer stays";
    EXPECT_LE(frag_mem_limit(dir), dir->low_thresh);
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 1);
    // Under the limit again, new datagrams are taken.
    dir->high_thresh = 4 << 20;
    inet_frag_queue *q3 = inet_frag_find(dir, &k3);
    ASSERT_NE(q3, nullptr);
    // A dying namespace takes none, not even known ones.
    const long high = dir->high_thresh;
    dir->high_thresh = 0;
    EXPECT_EQ(inet_frag_find(dir, &k2), nullptr);
    dir->high_thresh = high;

    q2 = inet_frag_find(dir, &k2);
    ASSERT_NE(q2, nullptr);
    done_with(q2);
    done_with(q3);
    EXPECT_EQ(frag_mem_limit(dir), 0);
}

TEST_F(InetFrag, expiry_frees_the_queue_and_a_new_one_follows)
{
    const ipv4_frag_key k = key_of(4);
    inet_frag_queue *q = inet_frag_find(dir, &k);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(add(q, 8, 16), IPFRAG_OK);
    inet_frag_put(q);
    ASSERT_TRUE(timer_pending(&q->timer));
    EXPECT_EQ(q->timer.expires, (u32)(jiffies + 30 * HZ));
    ASSERT_TRUE(del_timer(&q->timer));
    q->timer.function(&q->timer);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(frag_mem_limit(dir), 0);
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 1);
    inet_frag_queue *fresh = inet_frag_find(dir, &k);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(RB_EMPTY_ROOT(&fresh->rb_fragments));
    done_with(fresh);
}

// The fixture's configuration as a constant, as a family's receive
// passes it.
constexpr rhashtable_params fixed_params = {
    .nelem_hint = 0,
    .key_len = sizeof(ipv4_frag_key),
    .key_offset = offsetof(inet_frag_queue, key),
    .head_offset = offsetof(inet_frag_queue, node),
    .max_size = 0,
    .min_size = 0,
    .automatic_shrinking = true,
    .hashfn = nullptr,
    .obj_hashfn = nullptr,
    .obj_cmpfn = nullptr,
};

// The constant-configuration lookup and the table's own find each other's
// queues, make one on a miss and refuse above the threshold alike.
TEST_F(InetFrag, fixed_configuration_lookup_matches_the_tables_own)
{
    std::vector<inet_frag_queue *> made;
    for (u16 id = 20; id < 36; id++) {
        const ipv4_frag_key k = key_of(id);
        inet_frag_queue *q = id & 1 ? inet_frag_find<fixed_params>(dir, &k) : inet_frag_find(dir, &k);
        ASSERT_NE(q, nullptr) << id;
        made.push_back(q);
    }
    for (u16 id = 20; id < 36; id++) {
        const ipv4_frag_key k = key_of(id);
        inet_frag_queue *a = inet_frag_find<fixed_params>(dir, &k), *b = inet_frag_find(dir, &k);
        EXPECT_EQ(a, made[id - 20]) << id;
        EXPECT_EQ(b, made[id - 20]) << id;
        inet_frag_put(a);
        inet_frag_put(b);
    }
    const long high = dir->high_thresh;
    dir->high_thresh = 1;
    const ipv4_frag_key fresh = key_of(99);
    EXPECT_EQ(inet_frag_find<fixed_params>(dir, &fresh), nullptr) << "a new datagram above the threshold";
    dir->high_thresh = high;
    for (inet_frag_queue *q : made)
        done_with(q);
}

// A family's miss: the new queue goes into the table with the constant
// configuration.
inet_frag_queue *fixed_miss(fqdir *d, const void *key, long high)
{
    return inet_frag_find_miss_by(
        d, key, high,
        [](rhashtable *t, inet_frag_queue *q) {
            return __rhashtable_insert_fast(t, &q->key, &q->node, fixed_params);
        },
        tq_init);
}

// Queues made by the constant-configuration insert are found by the
// table's own lookup and the other way round; a creator that finds its
// datagram's queue already in (a racing one) gets that queue with a
// reference more and undoes its own, with either insert.
TEST_F(InetFrag, fixed_configuration_insert_matches_the_tables_own)
{
    std::vector<inet_frag_queue *> made;
    for (u16 id = 40; id < 72; id++) {
        const ipv4_frag_key k = key_of(id);
        inet_frag_queue *q = id & 1 ? inet_frag_find<fixed_params, fixed_miss>(dir, &k) : inet_frag_find(dir, &k);
        ASSERT_NE(q, nullptr) << id;
        EXPECT_EQ(refcount_read(&q->refcnt), 3u) << id;
        made.push_back(q);
    }
    EXPECT_EQ(atomic_read(&dir->table.nelems), 32);
    for (u16 id = 40; id < 72; id++) {
        const ipv4_frag_key k = key_of(id);
        inet_frag_queue *a = inet_frag_find(dir, &k), *b = inet_frag_find<fixed_params, fixed_miss>(dir, &k);
        EXPECT_EQ(a, made[id - 40]) << id;
        EXPECT_EQ(b, made[id - 40]) << id;
        inet_frag_put(a);
        inet_frag_put(b);
    }
    const long mem = frag_mem_limit(dir);
    for (inet_frag_miss_fn miss : {fixed_miss, inet_frag_find_miss}) {
        for (u16 id : {41, 50}) {
            const ipv4_frag_key k = key_of(id);
            inet_frag_queue *q = made[id - 40];
            inet_frag_queue *r = miss(dir, &k, dir->high_thresh);
            EXPECT_EQ(r, q) << id;
            EXPECT_EQ(refcount_read(&q->refcnt), 4u) << id;
            inet_frag_put(r);
        }
    }
    EXPECT_EQ(atomic_read(&dir->table.nelems), 32) << "the raced queues stay out";
    EXPECT_EQ(frag_mem_limit(dir), mem) << "and give their memory back";
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 4);
    for (inet_frag_queue *q : made)
        done_with(q);
}

// A kill drops the timer's reference when it stops the timer and the
// table's when it takes the queue out, each once; a dying table keeps its
// own for the teardown.
TEST_F(InetFrag, kill_drops_the_timer_and_table_references_once)
{
    const ipv4_frag_key k1 = key_of(7), k2 = key_of(8), k3 = key_of(9);
    inet_frag_queue *q1 = inet_frag_find(dir, &k1);
    inet_frag_queue *q2 = inet_frag_find(dir, &k2);
    inet_frag_queue *q3 = inet_frag_find(dir, &k3);
    ASSERT_TRUE(q1 && q2 && q3);
    EXPECT_EQ(refcount_read(&q1->refcnt), 3u) << "the table's, the timer's and ours";

    // Both held: both go.
    inet_frag_kill(q1);
    EXPECT_EQ(refcount_read(&q1->refcnt), 1u);
    EXPECT_TRUE(q1->flags & INET_FRAG_COMPLETE);
    EXPECT_FALSE(timer_pending(&q1->timer));
    inet_frag_kill(q1);
    EXPECT_EQ(refcount_read(&q1->refcnt), 1u) << "a second kill drops nothing";
    inet_frag_queue *again = inet_frag_find(dir, &k1);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, q1) << "out of the table";
    done_with(again);
    inet_frag_put(q1);

    // The timer stopped already (its handler holds that reference): only
    // the table's goes.
    ASSERT_TRUE(del_timer(&q2->timer));
    inet_frag_kill(q2);
    EXPECT_EQ(refcount_read(&q2->refcnt), 2u);
    inet_frag_put(q2);
    inet_frag_put(q2);

    // A dying table: only the timer's goes.
    fqdir *d = dir;
    fqdir_pre_exit(d);
    inet_frag_kill(q3);
    EXPECT_EQ(refcount_read(&q3->refcnt), 2u);
    EXPECT_TRUE(q3->flags & INET_FRAG_HASH_DEAD);
    inet_frag_put(q3);
    fqdir_exit(d);
    dir = nullptr;
    while (seam_workqueue_run())
        ;
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 4);
}

// Teardown with queues waiting: two untouched (their timers pending), one
// whose expiry ran while the table was dying.
TEST_F(InetFrag, teardown_frees_every_waiting_queue_once)
{
    const ipv4_frag_key k1 = key_of(1), k2 = key_of(2), k3 = key_of(3);
    inet_frag_queue *q1 = inet_frag_find(dir, &k1);
    inet_frag_queue *q2 = inet_frag_find(dir, &k2);
    inet_frag_queue *q3 = inet_frag_find(dir, &k3);
    ASSERT_TRUE(q1 && q2 && q3);
    ASSERT_EQ(add(q1, 0, 64), IPFRAG_OK);
    ASSERT_EQ(add(q2, 0, 64), IPFRAG_OK);
    ASSERT_EQ(add(q3, 64, 128), IPFRAG_OK);
    ASSERT_EQ(add(q3, 0, 64), IPFRAG_OK);
    inet_frag_put(q1);
    inet_frag_put(q2);
    inet_frag_put(q3);
    EXPECT_EQ(refcount_read(&frags.refcnt), 2);

    fqdir *d = dir;
    fqdir_pre_exit(d);
    EXPECT_EQ(inet_frag_find(d, &k1), nullptr);
    ASSERT_TRUE(del_timer(&q2->timer));
    q2->timer.function(&q2->timer);
    EXPECT_TRUE(q2->flags & INET_FRAG_HASH_DEAD) << "left for the table's teardown";
    EXPECT_EQ(destroyed, 0);
    fqdir_exit(d);
    dir = nullptr;
    while (seam_workqueue_run())
        ;
    for (int i = 0; i < 4; i++)
        seam_rcu_quiescent();
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(refcount_read(&frags.refcnt), 1) << "the directory gave back its reference";
}

} // namespace

// Every size up to a few lines, on a line-aligned record: exactly the
// record's bytes are zeroed, whole lines, word run and bytes alike.
TEST(inet_frag_zero, zeroes_exactly_the_record_for_every_size)
{
    alignas(64) u8 buf[160];
    for (u32 size = 0; size <= 130; size++) {
        memset(buf, 0xa5, sizeof(buf));
        frag_queue_zero(buf, size);
        u32 first_set = 0, first_zero_after = size;
        while (first_set < size && buf[first_set] == 0)
            first_set++;
        while (first_zero_after < sizeof(buf) && buf[first_zero_after] == 0xa5)
            first_zero_after++;
        EXPECT_EQ(first_set, size) << "size " << size << ": a record byte left set";
        EXPECT_EQ(first_zero_after, sizeof(buf)) << "size " << size << ": a byte past the record changed";
    }
}
