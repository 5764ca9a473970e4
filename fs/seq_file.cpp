// Sequential record files: the engine that fills a kernel buffer one record
// at a time, copies it out, grows the buffer when a record does not fit and
// replays records to resume at any position; and the output operations.
#include <morvu/seq_file.h>
#include <morvu/fs.h>
#include <morvu/mm.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/mm_util.h>
#include <morvu/string.h>
#include <morvu/string_helpers.h>
#include <morvu/hex.h>
#include <morvu/printk.h>
#include <morvu/ratelimit.h>
#include <morvu/uio.h>
#include <morvu/bug.h>
#include <morvu/err.h>
#include <morvu/uaccess.h>

// Turns a caller's start, next, show and stop callbacks into a byte stream that can be read at any
// offset. The open functions hang a seq_file on the file's private_data, reads and seeks drive the
// callbacks under its lock, and the matching release function frees what the open took. Between
// reads, count bytes beginning at from wait in buf, index names the next record to produce, and
// read_pos is the offset that state belongs to. The output functions append at count and mark an
// overflow when text does not fit; the reader then drops the partial record and shows it again
// later.
static constinit kmem_cache *seq_file_cache;

// Refusing sizes above SEQ_BUF_MAX puts an end to the doubling in seq_grow, which then reports
// -ENOMEM.
static void *seq_buf_alloc(size_t size)
{
    if (unlikely(size > SEQ_BUF_MAX))
        return nullptr;
    return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

// The file's private_data is taken by the seq_file, so the caller's own data goes in the
// seq_file's private_data. Zeroed memory leaves buf null until the first read allocates it, and
// starts index, count and read_pos at 0.
int seq_open(file *f, const seq_ops *op)
{
    WARN_ON(f->private_data);
    auto *p = static_cast<seq_file *>(kmem_cache_alloc(seq_file_cache, GFP_KERNEL | __GFP_ZERO));
    if (!p)
        return -ENOMEM;
    f->private_data = p;
    __mutex_init(&p->lock, "&p->lock");
    p->op = op;
    p->file = f;
    f->f_modebits &= ~fm_pwrite;
    return 0;
}

// Returns the zeroed block of psize bytes for the caller to fill in, or null with nothing left
// allocated. seq_release_private frees the block.
void *__seq_open_private(file *f, const seq_ops *op, int psize)
{
    void *priv = __kmalloc((size_t)psize, GFP_KERNEL_ACCOUNT | __GFP_ZERO);
    if (!priv)
        return nullptr;
    if (seq_open(f, op)) {
        kfree(priv);
        return nullptr;
    }
    static_cast<seq_file *>(f->private_data)->private_data = priv;
    return priv;
}

int seq_open_private(file *f, const seq_ops *op, int psize)
{
    return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}

// There is one record, at position 0. single_seq_next leaves *pos at 1, so the start of the
// following read returns null and that read reports the end.
void *single_seq_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void *single_seq_next(seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

void single_seq_stop(seq_file *, void *) {}

// Each open gets a seq_ops table of its own to carry show, so the file must be closed with
// single_release; plain seq_release would leave the table allocated.
int single_open(file *f, int (*show)(seq_file *, void *), void *data)
{
    auto *op = static_cast<seq_ops *>(__kmalloc(sizeof(seq_ops), GFP_KERNEL_ACCOUNT));
    if (!op)
        return -ENOMEM;
    op->start = single_seq_start;
    op->next = single_seq_next;
    op->stop = single_seq_stop;
    op->show = show;
    int res = seq_open(f, op);
    if (res) {
        kfree(op);
        return res;
    }
    static_cast<seq_file *>(f->private_data)->private_data = data;
    return 0;
}

// Installing a buffer of the expected size up front saves rounds of seq_grow and repeated show
// calls for large output. On success the seq_file owns the buffer and seq_release frees it.
int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size)
{
    char *buf = static_cast<char *>(seq_buf_alloc(size));
    if (!buf)
        return -ENOMEM;
    int ret = single_open(f, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    auto *m = static_cast<seq_file *>(f->private_data);
    m->buf = buf;
    m->size = size;
    return 0;
}

int seq_release(inode *, file *f)
{
    auto *m = static_cast<seq_file *>(f->private_data);
    kvfree(m->buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

int seq_release_private(inode *in, file *f)
{
    auto *m = static_cast<seq_file *>(f->private_data);
    kfree(m->private_data);
    m->private_data = nullptr;
    return seq_release(in, f);
}

int single_release(inode *in, file *f)
{
    // Fetch op first: seq_release frees the seq_file that holds the pointer.
    const seq_ops *op = static_cast<seq_file *>(f->private_data)->op;
    int res = seq_release(in, f);
    kfree(op);
    return res;
}

// Drops the buffer and takes one twice as large: 0 or -ENOMEM.
static int seq_grow(seq_file *m)
{
    // The old text is not carried over, so callers must show the record again. A failed allocation
    // leaves buf null, and the next read then begins with a fresh PAGE_SIZE buffer.
    kvfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = static_cast<char *>(seq_buf_alloc(m->size));
    return m->buf ? 0 : -ENOMEM;
}

// Rebuilds the buffer state for a position from the first record on.
static int seq_replay_to(seq_file *m, loff_t offset)
{
    // Records are shown and thrown away until offset is reached. With 10-byte records and offset
    // 25, two records bring pos to 20; the third spans the target, so from and count both become 5
    // and the next read begins with those bytes. Running out of records earlier is no error: 0 is
    // returned and the next read finds the end.
    loff_t pos = 0;
    int error = 0;
    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        m->buf = static_cast<char *>(seq_buf_alloc(m->size = PAGE_SIZE));
        if (!m->buf)
            return -ENOMEM;
    }
    void *p = m->op->start(m, &m->index);
    while (p) {
        error = (int)PTR_ERR(p);
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        // A positive result from show means skip: its text is dropped and the record takes up no
        // bytes in the stream.
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        // -EAGAIN tells the caller to replay from the first record with the doubled buffer.
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            return seq_grow(m) ? -ENOMEM : -EAGAIN;
        }
        // Step on before testing the range, so that index already names the record after the one
        // kept in the buffer; otherwise a later read would show that one twice.
        p = m->op->next(m, p, &m->index);
        if (pos + (loff_t)m->count > offset) {
            m->from = (size_t)(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += (loff_t)m->count;
        m->count = 0;
        if (pos == offset)
            break;
    }
    m->op->stop(m, p);
    return error;
}

static DEFINE_RATELIMIT_STATE(seq_next_rs, 5 * HZ, 10);

ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter)
{
    seq_file *m = static_cast<seq_file *>(iocb->ki_filp->private_data);
    size_t copied = 0;
    size_t n;
    void *p;
    int err = 0;
    if (!iov_iter_count(iter))
        return 0;
    mutex_lock(&m->lock);
    // A read from offset 0 starts afresh even when read_pos is 0 as well and the replay below is
    // skipped, so leftovers are not served.
    if (iocb->ki_pos == 0) {
        m->index = 0;
        m->count = 0;
    }
    if (unlikely(iocb->ki_pos != m->read_pos)) {
        while ((err = seq_replay_to(m, iocb->ki_pos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_pos = iocb->ki_pos;
    }
    if (!m->buf) {
        m->buf = static_cast<char *>(seq_buf_alloc(m->size = PAGE_SIZE));
        if (!m->buf) {
            err = -ENOMEM;
            goto done;
        }
    }
    // Leftovers of the previous fill go out first. If some remain, the caller's space is used up
    // or the copy faulted, and no new record may overwrite them.
    if (m->count) {
        n = _copy_to_iter(m->buf + m->from, m->count, iter);
        m->count -= n;
        m->from += n;
        copied += n;
        if (m->count)
            goto done;
    }
    m->from = 0;
    p = m->op->start(m, &m->index);
    // Looks for a first record that yields text and fits whole. Skipped and empty records are
    // passed over here, since returning 0 bytes for them would look like the end of the file.
    for (;;) {
        err = (int)PTR_ERR(p);
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &m->index);
            continue;
        }
        if (!seq_has_overflowed(m))
            goto fill;
        // Close the walk before allocating, as start may have taken locks that stop drops. index
        // still names this record, so the new start resumes at it.
        m->op->stop(m, p);
        if (seq_grow(m)) {
            err = -ENOMEM;
            goto done;
        }
        p = m->op->start(m, &m->index);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto done;
fill:
    // One whole record is in the buffer; add more while the caller has room for them. offs marks
    // the end of the last good record, so a skipped, failed or oversized one can be cut off
    // cleanly.
    for (;;) {
        size_t offs = m->count;
        loff_t pos = m->index;
        p = m->op->next(m, p, &m->index);
        // An index that stays put would make a later read produce the same record again, so it is
        // moved on here.
        if (pos == m->index) {
            if (__ratelimit(&seq_next_rs))
                pr_info("seq_file: buggy .next function %ps did not update position index\n",
                        reinterpret_cast<void *>(m->op->next));
            m->index++;
        }
        if (!p || IS_ERR(p))
            break;
        if (m->count >= iov_iter_count(iter))
            break;
        err = m->op->show(m, p);
        if (err > 0) {
            m->count = offs;
        } else if (err || seq_has_overflowed(m)) {
            // index stays at the rejected record. A later read meets it as its first record and
            // there grows the buffer or returns the error.
            m->count = offs;
            break;
        }
    }
    m->op->stop(m, p);
    n = _copy_to_iter(m->buf, m->count, iter);
    copied += n;
    // The copy may end inside a record: with count 100 and room for 60, the remaining 40 bytes
    // wait at offset 60 for the next read.
    m->count -= n;
    m->from = n;
done:
    // Delivered bytes outrank an error. With none delivered, text still in the buffer means the
    // copy failed; otherwise err holds the code, or 0 at the end of the records.
    if (unlikely(!copied)) {
        copied = m->count ? (size_t)-EFAULT : (size_t)(ssize_t)err;
    } else {
        iocb->ki_pos += (loff_t)copied;
        m->read_pos += (loff_t)copied;
    }
    mutex_unlock(&m->lock);
    return (ssize_t)copied;
}

ssize_t seq_read(file *f, char *ubuf, size_t size, loff_t *ppos)
{
    iovec iov = {ubuf, size};
    kiocb kiocb = {};
    kiocb.ki_filp = f;
    kiocb.ki_pos = *ppos;
    iov_iter iter;
    iov_iter_init(&iter, ITER_DEST, &iov, 1, size);
    ssize_t ret = seq_read_iter(&kiocb, &iter);
    *ppos = kiocb.ki_pos;
    return ret;
}

// Replays at once, so a failure shows up at the seek and not at the next read. A whence other than
// 0 (absolute) or 1 (relative) gives -EINVAL, as does a negative target.
loff_t seq_lseek(file *f, loff_t offset, int whence)
{
    seq_file *m = static_cast<seq_file *>(f->private_data);
    loff_t retval = -EINVAL;
    mutex_lock(&m->lock);
    switch (whence) {
    case 1:
        offset += f->f_offset;
        [[fallthrough]];
    case 0:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->read_pos) {
            int err;
            while ((err = seq_replay_to(m, offset)) == -EAGAIN)
                ;
            // After a failed replay the buffer state matches no offset, so the file position and
            // read_pos both go back to the start.
            if (err) {
                f->f_offset = 0;
                m->read_pos = 0;
                m->index = 0;
                m->count = 0;
                retval = err;
            } else {
                m->read_pos = offset;
                f->f_offset = offset;
            }
        } else {
            f->f_offset = offset;
        }
    }
    mutex_unlock(&m->lock);
    return retval;
}

// Output operations.

void seq_vprintf(seq_file *m, const char *f, va_list args)
{
    // vsnprintf returns the length the full text needs, and its terminator takes a byte too: with
    // size 100 and count 90, a length of 9 fits and 10 is an overflow.
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        if (len >= 0 && m->count + (size_t)len < m->size) {
            m->count += (size_t)len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(seq_file *m, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    seq_vprintf(m, f, args);
    va_end(args);
}

void seq_puts(seq_file *m, const char *s)
{
    size_t len = strlen(s);
    if (m->count + len >= m->size) {
        seq_set_overflow(m);
        return;
    }
    memcpy(m->buf + m->count, s, len);
    m->count += len;
}


// All or nothing: data that does not fit is not copied in part. The length is explicit, so data
// may contain zero bytes.
int seq_write(seq_file *m, const void *data, size_t len)
{
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    seq_set_overflow(m);
    return -1;
}

void seq_pad(seq_file *m, char c)
{
    // pad_until is an offset in the buffer. The signed difference turns a field that is already
    // past its column into a negative size, which adds no spaces, where an unsigned one would be
    // huge.
    long size = (long)m->pad_until - (long)m->count;
    if (size > 0) {
        if ((size_t)size + m->count > m->size) {
            seq_set_overflow(m);
            return;
        }
        memset(m->buf + m->count, ' ', (size_t)size);
        m->count += (size_t)size;
    }
    if (c)
        seq_putc(m, c);
}

// Inline: a number line is mostly one-character separators.
static __always_inline void seq_put_separator(seq_file *m, const char *delimiter)
{
    if (!delimiter || !delimiter[0])
        return;
    if (!delimiter[1])
        seq_putc(m, delimiter[0]);
    else
        seq_puts(m, delimiter);
}

void seq_put_decimal_ull_padded(seq_file *m, const char *delimiter, unsigned long long num, unsigned int width)
{
    // Covers a one-character separator and one digit. Longer delimiters are checked by seq_puts,
    // and the field width is tested once the separator is in.
    if (m->count + 2 >= m->size)
        goto overflow;
    seq_put_separator(m, delimiter);
    if (!width)
        width = 1;
    if (m->count + width >= m->size)
        goto overflow;
    // One digit in a field of at most one: what the conversion would write.
    if (num < 10 && width == 1) {
        m->buf[m->count++] = (char)('0' + num);
        return;
    }
    {
        int len = number_to_decimal_str(m->buf + m->count, m->size - m->count, num, (int)width);
        if (!len)
            goto overflow;
        m->count += (size_t)len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num)
{
    seq_put_decimal_ull_padded(m, delimiter, num, 0);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num)
{
    // Three bytes cover a one-character separator, a minus sign and a digit.
    if (m->count + 3 >= m->size)
        goto overflow;
    seq_put_separator(m, delimiter);
    // A longer delimiter may have used up that room, so check again for the sign and digit that
    // the short path writes unchecked.
    if (m->count + 2 >= m->size)
        goto overflow;
    {
        unsigned long long v = (unsigned long long)num;
        if (num < 0) {
            m->buf[m->count++] = '-';
            // Unsigned negation also handles the lowest value: -2^63 becomes 2^63, which a signed
            // long long cannot hold.
            v = 0ull - v;
        }
        if (v < 10) {
            m->buf[m->count++] = (char)('0' + v);
            return;
        }
        int len = number_to_decimal_str(m->buf + m->count, m->size - m->count, v, 0);
        if (!len)
            goto overflow;
        m->count += (size_t)len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_hex_value(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
    seq_put_separator(m, delimiter);
    // One digit per four bits, and at least one so that 0 prints as 0. Leading zeros fill up to
    // width: 0x1a5 with width 4 gives 01a5, written from the right.
    unsigned digits = 1;
    for (unsigned long long t = v >> 4; t; t >>= 4)
        digits++;
    if (digits < width)
        digits = width;
    if (m->count + digits > m->size) {
        seq_set_overflow(m);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = digits; i--; v >>= 4)
        m->buf[m->count + i] = hex[v & 0xf];
    m->count += digits;
}

// Lends out the free tail of the buffer for direct writing; seq_commit then reports how much was
// used. A full buffer gives a null pointer and 0.
size_t seq_get_buf(seq_file *m, char **bufp)
{
    BUG_ON(m->count > m->size);
    if (m->count < m->size)
        *bufp = m->buf + m->count;
    else
        *bufp = nullptr;
    return m->size - m->count;
}

void seq_commit(seq_file *m, int num)
{
    // A negative num is how a writer reports that its text did not fit.
    if (num < 0) {
        seq_set_overflow(m);
    } else {
        BUG_ON(m->count + (size_t)num > m->size);
        m->count += (size_t)num;
    }
}

static void seq_commit_room(seq_file *m, int ret, size_t room)
{
    // A result that reaches room counts as not fitting: with room 8, a ret of 7 is committed and 8
    // sets the overflow.
    seq_commit(m, ret < 0 || (size_t)ret >= room ? -1 : ret);
}

void seq_escape(seq_file *m, const char *s, const char *esc)
{
    char *buf;
    size_t room = seq_get_buf(m, &buf);
    int ret = string_escape_mem(s, strlen(s), buf, room, ESC_OCTAL, esc);
    seq_commit_room(m, ret, room);
}

void seq_escape_mem_ascii(seq_file *m, const char *src, size_t isz)
{
    char *buf;
    size_t room = seq_get_buf(m, &buf);
    int ret = string_escape_mem_ascii(src, isz, buf, room);
    seq_commit_room(m, ret, room);
}

void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = static_cast<const u8 *>(buf);
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;
    // Stop at the first overflow, since the reader discards the partial record anyway. The last
    // line may be short: 20 bytes at rowsize 16 give lines of 16 and 4.
    for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
        size_t remaining = len - i;
        size_t linelen = remaining < (size_t)rowsize ? remaining : (size_t)rowsize;
        switch (prefix_type) {
        case 1:
            seq_printf(m, "%s%p: ", prefix_str, static_cast<const void *>(ptr + i));
            break;
        case 2:
            seq_printf(m, "%s%.8x: ", prefix_str, (unsigned)i);
            break;
        default:
            seq_printf(m, "%s", prefix_str);
            break;
        }
        char *out;
        size_t room = seq_get_buf(m, &out);
        int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, out, room, ascii);
        seq_commit_room(m, ret, room);
        seq_putc(m, '\n');
    }
}

// Copies p to s, writing characters found in esc as a backslash and three octal digits, so a space
// becomes \040. Both may lie in one buffer with p further along; an escape is refused if its four
// bytes would run past the character just read. Returns the end of the output, which is not
// terminated, or null when the gap is too small.
char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c)
            return s;
        if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = (char)('0' + ((c & 0300) >> 6));
            *s++ = (char)('0' + ((c & 070) >> 3));
            *s++ = (char)('0' + (c & 07));
        }
    }
    return nullptr;
}

// List iterators.

list_head *seq_list_start(list_head *head, loff_t pos)
{
    list_head *lh;
    list_for_each(lh, head) {
        if (pos-- == 0)
            return lh;
    }
    return nullptr;
}

// Position 0 yields the head itself, which lets show print a title line; the entries follow from
// position 1.
list_head *seq_list_start_head(list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

list_head *seq_list_next(void *v, list_head *head, loff_t *ppos)
{
    list_head *lh = static_cast<list_head *>(v)->next;
    // Counts up even at the end of the list, so the next start looks past the last entry and
    // returns null.
    ++*ppos;
    return lh == head ? nullptr : lh;
}

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos)
{
    hlist_node *node;
    hlist_for_each(node, head) {
        if (pos-- == 0)
            return node;
    }
    return nullptr;
}

hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos)
{
    if (!pos)
        return static_cast<hlist_node *>(SEQ_START_TOKEN);
    return seq_hlist_start(head, pos - 1);
}

hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos)
{
    ++*ppos;
    // The token is not a node and has no next to follow, so step from it to the first entry.
    if (v == SEQ_START_TOKEN)
        return head->first;
    return static_cast<hlist_node *>(v)->next;
}

// Readers hold the RCU read lock; the walk is the plain one, whose loads
// are the ones RCU readers need on this processor.
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos) { return seq_hlist_start(head, pos); }
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos) { return seq_hlist_start_head(head, pos); }
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos) { return seq_hlist_next(v, head, ppos); }

// One processor: the per-CPU heads are one list.
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos)
{
    hlist_node *node = seq_hlist_start(head, pos);
    *cpu = node ? 0 : 1;
    return node;
}

// *cpu changes just at the end of the list, to the same 1 that seq_hlist_start_percpu stores when
// it finds no node.
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *, int *cpu, loff_t *pos)
{
    ++*pos;
    hlist_node *node = static_cast<hlist_node *>(v);
    if (node->next)
        return node->next;
    *cpu = 1;
    return nullptr;
}

void __init seq_file_start()
{
    // Host test binaries start it from more than one fixture.
    if (seq_file_cache)
        return;
    // Must run before the first seq_open, which allocates from this cache. With SLAB_PANIC a
    // failure here halts the system, so the result needs no test.
    seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), 8, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
}
