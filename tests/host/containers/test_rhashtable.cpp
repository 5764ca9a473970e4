#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>
#include "containers_support.h"
#include <morvu/rhashtable.h>
#include <morvu/slab.h>
#include "seam/seam_workqueue.h"

namespace {

struct obj {
    u32 key;
    rhash_link node;
    int val;
};

struct lobj {
    u32 key;
    rhlist_link node;
    int val;
};

rhashtable_config make_params(bool shrink = false)
{
    rhashtable_config p{};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(obj, key);
    p.head_offset = offsetof(obj, node);
    p.automatic_shrinking = shrink;
    return p;
}

class RhashtableTest : public ContainerTest {
protected:
    void TearDown() override
    {
        seam_workqueue_run();
        ContainerTest::TearDown();
    }
    // Runs queued resizes and the RCU callbacks they left.
    static void settle()
    {
        while (seam_workqueue_run())
            ;
        seam_rcu_quiescent();
    }
};

} // namespace

TEST_F(RhashtableTest, rejects_config_without_key_or_hash)
{
    rhashtable ht;
    rhashtable_config p{};
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL);
    p.obj_hashfn = [](const void *, u32, u32) -> u32 { return 0; };
    EXPECT_EQ(rhashtable_init(&ht, &p), -EINVAL); // no compare function
}

TEST_F(RhashtableTest, first_table_size)
{
    rhashtable ht;
    auto p = make_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.tbl->size, 64u);
    rhashtable_destroy(&ht);
    p.nelem_hint = 100;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.tbl->size, 256u);
    rhashtable_destroy(&ht);
    p.nelem_hint = 0;
    p.min_size = 100;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.tbl->size, 128u);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, grows_past_75_percent_and_shrinks_below_30)
{
    rhashtable ht;
    auto p = make_params(true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(49);
    for (u32 i = 0; i < 48; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    }
    EXPECT_FALSE(work_pending(&ht.run_work));
    objs[48].key = 48;
    ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[48].node), 0);
    EXPECT_TRUE(work_pending(&ht.run_work));
    settle();
    EXPECT_EQ(ht.tbl->size, 128u);
    for (u32 i = 0; i < 49; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);

    for (u32 i = 48; i >= 38; i--)
        ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[i].node), 0);
    settle();
    EXPECT_EQ(ht.tbl->size, 128u); // 38 left: not below 30%
    ASSERT_EQ(rhashtable_remove_fast(&ht, &objs[37].node), 0);
    settle();
    EXPECT_EQ(ht.tbl->size, 64u);
    for (u32 i = 0; i < 37; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[40].node), -ENOENT);
    rhashtable_destroy(&ht);
}

// Removals while the resize is queued leave it queued; once it has run,
// the next removal below the threshold queues it again.
TEST_F(RhashtableTest, shrink_requeued_after_it_ran)
{
    rhashtable ht;
    auto p = make_params(true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(49);
    for (u32 i = 0; i < 49; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    }
    settle();
    ASSERT_EQ(ht.tbl->size, 128u);
    for (u32 i = 48; i >= 37; i--)
        ASSERT_EQ(rhashtable_remove_plain(&ht, &objs[i].node), 0);
    EXPECT_TRUE(work_pending(&ht.run_work));
    ASSERT_EQ(rhashtable_remove_plain(&ht, &objs[36].node), 0);
    EXPECT_TRUE(work_pending(&ht.run_work));
    settle();
    EXPECT_FALSE(work_pending(&ht.run_work));
    EXPECT_EQ(ht.tbl->size, 64u); // 36 left
    for (u32 i = 35; i >= 19; i--)
        ASSERT_EQ(rhashtable_remove_plain(&ht, &objs[i].node), 0);
    EXPECT_FALSE(work_pending(&ht.run_work)); // 19 left: not below 30%
    ASSERT_EQ(rhashtable_remove_plain(&ht, &objs[18].node), 0);
    EXPECT_TRUE(work_pending(&ht.run_work));
    settle();
    EXPECT_EQ(ht.tbl->size, 32u);
    for (u32 i = 0; i < 18; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, max_size_caps_elements)
{
    rhashtable ht;
    auto p = make_params();
    p.max_size = 1000;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    EXPECT_EQ(ht.p.max_size, 512u);
    EXPECT_EQ(ht.max_elems, 1024u);
    std::vector<obj> objs(1025);
    for (u32 i = 0; i < 1025; i++) {
        objs[i].key = i;
        int err = rhashtable_insert_fast(&ht, &objs[i].node);
        if (i < 1024)
            ASSERT_EQ(err, 0) << i;
        else
            EXPECT_EQ(err, -E2BIG);
        if (i % 100 == 0)
            settle();
    }
    settle();
    EXPECT_EQ(ht.tbl->size, 512u);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, lookup_insert_reports_existing_key)
{
    rhashtable ht;
    auto p = make_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    obj a{ 7, {}, 1 }, b{ 7, {}, 2 };
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &a.node), 0);
    EXPECT_EQ(rhashtable_lookup_insert_fast(&ht, &b.node), -EEXIST);
    u32 k = 7;
    EXPECT_EQ(rhashtable_lookup_fast(&ht, &k), &a);
    rhashtable_destroy(&ht);
}

// A known hash is taken only under its own seed: under another the object
// is hashed again, so a stale one never files it in the wrong bucket.
TEST_F(RhashtableTest, insert_with_a_known_hash_uses_it_only_under_its_seed)
{
    rhashtable ht;
    auto p = make_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    const u32 seed = ht.tbl->hash_rnd;
    obj objs[3] = {{11, {}, 1}, {12, {}, 2}, {13, {}, 3}};
    const u32 right[2] = {seed, rht_key_hash(&ht, ht.p, &objs[0].key, seed)};
    EXPECT_EQ(__rhashtable_insert_fast_known(&ht, &objs[0].key, &objs[0].node, ht.p, right), nullptr);
    // A hash for another seed, deliberately wrong for this one.
    const u32 stale[2] = {seed + 1, rht_key_hash(&ht, ht.p, &objs[1].key, seed) + 1};
    EXPECT_EQ(__rhashtable_insert_fast_known(&ht, &objs[1].key, &objs[1].node, ht.p, stale), nullptr);
    EXPECT_EQ(__rhashtable_insert_fast_known(&ht, &objs[2].key, &objs[2].node, ht.p, nullptr), nullptr);
    // The present key is reported as with the plain insertion.
    obj dup{11, {}, 4};
    EXPECT_EQ(__rhashtable_insert_fast_known(&ht, &dup.key, &dup.node, ht.p, right), &objs[0]);
    for (obj &o : objs) {
        EXPECT_EQ(rhashtable_lookup_fast(&ht, &o.key), &o) << o.key;
        EXPECT_EQ(rhashtable_remove_fast(&ht, &o.node), 0) << o.key;
    }
    EXPECT_EQ(atomic_read(&ht.nelems), 0);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, list_mode_keeps_same_key_objects_newest_first)
{
    rhltable hlt;
    rhashtable_config p{};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(lobj, key);
    p.head_offset = offsetof(lobj, node);
    ASSERT_EQ(rhltable_init(&hlt, &p), 0);
    lobj a{ 5, {}, 1 }, b{ 5, {}, 2 }, c{ 6, {}, 3 };
    EXPECT_EQ(rhltable_insert(&hlt, &a.node), 0);
    EXPECT_EQ(rhltable_insert(&hlt, &c.node), 0);
    EXPECT_EQ(rhltable_insert(&hlt, &b.node), 0);
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 3);
    u32 k = 5;
    rcu_read_lock();
    rhlist_link *l = rhltable_lookup(&hlt, &k);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(container_of(l, lobj, node), &b);
    ASSERT_NE(l->next, nullptr);
    EXPECT_EQ(container_of(l->next, lobj, node), &a);
    EXPECT_EQ(l->next->next, nullptr);
    rcu_read_unlock();
    EXPECT_EQ(rhltable_remove(&hlt, &a.node), 0);
    EXPECT_EQ(rhltable_remove(&hlt, &b.node), 0);
    EXPECT_EQ(rhltable_lookup(&hlt, &k), nullptr);
    EXPECT_EQ(atomic_read(&hlt.ht.nelems), 1);
    std::vector<int> freed;
    rhashtable_free_and_destroy(&hlt.ht, [](void *o, void *arg) {
        static_cast<std::vector<int> *>(arg)->push_back(static_cast<lobj *>(o)->val); }, &freed);
    EXPECT_EQ(freed, (std::vector<int>{ 3 }));
}

TEST_F(RhashtableTest, model_insert_lookup_remove_across_resizes)
{
    std::mt19937 rng(555);
    rhashtable ht;
    auto p = make_params(true);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> pool(3000);
    std::unordered_map<u32, obj *> model;
    std::vector<obj *> free_objs;
    for (auto &o : pool)
        free_objs.push_back(&o);
    std::set<u32> sizes;
    for (int step = 0; step < 20000; step++) {
        // Grow phase then shrink phase, so both directions happen.
        bool grow = (step / 5000) % 2 == 0;
        u32 key = rng() % 100000;
        if (!free_objs.empty() && (rng() % 10) < (grow ? 8u : 2u)) {
            obj *o = free_objs.back();
            o->key = key;
            int err = rhashtable_lookup_insert_fast(&ht, &o->node);
            if (model.count(key)) {
                ASSERT_EQ(err, -EEXIST);
            } else {
                ASSERT_EQ(err, 0);
                model[key] = o;
                free_objs.pop_back();
            }
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, (long)(rng() % std::min<size_t>(model.size(), 20)));
            ASSERT_EQ(rhashtable_remove_fast(&ht, &it->second->node), 0);
            free_objs.push_back(it->second);
            model.erase(it);
        }
        if (rng() % 50 == 0)
            seam_workqueue_run();
        if (rng() % 200 == 0)
            seam_rcu_quiescent();
        sizes.insert(ht.tbl->size);
        ASSERT_EQ((size_t)atomic_read(&ht.nelems), model.size());
        u32 probe = rng() % 100000;
        void *found = rhashtable_lookup_fast(&ht, &probe);
        ASSERT_EQ(found, model.count(probe) ? model[probe] : nullptr);
    }
    for (auto &kv : model)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &kv.first), kv.second);
    EXPECT_GE(sizes.size(), 4u) << "the table should have grown and shrunk";

    // A full walk sees every object exactly once.
    settle();
    rhashtable_walk_cursor iter;
    rhashtable_walk_enter(&ht, &iter);
    rhashtable_walk_start(&iter);
    std::set<u32> seen;
    void *o;
    while ((o = rhashtable_walk_next(&iter)) != nullptr) {
        ASSERT_FALSE(IS_ERR(o));
        ASSERT_TRUE(seen.insert(static_cast<obj *>(o)->key).second);
    }
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    EXPECT_EQ(seen.size(), model.size());
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, walk_interrupted_by_resize_restarts)
{
    rhashtable ht;
    auto p = make_params();
    // A seed-blind hash fixes where each key lands, so the walk's first
    // object, key 0, heads bucket 0 of both tables: the restart has to
    // return it again, not carry on from it.
    p.hashfn = [](const void *key, u32, u32) -> u32 { return *static_cast<const u32 *>(key); };
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(100);
    for (u32 i = 0; i < 40; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    }
    rhashtable_walk_cursor iter;
    rhashtable_walk_enter(&ht, &iter);
    EXPECT_EQ(rhashtable_walk_start_check(&iter), 0);
    void *first = rhashtable_walk_next(&iter);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<obj *>(first)->key, 0u);
    EXPECT_EQ(rhashtable_walk_peek(&iter), first);
    rhashtable_walk_stop(&iter);

    for (u32 i = 40; i < 100; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    }
    settle();
    EXPECT_GT(ht.tbl->size, 64u);
    EXPECT_EQ(rhashtable_walk_start_check(&iter), -EAGAIN);
    std::set<u32> seen;
    void *o;
    while ((o = rhashtable_walk_next(&iter)) != nullptr)
        seen.insert(static_cast<obj *>(o)->key);
    rhashtable_walk_stop(&iter);
    rhashtable_walk_exit(&iter);
    EXPECT_EQ(seen.size(), 100u);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, long_chain_forces_rehash_with_new_seed)
{
    rhashtable ht;
    auto p = make_params();
    // Every key hashes alike until the seed changes.
    p.hashfn = [](const void *key, u32, u32 seed) -> u32 {
        return seed == 0 ? 0 : *static_cast<const u32 *>(key) * 2654435761U ^ seed;
    };
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    ht.tbl->hash_rnd = 0;
    std::vector<obj> objs(20);
    for (u32 i = 0; i < 20; i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0) << i;
    }
    EXPECT_NE(ht.tbl->future_tbl, nullptr);
    settle();
    EXPECT_EQ(ht.tbl->size, 64u);
    for (u32 i = 0; i < 20; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, insert_fails_cleanly_without_memory)
{
    rhashtable ht;
    auto p = make_params();
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(66);
    for (u32 i = 0; i < 66; i++)
        objs[i].key = i;
    for (u32 i = 0; i < 65; i++)
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0);
    // Over 100% full with the worker not yet run: the insertion needs a
    // table now and cannot get one.
    seam_fail_allocations_after(0);
    EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[65].node), -ENOMEM);
    seam_fail_allocations_after(-1);
    EXPECT_EQ(atomic_read(&ht.nelems), 65);
    for (u32 i = 0; i < 65; i++)
        ASSERT_EQ(rhashtable_lookup_fast(&ht, &i), &objs[i]);
    settle();
    EXPECT_EQ(ht.tbl->size, 128u);
    EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[65].node), 0);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, element_cap_from_max_size)
{
    rhashtable ht;
    auto p = make_params();
    p.max_size = 64;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<obj> objs(129);
    for (u32 i = 0; i < 129; i++) {
        objs[i].key = i;
        EXPECT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), i < 128 ? 0 : -E2BIG);
    }
    settle();
    EXPECT_EQ(ht.tbl->size, 64u);
    rhashtable_destroy(&ht);
}

TEST_F(RhashtableTest, default_hash_edges)
{
    EXPECT_EQ(rht_default_hash("", 0, 0), 0xdeadbeefU);
    EXPECT_EQ(rht_default_hash("", 0, 5), 0xdeadbeefU + 5);
    // Different tails give different hashes; same bytes give the same one.
    const char a[] = "abcdefghijklmnopq", b[] = "abcdefghijklmnopr";
    EXPECT_NE(rht_default_hash(a, 17, 1), rht_default_hash(b, 17, 1));
    EXPECT_EQ(rht_default_hash(a, 17, 1), rht_default_hash(a, 17, 1));
    u32 w[3] = { 1, 2, 3 };
    EXPECT_EQ(rht_default_word_hash(w, 0, 9), 0xdeadbeefU + 9);
    EXPECT_NE(rht_default_word_hash(w, 3, 9), rht_default_word_hash(w, 2, 9));
}

TEST_F(RhashtableTest, bucket_lock_array_sized_by_processors)
{
    spinlock_t *locks = reinterpret_cast<spinlock_t *>(1);
    unsigned int mask = 0;
    ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, 256, 4, GFP_KERNEL), 0);
    EXPECT_EQ(mask, 3u);
    ASSERT_NE(locks, nullptr);
    for (unsigned int i = 0; i <= mask; i++)
        EXPECT_FALSE(spin_is_locked(&locks[i]));
    free_bucket_spinlocks(locks);
    ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, 16, 0, GFP_KERNEL), 0);
    EXPECT_EQ(mask, 15u);
    free_bucket_spinlocks(locks);
    free_bucket_spinlocks(nullptr);
}

TEST_F(RhashtableTest, nested_buckets_appear_on_insert)
{
    // A nested table as the allocator builds one when a large flat table
    // cannot be had: 2048 buckets, one hash bit resolved at the top.
    constexpr unsigned int entries = 1U << RHT_NESTED_SHIFT;
    auto *tbl = static_cast<rht_table *>(kzalloc(sizeof(rht_table) + sizeof(rhash_link *), GFP_KERNEL));
    ASSERT_NE(tbl, nullptr);
    tbl->size = 2048;
    tbl->nest = 1;
    auto **top = static_cast<void **>(kzalloc(entries * sizeof(void *), GFP_KERNEL));
    tbl->buckets[0] = reinterpret_cast<rhash_link *>(top);

    EXPECT_EQ(__rht_bucket_nested(tbl, 5), nullptr);
    rhash_link **empty = rht_bucket_nested(tbl, 5);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(*empty, nullptr);
    EXPECT_TRUE(rht_is_a_nulls(rht_ptr(empty)));

    rhash_link **b5 = rht_bucket_nested_insert(nullptr, tbl, 5);
    ASSERT_NE(b5, nullptr);
    EXPECT_EQ(*b5, nullptr);
    EXPECT_EQ(__rht_bucket_nested(tbl, 5), b5);
    // Hash 5 and 7 share the low bit, so the same leaf page; 4 does not.
    EXPECT_EQ(__rht_bucket_nested(tbl, 7), b5 + 1);
    EXPECT_EQ(__rht_bucket_nested(tbl, 4), nullptr);
    EXPECT_NE(top[1], nullptr);
    EXPECT_EQ(top[0], nullptr);
    EXPECT_EQ(rht_bucket_nested_insert(nullptr, tbl, 2047), __rht_bucket_nested(tbl, 2047));

    seam_fail_allocations_after(0);
    EXPECT_EQ(rht_bucket_nested_insert(nullptr, tbl, 4), nullptr);
    seam_fail_allocations_after(-1);

    kfree(top[1]);
    kfree(top);
    kfree(tbl);
}

// The one-word hash that 4-byte keys use is the word hash of one word.
TEST_F(RhashtableTest, one_word_hash_equals_the_word_hash_of_one_word)
{
    for (u32 key : {0u, 1u, 0x80000000u, 0xdeadbeefu, 12345u})
        for (u32 seed : {0u, 7u, 0xffffffffu})
            EXPECT_EQ(rht_one_word_hash(&key, 1, seed), rht_default_word_hash(&key, 1, seed)) << key << " " << seed;
    // At any alignment the key is the word its bytes make in memory.
    alignas(4) u8 buf[8] = {};
    for (u32 off = 0; off < 4; off++) {
        const u32 key = 0x01020304u * (off + 1);
        memcpy(buf + off, &key, sizeof(key));
        EXPECT_EQ(rht_one_word_hash(buf + off, 1, 9), rht_default_word_hash(&key, 1, 9)) << off;
    }
}

namespace {

// lookup3 as the byte hash was first written: whole words in the host's
// order, the tail packed a byte at a time with the first byte lowest.
u32 reference_byte_hash(const u8 *k, u32 length, u32 seed)
{
    auto rol = [](u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); };
    u32 a, b, c;
    a = b = c = 0xdeadbeefU + length + seed;
    while (length > 12) {
        u32 w[3];
        memcpy(w, k, 12);
        a += w[0]; b += w[1]; c += w[2];
        a -= c; a ^= rol(c, 4); c += b;
        b -= a; b ^= rol(a, 6); a += c;
        c -= b; c ^= rol(b, 8); b += a;
        a -= c; a ^= rol(c, 16); c += b;
        b -= a; b ^= rol(a, 19); a += c;
        c -= b; c ^= rol(b, 4); b += a;
        length -= 12;
        k += 12;
    }
    if (!length)
        return c;
    u32 tail[3] = { 0, 0, 0 };
    for (u32 i = 0; i < length; i++)
        tail[i / 4] += (u32)k[i] << (8 * (i % 4));
    return rht_hash_final(a + tail[0], b + tail[1], c + tail[2]);
}

} // namespace

// The byte hash and its in-line 4- and 8-byte forms against the reference,
// every length to 40 at four alignments.
TEST_F(RhashtableTest, byte_hash_and_its_word_forms_equal_the_reference)
{
    u8 buf[48 + 4];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (u8)(i * 37 + 0x81);
    for (u32 seed : {0u, 0x5a5a5a5au, 0xffffffffu}) {
        for (unsigned off = 0; off < 4; off++) {
            for (u32 len = 0; len <= 40; len++)
                EXPECT_EQ(rht_default_hash(buf + off, len, seed), reference_byte_hash(buf + off, len, seed))
                    << len << " " << off;
            EXPECT_EQ(rht_default_hash_4(buf + off, seed), reference_byte_hash(buf + off, 4, seed)) << off;
            EXPECT_EQ(rht_default_hash_8(buf + off, seed), reference_byte_hash(buf + off, 8, seed)) << off;
        }
    }
}

namespace {

// Keys of 4, 8 and 6 bytes take the one-word, word and byte hashes.
template <size_t N> struct sized_obj {
    unsigned char key[N];
    rhash_link node;
};

template <size_t N> constexpr rhashtable_params sized_params()
{
    rhashtable_params c{};
    c.key_len = N;
    c.key_offset = offsetof(sized_obj<N>, key);
    c.head_offset = offsetof(sized_obj<N>, node);
    return c;
}

template <size_t N> void mix_forms()
{
    static constexpr rhashtable_params p = sized_params<N>();
    rhashtable ht;
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<sized_obj<N>> objs(300);
    for (size_t i = 0; i < objs.size(); i++) {
        for (size_t b = 0; b < N; b++)
            objs[i].key[b] = (unsigned char)(b == 0 ? i : b == 1 ? i >> 8 : b * 31 + i); // distinct keys
        // Half through the caller's constant, half through the table's copy.
        int err = i & 1 ? rhashtable_insert_fast(&ht, &objs[i].node, p) : rhashtable_insert_fast(&ht, &objs[i].node);
        ASSERT_EQ(err, 0);
        if ((i & 63) == 63)
            seam_workqueue_run();
    }
    while (seam_workqueue_run())
        ;
    for (size_t i = 0; i < objs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rhashtable_lookup_fast(&ht, objs[i].key, p), &objs[i]);
        EXPECT_EQ(rhashtable_lookup_fast(&ht, objs[i].key), &objs[i]);
    }
    alignas(4) unsigned char absent[N];
    for (size_t b = 0; b < N; b++)
        absent[b] = 0xee;
    EXPECT_EQ(rhashtable_lookup_fast(&ht, absent, p), nullptr);
    // A key one bit off a present one in its last byte, then in its first
    // (a 2-byte key so changed is another object's).
    alignas(4) unsigned char near[N];
    for (size_t b : {N - 1, N > 2 ? size_t{0} : N - 1}) {
        memcpy(near, objs[7].key, N);
        near[b] ^= 0x80;
        EXPECT_EQ(rhashtable_lookup_fast(&ht, near, p), nullptr) << "byte " << b;
        EXPECT_EQ(rhashtable_lookup_fast(&ht, near), nullptr) << "byte " << b;
    }
    EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[5].node), 0);
    EXPECT_EQ(rhashtable_lookup_fast(&ht, objs[5].key, p), nullptr);
    rhashtable_destroy(&ht);
}

} // namespace

// The fast paths given the caller's constant configuration hash and compare
// exactly as the table's normalised copy does.
TEST_F(RhashtableTest, constant_configuration_agrees_with_the_tables_own)
{
    mix_forms<4>();
    mix_forms<8>();
    mix_forms<6>();
    mix_forms<12>();
    mix_forms<16>();
    mix_forms<20>();
    mix_forms<2>();
    mix_forms<36>();
    mix_forms<40>();
    settle();
}

// The in-line word hash of constant one to ten words, and the 2-byte hash,
// are the out-of-line ones.
template <u32 Words> void inline_hash_matches(const u32 *key, u32 seed)
{
    EXPECT_EQ(rht_word_hash_small(key, Words, seed), rht_default_word_hash(key, Words, seed)) << Words << " words";
    if constexpr (Words > 1)
        inline_hash_matches<Words - 1>(key, seed);
}

TEST_F(RhashtableTest, inline_word_hash_equals_the_word_hash)
{
    u32 key[RHT_INLINE_KEY / 4];
    for (u32 round = 0; round < 64; round++) {
        for (u32 i = 0; i < RHT_INLINE_KEY / 4; i++)
            key[i] = round * 0x9e3779b9u + i * 0x85ebca6bu;
        for (u32 seed : {0u, 0x5a5a5a5au, round}) {
            inline_hash_matches<RHT_INLINE_KEY / 4>(key, seed);
            EXPECT_EQ(rht_default_hash_2(key, seed), rht_default_hash(key, 2, seed));
        }
    }
}

// The in-line removal of a plain table finds what the general one finds,
// in the old table and in the one a rehash is filling; a second removal
// of either kind reports the object absent.
TEST_F(RhashtableTest, plain_removal_agrees_with_the_general_one)
{
    rhashtable ht;
    auto p = make_params(true);
    // Every key hashes alike until the seed changes: the chain forces a
    // rehash whose new table takes the later insertions.
    p.hashfn = [](const void *key, u32, u32 seed) -> u32 {
        return seed == 0 ? 0 : *static_cast<const u32 *>(key) * 2654435761U ^ seed;
    };
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    ht.tbl->hash_rnd = 0;
    std::vector<obj> objs(30);
    for (u32 i = 0; i < objs.size(); i++) {
        objs[i].key = i;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &objs[i].node), 0) << i;
    }
    ASSERT_NE(ht.tbl->future_tbl, nullptr);
    for (u32 i = 0; i < objs.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i & 2 ? rhashtable_remove_plain(&ht, &objs[i].node) : rhashtable_remove_fast(&ht, &objs[i].node), 0);
        EXPECT_EQ(rhashtable_remove_plain(&ht, &objs[i].node), -ENOENT);
        EXPECT_EQ(rhashtable_remove_fast(&ht, &objs[i].node), -ENOENT);
    }
    EXPECT_EQ((u32)atomic_read(&ht.nelems), 15u);
    settle();
    for (u32 i = 0; i < objs.size(); i++)
        EXPECT_EQ(rhashtable_lookup_fast(&ht, &i), i & 1 ? &objs[i] : nullptr) << i;
    for (u32 i = 1; i < objs.size(); i += 2)
        EXPECT_EQ(rhashtable_remove_plain(&ht, &objs[i].node), 0) << i;
    EXPECT_EQ((u32)atomic_read(&ht.nelems), 0u);
    // The last removals scheduled the shrink.
    settle();
    EXPECT_LT(ht.tbl->size, 64u);
    rhashtable_destroy(&ht);
}
