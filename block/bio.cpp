// Bios: bio sets with their shared slabs and vector pools, rescuers, chains,
// page adding, positioning, cloning and splitting, data copies, completion
// and the re-dirtying of user pages after reads.
#include <morvu/bio.h>
#include <morvu/blk-cgroup.h>
#include <morvu/blkdev.h>
#include <morvu/blk-mq.h>
#include <morvu/completion.h>
#include <morvu/init.h>
#include <morvu/mm.h>
#include <morvu/mutex.h>
#include <morvu/page-flags.h>
#include <morvu/page_alloc.h>
#include <morvu/pagemap.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/timekeeping.h>
#include <morvu/uio.h>
#include <morvu/workqueue.h>
#include <morvu/writeback.h>
#include "blk.h"

// The general bio set, an empty shell until bio_init_caches fills it at start-up. It then has a
// reserve of two bios and two full-size vector arrays, no front padding and no rescuer, so
// bio_alloc_bioset does not take the punting path for it.
constinit bio_set fs_bio_set = {.slab = nullptr,
                                 .front_pad = 0,
                                 .bio_pool = {},
                                 .vec_pool = {},
                                 .rescue_lock = {},
                                 .rescue_list = {nullptr, nullptr},
                                 .rescue_work = WORK_ITEM_INIT(fs_bio_set.rescue_work, nullptr),
                                 .rescue_wq = nullptr};

namespace {

// The six vector size classes; the caches of the four larger ones are made
// at start-up.
struct vec_class_spec {
    unsigned nr_vecs;
    const char *name;
};
constexpr vec_class_spec vec_classes[] = {
    {1, "biovec-1"}, {4, "biovec-4"}, {16, "biovec-16"}, {64, "biovec-64"}, {128, "biovec-128"}, {256, "biovec-max"},
};
static_assert(sizeof(vec_classes) / sizeof(vec_classes[0]) == 6);
static_assert(vec_classes[5].nr_vecs == bio_max_vecs && vec_classes[1].nr_vecs == bio_inline_vecs);
constexpr unsigned vec_class_max = 5;
// Entries 0 and 1 stay null, because requests that small normally fit the vectors inside the bio.
// bio_vec_array_alloc sends any class without a cache to the pool.
constinit kmem_cache *vec_class_cache[6];

// The bio slab table: sets whose objects have one size share a cache.
struct bio_slab_entry {
    kmem_cache *slab;
    unsigned ref;
    unsigned size;
    char name[8];
};
// Grown by doubling and indexed by slot. A slot whose slab is null is free and is reused before
// the table grows.
constinit bio_slab_entry *bio_slabs;
constinit unsigned bio_slab_nr;
constinit unsigned bio_slab_max;
constinit DEFINE_MUTEX(bio_slab_lock);

// Finds a cache of exactly this object size and takes a reference, or creates one in a free slot.
// Returns null when the table or the cache cannot be allocated. Each success is paired with one
// bio_slab_put.
kmem_cache *bio_slab_get(unsigned size)
{
    mutex_lock(&bio_slab_lock);
    bio_slab_entry *entry = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        if (bio_slabs[i].slab && bio_slabs[i].size == size) {
            bio_slabs[i].ref++;
            mutex_unlock(&bio_slab_lock);
            return bio_slabs[i].slab;
        }
        if (!bio_slabs[i].slab && !entry)
            entry = &bio_slabs[i];
    }
    if (!entry) {
        if (bio_slab_nr == bio_slab_max) {
            unsigned new_max = bio_slab_max ? bio_slab_max * 2 : 2;
            auto *n = static_cast<bio_slab_entry *>(krealloc(bio_slabs, new_max * sizeof(bio_slab_entry), GFP_KERNEL));
            if (!n) {
                mutex_unlock(&bio_slab_lock);
                return nullptr;
            }
            // krealloc does not clear the added half, and a stray slab pointer there would pass
            // for a live cache.
            memset(n + bio_slab_max, 0, (new_max - bio_slab_max) * sizeof(*n));
            bio_slabs = n;
            bio_slab_max = new_max;
        }
        entry = &bio_slabs[bio_slab_nr++];
    }
    snprintf(entry->name, sizeof(entry->name), "bio-%d", (int)(entry - bio_slabs));
    kmem_cache *s = kmem_cache_create(entry->name, size, 8, SLAB_HWCACHE_ALIGN, nullptr);
    // On failure the slot keeps its null slab and so remains free for the next caller.
    if (s) {
        entry->slab = s;
        entry->ref = 1;
        entry->size = size;
    }
    mutex_unlock(&bio_slab_lock);
    return s;
}

// Finds the set's cache by pointer and destroys it with the last reference. The set's pools must
// be gone by then, since their elements live in this cache.
void bio_slab_put(bio_set *bs)
{
    mutex_lock(&bio_slab_lock);
    bio_slab_entry *entry = nullptr;
    for (unsigned i = 0; i < bio_slab_nr; i++) {
        if (bio_slabs[i].slab == bs->slab) {
            entry = &bio_slabs[i];
            break;
        }
    }
    if (!entry) {
        printk(KERN_ERR "bio: unable to find slab!\n");
    } else if (!WARN_ON(!entry->ref) && !--entry->ref) {
        kmem_cache_destroy(entry->slab);
        entry->slab = nullptr;
    }
    mutex_unlock(&bio_slab_lock);
}

inline bool mempool_present(const mempool *pool) { return pool->elements; }

void bio_free(bio *b)
{
    bio_set *bs = b->pool;
    bio_uninit(b);
    if (bs) {
        // The flag bits above bio_pool_shift hold the vector class plus one. Zero means that the
        // vectors are inline or borrowed, and nothing is freed for them.
        bio_vec_array_free(&bs->vec_pool, b->vecs, b->flags >> bio_pool_shift);
        // The pool handed out the address before the front padding, so that is the one to give
        // back.
        mempool_free(reinterpret_cast<char *>(b) - bs->front_pad, &bs->bio_pool);
    } else {
        kfree(b);
    }
}

// Hands this set's bios waiting on the task's submission lists to its own
// worker, so that waiting on the pool cannot deadlock on them.
void bio_set_punt_to_rescuer(bio_set *bs)
{
    if (WARN_ON_ONCE(!bs->rescue_wq))
        return;
    task_struct *t = get_current();
    bio_fifo punt, keep;
    bio_fifo_init(&punt);
    for (int i = 0; i < 2; i++) {
        bio_fifo_init(&keep);
        // Both lists are rebuilt in order: this set's bios move to punt and the others stay with
        // the task.
        while (bio *b = bio_fifo_pop(&t->bio_list[i]))
            bio_fifo_add(b->pool == bs ? &punt : &keep, b);
        t->bio_list[i] = keep;
    }
    unsigned long flags;
    spin_lock_irqsave(&bs->rescue_lock, flags);
    bio_fifo_merge(&bs->rescue_list, &punt);
    spin_unlock_irqrestore(&bs->rescue_lock, flags);
    queue_work(bs->rescue_wq, &bs->rescue_work);
}

// Pops one bio at a time and drops the lock before submitting it, so submission runs with
// interrupts on and more bios can be punted meanwhile.
void bio_set_rescue_work(work_item *work)
{
    bio_set *bs = container_of(work, bio_set, rescue_work);
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&bs->rescue_lock, flags);
        bio *b = bio_fifo_pop(&bs->rescue_list);
        spin_unlock_irqrestore(&bs->rescue_lock, flags);
        if (!b)
            break;
        submit_bio_noacct(b);
    }
}

// Passes a finished child's error to its parent, where the first error recorded stays, and puts
// the child. The parent is read beforehand, because the put may free the child.
void bio_chain_child_step(bio *b, bio **parent)
{
    bio *p = static_cast<bio *>(b->private_data);
    if (b->status && !p->status)
        p->status = b->status;
    bio_put(b);
    *parent = p;
}

// Doubles as a marker: bio_endio and bio_endio_walk compare end_io with it and climb to the parent
// in a loop, so a long chain does not recurse on the stack.
void bio_chain_child_done(bio *b)
{
    bio *parent;
    bio_chain_child_step(b, &parent);
    bio_endio(parent);
}

inline phys_addr_t page_phys(const page *pg) { return PFN_PHYS(page_to_pfn(pg)); }

// True when the new data starts at the physical byte after the vector's end. same_page then tells
// whether it lies in the vector's last page: with 4096-byte pages, bytes 512 to 1023 after 0 to
// 511 of one page set it, while the start of the next page does not.
bool page_is_mergeable(const bio_vector *bv, page *pg, unsigned len, unsigned off, bool *same_page)
{
    (void)len;
    phys_addr_t vec_end = page_phys(bv->page) + bv->offset + bv->len - 1;
    phys_addr_t start = page_phys(pg) + off;
    if (vec_end + 1 != start)
        return false;
    *same_page = (vec_end & PAGE_MASK) == page_phys(pg);
    // Physical neighbours need not have neighbouring page structs, yet code that walks a vector
    // steps with page + n, so that must hold too.
    if (!*same_page && bv->page + (bv->offset + bv->len) / PAGE_SIZE != pg + off / PAGE_SIZE)
        return false;
    return true;
}

void bio_wait_end_io(bio *b) { complete(static_cast<completion_event *>(b->private_data)); }

// Bios whose pages were cleaned while a read into them was in flight.
constinit spinlock_t bio_dirty_lock = __SPIN_LOCK_UNLOCKED(bio_dirty_lock);
// Linked through private_data, whose former content is lost once a bio is queued here.
constinit bio *bio_dirty_list;
void bio_redirty_work(work_item *);
constinit work_item bio_dirty_work = WORK_ITEM_INIT(bio_dirty_work, bio_redirty_work);

void bio_redirty_work(work_item *)
{
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    // Takes the whole list at once, so the pages are dirtied and released without the lock held;
    // set_page_dirty_lock may sleep.
    bio *next = bio_dirty_list;
    bio_dirty_list = nullptr;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    while (bio *b = next) {
        // The link must be read before bio_put, which may free the bio.
        next = static_cast<bio *>(b->private_data);
        bio_release_pages(b, true);
        bio_put(b);
    }
}

} // namespace

// Rounds up to the smallest class that holds n vectors: 5 gives class 2, with room for 16. Zero
// and counts above bio_max_vecs give -1.
int bio_vec_class(unsigned n)
{
    if (n < 1 || n > bio_max_vecs)
        return -1;
    for (unsigned i = 0; i <= vec_class_max; i++)
        if (n <= vec_classes[i].nr_vecs)
            return (int)i;
    return -1;
}

unsigned bio_vec_class_size(unsigned cls) { return vec_classes[cls].nr_vecs; }
const char *bio_vec_class_name(unsigned cls) { return vec_classes[cls].name; }

// Tries the class's own cache first, without reclaim, and falls back to the pool of largest arrays
// if the caller may wait. stored_class is the class plus one: 20 vectors from the 64-entry cache
// store 4, and from the pool 6. bio_vec_array_free needs that value to pick where to return the
// memory.
bio_vector *bio_vec_array_alloc(gfp_t gfp, unsigned nr, unsigned *stored_class, mempool *pool)
{
    int cls = bio_vec_class(nr);
    if (cls < 0)
        return nullptr;
    void *v = nullptr;
    if ((unsigned)cls < vec_class_max && vec_class_cache[cls]) {
        gfp_t light = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
        v = kmem_cache_alloc(vec_class_cache[cls], light);
        // Without direct reclaim the failure is returned instead, which lets bio_alloc_bioset punt
        // waiting bios and try again.
        if (!v && (gfp & __GFP_DIRECT_RECLAIM))
            cls = vec_class_max;
    } else {
        // The largest class, and any class without a cache, comes from the pool, whose arrays are
        // big enough for each valid request.
        cls = vec_class_max;
    }
    if (cls == (int)vec_class_max)
        v = mempool_alloc(pool, gfp);
    if (!v)
        return nullptr;
    *stored_class = (unsigned)cls + 1;
    return static_cast<bio_vector *>(v);
}

void bio_vec_array_free(mempool *pool, bio_vector *v, unsigned stored_class)
{
    if (!stored_class)
        return;
    BUG_ON(stored_class > vec_class_max + 1);
    if (stored_class == vec_class_max + 1)
        mempool_free(v, pool);
    else
        kmem_cache_free(vec_class_cache[stored_class - 1], v);
}

void bio_init(bio *b, bio_vector *table, unsigned short max_vecs)
{
    memset(b, 0, sizeof(*b));
    // Two separate counts: remaining holds back completion until chained children are done, refs
    // holds back freeing.
    atomic_set(&b->remaining, 1);
    atomic_set(&b->refs, 1);
    b->vecs = table;
    b->max_vecs = max_vecs;
}

// The group link holds a reference, taken when the bio was associated.
namespace {

// The group's reference goes with the bio. In line in every end of a
// bio, so that the usual completion takes no call and no frame for it.
[[gnu::always_inline]] inline void bio_group_drop(bio *b)
{
    if (auto *g = static_cast<blkg *>(b->blkg)) {
        b->blkg = nullptr;
        blkg_put(g);
    }
}

} // namespace

void bio_uninit(bio *b) { bio_group_drop(b); }

void bio_reset(bio *b)
{
    // These bits record where the vectors came from; without them bio_free could not return them.
    u16 keep = b->flags & bio_pool_mask;
    bio_uninit(b);
    // The fields from max_vecs onwards survive, so the bio can be filled again without a new
    // allocation.
    memset(b, 0, offsetof(bio, max_vecs));
    b->flags = keep;
    atomic_set(&b->remaining, 1);
}

// Allocates from the set's pools, or with kmalloc when bs is null. Up to bio_inline_vecs vectors
// use the space inside the bio and larger counts take a separate array. The bio comes back with
// one reference and no pages.
bio *bio_alloc_bioset(gfp_t gfp, unsigned nr_vecs, bio_set *bs)
{
    const gfp_t saved = gfp;
    unsigned front_pad, inline_vecs;
    void *p;
    if (!bs) {
        if (nr_vecs > IOV_MAX_SEGS)
            return nullptr;
        p = kmalloc(sizeof(bio) + nr_vecs * sizeof(bio_vector), gfp);
        front_pad = 0;
        // The vectors follow the bio in the same block, so the branch that uses the set's vector
        // pool is not taken with a null bs.
        inline_vecs = nr_vecs;
    } else {
        if (WARN_ON_ONCE(!mempool_present(&bs->vec_pool) && nr_vecs > 0))
            return nullptr;
        task_struct *t = get_current();
        // Bios queued on this task's own lists are not submitted while it sleeps, and the pool may
        // be waiting for those very bios. So the first try does not wait; if it fails, the rescuer
        // gets them and the second try may wait.
        if (t->bio_list && (!bio_fifo_empty(&t->bio_list[0]) || !bio_fifo_empty(&t->bio_list[1])) &&
            bs->rescue_wq)
            gfp &= ~__GFP_DIRECT_RECLAIM;
        p = mempool_alloc(&bs->bio_pool, gfp);
        if (!p && gfp != saved) {
            bio_set_punt_to_rescuer(bs);
            gfp = saved;
            p = mempool_alloc(&bs->bio_pool, gfp);
        }
        front_pad = bs->front_pad;
        inline_vecs = bio_inline_vecs;
    }
    if (!p)
        return nullptr;
    bio *b = reinterpret_cast<bio *>(static_cast<char *>(p) + front_pad);
    bio_init(b, nullptr, 0);
    bio_vector *vecs = nullptr;
    if (nr_vecs > inline_vecs) {
        unsigned stored = 0;
        vecs = bio_vec_array_alloc(gfp, nr_vecs, &stored, &bs->vec_pool);
        if (!vecs && gfp != saved) {
            bio_set_punt_to_rescuer(bs);
            gfp = saved;
            vecs = bio_vec_array_alloc(gfp, nr_vecs, &stored, &bs->vec_pool);
        }
        if (!vecs) {
            // Gives back p and not b, which lies front_pad bytes further on.
            mempool_free(p, &bs->bio_pool);
            return nullptr;
        }
        b->flags = (u16)(b->flags | (stored << bio_pool_shift));
    } else if (nr_vecs) {
        vecs = b->inline_vecs;
    }
    b->pool = bs;
    // Records the count asked for, not the class size: a request for 5 gets an array of 16 but may
    // fill just 5.
    b->max_vecs = (u16)nr_vecs;
    b->vecs = vecs;
    return b;
}

// Until bio_hold has been called, the first put frees the bio without looking at the count.
// Afterwards the last of the counted references does.
void bio_put(bio *b)
{
    if (!bio_flagged(b, bio_flag_referenced)) {
        bio_free(b);
        return;
    }
    BUG_ON(!atomic_read(&b->refs));
    if (atomic_dec_and_test(&b->refs))
        bio_free(b);
}

void bio_hold(bio *b)
{
    // Without the flag bio_put would ignore the count and free the bio at the first put.
    bio_set_flag(b, bio_flag_referenced);
    atomic_inc(&b->refs);
}

void bio_free_pages(bio *b)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        bio_vector mv = b->vecs[i];
        page *pg = mv.page + (mv.offset >> PAGE_SHIFT);
        // A vector can span several pages: with 4096-byte pages, offset 512 and length 8192 end in
        // the third page, so three pages are freed.
        page *last = mv.page + ((mv.offset + mv.len - 1) >> PAGE_SHIFT);
        for (; pg <= last; pg++)
            __free_page(pg);
    }
}

void bio_set_device(bio *b, block_device *bdev)
{
    // Compared before the disk is replaced: the throttled mark belongs to the old disk and stays
    // when just the partition changes.
    if (b->disk != bdev->bd_disk)
        bio_clear_flag(b, bio_flag_throttled);
    b->disk = bdev->bd_disk;
    b->partno = bdev->bd_partno;
    bio_associate_blkg(b);
}

// Makes the parent's completion wait for b as well as for its own bio_endio. The child must not
// have an end_io or private data yet, since both are taken over here. Chain before submitting the
// child, or it could complete without being counted.
void bio_chain(bio *b, bio *parent)
{
    BUG_ON(b->private_data || b->end_io);
    b->private_data = parent;
    b->end_io = bio_chain_child_done;
    bio_set_flag(parent, bio_flag_chain);
    atomic_inc(&parent->remaining);
}

namespace {

// The end of every bio's completion, once its chain has been walked.
[[gnu::always_inline]] inline void bio_endio_finish(bio *b)
{
    if (b->disk)
        bio_clear_flag(b, bio_flag_trace_completion);
    // Must come before end_io, which may free the bio.
    bio_group_drop(b);
    if (b->end_io)
        b->end_io(b);
}

noinline void bio_endio_walk(bio *b)
{
    for (;;) {
        if (bio_flagged(b, bio_flag_chain)) {
            BUG_ON(atomic_read(&b->remaining) <= 0);
            // Others in the chain are still outstanding; whichever of them finishes last carries
            // on from here.
            if (!atomic_dec_and_test(&b->remaining))
                return;
            bio_clear_flag(b, bio_flag_chain);
        }
        if (b->disk && b->disk->queue && b->disk->queue->qos_chain)
            rq_qos_done_bio(b->disk->queue, b);
        if (b->end_io == bio_chain_child_done) {
            // b is passed by value and then overwritten with its parent. The child may be freed by
            // then and must not be touched again.
            bio_chain_child_step(b, &b);
            continue;
        }
        bio_endio_finish(b);
        return;
    }
}

} // namespace

// A bio that is no chain's, on a queue without QoS, ends without a frame;
// the rest walk up their chains.
void bio_endio(bio *b)
{
    // Each case that bio_endio_walk treats specially must be tested here too; otherwise the short
    // path would skip it.
    if (unlikely(bio_flagged(b, bio_flag_chain) || b->end_io == bio_chain_child_done ||
                 (b->disk && b->disk->queue && b->disk->queue->qos_chain))) {
        bio_endio_walk(b);
        return;
    }
    bio_endio_finish(b);
}

// Extends the last vector if the new bytes follow it directly, and changes nothing when it returns
// false. same_page tells a caller holding a pin on pg that the vector already covers that page, so
// the extra pin can go.
bool __bio_try_merge_page(bio *b, page *pg, unsigned len, unsigned off, bool *same_page)
{
    if (WARN_ON_ONCE(bio_flagged(b, bio_flag_cloned)))
        return false;
    if (!b->vcnt)
        return false;
    bio_vector *bv = &b->vecs[b->vcnt - 1];
    if (!page_is_mergeable(bv, pg, len, off, same_page))
        return false;
    // iter.size is 32 bits wide: at 0xfffff000 bytes another 0x2000 would wrap, so the merge is
    // refused.
    if (b->iter.size > 0xffffffffu - len) {
        *same_page = false;
        return false;
    }
    bv->len += len;
    b->iter.size += len;
    return true;
}

// Appends a vector without checking for room; the caller must have tested bio_full.
void __bio_add_page(bio *b, page *pg, unsigned len, unsigned off)
{
    WARN_ON_ONCE(bio_flagged(b, bio_flag_cloned) || bio_full(b, len));
    b->vecs[b->vcnt] = {pg, len, off};
    b->iter.size += len;
    b->vcnt++;
    if (!bio_flagged(b, bio_flag_workingset) && PageFlag(compound_head(pg), PG_workingset))
        bio_set_flag(b, bio_flag_workingset);
}

// All or nothing: returns len when the data was merged or appended, and 0 when the bio is full.
int bio_add_page(bio *b, page *pg, unsigned len, unsigned off)
{
    bool same_page = false;
    if (!__bio_try_merge_page(b, pg, len, off, &same_page)) {
        if (bio_full(b, len))
            return 0;
        __bio_add_page(b, pg, len, off);
    }
    return (int)len;
}

int bio_add_page_limited(request_queue *q, bio *b, page *pg, unsigned len, unsigned off, unsigned max_sectors,
                         bool *same_page)
{
    if (WARN_ON_ONCE(bio_flagged(b, bio_flag_cloned)))
        return 0;
    // The limit is in 512-byte sectors and the sum is taken in 64 bits: 4096 bytes plus 512 is 9
    // sectors, refused when the limit is 8.
    if (((u64)b->iter.size + len) >> 9 > max_sectors)
        return 0;
    const blk_limits &l = q->limits;
    if (b->vcnt > 0) {
        bio_vector *bv = &b->vecs[b->vcnt - 1];
        phys_addr_t first = page_phys(bv->page) + bv->offset;
        phys_addr_t last_new = page_phys(pg) + off + len - 1;
        // Both addresses must fall in one boundary window. With mask 0xffff, 0x1f000 and 0x1ffff
        // both give 0x1ffff, but 0x20fff gives 0x2ffff and starts a new segment.
        if ((first | l.segment_boundary_mask) == (last_new | l.segment_boundary_mask) &&
            bv->len + len <= l.max_segment_size && __bio_try_merge_page(b, pg, len, off, same_page))
            return (int)len;
        // Hardware with a virtual boundary allows no gap between segments, so the last vector must
        // end on the boundary and the new one start on it.
        if (l.virt_boundary_mask && ((off & l.virt_boundary_mask) || ((bv->offset + bv->len) & l.virt_boundary_mask)))
            return 0;
    }
    if (bio_full(b, len))
        return 0;
    if (b->vcnt >= l.max_segments)
        return 0;
    __bio_add_page(b, pg, len, off);
    return (int)len;
}

int bio_add_pc_page(request_queue *q, bio *b, page *pg, unsigned len, unsigned off)
{
    bool same_page = false;
    return bio_add_page_limited(q, b, pg, len, off, q->limits.max_hw_sectors, &same_page);
}

namespace {

// Takes the current page-vector segment without pinning it.
int bio_iov_bvec_step(bio *b, iov_iter *iter)
{
    const bvec *v = iter->bvec;
    if (WARN_ON_ONCE(iter->iov_offset > v->len))
        return -EINVAL;
    unsigned len = (unsigned)min<size_t>(v->len - iter->iov_offset, iter->count);
    unsigned size = (unsigned)bio_add_page(b, v->page, len, v->offset + (unsigned)iter->iov_offset);
    // A segment that does not fit whole is an error. The iterator has not moved, so it still
    // describes what was taken.
    if (unlikely(size != len))
        return -EINVAL;
    iov_iter_advance(iter, size);
    return 0;
}

void put_pages_from(page **pages, unsigned i, unsigned n)
{
    for (; i < n; i++)
        put_page(pages[i]);
}

// Pins user pages into the bio's free vectors; the pointer array is staged
// at the end of that same memory, so filling vectors from the front never
// overwrites a pointer still to be read.
int bio_iov_user_step(bio *b, iov_iter *iter, bool zone_append)
{
    unsigned nr_free = b->max_vecs - b->vcnt;
    bio_vector *free_vecs = b->vecs + b->vcnt;
    // With 16-byte vectors, 8-byte pointers and four free slots, the pointers occupy bytes 32 to
    // 63. Vector 2, written to bytes 32 to 47, covers pointers 0 and 1, which have been read by
    // then.
    page **pages = reinterpret_cast<page **>(reinterpret_cast<char *>(free_vecs) +
                                             nr_free * (sizeof(bio_vector) - sizeof(page *)));
    size_t offset;
    ssize_t size = iov_iter_get_pages(iter, pages, 0x7fffffff, nr_free, &offset);
    if (size <= 0)
        return size ? (int)size : -EFAULT;
    // Counts the pages touched: offset 512 and size 8192 touch three pages of 4096 bytes.
    unsigned n = (unsigned)((offset + (size_t)size + PAGE_SIZE - 1) >> PAGE_SHIFT);
    size_t left = (size_t)size;
    request_queue *q = zone_append ? b->disk->queue : nullptr;
    unsigned max_append = q ? min(q->limits.max_zone_append_sectors, q->limits.max_sectors) : 0;
    for (unsigned i = 0; i < n && left; i++) {
        // Copied out first, because storing the vector may overwrite this very slot of the pointer
        // array.
        page *pg = pages[i];
        unsigned len = (unsigned)min<size_t>(PAGE_SIZE - offset, left);
        bool same_page = false;
        if (zone_append) {
            if (bio_add_page_limited(q, b, pg, len, (unsigned)offset, max_append, &same_page) != (int)len) {
                put_pages_from(pages, i, n);
                // Moves the iterator past the bytes already in the bio, so it agrees with what was
                // added.
                iov_iter_advance(iter, (size_t)size - left);
                return -EINVAL;
            }
            // The vector already holds a pin on this page and bio_release_pages drops one per
            // page, so the second must go now.
            if (same_page)
                put_page(pg);
        } else if (__bio_try_merge_page(b, pg, len, (unsigned)offset, &same_page)) {
            if (same_page)
                put_page(pg);
        } else {
            if (WARN_ON_ONCE(bio_full(b, len))) {
                put_pages_from(pages, i, n);
                return -EINVAL;
            }
            __bio_add_page(b, pg, len, (unsigned)offset);
        }
        // The first page alone can start in the middle.
        offset = 0;
        left -= len;
    }
    iov_iter_advance(iter, (size_t)size);
    return 0;
}

} // namespace

// Fills an empty bio until the iterator ends, the vectors run out or a step fails. A later failure
// still returns 0 if some pages went in, so the caller has to look at the iterator for what is
// left.
int bio_iov_iter_get_pages(bio *b, iov_iter *iter)
{
    if (WARN_ON_ONCE(b->vcnt))
        return -EINVAL;
    const bool zone_append = bio_op(b) == req_op_zone_append;
    int ret = 0;
    do {
        if (zone_append && iov_iter_is_bvec(iter)) {
            WARN_ON_ONCE(true);
            return -EINVAL;
        }
        if (iov_iter_is_bvec(iter))
            ret = bio_iov_bvec_step(b, iter);
        else
            ret = bio_iov_user_step(b, iter, zone_append);
    } while (!ret && iov_iter_count(iter) && b->vcnt < b->max_vecs);
    // Segments taken from a page vector were not pinned; the flag stops bio_release_pages from
    // putting them.
    if (iov_iter_is_bvec(iter))
        bio_set_flag(b, bio_flag_no_page_ref);
    return b->vcnt ? 0 : ret;
}

// Stepping past the end empties the iterator and returns false, so a loop on its size ends.
bool bio_iter_step(const bio_vector *v, bio_iter *it, u32 n)
{
    if (WARN_ONCE(n > it->size, "Attempted to advance past end of bvec iter\n")) {
        it->size = 0;
        return false;
    }
    bio_iter_step_in_vecs(v, it, n);
    return true;
}

bio_vector bio_last_mvec(const bio *b)
{
    bio_vector bv = {};
    bio_iter it;
    // At the last vector the bytes left equal its length, which ends the search there even when
    // the iterator stops partway through the table. An empty bio gives a zeroed vector.
    bio_for_each_mvec(bv, b, it)
        if (it.size == bv.len)
            break;
    return bv;
}

void bio_advance_iter(const bio *b, bio_iter *it, unsigned bytes)
{
    // The sector moves by whole 512-byte units, so a step of 256 bytes leaves it where it was.
    it->sector += bytes >> 9;
    if (bio_no_advance_iter(b))
        it->size -= bytes;
    else
        bio_iter_step(b->vecs, it, bytes);
}

// Offset and size are in sectors and must lie within the bio. An offset of 8 and size of 8 on a
// 16384-byte bio keep bytes 4096 to 8191.
void bio_trim(bio *b, u64 offset, u64 size)
{
    if (offset == 0 && size << 9 == b->iter.size)
        return;
    bio_advance(b, (unsigned)(offset << 9));
    b->iter.size = (u32)(size << 9);
}

void bio_issue_stamp_set(bio *b) { bio_issue_stamp_set_at(b, ktime_get_ns()); }

// The clone gets its own position but shares the source's vector table, so the table must outlive
// it. The cloned flag guards that table: the code that adds pages warns when it sees it.
void __bio_clone_fast(bio *nb, bio *src)
{
    // An array that nb had allocated for itself would be lost when vecs is replaced below.
    BUG_ON(nb->pool && (nb->flags >> bio_pool_shift));
    nb->disk = src->disk;
    nb->partno = src->partno;
    bio_set_flag(nb, bio_flag_cloned);
    if (bio_flagged(src, bio_flag_throttled))
        bio_set_flag(nb, bio_flag_throttled);
    nb->opf = src->opf;
    nb->ioprio = src->ioprio;
    nb->write_hint = src->write_hint;
    nb->iter = src->iter;
    nb->vecs = src->vecs;
    bio_clone_blkg_association(nb, src);
    bio_issue_stamp_set(nb);
}

bio *bio_clone_fast(bio *b, gfp_t gfp, bio_set *bs)
{
    bio *nb = bio_alloc_bioset(gfp, 0, bs);
    if (!nb)
        return nullptr;
    __bio_clone_fast(nb, b);
    return nb;
}

// Returns a new bio for the first sectors and moves b on to the rest. Splitting 16 sectors at 100
// by 6 gives 100 to 105 in the new bio and 106 to 115 in b. Both use b's vector table, so it must
// stay until the front part is done.
bio *bio_split(bio *b, int sectors, gfp_t gfp, bio_set *bs)
{
    BUG_ON(sectors <= 0 || (unsigned)sectors >= bio_sectors(b));
    if (WARN_ON_ONCE(bio_op(b) == req_op_zone_append))
        return nullptr;
    bio *split = bio_clone_fast(b, gfp, bs);
    if (!split)
        return nullptr;
    split->iter.size = (u32)sectors << 9;
    bio_advance(b, split->iter.size);
    if (bio_flagged(b, bio_flag_trace_completion))
        bio_set_flag(split, bio_flag_trace_completion);
    return split;
}

// Cuts the bio's tail off. For a read the dropped bytes are zeroed, so that the reader does not
// find stale memory there. Cutting two 4096-byte segments to 5120 clears the last 3072 bytes of
// the second.
void bio_shrink_to(bio *b, unsigned new_size)
{
    if (new_size >= b->iter.size)
        return;
    if (bio_op(b) == req_op_read) {
        unsigned done = 0;
        bio_vector bv;
        bio_iter it;
        bio_for_each_segment(bv, b, it) {
            if (done + bv.len > new_size) {
                unsigned off = done >= new_size ? 0 : new_size - done;
                BUG_ON(bv.offset + bv.len > PAGE_SIZE);
                memset(static_cast<char *>(page_address(bv.page)) + bv.offset + off, 0, bv.len - off);
                flush_dcache_page(bv.page);
            }
            done += bv.len;
        }
    }
    // Set after the loop, which needs the old size to reach the tail.
    b->iter.size = new_size;
}

void bio_clamp_to_device_end(bio *b)
{
    if (!b->disk)
        return;
    disk_part *part = disk_part_peek(b->disk, b->partno);
    u64 limit = part ? part->nr_sects : get_capacity(b->disk);
    // A bio that starts at or past the end is left whole for others to judge; just one that
    // straddles the end is cut. With a limit of 100, eight sectors at 96 become four.
    if (!limit || b->iter.sector >= limit || bio_end_sector(b) <= limit)
        return;
    bio_shrink_to(b, (unsigned)((limit - b->iter.sector) << 9));
}

void zero_fill_bio_iter(bio *b, bio_iter start)
{
    bio_vector bv;
    bio_iter it;
    bio_iter_for_each_segment(bv, b, it, start) {
        memset(static_cast<char *>(page_address(bv.page)) + bv.offset, 0, bv.len);
        flush_dcache_page(bv.page);
    }
}

// Copies until the shorter side runs out. Each step is the overlap of the two current page pieces,
// so source and destination may be divided differently. Both iterators end where the copy stopped.
void bio_copy_data_iter(bio *dst, bio_iter *dst_iter, bio *src, bio_iter *src_iter)
{
    while (src_iter->size && dst_iter->size) {
        bio_vector s = bio_iter_page_vec(src->vecs, *src_iter);
        bio_vector d = bio_iter_page_vec(dst->vecs, *dst_iter);
        unsigned n = min(s.len, d.len);
        memcpy(static_cast<char *>(page_address(d.page)) + d.offset,
               static_cast<char *>(page_address(s.page)) + s.offset, n);
        flush_dcache_page(d.page);
        bio_advance_iter(src, src_iter, n);
        bio_advance_iter(dst, dst_iter, n);
    }
}

void bio_copy_data(bio *dst, bio *src)
{
    // Working on copies leaves the position of both bios unchanged.
    bio_iter si = src->iter, di = dst->iter;
    bio_copy_data_iter(dst, &di, src, &si);
}

// Copies between two lists linked by next. Each side moves to its next bio when the current one is
// used up, so the bios on the two sides need not match in size; the shorter list ends the copy.
void bio_list_copy_data(bio *dst, bio *src)
{
    bio_iter si = src->iter, di = dst->iter;
    for (;;) {
        if (!si.size) {
            src = src->next;
            if (!src)
                break;
            si = src->iter;
        }
        if (!di.size) {
            dst = dst->next;
            if (!dst)
                break;
            di = dst->iter;
        }
        bio_copy_data_iter(dst, &di, src, &si);
    }
}

// Takes over private_data and end_io, submits and sleeps until completion, so it cannot be called
// from atomic context. The bio is not put here and remains the caller's.
int submit_bio_wait(bio *b)
{
    completion_event done;
    init_completion(&done);
    b->private_data = &done;
    b->end_io = bio_wait_end_io;
    b->opf |= op_sync;
    submit_bio(b);
    wait_for_completion_io(&done);
    return b->status ? blk_status_to_errno(b->status) : 0;
}

const char *bio_devname(bio *b, char *buf) { return disk_part_name(b->disk, b->partno, buf); }

// Drops one pin for each page that the vectors touch, dirtying the page first if asked, while the
// pin still holds it. Compound pages are put but not dirtied.
void bio_release_pages(bio *b, bool mark_dirty)
{
    if (bio_flagged(b, bio_flag_no_page_ref))
        return;
    for (unsigned i = 0; i < b->vcnt; i++) {
        bio_vector mv = b->vecs[i];
        for (unsigned off = 0; off < mv.len;) {
            page *pg = mv.page + ((mv.offset + off) >> PAGE_SHIFT);
            unsigned in_page = PAGE_SIZE - ((mv.offset + off) & (PAGE_SIZE - 1));
            if (mark_dirty && !PageCompound(pg))
                set_page_dirty_lock(pg);
            put_page(pg);
            // May overshoot the vector's length on its last page, which simply ends the loop.
            off += in_page;
        }
    }
}

void bio_mark_pages_dirty(bio *b)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        bio_vector mv = b->vecs[i];
        for (unsigned off = 0; off < mv.len;) {
            page *pg = mv.page + ((mv.offset + off) >> PAGE_SHIFT);
            if (!PageCompound(pg))
                set_page_dirty_lock(pg);
            off += PAGE_SIZE - ((mv.offset + off) & (PAGE_SIZE - 1));
        }
    }
}

// The counterpart of bio_mark_pages_dirty for a finished read. If the pages are still dirty it
// releases them and puts the bio; if one was cleaned meanwhile, the worker does that after
// dirtying them again, since that may sleep. Either way the caller's reference is used up.
void bio_recheck_pages_dirty(bio *b)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        bio_vector mv = b->vecs[i];
        for (unsigned off = 0; off < mv.len;) {
            page *pg = mv.page + ((mv.offset + off) >> PAGE_SHIFT);
            if (!PageFlag(pg, PG_dirty) && !PageCompound(pg))
                goto defer;
            off += PAGE_SIZE - ((mv.offset + off) & (PAGE_SIZE - 1));
        }
    }
    bio_release_pages(b, false);
    bio_put(b);
    return;
defer:
    unsigned long flags;
    spin_lock_irqsave(&bio_dirty_lock, flags);
    b->private_data = bio_dirty_list;
    bio_dirty_list = b;
    spin_unlock_irqrestore(&bio_dirty_lock, flags);
    queue_work(system_wq, &bio_dirty_work);
}

// Readies the set's pools, and a rescuer if asked for. The pointers and pools are cleared first,
// so that bioset_exit can undo a half-finished start.
int bioset_init(bio_set *bs, unsigned pool_size, unsigned front_pad, int flags)
{
    bs->front_pad = front_pad;
    spin_lock_init(&bs->rescue_lock);
    bio_fifo_init(&bs->rescue_list);
    INIT_WORK(&bs->rescue_work, bio_set_rescue_work);
    bs->rescue_wq = nullptr;
    memset(&bs->bio_pool, 0, sizeof(bs->bio_pool));
    memset(&bs->vec_pool, 0, sizeof(bs->vec_pool));
    // An object is the caller's front padding, the bio and its inline vectors. Sets with equal
    // totals share one cache.
    bs->slab = bio_slab_get(front_pad + (unsigned)sizeof(bio) + bio_inline_vecs * (unsigned)sizeof(bio_vector));
    if (!bs->slab)
        return -ENOMEM;
    if (mempool_init(&bs->bio_pool, (int)pool_size, mempool_alloc_slab, mempool_free_slab, bs->slab))
        goto bad;
    if ((flags & bioset_need_vecs) &&
        mempool_init(&bs->vec_pool, (int)pool_size, mempool_alloc_slab, mempool_free_slab,
                     vec_class_cache[vec_class_max]))
        goto bad;
    // WQ_MEM_RECLAIM gives the queue a thread of its own, so punted bios move on even when memory
    // is too short to create a worker.
    if (flags & bioset_need_rescuer) {
        bs->rescue_wq = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
        if (!bs->rescue_wq)
            goto bad;
    }
    return 0;
bad:
    bioset_exit(bs);
    return -ENOMEM;
}

int bioset_init_from_src(bio_set *bs, bio_set *src)
{
    int flags = 0;
    if (src->vec_pool.min_nr)
        flags |= bioset_need_vecs;
    if (src->rescue_wq)
        flags |= bioset_need_rescuer;
    return bioset_init(bs, (unsigned)src->bio_pool.min_nr, src->front_pad, flags);
}

// The worker goes first, because destroying its queue finishes pending work on this set's bios.
// The pools follow, and the cache their elements came from goes last. Fields are cleared, so a
// second call finds nothing to do.
void bioset_exit(bio_set *bs)
{
    if (bs->rescue_wq)
        destroy_workqueue(bs->rescue_wq);
    bs->rescue_wq = nullptr;
    if (mempool_present(&bs->bio_pool))
        mempool_exit(&bs->bio_pool);
    if (mempool_present(&bs->vec_pool))
        mempool_exit(&bs->vec_pool);
    memset(&bs->bio_pool, 0, sizeof(bs->bio_pool));
    memset(&bs->vec_pool, 0, sizeof(bs->vec_pool));
    if (bs->slab)
        bio_slab_put(bs);
    bs->slab = nullptr;
}

unsigned bio_slab_table_size() { return bio_slab_nr; }
// A null name marks a free slot. The caller keeps i below bio_slab_table_size.
const char *bio_slab_table_name(unsigned i) { return bio_slabs[i].slab ? bio_slabs[i].name : nullptr; }
unsigned bio_slab_table_refs(unsigned i) { return bio_slabs[i].ref; }
int bio_slab_table_index(const kmem_cache *s)
{
    for (unsigned i = 0; i < bio_slab_nr; i++)
        if (bio_slabs[i].slab == s)
            return (int)i;
    return -1;
}

int __init bio_init_caches()
{
    bio_slab_max = 2;
    bio_slabs = static_cast<bio_slab_entry *>(kcalloc(bio_slab_max, sizeof(bio_slab_entry), GFP_KERNEL));
    if (!bio_slabs)
        panic("bio: can't allocate bios\n");
    // These must exist before bioset_init, whose vector pool draws on the largest one. SLAB_PANIC
    // stops the boot on failure, so the results are not checked.
    for (unsigned i = 2; i <= vec_class_max; i++)
        vec_class_cache[i] = kmem_cache_create(vec_classes[i].name, vec_classes[i].nr_vecs * (unsigned)sizeof(bio_vector),
                                               0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (bioset_init(&fs_bio_set, 2, 0, bioset_need_vecs))
        panic("bio: can't allocate bios\n");
    return 0;
}
subsys_startup_call(bio_init_caches);
