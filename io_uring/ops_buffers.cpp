// Provided buffers: groups of user buffers that reads and receives pick
// from at issue, and the opcodes that add and remove them.
#include "io_uring_internal.h"
#include <morvu/errno.h>
#include <morvu/mutex.h>
#include <morvu/slab.h>
#include <uapi/errno.h>

namespace {

// Keeps the ring's provided buffers as groups on ctx->buffer_groups, each listing its free buffers
// in the order they were added. io_buffers_issue adds or removes buffers by group ID with the
// values io_buffers_prep took from the SQE. io_buffer_select moves the first buffer from its group
// to req->kbuf, and io_put_kbuf frees it while building the CQE flags. A group whose last buffer
// is picked or removed is dropped, so its ID is then no longer found.
io_buffer_group *find_group(io_uring_ring_context *ctx, u16 bgid)
{
    list_head *p;
    list_for_each(p, &ctx->buffer_groups) {
        auto *g = container_of(p, io_buffer_group, link);
        if (g->bgid == bgid)
            return g;
    }
    return nullptr;
}

unsigned remove_buffers(io_buffer_group *g, unsigned nbufs)
{
    unsigned n = 0;
    while (n < nbufs && !list_empty(&g->bufs)) {
        auto *b = container_of(g->bufs.next, io_buffer, list);
        list_del(&b->list);
        kfree(b);
        n++;
    }
    return n;
}

void drop_group(io_buffer_group *g)
{
    // The largest count empties the list; the buffers must go before the group that holds their
    // list head.
    remove_buffers(g, ~0u);
    list_del(&g->link);
    kfree(g);
}

} // namespace

int io_buffers_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    // The buffer count travels in the fd field and, when adding, the first buffer ID in off.
    req->pbuf.nbufs = (u32)READ_ONCE(sqe->fd);
    req->pbuf.bgid = READ_ONCE(sqe->buf_index);
    if (req->opcode == IORING_OP_PROVIDE_BUFFERS) {
        req->pbuf.addr = (u32)READ_ONCE(sqe->addr);
        req->pbuf.len = READ_ONCE(sqe->len);
        req->pbuf.bid = (u16)READ_ONCE(sqe->off);
    }
    return 0;
}

// Runs under uring_lock: the submitter's or task work's, or a worker's own
// (a request sent to a worker with IOSQE_ASYNC).
int io_buffers_issue(io_kiocb *req, unsigned issue_flags)
{
    io_uring_ring_context *ctx = req->ctx;
    io_ring_lock_in_worker lock(ctx);
    io_buffer_group *g = find_group(ctx, req->pbuf.bgid);
    int ret;
    if (req->opcode == IORING_OP_REMOVE_BUFFERS) {
        ret = g ? (int)remove_buffers(g, req->pbuf.nbufs) : -ENOENT;
        if (g && list_empty(&g->bufs))
            drop_group(g);
    } else {
        bool fresh = false;
        if (!g) {
            g = static_cast<io_buffer_group *>(kzalloc(sizeof(io_buffer_group), GFP_KERNEL));
            if (g) {
                INIT_LIST_HEAD(&g->bufs);
                g->bgid = req->pbuf.bgid;
                list_add_tail(&g->link, &ctx->buffer_groups);
                fresh = true;
            }
        }
        unsigned added = 0;
        // With addr 0x1000, len 0x100, bid 7 and nbufs 3 this adds 0x1000 as ID 7, 0x1100 as 8 and
        // 0x1200 as 9. Without a group the loop does not start and added stays 0.
        for (u32 addr = req->pbuf.addr; g && added < req->pbuf.nbufs; added++, addr += req->pbuf.len) {
            auto *b = static_cast<io_buffer *>(kmalloc(sizeof(io_buffer), GFP_KERNEL));
            if (!b)
                break;
            b->addr = addr;
            b->len = req->pbuf.len < 0x7ffff000u ? req->pbuf.len : 0x7ffff000u;
            b->bid = (u16)(req->pbuf.bid + added);
            list_add_tail(&b->list, &g->bufs);
        }
        if (fresh && !added)
            drop_group(g);
        // A failed allocation part way keeps what was added: if the fourth of ten fails, 3 is
        // posted.
        ret = added ? (int)added : -ENOMEM;
    }
    if (ret < 0)
        io_req_set_fail(req);
    if (issue_flags & IO_URING_F_COMPLETE_DEFER)
        io_req_complete_inline(req, ret, 0);
    else
        io_req_complete_post(req, ret, 0);
    return 0;
}

// Takes the group's first buffer for the request, limited to *len.
io_buffer *io_buffer_select(io_kiocb *req, u16 bgid, u32 *len)
{
    io_buffer_group *g = find_group(req->ctx, bgid);
    if (!g || list_empty(&g->bufs))
        return nullptr;
    auto *b = container_of(g->bufs.next, io_buffer, list);
    // Unlink before drop_group, which frees whatever is still on the list.
    list_del(&b->list);
    if (list_empty(&g->bufs))
        drop_group(g);
    if (*len > b->len)
        *len = b->len;
    req->kbuf = b;
    req->flags |= REQ_F_BUFFER_SELECTED;
    return b;
}

// The CQE flags telling which buffer was used; the buffer is consumed.
u32 io_put_kbuf(io_kiocb *req)
{
    if (!req->kbuf)
        return 0;
    // Read the ID before the buffer is freed; the flag bit tells ID 0 from no buffer.
    const u32 cflags = ((u32)req->kbuf->bid << IORING_CQE_BUFFER_SHIFT) | IORING_CQE_F_BUFFER;
    kfree(req->kbuf);
    req->kbuf = nullptr;
    req->flags &= ~REQ_F_BUFFER_SELECTED;
    return cflags;
}

void io_destroy_buffers(io_uring_ring_context *ctx)
{
    // drop_group unlinks the group, so the loop ends; buffers already picked are off these lists
    // and stay with their requests.
    while (!list_empty(&ctx->buffer_groups))
        drop_group(container_of(ctx->buffer_groups.next, io_buffer_group, link));
}
