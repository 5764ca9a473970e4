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

namespace {

// A tmpfs file and a zeroed ring and request to prepare against it.
struct prep_fixture {
    file *f;
    io_uring_ring_context *ctx;
    io_kiocb *req;
    explicit prep_fixture(const char *name)
        : f(shmem_file_setup(name, 8192, 0)),
          ctx(static_cast<io_uring_ring_context *>(kzalloc(sizeof(io_uring_ring_context), GFP_KERNEL))),
          req(static_cast<io_kiocb *>(kzalloc(sizeof(io_kiocb), GFP_KERNEL)))
    {
    }
    ~prep_fixture()
    {
        kfree(req);
        kfree(ctx);
        if (!IS_ERR(f))
            fput(f);
    }
    bool ready() const { return !IS_ERR(f) && ctx && req; }
};

} // namespace

KTEST(io_uring_prep, read_flags_reach_the_control_block_or_refuse_it)
{
    prep_fixture fx("ktest-uring-prep");
    KT_EXPECT(fx.ready());
    if (!fx.ready())
        return;
    file *f = fx.f;
    io_uring_ring_context *ctx = fx.ctx;
    io_kiocb *req = fx.req;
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
}

// The whole preparation of a read, a write and a NOP: the SQE's field
// rules come before the opcode's own work, on a plain ring and on a
// busy-poll one (whose reads want direct I/O, which a tmpfs file lacks).
KTEST(io_uring_prep, field_rules_come_before_the_opcode_preparation)
{
    prep_fixture fx("ktest-uring-prep2");
    KT_EXPECT(fx.ready());
    if (!fx.ready())
        return;
    file *f = fx.f;
    io_uring_ring_context *ctx = fx.ctx;
    io_kiocb *req = fx.req;
    const struct {
        u8 op;
        u32 flags;
        bool iopoll;
        int result;
    } cases[] = {
        {IORING_OP_READ, 0, false, 0},
        {IORING_OP_WRITE, rw_sync, false, 0},
        // High priority only on a busy-poll ring; there the read then
        // wants direct I/O.
        {IORING_OP_READ, rw_high_priority, false, -EINVAL},
        {IORING_OP_WRITE, rw_high_priority, false, -EINVAL},
        {IORING_OP_READ, rw_high_priority, true, -EOPNOTSUPP},
        // A flag past the known ones, before the file's own test would
        // refuse a request not to wait.
        {IORING_OP_READ, rw_supported + 1, false, -EOPNOTSUPP},
        {IORING_OP_WRITE, rw_supported + 1, true, -EOPNOTSUPP},
        // A NOP takes no flags at all, and no file.
        {IORING_OP_NOP, 0, false, 0},
        {IORING_OP_NOP, rw_sync, false, -EINVAL},
    };
    for (const auto &c : cases) {
        memset(req, 0, sizeof(*req));
        ctx->flags = c.iopoll ? IORING_SETUP_IOPOLL : 0;
        req->f = c.op == IORING_OP_NOP ? nullptr : f;
        req->opcode = c.op;
        req->ctx = ctx;
        io_uring_sqe sqe = {};
        sqe.opcode = c.op;
        sqe.addr = c.op == IORING_OP_NOP ? 0 : 0x10000000;
        sqe.len = c.op == IORING_OP_NOP ? 0 : 512;
        sqe.op_flags = c.flags;
        KT_EXPECT_EQ(io_req_prep(req, &sqe), c.result);
        if (!c.result && c.op != IORING_OP_NOP)
            KT_EXPECT_EQ(req->rw.len, 512u);
    }
}
