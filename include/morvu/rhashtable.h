// Resizable hash table. Readers take only the RCU read side; writers lock
// one bucket (bit 0 of its word); a work item grows and shrinks the table
// in the background. Objects embed an rhash_link; the table knows where the
// key and the link lie inside the object.
#pragma once
#include <morvu/types.h>
#include <morvu/kernel.h>
#include <morvu/atomic.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/list.h>
#include <morvu/rcupdate.h>
#include <morvu/spinlock.h>
#include <morvu/mutex.h>
#include <morvu/string.h>
#include <morvu/workqueue.h>
#include <morvu/gfp.h>

struct rhash_link {
    rhash_link *next; // next link, or the end marker of the bucket
};
using rhash_head = rhash_link;

struct rhlist_link {
    rhash_link rhead;
    rhlist_link *next; // next object with the same key
};
using rhlist_head = rhlist_link;

struct rhashtable;
struct rhashtable_compare_arg {
    rhashtable *ht;
    const void *key;
};

using rht_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_hashfn_t = u32 (*)(const void *data, u32 len, u32 seed);
using rht_obj_cmpfn_t = int (*)(rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_config {
    u16 nelem_hint;
    u16 key_len;
    u16 key_offset;
    u16 head_offset;
    u32 max_size;
    u16 min_size;
    bool automatic_shrinking;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};
using rhashtable_params = rhashtable_config;

struct rht_table {
    u32 size;
    u32 nest;
    u32 hash_rnd;
    list_head walkers;
    rcu_callback_node rcu;
    rht_table *future_tbl;
    rhash_link *buckets[];
};
using bucket_table = rht_table;

struct rhashtable {
    rht_table *tbl;
    u32 key_len;
    u32 max_elems;
    rhashtable_config p;
    bool rhlist;
    work_item run_work;
    sleep_mutex mutex; // serialises resizes and destruction
    spinlock_t lock; // walker lists
    atomic_t nelems;
};

struct rhltable {
    rhashtable ht;
};

struct rht_walker_link {
    list_head list;
    rht_table *tbl;
};

struct rhashtable_walk_cursor {
    rhashtable *ht;
    rhash_link *p;
    rhlist_link *list;
    rht_walker_link walker;
    unsigned int slot;
    unsigned int skip;
    bool end_of_table;
};
using rhashtable_iter = rhashtable_walk_cursor;

#define RHT_ELASTICITY 16U
#define RHT_NESTED_SHIFT 10 // entries per nested page: 1024

[[nodiscard]] int rhashtable_init(rhashtable *ht, const rhashtable_config *params);
[[nodiscard]] int rhltable_init(rhltable *hlt, const rhashtable_config *params);
void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_link *obj);
void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(rhashtable *ht);
void rhashtable_walk_enter(rhashtable *ht, rhashtable_walk_cursor *iter);
void rhashtable_walk_exit(rhashtable_walk_cursor *iter);
[[nodiscard]] int rhashtable_walk_start_check(rhashtable_walk_cursor *iter);
void *rhashtable_walk_next(rhashtable_walk_cursor *iter);
void *rhashtable_walk_peek(rhashtable_walk_cursor *iter);
void rhashtable_walk_stop(rhashtable_walk_cursor *iter);
rhash_link **rht_bucket_nested(const rht_table *tbl, unsigned int hash);
rhash_link **__rht_bucket_nested(const rht_table *tbl, unsigned int hash);
rhash_link **rht_bucket_nested_insert(rhashtable *ht, rht_table *tbl, unsigned int hash);
// The default hashes (lookup3 over bytes and over 32-bit words).
u32 rht_default_hash(const void *key, u32 length, u32 seed);
u32 rht_default_word_hash(const void *key, u32 words, u32 seed);
// lookup3's last mix of three words, as the default hashes end.
inline u32 rht_hash_final(u32 a, u32 b, u32 c)
{
    auto rol = [](u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); };
    c ^= b; c -= rol(b, 14);
    a ^= c; a -= rol(c, 11);
    b ^= a; b -= rol(a, 25);
    c ^= b; c -= rol(b, 16);
    a ^= c; a -= rol(c, 4);
    b ^= a; b -= rol(a, 14);
    c ^= b; c -= rol(b, 24);
    return c;
}

// rht_default_word_hash of one word, without the length loop: the default
// for 4-byte keys, computed in line by the lookups. The word is read in
// place, at any alignment: a copy into a local would give the callers a
// stack frame and a canary.
struct [[gnu::packed, gnu::may_alias]] rht_any_word {
    u32 v;
};
inline u32 rht_one_word_hash(const void *key, u32, u32 seed)
{
    const u32 k = static_cast<const rht_any_word *>(key)->v;
    u32 a = 0xdeadbeefU + 4 + seed;
    return rht_hash_final(a + k, a, a);
}

// Four key bytes as rht_default_hash adds them: the first is the low byte
// whatever the host's order. Built from bytes: a copy into a local would
// give the callers a stack frame and a canary.
inline u32 rht_key_word(const void *p)
{
    const u8 *b = static_cast<const u8 *>(p);
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

// rht_default_hash of a 4- and an 8-byte key, in line: one word added and
// two, then the last mix.
inline u32 rht_default_hash_4(const void *key, u32 seed)
{
    u32 a = 0xdeadbeefU + 4 + seed;
    return rht_hash_final(a + rht_key_word(key), a, a);
}
// A 2-byte key (a VLAN number, say): its bytes as the low half of a word.
inline u32 rht_default_hash_2(const void *key, u32 seed)
{
    const u8 *k = static_cast<const u8 *>(key);
    u32 a = 0xdeadbeefU + 2 + seed;
    return rht_hash_final(a + ((u32)k[0] | (u32)k[1] << 8), a, a);
}
inline u32 rht_default_hash_8(const void *key, u32 seed)
{
    const u8 *k = static_cast<const u8 *>(key);
    u32 a = 0xdeadbeefU + 8 + seed;
    return rht_hash_final(a + rht_key_word(k), a + rht_key_word(k + 4), a);
}

// rht_default_word_hash in line for constant sizes up to RHT_INLINE_KEY
// bytes: the loop unrolls completely (the keys are word aligned, as that
// hash reads them).
constexpr unsigned int RHT_INLINE_KEY = 40;

// One mixing round of the word hash, after three words are added.
[[gnu::always_inline]] inline void rht_hash_mix(u32 &a, u32 &b, u32 &c)
{
    auto rol = [](u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); };
    a -= c; a ^= rol(c, 4); c += b;
    b -= a; b ^= rol(a, 6); a += c;
    c -= b; c ^= rol(b, 8); b += a;
    a -= c; a ^= rol(c, 16); c += b;
    b -= a; b ^= rol(a, 19); a += c;
    c -= b; c ^= rol(b, 4); b += a;
}

[[gnu::always_inline]] inline u32 rht_word_hash_small(const void *key, u32 words, u32 seed)
{
    using word = u32 __attribute__((may_alias));
    const word *k = static_cast<const word *>(key);
    u32 a, b, c;
    a = b = c = 0xdeadbeefU + (words << 2) + seed;
    // Unrolled: the sizes are constants, and a loop's counter and branch
    // cost a sixth of each round.
#pragma GCC unroll 16
    while (words > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        rht_hash_mix(a, b, c);
        words -= 3;
        k += 3;
    }
    if (words == 3)
        return rht_hash_final(a + k[0], b + k[1], c + k[2]);
    if (words == 2)
        return rht_hash_final(a + k[0], b + k[1], c);
    if (words == 1)
        return rht_hash_final(a + k[0], b, c);
    return c;
}

inline void rhashtable_walk_start(rhashtable_walk_cursor *iter) { (void)rhashtable_walk_start_check(iter); }
inline void rhltable_destroy(rhltable *hlt) { rhashtable_destroy(&hlt->ht); }

struct lock_class_key;
[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask, size_t max_size,
                                           unsigned int cpu_mult, gfp_t gfp, const char *name,
                                           lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);
#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
    __alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, "bucket_locks", nullptr)

// ---- inline fast paths ----

inline bool rht_is_a_nulls(const rhash_link *p) { return reinterpret_cast<unsigned long>(p) & 1; }
inline rhash_link *rht_marker(rhash_link *const *bkt)
{
    return reinterpret_cast<rhash_link *>(reinterpret_cast<unsigned long>(bkt) | 1);
}
// First link of a chain, or the bucket's own end marker when it is empty.
inline rhash_link *rht_ptr(rhash_link *const *bkt)
{
    unsigned long w = reinterpret_cast<unsigned long>(READ_ONCE(*bkt)) & ~1UL;
    return w ? reinterpret_cast<rhash_link *>(w) : rht_marker(bkt);
}
inline void rht_lock(rhash_link **bkt)
{
    WRITE_ONCE(*bkt, reinterpret_cast<rhash_link *>(reinterpret_cast<unsigned long>(*bkt) | 1));
    barrier();
}
inline void rht_unlock(rhash_link **bkt)
{
    barrier();
    smp_store_release(bkt, reinterpret_cast<rhash_link *>(reinterpret_cast<unsigned long>(*bkt) & ~1UL));
}
// Stores a new chain head while the bucket is locked (a marker empties it).
inline void rht_assign_locked(rhash_link **bkt, rhash_link *p)
{
    unsigned long w = rht_is_a_nulls(p) ? 0 : reinterpret_cast<unsigned long>(p);
    smp_store_release(bkt, reinterpret_cast<rhash_link *>(w | 1));
}

inline unsigned int rht_bucket_index(const rht_table *tbl, u32 hash) { return hash & (tbl->size - 1); }

inline rhash_link **rht_bucket(const rht_table *tbl, unsigned int hash)
{
    return tbl->nest ? rht_bucket_nested(tbl, hash) : const_cast<rhash_link **>(&tbl->buckets[hash]);
}
inline rhash_link **rht_bucket_var(rht_table *tbl, unsigned int hash)
{
    return tbl->nest ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
inline rhash_link **rht_bucket_insert(rhashtable *ht, rht_table *tbl, unsigned int hash)
{
    return tbl->nest ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

// The fast paths take the table's parameters: either the table's own copy
// (ht->p, read at run time) or the caller's constant configuration, the one
// it created the table with. With a constant the hook tests fold away, so
// a fixed-size key is hashed and compared in line.
inline void *rht_obj(const rhashtable_params &p, const rhash_link *he)
{
    return reinterpret_cast<char *>(const_cast<rhash_link *>(he)) - p.head_offset;
}
inline void *rht_obj(const rhashtable *ht, const rhash_link *he) { return rht_obj(ht->p, he); }

// The hash the table's normalised configuration uses (rhashtable_init): a
// caller's configuration without a hash function gets the same default.
// Always in line, so that a caller's constant configuration picks its hash
// and compare at compile time.
[[gnu::always_inline]] inline u32 rht_key_hash(const rhashtable *ht, const rhashtable_params &p, const void *key, u32 seed)
{
    if (p.hashfn == rht_one_word_hash || (!p.hashfn && p.key_len == sizeof(u32)))
        return rht_one_word_hash(key, 1, seed);
    if (p.hashfn)
        return p.hashfn(key, ht->key_len, seed);
    if (!(p.key_len & (sizeof(u32) - 1))) {
        if (__builtin_constant_p(p.key_len) && p.key_len <= RHT_INLINE_KEY)
            return rht_word_hash_small(key, p.key_len / sizeof(u32), seed);
        return rht_default_word_hash(key, p.key_len / sizeof(u32), seed);
    }
    if (__builtin_constant_p(p.key_len) && p.key_len == sizeof(u16))
        return rht_default_hash_2(key, seed);
    return rht_default_hash(key, p.key_len, seed);
}

[[gnu::always_inline]] inline unsigned int rht_key_hashfn(const rhashtable *ht, const rht_table *tbl, const void *key,
                                                          const rhashtable_params &p)
{
    return rht_bucket_index(tbl, rht_key_hash(ht, p, key, tbl->hash_rnd));
}
inline unsigned int rht_key_hashfn(const rhashtable *ht, const rht_table *tbl, const void *key)
{
    return rht_key_hashfn(ht, tbl, key, ht->p);
}

[[gnu::always_inline]] inline unsigned int rht_head_hashfn(const rhashtable *ht, const rht_table *tbl, const rhash_link *he,
                                                           const rhashtable_params &p)
{
    const char *obj = static_cast<const char *>(rht_obj(p, he));
    if (p.obj_hashfn)
        return rht_bucket_index(tbl, p.obj_hashfn(obj, p.key_len, tbl->hash_rnd));
    return rht_key_hashfn(ht, tbl, obj + p.key_offset, p);
}
inline unsigned int rht_head_hashfn(const rhashtable *ht, const rht_table *tbl, const rhash_link *he)
{
    return rht_head_hashfn(ht, tbl, he, ht->p);
}

inline bool rht_grow_above_75(const rhashtable *ht, const rht_table *tbl)
{
    return (u32)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_shrink_below_30(const rhashtable *ht, const rht_table *tbl)
{
    return (u32)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
inline bool rht_grow_above_100(const rhashtable *ht, const rht_table *tbl)
{
    return (u32)atomic_read(&ht->nelems) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
inline bool rht_grow_above_max(const rhashtable *ht, const rht_table *) { return (u32)atomic_read(&ht->nelems) >= ht->max_elems; }

// 0 when obj has the key.
[[gnu::always_inline]] inline int rht_compare(rhashtable *ht, const void *key, const void *obj, const rhashtable_params &p)
{
    if (p.obj_cmpfn) {
        rhashtable_compare_arg arg = { ht, key };
        return p.obj_cmpfn(&arg, obj);
    }
    const char *k = static_cast<const char *>(obj) + p.key_offset;
    if (p.key_len == sizeof(u32)) {
        // A fixed-size key: one word compare instead of a byte loop, both
        // read in place (see rht_one_word_hash).
        return reinterpret_cast<const rht_any_word *>(k)->v != static_cast<const rht_any_word *>(key)->v;
    }
    // Long constant keys compare a word at a time and stop at the first
    // difference, so that a chain's other entries cost a few words each.
    if (__builtin_constant_p(p.key_len) && p.key_len > 16 && p.key_len <= RHT_INLINE_KEY && !(p.key_len & 3) &&
        !((reinterpret_cast<uintptr_t>(k) | reinterpret_cast<uintptr_t>(key)) & 3)) {
        const auto *a = reinterpret_cast<const mem_word_alias *>(k);
        const auto *b = static_cast<const mem_word_alias *>(key);
#pragma GCC unroll 10
        for (unsigned int i = 0; i < p.key_len / 4; i++)
            if (a[i] != b[i])
                return 1;
        return 0;
    }
    // Constant small keys (the usual case: constexpr parameters) compare
    // inline in words or halfwords.
    if (__builtin_constant_p(p.key_len) && p.key_len <= RHT_INLINE_KEY)
        return !mem_equal(k, key, p.key_len);
    return memcmp(k, key, p.key_len);
}
inline int rht_compare(rhashtable *ht, const void *key, const void *obj) { return rht_compare(ht, key, obj, ht->p); }

// One bucket's chain under RCU: the link match(link) accepts, or null at
// the bucket's own marker; a foreign marker (the object moved chains)
// restarts the bucket.
template <typename Match>
[[gnu::always_inline]] inline rhash_link *rht_bucket_walk(rhash_link *const *bkt, Match match)
{
    rhash_link *he;
    do {
        for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = READ_ONCE(he->next)) {
            if (match(he))
                return he;
        }
    } while (he != rht_marker(bkt));
    return nullptr;
}

// Lookup under RCU: continues in the future table after the bucket.
// bucket(tbl) gives the bucket index in that table, match(link) the hit;
// callers with a key of their own hash and compare it in registers.
template <typename Bucket, typename Match>
[[gnu::always_inline]] inline rhash_link *rht_lookup_walk(const rht_table *tbl, Bucket bucket, Match match)
{
    do {
        if (rhash_link *he = rht_bucket_walk(rht_bucket(tbl, bucket(tbl)), match))
            return he;
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    } while (tbl);
    return nullptr;
}

[[gnu::always_inline]] inline rhash_link *__rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params &p)
{
    // The steps stay in line: one out-of-line copy of them serves every
    // table, and there the hash and compare no longer see p's constants.
    return rht_lookup_walk(
        rcu_dereference(ht->tbl),
        [&](const rht_table *tbl) __attribute__((always_inline)) { return rht_key_hashfn(ht, tbl, key, p); },
        [&](rhash_link *he) __attribute__((always_inline)) { return !rht_compare(ht, key, rht_obj(p, he), p); });
}

inline rhash_link *__rhashtable_lookup(rhashtable *ht, const void *key) { return __rhashtable_lookup(ht, key, ht->p); }

[[gnu::always_inline]] inline void *rhashtable_lookup(rhashtable *ht, const void *key, const rhashtable_params &p)
{
    rhash_link *he = __rhashtable_lookup(ht, key, p);
    return he ? rht_obj(p, he) : nullptr;
}
inline void *rhashtable_lookup(rhashtable *ht, const void *key) { return rhashtable_lookup(ht, key, ht->p); }

[[gnu::always_inline]] inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key, const rhashtable_params &p)
{
    rcu_read_lock();
    void *obj = rhashtable_lookup(ht, key, p);
    rcu_read_unlock();
    return obj;
}
inline void *rhashtable_lookup_fast(rhashtable *ht, const void *key) { return rhashtable_lookup_fast(ht, key, ht->p); }

// The first object with key; the rest follow through ->next.
inline rhlist_link *rhltable_lookup(rhltable *hlt, const void *key)
{
    rhash_link *he = __rhashtable_lookup(&hlt->ht, key);
    return he ? container_of(he, rhlist_link, rhead) : nullptr;
}

// Fast insertion: null when inserted, the existing object when key is
// given and present (not in list mode), or an error pointer. A caller that
// knows the object's hash under some seed passes both (seed, hash): a
// table with that seed takes it as it is.
[[gnu::always_inline]] inline void *__rhashtable_insert_fast_known(rhashtable *ht, const void *key, rhash_link *obj,
                                                                   const rhashtable_params &p, const u32 *known)
{
    void *data;
    rcu_read_lock();
    rht_table *tbl = rcu_dereference(ht->tbl);
    unsigned int hash = known && tbl->hash_rnd == known[0] ? rht_bucket_index(tbl, known[1])
                                                           : rht_head_hashfn(ht, tbl, obj, p);
    rhash_link **bkt = rht_bucket_insert(ht, tbl, hash);
    rhash_link **pprev = nullptr;
    int elasticity = RHT_ELASTICITY;
    if (!bkt || rcu_access_pointer(tbl->future_tbl))
        goto slow_path;

    rht_lock(bkt);
    for (rhash_link *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        if (!key || rht_compare(ht, key, rht_obj(p, head), p)) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist) {
            data = rht_obj(p, head);
            goto out_unlock;
        }
        // List mode: the new object goes in front of its key's list.
        rhlist_link *list = container_of(obj, rhlist_link, rhead);
        list->next = container_of(head, rhlist_link, rhead);
        obj->next = head->next;
        if (pprev)
            rcu_assign_pointer(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        goto counted;
    }
    if (elasticity <= 0)
        goto slow_unlock;
    data = ERR_PTR(-E2BIG);
    if (rht_grow_above_max(ht, tbl))
        goto out_unlock;
    if (rht_grow_above_100(ht, tbl))
        goto slow_unlock;

    obj->next = rht_ptr(bkt);
    if (ht->rhlist)
        container_of(obj, rhlist_link, rhead)->next = nullptr;
    rht_assign_locked(bkt, obj);
counted:
    atomic_inc(&ht->nelems);
    if (rht_grow_above_75(ht, tbl))
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &ht->run_work);
    data = nullptr;
out_unlock:
    rht_unlock(bkt);
    rcu_read_unlock();
    return data;
slow_unlock:
    rht_unlock(bkt);
slow_path:
    rcu_read_unlock();
    return rhashtable_insert_slow(ht, key, obj);
}

// The forms taking a configuration are for constant ones: always in line,
// so that the hash and compare are chosen at compile time.
[[gnu::always_inline]] inline void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rhash_link *obj,
                                                             const rhashtable_params &p)
{
    return __rhashtable_insert_fast_known(ht, key, obj, p, nullptr);
}

inline void *__rhashtable_insert_fast(rhashtable *ht, const void *key, rhash_link *obj)
{
    return __rhashtable_insert_fast(ht, key, obj, ht->p);
}

// The caller promises that no object with the same key is present.
[[nodiscard]] [[gnu::always_inline]] inline int rhashtable_insert_fast(rhashtable *ht, rhash_link *obj,
                                                                       const rhashtable_params &p)
{
    void *ret = __rhashtable_insert_fast(ht, nullptr, obj, p);
    return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}
[[nodiscard]] inline int rhashtable_insert_fast(rhashtable *ht, rhash_link *obj)
{
    return rhashtable_insert_fast(ht, obj, ht->p);
}

// -EEXIST when an object with the key is present.
[[nodiscard]] [[gnu::always_inline]] inline int rhashtable_lookup_insert_fast(rhashtable *ht, rhash_link *obj,
                                                                              const rhashtable_params &p)
{
    const char *key = static_cast<const char *>(rht_obj(p, obj)) + p.key_offset;
    void *ret = __rhashtable_insert_fast(ht, key, obj, p);
    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret ? -EEXIST : 0;
}
[[nodiscard]] inline int rhashtable_lookup_insert_fast(rhashtable *ht, rhash_link *obj)
{
    const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
    void *ret = __rhashtable_insert_fast(ht, key, obj);
    if (IS_ERR(ret))
        return (int)PTR_ERR(ret);
    return ret ? -EEXIST : 0;
}

[[nodiscard]] inline int rhltable_insert(rhltable *hlt, rhlist_link *list)
{
    const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
    void *ret = __rhashtable_insert_fast(&hlt->ht, key, &list->rhead);
    return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}

// rhlist is ht's own mode, or false for a caller that knows its table
// keeps no same-key lists.
// p: the table's own configuration or the constant it was made with.
[[gnu::always_inline]] inline int rht_remove_one(rhashtable *ht, rht_table *tbl, rhash_link *obj, bool rhlist,
                                                 const rhashtable_params &p)
{
    unsigned int hash = rht_head_hashfn(ht, tbl, obj, p);
    rhash_link **bkt = rht_bucket_var(tbl, hash);
    rhash_link **pprev = nullptr;
    int err = -ENOENT;
    if (!bkt)
        return -ENOENT;

    rht_lock(bkt);
    for (rhash_link *he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
        if (he != obj) {
            if (!rhlist)
                continue;
            // The object may sit further down a same-key list.
            rhlist_link *list = container_of(he, rhlist_link, rhead);
            for (rhlist_link **lpprev = &list->next; *lpprev; lpprev = &(*lpprev)->next) {
                if (&(*lpprev)->rhead == obj) {
                    rcu_assign_pointer(*lpprev, (*lpprev)->next);
                    err = 0;
                    break;
                }
            }
            if (!err)
                break;
            continue;
        }
        rhash_link *obj_next = he->next;
        if (rhlist) {
            rhlist_link *list = container_of(he, rhlist_link, rhead);
            if (list->next) {
                list->next->rhead.next = obj_next;
                obj_next = &list->next->rhead;
            }
        }
        if (pprev)
            rcu_assign_pointer(*pprev, obj_next);
        else
            rht_assign_locked(bkt, obj_next);
        err = 0;
        break;
    }
    rht_unlock(bkt);

    if (!err) {
        atomic_dec(&ht->nelems);
        // A resize already queued sees this count when it runs: no call
        // to queue it again.
        if (p.automatic_shrinking && !work_pending(&ht->run_work) && rht_shrink_below_30(ht, tbl))
            queue_work_on(WORK_CPU_UNBOUND, system_wq, &ht->run_work);
    }
    return err;
}

inline int __rhashtable_remove_fast_one(rhashtable *ht, rht_table *tbl, rhash_link *obj)
{
    return rht_remove_one(ht, tbl, obj, ht->rhlist, ht->p);
}

// The removal of a table made by rhashtable_init (no same-key lists), in
// line in its caller; p as for the lookups.
[[gnu::always_inline]] inline int rhashtable_remove_plain(rhashtable *ht, rhash_link *obj, const rhashtable_params &p)
{
    rcu_read_lock();
    rht_table *tbl = rcu_dereference(ht->tbl);
    int err;
    while ((err = rht_remove_one(ht, tbl, obj, false, p)) && (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    rcu_read_unlock();
    return err;
}
[[gnu::always_inline]] inline int rhashtable_remove_plain(rhashtable *ht, rhash_link *obj)
{
    return rhashtable_remove_plain(ht, obj, ht->p);
}

// -ENOENT when the object is in no table.
inline int rhashtable_remove_fast(rhashtable *ht, rhash_link *obj)
{
    rcu_read_lock();
    rht_table *tbl = rcu_dereference(ht->tbl);
    int err;
    while ((err = __rhashtable_remove_fast_one(ht, tbl, obj)) && (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    rcu_read_unlock();
    return err;
}

inline int rhltable_remove(rhltable *hlt, rhlist_link *list) { return rhashtable_remove_fast(&hlt->ht, &list->rhead); }
