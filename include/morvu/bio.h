// Bios: allocation from bio sets, reference counts and chains, adding
// pages, positioning, cloning and splitting, data copies and completion.
// bio_endio and end-io callbacks run in any context and must not sleep.
#pragma once
#include <morvu/blk_types.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>

struct request_queue;
struct iov_iter;

inline bool bio_flagged(const bio *b, unsigned bit) { return b->flags & (1u << bit); }
inline void bio_set_flag(bio *b, unsigned bit) { b->flags = (u16)(b->flags | (1u << bit)); }
inline void bio_clear_flag(bio *b, unsigned bit) { b->flags = (u16)(b->flags & ~(1u << bit)); }
inline unsigned bio_op(const bio *b) { return op_code(b->opf); }
inline void bio_set_op_attrs(bio *b, u32 op, u32 flags) { b->opf = op | flags; }
inline unsigned bio_sectors(const bio *b) { return b->iter.size >> 9; }
inline u64 bio_end_sector(const bio *b) { return b->iter.sector + bio_sectors(b); }

// Discard, secure erase and write-zeroes move no data.
inline bool bio_op_is_dataless(u32 opf)
{
    u32 op = op_code(opf);
    return op == req_op_discard || op == req_op_secure_erase || op == req_op_write_zeroes;
}
inline bool bio_carries_data(const bio *b) { return b->iter.size && !bio_op_is_dataless(b->opf); }
// Advancing these only shortens the size: their vectors are not walked.
inline bool bio_no_advance_iter(const bio *b)
{
    return bio_op_is_dataless(b->opf) || bio_op(b) == req_op_write_same;
}

// The multi-page segment at an iterator position.
inline bio_vector bio_iter_mvec(const bio_vector *v, const bio_iter &it)
{
    const bio_vector &c = v[it.idx];
    return {c.page, min(c.len - it.done, it.size), c.offset + it.done};
}
// The same, cut at the end of its first page.
inline bio_vector bio_iter_page_vec(const bio_vector *v, const bio_iter &it)
{
    bio_vector mv = bio_iter_mvec(v, it);
    page *pg = mv.page + (mv.offset >> 12);
    u32 off = mv.offset & 4095;
    return {pg, min(mv.len, 4096 - off), off};
}

// Moves an iterator over n bytes of its vectors; false (with a warning)
// when that would pass its end, leaving it empty.
bool bio_iter_step(const bio_vector *v, bio_iter *it, u32 n);
inline void bio_iter_step_in_vecs(const bio_vector *v, bio_iter *it, u32 n)
{
    it->size -= n;
    n += it->done;
    while (n && n >= v[it->idx].len) {
        n -= v[it->idx].len;
        it->idx++;
    }
    it->done = n;
}

#define bio_for_each_segment(bv, b, it)                                                       \
    for ((it) = (b)->iter; (it).size && (((bv) = bio_iter_page_vec((b)->vecs, (it))), true); \
         bio_iter_step_in_vecs((b)->vecs, &(it), (bv).len))
#define bio_for_each_mvec(bv, b, it)                                                     \
    for ((it) = (b)->iter; (it).size && (((bv) = bio_iter_mvec((b)->vecs, (it))), true); \
         bio_iter_step_in_vecs((b)->vecs, &(it), (bv).len))
#define bio_iter_for_each_segment(bv, b, it, start)                                           \
    for ((it) = (start); (it).size && (((bv) = bio_iter_page_vec((b)->vecs, (it))), true); \
         bio_iter_step_in_vecs((b)->vecs, &(it), (bv).len))

// Every vector the bio was built with, one page at a time, for completion
// callbacks: the bio's own iterator is consumed by then, and a vector may
// run over several neighbouring pages that adding them merged.
template <typename F> void bio_for_each_built_page(const bio *b, F &&fn)
{
    for (unsigned i = 0; i < b->vcnt; i++) {
        const bio_vector &mv = b->vecs[i];
        for (u32 done = 0; done < mv.len;) {
            const u32 at = mv.offset + done;
            const u32 off = at & (u32)(PAGE_SIZE - 1);
            const u32 len = min(mv.len - done, (u32)PAGE_SIZE - off);
            fn(bio_vector{mv.page + (at >> PAGE_SHIFT), len, off});
            done += len;
        }
    }
}

// The first and last multi-page segments under the bio's iterator.
inline bio_vector bio_first_mvec(const bio *b) { return bio_iter_mvec(b->vecs, b->iter); }
bio_vector bio_last_mvec(const bio *b);

// A bio's list of bios through next. The head alone tells an empty list:
// these steps read the tail only of a list that has bios, so that an
// empty list may be made by its head alone (bio_fifo_init_head).
inline void bio_fifo_init(bio_fifo *l) { l->head = l->tail = nullptr; }
inline void bio_fifo_init_head(bio_fifo *l) { l->head = nullptr; }
inline bool bio_fifo_empty(const bio_fifo *l) { return !l->head; }
inline void bio_fifo_add(bio_fifo *l, bio *b)
{
    b->next = nullptr;
    if (l->head)
        l->tail->next = b;
    else
        l->head = b;
    l->tail = b;
}
inline void bio_fifo_add_head(bio_fifo *l, bio *b)
{
    if (!l->head)
        l->tail = b;
    b->next = l->head;
    l->head = b;
}
inline bio *bio_fifo_pop(bio_fifo *l)
{
    bio *b = l->head;
    if (b) {
        l->head = b->next;
        if (!l->head)
            l->tail = nullptr;
        b->next = nullptr;
    }
    return b;
}
inline void bio_fifo_merge(bio_fifo *l, bio_fifo *l2)
{
    if (!l2->head)
        return;
    if (l->head)
        l->tail->next = l2->head;
    else
        l->head = l2->head;
    l->tail = l2->tail;
}

extern bio_set fs_bio_set;

// Allocation and lifetime.
bio *bio_alloc_bioset(gfp_t gfp, unsigned nr_vecs, bio_set *bs);
inline bio *bio_alloc(gfp_t gfp, unsigned nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, &fs_bio_set); }
inline bio *bio_kmalloc(gfp_t gfp, unsigned nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, nullptr); }
void bio_init(bio *b, bio_vector *table, unsigned short max_vecs);
void bio_uninit(bio *b);
void bio_reset(bio *b);
void bio_put(bio *b);
void bio_hold(bio *b);
void bio_free_pages(bio *b);
[[nodiscard]] int bioset_init(bio_set *bs, unsigned pool_size, unsigned front_pad, int flags);
[[nodiscard]] int bioset_init_from_src(bio_set *bs, bio_set *src);
void bioset_exit(bio_set *bs);
// Vector arrays by size class (stored class = class + 1, 0 for none).
bio_vector *bio_vec_array_alloc(gfp_t gfp, unsigned nr, unsigned *stored_class, mempool *pool);
void bio_vec_array_free(mempool *pool, bio_vector *v, unsigned stored_class);
// The smallest class of at least n vectors, or -1.
int bio_vec_class(unsigned n);
unsigned bio_vec_class_size(unsigned cls);
const char *bio_vec_class_name(unsigned cls);

// Building.
void bio_set_device(bio *b, block_device *bdev);
[[nodiscard]] int bio_add_page(bio *b, page *pg, unsigned len, unsigned off);
bool __bio_try_merge_page(bio *b, page *pg, unsigned len, unsigned off, bool *same_page);
void __bio_add_page(bio *b, page *pg, unsigned len, unsigned off);
[[nodiscard]] int bio_add_pc_page(request_queue *q, bio *b, page *pg, unsigned len, unsigned off);
[[nodiscard]] int bio_add_page_limited(request_queue *q, bio *b, page *pg, unsigned len, unsigned off,
                                       unsigned max_sectors, bool *same_page);
[[nodiscard]] int bio_iov_iter_get_pages(bio *b, iov_iter *iter);
void bio_chain(bio *b, bio *parent);
inline bool bio_full(const bio *b, unsigned len)
{
    return b->vcnt >= b->max_vecs || b->iter.size > 0xffffffffu - len;
}

// Positioning.
void bio_advance_iter(const bio *b, bio_iter *it, unsigned bytes);
// The usual step, over vectors and within what is left, takes no call.
inline void bio_advance(bio *b, unsigned bytes)
{
    if (likely(bytes <= b->iter.size && !bio_no_advance_iter(b))) {
        b->iter.sector += bytes >> 9;
        bio_iter_step_in_vecs(b->vecs, &b->iter, bytes);
        return;
    }
    bio_advance_iter(b, &b->iter, bytes);
}
void bio_trim(bio *b, u64 offset, u64 size);
bio *bio_split(bio *b, int sectors, gfp_t gfp, bio_set *bs);
bio *bio_clone_fast(bio *b, gfp_t gfp, bio_set *bs);
void __bio_clone_fast(bio *nb, bio *src);
void bio_clamp_to_device_end(bio *b);
void bio_shrink_to(bio *b, unsigned new_size);

// Data.
void zero_fill_bio_iter(bio *b, bio_iter it);
inline void zero_fill_bio(bio *b) { zero_fill_bio_iter(b, b->iter); }
void bio_copy_data_iter(bio *dst, bio_iter *dst_iter, bio *src, bio_iter *src_iter);
void bio_copy_data(bio *dst, bio *src);
void bio_list_copy_data(bio *dst, bio *src);

// Completion.
void bio_endio(bio *b);
inline void bio_io_error(bio *b)
{
    b->status = blk_sts_ioerr;
    bio_endio(b);
}
[[nodiscard]] int submit_bio_wait(bio *b);
const char *bio_devname(bio *b, char *buf);
void bio_release_pages(bio *b, bool mark_dirty);
void bio_mark_pages_dirty(bio *b);
void bio_recheck_pages_dirty(bio *b);

// Issue stamp: bit 63 kept, bits 51-62 the size in sectors, 0-50 the time.
constexpr u64 bio_stamp_reserved = 1ull << 63;
constexpr unsigned bio_stamp_size_shift = 51;
constexpr u64 bio_stamp_time_mask = (1ull << bio_stamp_size_shift) - 1;
void bio_issue_stamp_set(bio *b);
inline void bio_issue_stamp_set_at(bio *b, u64 now)
{
    u64 size = bio_sectors(b) & 0xfff;
    b->issue_stamp = (b->issue_stamp & bio_stamp_reserved) | (size << bio_stamp_size_shift) |
                     (now & bio_stamp_time_mask);
}

// Submission (the block core).
blk_qc submit_bio(bio *b);
blk_qc submit_bio_noacct(bio *b);
