// The ring context and the request record, shared by the files of io_uring.
#pragma once
#include <morvu/io_uring.h>
#include <morvu/fs.h>
#include <morvu/mutex.h>
#include <morvu/spinlock.h>
#include <morvu/task_work.h>
#include <morvu/uio.h>
#include <morvu/wait.h>
#include <morvu/workqueue.h>

struct credentials;
struct task_struct;
struct filename;
struct kmem_cache;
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
};

// A deferred (drained) request and the sequence it waits for.
struct io_defer_entry {
    list_head list;
    io_kiocb *req;
    u32 seq;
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
    // Callbacks whose task could take no more task work.
    work_item fallback_work;
    io_kiocb *fallback_head;
};

extern kmem_cache *io_req_cachep;
void io_ring_ctx_put(io_uring_ring_context *ctx);

// The per-task state (tctx.cpp): the task-work list.
struct io_uring_task {
    spinlock_t lock;
    io_kiocb *tw_head;
    io_kiocb *tw_tail;
    bool tw_running;
    callback_head tw_cb;
};
[[nodiscard]] int io_uring_add_tctx(io_uring_ring_context *ctx);
void io_fallback_work(work_item *work);
void io_tctx_task_work(callback_head *cb);
void io_uring_task_context_free(task_struct *t);

inline io_uring_ring_context *ring_of(file *f) { return static_cast<io_uring_ring_context *>(f->private_data); }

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
bool io_run_task_work();
bool io_task_work_pending();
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
[[nodiscard]] int io_req_prep(io_kiocb *req, const io_uring_sqe *sqe);
[[nodiscard]] int io_req_prep_async(io_kiocb *req);
[[nodiscard]] int io_issue_sqe(io_kiocb *req, unsigned issue_flags);
void io_req_cleanup(io_kiocb *req);
int io_rw_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_read(io_kiocb *req, unsigned issue_flags);
int io_write(io_kiocb *req, unsigned issue_flags);
int io_rw_prep_async(io_kiocb *req, int rw);
void io_rw_free_async(io_kiocb *req);
int io_fs_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_fs_issue(io_kiocb *req, unsigned issue_flags);
void io_fs_cleanup(io_kiocb *req);
int io_net_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_net_issue(io_kiocb *req, unsigned issue_flags);
int io_buffers_prep(io_kiocb *req, const io_uring_sqe *sqe);
int io_buffers_issue(io_kiocb *req, unsigned issue_flags);
io_buffer *io_buffer_select(io_kiocb *req, u16 bgid, u32 *len);
u32 io_put_kbuf(io_kiocb *req);
void io_destroy_buffers(io_uring_ring_context *ctx);
