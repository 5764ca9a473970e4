// Reassembly queues: each datagram's fragments kept as runs of adjacent
// fragments in a tree ordered by offset, so that in-order arrival only
// appends; queues live in a per-namespace directory's resizable table,
// charged to its memory counter, and are torn down with the namespace.
#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <morvu/mm_util.h>
#include <morvu/sysctl.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/jiffies.h>
#include <morvu/kernel.h>
#include <morvu/rcupdate.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <asm/cache.h>

// Bits 0..3: not-ECT, ECT(1), ECT(0) and CE seen; not-ECT mixed with any
// codepoint is invalid (0xff), CE with ECT fragments gives CE.
static_assert(sizeof(ipv4_skb_cb) <= INET_FRAG_CB_OFFSET);

constinit const u8 ip_frag_ecn_table[16] = {
    0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff,
};

namespace {

void frag_set_offset(skbuff *skb, int offset) { skb->sk = reinterpret_cast<sock *>((long)offset); }

// A fragment that starts a run of its own.
void fragcb_clear(skbuff *skb)
{
    RB_CLEAR_NODE(&skb->rbnode);
    FRAG_CB(skb)->next_frag = nullptr;
    FRAG_CB(skb)->frag_run_len = (int)skb->len;
}

// Appends skb to the run that ends with the queue's tail.
void fragrun_append_to_last(inet_frag_queue *q, skbuff *skb)
{
    fragcb_clear(skb);
    FRAG_CB(q->last_run_head)->frag_run_len += (int)skb->len;
    FRAG_CB(q->fragments_tail)->next_frag = skb;
    q->fragments_tail = skb;
}

// A new run, linked into the tree by the caller.
void fragrun_create(inet_frag_queue *q, skbuff *skb)
{
    fragcb_clear(skb);
    if (q->last_run_head)
        rb_link_node(&skb->rbnode, &q->last_run_head->rbnode, &q->last_run_head->rbnode.rb_right);
    else
        rb_link_node(&skb->rbnode, nullptr, &q->rb_fragments.rb_node);
    rb_insert_color(&skb->rbnode, &q->rb_fragments);
    q->fragments_tail = skb;
    q->last_run_head = skb;
}

skbuff *run_of(rb_node *n) { return rb_entry_safe(n, skbuff, rbnode); }

void inet_frag_queue_free_rcu(rcu_callback_node *head)
{
    inet_frag_queue *q = container_of(head, inet_frag_queue, rcu);
    inet_frags *f = q->dir->f;
    if (f->destructor)
        f->destructor(q);
    kmem_cache_free(f->frags_cachep, q);
}

// Teardown of a queue the dying table still holds.
void fqdir_free_queue_cb(void *ptr, void *)
{
    inet_frag_queue *q = static_cast<inet_frag_queue *>(ptr);
    int count = timer_delete_sync(&q->timer) ? 1 : 0;
    local_bh_disable();
    spin_lock(&q->lock);
    if (!(q->flags & INET_FRAG_COMPLETE)) {
        q->flags |= INET_FRAG_COMPLETE;
        count++;
    } else if (q->flags & INET_FRAG_HASH_DEAD) {
        count++;
    }
    spin_unlock(&q->lock);
    local_bh_enable();
    frag_lru_del(q);
    if (refcount_sub_and_test(count, &q->refcnt))
        inet_frag_destroy(q);
}

void fqdir_destroy_work(work_item *work)
{
    fqdir *d = container_of(work, fqdir, destroy_work);
    inet_frags *f = d->f;
    rhashtable_free_and_destroy(&d->table, fqdir_free_queue_cb, nullptr);
    // Queues are freed after a grace period and reach their protocol.
    rcu_barrier();
    if (refcount_dec_and_test(&f->refcnt))
        complete(&f->completion);
    kfree(d);
}

} // namespace

// Evicts the oldest queues until memory is below the low threshold.
void inet_frag_evict(fqdir *d)
{
    const long low = READ_ONCE(d->low_thresh);
    while (frag_mem_limit(d) > low) {
        spin_lock(&d->lru_lock);
        inet_frag_queue *q = list_first_entry_or_null(&d->lru_list, inet_frag_queue, lru);
        if (q && !refcount_inc_not_zero(&q->refcnt))
            q = nullptr;
        if (q)
            list_del_init(&q->lru);
        spin_unlock(&d->lru_lock);
        if (!q)
            return;
        local_bh_disable();
        spin_lock(&q->lock);
        const bool live = !(q->flags & INET_FRAG_COMPLETE);
        if (live)
            inet_frag_kill(q);
        spin_unlock(&q->lock);
        local_bh_enable();
        if (live && d->f->evicted)
            d->f->evicted(q);
        inet_frag_put(q);
    }
}

// The cache aligns its records to the cache line, so whole lines are
// established zeroed (one instruction each, no read of the line) and only
// the tail takes stores. The line loop is counted, not unrolled: a record
// holds a few lines; the words past them, fewer than a line's, are one
// jump into a run of stores.
void frag_queue_zero(void *obj, u32 size)
{
    using word = u32 __attribute__((may_alias));
    static_assert(ARCH_CACHE_LINE_BYTES == 32, "the word run below holds up to 7 stores");
    u8 *b = static_cast<u8 *>(obj);
    const u32 lines = size / ARCH_CACHE_LINE_BYTES;
#pragma GCC unroll 1
    for (u32 n = 0; n < lines; n++)
        arch_zero_cache_line(b + n * ARCH_CACHE_LINE_BYTES);
    const u32 rest = size % ARCH_CACHE_LINE_BYTES;
    if (!rest)
        return;
    word *w = reinterpret_cast<word *>(b + lines * ARCH_CACHE_LINE_BYTES);
    switch (rest / 4) {
    case 7:
        w[6] = 0;
        [[fallthrough]];
    case 6:
        w[5] = 0;
        [[fallthrough]];
    case 5:
        w[4] = 0;
        [[fallthrough]];
    case 4:
        w[3] = 0;
        [[fallthrough]];
    case 3:
        w[2] = 0;
        [[fallthrough]];
    case 2:
        w[1] = 0;
        [[fallthrough]];
    case 1:
        w[0] = 0;
        [[fallthrough]];
    default:
        break;
    }
    for (u32 i = size & ~3u; i < size; i++)
        b[i] = 0;
}

int inet_frags_init(inet_frags *f)
{
    // Line-aligned records: see frag_queue_zero.
    f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, KMC_HWCACHE_ALIGN, nullptr);
    if (!f->frags_cachep)
        return -ENOMEM;
    refcount_set(&f->refcnt, 1);
    init_completion(&f->completion);
    return 0;
}

void inet_frags_fini(inet_frags *f)
{
    if (refcount_dec_and_test(&f->refcnt))
        complete(&f->completion);
    wait_for_completion(&f->completion);
    kmem_cache_destroy(f->frags_cachep);
    f->frags_cachep = nullptr;
}

int fqdir_init(fqdir **fqdirp, inet_frags *f, net_namespace *net)
{
    auto *d = static_cast<fqdir *>(kzalloc(sizeof(fqdir), GFP_KERNEL));
    if (!d)
        return -ENOMEM;
    d->f = f;
    d->net = net;
    spin_lock_init(&d->lru_lock);
    INIT_LIST_HEAD(&d->lru_list);
    const int err = rhashtable_init(&d->table, &f->rhash_params);
    if (err < 0) {
        kfree(d);
        return err;
    }
    refcount_inc(&f->refcnt);
    *fqdirp = d;
    return 0;
}

void fqdir_exit(fqdir *d)
{
    INIT_WORK(&d->destroy_work, fqdir_destroy_work);
    queue_work(system_wq, &d->destroy_work);
}

void inet_frag_kill(inet_frag_queue *q)
{
    inet_frag_kill_by(q, [](rhashtable *t, rhash_link *n) { (void)rhashtable_remove_plain(t, n); });
}

void inet_frag_destroy(inet_frag_queue *q)
{
    fqdir *d = q->dir;
    inet_frags *f = d->f;
    // A glued datagram leaves its queue an empty tree.
    const unsigned int sum_truesize = q->rb_fragments.rb_node ? inet_frag_rbtree_purge(&q->rb_fragments) : 0;
    frag_lru_del(q);
    call_rcu(&q->rcu, inet_frag_queue_free_rcu);
    sub_frag_mem_limit(d, (long)sum_truesize + f->qsize);
}

unsigned int inet_frag_rbtree_purge(rb_root *root)
{
    unsigned int sum = 0;
    for (rb_node *p = rb_first(root); p;) {
        skbuff *skb = run_of(p);
        p = rb_next(p);
        rb_erase(&skb->rbnode, root);
        while (skb) {
            skbuff *next = FRAG_CB(skb)->next_frag;
            sum += skb->charged_size;
            skb->sk = nullptr;
            kfree_skb(skb);
            skb = next;
        }
    }
    return sum;
}

inet_frag_queue *inet_frag_find_miss(fqdir *d, const void *key, long high)
{
    return inet_frag_find_miss_by(
        d, key, high,
        [](rhashtable *t, inet_frag_queue *q) {
            return __rhashtable_insert_fast(t, &q->key, &q->node, q->dir->f->rhash_params);
        },
        [d](inet_frag_queue *q, const void *k) { d->f->constructor(q, k); });
}

inet_frag_queue *inet_frag_find(fqdir *d, const void *key)
{
    return inet_frag_find_by(d, key, [&] {
        return static_cast<inet_frag_queue *>(rhashtable_lookup(&d->table, key, d->f->rhash_params));
    });
}

int inet_frag_queue_insert(inet_frag_queue *q, skbuff *skb, int offset, int end)
{
    skbuff *last = q->fragments_tail;
    // Runs never overlap; the last run is appended to in the common case.
    if (!last) {
        fragrun_create(q, skb);
    } else if (inet_frag_offset(last) + (int)last->len < end) {
        const int last_end = inet_frag_offset(last) + (int)last->len;
        if (offset < last_end)
            return IPFRAG_OVERLAP;
        if (offset == last_end)
            fragrun_append_to_last(q, skb);
        else
            fragrun_create(q, skb);
    } else {
        rb_node **rbn = &q->rb_fragments.rb_node, *parent = nullptr;
        while (*rbn) {
            parent = *rbn;
            skbuff *curr = run_of(parent);
            const int curr_run_start = inet_frag_offset(curr);
            const int curr_run_end = curr_run_start + FRAG_CB(curr)->frag_run_len;
            if (end <= curr_run_start)
                rbn = &parent->rb_left;
            else if (offset >= curr_run_end)
                rbn = &parent->rb_right;
            else if (offset >= curr_run_start && end <= curr_run_end)
                return IPFRAG_DUP;
            else
                return IPFRAG_OVERLAP;
        }
        fragcb_clear(skb);
        rb_link_node(&skb->rbnode, parent, rbn);
        rb_insert_color(&skb->rbnode, &q->rb_fragments);
    }
    frag_set_offset(skb, offset);
    return IPFRAG_OK;
}

// The clone, morph and free below done as one exchange, for a completing
// packet within a run (no tree node of its own): the head's record
// becomes the clone in the packet's place, the packet takes the head's.
static bool reasm_exchange_head(inet_frag_queue *q, skbuff *skb, skbuff *head, skbuff *parent)
{
    net_device *const dev = skb->dev;
    const bool was_tail = q->fragments_tail == skb;
    const bool head_was_tail = q->fragments_tail == head, head_was_last_run = q->last_run_head == head;
    if (!skb_exchange_heads(skb, head))
        return false;
    // The packet's predecessor links to the clone; when that is the head,
    // its control block is the packet's now.
    FRAG_CB(parent == head ? skb : parent)->next_frag = head;
    rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
    // As a clone's: no links, the packet's device word.
    head->next = head->prev = nullptr;
    head->dev = dev;
    if (head_was_last_run)
        q->last_run_head = skb;
    q->fragments_tail = was_tail ? head : head_was_tail ? skb : q->fragments_tail;
    return true;
}

void *inet_frag_reasm_prepare(inet_frag_queue *q, skbuff *skb, skbuff *parent)
{
    skbuff *fp, *head = run_of(rb_first(&q->rb_fragments));
    int delta;

    if (head != skb && RB_EMPTY_NODE(&skb->rbnode) && reasm_exchange_head(q, skb, head, parent)) {
        head = skb;
    } else if (head != skb) {
        // The packet that completed the datagram becomes its head: a
        // clone takes its place in the queue.
        fp = skb_clone(skb, GFP_ATOMIC);
        if (!fp)
            return nullptr;
        FRAG_CB(fp)->next_frag = FRAG_CB(skb)->next_frag;
        if (RB_EMPTY_NODE(&skb->rbnode))
            FRAG_CB(parent)->next_frag = fp;
        else
            rb_replace_node(&skb->rbnode, &fp->rbnode, &q->rb_fragments);
        if (q->fragments_tail == skb)
            q->fragments_tail = fp;
        if (q->last_run_head == skb)
            q->last_run_head = fp;
        fp->sk = skb->sk;
        FRAG_CB(fp)->frag_run_len = FRAG_CB(skb)->frag_run_len;
        skb->sk = nullptr;
        skb_morph(skb, head);
        FRAG_CB(skb)->next_frag = FRAG_CB(head)->next_frag;
        FRAG_CB(skb)->frag_run_len = FRAG_CB(head)->frag_run_len;
        rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
        if (q->last_run_head == head)
            q->last_run_head = skb;
        if (q->fragments_tail == head)
            q->fragments_tail = skb;
        skb->sk = head->sk;
        head->sk = nullptr;
        consume_skb(head);
        head = skb;
    }

    delta = -(int)head->charged_size;
    if (skb_data_shared(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
        return nullptr;
    delta += (int)head->charged_size;
    if (delta)
        add_frag_mem_limit(q->dir, delta);

    // A head that carries a fragment list of its own hands it to a new
    // buffer that leads the datagram's list.
    if (skb_has_frag_list(head)) {
        skbuff *clone = alloc_skb(0, GFP_ATOMIC);
        if (!clone)
            return nullptr;
        skb_sinfo(clone)->fraglist = skb_sinfo(head)->fraglist;
        skb_sinfo(head)->fraglist = nullptr;
        unsigned int plen = 0;
        for (skbuff *i = skb_sinfo(clone)->fraglist; i; i = i->next)
            plen += i->len;
        clone->paged_len = plen;
        clone->len = plen;
        head->paged_len -= plen;
        clone->csum = 0;
        clone->ip_summed = head->ip_summed;
        add_frag_mem_limit(q->dir, clone->charged_size);
        head->charged_size += clone->charged_size;
        skb_sinfo(head)->fraglist = clone;
        return &clone->next;
    }
    return &skb_sinfo(head)->fraglist;
}

// Its only addressed locals are the coalescing's two result words: no
// buffer to guard.
__attribute__((no_stack_protector)) void inet_frag_reasm_finish(inet_frag_queue *q, skbuff *head, void *reasm_data,
                                                                bool try_coalesce)
{
    skbuff **nextp = static_cast<skbuff **>(reasm_data);
    skb_push(head, (unsigned int)(head->data - skb_network_header(head)));

    // The rest of the head's run, then every following run.
    skbuff *fp = FRAG_CB(head)->next_frag;
    rb_node *rbn = rb_next(&head->rbnode);
    rb_erase(&head->rbnode, &q->rb_fragments);
    unsigned int sum_truesize = head->charged_size;
    while (rbn || fp) {
        // fp points to the next fragment to glue onto head.
        while (fp) {
            skbuff *next_frag = FRAG_CB(fp)->next_frag;
            bool stolen;
            int delta;
            sum_truesize += fp->charged_size;
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = ip_summed_none;
            else if (head->ip_summed == ip_summed_complete)
                head->csum = csum_add(head->csum, fp->csum);
            if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
                fp->sk = nullptr;
                kfree_skb_partial(fp, stolen);
            } else {
                fp->prev = nullptr;
                // Member stores: a memset through the void pointer loses
                // the alignment and goes byte by byte.
                fp->rbnode = {};
                fp->sk = nullptr;
                head->paged_len += fp->len;
                head->len += fp->len;
                head->charged_size += fp->charged_size;
                *nextp = fp;
                nextp = &fp->next;
            }
            fp = next_frag;
        }
        // Move to the next run.
        if (rbn) {
            rb_node *rbnext = rb_next(rbn);
            fp = run_of(rbn);
            rb_erase(rbn, &q->rb_fragments);
            rbn = rbnext;
        }
    }
    sub_frag_mem_limit(q->dir, sum_truesize);
    *nextp = nullptr;
    head->next = nullptr;
    head->prev = nullptr;
    head->tstamp = q->stamp;
}

skbuff *inet_frag_pull_head(inet_frag_queue *q)
{
    skbuff *head = run_of(rb_first(&q->rb_fragments));
    if (!head)
        return nullptr;
    skbuff *skb = FRAG_CB(head)->next_frag;
    if (skb) {
        FRAG_CB(skb)->frag_run_len = FRAG_CB(head)->frag_run_len - (int)head->len;
        rb_replace_node(&head->rbnode, &skb->rbnode, &q->rb_fragments);
    } else {
        rb_erase(&head->rbnode, &q->rb_fragments);
    }
    head->rbnode = {};
    if (head == q->fragments_tail)
        q->fragments_tail = nullptr;
    if (head == q->last_run_head)
        q->last_run_head = skb;
    sub_frag_mem_limit(q->dir, head->charged_size);
    return head;
}

int frag_sysctl_register(net_namespace *net, fqdir *d, const sysctl_entry *tmpl, size_t bytes,
                         sysctl_entry *init_table, const char *path, bool max_dist, sysctl_table_header **hdr,
                         sysctl_entry **table_out)
{
    sysctl_entry *table = init_table;
    if (net != &init_net) {
        table = static_cast<sysctl_entry *>(kmemdup(tmpl, bytes, GFP_KERNEL));
        if (!table)
            return -ENOMEM;
    } else {
        memcpy(table, tmpl, bytes);
    }
    // Each threshold bounds the other.
    table[0].data = &d->high_thresh;
    table[0].handler_arg1 = &d->low_thresh;
    table[1].data = &d->low_thresh;
    table[1].handler_arg2 = &d->high_thresh;
    table[2].data = &d->timeout;
    if (max_dist)
        table[3].data = &d->max_dist;
    *hdr = register_net_sysctl(net, path, table);
    if (!*hdr) {
        if (table != init_table)
            kfree(table);
        return -ENOMEM;
    }
    *table_out = table;
    return 0;
}

void frag_sysctl_unregister(sysctl_table_header **hdr, sysctl_entry **table, const sysctl_entry *init_table)
{
    unregister_net_sysctl_table(*hdr);
    if (*table != init_table)
        kfree(*table);
    *hdr = nullptr;
    *table = nullptr;
}
