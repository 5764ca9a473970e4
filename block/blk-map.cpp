// Pass-through buffers: a user buffer the device can reach is pinned and
// mapped in place; anything else goes through pages of our own, copied in
// before and out after the command. Kernel buffers follow the same choice.
#include <morvu/blk_map.h>
#include <morvu/bio.h>
#include <morvu/blkdev.h>
#include <morvu/bug.h>
#include <morvu/completion.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/page_alloc.h>
#include <morvu/sched.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/uio.h>
#include <morvu/vmalloc.h>
#include "blk.h"

namespace {

constexpr unsigned copy_max_vecs = 1024;

// Kept in a copied bio's private word until the unmap.
struct copy_map_record {
    bool own_pages;
    bool null_mapped;
    iov_iter iter;
    iovec vecs[];
};

unsigned queue_dma_mask(const request_queue *q) { return q ? (q->dma_align_mask | q->dma_padding_mask) : 511; }

unsigned count_bio_segments(const bio *b)
{
    if (bio_no_advance_iter(b))
        return b->iter.size ? 1 : 0;
    unsigned n = 0;
    bio_vector bv;
    bio_iter it;
    bio_for_each_mvec(bv, b, it) {
        (void)bv;
        n++;
    }
    return n;
}

// Completion has moved the bio's iterator to its end: walk the vectors.
int copy_back(bio *b, iov_iter *to)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        const bio_vector &mv = b->vecs[i];
        for (u32 done = 0; done < mv.len;) {
            if (!iov_iter_count(to))
                return 0;
            const u32 off = mv.offset + done;
            page *pg = mv.page + (off >> PAGE_SHIFT);
            const size_t n = min<size_t>(min<u32>(mv.len - done, PAGE_SIZE - (off & (PAGE_SIZE - 1))),
                                         iov_iter_count(to));
            if (copy_page_to_iter(pg, off & (PAGE_SIZE - 1), n, to) != n)
                return -EFAULT;
            done += (u32)n;
        }
    }
    return 0;
}

void drop_copy(bio *b, copy_map_record *rec)
{
    if (rec->own_pages)
        bio_free_pages(b);
    bio_put(b);
    kfree(rec);
}

int copy_step(request *rq, rq_page_reserve *res, iov_iter *iter, gfp_t gfp)
{
    request_queue *q = rq->queue;
    if (iter->nr_segs > copy_max_vecs)
        return -ENOMEM;
    auto *rec = static_cast<copy_map_record *>(
        kmalloc(sizeof(copy_map_record) + iter->nr_segs * sizeof(iovec), gfp));
    if (!rec)
        return -ENOMEM;
    memcpy(rec->vecs, iter->iov, iter->nr_segs * sizeof(iovec));
    rec->iter = *iter;
    rec->iter.iov = rec->vecs;
    rec->own_pages = !res;
    rec->null_mapped = res && res->null_mapped;

    const unsigned offset = res ? (unsigned)(res->offset & (PAGE_SIZE - 1)) : 0;
    size_t len = iov_iter_count(iter);
    unsigned nr_pages = (unsigned)min<size_t>((offset + len + PAGE_SIZE - 1) / PAGE_SIZE, bio_max_vecs);
    bio *b = bio_kmalloc(gfp, nr_pages);
    if (!b) {
        kfree(rec);
        return -ENOMEM;
    }
    b->opf = rq->op_flags & 0xff;

    int ret = 0;
    unsigned off = offset;
    unsigned long res_index = res ? res->offset / PAGE_SIZE : 0;
    while (len) {
        unsigned bytes = (unsigned)min<size_t>(PAGE_SIZE - off, len);
        page *pg;
        if (res) {
            const unsigned long per_entry = 1ul << res->page_order;
            if (res_index / per_entry >= (unsigned long)res->nr_entries) {
                ret = -ENOMEM;
                break;
            }
            pg = res->pages[res_index / per_entry] + res_index % per_entry;
            res_index++;
        } else {
            pg = alloc_page(q->copy_page_gfp | gfp);
            if (!pg) {
                ret = -ENOMEM;
                break;
            }
        }
        if (bio_add_pc_page(q, b, pg, bytes, off) < (int)bytes) {
            if (!res)
                __free_page(pg);
            break;
        }
        len -= bytes;
        off = 0;
    }
    if (!ret) {
        if (res)
            res->offset += b->iter.size;
        const bool write = op_is_write(rq->op_flags);
        if ((write && !rec->null_mapped) || (res && res->from_user)) {
            bio_vector bv;
            bio_iter it;
            bio_for_each_segment(bv, b, it) {
                if (copy_page_from_iter(bv.page, bv.offset, bv.len, iter) != bv.len) {
                    ret = -EFAULT;
                    break;
                }
            }
        } else {
            if (rec->own_pages)
                zero_fill_bio(b);
            iov_iter_advance(iter, b->iter.size);
        }
    }
    if (!ret) {
        b->private_data = rec;
        ret = blk_rq_append_bio(rq, &b);
        if (!ret) {
            bio_hold(b);
            return 0;
        }
    }
    drop_copy(b, rec);
    return ret;
}

int map_step(request *rq, iov_iter *iter, gfp_t gfp)
{
    request_queue *q = rq->queue;
    if (!iov_iter_count(iter))
        return -EINVAL;
    bio *b = bio_kmalloc(gfp, (unsigned)iov_iter_npages(iter, bio_max_vecs));
    if (!b)
        return -ENOMEM;
    b->opf = rq->op_flags & 0xff;

    int ret = 0;
    while (iov_iter_count(iter)) {
        page **pages;
        size_t offs;
        ssize_t bytes = iov_iter_get_pages_alloc(iter, &pages, ~(size_t)0 >> 1, &offs);
        if (bytes <= 0) {
            ret = bytes ? (int)bytes : -EFAULT;
            break;
        }
        const unsigned npages = (unsigned)((offs + (size_t)bytes + PAGE_SIZE - 1) / PAGE_SIZE);
        if (offs & q->dma_align_mask) {
            for (unsigned j = 0; j < npages; j++)
                put_page(pages[j]);
            kvfree(pages);
            ret = -EINVAL;
            break;
        }
        unsigned j = 0;
        size_t added = 0;
        for (; j < npages && bytes; j++) {
            const unsigned n = (unsigned)min<size_t>((size_t)bytes, PAGE_SIZE - offs);
            bool same_page = false;
            if (bio_add_page_limited(q, b, pages[j], n, (unsigned)offs, q->limits.max_hw_sectors, &same_page) < (int)n)
                break;
            if (same_page)
                put_page(pages[j]);
            added += n;
            bytes -= n;
            offs = 0;
        }
        iov_iter_advance(iter, added);
        for (; j < npages; j++)
            put_page(pages[j]);
        kvfree(pages);
        if (bytes)
            break;
    }
    if (!ret) {
        bio_hold(b);
        ret = blk_rq_append_bio(rq, &b);
        if (!ret) {
            bio_hold(b);
            return 0;
        }
        bio_put(b);
    }
    bio_release_pages(b, false);
    bio_put(b);
    return ret;
}

void kern_map_bio_done(bio *b) { bio_put(b); }

void kern_copy_bio_done(bio *b)
{
    bio_free_pages(b);
    bio_put(b);
}

void kern_copy_bio_read_done(bio *b)
{
    char *p = static_cast<char *>(b->private_data);
    for (unsigned i = 0; i < b->vcnt; i++) {
        memcpy(p, static_cast<char *>(page_address(b->vecs[i].page)) + b->vecs[i].offset, b->vecs[i].len);
        p += b->vecs[i].len;
    }
    kern_copy_bio_done(b);
}

bio *map_kern(request_queue *q, void *data, unsigned len, gfp_t gfp)
{
    const unsigned long addr = (unsigned long)data;
    const unsigned long start = addr >> PAGE_SHIFT, end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    const bool vm = is_vmalloc_addr(data);
    bio *b = bio_kmalloc(gfp, (unsigned)(end - start));
    if (!b)
        return nullptr;
    if (vm)
        b->private_data = data;
    unsigned offset = (unsigned)(addr & (PAGE_SIZE - 1));
    char *p = static_cast<char *>(data);
    while (len) {
        const unsigned n = min<unsigned>(len, PAGE_SIZE - offset);
        page *pg = vm ? vmalloc_to_page(p) : virt_to_page(p);
        if (bio_add_pc_page(q, b, pg, n, offset) < (int)n) {
            bio_put(b);
            return ERR_PTR<bio>(-EINVAL);
        }
        p += n;
        len -= n;
        offset = 0;
    }
    b->end_io = kern_map_bio_done;
    return b;
}

bio *copy_kern(request_queue *q, void *data, unsigned len, gfp_t gfp, bool reading)
{
    const unsigned long addr = (unsigned long)data;
    const unsigned long start = addr >> PAGE_SHIFT, end = (addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (end < start)
        return ERR_PTR<bio>(-EINVAL);
    bio *b = bio_kmalloc(gfp, (unsigned)(end - start));
    if (!b)
        return ERR_PTR<bio>(-ENOMEM);
    const char *p = static_cast<const char *>(data);
    while (len) {
        const unsigned n = min<unsigned>(len, PAGE_SIZE);
        page *pg = alloc_page(q->copy_page_gfp | gfp | __GFP_ZERO);
        if (!pg) {
            bio_free_pages(b);
            bio_put(b);
            return ERR_PTR<bio>(-ENOMEM);
        }
        if (!reading)
            memcpy(page_address(pg), p, n);
        if (bio_add_pc_page(q, b, pg, n, 0) < (int)n) {
            __free_page(pg);
            break;
        }
        len -= n;
        p += n;
    }
    if (reading) {
        b->end_io = kern_copy_bio_read_done;
        b->private_data = data;
    } else {
        b->end_io = kern_copy_bio_done;
    }
    return b;
}

void exec_request_done(request *rq, blk_status_code)
{
    auto *waiting = static_cast<completion_event *>(rq->end_io_data);
    rq->end_io_data = nullptr;
    complete(waiting);
}

} // namespace

bool blk_map_must_copy(unsigned long align, unsigned long gap_align, unsigned dma_mask, unsigned long virt_boundary)
{
    if (align & dma_mask)
        return true;
    return virt_boundary && (gap_align & virt_boundary);
}

bool blk_map_kern_must_copy(unsigned long addr, unsigned len, unsigned dma_mask, unsigned long stack_base)
{
    if ((addr | len) & dma_mask)
        return true;
    return stack_base && addr >= stack_base && addr < stack_base + THREAD_SIZE_BYTES;
}

int blk_rq_append_bio(request *rq, bio **bp)
{
    bio *b = *bp;
    const unsigned nr_segs = count_bio_segments(b);
    if (!rq->bio) {
        rq->phys_segments = (u16)nr_segs;
        rq->data_len = b->iter.size;
        rq->bio = rq->biotail = b;
        b->next = nullptr;
        rq->ioprio = b->ioprio;
        if (b->disk)
            rq->disk = b->disk;
        return 0;
    }
    if (!bio_back_merge(rq, b, nr_segs))
        return -EINVAL;
    return 0;
}

int blk_rq_map_user_iov(request_queue *q, request *rq, rq_page_reserve *res, const iov_iter *iter, gfp_t gfp)
{
    if (!iter_is_iovec(iter))
        return -EINVAL;
    const bool copy = res || blk_map_must_copy(iov_iter_alignment(iter),
                                               q->limits.virt_boundary_mask ? iov_iter_gap_alignment(iter) : 0,
                                               queue_dma_mask(q), q->limits.virt_boundary_mask);
    iov_iter i = *iter;
    bio *first = nullptr;
    do {
        const int ret = copy ? copy_step(rq, res, &i, gfp) : map_step(rq, &i, gfp);
        if (ret) {
            if (first)
                (void)blk_rq_unmap_user(first);
            rq->bio = rq->biotail = nullptr;
            rq->data_len = 0;
            return ret;
        }
        if (!first)
            first = rq->bio;
    } while (iov_iter_count(&i));
    return 0;
}

int blk_rq_map_user(request_queue *q, request *rq, rq_page_reserve *res, void __user *ubuf, unsigned long len,
                    gfp_t gfp)
{
    iovec iov;
    iov_iter i;
    int ret = import_single_range(op_is_write(rq->op_flags) ? ITER_SOURCE : ITER_DEST, ubuf, len, &iov, &i);
    if (ret)
        return ret;
    return blk_rq_map_user_iov(q, rq, res, &i, gfp);
}

int blk_rq_unmap_user(bio *b)
{
    int ret = 0;
    while (b) {
        int err = 0;
        if (b->private_data) {
            auto *rec = static_cast<copy_map_record *>(b->private_data);
            if (!rec->null_mapped) {
                if (!get_current()->mm) {
                    err = -EINTR;
                } else if (!op_is_write(b->opf)) {
                    err = copy_back(b, &rec->iter);
                }
            }
            if (rec->own_pages)
                bio_free_pages(b);
            kfree(rec);
            bio_put(b);
        } else {
            bio_release_pages(b, !op_is_write(b->opf));
            bio_put(b);
            bio_put(b);
        }
        bio *next = b->next;
        bio_put(b);
        if (err && !ret)
            ret = err;
        b = next;
    }
    return ret;
}

int blk_rq_map_kern(request_queue *q, request *rq, void *kbuf, unsigned len, gfp_t gfp)
{
    if (len > (q->limits.max_hw_sectors << 9) || !len || !kbuf)
        return -EINVAL;
    const bool reading = !op_is_write(rq->op_flags);
    const bool copy = blk_map_kern_must_copy((unsigned long)kbuf, len, queue_dma_mask(q),
                                             (unsigned long)get_current()->stack);
    bio *b = copy ? copy_kern(q, kbuf, len, gfp, reading) : map_kern(q, kbuf, len, gfp);
    if (!b)
        return -ENOMEM;
    if (IS_ERR(b))
        return (int)PTR_ERR(b);
    b->opf = rq->op_flags & 0xff;
    int ret = blk_rq_append_bio(rq, &b);
    if (ret) {
        if (copy)
            bio_free_pages(b);
        bio_put(b);
    }
    return ret;
}

void blk_execute_rq_nowait(request_queue *, gendisk *disk, request *rq, bool at_head, rq_end_io_fn done)
{
    WARN_ON(irqs_disabled());
    WARN_ON(!blk_rq_is_passthrough(rq));
    rq->disk = disk;
    rq->end_io = done;
    request_acct_start(rq);
    sched_insert(rq, at_head, true, false);
}

void blk_execute_rq(request_queue *q, gendisk *disk, request *rq, bool at_head)
{
    completion_event wait;
    init_completion(&wait);
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, disk, rq, at_head, exec_request_done);
    wait_for_completion_io(&wait);
}
