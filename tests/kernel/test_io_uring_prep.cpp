// A read request's preparation on the running machine: the SQE's per-call
// flags reach the request's control block, or refuse it, as they do for
// the plain read calls.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/file_table.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/shmem_fs.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include "../../io_uring/io_uring_internal.h"

KTEST(io_uring_prep, read_flags_reach_the_control_block_or_refuse_it)
{
    file *f = shmem_file_setup("ktest-uring-prep", 8192, 0);
    KT_EXPECT(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    auto *ctx = static_cast<io_uring_ring_context *>(kzalloc(sizeof(io_uring_ring_context), GFP_KERNEL));
    auto *req = static_cast<io_kiocb *>(kzalloc(sizeof(io_kiocb), GFP_KERNEL));
    KT_EXPECT(ctx && req);
    const u32 modebits = f->f_modebits;
    const struct {
        u32 flags;
        bool file_nowait; // the file can honour a request not to wait
        int result;
        u32 ki_flags;     // of the block once prepared
        bool req_nowait;  // the request is marked not to wait
    } cases[] = {
        {0, false, 0, 0, false},
        {rw_sync, false, 0, iocb_sync | iocb_data_sync, false},
        {rw_append | rw_data_sync, false, 0, iocb_append | iocb_data_sync, false},
        // High priority is for busy-poll rings only.
        {rw_high_priority, false, 0, 0, false},
        {rw_nowait, true, 0, iocb_nowait | iocb_no_io, true},
        {rw_nowait, false, -EOPNOTSUPP, 0, false},
        {rw_supported + 1, false, -EOPNOTSUPP, 0, false},
    };
    for (const auto &c : cases) {
        if (!ctx || !req)
            break;
        memset(req, 0, sizeof(*req));
        req->f = f;
        req->opcode = IORING_OP_READ;
        req->ctx = ctx;
        f->f_modebits = c.file_nowait ? modebits | fm_nowait : modebits & ~fm_nowait;
        io_uring_sqe sqe = {};
        sqe.opcode = IORING_OP_READ;
        sqe.off = 4096;
        sqe.addr = 0x10000000;
        sqe.len = 512;
        sqe.op_flags = c.flags;
        KT_EXPECT_EQ(io_rw_prep(req, &sqe), c.result);
        if (c.result)
            continue;
        KT_EXPECT_EQ(req->rw.kio.ki_flags, c.ki_flags);
        KT_EXPECT_EQ((req->flags & REQ_F_NOWAIT) != 0, c.req_nowait);
        KT_EXPECT_EQ(req->rw.kio.ki_pos, (loff_t)4096);
        KT_EXPECT_EQ(req->rw.len, 512u);
    }
    f->f_modebits = modebits;
    kfree(req);
    kfree(ctx);
    fput(f);
}
