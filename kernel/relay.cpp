// Relay channels: one buffer per channel on this single-processor build,
// divided into sub-buffers the producer switches between. Readers are woken
// through an irq_work, since producers may switch from any context.
#include <morvu/relay.h>
#include <morvu/bug.h>
#include <morvu/dcache.h>
#include <morvu/errno.h>
#include <morvu/err.h>
#include <morvu/file_open.h>
#include <morvu/file_rw.h>
#include <morvu/fs.h>
#include <morvu/kernel.h>
#include <morvu/mm.h>
#include <morvu/module.h>
#include <morvu/mm_fault.h>
#include <morvu/mm_types.h>
#include <morvu/mm_util.h>
#include <morvu/mutex.h>
#include <morvu/page_alloc.h>
#include <morvu/pipe.h>
#include <morvu/poll.h>
#include <morvu/printk.h>
#include <morvu/irqflags.h>
#include <morvu/slab.h>
#include <morvu/splice.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/uaccess.h>
#include <morvu/vmalloc.h>

namespace {

// Carries data from kernel producers to user space through a ring of sub-buffers in one
// page-backed, contiguously mapped buffer. A producer that fills a sub-buffer switches to the
// next, which records the unused tail as padding, counts the sub-buffer as produced and wakes
// readers. The file side takes data out by read, splice or mmap, and consumption is counted in
// whole sub-buffers, so produced and consumed counts decide what is readable. References run one
// way: an open file holds the buffer and the buffer holds its channel, so both can outlive
// relay_close. Clients steer the rest through callbacks, which must include one that creates the
// buffer file.
constexpr size_t RELAY_CHANNEL_VERSION = 7;
constexpr size_t RELAY_MAX_SUBBUFS = 1048576;
// Also sizes two arrays on the stack of relay_splice_actor, so raising it costs stack.
constexpr unsigned int RELAY_SPLICE_PAGES = 16;

constinit list_head relay_channels = {&relay_channels, &relay_channels};
// Covers the channel list and the opening, closing and late naming of channels; flush and reset
// take it only for channels that are not global.
DEFINE_MUTEX(relay_channels_mutex);

// Refuses the switch while no sub-buffer is free, so unread data is kept and new records are
// dropped.
int default_subbuf_start(relay_buffer *buf, void *, void *, size_t) { return !relay_buf_full(buf); }
void default_buf_mapped(relay_buffer *, file *) {}
void default_buf_unmapped(relay_buffer *, file *) {}
// Null counts as failure in relay_buf_open, with or without a base filename, so a channel opens
// only if its client supplies this callback.
dentry *default_create_buf_file(const char *, dentry *, u16, relay_buffer *, int *) { return nullptr; }
int default_remove_buf_file(dentry *) { return -EINVAL; }

constexpr relay_callbacks relay_default_callbacks = {
    default_subbuf_start, default_buf_mapped, default_buf_unmapped, default_create_buf_file,
    default_remove_buf_file,
};

// The client's record with its missing slots filled; kept with the channel.
struct channel_with_callbacks {
    // The channel must stay embedded here: channel_release gets from it to the whole record and
    // frees both together.
    relay_channel chan;
    relay_callbacks cb;
};

void relay_wakeup_readers(irq_work *work)
{
    relay_buffer *buf = container_of(work, relay_buffer, wakeup);
    wake_up_interruptible(&buf->read_wait);
}

// Runs when the last reference goes. Each buffer holds one, so the buffer is gone by then and only
// the slot array and the record are left.
void channel_release(kref *k)
{
    relay_channel *chan = container_of(k, relay_channel, kref);
    kfree(chan->buf);
    kfree(container_of(chan, channel_with_callbacks, chan));
}

void relay_buf_destroy(kref *k)
{
    relay_buffer *buf = container_of(k, relay_buffer, kref);
    // Kept in a local because buf is freed before the channel's reference is dropped.
    relay_channel *chan = buf->chan;
    if (buf->start) {
        // The mapping goes before the pages under it, and the array last, since the loop still
        // reads it.
        vunmap(buf->start);
        for (unsigned int i = 0; i < buf->page_count; i++)
            __free_page(buf->page_array[i]);
        kvfree(buf->page_array);
    }
    chan->buf[0] = nullptr;
    kfree(buf->padding);
    kfree(buf);
    // Must come last: it may free the channel, whose slot was written just above.
    kref_put(&chan->kref, channel_release);
}

// Puts the buffer back to its empty state. With init it also sets up the wait queue, count and
// wakeup work, which must happen once only, as a later reset may find sleepers and references
// there.
void relay_buf_reset(relay_buffer *buf, bool init)
{
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        kref_init(&buf->kref);
        buf->wakeup = IRQ_WORK_INIT(relay_wakeup_readers);
    } else {
        // Waits out a wakeup already queued before the state under it changes.
        irq_work_sync(&buf->wakeup);
    }
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    // The callback below sees a null previous sub-buffer, which marks the first one. Data and
    // offset are set before it so that it can reserve room at the start by raising the offset; its
    // answer is not used here.
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; i++)
        buf->padding[i] = 0;
    (void)buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

// The buffer's pages, mapped contiguously and zeroed.
bool relay_alloc_pages(relay_buffer *buf, size_t *size)
{
    *size = PAGE_ALIGN(*size);
    const unsigned int n = (unsigned int)(*size >> PAGE_SHIFT);
    const size_t array = n * sizeof(page *);
    // The pointer array outgrows a page for large buffers: with 4096-byte pages and 4-byte
    // pointers, 1025 pages need 4100 bytes and take vzalloc. kvfree accepts either kind.
    buf->page_array = static_cast<page **>(array > PAGE_SIZE ? vzalloc(array) : kzalloc(array, GFP_KERNEL));
    if (!buf->page_array)
        return false;
    unsigned int i = 0;
    for (; i < n; i++) {
        buf->page_array[i] = alloc_page(GFP_KERNEL);
        if (!buf->page_array[i])
            break;
        // Lets relay_pipe_buf_release find the buffer from nothing but a page in a pipe.
        buf->page_array[i]->private_ = reinterpret_cast<unsigned long>(buf);
    }
    if (i == n) {
        buf->start = vmap(buf->page_array, n, AREA_VMAP, VMALLOC_PROT);
        if (buf->start) {
            memset(buf->start, 0, *size);
            buf->page_count = n;
            return true;
        }
    }
    // Here i counts the pages obtained, whether allocation stopped early or vmap failed after all
    // n, so the same loop undoes both.
    while (i)
        __free_page(buf->page_array[--i]);
    kvfree(buf->page_array);
    buf->page_array = nullptr;
    return false;
}

// Appends the cpu number to the base name, so "trace" becomes "trace0". Error pointers are turned
// into null, leaving callers one failure value to test. The callback may also change the channel's
// is_global flag.
dentry *relay_create_buf_file(relay_channel *chan, relay_buffer *buf, unsigned int cpu)
{
    char name[256] = {};
    snprintf(name, 255, "%s%u", chan->base_filename, cpu);
    dentry *d = chan->cb->create_buf_file(name, chan->parent, 0400, buf, &chan->is_global);
    return IS_ERR(d) ? nullptr : d;
}

void set_file_size(dentry *d, size_t size)
{
    if (d && d->d_inode)
        d->d_inode->i_size = (loff_t)size;
}

// Builds a buffer with one reference, or answers the existing one for a global channel. It stores
// the buffer in the channel's slot only when the channel is global; otherwise relay_open does
// that.
relay_buffer *relay_buf_open(relay_channel *chan, unsigned int cpu)
{
    if (chan->is_global && chan->buf[0])
        return chan->buf[0];
    // Bounds the padding array, which has one entry for each sub-buffer.
    if (chan->n_subbufs > RELAY_MAX_SUBBUFS)
        return nullptr;
    auto *buf = static_cast<relay_buffer *>(kzalloc(sizeof(relay_buffer), GFP_KERNEL));
    if (!buf)
        return nullptr;
    buf->padding = static_cast<size_t *>(kmalloc_array(chan->n_subbufs, sizeof(size_t), GFP_KERNEL));
    if (!buf->padding || !relay_alloc_pages(buf, &chan->alloc_size)) {
        kfree(buf->padding);
        kfree(buf);
        return nullptr;
    }
    // From here on a failure goes through relay_buf_destroy, which needs the channel link, the
    // channel reference and a live count. Earlier failures free by hand because none of these
    // exist yet.
    buf->chan = chan;
    kref_get(&chan->kref);
    kref_init(&buf->kref);
    if (chan->has_base_filename) {
        dentry *d = relay_create_buf_file(chan, buf, cpu);
        if (!d)
            goto fail;
        buf->d = d;
        // Bytes produced before the file existed were counted in early_bytes and become its
        // starting size.
        set_file_size(d, buf->early_bytes);
    } else {
        dentry *d = chan->cb->create_buf_file(nullptr, nullptr, 0400, buf, &chan->is_global);
        // Asked only for the global flag; the client answers with a
        // non-null record.
        if (IS_ERR_OR_NULL(d))
            goto fail;
    }
    buf->cpu = cpu;
    relay_buf_reset(buf, true);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;
fail:
    kref_put(&buf->kref, relay_buf_destroy);
    return nullptr;
}

// Retires the buffer but frees it only if no file still holds it.
void relay_buf_close(relay_buffer *buf)
{
    // Makes poll report POLLERR from now on to files that stay open.
    buf->finalized = 1;
    // The work is embedded in the buffer, so it must have finished before the put below can free
    // the memory.
    irq_work_sync(&buf->wakeup);
    (void)buf->chan->cb->remove_buf_file(buf->d);
    kref_put(&buf->kref, relay_buf_destroy);
}

// ---- The buffer file ----

int relay_file_open(inode *in, file *f)
{
    // The client's create_buf_file must have stored the buffer pointer it was given as the inode's
    // private data.
    auto *buf = static_cast<relay_buffer *>(in->i_private);
    // Dropped in relay_file_release; it keeps the buffer alive after the channel is closed.
    kref_get(&buf->kref);
    f->private_data = buf;
    return nonseekable_open(in, f);
}

int relay_file_release(inode *, file *f)
{
    auto *buf = static_cast<relay_buffer *>(f->private_data);
    kref_put(&buf->kref, relay_buf_destroy);
    return 0;
}

unsigned int relay_file_poll(file *f, poll_request *req)
{
    auto *buf = static_cast<relay_buffer *>(f->private_data);
    if (buf->finalized)
        return POLLERR;
    unsigned int mask = 0;
    if (f->f_modebits & fm_read) {
        // Registers before testing for data, so a switch that happens in between still wakes the
        // poller.
        poll_wait(f, &buf->read_wait, req);
        if (!relay_buf_empty(buf))
            mask |= POLLIN | POLLRDNORM;
    }
    return mask;
}

// Copies across sub-buffers until count is used up or nothing is left. A failed copy ends the loop
// before its bytes are consumed, and the result is what was copied until then.
ssize_t relay_file_read(file *f, char *ubuf, size_t count, loff_t *ppos)
{
    auto *buf = static_cast<relay_buffer *>(f->private_data);
    if (!count)
        return 0;
    inode *in = file_inode(f);
    size_t written = 0;
    // Readers of the same file take turns, since position and consumption are shared in the buffer
    // and must move together.
    inode_lock(in);
    do {
        if (!relay_file_read_avail(buf))
            break;
        const size_t read_start = relay_file_read_start_pos(buf);
        const size_t avail = relay_file_read_subbuf_avail(buf, read_start);
        if (!avail)
            break;
        // One pass stays within one sub-buffer, because padding may separate its data from the
        // next one's.
        const size_t n = min(count, avail);
        if (_copy_to_user(ubuf + written, static_cast<char *>(buf->start) + read_start, n))
            break;
        written += n;
        count -= n;
        relay_file_read_consume(buf, read_start, n);
        *ppos = (loff_t)relay_file_read_end_pos(buf, read_start, n);
    } while (count);
    inode_unlock(in);
    return (ssize_t)written;
}

void relay_vma_close(vm_area_struct *vma)
{
    auto *buf = static_cast<relay_buffer *>(vma->vm_private_data);
    buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

vm_fault_t relay_vma_fault(vm_fault *vmf)
{
    auto *buf = static_cast<relay_buffer *>(vmf->vma->vm_private_data);
    if (!buf)
        return VM_FAULT_OOM;
    if (vmf->pgoff >= buf->page_count)
        return VM_FAULT_SIGBUS;
    page *pg = buf->page_array[vmf->pgoff];
    // The reference passes to the fault handler with vmf->page and belongs to the mapping.
    get_page(pg);
    vmf->page = pg;
    return 0;
}

constexpr vm_operations_struct relay_file_mmap_ops = {
    .close = relay_vma_close,
    .fault = relay_vma_fault,
};

int relay_file_mmap(file *f, vm_area_struct *vma)
{
    auto *buf = static_cast<relay_buffer *>(f->private_data);
    if (!buf)
        return -EBADF;
    // Only the whole buffer can be mapped, at its page-aligned size: four sub-buffers of 6000
    // bytes make 24000, so with 4096-byte pages the mapping must be 24576 bytes. VM_DONTEXPAND
    // below keeps it from growing later.
    if (vma->vm_end - vma->vm_start != buf->chan->alloc_size)
        return -EINVAL;
    vma->vm_ops = &relay_file_mmap_ops;
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_private_data = buf;
    buf->chan->cb->buf_mapped(buf, f);
    return 0;
}

// Counts spliced data as consumed only when the pipe lets go of it, so the producer does not get
// the sub-buffer back while its pages wait in the pipe. The private value includes the tail
// padding, so a fully spliced sub-buffer adds up to exactly subbuf_size, and one is then released.
void relay_pipe_buf_release(pipe_info *, pipe_buf *pbuf)
{
    auto *buf = reinterpret_cast<relay_buffer *>(pbuf->page->private_);
    const size_t consumed = pbuf->private_;
    buf->bytes_consumed += consumed;
    if (buf->bytes_consumed >= buf->chan->subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed %= buf->chan->subbuf_size;
    }
}

constexpr pipe_buf_ops relay_pipe_buf_ops = {
    nullptr,
    relay_pipe_buf_release,
    generic_pipe_buf_try_steal,
    generic_pipe_buf_get,
};

void relay_splice_page_release(splice_page_batch *, unsigned int) {}

// One sub-buffer's worth of pages into the pipe; the bytes before the tail
// gap are counted, the gap with them when the pipe took everything.
ssize_t relay_splice_actor(file *f, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int, int *nonpad_ret)
{
    auto *buf = static_cast<relay_buffer *>(f->private_data);
    // Equal counts mean no finished sub-buffer is waiting; the one being filled is not offered.
    if (buf->subbufs_produced == buf->subbufs_consumed)
        return 0;
    const size_t subbuf_size = buf->chan->subbuf_size;
    const size_t n_subbufs = buf->chan->n_subbufs;
    const size_t total_len = buf->chan->alloc_size;
    const size_t read_start = (size_t)*ppos % total_len;
    const size_t read_subbuf = read_start / subbuf_size;
    const size_t padding = buf->padding[read_subbuf];
    const size_t pidx = read_start >> PAGE_SHIFT;
    size_t poff = read_start & ~PAGE_MASK;
    size_t subbuf_pages = buf->chan->alloc_size >> PAGE_SHIFT;
    // Stops at the end of the current sub-buffer, as the padding looked up above holds for that
    // one only.
    size_t rest = subbuf_size - read_start % subbuf_size;
    if (len > rest)
        len = rest;
    page *pages[RELAY_SPLICE_PAGES];
    page_extent partial[RELAY_SPLICE_PAGES];
    splice_page_batch batch = {pages, partial, 0, RELAY_SPLICE_PAGES, &relay_pipe_buf_ops, relay_splice_page_release};
    const size_t nr_pages = min<size_t>(RELAY_SPLICE_PAGES, subbuf_pages);
    // Where data ends and padding begins. For sub-buffer 0 of 8192 bytes with 1000 of padding this
    // is 7192; read from position 0, the first 4096-byte page goes in whole and the second with
    // 3096 bytes.
    size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
    size_t spliced = 0, ret_nonpad = 0;
    size_t cur_pos = read_start;
    for (size_t i = 0; batch.page_count < nr_pages && len; i++) {
        const size_t this_len = min<size_t>(len, PAGE_SIZE - poff);
        const size_t page_index = (pidx + i) % subbuf_pages;
        const size_t this_end = cur_pos + this_len;
        pages[batch.page_count] = buf->page_array[page_index];
        partial[batch.page_count].offset = (u32)poff;
        partial[batch.page_count].len = (u32)this_len;
        if (this_end >= nonpad_end) {
            const size_t nonpad = nonpad_end > cur_pos ? nonpad_end - cur_pos : 0;
            partial[batch.page_count].len = (u32)nonpad;
            // The last page also accounts for the gap: in that example 3096 + 1000 = 4096, so both
            // pages together consume 8192.
            partial[batch.page_count].private_ = nonpad + padding;
            batch.page_count++;
            ret_nonpad += nonpad;
            len = 0;
            break;
        }
        partial[batch.page_count].private_ = this_len;
        batch.page_count++;
        ret_nonpad += this_len;
        len -= this_len;
        cur_pos = this_end;
        // Only the first page can start in its middle.
        poff = 0;
    }
    (void)n_subbufs;
    *nonpad_ret = (int)ret_nonpad;
    if (!batch.page_count)
        return 0;
    const ssize_t r = splice_to_pipe(pipe, &batch);
    if (r < 0 || (size_t)r < ret_nonpad)
        return r;
    spliced = (size_t)r;
    // All data went out, so the position also steps over the gap: 7192 becomes 8192, the start of
    // the next sub-buffer.
    if (read_start + spliced == nonpad_end)
        spliced += padding;
    return (ssize_t)spliced;
}

ssize_t relay_file_splice_read(file *f, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags)
{
    ssize_t spliced = 0, ret = 0;
    // Goes round again only when a step moved the position without yielding data, as for a
    // sub-buffer that is all padding; otherwise one step ends the call.
    while (len && !spliced) {
        int nonpad = 0;
        ret = relay_splice_actor(f, ppos, pipe, len, flags, &nonpad);
        if (ret < 0)
            break;
        if (ret == 0) {
            // With nothing to read, a non-blocking caller gets -EAGAIN and others get 0.
            if (flags & SPLICE_F_NONBLOCK)
                ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        len = (size_t)ret > len ? 0 : len - (size_t)ret;
        spliced += nonpad;
    }
    return spliced ? spliced : ret;
}

} // namespace

constinit const file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};

relay_channel *relay_open(const char *base_filename, dentry *parent, size_t subbuf_size, size_t n_subbufs,
                          const relay_callbacks *cb, void *private_data)
{
    // Tests by division so that the product cannot wrap: with four sub-buffers the largest size is
    // 0x3fffffff, and 0x40000000 is refused.
    if (!subbuf_size || !n_subbufs || subbuf_size > 0xffffffffu / n_subbufs)
        return nullptr;
    auto *holder = static_cast<channel_with_callbacks *>(kzalloc(sizeof(channel_with_callbacks), GFP_KERNEL));
    if (!holder)
        return nullptr;
    relay_channel *chan = &holder->chan;
    chan->buf = static_cast<relay_buffer **>(kzalloc(sizeof(relay_buffer *), GFP_KERNEL));
    if (!chan->buf) {
        kfree(holder);
        return nullptr;
    }
    chan->version = RELAY_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        (void)strscpy(chan->base_filename, base_filename, 255);
    }
    // The callbacks are copied, so the client's record need not outlive this call, and later edits
    // to it have no effect.
    holder->cb = cb ? *cb : relay_default_callbacks;
    relay_callbacks &c = holder->cb;
    if (!c.subbuf_start)
        c.subbuf_start = default_subbuf_start;
    if (!c.buf_mapped)
        c.buf_mapped = default_buf_mapped;
    if (!c.buf_unmapped)
        c.buf_unmapped = default_buf_unmapped;
    if (!c.create_buf_file)
        c.create_buf_file = default_create_buf_file;
    if (!c.remove_buf_file)
        c.remove_buf_file = default_remove_buf_file;
    chan->cb = &holder->cb;
    kref_init(&chan->kref);

    mutex_lock(&relay_channels_mutex);
    relay_buffer *buf = relay_buf_open(chan, 0);
    if (!buf) {
        if (chan->buf[0])
            relay_buf_close(chan->buf[0]);
        mutex_unlock(&relay_channels_mutex);
        // Drops the only reference left, as a failed relay_buf_open has given back its own; this
        // frees the slot array and the record.
        kref_put(&chan->kref, channel_release);
        return nullptr;
    }
    chan->buf[0] = buf;
    list_add(&chan->list, &relay_channels);
    mutex_unlock(&relay_channels_mutex);
    return chan;
}

// Closes the current sub-buffer and opens the next for a record of the given length. Answers that
// length, or 0 when the record must be dropped because it cannot fit or the client refused the
// switch.
size_t relay_switch_subbuf(relay_buffer *buf, size_t length)
{
    relay_channel *chan = buf->chan;
    const size_t size = chan->subbuf_size;
    if (length > size)
        goto toobig;
    // An offset of size + 1 marks a sub-buffer already closed whose successor was refused. A retry
    // must not count it a second time and goes straight on to ask the client again.
    if (buf->offset != size + 1) {
        // With size 4096 and offset 4000, the padding is 96 and the file grows by 4000. A flush of
        // an untouched sub-buffer has padding equal to the full size and adds nothing.
        buf->prev_padding = size - buf->offset;
        buf->padding[buf->subbufs_produced % chan->n_subbufs] = buf->prev_padding;
        buf->subbufs_produced++;
        if (buf->d)
            buf->d->d_inode->i_size += (loff_t)(size - buf->prev_padding);
        else
            buf->early_bytes += size - buf->prev_padding;
        if (waitqueue_active(&buf->read_wait))
            (void)irq_work_queue(&buf->wakeup);
    }
    {
        void *old = buf->data;
        // Uses the raised count: with four sub-buffers, a count going from 3 to 4 wraps to index
        // 0.
        const size_t index = buf->subbufs_produced % chan->n_subbufs;
        void *next = static_cast<char *>(buf->start) + index * size;
        buf->offset = 0;
        if (!chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
            buf->offset = size + 1;
            return 0;
        }
        buf->data = next;
        buf->padding[index] = 0;
        // subbuf_start may have reserved a header by raising the offset. With 16 bytes reserved
        // out of 4096, a record of 4090 no longer fits.
        if (length + buf->offset > size)
            goto toobig;
        return length;
    }
toobig:
    // Remembered so that relay_close can warn once about lost records; only the latest length is
    // kept.
    chan->last_toobig = length;
    return 0;
}

void relay_subbufs_consumed(relay_channel *chan, unsigned int cpu, size_t consumed)
{
    // Only cpu 0 exists, and no more sub-buffers can be consumed at once than the ring has.
    if (!chan || cpu != 0 || !chan->buf[0] || consumed > chan->n_subbufs)
        return;
    relay_buf_consume_subbufs(chan->buf[0], consumed);
}

void relay_flush(relay_channel *chan)
{
    if (!chan)
        return;
    // Length 0 makes the switch close whatever is there, so readers can see a partly filled
    // sub-buffer. A global buffer is switched without waiting for the mutex.
    if (chan->is_global && chan->buf[0]) {
        (void)relay_switch_subbuf(chan->buf[0], 0);
        return;
    }
    mutex_lock(&relay_channels_mutex);
    if (chan->buf[0])
        (void)relay_switch_subbuf(chan->buf[0], 0);
    mutex_unlock(&relay_channels_mutex);
}

// Discards unread data and restarts at the first sub-buffer; the buffer and its file stay.
void relay_reset(relay_channel *chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        relay_buf_reset(chan->buf[0], false);
        return;
    }
    mutex_lock(&relay_channels_mutex);
    if (chan->buf[0])
        relay_buf_reset(chan->buf[0], false);
    mutex_unlock(&relay_channels_mutex);
}

void relay_close(relay_channel *chan)
{
    if (!chan)
        return;
    mutex_lock(&relay_channels_mutex);
    // This may destroy the buffer and drop its channel reference. The channel's own reference, put
    // further down, keeps chan valid for the warning and the list removal.
    if (chan->buf[0])
        relay_buf_close(chan->buf[0]);
    if (chan->last_toobig)
        pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
                (ssize_t)chan->last_toobig, (ssize_t)chan->subbuf_size);
    list_del(&chan->list);
    kref_put(&chan->kref, channel_release);
    mutex_unlock(&relay_channels_mutex);
}

// Gives a file to a channel opened without a name, so that producers can log before files can be
// created. What they logged until then shows up as the file's initial size.
int relay_late_setup_files(relay_channel *chan, const char *base_filename, dentry *parent)
{
    if (!chan || !base_filename)
        return -EINVAL;
    char name[255];
    (void)strscpy(name, base_filename, sizeof(name));
    int err = 0;
    mutex_lock(&relay_channels_mutex);
    // A channel is named once. The flag is set before the file is created and stays set if that
    // fails, so another call gets -EEXIST.
    if (chan->has_base_filename) {
        mutex_unlock(&relay_channels_mutex);
        return -EEXIST;
    }
    chan->has_base_filename = 1;
    memcpy(chan->base_filename, name, sizeof(name));
    chan->parent = parent;
    relay_buffer *buf = chan->buf[0];
    if (chan->is_global) {
        if (WARN_ON_ONCE(!buf)) {
            err = -EINVAL;
        } else {
            // The callback can write is_global, hence the second test of it below: a global
            // channel must remain global.
            dentry *d = relay_create_buf_file(chan, buf, 0);
            if (!d) {
                err = -EINVAL;
            } else if (WARN_ON_ONCE(!chan->is_global)) {
                err = -EINVAL;
            } else {
                buf->d = d;
                set_file_size(d, buf->early_bytes);
            }
        }
    } else if (!buf) {
        pr_err_once("CPU has no buffer!\n");
        err = -EINVAL;
    } else {
        dentry *d = relay_create_buf_file(chan, buf, buf->cpu);
        if (!d) {
            err = -EINVAL;
        } else {
            // Setting the file and its size must look like one step to a producer in an interrupt.
            // A switch in between would add to the inode's size, and set_file_size would then
            // overwrite that with early_bytes.
            irq_save_guard irq;
            buf->d = d;
            set_file_size(d, buf->early_bytes);
        }
    }
    mutex_unlock(&relay_channels_mutex);
    return err;
}

EXPORT_SYMBOL_GPL(relay_open);
EXPORT_SYMBOL_GPL(relay_close);
EXPORT_SYMBOL_GPL(relay_reset);
EXPORT_SYMBOL_GPL(relay_flush);
EXPORT_SYMBOL_GPL(relay_switch_subbuf);
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);
EXPORT_SYMBOL_GPL(relay_late_setup_files);
EXPORT_SYMBOL_GPL(relay_file_operations);
