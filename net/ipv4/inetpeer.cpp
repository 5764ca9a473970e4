// Peer records: one red-black tree per namespace, read without locks and
// retried under the tree's sequence count; writers take the tree lock with
// softirqs off (ICMP sends from softirq). Idle records are reclaimed only
// from the path a writer walks anyway, so no timer or full walk is needed.
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/init.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/panic.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/errno.h>

static constinit kmem_cache *peer_cachep = nullptr;

constinit int inet_peer_threshold = 65536 + 128;
constinit int inet_peer_minttl = 120 * 100;
constinit int inet_peer_maxttl = 10 * 60 * 100;

// Records passed on one walk; a tree of 2^16 entries is well under this deep.
constexpr int PEER_MAX_GC = 32;

void inet_peer_base_init(inet_peer_base *base)
{
    base->rb_root = RB_ROOT;
    base->seq.sequence = 0;
    spin_lock_init(&base->lock);
    base->total = 0;
}

int inet_peer_threshold_for(unsigned long pages)
{
    int t = 65536 + 128;
    if (pages <= 2048)
        t >>= 4;
    else if (pages <= 4096)
        t >>= 2;
    else if (pages <= 8192)
        t >>= 1;
    return t;
}

void __init inet_initpeers()
{
    // Pages of 4 KB, whatever the page size of the machine.
    const unsigned long pages = _totalram_pages << (PAGE_SHIFT - 12);
    inet_peer_threshold = inet_peer_threshold_for(pages);
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, KMC_HWCACHE_ALIGN | KMC_PANIC, nullptr);
    if (!peer_cachep)
        panic("cannot create inet_peer_cache");
}

static int inetpeer_addr_cmp(const inetpeer_addr *a, const inetpeer_addr *b)
{
    const int n = a->family == 2 ? 2 : 4;
    for (int i = 0; i < n; i++) {
        if (a->key[i] == b->key[i])
            continue;
        return a->key[i] < b->key[i] ? -1 : 1;
    }
    return 0;
}

// Walks from the root. Under the lock (seq is null) every record passed is
// stacked for collection; without it the walk stops as soon as a writer
// changed the tree.
static inet_peer *lookup(const inetpeer_addr *daddr, inet_peer_base *base, unsigned int seq,
                         inet_peer **gc_stack, unsigned int *gc_cnt, rb_node **parent_p, rb_node ***pp_p)
{
    rb_node **pp = &base->rb_root.rb_node;
    rb_node *parent = nullptr;
    while (true) {
        rb_node *next = rcu_dereference(*pp);
        if (!next)
            break;
        parent = next;
        inet_peer *p = rb_entry(parent, inet_peer, rb_node);
        const int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
        if (cmp == 0) {
            // A record at zero is being freed: take it as absent.
            if (!refcount_inc_not_zero(&p->refcnt))
                break;
            return p;
        }
        if (gc_stack) {
            if (*gc_cnt < PEER_MAX_GC)
                gc_stack[(*gc_cnt)++] = p;
        } else if (read_seqcount_retry(&base->seq, seq)) {
            break;
        }
        pp = cmp < 0 ? &next->rb_left : &next->rb_right;
    }
    *parent_p = parent;
    *pp_p = pp;
    return nullptr;
}

static void inetpeer_free_rcu(rcu_callback_node *head)
{
    kmem_cache_free(peer_cachep, container_of(head, inet_peer, rcu));
}

// Tree lock held.
static void inet_peer_gc(inet_peer_base *base, inet_peer **gc_stack, unsigned int gc_cnt)
{
    const int peer_threshold = READ_ONCE(inet_peer_threshold);
    const int peer_maxttl = READ_ONCE(inet_peer_maxttl);
    const int peer_minttl = READ_ONCE(inet_peer_minttl);
    int ttl = 0;
    if (base->total < peer_threshold)
        ttl = peer_maxttl - (peer_maxttl - peer_minttl) / 100 * base->total / peer_threshold * 100;
    for (unsigned int i = 0; i < gc_cnt; i++) {
        inet_peer *p = gc_stack[i];
        const u32 delta = (u32)jiffies - READ_ONCE(p->dtime);
        // Only the tree's reference left, and idle long enough.
        if (delta < (u32)ttl || atomic_cmpxchg(&p->refcnt.refs, 1, 0) != 1)
            gc_stack[i] = nullptr;
    }
    for (unsigned int i = 0; i < gc_cnt; i++) {
        inet_peer *p = gc_stack[i];
        if (p) {
            rb_erase(&p->rb_node, &base->rb_root);
            base->total--;
            call_rcu(&p->rcu, inetpeer_free_rcu);
        }
    }
}

inet_peer *inet_getpeer(inet_peer_base *base, const inetpeer_addr *daddr, int create)
{
    inet_peer *gc_stack[PEER_MAX_GC];
    unsigned int gc_cnt = 0;
    rb_node *parent;
    rb_node **pp;

    rcu_read_lock();
    const unsigned int seq = read_seqcount_begin(&base->seq);
    inet_peer *p = lookup(daddr, base, seq, nullptr, &gc_cnt, &parent, &pp);
    const bool invalidated = read_seqcount_retry(&base->seq, seq);
    rcu_read_unlock();
    if (p)
        return p;
    if (!create && !invalidated)
        return nullptr;

    local_bh_disable();
    spin_lock(&base->lock);
    write_seqcount_begin(&base->seq);
    p = lookup(daddr, base, seq, gc_stack, &gc_cnt, &parent, &pp);
    if (!p && create) {
        p = static_cast<inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
        if (p) {
            memset(p, 0, sizeof(*p));
            p->daddr = *daddr;
            p->dtime = (u32)jiffies;
            refcount_set(&p->refcnt, 2);
            atomic_set(&p->rid, 0);
            p->metrics[INET_PEER_METRIC_LOCK] = 0xffffffffu;
            p->rate_tokens = 0;
            p->n_redirects = 0;
            // Sixty seconds back, so the first refill starts full.
            p->rate_last = (u32)jiffies - 60 * 100;
            rb_link_node(&p->rb_node, parent, pp);
            rb_insert_color(&p->rb_node, &base->rb_root);
            base->total++;
        }
    }
    if (gc_cnt)
        inet_peer_gc(base, gc_stack, gc_cnt);
    write_seqcount_end(&base->seq);
    spin_unlock(&base->lock);
    local_bh_enable();
    return p;
}

void inet_putpeer(inet_peer *p)
{
    WRITE_ONCE(p->dtime, (u32)jiffies);
    if (refcount_dec_and_test(&p->refcnt))
        call_rcu(&p->rcu, inetpeer_free_rcu);
}

bool inet_peer_xrlim_allow(inet_peer *peer, int timeout)
{
    if (!peer)
        return true;
    const u32 now = jiffies;
    u32 token = peer->rate_tokens + (now - peer->rate_last);
    peer->rate_last = now;
    if (token > 6u * (u32)timeout)
        token = 6u * (u32)timeout;
    bool rc = false;
    if (token >= (u32)timeout) {
        rc = true;
        token -= (u32)timeout;
    }
    peer->rate_tokens = token;
    return rc;
}

void inetpeer_invalidate_tree(inet_peer_base *base)
{
    rb_node *p = rb_first(&base->rb_root);
    while (p) {
        inet_peer *peer = rb_entry(p, inet_peer, rb_node);
        p = rb_next(p);
        rb_erase(&peer->rb_node, &base->rb_root);
        inet_putpeer(peer);
        cond_resched();
    }
    base->total = 0;
}

static constinit unsigned int inet_peer_net_id = 0;

// Null until the peers' per-namespace state is registered.
inet_peer_base *inet_peer_base_of(const net_namespace *net)
{
    return inet_peer_net_id ? *static_cast<inet_peer_base **>(net_generic(net, inet_peer_net_id)) : nullptr;
}

int inet_peer_net_init(net_namespace *net)
{
    auto *bp = static_cast<inet_peer_base *>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    *static_cast<inet_peer_base **>(net_generic(net, inet_peer_net_id)) = bp;
    return 0;
}

void inet_peer_net_exit(net_namespace *net)
{
    auto **slot = static_cast<inet_peer_base **>(net_generic(net, inet_peer_net_id));
    inet_peer_base *bp = *slot;
    *slot = nullptr;
    if (!bp)
        return;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}

constinit pernet_ops inet_peer_net_ops = {
    .init = inet_peer_net_init,
    .exit = inet_peer_net_exit,
    .id = &inet_peer_net_id,
    .size = sizeof(inet_peer_base *),
};
