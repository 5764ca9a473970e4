// The task references of io_uring requests: a batch takes them from the
// task's cache and gives back what it did not use, the cache is counted in
// flight and in the task's usage, and a ring's release or an exec's
// cancellation returns it, so the usage comes back to where it started.
#include <morvu/ktest.h>
#include <morvu/err.h>
#include <morvu/errno.h>
#include <morvu/fdtable.h>
#include <morvu/file_table.h>
#include <morvu/fs.h>
#include <morvu/sched.h>
#include <morvu/string.h>
#include <morvu/pid.h>
#include <morvu/pid_wait.h>
#include <morvu/signal.h>
#include <morvu/timer.h>
#include "../../io_uring/io_uring_internal.h"
#include "ktest_assert.h"
#include "ktest_mmu.h"
#include "ktest_threads.h"

namespace {

constexpr u32 ENTRIES = 8;

// A ring of the current task, opened through the system call with its
// parameters in the test's user page.
struct ring_fixture {
    ktest_user_page u;
    long fd;
    file *f = nullptr;
    io_uring_ring_context *ctx = nullptr;
    ring_fixture() : fd(io_uring_setup_syscall(ENTRIES, reinterpret_cast<io_uring_params __user *>(u.user(0))))
    {
        if (fd >= 0) {
            f = fget((unsigned)fd);
            ctx = f ? ring_of(f) : nullptr;
        }
    }
    // The ring's release, here and now: the descriptor goes, then the
    // last file reference in this task.
    void release()
    {
        if (!f)
            return;
        (void)close_fd((unsigned)fd);
        __fput_sync(f);
        f = nullptr;
    }
    ~ring_fixture() { release(); }
    void queue(u32 idx, u8 op, u64 user_data)
    {
        io_uring_sqe *s = &ctx->sq_sqes[idx];
        memset(s, 0, sizeof(*s));
        s->opcode = op;
        s->user_data = user_data;
    }
    // A timeout of ten seconds, far past any case, its time in the page.
    void queue_timeout(u32 idx, u64 user_data)
    {
        auto *ts = reinterpret_cast<s64 *>(u.kernel(256));
        ts[0] = 10;
        ts[1] = 0;
        queue(idx, IORING_OP_TIMEOUT, user_data);
        ctx->sq_sqes[idx].addr = (u64)(unsigned long)u.user(256);
        ctx->sq_sqes[idx].len = 1;
    }
    // Publishes these SQ indices and enters with to_submit.
    long submit(const u32 *idx, u32 n, u32 to_submit)
    {
        u32 tail = io_rb_read(ctx->rings, IORING_RB_SQ_TAIL);
        for (u32 i = 0; i < n; i++, tail++)
            ctx->sq_array[tail & (ENTRIES - 1)] = idx[i];
        io_rb_write(ctx->rings, IORING_RB_SQ_TAIL, tail);
        return io_uring_enter_syscall((unsigned)fd, to_submit, 0, 0, nullptr, 0);
    }
};

struct ref_state {
    int cached;
    s64 inflight;
    int usage;
};

ref_state refs_now()
{
    task_struct *t = get_current();
    io_uring_task *tctx = t->io_uring;
    return {tctx ? tctx->cached_refs : 0, tctx ? io_tctx_inflight(tctx) : 0, atomic_read(&t->usage)};
}

} // namespace

KTEST(io_uring_refs, a_batch_returns_what_it_did_not_use_and_the_release_returns_the_cache)
{
    ring_fixture r;
    KT_ASSERT(r.ctx);
    // The context and its worker pool first: the pool keeps a reference
    // of its own.
    KT_ASSERT_EQ(io_uring_add_tctx(r.ctx), 0);
    io_uring_drop_tctx_refs(get_current());
    const ref_state s0 = refs_now();
    KT_ASSERT_EQ(s0.cached, 0);
    KT_ASSERT_EQ(s0.inflight, (s64)0);
    r.queue(0, IORING_OP_NOP, 1);
    r.queue(1, IORING_OP_NOP, 2);
    r.queue(2, IORING_OP_NOP, 3);
    // Three ready, eight asked for: three taken, each NOP's back in the
    // cache. From an empty cache the refill is 1024 plus the shortfall.
    const u32 three[] = {0, 1, 2};
    KT_ASSERT_EQ(r.submit(three, 3, ENTRIES), 3L);
    const ref_state s1 = refs_now();
    const int fill = IO_TCTX_REFS_CACHE_NR + 3;
    KT_EXPECT_EQ(s1.cached, fill);
    KT_EXPECT_EQ(s1.inflight, (s64)fill);
    KT_EXPECT_EQ(s1.usage, s0.usage + fill);
    // A dropped index ends the batch after two of three: the dropped one
    // and the one never reached come back as well.
    const u32 dropping[] = {0, ENTRIES, 1};
    KT_ASSERT_EQ(r.submit(dropping, 3, 3), 2L);
    const ref_state s2 = refs_now();
    KT_EXPECT_EQ(s2.cached, s1.cached);
    KT_EXPECT_EQ(s2.inflight, s1.inflight);
    KT_EXPECT_EQ(s2.usage, s1.usage);
    // The SQ still holds index 1; take it so the release finds it gone.
    KT_ASSERT_EQ(r.submit(three, 0, 1), 1L);
    r.release();
    const ref_state s3 = refs_now();
    KT_EXPECT_EQ(s3.cached, 0);
    KT_EXPECT_EQ(s3.inflight, (s64)0);
    KT_EXPECT_EQ(s3.usage, s0.usage);
}

// An exec with a timeout in flight: the cancellation ends it, takes the
// cache back and stops once nothing is in flight, and the context goes.
KTEST(io_uring_refs, an_exec_cancels_what_is_in_flight_and_the_usage_comes_back)
{
    task_struct *t = get_current();
    // A context left by an earlier case goes as at an exec with nothing
    // in flight.
    io_uring_cancel_on_exit(true);
    KT_ASSERT(!t->io_uring);
    const int base = atomic_read(&t->usage);
    {
        ring_fixture r;
        KT_ASSERT(r.ctx);
        KT_ASSERT_EQ(io_uring_add_tctx(r.ctx), 0);
        const int attached = atomic_read(&t->usage);
        r.queue_timeout(0, 7);
        const u32 one[] = {0};
        KT_ASSERT_EQ(r.submit(one, 1, 1), 1L);
        io_uring_drop_tctx_refs(t);
        KT_EXPECT_EQ(io_tctx_inflight(t->io_uring), (s64)1);
        KT_EXPECT_EQ(atomic_read(&t->usage), attached + 1);
        io_uring_cancel_on_exit(true);
        KT_EXPECT(!t->io_uring);
        KT_EXPECT_EQ(atomic_read(&t->usage), base);
        // The timeout ended with -ECANCELED.
        const u32 cq_tail = io_rb_read(r.ctx->rings, IORING_RB_CQ_TAIL);
        KT_ASSERT_EQ(cq_tail, 1u);
        const auto *cqe = reinterpret_cast<const io_uring_cqe *>(r.ctx->rings + IORING_RB_CQES);
        KT_EXPECT_EQ(cqe[0].user_data, 7ull);
        KT_EXPECT_EQ(cqe[0].res, -ECANCELED);
    }
    // The release ran in a task with no context left.
    KT_EXPECT(!t->io_uring);
    KT_EXPECT_EQ(atomic_read(&t->usage), base);
}

namespace {

struct exit_case {
    task_struct *task; // referenced by the child for the test
    int setup_err;
    s64 inflight; // after its batch, cache returned
};

// Leaves a timeout in flight on a ring that only its own descriptor table
// holds, with a cache full from the batch.
void leave_a_request_in_flight(exit_case *c)
{
    task_struct *t = get_current();
    ring_fixture r;
    if (!r.ctx) {
        c->setup_err = 1;
        return;
    }
    r.queue_timeout(0, 7);
    r.queue(1, IORING_OP_NOP, 8);
    const u32 two[] = {0, 1};
    if (r.submit(two, 2, 2) != 2)
        c->setup_err = 2;
    c->inflight = io_tctx_inflight(t->io_uring) - t->io_uring->cached_refs;
    // The descriptor stays open: the exit closes it.
    fput(r.f);
    r.f = nullptr;
}

int exit_with_a_request_in_flight(void *arg)
{
    auto *c = static_cast<exit_case *>(arg);
    get_task_struct(get_current());
    c->task = get_current();
    leave_a_request_in_flight(c);
    do_exit(0);
}

} // namespace

// The exit returns the cache; the ring's release at the exit ends the
// timeout, and its reference goes back to the task from wherever it ends,
// so only the test's own reference is left.
KTEST(io_uring_refs, a_task_exiting_with_a_request_in_flight_leaves_no_reference)
{
    ktest::chld_default dfl;
    exit_case c = {};
    const int pid = start_kernel_thread_fn(exit_with_a_request_in_flight, &c, SIGCHLD);
    KT_ASSERT(pid > 0);
    pid_object *p = find_get_pid(pid);
    int status = 0;
    KT_EXPECT_EQ(wait_for_pid_exit(p, &status), pid);
    put_pid(p);
    KT_ASSERT(c.task);
    KT_EXPECT_EQ(c.setup_err, 0);
    KT_EXPECT_EQ(c.inflight, (s64)1);
    // The timeout may end in a work item after the exit.
    for (int i = 0; i < 200 && atomic_read(&c.task->usage) != 1; i++) {
        ktest::rcu_flush();
        msleep(10);
    }
    KT_EXPECT_EQ(atomic_read(&c.task->usage), 1);
    put_task_struct(c.task);
}
