// Hash maps on their records: sizes and flags at creation, update flags,
// full maps with and without preallocation, next-key order and restart,
// bucket batches, per-CPU value layout, the free list's order and the LRU
// lists' refill, eviction and reclaim.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "map_fixture.h"
#include <morvu/rhashtable.h>

using namespace bpf_maps_test;

namespace {

// Drives the hash map variants through their operations tables and then looks at the result from
// two sides. The public side is walk and present, which list or probe the keys; the inner side is
// the htab cast, which gives bucket counts, pool addresses and LRU list types. Map types are
// written as numbers: 1 is the plain hash, 5 the per-CPU hash, 9 the LRU hash, 10 the per-CPU LRU
// hash and 13 the hash of maps. Tests that depend on bucket order ask for a zero seed, and the LRU
// tests depend on the exact order of inserts and lookups.
struct bpf_hash : map_env {
    static bpf_htab *htab(bpf_map *m) { return reinterpret_cast<bpf_htab *>(m); }
    // Starts with a null key and feeds each key back in until the map reports an error. The map
    // must not change meanwhile: a deleted current key restarts the iteration, and the list would
    // then contain keys twice.
    static std::vector<u32> walk(bpf_map *m)
    {
        std::vector<u32> keys;
        u32 k, next;
        const void *prev = nullptr;
        while (m->ops->map_next_key(m, prev, &next) == 0) {
            keys.push_back(next);
            k = next;
            prev = &k;
        }
        return keys;
    }
    // A program lookup marks an LRU element as referenced and so protects it from eviction. The
    // system call lookup is preferred where it exists, so that checking for a key does not change
    // what is evicted next.
    static bool present(bpf_map *m, u32 key) { return m->ops->map_lookup_sys ? m->ops->map_lookup_sys(m, &key) : m->ops->map_lookup(m, &key); }
};

TEST_F(bpf_hash, creation_checks)
{
    bpf_map *one = make(create_rec(1, 4, 4, 1));
    ASSERT_FALSE(IS_ERR(one));
    EXPECT_EQ(htab(one)->n_buckets, 1u);
    drop(one);
    bpf_map *five = make(create_rec(1, 4, 4, 5, BPF_F_NO_PREALLOC));
    ASSERT_FALSE(IS_ERR(five));
    // The bucket count is the entry count rounded up to a power of two, so 5 entries get 8
    // buckets.
    EXPECT_EQ(htab(five)->n_buckets, 8u);
    drop(five);
    // The rows are tried with the capability present, so none of these errors comes from the
    // permission check.
    struct {
        const char *what;
        create_rec rec;
        long err;
    } cases[] = {
        {"max entries 0x80000001", create_rec(1, 4, 4, 0x80000001u, BPF_F_NO_PREALLOC), -E2BIG},
        {"max entries 0x40000001 needs 2^31 buckets", create_rec(1, 4, 4, 0x40000001u, BPF_F_NO_PREALLOC), -E2BIG},
        {"key 513", create_rec(1, 513, 4, 4), -E2BIG},
        {"value 4193768", create_rec(1, 4, 4193768, 4), -E2BIG},
        {"flag 0x200", create_rec(1, 4, 4, 4, 0x200), -EINVAL},
        {"program read-only and write-only", create_rec(1, 4, 4, 4, 0x180), -EINVAL},
        {"no common LRU on a plain hash", create_rec(1, 4, 4, 4, BPF_F_NO_COMMON_LRU), -EINVAL},
        {"LRU without preallocation", create_rec(9, 4, 4, 4, BPF_F_NO_PREALLOC), -ENOTSUPP},
        {"node with a per-CPU hash", create_rec(5, 4, 4, 4, BPF_F_NUMA_NODE), -EINVAL},
        {"key size 0", create_rec(1, 0, 4, 4), -EINVAL},
        {"value size 0", create_rec(1, 4, 0, 4), -EINVAL},
        {"hash of maps with value 8", create_rec(13, 4, 8, 4), -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(create_err(c.rec), c.err) << c.what;
    // The largest key size that is accepted; the table above has 513 as the first one refused.
    EXPECT_EQ(create_err(create_rec(1, 512, 4, 4)), 0) << "key 512";
    seam_capable = false;
    EXPECT_EQ(create_err(create_rec(9, 4, 4, 4)), -EPERM) << "LRU needs a capability";
    // The record is otherwise a plain hash that any caller here can create, so the zero seed alone
    // needs the capability.
    EXPECT_EQ(create_err(create_rec(1, 4, 4, 4, BPF_F_ZERO_SEED)), -EPERM);
    seam_capable = true;
}

TEST_F(bpf_hash, update_flags_and_full_maps)
{
    // Runs the same steps with elements taken from a preallocated pool and with elements allocated
    // on demand; callers must see no difference.
    for (u32 flags : {0u, BPF_F_NO_PREALLOC}) {
        bpf_map *m = make(create_rec(1, 4, 8, 4, flags));
        ASSERT_FALSE(IS_ERR(m));
        u64 v = 1;
        for (u32 k = 0; k < 4; k++)
            ASSERT_EQ(m->ops->map_update(m, &k, &v, BPF_NOEXIST), 0) << k;
        u32 k = 2, absent = 9;
        EXPECT_EQ(m->ops->map_update(m, &k, &v, BPF_NOEXIST), -EEXIST);
        EXPECT_EQ(m->ops->map_update(m, &absent, &v, BPF_EXIST), -ENOENT);
        EXPECT_EQ(m->ops->map_update(m, &k, &v, 3), -EINVAL);
        // Bit 32 would vanish if the flags were cut to 32 bits, and the call would then pass as a
        // plain update.
        EXPECT_EQ(m->ops->map_update(m, &k, &v, 1ull << 32), -EINVAL);
        EXPECT_EQ(m->ops->map_update(m, &k, &v, BPF_F_LOCK), -EINVAL) << "no lock in the value";
        v = 42;
        // Replacing a value in a full map must not count as a new entry, although the limit of 4
        // is already reached.
        EXPECT_EQ(m->ops->map_update(m, &k, &v, BPF_EXIST), 0) << "full map, present key";
        EXPECT_EQ(m->ops->map_update(m, &absent, &v, BPF_ANY), -E2BIG) << "full map, new key";
        EXPECT_EQ(*static_cast<u64 *>(m->ops->map_lookup(m, &k)), 42u);
        EXPECT_EQ(walk(m).size(), 4u) << "no element lost or doubled by the replace";
        EXPECT_EQ(m->ops->map_delete(m, &k), 0);
        EXPECT_EQ(m->ops->map_delete(m, &k), -ENOENT);
        EXPECT_EQ(m->ops->map_update(m, &absent, &v, BPF_ANY), 0) << "room again";
        // Lets the frees that wait for readers finish before the map itself goes away.
        seam_rcu_quiescent();
        drop(m);
    }
}

TEST_F(bpf_hash, next_key_order_restarts_and_is_fixed_with_zero_seed)
{
    // Builds two maps with identical contents; with a zero seed nothing else is left that could
    // make their order differ.
    auto build = [] {
        bpf_map *m = make(create_rec(1, 4, 4, 64, BPF_F_ZERO_SEED));
        for (u32 k = 100; k < 140; k++)
            EXPECT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
        return m;
    };
    bpf_map *a = build(), *b = build();
    const std::vector<u32> order = walk(a);
    ASSERT_EQ(order.size(), 40u);
    EXPECT_EQ(walk(b), order) << "same seed, same order";
    // Bucket order: each key's bucket never goes down along the walk.
    bpf_htab *h = htab(a);
    u32 last_bucket = 0;
    for (u32 k : order) {
        // Repeats the map's own bucket choice. The mask works because the bucket count is a power
        // of two.
        const u32 bucket = rht_default_hash(&k, 4, 0) & (h->n_buckets - 1);
        EXPECT_GE(bucket, last_bucket);
        last_bucket = bucket;
    }
    // Deleting the current key: the walk starts again from the first.
    u32 cur = order[5], next = 0;
    ASSERT_EQ(a->ops->map_delete(a, &cur), 0);
    EXPECT_EQ(a->ops->map_next_key(a, &cur, &next), 0);
    EXPECT_EQ(next, order[0]);
    u32 absent = 7;
    EXPECT_EQ(a->ops->map_next_key(a, &absent, &next), 0);
    EXPECT_EQ(next, order[0]);
    // The last key ends the walk with -ENOENT, whereas an unknown key, as above, silently leads
    // back to the first one.
    u32 lastk = order.back();
    EXPECT_EQ(a->ops->map_next_key(a, &lastk, &next), -ENOENT);
    drop(a);
    drop(b);
}

// Packs the batch arguments into a command record. The count field works in both directions: it
// goes in as the room in the arrays and comes back as the number of elements delivered. A null
// input cursor starts at the first bucket.
struct batch_rec {
    bpf_cmd_attr a = {};
    batch_rec(const u32 *in, u32 *out, void *keys, void *values, u32 count)
    {
        using namespace bpf_attr_off;
        bpf_attr_set_u64(&a, batch_in, reinterpret_cast<unsigned long>(in));
        bpf_attr_set_u64(&a, batch_out, reinterpret_cast<unsigned long>(out));
        bpf_attr_set_u64(&a, batch_keys, reinterpret_cast<unsigned long>(keys));
        bpf_attr_set_u64(&a, batch_values, reinterpret_cast<unsigned long>(values));
        bpf_attr_set_u32(&a, batch_count, count);
    }
    u32 count() const { return bpf_attr_u32(&a, bpf_attr_off::batch_count); }
};

TEST_F(bpf_hash, bucket_batches)
{
    bpf_map *m = make(create_rec(1, 4, 4, 4, BPF_F_ZERO_SEED));
    ASSERT_FALSE(IS_ERR(m));
    bpf_htab *h = htab(m);
    // Two keys of bucket 0, one of a later bucket.
    std::vector<u32> b0;
    u32 later = 0;
    // Four entries give four buckets, so the mask is 3. The search starts at key 1 because a value
    // of 0 in later means that no key has been found yet.
    for (u32 k = 1; b0.size() < 2 || !later; k++) {
        const u32 bucket = rht_default_hash(&k, 4, 0) & 3;
        if (bucket == 0 && b0.size() < 2)
            b0.push_back(k);
        else if (bucket == 3 && !later)
            later = k;
    }
    for (u32 k : {b0[0], b0[1], later})
        ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    u32 keys[8], values[8], out = 77;
    batch_rec small(nullptr, &out, keys, values, 1);
    // Bucket 0 holds two elements and there is room for one. A bucket is delivered whole or not at
    // all, so nothing is copied and the count becomes 0.
    EXPECT_EQ(m->ops->map_lookup_batch(m, nullptr, &small.a, &small.a), -ENOSPC);
    EXPECT_EQ(small.count(), 0u);
    batch_rec all(nullptr, &out, keys, values, 8);
    EXPECT_EQ(m->ops->map_lookup_batch(m, nullptr, &all.a, &all.a), -ENOENT);
    EXPECT_EQ(all.count(), 3u);
    EXPECT_EQ(out, h->n_buckets) << "cursor past the last bucket";
    // Buckets are delivered in rising order, so the two keys of bucket 0 fill places 0 and 1 and
    // the key of bucket 3 comes third.
    EXPECT_EQ(values[2], later);
    batch_rec two(nullptr, &out, keys, values, 2);
    // Bucket 0 fills both places, buckets 1 and 2 are empty, and bucket 3 has no room left. The
    // result is 0, not -ENOENT, because elements remain, and the cursor 3 tells the next call
    // where to go on.
    EXPECT_EQ(m->ops->map_lookup_and_delete_batch(m, nullptr, &two.a, &two.a), 0);
    EXPECT_EQ(two.count(), 2u);
    EXPECT_EQ(out, 3u) << "stopped on the next bucket that no longer fits";
    EXPECT_FALSE(present(m, b0[0]));
    EXPECT_TRUE(present(m, later));
    // 4 equals the bucket count, the same cursor a finished batch returns, so passing it back in
    // reports the end again.
    u32 cursor = 4;
    batch_rec past(&cursor, &out, keys, values, 2);
    EXPECT_EQ(m->ops->map_lookup_batch(m, nullptr, &past.a, &past.a), -ENOENT);
    drop(m);
}

TEST_F(bpf_hash, per_cpu_values_and_the_short_caller_buffer)
{
    bpf_map *m = make(create_rec(5, 4, 5, 4));
    ASSERT_FALSE(IS_ERR(m));
    u32 k = 3;
    // A program's buffer holds only value_size bytes.
    u8 *five = new u8[5]{1, 2, 3, 4, 5};
    EXPECT_EQ(m->ops->map_update(m, &k, five, 0), 0);
    delete[] five;
    u8 out[8];
    EXPECT_EQ(percpu_hash_sys_lookup(m, &k, out), 0);
    // The value size 5 is rounded up to 8 for each processor, and the three bytes the program did
    // not supply have to read as zero.
    const u8 want[8] = {1, 2, 3, 4, 5, 0, 0, 0};
    EXPECT_EQ(memcmp(out, want, 8), 0);
    const u8 full[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(percpu_hash_sys_update(m, &k, full, BPF_EXIST), 0);
    EXPECT_EQ(percpu_hash_sys_lookup(m, &k, out), 0);
    EXPECT_EQ(memcmp(out, full, 8), 0) << "the system call writes the whole rounded slot";
    EXPECT_EQ(m->ops->map_update(m, &k, full, BPF_F_LOCK), -EINVAL);
    drop(m);
}

TEST_F(bpf_hash, free_list_pops_the_last_pool_element_first)
{
    percpu_freelist fl;
    ASSERT_EQ(percpu_freelist_init(&fl), 0);
    // The elements need no initial contents, since the list keeps its links inside them while they
    // are free.
    void *pool[4][2];
    percpu_freelist_populate(&fl, pool, sizeof(pool[0]), 4);
    EXPECT_EQ(percpu_freelist_pop(&fl), pool[3]);
    EXPECT_EQ(percpu_freelist_pop(&fl), pool[2]);
    // Element 3 goes back on top after 2 was taken, so it comes out again before 1: last in, first
    // out.
    percpu_freelist_push(&fl, pool[3]);
    EXPECT_EQ(percpu_freelist_pop(&fl), pool[3]);
    EXPECT_EQ(percpu_freelist_pop(&fl), pool[1]);
    EXPECT_EQ(percpu_freelist_pop(&fl), pool[0]);
    EXPECT_EQ(percpu_freelist_pop(&fl), nullptr);
    percpu_freelist_destroy(&fl);
}

TEST_F(bpf_hash, lru_refill_hands_out_element_n_minus_128_first)
{
    const u32 n = 200;
    bpf_map *m = make(create_rec(9, 4, 4, n));
    ASSERT_FALSE(IS_ERR(m));
    bpf_htab *h = htab(m);
    u32 k = 1;
    ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    // Gives the address of element i in the pool; elements lie elem_size bytes apart.
    auto elem = [&](u32 i) { return reinterpret_cast<u8 *>(h->elems) + (size_t)i * h->elem_size; };
    // A refill moves 128 free elements to the local list. With 200 in the pool these are 72 to
    // 199, and they are handed out from the low end, so the first insert gets 72 and the second
    // 73.
    EXPECT_EQ(hash_elem_lookup(m, &k), elem(n - 128));
    k = 2;
    ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    EXPECT_EQ(hash_elem_lookup(m, &k), elem(n - 127));
    drop(m);
}

TEST_F(bpf_hash, lru_evicts_the_oldest_and_spares_referenced)
{
    // 256 is twice the refill size of 128, so filling the map needs every element of the pool.
    const u32 n = 256;
    bpf_map *m = make(create_rec(9, 4, 4, n));
    ASSERT_FALSE(IS_ERR(m));
    for (u32 k = 0; k < n; k++)
        ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    for (u32 k = 0; k < n; k++)
        ASSERT_TRUE(present(m, k)) << "filling evicts nothing";
    // Delete everything and reinsert: no eviction either.
    for (u32 k = 0; k < n; k++)
        ASSERT_EQ(m->ops->map_delete(m, &k), 0);
    for (u32 k = 0; k < n; k++)
        ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    for (u32 k = 0; k < n; k++)
        ASSERT_TRUE(present(m, k)) << k;
    // Key 0 referenced by a program lookup; a new key must evict someone else.
    u32 zero = 0;
    // This return value is not needed; the lookup is made for its side effect of marking key 0 as
    // referenced.
    ASSERT_NE(m->ops->map_lookup(m, &zero), nullptr);
    u32 fresh = 1000;
    ASSERT_EQ(m->ops->map_update(m, &fresh, &fresh, 0), 0);
    EXPECT_TRUE(present(m, fresh));
    EXPECT_TRUE(present(m, 0)) << "the referenced element survives";
    u32 gone = 0;
    // Key 0 is left out because it has been checked on its own above.
    for (u32 k = 1; k < n; k++)
        gone += !present(m, k);
    EXPECT_GE(gone, 1u);
    // One shrink takes at most one batch of 128, even though a single free element would have been
    // enough.
    EXPECT_LE(gone, 128u);
    // The remaining old keys plus the fresh one: if 128 were evicted, the walk would list 256 -
    // 128 + 1 = 129 keys.
    EXPECT_EQ(walk(m).size(), n - gone + 1) << "elements counted once";
    drop(m);
}

TEST_F(bpf_hash, failed_lru_updates_evict_nothing)
{
    // Both LRU variants start full, so an update that took an element before finding out that it
    // must fail could cost another key its place.
    for (u32 type : {9u, 10u}) {
        const u32 n = 8;
        bpf_map *m = make(create_rec(type, 4, 8, n, BPF_F_NO_COMMON_LRU));
        ASSERT_FALSE(IS_ERR(m));
        u64 v = 1;
        for (u32 k = 0; k < n; k++)
            ASSERT_EQ(m->ops->map_update(m, &k, &v, 0), 0);
        u32 absent = 100, present_key = 3;
        EXPECT_EQ(m->ops->map_update(m, &absent, &v, BPF_EXIST), -ENOENT) << type;
        EXPECT_EQ(m->ops->map_update(m, &present_key, &v, BPF_NOEXIST), -EEXIST) << type;
        // A wrongly evicted key would make the walk shorter than 8.
        EXPECT_EQ(walk(m).size(), n) << "no key lost its place: " << type;
        drop(m);
    }
}

TEST_F(bpf_hash, lru_all_referenced_still_frees_one)
{
    const u32 n = 8;
    bpf_map *m = make(create_rec(9, 4, 4, n, BPF_F_NO_COMMON_LRU));
    ASSERT_FALSE(IS_ERR(m));
    for (u32 k = 0; k < n; k++)
        ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    // Marks all elements as referenced, so the usual search for an unreferenced victim has nothing
    // to choose.
    for (u32 k = 0; k < n; k++)
        ASSERT_NE(m->ops->map_lookup(m, &k), nullptr);
    u32 fresh = 50;
    EXPECT_EQ(m->ops->map_update(m, &fresh, &fresh, 0), 0) << "the forced shrink";
    EXPECT_TRUE(present(m, fresh));
    // One old key left and one new key came in, so the number stays at 8.
    EXPECT_EQ(walk(m).size(), n);
    drop(m);
}

TEST_F(bpf_hash, per_cpu_lru_reclaims_at_most_four)
{
    const u32 n = 8;
    bpf_map *m = make(create_rec(9, 4, 4, n, BPF_F_NO_COMMON_LRU));
    ASSERT_FALSE(IS_ERR(m));
    for (u32 k = 0; k < n; k++)
        ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    u32 fresh = 100;
    ASSERT_EQ(m->ops->map_update(m, &fresh, &fresh, 0), 0);
    const size_t after_one = walk(m).size();
    // The worst case is 8 - 4 + 1 = 5 keys, which is n - 3.
    EXPECT_GE(after_one, (size_t)n - 3) << "at most 4 reclaimed, one reused";
    EXPECT_LT(after_one, (size_t)n + 1);
    // The reclaimed ones serve the next inserts without more eviction.
    const size_t spare = n + 1 - after_one - 0;
    for (u32 i = 1; i < spare; i++) {
        u32 k = fresh + i;
        ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
        // Each insert adds exactly one key, which would fail if it evicted another.
        EXPECT_EQ(walk(m).size(), after_one + i);
    }
    drop(m);
}

TEST_F(bpf_hash, deleting_a_local_pending_element_returns_it_to_local_free)
{
    bpf_map *m = make(create_rec(9, 4, 4, 200));
    ASSERT_FALSE(IS_ERR(m));
    bpf_htab *h = htab(m);
    u32 k = 5;
    ASSERT_EQ(m->ops->map_update(m, &k, &k, 0), 0);
    // The pointer stays usable after the delete because the element belongs to the preallocated
    // pool; only its list changes.
    auto *e = static_cast<hash_map_elem *>(hash_elem_lookup(m, &k));
    ASSERT_EQ(e->lru.type, LRU_LOCAL_PENDING);
    ASSERT_EQ(m->ops->map_delete(m, &k), 0);
    EXPECT_EQ(e->lru.type, LRU_LOCAL_FREE);
    // Its place at the head matters: the next insert takes from there and therefore gets this same
    // element, not a neighbour.
    EXPECT_EQ(h->lru.local->free_list.next, &e->lru.list) << "first on the local free list";
    u32 k2 = 6;
    ASSERT_EQ(m->ops->map_update(m, &k2, &k2, 0), 0);
    EXPECT_EQ(hash_elem_lookup(m, &k2), e) << "handed out again at once";
    drop(m);
}

// Random operations against a sorted map.
TEST_F(bpf_hash, agrees_with_a_model)
{
    for (u32 flags : {0u, BPF_F_NO_PREALLOC}) {
        bpf_map *m = make(create_rec(1, 4, 8, 32, flags));
        ASSERT_FALSE(IS_ERR(m));
        std::map<u32, u64> model;
        // A fixed start value makes each run perform the same operations, so the step number in a
        // failure message can be reproduced.
        u32 seed = 12345;
        for (int i = 0; i < 3000; i++) {
            seed = seed * 1103515245 + 12345;
            // 48 possible keys for 32 places, so the map can fill up and both present and absent
            // keys turn up.
            u32 k = (seed >> 8) % 48;
            u64 v = seed;
            // 3 means delete. 0, 1 and 2 are passed on directly as the update flags.
            const u32 op = (seed >> 20) % 4;
            if (op == 3) {
                const long r = m->ops->map_delete(m, &k);
                EXPECT_EQ(r, model.erase(k) ? 0 : -ENOENT);
            } else {
                const u64 f = op; // any, no-exist, exist
                const bool have = model.count(k);
                long want = 0;
                // The flag errors are decided before the size: an absent key with BPF_EXIST gives
                // -ENOENT even when the map is full.
                if (have && f == BPF_NOEXIST)
                    want = -EEXIST;
                else if (!have && f == BPF_EXIST)
                    want = -ENOENT;
                else if (!have && model.size() == 32)
                    want = -E2BIG;
                ASSERT_EQ(m->ops->map_update(m, &k, &v, f), want) << i;
                if (!want)
                    model[k] = v;
            }
            // Lets waiting frees through now and then, so deleted elements do not pile up over the
            // 3000 steps.
            if (i % 500 == 0)
                seam_rcu_quiescent();
        }
        std::vector<u32> keys = walk(m);
        EXPECT_EQ(keys.size(), model.size());
        // Every key, present or not, aligned and at each odd offset.
        for (u32 k = 0; k < 48; k++) {
            // Eight bytes hold a 4-byte key at offsets 0 to 3. Only offset 0 is aligned, so the
            // lookup must find the same key through a misaligned pointer too.
            alignas(4) u8 buf[8];
            const bool have = model.count(k);
            for (u32 off = 0; off < 4; off++) {
                memcpy(buf + off, &k, 4);
                u64 *p = static_cast<u64 *>(m->ops->map_lookup(m, buf + off));
                ASSERT_EQ(p != nullptr, have) << k << " at +" << off;
                if (have) {
                    EXPECT_EQ(*p, model[k]) << k << " at +" << off;
                }
            }
        }
        seam_rcu_quiescent();
        drop(m);
    }
}

// Supplies type information for a signed key and an 8-byte struct of two signed integers, the
// second at bit 32. The base set-up runs first, and the types must be loaded before a map can
// refer to them.
struct bpf_typed_hash : typed_map_env {
    u32 t_int = 0, t_pair = 0;
    void SetUp() override
    {
        typed_map_env::SetUp();
        btf_test::blob bl;
        t_int = bl.int_("int", 4, 32, BTF_INT_SIGNED);
        t_pair = bl.struct_("pair", 8, {{"a", t_int, 0}, {"b", t_int, 32}});
        load(bl);
    }
};

TEST_F(bpf_typed_hash, elements_print_through_their_types)
{
    // The negative number shows that values are printed as signed, and so does the key -7 below.
    const s32 v[2] = {1, -2};
    for (u32 type : {1u, 9u}) {
        bpf_map *m = make(typed(create_rec(type, 4, 8, 4), t_int, t_pair));
        ASSERT_FALSE(IS_ERR(m)) << type;
        s32 k = -7;
        ASSERT_EQ(update(m, &k, v), 0);
        EXPECT_EQ(show(m, &k), "-7: {1,-2,}\n") << type;
        k = 8;
        EXPECT_EQ(show(m, &k), "") << "absent key, type " << type;
        drop(m);
    }
    // The per-CPU types print one line for each processor inside braces; the host has one, so only
    // cpu0 appears.
    for (u32 type : {5u, 10u}) {
        bpf_map *m = make(typed(create_rec(type, 4, 8, 4), t_int, t_pair));
        ASSERT_FALSE(IS_ERR(m)) << type;
        s32 k = 3;
        // The system call path expects the rounded slot size for each processor, and 8 bytes for
        // one processor is just what v holds.
        ASSERT_EQ(percpu_hash_sys_update(m, &k, v, 0), 0);
        EXPECT_EQ(show(m, &k), "3: {\n\tcpu0: {1,-2,}\n}\n") << type;
        drop(m);
    }
}

} // namespace
