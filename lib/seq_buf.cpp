// Bounded print buffer.
#include <morvu/seq_buf.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>
#include <morvu/kernel.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/uaccess.h>

namespace {
// Appends text and raw bytes to a fixed-size buffer without writing past its size. An append that
// does not fit sets the overflow mark and returns -1, so callers can check each call or the mark.
// len is where the next append starts, while readpos separately tracks how much has gone out to
// user space.
inline bool seq_buf_can_fit(const seq_buf *s, size_t len) { return s->len + len <= s->size; }
} // namespace

int seq_buf_format_va(seq_buf *s, const char *fmt, va_list args)
{
    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        // vsnprintf returns the length the whole text needs, even when it had to cut it. With size
        // 16 and len 10, a text of 5 characters is counted, while one of 6 is refused although its
        // first 5 are already in the buffer.
        int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        // A text that exactly fills the room has no room for its terminator.
        if (s->len + static_cast<unsigned int>(len) < s->size) {
            s->len += static_cast<unsigned int>(len);
            return 0;
        }
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_printf(seq_buf *s, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = seq_buf_format_va(s, fmt, ap);
    va_end(ap);
    return ret;
}

int seq_buf_append_str(seq_buf *s, const char *str)
{
    const size_t len = strlen(str);
    WARN_ON(s->size == 0);
    // The terminator is copied but not counted.
    if (seq_buf_can_fit(s, len + 1)) {
        memcpy(s->buffer + s->len, str, len + 1);
        // The next append starts on the terminator and overwrites it, which keeps the text in one
        // piece.
        s->len += static_cast<unsigned int>(len);
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_append_char(seq_buf *s, unsigned char c)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, 1)) {
        s->buffer[s->len++] = static_cast<char>(c);
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_append_mem(seq_buf *s, const void *mem, unsigned int len)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, mem, len);
        s->len += len;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_append_hex(seq_buf *s, const void *mem, unsigned int len)
{
    constexpr unsigned int group = 8;
    char hex[group * 2 + 1];
    const u8 *data = static_cast<const u8 *>(mem);
    WARN_ON(s->size == 0);

    while (len) {
        const unsigned int start_len = min(len, group);
        unsigned int j = 0;
        for (unsigned int i = 0; i < start_len; i++) {
            hex[j++] = hex_asc_hi(data[i]);
            hex[j++] = hex_asc_lo(data[i]);
        }
        if (WARN_ON_ONCE(j == 0 || j / 2 > len))
            break;
        hex[j++] = ' ';
        seq_buf_append_mem(s, hex, j);
        if (seq_buf_has_overflowed(s))
            return -1;
        // The added space makes j odd and the division drops it: 8 bytes give 17 characters, and j
        // / 2 is 8 again. Ten bytes take two passes and 22 characters.
        len -= j / 2;
        data += j / 2;
    }
    return 0;
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user);

// Copies unread text out; the bytes copied, -EBUSY when all was read, or
// -EFAULT when not one byte reached the user buffer.
int seq_buf_copy_to_user(seq_buf *s, char __user *ubuf, int cnt)
{
    if (!cnt)
        return 0;
    const unsigned int used = seq_buf_used(s);
    if (used <= s->readpos)
        return -EBUSY;
    const unsigned int avail = used - static_cast<unsigned int>(s->readpos);
    unsigned int len = cnt < 0 ? 0 : static_cast<unsigned int>(cnt);
    if (len > avail)
        len = avail;
    __check_object_size(s->buffer + s->readpos, len, true);
    const unsigned long left = _copy_to_user(ubuf, s->buffer + s->readpos, len);
    // A negative cnt became length 0, so left equals len and the result is -EFAULT. A partial copy
    // succeeds: 100 bytes with 30 left over move readpos by 70 and return 70.
    if (left == len)
        return -EFAULT;
    const unsigned int copied = len - static_cast<unsigned int>(left);
    s->readpos += copied;
    return static_cast<int>(copied);
}
