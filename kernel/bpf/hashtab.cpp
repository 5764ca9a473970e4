// Hash maps: plain, per-CPU, LRU, LRU per-CPU and hash of maps, in one
// table of nulls-terminated bucket chains. Preallocated maps take elements
// from a free list (or the LRU), others allocate on demand and free after
// a grace period. Readers walk without the lock and restart a bucket when
// they end on another bucket's marker (the element was reused meanwhile).
#include <morvu/bpf_maps.h>
#include <morvu/bpf_iter.h>
#include <morvu/byteorder.h>
#include <morvu/btf_show.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/percpu.h>
#include <morvu/random.h>
#include <morvu/rcupdate.h>
#include <morvu/seq_file.h>
#include <morvu/rhashtable.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>

namespace {

constexpr u32 HTAB_CREATE_FLAG_MASK = 0x1df;
// A key may be exactly this long, while a value must stay below HTAB_MAX_VALUE: check_attr_common
// tests the first with > and the second with >=.
constexpr u32 HTAB_MAX_KEY = 512;
constexpr u32 HTAB_MAX_VALUE = 4193768;

bpf_htab *htab_of(bpf_map *map) { return reinterpret_cast<bpf_htab *>(map); }
bool type_is_lru(u32 t) { return t == 9 || t == 10; }
// Type 10 is in both sets, being LRU and per-CPU at once.
bool type_is_percpu(u32 t) { return t == 5 || t == 10; }
bool htab_is_lru(const bpf_htab *h) { return type_is_lru(h->map.map_type); }
bool htab_is_percpu(const bpf_htab *h) { return type_is_percpu(h->map.map_type); }
bool htab_is_prealloc(const bpf_htab *h) { return !(h->map.map_flags & BPF_F_NO_PREALLOC); }
// Just these maps replace an element by swapping it with a spare one. Per-CPU maps overwrite the
// value in place, and LRU maps draw the new element from the LRU.
bool htab_has_spare(const bpf_htab *h) { return htab_is_prealloc(h) && !htab_is_percpu(h) && !htab_is_lru(h); }
// Decided by the operations table: one that sets map_fd_put has its values treated as map
// references throughout this code.
bool htab_holds_maps(const bpf_htab *h) { return h->map.ops->map_fd_put != nullptr; }

bool is_marker(unsigned long w) { return w & 1; }
hash_map_elem *elem_at(unsigned long w) { return reinterpret_cast<hash_map_elem *>(w); }
// A chain ends in an odd word that names its bucket, and elements are told apart by their even
// addresses. Bucket 5 ends in 11, and 11 >> 1 gives 5 back.
unsigned long marker(u32 bucket) { return (unsigned long)bucket * 2 + 1; }

u32 value_off(const bpf_htab *h) { return (u32)offsetof(hash_map_elem, key) + bpf_round_up8(h->map.key_size); }
// The value follows the key at the next multiple of 8: a 5-byte key puts it 8 bytes after the
// key's start.
u8 *elem_value(const bpf_htab *h, hash_map_elem *e) { return e->key + bpf_round_up8(h->map.key_size); }
// In per-CPU maps the value's place holds a pointer to the per-CPU memory instead of the value.
void *&elem_pptr(const bpf_htab *h, hash_map_elem *e) { return *reinterpret_cast<void **>(elem_value(h, e)); }
hash_map_elem *elem_of_node(void *node)
{
    return reinterpret_cast<hash_map_elem *>(static_cast<u8 *>(node) - offsetof(hash_map_elem, free_link));
}
hash_map_elem *elem_of_lru(lru_node *n) { return container_of(n, hash_map_elem, lru); }
hash_map_elem *pool_elem(const bpf_htab *h, u32 i)
{
    // Widened before multiplying, so that a large pool's offset is not cut to 32 bits where size_t
    // is wider.
    return reinterpret_cast<hash_map_elem *>(static_cast<u8 *>(h->elems) + (size_t)i * h->elem_size);
}

// The three forms must agree with one another and with lookup_word, or an element would be stored
// in one bucket and searched for in another.
u32 htab_hash(const bpf_htab *h, const void *key)
{
    // The common key sizes take their one- and two-word forms in line.
    switch (h->map.key_size) {
    case 4: return rht_default_hash_4(key, h->hashrnd);
    case 8: return rht_default_hash_8(key, h->hashrnd);
    default: return rht_default_hash(key, h->map.key_size, h->hashrnd);
    }
}
// The mask works because htab_create makes the bucket count a power of two.
u32 bucket_of(const bpf_htab *h, u32 hash) { return hash & (h->n_buckets - 1); }

// Searches without the bucket lock. An element reused in mid-walk can carry the reader into
// another chain, so a miss counts only if the walk ended on this bucket's own marker.
hash_map_elem *lookup_nulls(const bpf_htab *h, u32 hash, const void *key)
{
    const u32 ks = h->map.key_size;
    for (;;) {
        const u32 b = bucket_of(h, hash);
        unsigned long w = READ_ONCE(h->buckets[b]);
        while (!is_marker(w)) {
            hash_map_elem *e = elem_at(w);
            // The stored hash is compared first, which spares most non-matching elements the key
            // comparison.
            if (e->hash == hash && !memcmp(e->key, key, ks))
                return e;
            w = READ_ONCE(e->next);
        }
        if ((w >> 1) == b)
            return nullptr;
    }
}

// A 4-byte key, the common case: its word is hashed in line as
// rht_default_hash would hash its bytes and compared with each element's.
[[gnu::always_inline]] inline hash_map_elem *lookup_word(const bpf_htab *h, u32 kw)
{
    const u32 a = 0xdeadbeefU + 4 + h->hashrnd;
    // Must give what htab_hash gives for the same four bytes, because updates and deletes choose
    // the bucket with that function.
    const u32 hash = rht_hash_final(a + le32_to_cpu(kw), a, a);
    for (;;) {
        const u32 b = bucket_of(h, hash);
        unsigned long w = READ_ONCE(h->buckets[b]);
        while (!is_marker(w)) {
            hash_map_elem *e = elem_at(w);
            if (e->hash == hash && *reinterpret_cast<const mem_word_alias *>(e->key) == kw)
                return e;
            w = READ_ONCE(e->next);
        }
        if ((w >> 1) == b)
            return nullptr;
    }
}

// A key off its word boundary, read byte by byte. Out of line: in line,
// the compiler takes this and the aligned load for one unaligned load and
// builds both from bytes.
noinline hash_map_elem *lookup_word_unaligned(const bpf_htab *h, const void *key)
{
    const u8 *b = static_cast<const u8 *>(key);
    // Builds the word an aligned load would have given. Bytes 1, 2, 3, 4 make 0x01020304, which
    // be32_to_cpu turns into 0x04030201 on a little-endian processor and leaves alone on a
    // big-endian one.
    return lookup_word(h, be32_to_cpu((u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]));
}

// A program's stack key is nearly always aligned: one word load.
[[gnu::always_inline]] inline hash_map_elem *lookup_nulls_4(const bpf_htab *h, const void *key)
{
    if (reinterpret_cast<uintptr_t>(key) & 3)
        return lookup_word_unaligned(h, key);
    return lookup_word(h, *static_cast<const mem_word_alias *>(key));
}

// With the bucket lock held.
hash_map_elem *hash_bucket_find(const bpf_htab *h, u32 b, u32 hash, const void *key)
{
    // No restart is needed as in lookup_nulls: with the lock held no element can move to another
    // chain.
    for (unsigned long w = h->buckets[b]; !is_marker(w); w = elem_at(w)->next) {
        hash_map_elem *e = elem_at(w);
        if (e->hash == hash && !memcmp(e->key, key, h->map.key_size))
            return e;
    }
    return nullptr;
}

// Puts e at the head of the chain. Its pprev is the address of the word that points to it, be that
// the bucket head or another element's next, so unlinking needs no search.
void bucket_insert(bpf_htab *h, u32 b, hash_map_elem *e)
{
    e->next = h->buckets[b];
    e->pprev = &h->buckets[b];
    if (!is_marker(e->next))
        elem_at(e->next)->pprev = &e->next;
    // Stored last: a lockless reader that finds e must also find its next already set. The caller
    // has filled in key, hash and value by then.
    WRITE_ONCE(h->buckets[b], reinterpret_cast<unsigned long>(e));
}

// Leaves e->next as it is, so a reader standing on e can still walk on to the end of the chain.
void bucket_unlink(hash_map_elem *e)
{
    WRITE_ONCE(*e->pprev, e->next);
    if (!is_marker(e->next))
        elem_at(e->next)->pprev = e->pprev;
}

// A held map sits in the 8-byte slot as a 64-bit word, so that the inline
// sequence's 64-bit load reads it on 32 and 64-bit processors alike.
void *held_map(const bpf_htab *h, hash_map_elem *e)
{
    u64 v;
    memcpy(&v, elem_value(h, e), 8);
    return reinterpret_cast<void *>((unsigned long)v);
}

void htab_value_store(const bpf_htab *h, hash_map_elem *e, const void *value)
{
    // For a map of maps, value is the address of a pointer, as hash_of_maps_sys_update passes it.
    // It is widened to 64 bits before being stored.
    if (htab_holds_maps(h)) {
        const u64 v = reinterpret_cast<unsigned long>(*static_cast<void *const *>(value));
        memcpy(elem_value(h, e), &v, 8);
    } else {
        bpf_map_value_copy(&h->map, elem_value(h, e), value);
    }
}

// With onallcpus the source holds one value per processor, each rounded up to 8 bytes, so a 5-byte
// value takes 8. Without it the source is a single value of value_size bytes, and no more than
// that is read.
void percpu_value_copy(const bpf_htab *h, void *pptr, const void *value, bool onallcpus)
{
    const u32 size = onallcpus ? bpf_round_up8(h->map.value_size) : h->map.value_size;
    for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
        memcpy(static_cast<u8 *>(pptr) + cpu * size, static_cast<const u8 *>(value) + (onallcpus ? cpu * size : 0),
               size);
}

// The caller's buffer holds value_size bytes: the rest of the 8-byte
// rounded slot is zeroed, never read from it.
void percpu_value_init(const bpf_htab *h, void *pptr, const void *value, bool onallcpus)
{
    if (onallcpus) {
        percpu_value_copy(h, pptr, value, true);
        return;
    }
    const u32 vs = h->map.value_size, size = bpf_round_up8(vs);
    memcpy(pptr, value, vs);
    memset(static_cast<u8 *>(pptr) + vs, 0, size - vs);
}

// Runs after the grace period. It learns the map's kind through e->htab, so the map must outlive
// it: hash_map_destroy waits for these callbacks first.
void hash_elem_free_rcu(rcu_callback_node *head)
{
    hash_map_elem *e = container_of(head, hash_map_elem, rcu);
    if (htab_is_percpu(e->htab))
        free_percpu(elem_pptr(e->htab, e));
    kfree(e);
}

// The caller has unlinked e and holds the bucket lock.
void hash_elem_free(bpf_htab *h, hash_map_elem *e)
{
    if (htab_holds_maps(h))
        h->map.ops->map_fd_put(held_map(h, e), true);
    // Goes straight back to the free list with no grace period. Readers still on it are covered by
    // the marker check in lookup_nulls. A per-CPU element keeps its memory for the next user.
    if (htab_is_prealloc(h)) {
        percpu_freelist_push(&h->freelist, &e->free_link);
        return;
    }
    // The count falls at once, though the memory is released later.
    atomic_dec(&h->count);
    // Set for hash_elem_free_rcu, which is given nothing but the element.
    e->htab = h;
    call_rcu(&e->rcu, hash_elem_free_rcu);
}

// Gets an element and fills in key, value and hash, but leaves linking to the caller, who holds
// the bucket lock. Pass old only when it is to be replaced; per-CPU callers pass null because they
// overwrite in place.
hash_map_elem *hash_elem_alloc(bpf_htab *h, const void *key, const void *value, u32 hash, bool percpu,
                               bool onallcpus, hash_map_elem *old)
{
    hash_map_elem *e;
    if (htab_is_prealloc(h)) {
        // A replacement in a preallocated map takes the spare element and leaves old as the next
        // spare, so it works even when the free list is empty. Old is still linked at this point,
        // and the caller must unlink it but not free it.
        if (old) {
            hash_map_elem **spare = h->spare;
            e = *spare;
            if (htab_holds_maps(h))
                h->map.ops->map_fd_put(held_map(h, old), true);
            *spare = old;
        } else {
            void *node = percpu_freelist_pop_locked(&h->freelist);
            if (!node)
                return ERR_PTR<hash_map_elem>(-E2BIG);
            e = elem_of_node(node);
        }
    } else {
        // A replacement may pass the limit for a moment. With a maximum of 100 and 100 elements, a
        // new key makes 101 and is refused, while a replacement makes 101 and falls back to 100
        // when the old element is freed.
        if ((u32)atomic_add_return(1, &h->count) > h->map.max_entries && !old) {
            atomic_dec(&h->count);
            return ERR_PTR<hash_map_elem>(-E2BIG);
        }
        e = static_cast<hash_map_elem *>(kmalloc(h->elem_size, GFP_ATOMIC | __GFP_NOWARN | __GFP_ZERO));
        if (!e) {
            atomic_dec(&h->count);
            return ERR_PTR<hash_map_elem>(-ENOMEM);
        }
        if (percpu) {
            void *pptr = __alloc_percpu_gfp(bpf_round_up8(h->map.value_size), 8, GFP_ATOMIC | __GFP_NOWARN);
            if (!pptr) {
                kfree(e);
                atomic_dec(&h->count);
                return ERR_PTR<hash_map_elem>(-ENOMEM);
            }
            // Done for elements allocated on demand. Pool elements were given their per-CPU memory
            // in htab_create.
            elem_pptr(h, e) = pptr;
        }
    }
    memcpy(e->key, key, h->map.key_size);
    if (percpu) {
        percpu_value_init(h, elem_pptr(h, e), value, onallcpus);
    } else {
        if (!htab_is_prealloc(h) && bpf_map_has_lock(&h->map))
            memset(elem_value(h, e) + h->map.lock_offset, 0, 4);
        htab_value_store(h, e, value);
    }
    e->hash = hash;
    return e;
}

// Accepts one of the three existence modes, plus BPF_F_LOCK where the map kind allows it.
// BPF_F_LOCK with BPF_EXIST is 6, which leaves 2 and passes; 3 is refused, and so is anything in
// the upper 32 bits.
int flags_ok(u64 flags, bool lock_allowed)
{
    if (flags >> 32)
        return -EINVAL;
    const u64 f = lock_allowed ? flags & ~BPF_F_LOCK : flags;
    return f > BPF_EXIST ? -EINVAL : 0;
}

// Callers that change the table run this under the bucket lock, as an answer obtained without it
// may be out of date.
int exist_check(const hash_map_elem *old, u64 flags)
{
    if (old && (flags & ~BPF_F_LOCK) == BPF_NOEXIST)
        return -EEXIST;
    if (!old && (flags & ~BPF_F_LOCK) == BPF_EXIST)
        return -ENOENT;
    return 0;
}

// ---- attribute check and creation ----

int check_attr_common(const bpf_cmd_attr *attr)
{
    using namespace bpf_attr_off;
    const u32 type = bpf_attr_u32(attr, map_type);
    const u32 flags = bpf_attr_u32(attr, map_flags);
    const bool lru = type_is_lru(type), percpu = type_is_percpu(type);
    if (lru && !bpf_capable())
        return -EPERM;
    if ((flags & BPF_F_ZERO_SEED) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & ~HTAB_CREATE_FLAG_MASK) || ((flags & BPF_F_RDONLY_PROG) && (flags & BPF_F_WRONLY_PROG)))
        return -EINVAL;
    // An LRU map draws its elements from a fixed pool, so it cannot do without preallocation.
    if (lru && (flags & BPF_F_NO_PREALLOC))
        return -ENOTSUPP;
    // The separate-LRU flag has no meaning for a map without an LRU.
    if (!lru && (flags & BPF_F_NO_COMMON_LRU))
        return -EINVAL;
    if ((flags & BPF_F_NUMA_NODE) && (percpu || (flags & BPF_F_NO_COMMON_LRU)))
        return -EINVAL;
    const u32 ks = bpf_attr_u32(attr, key_size), vs = bpf_attr_u32(attr, value_size);
    if (!bpf_attr_u32(attr, max_entries) || !ks || !vs)
        return -EINVAL;
    if (ks > HTAB_MAX_KEY || vs >= HTAB_MAX_VALUE)
        return -E2BIG;
    return 0;
}

bool lru_hash_delete_node(void *arg, lru_node *node);

// The pool argument is the number of elements whose per-CPU memory is to be freed, so a half-built
// pool can be undone. Clearing h->elems makes a second call do nothing.
void htab_free_prealloc(bpf_htab *h, u32 pool)
{
    if (!h->elems)
        return;
    if (htab_is_percpu(h))
        for (u32 i = 0; i < pool; i++) {
            free_percpu(elem_pptr(h, pool_elem(h, i)));
            cond_resched();
        }
    bpf_map_mem_free(h->elems);
    h->elems = nullptr;
}

// One more element per processor is made for maps that keep a spare, so the spares do not eat into
// max_entries.
u32 htab_pool_size(const bpf_htab *h) { return h->map.max_entries + (htab_has_spare(h) ? BPF_NR_CPUS : 0); }

bpf_map *htab_create(const bpf_cmd_attr *attr)
{
    bpf_htab *h = static_cast<bpf_htab *>(kzalloc(sizeof(*h), GFP_USER | __GFP_NOWARN));
    if (!h)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_create_attr(&h->map, attr);
    h->map.map_type = bpf_attr_u32(attr, bpf_attr_off::map_type);
    h->map.lock_offset = -EINVAL;
    spin_lock_init(&h->bucket_lock);
    const bool percpu = htab_is_percpu(h), lru = htab_is_lru(h);
    int err = -E2BIG;
    if (h->map.max_entries > 0x80000000u)
        goto free_htab;
    {
        // Rounds up to a power of two: 1000 entries give 1024 buckets. The 64-bit type keeps the
        // doubling from wrapping. The block also ends the variable's scope, since C++ forbids the
        // jumps to the cleanup labels from passing over initialised locals.
        u64 nb = 1;
        while (nb < h->map.max_entries)
            nb <<= 1;
        if (nb >= 0x40000000ull)
            goto free_htab;
        h->n_buckets = (u32)nb;
    }
    h->elem_size = (u32)offsetof(hash_map_elem, key) + bpf_round_up8(h->map.key_size) +
                   (percpu ? 8 : bpf_round_up8(h->map.value_size));
    {
        u64 cost = (u64)h->n_buckets * 4;
        if (percpu)
            cost += (u64)(h->elem_size + bpf_round_up8(h->map.value_size)) * h->map.max_entries;
        else
            cost += (u64)h->elem_size * ((u64)h->map.max_entries + 1);
        err = bpf_map_charge_setup(&h->map.charge, cost);
        if (err)
            goto free_htab;
    }
    // bpf_map_charge_setup left err at 0, so it is set again for the allocations that follow.
    err = -ENOMEM;
    h->buckets = static_cast<unsigned long *>(
        bpf_map_mem_alloc((u64)h->n_buckets * sizeof(unsigned long), h->map.numa_node));
    if (!h->buckets)
        goto free_charge;
    // A random seed makes bucket choice differ from map to map. The flag fixes it at 0.
    h->hashrnd = (h->map.map_flags & BPF_F_ZERO_SEED) ? 0 : get_random_u32();
    // An empty bucket holds its own marker, not zero. A zero word is even and would be taken for
    // an element.
    for (u32 i = 0; i < h->n_buckets; i++)
        h->buckets[i] = marker(i);
    // Maps that allocate on demand are complete here and need neither a pool nor a free list.
    if (!htab_is_prealloc(h))
        return &h->map;
    {
        const u32 pool = htab_pool_size(h);
        h->elems = bpf_map_mem_alloc((u64)pool * h->elem_size, h->map.numa_node);
        if (!h->elems)
            goto free_buckets;
        if (percpu)
            for (u32 i = 0; i < pool; i++) {
                void *pptr = __alloc_percpu_gfp(bpf_round_up8(h->map.value_size), 8, GFP_USER | __GFP_NOWARN);
                if (!pptr) {
                    // Elements from i on have no per-CPU memory yet, so just the first i are
                    // undone.
                    htab_free_prealloc(h, i);
                    goto free_buckets;
                }
                elem_pptr(h, pool_elem(h, i)) = pptr;
                cond_resched();
            }
        if (lru) {
            // The LRU works with the nodes inside the elements. It is told how far the hash lies
            // from a node, and given a callback for taking an element out of its bucket.
            err = lru_init(&h->lru, h->map.map_flags & BPF_F_NO_COMMON_LRU,
                           (u32)(offsetof(hash_map_elem, hash) - offsetof(hash_map_elem, lru)), lru_hash_delete_node,
                           h);
            if (err)
                goto free_pool;
            lru_populate(&h->lru, h->elems, (u32)offsetof(hash_map_elem, lru), h->elem_size, pool);
        } else {
            err = percpu_freelist_init(&h->freelist);
            if (err)
                goto free_pool;
            percpu_freelist_populate(&h->freelist, reinterpret_cast<u8 *>(h->elems) + offsetof(hash_map_elem, free_link),
                                     h->elem_size, pool);
        }
        if (htab_has_spare(h)) {
            // The first spare comes off the free list just filled, which is why this step is last.
            h->spare = static_cast<hash_map_elem **>(__alloc_percpu_gfp(sizeof(void *), alignof(void *), GFP_USER));
            if (!h->spare) {
                err = -ENOMEM;
                percpu_freelist_destroy(&h->freelist);
                goto free_pool;
            }
            *h->spare = elem_of_node(percpu_freelist_pop(&h->freelist));
        }
        return &h->map;
    free_pool:
        // The labels undo the steps in reverse order, each falling through to the next, so a new
        // step needs its label in the matching place.
        htab_free_prealloc(h, pool);
    }
free_buckets:
    bpf_map_mem_free(h->buckets);
free_charge:
    bpf_map_charge_release(&h->map.charge);
free_htab:
    kfree(h);
    return ERR_PTR<bpf_map>(err);
}

// ---- operations ----

int hash_map_check_attr(const bpf_cmd_attr *attr) { return check_attr_common(attr); }
bpf_map *hash_map_create(const bpf_cmd_attr *attr) { return htab_create(attr); }

void hash_map_destroy(bpf_map *map)
{
    bpf_htab *h = htab_of(map);
    // Waits for pending hash_elem_free_rcu callbacks, which still read the map through e->htab.
    rcu_barrier();
    if (!htab_is_prealloc(h)) {
        for (u32 b = 0; b < h->n_buckets; b++) {
            unsigned long w = h->buckets[b];
            while (!is_marker(w)) {
                hash_map_elem *e = elem_at(w);
                // Read before the element is freed below.
                w = e->next;
                if (htab_is_percpu(h))
                    free_percpu(elem_pptr(h, e));
                kfree(e);
            }
        }
    } else {
        htab_free_prealloc(h, htab_pool_size(h));
        if (htab_is_lru(h))
            lru_destroy(&h->lru);
        else
            percpu_freelist_destroy(&h->freelist);
    }
    // Frees just the cell that held the spare's address. The spare element itself belonged to the
    // pool.
    free_percpu(h->spare);
    bpf_map_mem_free(h->buckets);
    kfree(h);
}

noinline void *hash_map_lookup_any(bpf_map *map, const void *key)
{
    hash_map_elem *e = static_cast<hash_map_elem *>(hash_elem_lookup(map, key));
    return e ? elem_value(htab_of(map), e) : nullptr;
}

// An aligned 4-byte key in line, without a frame; any other key out of line.
__unguarded void *hash_map_lookup(bpf_map *map, const void *key)
{
    // Other key sizes and misaligned keys go out of line, which keeps this path short.
    if (map->key_size != 4 || (reinterpret_cast<uintptr_t>(key) & 3))
        return hash_map_lookup_any(map, key);
    hash_map_elem *e = lookup_word(htab_of(map), *static_cast<const mem_word_alias *>(key));
    // 8 is the 4-byte key rounded up, the same place elem_value works out.
    return e ? e->key + 8 : nullptr;
}

void *lru_hash_map_lookup(bpf_map *map, const void *key)
{
    hash_map_elem *e = static_cast<hash_map_elem *>(hash_elem_lookup(map, key));
    if (!e)
        return nullptr;
    // Marks the element as recently used, which counts when the LRU picks one to evict.
    lru_node_set_ref(&e->lru);
    return elem_value(htab_of(map), e);
}

// Leaves the use mark alone, so a user-space read or dump does not make elements look busy.
void *lru_hash_map_lookup_sys(bpf_map *map, const void *key) { return hash_map_lookup(map, key); }

// Returns the per-CPU memory, not the place in the element that holds its pointer.
void *percpu_hash_map_lookup(bpf_map *map, const void *key)
{
    hash_map_elem *e = static_cast<hash_map_elem *>(hash_elem_lookup(map, key));
    return e ? elem_pptr(htab_of(map), e) : nullptr;
}

void *lru_percpu_hash_map_lookup(bpf_map *map, const void *key)
{
    hash_map_elem *e = static_cast<hash_map_elem *>(hash_elem_lookup(map, key));
    if (!e)
        return nullptr;
    lru_node_set_ref(&e->lru);
    return elem_pptr(htab_of(map), e);
}

void *hash_of_maps_lookup(bpf_map *map, const void *key)
{
    hash_map_elem *e = static_cast<hash_map_elem *>(hash_elem_lookup(map, key));
    return e ? held_map(htab_of(map), e) : nullptr;
}

// Stores a value under the existence rule in flags. With BPF_F_LOCK an existing value is
// overwritten in place under its own lock; otherwise a fresh element takes the old one's place, so
// readers never see a half-written value in a new element.
int hash_map_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_htab *h = htab_of(map);
    int r = flags_ok(flags, true);
    if (r)
        return r;
    const u32 hash = htab_hash(h, key), b = bucket_of(h, hash);
    if (flags & BPF_F_LOCK) {
        if (!bpf_map_has_lock(map))
            return -EINVAL;
        // A first try without the bucket lock, enough when the key is there. A miss goes on to the
        // locked part, which looks again.
        hash_map_elem *e = lookup_nulls(h, hash, key);
        if (e) {
            if ((flags & ~BPF_F_LOCK) == BPF_NOEXIST)
                return -EEXIST;
            bpf_map_value_copy_locked(map, elem_value(h, e), value, false);
            return 0;
        }
        if ((flags & ~BPF_F_LOCK) == BPF_EXIST)
            return -ENOENT;
    }
    spin_lock_irqsave_guard g(&h->bucket_lock);
    hash_map_elem *old = hash_bucket_find(h, b, hash, key);
    r = exist_check(old, flags);
    if (r)
        return r;
    // The key may have been added since the lockless search, so the in-place copy is offered a
    // second time.
    if (old && (flags & BPF_F_LOCK)) {
        bpf_map_value_copy_locked(map, elem_value(h, old), value, false);
        return 0;
    }
    hash_map_elem *e = hash_elem_alloc(h, key, value, hash, false, false, old);
    if (IS_ERR(e))
        return (int)PTR_ERR(e);
    // The new element goes in ahead of the old one, which is unlinked after it, so a reader finds
    // the key at any moment.
    bucket_insert(h, b, e);
    if (old) {
        bucket_unlink(old);
        // In a preallocated map hash_elem_alloc has already made old the spare; freeing it too
        // would put it in two places.
        if (!htab_is_prealloc(h))
            hash_elem_free(h, old);
    }
    return 0;
}

int percpu_hash_update(bpf_map *map, const void *key, const void *value, u64 flags, bool onallcpus)
{
    bpf_htab *h = htab_of(map);
    int r = flags_ok(flags, false);
    if (r)
        return r;
    const u32 hash = htab_hash(h, key), b = bucket_of(h, hash);
    spin_lock_irqsave_guard g(&h->bucket_lock);
    hash_map_elem *old = hash_bucket_find(h, b, hash, key);
    r = exist_check(old, flags);
    if (r)
        return r;
    // An existing key keeps its element and per-CPU memory, and the new value is written over the
    // old.
    if (old) {
        percpu_value_copy(h, elem_pptr(h, old), value, onallcpus);
        return 0;
    }
    hash_map_elem *e = hash_elem_alloc(h, key, value, hash, true, onallcpus, nullptr);
    if (IS_ERR(e))
        return (int)PTR_ERR(e);
    bucket_insert(h, b, e);
    return 0;
}

int percpu_hash_map_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    return percpu_hash_update(map, key, value, flags, false);
}

// A pop may evict an element: an update bound to fail on its flags must
// not cost another key its place, so they are tested before the pop too.
int lru_flags_precheck(const bpf_htab *h, const void *key, u32 hash, u64 flags)
{
    if (flags == BPF_ANY)
        return 0;
    // An early answer that holds no lock. The callers check again once they have the bucket lock.
    return exist_check(lookup_nulls(h, hash, key), flags);
}

// Must be called without the bucket lock, because an eviction calls lru_hash_delete_node, which
// takes it. The hash is handed to lru_pop_free and is not written here.
hash_map_elem *lru_hash_elem_pop(bpf_htab *h, const void *key, u32 hash)
{
    lru_node *n = lru_pop_free(&h->lru, hash);
    if (!n)
        return nullptr;
    hash_map_elem *e = elem_of_lru(n);
    memcpy(e->key, key, h->map.key_size);
    return e;
}

int lru_hash_map_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    bpf_htab *h = htab_of(map);
    int r = flags_ok(flags, false);
    if (r)
        return r;
    const u32 hash = htab_hash(h, key), b = bucket_of(h, hash);
    r = lru_flags_precheck(h, key, hash, flags);
    if (r)
        return r;
    hash_map_elem *e = lru_hash_elem_pop(h, key, hash);
    if (!e)
        return -ENOMEM;
    // Filled while the element is still private, before the lock is taken.
    bpf_map_value_copy(map, elem_value(h, e), value);
    spin_lock_irqsave_guard g(&h->bucket_lock);
    hash_map_elem *old = hash_bucket_find(h, b, hash, key);
    r = exist_check(old, flags);
    if (r) {
        // Nothing was linked, so the popped element goes back. The lock is dropped first, which
        // keeps LRU calls out of the bucket lock's section.
        g.unlock();
        lru_push_free(&h->lru, &e->lru);
        return r;
    }
    bucket_insert(h, b, e);
    if (old) {
        // The key was present already, so its new element starts out marked as used; one for a new
        // key does not.
        lru_node_set_ref(&e->lru);
        bucket_unlink(old);
        g.unlock();
        lru_push_free(&h->lru, &old->lru);
    }
    return 0;
}

int lru_percpu_update(bpf_map *map, const void *key, const void *value, u64 flags, bool onallcpus)
{
    bpf_htab *h = htab_of(map);
    int r = flags_ok(flags, false);
    if (r)
        return r;
    const u32 hash = htab_hash(h, key), b = bucket_of(h, hash);
    hash_map_elem *e = nullptr;
    r = lru_flags_precheck(h, key, hash, flags);
    if (r)
        return r;
    // With BPF_EXIST an update can only overwrite, so no element is popped and nothing is evicted.
    // If the key has gone, exist_check fails before e would be needed.
    if (flags != BPF_EXIST) {
        e = lru_hash_elem_pop(h, key, hash);
        if (!e)
            return -ENOMEM;
    }
    {
        spin_lock_irqsave_guard g(&h->bucket_lock);
        hash_map_elem *old = hash_bucket_find(h, b, hash, key);
        r = exist_check(old, flags);
        if (!r) {
            if (old) {
                lru_node_set_ref(&old->lru);
                percpu_value_copy(h, elem_pptr(h, old), value, onallcpus);
            } else {
                percpu_value_init(h, elem_pptr(h, e), value, onallcpus);
                bucket_insert(h, b, e);
                // The table has the element now. Null tells the code below that there is nothing
                // to give back.
                e = nullptr;
            }
        }
    }
    // Still set if the key existed or the check failed. Pushed back after the block has released
    // the bucket lock.
    if (e)
        lru_push_free(&h->lru, &e->lru);
    return r;
}

int lru_percpu_hash_map_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    return lru_percpu_update(map, key, value, flags, false);
}

// Unlinks and frees under one hold of the lock. For a map of maps hash_elem_free also puts the
// held map.
int hash_map_delete(bpf_map *map, const void *key)
{
    bpf_htab *h = htab_of(map);
    const u32 hash = htab_hash(h, key);
    spin_lock_irqsave_guard g(&h->bucket_lock);
    hash_map_elem *e = hash_bucket_find(h, bucket_of(h, hash), hash, key);
    if (!e)
        return -ENOENT;
    bucket_unlink(e);
    hash_elem_free(h, e);
    return 0;
}

int lru_hash_map_delete(bpf_map *map, const void *key)
{
    bpf_htab *h = htab_of(map);
    const u32 hash = htab_hash(h, key);
    spin_lock_irqsave_guard g(&h->bucket_lock);
    hash_map_elem *e = hash_bucket_find(h, bucket_of(h, hash), hash, key);
    if (!e)
        return -ENOENT;
    bucket_unlink(e);
    // Released before the push, in the same order as in lru_hash_map_update.
    g.unlock();
    lru_push_free(&h->lru, &e->lru);
    return 0;
}

// The LRU's callback for evicting an element. False means the element was not in its bucket, for
// instance because a delete had already unlinked it or an update had not yet linked it.
bool lru_hash_delete_node(void *arg, lru_node *node)
{
    bpf_htab *h = static_cast<bpf_htab *>(arg);
    hash_map_elem *target = elem_of_lru(node);
    spin_lock_irqsave_guard g(&h->bucket_lock);
    const u32 b = bucket_of(h, target->hash);
    // Compares addresses, not keys, as a second element with the same key may be in the chain.
    for (unsigned long w = h->buckets[b]; !is_marker(w); w = elem_at(w)->next)
        if (elem_at(w) == target) {
            bucket_unlink(target);
            return true;
        }
    return false;
}

// Steps through the keys in bucket order. A null key, or one no longer in the map, starts from the
// first bucket again, so a walk that deletes other keys meanwhile may see some twice. -ENOENT
// marks the end.
int hash_map_next_key(bpf_map *map, const void *key, void *next_key)
{
    bpf_htab *h = htab_of(map);
    u32 i = 0;
    if (key) {
        const u32 hash = htab_hash(h, key);
        hash_map_elem *e = lookup_nulls(h, hash, key);
        if (e) {
            const unsigned long w = READ_ONCE(e->next);
            if (!is_marker(w)) {
                memcpy(next_key, elem_at(w)->key, map->key_size);
                return 0;
            }
            // The key was the last in its chain, so the search goes on from the next bucket.
            i = bucket_of(h, hash) + 1;
        }
    }
    for (; i < h->n_buckets; i++) {
        const unsigned long w = READ_ONCE(h->buckets[i]);
        if (!is_marker(w)) {
            memcpy(next_key, elem_at(w)->key, map->key_size);
            return 0;
        }
    }
    return -ENOENT;
}

// ---- batch lookup and lookup-and-delete over whole buckets ----

u32 bucket_count(const bpf_htab *h, u32 b)
{
    u32 n = 0;
    for (unsigned long w = READ_ONCE(h->buckets[b]); !is_marker(w); w = READ_ONCE(elem_at(w)->next))
        n++;
    return n;
}

int put_user_u32(void __user *uaddr, u32 v) { return _copy_to_user(uaddr, &v, 4) ? -EFAULT : 0; }

// Written most significant byte first on any processor: 258 goes out as 0, 0, 1, 2.
int put_count_be(bpf_cmd_attr __user *uattr, u32 count)
{
    u8 be[4] = {(u8)(count >> 24), (u8)(count >> 16), (u8)(count >> 8), (u8)count};
    return _copy_to_user(reinterpret_cast<u8 __user *>(uattr) + bpf_attr_off::batch_count, be, 4) ? -EFAULT : 0;
}

int hash_map_batch(bpf_map *map, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr, bool do_delete, bool lru,
                   bool percpu)
{
    using namespace bpf_attr_off;
    bpf_htab *h = htab_of(map);
    const u64 eflags = bpf_attr_u64(attr, batch_elem_flags);
    if (eflags & ~BPF_F_LOCK)
        return -EINVAL;
    if ((eflags & BPF_F_LOCK) && !bpf_map_has_lock(map))
        return -EINVAL;
    if (bpf_attr_u64(attr, batch_flags))
        return -EINVAL;
    // The room in the caller's arrays, counted in elements. Zero is a successful call that does
    // nothing.
    const u32 max_count = bpf_attr_u32(attr, batch_count);
    if (!max_count)
        return 0;
    // Zeroed early, so that a call that fails further on does not leave the caller's own number
    // looking like a result.
    if (put_count_be(uattr, 0))
        return -EFAULT;
    u32 cursor = 0;
    const void __user *in = bpf_attr_uptr(attr, batch_in);
    if (in && _copy_from_user(&cursor, in, 4))
        return -EFAULT;
    // A finished walk hands out a cursor equal to the bucket count, so passing that back lands
    // here with a count of 0.
    if (cursor >= h->n_buckets)
        return -ENOENT;
    const u32 ks = map->key_size;
    // Per-CPU values go out as one rounded slot per processor.
    const u32 vs = percpu ? bpf_round_up8(map->value_size) * BPF_NR_CPUS : map->value_size;
    // Room for five elements in the kernel buffers to begin with. A fuller bucket makes them grow
    // to its size.
    u32 cap = 5;
    u8 *keys = nullptr, *values = nullptr;
    u8 __user *ukeys = static_cast<u8 __user *>(bpf_attr_uptr(attr, batch_keys));
    u8 __user *uvalues = static_cast<u8 __user *>(bpf_attr_uptr(attr, batch_values));
    u32 total = 0;
    int ret = 0;
alloc:
    // Both are null on the first pass. On later ones the cursor and total are kept, and the walk
    // goes on with the same bucket.
    kfree(keys);
    kfree(values);
    keys = static_cast<u8 *>(kmalloc_array(cap, ks, GFP_USER | __GFP_NOWARN));
    values = static_cast<u8 *>(kmalloc_array(cap, vs, GFP_USER | __GFP_NOWARN));
    if (!keys || !values) {
        kfree(keys);
        kfree(values);
        return -ENOMEM;
    }
    ++bpf_run_guard;
    rcu_read_lock();
    for (;;) {
        u32 n = bucket_count(h, cursor);
        hash_map_elem *lru_chain = nullptr;
        unsigned long irqf = 0;
        bool locked = false;
        if (n) {
            spin_lock_irqsave(&h->bucket_lock, irqf);
            locked = true;
            n = bucket_count(h, cursor);
        }
        // Buckets are copied whole or not at all. With room for 10 and 8 already copied, a bucket
        // of 3 ends the call, and the cursor stays on it for the next one. total never exceeds
        // max_count, so the subtraction cannot wrap.
        if (n > max_count - total) {
            if (locked)
                spin_unlock_irqrestore(&h->bucket_lock, irqf);
            // Not even the first non-empty bucket fits, so a retry with the same room would get no
            // further. The caller needs larger arrays.
            if (!total)
                ret = -ENOSPC;
            break;
        }
        // Allocating cannot be done under the lock, so the lock, the read section and the guard
        // are all released before the jump back.
        if (n > cap) {
            spin_unlock_irqrestore(&h->bucket_lock, irqf);
            rcu_read_unlock();
            --bpf_run_guard;
            cap = n;
            goto alloc;
        }
        if (!n) {
            if (++cursor >= h->n_buckets) {
                ret = -ENOENT;
                break;
            }
            continue;
        }
        u32 i = 0;
        for (unsigned long w = h->buckets[cursor]; !is_marker(w); i++) {
            hash_map_elem *e = elem_at(w);
            // Taken before e may be unlinked and handed on for reuse.
            w = e->next;
            memcpy(keys + (size_t)i * ks, e->key, ks);
            u8 *dst = values + (size_t)i * vs;
            if (percpu) {
                memcpy(dst, elem_pptr(h, e), vs);
            } else {
                if (eflags & BPF_F_LOCK)
                    bpf_map_value_copy_locked(map, dst, elem_value(h, e), true);
                else
                    bpf_map_value_copy(map, dst, elem_value(h, e));
                // The lock word is part of the value; it is blanked in the copy so its state does
                // not reach user space.
                if (bpf_map_has_lock(map))
                    memset(dst + map->lock_offset, 0, 4);
            }
            if (do_delete) {
                bucket_unlink(e);
                if (lru) {
                    // LRU elements are gathered on a private chain and pushed back after the
                    // unlock, since LRU calls are kept outside the bucket lock.
                    e->batch_next = lru_chain;
                    lru_chain = e;
                } else {
                    hash_elem_free(h, e);
                }
            }
        }
        spin_unlock_irqrestore(&h->bucket_lock, irqf);
        while (lru_chain) {
            hash_map_elem *e = lru_chain;
            lru_chain = e->batch_next;
            lru_push_free(&h->lru, &e->lru);
        }
        // The copy to user space works from the kernel buffers, after the bucket lock has been
        // released.
        if (_copy_to_user(ukeys + (size_t)total * ks, keys, (size_t)n * ks) ||
            _copy_to_user(uvalues + (size_t)total * vs, values, (size_t)n * vs)) {
            ret = -EFAULT;
            break;
        }
        total += n;
        if (++cursor >= h->n_buckets) {
            ret = -ENOENT;
            break;
        }
    }
    rcu_read_unlock();
    --bpf_run_guard;
    // The cursor and count are written for -ENOENT and -ENOSPC too: -ENOENT simply means the last
    // bucket has been reached, and the elements copied so far are valid.
    if (ret != -EFAULT) {
        if (put_user_u32(bpf_attr_uptr(attr, batch_out), cursor) || put_count_be(uattr, total))
            ret = -EFAULT;
    }
    kfree(keys);
    kfree(values);
    return ret;
}

// Fixes the three choices at compile time, so each operations table gets a function with the plain
// batch signature.
template <bool Delete, bool Lru, bool Percpu>
int batch_op(bpf_map *map, file *, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr)
{
    return hash_map_batch(map, attr, uattr, Delete, Lru, Percpu);
}

// ---- inline lookups ----

s32 call_imm(void *(*fn)(bpf_map *, const void *))
{
    // Calls are encoded as a distance from __bpf_call_base, which has to fit in 32 bits.
    return (s32)(reinterpret_cast<long>(fn) - reinterpret_cast<long>(__bpf_call_base));
}

int hash_map_gen_lookup(bpf_map *map, bpf_insn *insn)
{
    const s32 voff = (s32)value_off(htab_of(map));
    insn[0] = bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, call_imm(hash_elem_lookup));
    // On a miss this jumps over the addition, so the result stays null instead of becoming a small
    // offset.
    insn[1] = bpf_make_insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0);
    insn[2] = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, voff);
    return 3;
}

int lru_hash_map_gen_lookup(bpf_map *map, bpf_insn *insn)
{
    const s32 voff = (s32)value_off(htab_of(map));
    const s16 ref = (s16)(offsetof(hash_map_elem, lru) + offsetof(lru_node, ref));
    insn[0] = bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, call_imm(hash_elem_lookup));
    // Skips the four instructions left, so a miss neither reads nor marks an element.
    insn[1] = bpf_make_insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4, 0);
    insn[2] = bpf_make_insn(BPF_LDX | BPF_MEM | BPF_B, 1, 0, ref, 0);
    // An element already marked is not written again, which spares a store on busy keys.
    insn[3] = bpf_make_insn(BPF_JMP | BPF_JNE | BPF_K, 1, 0, 1, 0);
    insn[4] = bpf_make_insn(BPF_ST | BPF_MEM | BPF_B, 0, 0, ref, 1);
    insn[5] = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, voff);
    return 6;
}

int hash_of_maps_gen_lookup(bpf_map *map, bpf_insn *insn)
{
    const s32 voff = (s32)value_off(htab_of(map));
    insn[0] = bpf_make_insn(BPF_JMP | BPF_CALL, 0, 0, 0, call_imm(hash_elem_lookup));
    insn[1] = bpf_make_insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2, 0);
    insn[2] = bpf_make_insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, voff);
    // Loads the held map from its 64-bit slot. The miss test above skips this along with the
    // addition, as there is nothing to load from.
    insn[3] = bpf_make_insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 0, 0, 0);
    return 4;
}

// ---- hash of maps ----

int hash_of_maps_check_attr(const bpf_cmd_attr *attr)
{
    // User space writes a 4-byte descriptor. Rounded up to 8, its place has room for the 64-bit
    // word stored instead.
    if (bpf_attr_u32(attr, bpf_attr_off::value_size) != 4)
        return -EINVAL;
    return check_attr_common(attr);
}

bpf_map *hash_of_maps_create(const bpf_cmd_attr *attr)
{
    bpf_map *tmpl = inner_map_template_create((int)bpf_attr_u32(attr, bpf_attr_off::inner_map_fd));
    if (IS_ERR(tmpl))
        return tmpl;
    bpf_map *map = htab_create(attr);
    if (IS_ERR(map)) {
        inner_map_template_free(tmpl);
        return map;
    }
    map->inner_meta = tmpl;
    return map;
}

void hash_of_maps_destroy(bpf_map *map)
{
    bpf_htab *h = htab_of(map);
    inner_map_template_free(map->inner_meta);
    // Comes before hash_map_destroy, which frees the elements without looking at what they hold.
    // The spare needs no visit, because its map was put when it was replaced.
    for (u32 b = 0; b < h->n_buckets; b++)
        for (unsigned long w = h->buckets[b]; !is_marker(w); w = elem_at(w)->next)
            map_of_maps_fd_put(held_map(h, elem_at(w)), false);
    hash_map_destroy(map);
}

int refuse_btf(const bpf_map *, const btf *, const void *, const void *) { return -ENOTSUPP; }

void hash_map_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    rcu_read_lock();
    // Uses the system call's lookup where there is one, so that printing an LRU map leaves the use
    // marks alone.
    const void *value = map->ops->map_lookup_sys ? map->ops->map_lookup_sys(map, key) : hash_map_lookup(map, key);
    if (value) {
        btf_value_seq_show(map->type_info, map->key_type_ref, key, m);
        seq_puts(m, ": ");
        btf_value_seq_show(map->type_info, map->value_type_ref, value, m);
        seq_puts(m, "\n");
    }
    rcu_read_unlock();
}

void percpu_hash_map_show_elem(bpf_map *map, const void *key, seq_file *m)
{
    const bpf_htab *h = htab_of(map);
    rcu_read_lock();
    hash_map_elem *e = lookup_nulls(h, htab_hash(h, key), key);
    if (e) {
        btf_value_seq_show(map->type_info, map->key_type_ref, key, m);
        seq_puts(m, ": {\n");
        for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++) {
            seq_printf(m, "\tcpu%u: ", cpu);
            btf_value_seq_show(map->type_info, map->value_type_ref, elem_pptr(h, e), m);
            seq_puts(m, "\n");
        }
        seq_puts(m, "}\n");
    }
    rcu_read_unlock();
}

// ---- the element walk of a "bpf_map_elem" iterator ----

// The walk takes no lock: it resumes at a bucket and a count of elements
// to skip in it, inside one read section from start to stop.
struct hash_map_iter_info {
    bpf_map *map;
    bpf_htab *htab;
    // Set for per-CPU maps, and its presence is how hash_iter_run tells them from the others.
    u8 *percpu_value_buf;
    u32 bucket_id;
    // The number of elements of bucket_id already passed. With bucket 7 and a value of 2, a
    // restart returns the third element of bucket 7.
    u32 skip_elems;
};

// With prev it takes the following element; without, it finds the saved place again by counting.
// The place is a count and not a pointer, so if the chain changes between reads an element may be
// missed or seen twice.
hash_map_elem *hash_iter_find_next(hash_map_iter_info *info, hash_map_elem *prev)
{
    const bpf_htab *h = info->htab;
    u32 b = info->bucket_id;
    if (prev) {
        const unsigned long w = READ_ONCE(prev->next);
        if (!is_marker(w))
            return elem_at(w);
        // The chain is finished, and the skip count belonged to it alone.
        b++;
        info->skip_elems = 0;
    }
    for (; b < h->n_buckets; b++, info->skip_elems = 0) {
        u32 count = 0;
        for (unsigned long w = READ_ONCE(h->buckets[b]); !is_marker(w); w = READ_ONCE(elem_at(w)->next)) {
            if (count++ == info->skip_elems) {
                info->bucket_id = b;
                return elem_at(w);
            }
        }
    }
    // Saved past the last bucket, so a later start finds nothing and does not begin again.
    info->bucket_id = b;
    return nullptr;
}

void *hash_map_iter_start(seq_file *seq, loff_t *pos)
{
    auto *info = static_cast<hash_map_iter_info *>(seq->private_data);
    rcu_read_lock();
    hash_map_elem *e = hash_iter_find_next(info, nullptr);
    // The position moves off zero on the first start that finds an element. It stays at zero for
    // an empty table.
    if (e && !*pos)
        ++*pos;
    return e;
}

void *hash_map_iter_next(seq_file *seq, void *v, loff_t *pos)
{
    auto *info = static_cast<hash_map_iter_info *>(seq->private_data);
    ++*pos;
    // Counts v as passed. hash_iter_find_next resets the count if the walk moves on to another
    // bucket.
    ++info->skip_elems;
    return hash_iter_find_next(info, static_cast<hash_map_elem *>(v));
}

int hash_iter_run(seq_file *seq, void *v, bool in_stop)
{
    auto *info = static_cast<hash_map_iter_info *>(seq->private_data);
    // No element means the end of the walk: the program is run once more with neither key nor
    // value.
    if (!v)
        return bpf_iter_map_elem_run(seq, info->map, nullptr, nullptr, in_stop);
    hash_map_elem *e = static_cast<hash_map_elem *>(v);
    void *value = elem_value(info->htab, e);
    if (info->percpu_value_buf) {
        const u32 size = bpf_round_up8(info->map->value_size);
        for (u32 cpu = 0; cpu < BPF_NR_CPUS; cpu++)
            memcpy(info->percpu_value_buf + cpu * size, elem_pptr(info->htab, e), size);
        value = info->percpu_value_buf;
    }
    return bpf_iter_map_elem_run(seq, info->map, e->key, value, in_stop);
}

int hash_map_iter_show(seq_file *seq, void *v) { return hash_iter_run(seq, v, false); }

void hash_map_iter_stop(seq_file *seq, void *v)
{
    // A null v shows that the walk ended by itself. A stop with an element in hand is just a pause
    // and gets no final run.
    if (!v)
        (void)hash_iter_run(seq, nullptr, true);
    // Closes the read section that hash_map_iter_start opened, whether or not it found an element.
    rcu_read_unlock();
}

int hash_map_iter_init(void *priv, bpf_iter_aux *aux)
{
    auto *info = static_cast<hash_map_iter_info *>(priv);
    bpf_map *map = aux->map;
    if (type_is_percpu(map->map_type)) {
        info->percpu_value_buf = static_cast<u8 *>(
            kmalloc((size_t)bpf_round_up8(map->value_size) * BPF_NR_CPUS, GFP_USER | __GFP_NOWARN));
        if (!info->percpu_value_buf)
            return -ENOMEM;
    }
    // Taken after the allocation, the one step that can fail, so the error return has no reference
    // to drop. hash_map_iter_fini puts it.
    bpf_map_inc_with_uref(map);
    info->map = map;
    info->htab = htab_of(map);
    return 0;
}

void hash_map_iter_fini(void *priv)
{
    auto *info = static_cast<hash_map_iter_info *>(priv);
    bpf_map_put_user_ref(info->map);
    kfree(info->percpu_value_buf);
}

constexpr seq_ops hash_map_seq_ops = {hash_map_iter_start, hash_map_iter_stop, hash_map_iter_next,
                                      hash_map_iter_show};
constexpr bpf_iter_seq_desc hash_map_iter_desc = {&hash_map_seq_ops, hash_map_iter_init, hash_map_iter_fini,
                                                  sizeof(hash_map_iter_info)};

} // namespace

// Returns the element, not its value, since callers need different parts of it. The generated
// inline lookups call this by address and add the value's offset themselves.
void *hash_elem_lookup(bpf_map *map, const void *key)
{
    const bpf_htab *h = htab_of(map);
    if (map->key_size == 4)
        return lookup_nulls_4(h, key);
    return lookup_nulls(h, htab_hash(h, key), key);
}

int percpu_hash_sys_lookup(bpf_map *map, const void *key, void *value)
{
    rcu_read_lock();
    hash_map_elem *e = static_cast<hash_map_elem *>(hash_elem_lookup(map, key));
    int r = -ENOENT;
    if (e) {
        // The caller's buffer must hold one rounded value per processor, so more than value_size
        // bytes may be written.
        memcpy(value, elem_pptr(htab_of(map), e), bpf_round_up8(map->value_size) * BPF_NR_CPUS);
        r = 0;
    }
    rcu_read_unlock();
    return r;
}

int percpu_hash_sys_update(bpf_map *map, const void *key, const void *value, u64 flags)
{
    rcu_read_lock();
    // The final true says that value holds data for all processors. The updates programs make pass
    // false.
    const int r = map->map_type == 10 ? lru_percpu_update(map, key, value, flags, true)
                                      : percpu_hash_update(map, key, value, flags, true);
    rcu_read_unlock();
    return r;
}

int hash_of_maps_sys_lookup(bpf_map *map, const void *key, void *value)
{
    if (!map->ops->map_fd_sys_lookup)
        return -ENOTSUPP;
    rcu_read_lock();
    void *ptr = hash_of_maps_lookup(map, key);
    int r = -ENOENT;
    if (ptr) {
        // User space gets the held map's id, read inside the read section because no reference is
        // taken on the map.
        const u32 id = map->ops->map_fd_sys_lookup(ptr);
        memcpy(value, &id, 4);
        r = 0;
    }
    rcu_read_unlock();
    return r;
}

int hash_of_maps_sys_update(bpf_map *map, file *map_file, const void *key, const void *value, u64 flags)
{
    u32 fd;
    memcpy(&fd, value, 4);
    void *ptr = map->ops->map_fd_get(map, map_file, (int)fd);
    if (IS_ERR(ptr))
        return (int)PTR_ERR(ptr);
    // On success the new element owns the reference taken above. On failure nothing was stored, so
    // it is given back here.
    const int r = hash_map_update(map, key, &ptr, flags);
    if (r)
        map->ops->map_fd_put(ptr, false);
    return r;
}

constexpr bpf_map_operations hash_map_ops = {
    .map_check_attr = hash_map_check_attr,
    .map_create = hash_map_create,
    .map_free = hash_map_destroy,
    .map_next_key = hash_map_next_key,
    .map_lookup_batch = batch_op<false, false, false>,
    .map_lookup_and_delete_batch = batch_op<true, false, false>,
    .map_update_batch = bpf_map_batch_update_default,
    .map_delete_batch = bpf_map_batch_delete_default,
    .map_lookup = hash_map_lookup,
    .map_update = hash_map_update,
    .map_delete = hash_map_delete,
    .map_gen_lookup = hash_map_gen_lookup,
    .map_show_elem = hash_map_show_elem,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_htab",
    .iter_info = &hash_map_iter_desc,
};

constexpr bpf_map_operations percpu_hash_map_ops = {
    .map_check_attr = hash_map_check_attr,
    .map_create = hash_map_create,
    .map_free = hash_map_destroy,
    .map_next_key = hash_map_next_key,
    .map_lookup_batch = batch_op<false, false, true>,
    .map_lookup_and_delete_batch = batch_op<true, false, true>,
    .map_update_batch = bpf_map_batch_update_default,
    .map_delete_batch = bpf_map_batch_delete_default,
    .map_lookup = percpu_hash_map_lookup,
    .map_update = percpu_hash_map_update,
    .map_delete = hash_map_delete,
    .map_show_elem = percpu_hash_map_show_elem,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_htab",
    .iter_info = &hash_map_iter_desc,
};

// map_lookup_sys is set apart from map_lookup so that reads by the system call do not mark
// elements as used.
constexpr bpf_map_operations lru_hash_map_ops = {
    .map_check_attr = hash_map_check_attr,
    .map_create = hash_map_create,
    .map_free = hash_map_destroy,
    .map_next_key = hash_map_next_key,
    .map_lookup_sys = lru_hash_map_lookup_sys,
    .map_lookup_batch = batch_op<false, true, false>,
    .map_lookup_and_delete_batch = batch_op<true, true, false>,
    .map_update_batch = bpf_map_batch_update_default,
    .map_delete_batch = bpf_map_batch_delete_default,
    .map_lookup = lru_hash_map_lookup,
    .map_update = lru_hash_map_update,
    .map_delete = lru_hash_map_delete,
    .map_gen_lookup = lru_hash_map_gen_lookup,
    .map_show_elem = hash_map_show_elem,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_htab",
    .iter_info = &hash_map_iter_desc,
};

constexpr bpf_map_operations lru_percpu_hash_map_ops = {
    .map_check_attr = hash_map_check_attr,
    .map_create = hash_map_create,
    .map_free = hash_map_destroy,
    .map_next_key = hash_map_next_key,
    .map_lookup_batch = batch_op<false, true, true>,
    .map_lookup_and_delete_batch = batch_op<true, true, true>,
    .map_update_batch = bpf_map_batch_update_default,
    .map_delete_batch = bpf_map_batch_delete_default,
    .map_lookup = lru_percpu_hash_map_lookup,
    .map_update = lru_percpu_hash_map_update,
    .map_delete = lru_hash_map_delete,
    .map_show_elem = percpu_hash_map_show_elem,
    .map_template_equal = map_template_equal,
    .map_btf_name = "bpf_htab",
    .iter_info = &hash_map_iter_desc,
};

// There is no map_update, since a descriptor must first be turned into a reference;
// hash_of_maps_sys_update does that. Setting map_fd_put is what makes htab_holds_maps true.
constexpr bpf_map_operations hash_of_maps_ops = {
    .map_check_attr = hash_of_maps_check_attr,
    .map_create = hash_of_maps_create,
    .map_free = hash_of_maps_destroy,
    .map_next_key = hash_map_next_key,
    .map_lookup = hash_of_maps_lookup,
    .map_delete = hash_map_delete,
    .map_fd_get = map_of_maps_fd_get,
    .map_fd_put = map_of_maps_fd_put,
    .map_gen_lookup = hash_of_maps_gen_lookup,
    .map_fd_sys_lookup = map_of_maps_fd_sys_lookup,
    .map_check_btf = refuse_btf,
    .map_btf_name = "bpf_htab",
};
