// The ring context and the request record, shared by the files of io_uring.
#pragma once
#include "io-wq.h"
#include "opdef.h"
#include <morvu/hrtimer.h>
#include <morvu/ktime.h>
#include <morvu/io_uring.h>
#include <morvu/irqflags.h>
#include <morvu/fs.h>
#include <morvu/mutex.h>
#include <morvu/sched.h>
#include <morvu/spinlock.h>
#include <morvu/task_work.h>
#include <morvu/uio.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

struct credentials;
struct task_struct;
struct filename;
struct kmem_cache;
struct seq_file;
struct io_kiocb;

constexpr unsigned IO_REQ_CACHE_SIZE = 32;
constexpr unsigned IO_COMPL_BATCH = 32;

// Request flags.
constexpr u32 REQ_F_FIXED_FILE = 0x1;
constexpr u32 REQ_F_IO_DRAIN = 0x2;
constexpr u32 REQ_F_LINK = 0x4;
constexpr u32 REQ_F_HARDLINK = 0x8;
constexpr u32 REQ_F_FORCE_ASYNC = 0x10;
constexpr u32 REQ_F_BUFFER_SELECT = 0x20;
constexpr u32 REQ_F_FAIL = 0x100;
constexpr u32 REQ_F_INFLIGHT = 0x200;
constexpr u32 REQ_F_CUR_POS = 0x400;
constexpr u32 REQ_F_NOWAIT = 0x800;
constexpr u32 REQ_F_LINK_TIMEOUT = 0x1000;
constexpr u32 REQ_F_NEED_CLEANUP = 0x2000;
constexpr u32 REQ_F_POLLED = 0x4000;
constexpr u32 REQ_F_BUFFER_SELECTED = 0x8000;
constexpr u32 REQ_F_COMPLETE_INLINE = 0x10000;
constexpr u32 REQ_F_REISSUE = 0x20000;
constexpr u32 REQ_F_CREDS = 0x40000;
constexpr u32 REQ_F_REFCOUNT = 0x80000;
constexpr u32 REQ_F_ARM_LTIMEOUT = 0x100000;
constexpr u32 REQ_F_PARTIAL_IO = 0x200000;
constexpr u32 REQ_F_ISREG = 0x1000000;
constexpr u32 REQ_F_REISSUED = 0x2000000; // issued a second time after "try again"

// Issue modes.
constexpr unsigned IO_URING_F_NONBLOCK = 0x1;
constexpr unsigned IO_URING_F_COMPLETE_DEFER = 0x2;

// One buffer of a provided-buffer group.
struct io_buffer {
    list_head list;
    u32 addr;
    u32 len;
    u16 bid;
};

struct io_buffer_group {
    list_head link; // in the ring's list of groups
    list_head bufs;
    u16 bgid;
};

struct io_rw_state {
    kiocb kio;
    loff_t issue_pos; // where a polled request started, for its re-issue
    u64 addr;
    u32 len; // the expected result once the iterator is built
    u16 bgid;
};

struct io_sync_state {
    loff_t off;
    loff_t len;
    u32 flags;
    int mode;
};

struct io_open_state {
    int dfd;
    u32 file_slot;
    filename *name;
    u64 flags;
    u64 mode;
    u64 resolve;
    unsigned long nofile;
};

struct io_close_state {
    int fd;
    u32 file_slot;
};

struct io_statx_state {
    int dfd;
    u32 mask;
    u32 flags;
    const char __user *path;
    void __user *buffer;
};

struct io_rename_state {
    int old_dfd;
    int new_dfd;
    filename *oldpath;
    filename *newpath;
    int flags;
};

struct io_unlink_state {
    int dfd;
    int flags;
    filename *name;
};

struct io_provide_state {
    u32 addr;
    u32 len;
    u32 nbufs;
    u16 bgid;
    u16 bid;
};

struct io_sr_state {
    u32 addr;
    u32 len;
    u32 msg_flags;
    u32 done; // bytes moved by earlier attempts of a wait-all transfer
    u16 bgid;
};

struct io_accept_state {
    u32 addr;     // where the peer's address goes
    u32 addr_len; // and its length
    u32 flags;
    u32 file_slot;
    unsigned long nofile;
};

struct io_connect_state {
    u32 addr;
    int addr_len;
};

struct io_epoll_state {
    int epfd;
    int op;
    int fd;
    u32 events;
    u64 data;
};

struct io_splice_state {
    s64 off_in;
    s64 off_out;
    s32 fd_in;
    u32 len;
    u32 flags;
};

struct io_files_update_state {
    u32 offset;
    u32 nr;
    u64 arg;
};

struct io_poll_state {
    wait_queue *head; // none once removed
    wait_entry wait;
    u32 events;
    io_poll_state *second; // the entry for a file's second wait queue
};

struct io_timeout_state {
    list_head list; // in the ring's timeout or linked-timeout list
    u32 off;        // the completion count, 0 for none
    u32 target_seq;
    io_kiocb *head; // a linked timeout's guarded request
    io_kiocb *prev; // the guarded request found when firing
};

struct io_cancel_state {
    u64 addr;
    u32 flags;
};

struct io_timeout_remove_state {
    u64 addr;
    u32 flags;
    bool update;
    bool ltimeout;
    timespec64 ts;
};

struct io_poll_update_state {
    u64 old_user_data;
    u64 new_user_data;
    u32 events;
    bool update_events;
    bool update_user_data;
};

struct io_madvise_state {
    u32 addr;
    u32 len;
    u32 advice;
};

// The read/write async data: the iovec copy and what was done so far.
struct io_async_rw {
    iovec fast_iov[8];
    iovec *free_iovec;
    iov_iter iter;
    size_t bytes_done;
};

struct io_uring_ring_context;

struct io_kiocb {
    file *f;
    union {
        io_rw_state rw;
        io_sync_state sync;
        io_open_state open;
        io_close_state close;
        io_statx_state statx;
        io_rename_state rename;
        io_unlink_state unlink;
        io_provide_state pbuf;
        io_madvise_state madvise;
        io_sr_state sr;
        io_accept_state accept;
        io_connect_state connect;
        io_epoll_state epoll;
        io_splice_state splice;
        io_files_update_state fupdate;
        io_poll_state poll;
        io_timeout_state timeout;
        io_cancel_state cancel;
        io_timeout_remove_state tremove;
        io_poll_update_state poll_update;
    };
    u8 opcode;
    s32 result;
    io_uring_ring_context *ctx;
    u32 flags;
    atomic_t refs;
    task_struct *task;
    u64 user_data;
    u32 cflags;
    io_kiocb *link;
    list_head list; // cache, completion batch, deferred list
    io_kiocb *tw_next;
    void (*tw_func)(io_kiocb *req);
    const credentials *creds;
    void *async_data;
    io_buffer *kbuf;
    io_wq_work work;
    atomic_t poll_refs;
    io_kiocb *hash_next; // in the cancellation hash
    io_kiocb *timeout_link; // a linked timeout armed for this request
    struct io_async_poll *apoll; // internal poll, kept while re-armed
    u32 poll_mask; // readiness found by a wake-up, 0 for none
    u64 cancel_target; // a fired linked timeout's guarded user_data
    bool iopoll_completed; // a polled request's completion has come
};

// Internal poll of a request that would block.
struct io_async_poll {
    io_poll_state poll;
    int budget;
};

// Timeout async data: the timer and the time it was set with.
struct io_timeout_data {
    io_kiocb *req;
    hr_timer timer;
    timespec64 ts;
    int mode;
    u32 flags;
};

// A deferred (drained) request and the sequence it waits for.
struct io_defer_entry {
    list_head list;
    io_kiocb *req;
    u32 seq;
};

// A user buffer description (32-bit) and a registered buffer's range.
struct iovec32 {
    u32 base;
    u32 len;
};
struct page;
struct io_mapped_buf {
    u64 ustart;
    u32 len;
    page **pages; // pinned, covering the range
    u32 nr_pages;
    u32 acct; // pages this buffer was charged for
};

struct io_personality {
    list_head link;
    u32 id;
    const credentials *creds;
};

struct eventfd_ctx;

// An SQ-poll thread and the rings it serves (several with set-up flag
// 0x20). The thread holds lock while it works; park takes it from outside.
struct io_sq_data {
    int refs; // rings attached, changed while parked
    list_head ctx_list;
    sleep_mutex lock;
    atomic_t park_pending;
    unsigned long state; // bit 0 stop, bit 1 park
    task_struct *owner; // the creator, referenced
    task_struct *thread; // none once it has ended
    wait_queue wait;
    completion_event exited;
    unsigned long idle; // jiffies, the largest of its rings'
};

struct io_uring_ring_context {
    atomic_t refs;
    u8 *rings;
    u32 flags;
    bool drain_next;
    bool drain_active;
    bool dead;
    sleep_mutex uring_lock;
    u32 *sq_array;
    io_uring_sqe *sq_sqes;
    u32 cached_sq_head;
    u32 sq_entries;
    list_head defer_list;
    // Busy-poll rings: requests whose completion is found by polling the
    // file, and whether they are on more than one file.
    list_head iopoll_list;
    bool poll_multi_file;
    // Submission state.
    io_kiocb *req_cache[IO_REQ_CACHE_SIZE];
    unsigned nr_cached;
    list_head free_list;
    list_head locked_free_list;
    unsigned locked_free_nr;
    io_kiocb *link_head;
    io_kiocb *link_last;
    unsigned submit_nr;
    list_head compl_reqs;
    unsigned compl_nr;
    // Completion side.
    list_head overflow_list;
    bool overflow_pending;
    u32 cached_cq_tail;
    u32 cq_entries;
    int cq_extra;
    u32 cq_timeouts;
    wait_queue poll_wait;
    wait_queue cq_wait;
    spinlock_t completion_lock;
    list_head buffer_groups;
    unsigned rings_order;
    unsigned sqes_order;
    // Poll and timeouts.
    io_kiocb *cancel_hash[1u << 6];
    list_head timeout_list;
    list_head ltimeout_list;
    u32 cq_last_tm_flush;
    bool off_timeout_used;
    io_wq_hash *hash_map;
    // Registration.
    io_rsrc_table files;
    io_rsrc_table bufs;
    eventfd_ctx *ev_fd;
    bool ev_async;
    list_head personalities;
    u32 pers_next;
    io_restriction_sets restrictions;
    bool restricted;
    u32 iowq_limits[2];
    // Who pinned buffers are charged to: the creator's user when it lacks
    // CAP_IPC_LOCK, and its address space.
    struct uid_accounting *user;
    struct mm_struct *mm_account;
    io_sq_data *sqd;
    list_head sqd_node; // in the SQ-poll record's rings
    unsigned long sq_idle; // this ring's own idle time, jiffies
    // Task contexts attached to this ring.
    list_head tctx_list;
    // Callbacks whose task could take no more task work.
    work_item fallback_work;
    io_kiocb *fallback_head;
};

extern kmem_cache *io_req_cachep;
void io_ring_ctx_put(io_uring_ring_context *ctx);

// The per-task state (tctx.cpp): the worker pool, the rings used and the
// task-work list.
struct io_tctx_node {
    list_head ctx_node; // in the ring's list
    list_head task_node; // in the task context's list
    io_uring_ring_context *ctx;
    task_struct *task;
};

struct io_uring_task {
    io_wq *wq;
    list_head nodes;
    io_uring_ring_context *last;
    int in_cancel;
    // Task references taken ahead for requests, so that a submission and
    // a completion in the task itself touch no shared counter; inflight
    // counts them with those the task's requests hold. One processor: the
    // counter is changed with interrupts masked.
    int cached_refs;
    s64 inflight;
    wait_queue wait; // a cancelling task waits here for its requests
    spinlock_t lock;
    io_kiocb *tw_head;
    io_kiocb *tw_tail;
    bool tw_running;
    callback_head tw_cb;
};
// Attaches the ring to the caller's task context: the context's creation
// or the ring's node, when it is not the ring used last.
[[nodiscard]] int io_uring_attach_tctx(io_uring_ring_context *ctx);
[[nodiscard]] inline int io_uring_add_tctx(io_uring_ring_context *ctx)
{
    const io_uring_task *tctx = get_current()->io_uring;
    if (tctx && tctx->last == ctx)
        return 0;
    return io_uring_attach_tctx(ctx);
}
// Task references of requests (tctx.cpp): a submission takes nr from the
// current task's cache, refilling it when it runs short; a request's
// reference goes back to the cache when its own task ends it, otherwise to
// the task; the cache goes back whole when the task cancels, exits or
// releases a ring.
constexpr int IO_TCTX_REFS_CACHE_NR = 1024;
void io_task_refs_refill(io_uring_task *tctx);
inline io_uring_task *io_get_task_refs(int nr)
{
    io_uring_task *tctx = get_current()->io_uring;
    tctx->cached_refs -= nr;
    if (unlikely(tctx->cached_refs < 0))
        io_task_refs_refill(tctx);
    return tctx;
}
inline void io_task_put_many(task_struct *t, int nr)
{
    if (atomic_sub_return(nr, &t->usage) == 0)
        __put_task_struct(t);
}
inline void io_put_task_remote(task_struct *t, int nr)
{
    io_uring_task *tctx = t->io_uring;
    {
        // Masked until the wake-up: a cancelling exec that sees zero frees
        // the context.
        irq_save_guard irq;
        tctx->inflight -= nr;
        if (unlikely(tctx->in_cancel))
            wake_up(&tctx->wait);
    }
    io_task_put_many(t, nr);
}
// An exiting task has returned its cache for good: what it ends after
// that goes to the shared counters.
inline void io_put_task(task_struct *t, int nr)
{
    if (likely(t == get_current() && !(t->flags & PF_EXITING)))
        t->io_uring->cached_refs += nr;
    else
        io_put_task_remote(t, nr);
}
void io_uring_drop_tctx_refs(task_struct *t);
s64 io_tctx_inflight(io_uring_task *tctx);

void io_fallback_work(work_item *work);
void io_tctx_task_work(callback_head *cb);
void io_uring_task_context_free(task_struct *t);
void io_tctx_remove_ring(io_uring_ring_context *ctx);

// io-wq hand-off (submit.cpp).
void io_wq_submit_work(io_wq_work *work);
io_wq_work *io_wq_free_work(io_wq_work *work);

// Registration (register.cpp) and the ring file's information (fdinfo.cpp).
void io_unregister_files(io_uring_ring_context *ctx);
void io_unregister_buffers(io_uring_ring_context *ctx);
void io_unregister_all(io_uring_ring_context *ctx);
const credentials *io_personality_creds(io_uring_ring_context *ctx, u32 id);
void io_eventfd_signal(io_uring_ring_context *ctx);
void io_uring_show_fdinfo(seq_file *m, file *f);

// The SQ-poll thread (sqpoll.cpp).
[[nodiscard]] int io_sq_offload_create(io_uring_ring_context *ctx, const io_uring_params *p);
void io_sq_thread_finish(io_uring_ring_context *ctx);
[[nodiscard]] int io_sq_enter(io_uring_ring_context *ctx, u32 flags);
void io_sq_owner_exit(task_struct *t);

// Poll and timeouts (poll.cpp, timeout.cpp), cancellation (cancel.cpp).
int io_poll_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_poll_add(io_kiocb *req, unsigned issue_flags);
int io_poll_remove(io_kiocb *req, unsigned issue_flags);
int io_poll_cancel(io_uring_ring_context *ctx, u64 user_data);
// Parks a request that returned -EAGAIN on its file's wait queue: true
// when it is armed or re-queued, false when it must go to a worker.
bool io_arm_poll_handler(io_kiocb *req);
// tracked_only: only requests whose target is a ring file (a task's exit).
void io_poll_cancel_all(io_uring_ring_context *ctx, task_struct *task, bool tracked_only = false);
int io_timeout_prep(io_kiocb *req, const io_uring_sqe *sqe, bool is_link);
int io_timeout(io_kiocb *req, unsigned issue_flags);
int io_timeout_remove_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_timeout_remove(io_kiocb *req, unsigned issue_flags);
int io_timeout_cancel(io_uring_ring_context *ctx, u64 user_data);
void io_timeout_cancel_all(io_uring_ring_context *ctx, task_struct *task);
void io_flush_timeouts(io_uring_ring_context *ctx);
void io_queue_linked_timeout(io_kiocb *req);
void io_disarm_linked_timeout(io_kiocb *req);
int io_async_cancel_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_async_cancel(io_kiocb *req, unsigned issue_flags);
int io_try_cancel(task_struct *task, io_uring_ring_context *ctx, u64 user_data);
void io_cancel_ring_requests(io_uring_ring_context *ctx, task_struct *task, bool tracked_only = false);
// The request's target file is a ring: such requests are cancelled when
// their task exits, all others only when the ring goes.
bool io_req_tracked(const io_kiocb *req);

inline io_uring_ring_context *ring_of(file *f) { return static_cast<io_uring_ring_context *>(f->private_data); }
// The ring files' operations (setup.cpp); io_uring_file_is_ring of a file
// that is there, in line.
extern const file_operations io_uring_fops;
inline bool io_is_ring_file(const file *f) { return f->f_ops == &io_uring_fops; }

// Completion (complete.cpp).
void io_req_complete_post(io_kiocb *req, s32 res, u32 cflags);
void io_req_complete_inline(io_kiocb *req, s32 res, u32 cflags);
void io_req_complete_failed(io_kiocb *req, s32 res);
void io_req_set_fail(io_kiocb *req);
void io_submit_flush_completions(io_uring_ring_context *ctx);
void io_commit_cqring(io_uring_ring_context *ctx);
void io_cqring_ev_posted(io_uring_ring_context *ctx);
bool io_cqring_fill_event(io_uring_ring_context *ctx, u64 user_data, s32 res, u32 cflags);
bool io_cqring_overflow_flush(io_uring_ring_context *ctx, bool force);
void io_req_task_queue(io_kiocb *req, void (*func)(io_kiocb *));

// Request callbacks, or other task work such as a worker pool's creation
// requests: a signal-style notification is no signal to a waiter. Tested
// several times in each enter's wait, so in line.
inline bool io_task_work_pending()
{
    task_struct *t = get_current();
    io_uring_task *tctx = t->io_uring;
    return (tctx && READ_ONCE(tctx->tw_running)) || task_flag_test(t, TIF_NOTIFY_SIGNAL_MASK) ||
           READ_ONCE(t->task_works);
}

inline bool io_run_task_work()
{
    if (!io_task_work_pending())
        return false;
    __set_current_state(TASK_RUNNING);
    task_flag_clear(get_current(), TIF_NOTIFY_SIGNAL_MASK);
    task_callbacks_run();
    return true;
}
void io_free_req(io_kiocb *req);
void io_req_free_cached(io_uring_ring_context *ctx);
io_kiocb *io_req_find_next(io_kiocb *req);
void io_queue_next(io_kiocb *req);

// Submission (submit.cpp).
void io_queue_sqe(io_kiocb *req);
void io_req_task_submit(io_kiocb *req);
void io_queue_async(io_kiocb *req);
void io_flush_deferred(io_uring_ring_context *ctx);
int io_submit_sqes(io_uring_ring_context *ctx, unsigned nr);

// Opcodes (ops_*.cpp).
// The preparation of every opcode but a NOP, a read or a write.
[[nodiscard]] int io_req_prep_other(io_kiocb *req, const io_uring_sqe *sqe);
[[nodiscard]] int io_req_prep_async(io_kiocb *req);
[[nodiscard]] int io_issue_sqe(io_kiocb *req, unsigned issue_flags);
void io_req_cleanup(io_kiocb *req);
int io_rw_prep(io_kiocb *req, const io_uring_sqe *sqe);
// The usual requests, a NOP, a read or a write, in line where they are
// submitted: io_sqe_check's answer for them without its call or the
// opcode switch, and no frame of a call between.
[[nodiscard]] inline int io_req_prep(io_kiocb *req, const io_uring_sqe *sqe)
{
    if (req->opcode == IORING_OP_NOP)
        return io_nop_sqe_check(sqe);
    if (io_op_is_rw(req->opcode)) {
        const int err = io_rw_sqe_check(sqe, req->ctx->flags);
        return err ? err : io_rw_prep(req, sqe);
    }
    return io_req_prep_other(req, sqe);
}
int io_read(io_kiocb *req, unsigned issue_flags);
int io_write(io_kiocb *req, unsigned issue_flags);
int io_rw_prep_async(io_kiocb *req, int rw);
// Busy-poll rings: a queued polled read or write joins the polled list;
// reaping posts what has completed (polling the file while nothing has and
// fewer than min were reaped) and counts it in *nr. Both with uring_lock.
void io_iopoll_req_issued(io_kiocb *req);
int io_do_iopoll(io_uring_ring_context *ctx, unsigned *nr, unsigned min);
// Reaps until the polled list is empty (teardown, cancellation).
void io_iopoll_reap_all(io_uring_ring_context *ctx);
void io_rw_free_async(io_kiocb *req);
int io_fs_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_fs_issue(io_kiocb *req, unsigned issue_flags);
void io_fs_cleanup(io_kiocb *req);
int io_net_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_net_issue(io_kiocb *req, unsigned issue_flags);
int io_msg_issue(io_kiocb *req, unsigned issue_flags);
struct socket;
int io_sr_finish(io_kiocb *req, socket *sock, int ret, u32 min_ret, unsigned issue_flags);
int io_sock_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_sock_issue(io_kiocb *req, unsigned issue_flags);
int io_connect_prep_async(io_kiocb *req);
int io_pipe_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_pipe_issue(io_kiocb *req, unsigned issue_flags);
// A file for a fixed slot (index + 1 as the SQE gives it), replacing what
// the slot held.
int io_fixed_fd_install(io_uring_ring_context *ctx, u32 slot, file *f);
int io_files_update(io_uring_ring_context *ctx, u32 offset, u64 data, u32 nr);

// The ring's fixed tables change under its lock: a worker takes it, the
// submitter already holds it.
struct io_ring_lock_in_worker {
    io_uring_ring_context *ctx;
    bool held;
    explicit io_ring_lock_in_worker(io_uring_ring_context *c);
    ~io_ring_lock_in_worker();
    io_ring_lock_in_worker(const io_ring_lock_in_worker &) = delete;
    io_ring_lock_in_worker &operator=(const io_ring_lock_in_worker &) = delete;
};
int io_buffers_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_buffers_issue(io_kiocb *req, unsigned issue_flags);
io_buffer *io_buffer_select(io_kiocb *req, u16 bgid, u32 *len);
u32 io_put_kbuf(io_kiocb *req);
void io_destroy_buffers(io_uring_ring_context *ctx);
