// Pass-through requests: attaching a user or kernel buffer to a request as
// bios (mapped in place, or copied through pages of our own), detaching it
// after completion, and executing the request.
#pragma once
#include <morvu/blk-mq.h>
#include <morvu/gfp.h>

struct iov_iter;
struct page;

// Pages a caller keeps for its own copies; none passes one today.
struct rq_page_reserve {
    page **pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped;
    int from_user;
};

[[nodiscard]] int blk_rq_map_user_iov(request_queue *q, request *rq, rq_page_reserve *res, const iov_iter *iter,
                                      gfp_t gfp);
[[nodiscard]] int blk_rq_map_user(request_queue *q, request *rq, rq_page_reserve *res, void __user *ubuf,
                                  unsigned long len, gfp_t gfp);
[[nodiscard]] int blk_rq_map_kern(request_queue *q, request *rq, void *kbuf, unsigned len, gfp_t gfp);
[[nodiscard]] int blk_rq_append_bio(request *rq, bio **bp);
// Releases every bio of the chain; the first error met, or 0.
int blk_rq_unmap_user(bio *first);
void blk_execute_rq_nowait(request_queue *q, gendisk *disk, request *rq, bool at_head, rq_end_io_fn done);
void blk_execute_rq(request_queue *q, gendisk *disk, request *rq, bool at_head);

// Whether a user buffer must go through copies: the OR of the vectors'
// addresses and lengths against the queue's alignment and padding masks,
// then the gaps between vectors against its virtual boundary.
bool blk_map_must_copy(unsigned long align, unsigned long gap_align, unsigned dma_mask, unsigned long virt_boundary);
// Whether a kernel buffer must be copied rather than mapped in place.
bool blk_map_kern_must_copy(unsigned long addr, unsigned len, unsigned dma_mask, unsigned long stack_base);
