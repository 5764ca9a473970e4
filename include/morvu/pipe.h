// Pipes: a ring of page-sized slots shared by every open file of one pipe
// inode (anonymous pipes on pipefs, FIFOs on any file system), and the
// kernel's internal pipes used for splicing.
#pragma once
#include <morvu/atomic.h>
#include <morvu/bug.h>
#include <morvu/mm.h>
#include <morvu/swap.h>
#include <morvu/mutex.h>
#include <morvu/types.h>
#include <morvu/uio.h>
#include <morvu/wait.h>

#ifndef __user
#define __user
#endif

struct page;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct poll_request;
struct pipe_info;
struct pipe_buf;
struct fasync_struct;
struct uid_accounting;
struct file_operations;

// Operations of a slot; none marks an empty slot.
struct pipe_buf_ops {
    int (*confirm)(pipe_info *pipe, pipe_buf *buf);
    void (*release)(pipe_info *pipe, pipe_buf *buf);
    bool (*try_steal)(pipe_info *pipe, pipe_buf *buf);
    bool (*get)(pipe_info *pipe, pipe_buf *buf);
};

// Slot flags.
constexpr u32 pipe_buf_lru = 0x01;
constexpr u32 pipe_buf_gift = 0x04;
constexpr u32 pipe_buf_packet = 0x08;
constexpr u32 pipe_buf_can_merge = 0x10;

struct pipe_buf {
    struct page *page;
    u32 offset;
    u32 len;
    const pipe_buf_ops *ops;
    u32 flags;
    unsigned long private_;
};

constexpr u32 pipe_slot_bytes = 4096;
constexpr u32 pipe_default_slot_count = 16;
constexpr u32 pipe_reduced_slot_count = 2;

// Zero-filled at allocation; owned by the inode, freed with its last file.
struct pipe_info {
    sleep_mutex mutex; // readers, writers, resizing and FIFO opens
    wait_queue rd_wait; // head, tail and the ring change with interrupts off
    wait_queue wr_wait;
    u32 head; // free-running; the next slot to fill is head % slot_count
    u32 tail;
    u32 usable_slots; // slots that may be occupied at once
    u32 slot_count;   // a power of two
    u32 accounted;    // slots charged to user
    u32 readers;
    u32 writers;
    u32 files;
    u32 reader_opens;
    u32 writer_opens;
    u8 polled;
    struct page *spare_page;
    fasync_struct *async_readers;
    fasync_struct *async_writers;
    pipe_buf *slots;
    uid_accounting *user;
};

inline u32 pipe_occupancy(u32 head, u32 tail) { return head - tail; }
inline bool pipe_empty(u32 head, u32 tail) { return head == tail; }
inline bool pipe_full(u32 head, u32 tail, u32 limit) { return pipe_occupancy(head, tail) >= limit; }
inline pipe_buf *pipe_slot(pipe_info *pipe, u32 idx) { return &pipe->slots[idx & (pipe->slot_count - 1)]; }

// iov_iter_pipe's steps, in line for callers on a hot path: an iterator
// that fills the ring from its head, with the warning for a full ring.
inline void iov_iter_pipe_dest(iov_iter *i, pipe_info *pipe, size_t count)
{
    WARN_ON(pipe_full(pipe->head, pipe->tail, pipe->slot_count));
    i->type = ITER_KIND_PIPE | ITER_DEST;
    i->pipe = pipe;
    i->head = i->start_head = pipe->head;
    i->iov_offset = 0;
    i->count = count;
}

// Anonymous buffers (pipe writes and iterator pages), and page-cache pages
// handed over by reference.
extern const pipe_buf_ops pipe_buf_ops_default;
extern const pipe_buf_ops pipe_buf_ops_pagecache;
bool generic_pipe_buf_get(pipe_info *pipe, pipe_buf *buf);
bool generic_pipe_buf_try_steal(pipe_info *pipe, pipe_buf *buf);
void generic_pipe_buf_release(pipe_info *pipe, pipe_buf *buf);

inline void pipe_buf_release(pipe_info *pipe, pipe_buf *buf)
{
    const pipe_buf_ops *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}

// A wholly used slot leaves the ring: a page-cache slot's release is a put,
// done in line with the free alone called. Fenced: a release barrier came
// after this task's last access to the slot's page, so the put needs no
// barrier of its own, only one before a free.
template <bool Fenced = false> __always_inline void pipe_buf_release_inline(pipe_info *pipe, pipe_buf *buf)
{
    buf->len = 0;
    const pipe_buf_ops *ops = buf->ops;
    buf->ops = nullptr;
    // The page cache's own slots are known by their table, with no load of
    // its release.
    if (likely(ops == &pipe_buf_ops_pagecache || ops->release == generic_pipe_buf_release)) {
        page *head = compound_head(buf->page);
        if (!Fenced) {
            if (atomic_dec_and_test(&head->_refcount))
                __put_page(head);
        } else if (__atomic_sub_fetch(&head->_refcount.counter, 1, __ATOMIC_RELAXED) == 0) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            __put_page(head);
        }
    } else {
        ops->release(pipe, buf);
    }
}

__always_inline void pipe_buf_release_fenced(pipe_info *pipe, pipe_buf *buf)
{
    pipe_buf_release_inline<true>(pipe, buf);
}

// Tunables (fs.pipe-max-size, fs.pipe-user-pages-hard/-soft).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;

// Ring arithmetic.
// 0 above 2^31, 4096 below 4096, else the next power of two.
unsigned int pipe_size_round(unsigned int size);
// Slots of a new pipe: 16, or what "pipe-max-size" allows an unprivileged
// caller when that is less (at least one: a ring without slots takes no data).
u32 pipe_default_slots(unsigned int max_size, bool privileged);
// Slots an F_SETPIPE_SZ argument asks for, or -EINVAL.
[[nodiscard]] long pipe_size_to_slots(unsigned long arg);
// Copies the occupied slots of a ring of old_count slots, oldest first, to
// the start of to; returns the occupancy.
u32 pipe_ring_move(pipe_buf *to, const pipe_buf *from, u32 old_count, u32 head, u32 tail);

// Pipe records.
pipe_info *pipe_info_alloc();
void pipe_info_free(pipe_info *pipe);
// A pipe no file points at (a splice's own) needs no lock.
inline void pipe_lock(pipe_info *pipe)
{
    if (pipe->files)
        mutex_lock(&pipe->mutex);
}

inline void pipe_unlock(pipe_info *pipe)
{
    if (pipe->files)
        mutex_unlock(&pipe->mutex);
}
void pipe_lock_pair(pipe_info *a, pipe_info *b);
void pipe_wait_for_data(pipe_info *pipe);
void pipe_wait_for_room(pipe_info *pipe);
[[nodiscard]] int pipe_ring_resize(pipe_info *pipe, u32 slots);
pipe_info *pipe_info_of_file(file *f, bool for_splice);

constexpr unsigned int F_SETPIPE_SZ = 1031;
constexpr unsigned int F_GETPIPE_SZ = 1032;
long pipe_size_fcntl(file *f, unsigned int cmd, unsigned long arg);

// The open files of pipes and FIFOs.
extern const file_operations pipe_file_ops;
ssize_t pipe_file_read(kiocb *iocb, iov_iter *to);
ssize_t pipe_file_write(kiocb *iocb, iov_iter *from);
// file_read and file_write of a pipe: the same checks, the same answers
// and notices, on the user buffer as it is.
ssize_t pipe_file_read_user(file *filp, char __user *buf, size_t count, loff_t *pos);
ssize_t pipe_file_write_user(file *filp, const char __user *buf, size_t count, loff_t *pos);
unsigned int pipe_file_poll(file *f, poll_request *req);
long pipe_file_ioctl(file *f, unsigned int cmd, unsigned long arg);
int fifo_file_open(inode *in, file *f);
int pipe_file_release(inode *in, file *f);
int pipe_file_fasync(int fd, file *f, int on);

// files[0] is the read end, files[1] the write end.
[[nodiscard]] int pipe_files_create(file **files, int flags);
long pipe_syscall(int *fds);
long pipe2_syscall(int *fds, int flags);
