// Relay channels: a producer fills equal sub-buffers of one buffer and
// switches to the next; readers read, map or splice the finished ones
// through a file the client creates. The read-side arithmetic is inline so
// that the host tests can run it.
#pragma once
#include <morvu/types.h>
#include <morvu/irq_work.h>
#include <morvu/kref.h>
#include <morvu/list.h>
#include <morvu/wait.h>

// Tracks where a producer writes and readers read in a ring of equal sub-buffers. The produced and
// consumed counts are running totals: their difference is the number of finished sub-buffers
// waiting, and their remainder by n_subbufs gives the slot. The read helpers fit together as a
// check for data, a start position, a length, a record of the bytes read and the next position.
// They take no lock, and even the check can move the consumed count, so callers must serialise
// them.
struct dentry;
struct file;
struct page;
struct relay_buffer;
struct relay_channel;

struct relay_callbacks {
    int (*subbuf_start)(relay_buffer *buf, void *subbuf, void *prev_subbuf, size_t prev_padding);
    void (*buf_mapped)(relay_buffer *buf, file *filp);
    void (*buf_unmapped)(relay_buffer *buf, file *filp);
    dentry *(*create_buf_file)(const char *filename, dentry *parent, u16 mode, relay_buffer *buf, int *is_global);
    int (*remove_buf_file)(dentry *d);
};

struct relay_buffer {
    void *start;
    void *data;
    // Write position within the current sub-buffer. It can exceed subbuf_size, which the read side
    // tests for or clamps.
    size_t offset;
    size_t subbufs_produced;
    size_t subbufs_consumed;
    relay_channel *chan;
    wait_queue read_wait;
    irq_work wakeup;
    dentry *d;
    ::kref kref;
    page **page_array;
    unsigned int page_count;
    unsigned int finalized;
    // One entry per sub-buffer: the unused bytes at its end, which readers skip.
    size_t *padding;
    size_t prev_padding;
    // Bytes already read from the sub-buffer at the consumed count, padding not included.
    size_t bytes_consumed;
    size_t early_bytes;
    unsigned int cpu;
};

struct relay_channel {
    size_t version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size;
    const relay_callbacks *cb;
    ::kref kref;
    void *private_data;
    size_t last_toobig;
    relay_buffer **buf;
    int is_global;
    list_head list;
    dentry *parent;
    int has_base_filename;
    char base_filename[255];
};

relay_channel *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size, size_t n_subbufs,
                          const relay_callbacks *cb, void *private_data);
void relay_close(relay_channel *chan);
void relay_reset(relay_channel *chan);
void relay_flush(relay_channel *chan);
size_t relay_switch_subbuf(relay_buffer *buf, size_t length);
void relay_subbufs_consumed(relay_channel *chan, unsigned int cpu, size_t consumed);
[[nodiscard]] int relay_late_setup_files(relay_channel *chan, const char *base_filename, dentry *parent);
extern const struct file_operations relay_file_operations;

// ---- Read-side arithmetic ----

inline bool relay_buf_full(const relay_buffer *buf)
{
    // Unsigned subtraction keeps the difference right even after a counter wraps. With 4
    // sub-buffers, produced 6 and consumed 2 is full.
    return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}

inline bool relay_buf_empty(const relay_buffer *buf) { return buf->subbufs_produced == buf->subbufs_consumed; }

// Whole sub-buffers the readers are done with; never past the producer.
inline void relay_buf_consume_subbufs(relay_buffer *buf, size_t n)
{
    if (n > buf->subbufs_produced - buf->subbufs_consumed)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += n;
}

// Records that n bytes were read from read_pos.
inline void relay_file_read_consume(relay_buffer *buf, size_t read_pos, size_t n)
{
    const size_t subbuf_size = buf->chan->subbuf_size;
    const size_t n_subbufs = buf->chan->n_subbufs;
    // The reader has caught up with the producer exactly, so there is nothing to record.
    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
        return;
    if (buf->bytes_consumed + n > subbuf_size) {
        relay_buf_consume_subbufs(buf, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += n;
    // Position 0 stands for "wherever the consumed count points": with 4 sub-buffers and 5
    // consumed, slot 1. Position 9000 with 4096-byte sub-buffers is slot 2.
    const size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
    // Data read plus padding fills the sub-buffer, as with 4000 bytes read and 96 of padding in
    // 4096.
    if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
        const size_t write_subbuf =
            (size_t)(static_cast<char *>(buf->data) - static_cast<char *>(buf->start)) / subbuf_size;
        // The producer has filled this sub-buffer but not yet left it. With equal counts, going on
        // would clear bytes_consumed without advancing the count, and the same data would be read
        // again.
        if (read_subbuf == write_subbuf && buf->offset == subbuf_size)
            return;
        relay_buf_consume_subbufs(buf, 1);
        buf->bytes_consumed = 0;
    }
}

// Whether finished data waits at the read position; drops the oldest
// sub-buffers when the producer overran the readers.
inline bool relay_file_read_avail(relay_buffer *buf)
{
    const size_t subbuf_size = buf->chan->subbuf_size;
    const size_t n_subbufs = buf->chan->n_subbufs;
    // Recording zero bytes steps past a sub-buffer that is already read to its padding. It may
    // move the consumed count, so the counts are loaded after it.
    relay_file_read_consume(buf, 0, 0);
    const size_t produced = buf->subbufs_produced, consumed = buf->subbufs_consumed;
    if (buf->offset > subbuf_size)
        return produced != consumed;
    // The producer has lapped the reader. With 4 sub-buffers, produced 10 and consumed 5 moves
    // consumed to 7: number 6 shares slot 2 with the one now being written, so only 7, 8 and 9 are
    // kept.
    if (produced - consumed >= n_subbufs) {
        buf->subbufs_consumed = produced - n_subbufs + 1;
        buf->bytes_consumed = 0;
    }
    const size_t write_pos = (produced % n_subbufs) * subbuf_size + buf->offset;
    const size_t read_pos = (buf->subbufs_consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    // A reader ahead in the ring means the producer has wrapped, so its position is taken one lap
    // further on: reading at 12288 and writing at 100 in 4 sub-buffers of 4096 gives 16484.
    const size_t write_end = read_pos > write_pos ? write_pos + subbuf_size * n_subbufs : write_pos;
    // Equal positions mean either no data or a full ring. With 4 sub-buffers, produced 6, a full
    // current one and consumed 3, both positions are the start of slot 3, yet data waits.
    if (read_pos == write_end)
        return buf->offset == subbuf_size && produced > buf->subbufs_consumed;
    return true;
}

// Where the next read starts: past a tail gap, the next sub-buffer.
inline size_t relay_file_read_start_pos(const relay_buffer *buf)
{
    const size_t subbuf_size = buf->chan->subbuf_size;
    const size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = buf->subbufs_consumed % n_subbufs;
    size_t read_pos = read_subbuf * subbuf_size + buf->bytes_consumed;
    const size_t padding = buf->padding[read_subbuf];
    // With 4096-byte sub-buffers, slot 1 read to 4000 and 96 of padding, 8096 reaches the gap and
    // the read starts at 8192. After the last slot it starts at 0.
    if (read_pos >= (read_subbuf + 1) * subbuf_size - padding) {
        read_subbuf = (read_subbuf + 1) % n_subbufs;
        read_pos = read_subbuf * subbuf_size;
    }
    return read_pos;
}

// Bytes readable from read_pos within its sub-buffer.
inline size_t relay_file_read_subbuf_avail(const relay_buffer *buf, size_t read_pos)
{
    const size_t subbuf_size = buf->chan->subbuf_size;
    // The slot being written comes from the data pointer, not from the produced count.
    const size_t write_subbuf =
        (size_t)(static_cast<char *>(buf->data) - static_cast<char *>(buf->start)) / subbuf_size;
    const size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
    const size_t read_subbuf = read_pos / subbuf_size;
    const size_t read_offset = read_pos % subbuf_size;
    const size_t padding = buf->padding[read_subbuf];
    // In the slot being written only bytes up to the write offset count; the comparison keeps the
    // unsigned subtraction from going below zero.
    if (read_subbuf == write_subbuf)
        return read_offset + padding < write_offset ? write_offset - (read_offset + padding) : 0;
    return subbuf_size - padding - read_offset;
}

// The file position after n bytes read from read_pos.
inline size_t relay_file_read_end_pos(const relay_buffer *buf, size_t read_pos, size_t n)
{
    const size_t subbuf_size = buf->chan->subbuf_size;
    const size_t n_subbufs = buf->chan->n_subbufs;
    const size_t read_subbuf = read_pos / subbuf_size;
    const size_t padding = buf->padding[read_subbuf];
    size_t end;
    // A read that ends at the padding jumps over it. In the last of 4 sub-buffers of 4096, 4000
    // bytes from 12288 with 96 of padding end at 16384, which wraps to 0.
    if (read_pos % subbuf_size + n + padding == subbuf_size)
        end = (read_subbuf + 1) * subbuf_size;
    else
        end = read_pos + n;
    return end >= subbuf_size * n_subbufs ? 0 : end;
}
