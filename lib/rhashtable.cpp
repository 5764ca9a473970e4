// Resizable hash table: the out-of-line parts (initialisation, the slow
// insertion, the resize worker, nested bucket pages, walks, destruction).
#include <morvu/rhashtable.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/random.h>

// Local power-of-two helpers (32-bit sizes).
static inline unsigned int ilog2_u(unsigned int n) { return 31U - (unsigned int)__builtin_clz(n); }
// Rounds up to a power of two: 5 gives ilog2_u(4) + 1 = 3 and so 8, while 4 stays 4 because n - 1
// is used. 0 and 1 are answered apart, as ilog2_u has no result for 0.
static inline unsigned int pow2_up(unsigned int n) { return n <= 1 ? 1 : 1U << (ilog2_u(n - 1) + 1); }
// n must not be 0, for which __builtin_clz is undefined.
static inline unsigned int pow2_down(unsigned int n) { return 1U << ilog2_u(n); }

#define HASH_DEFAULT_SIZE 64U
#define HASH_MIN_SIZE 4U
#define RHT_NESTED_ENTRIES (1U << RHT_NESTED_SHIFT)

// A queued-for-freeing table has this as its RCU function; -1 before.
static void bucket_table_free_rcu(rcu_callback_node *head);
// Comparing rcu.func with this mark or with bucket_table_free_rcu tells rhashtable_walk_stop
// whether the table has been handed to call_rcu.
#define RHT_RCU_UNQUEUED (reinterpret_cast<void (*)(rcu_callback_node *)>(~0UL))

// ---- default hashes ----

static inline u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

#define JHASH_INITVAL 0xdeadbeefU
// Stirs the three words between blocks of input. The arguments are assigned and read many times,
// so they must be plain variables.
#define jhash_mix(a, b, c)                      \
    do {                                        \
        a -= c; a ^= rol32(c, 4); c += b;       \
        b -= a; b ^= rol32(a, 6); a += c;       \
        c -= b; c ^= rol32(b, 8); b += a;       \
        a -= c; a ^= rol32(c, 16); c += b;      \
        b -= a; b ^= rol32(a, 19); a += c;      \
        c -= b; c ^= rol32(b, 4); b += a;       \
    } while (0)
// The closing mix; the hash is what ends up in c.
#define jhash_final(a, b, c)                    \
    do {                                        \
        c ^= b; c -= rol32(b, 14);              \
        a ^= c; a -= rol32(c, 11);              \
        b ^= a; b -= rol32(a, 25);              \
        c ^= b; c -= rol32(b, 16);              \
        a ^= c; a -= rol32(c, 4);               \
        b ^= a; b -= rol32(a, 14);              \
        c ^= b; c -= rol32(b, 24);              \
    } while (0)

static inline u32 get_word(const u8 *p)
{
    u32 w;
    memcpy(&w, p, sizeof(w)); // native order, any alignment
    return w;
}

// Any length; apart, so that the common sizes take no frame.
static noinline u32 default_hash_any(const void *key, u32 length, u32 seed)
{
    const u8 *k = static_cast<const u8 *>(key);
    u32 a, b, c;
    // The length is part of the start value, because the tail is padded with zeros: without it, a
    // key and the same key with a zero byte added would hash alike.
    a = b = c = JHASH_INITVAL + length + seed;

    // A last full block is left for the tail, so length is 0 afterwards only for an empty key. A
    // key of 24 bytes is mixed once here and leaves 12.
    while (length > 12) {
        a += get_word(k);
        b += get_word(k + 4);
        c += get_word(k + 8);
        jhash_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    if (!length)
        return c;
    // The last 1..12 bytes as up to three words, the first byte lowest; the
    // bytes past the key count as zero and are not read.
    u32 tail[3] = { 0, 0, 0 };
    u32 whole = length / 4, i = 0;
    for (; i < whole; i++)
        tail[i] = rht_key_word(k + 4 * i);
    // With 7 bytes left, whole is 1 and bytes 4, 5 and 6 go into tail[1] at shifts 0, 8 and 16.
    for (u32 j = 4 * whole; j < length; j++)
        tail[i] |= (u32)k[j] << (8 * (j % 4));
    return rht_hash_final(a + tail[0], b + tail[1], c + tail[2]);
}

u32 rht_default_hash(const void *key, u32 length, u32 seed)
{
    if (length == 4)
        return rht_default_hash_4(key, seed);
    if (length == 8)
        return rht_default_hash_8(key, seed);
    return default_hash_any(key, length, seed);
}

// The length is given in 32-bit words, not bytes, and key must be aligned for u32 reads.
u32 rht_default_word_hash(const void *key, u32 words, u32 seed)
{
    const u32 *k = static_cast<const u32 *>(key);
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + (words << 2) + seed;

    while (words > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        jhash_mix(a, b, c);
        words -= 3;
        k += 3;
    }
    // Each case falls into the next, so all remaining words are added before the closing mix. Zero
    // words return the start value unmixed.
    switch (words) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1: a += k[0];
        jhash_final(a, b, c);
        break;
    default:
        break;
    }
    return c;
}

// ---- nested tables ----

union nested_table {
    // Inner pages use this member and leaf pages the other. The entries carry no tag: which one
    // applies follows from the depth alone.
    nested_table *table;
    rhash_link *bucket;
};

static rhash_link *rhnull; // the shared empty bucket of missing pages

static nested_table *nested_table_alloc(nested_table **prev)
{
    nested_table *ntbl = READ_ONCE(*prev);
    if (ntbl)
        return ntbl;
    // Zeroed: every bucket of a new leaf page is empty.
    ntbl = static_cast<nested_table *>(kzalloc(RHT_NESTED_ENTRIES * sizeof(nested_table), GFP_ATOMIC));
    if (!ntbl)
        return nullptr;
    // Inserters may race to fill the same entry. The one that finds it still null installs its
    // page; the others free theirs and go on with the page already there.
    nested_table *old = cmpxchg(prev, (nested_table *)nullptr, ntbl);
    if (!old)
        return ntbl;
    kfree(ntbl);
    return old;
}

// In a nested table the single bucket slot holds the top page, not a chain.
static inline nested_table *nested_table_top(const rht_table *tbl)
{
    return reinterpret_cast<nested_table *>(READ_ONCE(tbl->buckets[0]));
}

static rht_table *nested_bucket_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
    // Room for one bucket slot only. The pages below the top are made later, as insertions need
    // them.
    auto *tbl = static_cast<rht_table *>(kzalloc(sizeof(rht_table) + sizeof(rhash_link *), gfp));
    if (!tbl)
        return nullptr;
    if (!nested_table_alloc(reinterpret_cast<nested_table **>(tbl->buckets))) {
        kfree(tbl);
        return nullptr;
    }
    // The top level takes the odd bits, so that each lower level uses exactly RHT_NESTED_SHIFT. If
    // the shift were 9, 2048 buckets (11 bits) would give (11 - 1) % 9 + 1 = 2: four top entries
    // for 512 buckets each.
    tbl->nest = (ilog2_u(nbuckets) - 1) % RHT_NESTED_SHIFT + 1;
    return tbl;
}

static void nested_table_free(nested_table *ntbl, unsigned int size)
{
    ntbl = ntbl->table;
    if (!ntbl)
        return;
    // size counts the buckets under this entry. Once they fit one page, its entries are chain
    // heads and must not be followed as pages.
    if (size > RHT_NESTED_ENTRIES) {
        size >>= RHT_NESTED_SHIFT;
        for (unsigned int i = 0; i < RHT_NESTED_ENTRIES; i++)
            nested_table_free(ntbl + i, size);
    }
    kfree(ntbl);
}

static void nested_bucket_table_free(const rht_table *tbl)
{
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int len = 1U << tbl->nest;
    nested_table *ntbl = nested_table_top(tbl);
    for (unsigned int i = 0; i < len; i++)
        nested_table_free(ntbl + i, size);
    kfree(ntbl);
}

// The low nest bits of hash pick the top entry, each further group of RHT_NESTED_SHIFT bits a page
// below, and the rest the bucket. Returns null if a page on the way is missing; nothing is
// allocated.
rhash_link **__rht_bucket_nested(const rht_table *tbl, unsigned int hash)
{
    const unsigned int shift = RHT_NESTED_SHIFT;
    unsigned int index = hash & ((1U << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    unsigned int subhash = hash >> tbl->nest;
    nested_table *ntbl = nested_table_top(tbl);

    ntbl = READ_ONCE(ntbl[index].table);
    while (ntbl && size > (1U << shift)) {
        index = subhash & ((1U << shift) - 1);
        ntbl = READ_ONCE(ntbl[index].table);
        size >>= shift;
        subhash >>= shift;
    }
    if (!ntbl)
        return nullptr;
    // No mask is needed: hash must be below tbl->size, so what is left of it fits the page.
    return &ntbl[subhash].bucket;
}

rhash_link **rht_bucket_nested(const rht_table *tbl, unsigned int hash)
{
    rhash_link **bkt = __rht_bucket_nested(tbl, hash);
    if (bkt)
        return bkt;
    // A missing page reads as an empty bucket, which spares readers a null check. The slot is
    // shared between tables, so nothing may be inserted through it.
    rhnull = nullptr;
    return &rhnull;
}

// The same descent as the lookup, but missing pages are created. Null means that an allocation
// failed; pages made before that stay linked for later calls.
rhash_link **rht_bucket_nested_insert(rhashtable *, rht_table *tbl, unsigned int hash)
{
    const unsigned int shift = RHT_NESTED_SHIFT;
    unsigned int index = hash & ((1U << tbl->nest) - 1);
    unsigned int size = tbl->size >> tbl->nest;
    nested_table *ntbl = nested_table_top(tbl);

    hash >>= tbl->nest;
    ntbl = nested_table_alloc(&ntbl[index].table);
    while (ntbl && size > (1U << shift)) {
        index = hash & ((1U << shift) - 1);
        size >>= shift;
        hash >>= shift;
        ntbl = nested_table_alloc(&ntbl[index].table);
    }
    if (!ntbl)
        return nullptr;
    return &ntbl[hash].bucket;
}

// ---- bucket tables ----

static void bucket_table_free(const rht_table *tbl)
{
    if (tbl->nest)
        nested_bucket_table_free(tbl);
    kfree(tbl);
}

static void bucket_table_free_rcu(rcu_callback_node *head)
{
    bucket_table_free(container_of(head, rht_table, rcu));
}

static rht_table *rht_table_alloc(unsigned int nbuckets, gfp_t gfp)
{
    size_t size;
    rht_table *tbl = nullptr;

    if (!__builtin_mul_overflow((size_t)nbuckets, sizeof(tbl->buckets[0]), &size) &&
        !__builtin_add_overflow(size, sizeof(*tbl), &size))
        tbl = static_cast<rht_table *>(kzalloc(size, gfp));

    // A large flat table may be unobtainable where the allocation can't sleep, so pages are used
    // instead. GFP_KERNEL callers get null and never a nested table.
    if (!tbl && (gfp & ~__GFP_NOFAIL) != GFP_KERNEL && nbuckets >= 2048)
        tbl = nested_bucket_table_alloc(nbuckets, gfp);
    if (!tbl)
        return nullptr;

    tbl->size = nbuckets;
    tbl->rcu.func = RHT_RCU_UNQUEUED;
    INIT_LIST_HEAD(&tbl->walkers);
    // Each table draws its own seed, so a rehash to the same size can still break up a crowded
    // chain.
    tbl->hash_rnd = get_random_u32();
    return tbl;
}

static rht_table *rhashtable_last_table(rht_table *tbl)
{
    rht_table *next;
    while ((next = rcu_dereference(tbl->future_tbl)))
        tbl = next;
    return tbl;
}

// ---- rehashing ----

// The new bucket of a moved object: a table of 4-byte keys under the default
// hash (most of them) hashes in line.
static inline unsigned int rehash_index(const rhashtable *ht, const rht_table *tbl, const rhash_link *he)
{
    if (ht->p.hashfn == rht_one_word_hash && !ht->p.obj_hashfn)
        return rht_bucket_index(tbl, rht_one_word_hash(static_cast<const char *>(rht_obj(ht, he)) + ht->p.key_offset,
                                                       1, tbl->hash_rnd));
    return rht_head_hashfn(ht, tbl, he);
}

// Moves the last object of an old chain to the head of its new bucket.
static int rhashtable_rehash_one(rhashtable *ht, rht_table *new_tbl, rhash_link **old_bkt)
{
    // Stays null if the last object is also the first; the bucket head is then rewritten instead
    // of a next link.
    rhash_link **pprev = nullptr;
    rhash_link *entry = nullptr, *next = nullptr;
    // Kept when the chain is empty, which tells the caller that the bucket is done.
    int err = -ENOENT;

    for (rhash_link *he = rht_ptr(old_bkt); !rht_is_a_nulls(he); he = he->next) {
        err = 0;
        entry = he;
        next = he->next;
        // The tail is moved first because nothing follows it: a reader standing on it who is led
        // into the new chain has missed no object of the old one.
        if (rht_is_a_nulls(next))
            break;
        pprev = &he->next;
    }
    if (err)
        return err;

    rhash_link **new_bkt = rht_bucket_var(new_tbl, rehash_index(ht, new_tbl, entry));
    rht_lock(new_bkt);
    // Reachable in the new table before it leaves the old chain.
    entry->next = rht_ptr(new_bkt);
    rht_assign_locked(new_bkt, entry);
    rht_unlock(new_bkt);

    if (pprev)
        rcu_assign_pointer(*pprev, next);
    else
        rht_assign_locked(old_bkt, next);
    return 0;
}

static int rhashtable_rehash_chain(rhashtable *ht, rht_table *old_tbl, rht_table *new_tbl, unsigned int old_hash)
{
    rhash_link **bkt = rht_bucket_var(old_tbl, old_hash);
    int err;

    // No bucket means that this page of a nested old table was never made, so there is nothing to
    // move.
    if (!bkt)
        return 0;
    // Held until the chain is empty. An inserter that gets the lock later finds future_tbl set and
    // goes on to the next table, so the bucket stays empty.
    rht_lock(bkt);
    while (!(err = rhashtable_rehash_one(ht, new_tbl, bkt)))
        ;
    if (err == -ENOENT)
        err = 0;
    rht_unlock(bkt);
    return err;
}

static int rhashtable_rehash_attach(rht_table *old_tbl, rht_table *new_tbl)
{
    // Only one successor can be attached. When the worker and an inserter race, the later one gets
    // -EEXIST and has to free its own table.
    if (cmpxchg(&old_tbl->future_tbl, (rht_table *)nullptr, new_tbl) != nullptr)
        return -EEXIST;
    return 0;
}

static int rhashtable_rehash_table(rhashtable *ht)
{
    rht_table *old_tbl = ht->tbl;
    rht_table *new_tbl = old_tbl->future_tbl;

    if (!new_tbl)
        return 0;
    // Both tables stay as they are under the mutex the caller holds; a
    // nested target takes no moves (-EAGAIN, as each move answered).
    if (new_tbl->nest)
        return -EAGAIN;
    for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
        int err = rhashtable_rehash_chain(ht, old_tbl, new_tbl, old_hash);
        if (err)
            return err;
    }

    // Done only after every old bucket has been emptied, since new lookups no longer pass through
    // the old table.
    rcu_assign_pointer(ht->tbl, new_tbl);

    // Paused walkers lose their table here and start over later. Queuing the table under the same
    // lock lets rhashtable_walk_stop see reliably whether it may still join the list.
    spin_lock(&ht->lock);
    for (list_head *pos = old_tbl->walkers.next; pos != &old_tbl->walkers; pos = pos->next)
        container_of(pos, rht_walker_link, list)->tbl = nullptr;
    // Readers may still walk the old table until the grace period ends.
    call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
    spin_unlock(&ht->lock);

    return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

static int rhashtable_rehash_alloc(rhashtable *ht, rht_table *old_tbl, unsigned int size)
{
    (void)ht;
    rht_table *new_tbl = rht_table_alloc(size, GFP_KERNEL);
    if (!new_tbl)
        return -ENOMEM;
    // A table that could not be attached was never visible to others, so it is freed at once,
    // without a grace period.
    int err = rhashtable_rehash_attach(old_tbl, new_tbl);
    if (err)
        bucket_table_free(new_tbl);
    return err;
}

static int rhashtable_shrink(rhashtable *ht)
{
    rht_table *old_tbl = ht->tbl;
    unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
    unsigned int size = 0;

    // Leaves some room: 10 objects give 15, rounded up to 16 buckets. An empty table falls back to
    // min_size.
    if (nelems)
        size = pow2_up(nelems * 3 / 2);
    if (size < ht->p.min_size)
        size = ht->p.min_size;
    if (old_tbl->size <= size)
        return 0;
    if (rcu_dereference(old_tbl->future_tbl))
        return -EEXIST;
    return rhashtable_rehash_alloc(ht, old_tbl, size);
}

static void rht_resize_worker(work_item *work)
{
    rhashtable *ht = container_of(work, rhashtable, run_work);
    int err = 0;

    mutex_lock(&ht->mutex);
    // The load is judged on the newest table, which is where insertions end up.
    rht_table *tbl = rhashtable_last_table(ht->tbl);
    if (rht_grow_above_75(ht, tbl))
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
    else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
        err = rhashtable_shrink(ht);
    else if (tbl->nest)
        err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

    // -EEXIST means that a successor is already attached, so moving can proceed. The error is
    // still kept, so that the work is queued again.
    if (!err || err == -EEXIST) {
        int nerr = rhashtable_rehash_table(ht);
        err = err ? err : nerr;
    }
    mutex_unlock(&ht->mutex);

    if (err)
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &ht->run_work);
}

// A rehash from the insertion path: doubles when 75% full, else a new seed.
static int rhashtable_insert_rehash(rhashtable *ht, rht_table *tbl)
{
    rht_table *old_tbl = rcu_dereference(ht->tbl);
    unsigned int size = tbl->size;
    // Returned when the table is too empty to grow, a rehash is running and tbl has no successor:
    // the insertion fails instead of stacking up another table of the same size.
    int err = -EBUSY;

    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl)
        goto fail; // a rehash is already running

    err = -ENOMEM;
    {
        rht_table *new_tbl = rht_table_alloc(size, GFP_ATOMIC | __GFP_NOWARN);
        if (!new_tbl)
            goto fail;
        err = rhashtable_rehash_attach(tbl, new_tbl);
        // If another table was attached first, it serves just as well: 0 makes the caller try
        // again there.
        if (err) {
            bucket_table_free(new_tbl);
            if (err == -EEXIST)
                err = 0;
        } else {
            queue_work_on(WORK_CPU_UNBOUND, system_wq, &ht->run_work);
        }
    }
    return err;

fail:
    if (rcu_access_pointer(tbl->future_tbl))
        return 0; // retry in the new table
    // The worker can repeat the allocation with GFP_KERNEL, which may sleep. This insertion still
    // fails.
    if (err == -ENOMEM)
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &ht->run_work);
    return err;
}

// Searches a chain; returns the object with key, null after a list-mode
// insertion, or -EAGAIN (chain too long) / -ENOENT as error pointers.
static void *rhashtable_lookup_one(rhashtable *ht, rhash_link **bkt, const void *key, rhash_link *obj)
{
    rhash_link **pprev = nullptr;
    int elasticity = RHT_ELASTICITY;

    for (rhash_link *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
        elasticity--;
        // rht_compare is nonzero for a different key. Without a key every object is passed over,
        // so duplicates go unnoticed.
        if (!key || rht_compare(ht, key, rht_obj(ht, head))) {
            pprev = &head->next;
            continue;
        }
        if (!ht->rhlist)
            return rht_obj(ht, head);

        // obj takes the chain position of the object with the same key, which becomes the next in
        // its list. Both links are set before the store that lets readers reach obj.
        rhlist_link *list = container_of(obj, rhlist_link, rhead);
        list->next = container_of(head, rhlist_link, rhead);
        obj->next = head->next;
        if (pprev)
            rcu_assign_pointer(*pprev, obj);
        else
            rht_assign_locked(bkt, obj);
        return nullptr;
    }
    // The count covers the whole chain: with RHT_ELASTICITY objects or more, a rehash is asked for
    // instead of a longer chain.
    if (elasticity <= 0)
        return ERR_PTR(-EAGAIN);
    return ERR_PTR(-ENOENT);
}

// Returns null when done, the future table to go on with, or an error.
static rht_table *rhashtable_insert_one(rhashtable *ht, rhash_link **bkt, rht_table *tbl,
                                        rhash_link *obj, void *data)
{
    // data is an object with the same key, so nothing is inserted.
    if (!IS_ERR_OR_NULL(data))
        return ERR_PTR<rht_table>(-EEXIST);
    if (data) {
        // Checked under the bucket lock: once a successor exists, new objects go there, as this
        // bucket may already have been emptied.
        rht_table *new_tbl = rcu_dereference(tbl->future_tbl);
        if (new_tbl)
            return new_tbl;
        if (PTR_ERR(data) != -ENOENT)
            return ERR_CAST<rht_table>(data);
        if (rht_grow_above_max(ht, tbl))
            return ERR_PTR<rht_table>(-E2BIG);
        if (rht_grow_above_100(ht, tbl))
            return ERR_PTR<rht_table>(-EAGAIN);

        obj->next = rht_ptr(bkt);
        if (ht->rhlist)
            container_of(obj, rhlist_link, rhead)->next = nullptr;
        rht_assign_locked(bkt, obj);
    }
    // Objects joining a same-key list are counted like any other.
    atomic_inc(&ht->nelems);
    // Growth is requested from 75% on, before the 100% check above starts to turn insertions back.
    if (rht_grow_above_75(ht, tbl))
        queue_work_on(WORK_CPU_UNBOUND, system_wq, &ht->run_work);
    return nullptr;
}

static void *rhashtable_try_insert(rhashtable *ht, const void *key, rhash_link *obj)
{
    rht_table *new_tbl = rcu_dereference(ht->tbl);
    rht_table *tbl;
    void *data;

    do {
        tbl = new_tbl;
        unsigned int hash = rht_head_hashfn(ht, tbl, obj);
        rhash_link **bkt;
        // A table with a successor takes no new objects, so no page is created for it and bkt may
        // be null.
        if (rcu_access_pointer(tbl->future_tbl))
            bkt = rht_bucket_var(tbl, hash);
        else
            bkt = rht_bucket_insert(ht, tbl, hash);
        // Either the page is missing and the search goes on in the successor, or it could not be
        // allocated. With no successor, new_tbl is null and the loop ends with -EAGAIN.
        if (!bkt) {
            new_tbl = rcu_dereference(tbl->future_tbl);
            data = ERR_PTR(-EAGAIN);
        } else {
            rht_lock(bkt);
            data = rhashtable_lookup_one(ht, bkt, key, obj);
            new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
            // On -EEXIST data keeps the object found, which is what the caller gets back.
            // Otherwise it becomes null for success, an error, or a table that the next round
            // replaces.
            if (PTR_ERR(new_tbl) != -EEXIST)
                data = ERR_CAST<void>(new_tbl);
            rht_unlock(bkt);
        }
    } while (!IS_ERR_OR_NULL(new_tbl));

    // tbl is the last table tried. If a successor was attached or found, -EAGAIN asks for another
    // attempt; other errors are final.
    if (PTR_ERR(data) == -EAGAIN) {
        int err = rhashtable_insert_rehash(ht, tbl);
        data = ERR_PTR(err ? err : -EAGAIN);
    }
    return data;
}

void *rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_link *obj)
{
    void *data;
    // The read lock is dropped between attempts, so that repeated tries don't hold up a grace
    // period.
    do {
        rcu_read_lock();
        data = rhashtable_try_insert(ht, key, obj);
        rcu_read_unlock();
    } while (PTR_ERR(data) == -EAGAIN);
    return data;
}

// ---- walks ----

void rhashtable_walk_enter(rhashtable *ht, rhashtable_walk_cursor *iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->list = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->end_of_table = false;

    // Reading ht->tbl and joining its list under one lock means that a rehash retiring this table
    // later will find the walker.
    spin_lock(&ht->lock);
    iter->walker.tbl = rcu_dereference_protected(ht->tbl, 1);
    list_add(&iter->walker.list, &iter->walker.tbl->walkers);
    spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(rhashtable_walk_cursor *iter)
{
    spin_lock(&iter->ht->lock);
    // Without a table the walker is on no list that may still be touched.
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
    spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(rhashtable_walk_cursor *iter)
{
    rhashtable *ht = iter->ht;

    // Held until rhashtable_walk_stop, whatever this function returns, so a stop must follow even
    // after -EAGAIN. The walker leaves the list because the read lock now keeps the table alive.
    rcu_read_lock();
    spin_lock(&ht->lock);
    if (iter->walker.tbl)
        list_del(&iter->walker.list);
    spin_unlock(&ht->lock);

    if (iter->end_of_table)
        return 0;
    if (!iter->walker.tbl) {
        // A resize finished meanwhile: start over in the current table.
        iter->walker.tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        // The last object returned sits elsewhere in the new table;
        // following its chain would skip what comes before it.
        iter->p = nullptr;
        iter->list = nullptr;
        return -EAGAIN;
    }

    if (iter->p) {
        // Find the current object again; its position becomes skip.
        unsigned int skip = 0;
        rhash_link **bkt = rht_bucket(iter->walker.tbl, iter->slot);
        // The stored pointers are only compared, not followed, since the object may have been
        // removed during the pause.
        for (rhash_link *p = rht_ptr(bkt); !rht_is_a_nulls(p); p = p->next) {
            if (!ht->rhlist) {
                skip++;
                if (p == iter->p) {
                    iter->skip = skip;
                    return 0;
                }
                continue;
            }
            for (rhlist_link *list = container_of(p, rhlist_link, rhead); list; list = list->next) {
                skip++;
                if (list == iter->list) {
                    iter->p = p;
                    iter->skip = skip;
                    return 0;
                }
            }
        }
        // The object is gone from this chain. The walk goes on by the old skip count, so it may
        // repeat or miss objects if the chain has changed.
        iter->p = nullptr;
    }
    return 0;
}

static void *__rhashtable_walk_find_next(rhashtable_walk_cursor *iter)
{
    rht_table *tbl = iter->walker.tbl;
    rhashtable *ht = iter->ht;
    rhash_link *p = iter->p;
    rhlist_link *list = nullptr;
    bool rhlist = ht->rhlist;

    if (!tbl)
        return nullptr;

    for (; iter->slot < tbl->size; iter->slot++) {
        // skip is the number of objects already returned from this bucket, members of same-key
        // lists included. With skip 2 and a chain of three, the third is returned and iter->skip
        // becomes 3.
        unsigned int skip = iter->skip;
        rhash_link **bkt = rht_bucket(tbl, iter->slot);
        for (p = rht_ptr(bkt); !rht_is_a_nulls(p); p = p->next) {
            if (rhlist) {
                list = container_of(p, rhlist_link, rhead);
                do {
                    if (!skip)
                        goto found;
                    skip--;
                    list = list->next;
                } while (list);
                continue;
            }
            if (!skip)
                break;
            skip--;
        }
found:
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        iter->skip = 0;
    }

    iter->p = nullptr;
    // Orders the bucket reads before the read of future_tbl, so that a table which took objects
    // away during the scan is noticed.
    smp_rmb();
    iter->walker.tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker.tbl) {
        iter->slot = 0;
        iter->skip = 0;
        // The walk continues from the first bucket of the successor, so objects already returned
        // may turn up again.
        return ERR_PTR(-EAGAIN);
    }
    iter->end_of_table = true;
    return nullptr;
}

void *rhashtable_walk_next(rhashtable_walk_cursor *iter)
{
    rhlist_link *list = iter->list;
    rhashtable *ht = iter->ht;
    rhash_link *p = iter->p;
    bool rhlist = ht->rhlist;

    if (p) {
        // The same-key list is finished before the chain moves on. If p is then the end mark, list
        // is computed from it but not used.
        if (!rhlist || !(list = list->next)) {
            p = p->next;
            list = container_of(p, rhlist_link, rhead);
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            iter->list = list;
            return rht_obj(ht, rhlist ? &list->rhead : p);
        }
        // The bucket is done.
        iter->skip = 0;
        iter->slot++;
    }
    return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(rhashtable_walk_cursor *iter)
{
    rhashtable *ht = iter->ht;
    if (iter->p)
        return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
    // skip already counts the current object, so one step back returns that object again and not
    // the one after it.
    if (iter->skip)
        iter->skip--;
    return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(rhashtable_walk_cursor *iter)
{
    rht_table *tbl = iter->walker.tbl;
    if (tbl) {
        rhashtable *ht = iter->ht;
        spin_lock(&ht->lock);
        // Checked under ht->lock, where a rehash queues the table. A walker without a table starts
        // over at the next rhashtable_walk_start_check.
        if (tbl->rcu.func == bucket_table_free_rcu) {
            iter->walker.tbl = nullptr; // the table is on its way out
        } else {
            WARN_ON_ONCE(tbl->rcu.func != RHT_RCU_UNQUEUED);
            list_add(&iter->walker.list, &tbl->walkers);
        }
        spin_unlock(&ht->lock);
    }
    rcu_read_unlock();
}

// ---- set-up and tear-down ----

static unsigned int rounded_hashtable_size(const rhashtable_config *params)
{
    // Sized for a load of at most 75%: a hint of 100 gives 400 / 3 = 133, rounded up to 256
    // buckets.
    if (params->nelem_hint)
        return max<unsigned int>(pow2_up(params->nelem_hint * 4U / 3U), params->min_size);
    return max<unsigned int>(HASH_DEFAULT_SIZE, params->min_size);
}

// len arrives in 32-bit words, because rhashtable_init divides ht->key_len by four for this hash.
static u32 rht_word_hash_adapter(const void *key, u32 len, u32 seed) { return rht_default_word_hash(key, len, seed); }

int rhashtable_init(rhashtable *ht, const rhashtable_config *params)
{
    // Objects need either a key of fixed length or their own hash function, and the latter needs a
    // matching compare function. A refusal leaves ht untouched.
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;

    memset(ht, 0, sizeof(*ht));
    __mutex_init(&ht->mutex, "&ht->mutex");
    spin_lock_init(&ht->lock);
    ht->p = *params;

    if (params->min_size)
        ht->p.min_size = (u16)pow2_up(params->min_size);
    ht->max_elems = 1U << 31;
    if (params->max_size) {
        // Rounded down, so that the limit is not exceeded. A max_size of 1000 gives 512 buckets
        // and at most 1024 objects.
        ht->p.max_size = pow2_down(params->max_size);
        if (ht->p.max_size < ht->max_elems / 2)
            ht->max_elems = ht->p.max_size * 2;
    }
    ht->p.min_size = max<u16>(ht->p.min_size, HASH_MIN_SIZE);

    unsigned int size = rounded_hashtable_size(&ht->p);
    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = rht_default_hash;
        // A 12-byte key becomes 3 words. Only ht->key_len changes its unit; ht->p.key_len stays in
        // bytes.
        if (!(ht->key_len & (sizeof(u32) - 1))) {
            ht->key_len /= sizeof(u32);
            ht->p.hashfn = ht->key_len == 1 ? rht_one_word_hash : rht_word_hash_adapter;
        }
    }

    rht_table *tbl = rht_table_alloc(size, GFP_KERNEL);
    if (!tbl) {
        // Tries again with the smallest size, this time with a request that must not fail.
        size = max<unsigned int>(ht->p.min_size, HASH_MIN_SIZE);
        tbl = rht_table_alloc(size, GFP_KERNEL | __GFP_NOFAIL);
    }
    BUG_ON(!tbl);

    atomic_set(&ht->nelems, 0);
    RCU_INIT_POINTER(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_resize_worker);
    return 0;
}

int rhltable_init(rhltable *hlt, const rhashtable_config *params)
{
    int err = rhashtable_init(&hlt->ht, params);
    // Set afterwards, because rhashtable_init clears the whole structure.
    hlt->ht.rhlist = true;
    return err;
}

static void rhashtable_free_one(rhashtable *ht, rhash_link *obj, void (*free_fn)(void *, void *), void *arg)
{
    if (!ht->rhlist) {
        free_fn(rht_obj(ht, obj), arg);
        return;
    }
    rhlist_link *list = container_of(obj, rhlist_link, rhead);
    do {
        obj = &list->rhead;
        list = list->next; // read before the object goes
        free_fn(rht_obj(ht, obj), arg);
    } while (list);
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    // Must come before the mutex is taken: the worker takes it too, so waiting for it with the
    // mutex held would deadlock.
    cancel_work_sync(&ht->run_work);
    mutex_lock(&ht->mutex);
    rht_table *tbl = ht->tbl;
    // An unfinished rehash leaves objects in several tables, so all successors are emptied too.
    // Tables are freed without a grace period; the caller must have ended all other use.
    while (tbl) {
        if (free_fn) {
            for (unsigned int i = 0; i < tbl->size; i++) {
                rhash_link **bkt = rht_bucket(tbl, i);
                rhash_link *pos = rht_ptr(bkt);
                while (!rht_is_a_nulls(pos)) {
                    rhash_link *next = pos->next;
                    rhashtable_free_one(ht, pos, free_fn, arg);
                    pos = next;
                }
            }
        }
        rht_table *next_tbl = tbl->future_tbl;
        bucket_table_free(tbl);
        tbl = next_tbl;
    }
    ht->tbl = nullptr;
    mutex_unlock(&ht->mutex);
}

// Frees the tables only; the objects stay with their owner.
void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }
