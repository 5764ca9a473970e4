// Splicing: moving page references between files and pipes through a
// pipe's ring, and the file copies without a user buffer built on it.
#pragma once
#include <morvu/types.h>
#include <morvu/uaccess.h>

struct file;
struct page;
struct pipe_info;
struct pipe_buf;
struct pipe_buf_ops;
struct iov_iter;

constexpr unsigned int SPLICE_F_MOVE = 0x01;
constexpr unsigned int SPLICE_F_NONBLOCK = 0x02;
constexpr unsigned int SPLICE_F_MORE = 0x04;
constexpr unsigned int SPLICE_F_GIFT = 0x08;
constexpr unsigned int SPLICE_F_ALL = 0x0f;

// One transfer out of a pipe.
struct splice_actor_state {
    u32 bytes_left;
    u32 len;
    u32 flags;
    union {
        file *f;
        iov_iter *iter;
        void *data;
    } dest;
    loff_t pos;
    loff_t *out_position;
    u32 bytes_moved;
    bool wake_pending;
};

// Consumes up to state->len bytes of a slot: the bytes taken, 0 or an error.
using splice_actor = int (*)(pipe_info *pipe, pipe_buf *buf, splice_actor_state *sd);
// Moves what the internal pipe holds to the destination (file-to-file copies).
using splice_direct_actor = int (*)(pipe_info *pipe, splice_actor_state *sd);

struct page_extent {
    u32 offset;
    u32 len;
    unsigned long private_;
};

struct splice_page_batch {
    page **pages;
    page_extent *partial;
    u32 page_count;
    u32 page_capacity;
    const pipe_buf_ops *ops;
    void (*page_release_op)(splice_page_batch *batch, unsigned int index);
};

extern const pipe_buf_ops nosteal_pipe_buf_ops;
extern const pipe_buf_ops pipe_buf_ops_userpage;

ssize_t splice_to_pipe(pipe_info *pipe, splice_page_batch *batch);
ssize_t add_to_pipe(pipe_info *pipe, pipe_buf *buf);
[[nodiscard]] int splice_batch_grow(pipe_info *pipe, splice_page_batch *batch);
void splice_batch_shrink(splice_page_batch *batch);
ssize_t __splice_from_pipe(pipe_info *pipe, splice_actor_state *sd, splice_actor actor);
ssize_t pipe_splice_out(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags,
                        splice_actor actor);
ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags);
ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags);
ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
// As generic_file_splice_read, for a read_iter that marks the file accessed
// itself whatever it reads.
ssize_t iter_splice_read_marked(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
ssize_t splice_direct_to_actor(file *in, splice_actor_state *sd, splice_direct_actor actor);
ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len, unsigned int flags);
ssize_t splice_files(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len, unsigned int flags);
ssize_t tee_pipes(file *in, file *out, size_t len, unsigned int flags);

// The file copies of the read and write calls.
ssize_t file_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);
ssize_t vfs_copy_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned int flags);
ssize_t generic_copy_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned int flags);

long splice_syscall(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                    unsigned int flags);
long tee_syscall(int fd_in, int fd_out, size_t len, unsigned int flags);
long vmsplice_syscall(int fd, const void __user *uiov, unsigned long nr_segs, unsigned int flags);
long sendfile_syscall(int out_fd, int in_fd, s32 __user *offset, size_t count);
long sendfile64_syscall(int out_fd, int in_fd, loff_t __user *offset, size_t count);
long copy_file_range_syscall(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                             unsigned int flags);
