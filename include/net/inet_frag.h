// Reassembly queues shared by the IP versions: a protocol's description,
// the per-namespace fragment directory, and a datagram's queue with its
// tree of runs of adjacent fragments.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>
#include <morvu/completion.h>
#include <morvu/list.h>
#include <morvu/rbtree.h>
#include <morvu/refcount.h>
#include <morvu/jiffies.h>
#include <morvu/rcupdate.h>
#include <morvu/rhashtable.h>
#include <morvu/skbuff.h>
#include <morvu/slab.h>
#include <morvu/spinlock.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>

struct net_namespace;
struct kmem_cache;
struct fqdir;

// The identity of an IPv4 datagram, compared bytewise.
struct ipv4_frag_key {
    __be32 saddr;
    __be32 daddr;
    u32 user;
    s32 vif;
    __be16 id;
    u16 protocol;
};
static_assert(sizeof(ipv4_frag_key) == 20);

struct ipv6_frag_key {
    u8 saddr[16];
    u8 daddr[16];
    u32 user;
    __be32 id;
    u32 iif;
};

struct inet_frag_queue {
    rhash_link node;
    union {
        ipv4_frag_key v4;
        ipv6_frag_key v6;
    } key;
    wheel_timer timer;
    spinlock_t lock;
    refcount_t refcnt;
    rb_root rb_fragments;
    skbuff *fragments_tail;
    skbuff *last_run_head;
    u64 stamp;
    int len;
    int meat;
    u8 flags;
    u16 max_size;
    fqdir *dir;
    rcu_callback_node rcu;
    list_head lru; // the directory's queues, oldest first
};
constexpr u8 INET_FRAG_FIRST_IN = 0x01;
constexpr u8 INET_FRAG_LAST_IN = 0x02;
constexpr u8 INET_FRAG_COMPLETE = 0x04;
constexpr u8 INET_FRAG_HASH_DEAD = 0x08;

struct inet_frags {
    u32 qsize;
    void (*constructor)(inet_frag_queue *q, const void *key);
    void (*destructor)(inet_frag_queue *q);
    void (*frag_expire)(wheel_timer *t);
    kmem_cache *frags_cachep;
    const char *frags_cache_name;
    rhashtable_params rhash_params;
    refcount_t refcnt;
    completion_event completion;
    // A queue thrown out to make room for new datagrams (the protocol
    // counts the failure); may be null.
    void (*evicted)(inet_frag_queue *q);
};

struct fqdir {
    long high_thresh;
    long low_thresh;
    int timeout;
    int max_dist;
    inet_frags *f;
    net_namespace *net;
    bool dead;
    rhashtable table;
    atomic_t mem;
    work_item destroy_work;
    spinlock_t lru_lock;
    list_head lru_list;
};

// The run data of a queued fragment, in its control area after the
// larger of the IP versions' control blocks.
struct inet_frag_run_cb {
    skbuff *next_frag;
    int frag_run_len;
};
constexpr size_t INET_FRAG_CB_OFFSET = 24;
static_assert(INET_FRAG_CB_OFFSET + sizeof(inet_frag_run_cb) <= SKB_CB_SIZE);
inline inet_frag_run_cb *FRAG_CB(const skbuff *skb)
{
    return reinterpret_cast<inet_frag_run_cb *>(const_cast<u8 *>(skb->control_block) + INET_FRAG_CB_OFFSET);
}
// A queued fragment's data offset lives in its socket slot.
inline int inet_frag_offset(const skbuff *skb) { return (int)reinterpret_cast<long>(skb->sk); }

// Results of inet_frag_queue_insert.
constexpr int IPFRAG_OK = 0;
constexpr int IPFRAG_DUP = 1;
constexpr int IPFRAG_OVERLAP = 2;

[[nodiscard]] int inet_frags_init(inet_frags *f);
void inet_frags_fini(inet_frags *f);
[[nodiscard]] int fqdir_init(fqdir **fqdirp, inet_frags *f, net_namespace *net);
struct sysctl_entry;
struct sysctl_table_header;
// The namespace's fragment settings: a copy of tmpl (the initial namespace
// uses init_table) with the thresholds, the timeout and, when asked, the
// reordering distance bound to dir, registered under path.
[[nodiscard]] int frag_sysctl_register(net_namespace *net, fqdir *dir, const sysctl_entry *tmpl, size_t bytes,
                                       sysctl_entry *init_table, const char *path, bool max_dist,
                                       sysctl_table_header **hdr, sysctl_entry **table);
void frag_sysctl_unregister(sysctl_table_header **hdr, sysctl_entry **table, const sysctl_entry *init_table);
// Namespace exit: no new queues, the directory is dying.
inline void fqdir_pre_exit(fqdir *d)
{
    WRITE_ONCE(d->high_thresh, 0);
    WRITE_ONCE(d->dead, true);
}
void fqdir_exit(fqdir *d);

inline long frag_mem_limit(const fqdir *d) { return (long)atomic_read(&d->mem); }
// The count is only compared with the thresholds and orders no other
// access: its updates need atomicity, not barriers.
inline void add_frag_mem_limit(fqdir *d, long val)
{
    (void)__atomic_fetch_add(&d->mem.counter, (int)val, __ATOMIC_RELAXED);
}
inline void sub_frag_mem_limit(fqdir *d, long val)
{
    (void)__atomic_fetch_sub(&d->mem.counter, (int)val, __ATOMIC_RELAXED);
}

// The datagram's queue with a reference for the caller, or null.
inet_frag_queue *inet_frag_find(fqdir *d, const void *key);
// inet_frag_find's steps once the table holds no queue of key: a new one,
// or the one a racing creator put in first; null above the high threshold
// high (which evicts) or out of memory.
inet_frag_queue *inet_frag_find_miss(fqdir *d, const void *key, long high);

using inet_frag_miss_fn = inet_frag_queue *(*)(fqdir *d, const void *key, long high);

// inet_frag_find with the table looked up by lookup(): a family's receive
// passes its table's configuration as a constant, so that the hash and
// compare are direct calls; miss is its inet_frag_find_miss.
template <typename Lookup>
[[gnu::always_inline]] inline inet_frag_queue *inet_frag_find_by(fqdir *d, const void *key, Lookup lookup,
                                                                  inet_frag_miss_fn miss = inet_frag_find_miss)
{
    const long high = READ_ONCE(d->high_thresh);
    if (!high)
        return nullptr;
    rcu_read_lock();
    // A datagram already waiting may finish above the threshold; only new
    // ones are refused.
    inet_frag_queue *q = lookup();
    if (q) {
        if (!refcount_inc_not_zero(&q->refcnt))
            q = nullptr;
        rcu_read_unlock();
        return q;
    }
    rcu_read_unlock();
    return miss(d, key, high);
}

// P is the configuration the family's table was made with; Miss its
// inet_frag_find_miss_by with P (or the general one).
template <const rhashtable_params &P, inet_frag_miss_fn Miss = inet_frag_find_miss>
inline inet_frag_queue *inet_frag_find(fqdir *d, const void *key)
{
    return inet_frag_find_by(
        d, key,
        [&]() __attribute__((always_inline)) {
            return static_cast<inet_frag_queue *>(rhashtable_lookup(&d->table, key, P));
        },
        Miss);
}
// Only the queue's creator puts it on the list, once; the lock is for
// taking it off. A kill that races the creator's add may leave it there
// either way (the last reference's destroy sees the add and takes it off).
inline void frag_lru_del(inet_frag_queue *q)
{
    if (list_empty(&q->lru))
        return;
    fqdir *d = q->dir;
    spin_lock(&d->lru_lock);
    if (!list_empty(&q->lru))
        list_del_init(&q->lru);
    spin_unlock(&d->lru_lock);
}

// refcount_dec of n references at once: reaching zero is the same leak.
inline void frag_refs_drop(refcount_t *r, int n)
{
    if (unlikely(__atomic_fetch_sub(&r->refs.counter, n, __ATOMIC_RELEASE) <= n))
        refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}

// inet_frag_kill with the queue taken out of its table by remove(table,
// link).
template <typename Remove> [[gnu::always_inline]] inline void inet_frag_kill_by(inet_frag_queue *q, Remove remove)
{
    // The timer's reference and the table's go in one drop; the caller
    // holds one more, so neither is the last.
    int drop = del_timer(&q->timer) ? 1 : 0;
    if (!(q->flags & INET_FRAG_COMPLETE)) {
        fqdir *d = q->dir;
        q->flags |= INET_FRAG_COMPLETE;
        rcu_read_lock();
        // While the table is being destroyed its teardown drops the
        // table's reference.
        if (!READ_ONCE(d->dead)) {
            remove(&d->table, &q->node);
            frag_lru_del(q);
            drop++;
        } else {
            q->flags |= INET_FRAG_HASH_DEAD;
        }
        rcu_read_unlock();
    }
    if (drop)
        frag_refs_drop(&q->refcnt, drop);
}

void inet_frag_kill(inet_frag_queue *q);
void inet_frag_destroy(inet_frag_queue *q);
// A fresh queue record of size bytes zeroed; obj is aligned to the cache
// line.
void frag_queue_zero(void *obj, u32 size);
inline void inet_frag_put(inet_frag_queue *q)
{
    if (refcount_dec_and_test(&q->refcnt))
        inet_frag_destroy(q);
}

void inet_frag_evict(fqdir *d);

// inet_frag_find_miss with the new queue put in the table by
// insert(table, queue): null when it went in, else what the table holds
// with its key (or an error pointer); construct(queue, key) is the
// directory's constructor.
template <typename Insert, typename Construct>
[[gnu::always_inline]] inline inet_frag_queue *inet_frag_find_miss_by(fqdir *d, const void *key, long high,
                                                                      Insert insert, Construct construct)
{
    if (frag_mem_limit(d) > high) {
        inet_frag_evict(d);
        return nullptr;
    }
    rcu_read_lock();
    inet_frags *f = d->f;
    auto *q = static_cast<inet_frag_queue *>(kmem_cache_alloc(f->frags_cachep, GFP_ATOMIC));
    if (!q) {
        rcu_read_unlock();
        return nullptr;
    }
    frag_queue_zero(q, f->qsize);
    q->dir = d;
    construct(q, key);
    add_frag_mem_limit(d, f->qsize);
    timer_setup(&q->timer, f->frag_expire, 0);
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->lru);
    // The table's, the timer's and the caller's.
    refcount_set(&q->refcnt, 3);
    mod_timer(&q->timer, jiffies + (u32)d->timeout);

    auto *prev = static_cast<inet_frag_queue *>(insert(&d->table, q));
    if (!prev) {
        spin_lock(&d->lru_lock);
        list_add_tail(&q->lru, &d->lru_list);
        spin_unlock(&d->lru_lock);
        // Born with the caller's reference.
        rcu_read_unlock();
        return q;
    }
    q->flags |= INET_FRAG_COMPLETE;
    inet_frag_kill(q);
    inet_frag_destroy(q);
    // A racing creator's queue, unless it is already dying.
    q = IS_ERR(prev) ? nullptr : prev;
    if (q && !refcount_inc_not_zero(&q->refcnt))
        q = nullptr;
    rcu_read_unlock();
    return q;
}

[[nodiscard]] int inet_frag_queue_insert(inet_frag_queue *q, skbuff *skb, int offset, int end);
void *inet_frag_reasm_prepare(inet_frag_queue *q, skbuff *skb, skbuff *parent);
void inet_frag_reasm_finish(inet_frag_queue *q, skbuff *head, void *reasm_data, bool try_coalesce);
skbuff *inet_frag_pull_head(inet_frag_queue *q);
unsigned int inet_frag_rbtree_purge(rb_root *root);

extern const u8 ip_frag_ecn_table[16];

// A family's word-aligned key in the queue table: the receive looks its
// queue up by a frag_lookup_key, with room for the hash the lookup takes,
// which the queue it makes then keeps (hash_known, hash_seed, key_hash).
template <typename Key> struct frag_lookup_key {
    Key key;
    u32 seed;
    u32 hash;
    bool hashed;
};

template <typename Key> inline constexpr u32 frag_key_words = sizeof(Key) / sizeof(u32);

// The table's default word hash of a key, noted in the receive's lookup
// key when that is the one hashed.
template <typename Key> inline u32 frag_key_hash(const void *data, u32 seed, frag_lookup_key<Key> *lookup)
{
    const u32 hash = rht_word_hash_small(data, frag_key_words<Key>, seed);
    if (lookup == data) {
        lookup->seed = seed;
        lookup->hash = hash;
        lookup->hashed = true;
    }
    return hash;
}

// A queue's hash is the same function of its key; the stored one serves
// while the table keeps the seed it was taken with (a rehash brings a new
// seed). Written only before the queue is in the table.
template <typename Queue, typename Key> inline u32 frag_queue_hash(const Queue *fq, const Key *key, u32 seed)
{
    if (fq->hash_known && fq->hash_seed == seed)
        return fq->key_hash;
    return rht_word_hash_small(key, frag_key_words<Key>, seed);
}

// Both keys are word aligned: the words compared without alignment tests.
template <typename Key> inline int frag_key_differs(const Key *queued, const void *key)
{
    using word = u32 __attribute__((may_alias));
    const word *x = reinterpret_cast<const word *>(queued), *y = static_cast<const word *>(key);
    u32 diff = 0;
#pragma GCC unroll 16
    for (u32 i = 0; i < frag_key_words<Key>; i++)
        diff |= x[i] ^ y[i];
    return diff != 0;
}

// A new queue takes the hash its receive's lookup noted, if it was made
// from that lookup's key.
template <typename Queue, typename Key>
inline void frag_queue_take_hash(Queue *fq, const frag_lookup_key<Key> *lookup, const void *key)
{
    fq->hash_known = false;
    if (lookup == key && lookup->hashed) {
        fq->hash_seed = lookup->seed;
        fq->key_hash = lookup->hash;
        fq->hash_known = true;
    }
}
