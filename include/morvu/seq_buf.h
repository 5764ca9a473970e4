// A caller-owned text buffer that accumulates formatted pieces and records
// overflow (len > size) instead of failing loudly. No lock: the owner
// serialises use.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct seq_buf {
    char *buffer;
    unsigned int size;
    unsigned int len;
    s64 readpos;
};

inline void seq_buf_clear(seq_buf *s)
{
    s->len = 0;
    s->readpos = 0;
}
inline void seq_buf_init(seq_buf *s, char *buf, unsigned int size)
{
    s->buffer = buf;
    s->size = size;
    seq_buf_clear(s);
}
inline bool seq_buf_has_overflowed(const seq_buf *s) { return s->len > s->size; }
inline void seq_buf_set_overflow(seq_buf *s) { s->len = s->size + 1; }
inline unsigned int seq_buf_used(const seq_buf *s) { return s->len < s->size ? s->len : s->size; }

// Each returns 0, or -1 when the piece did not fit (the buffer is then
// marked overflowed).
__printf(2, 3) int seq_buf_printf(seq_buf *s, const char *fmt, ...);
int seq_buf_format_va(seq_buf *s, const char *fmt, va_list args);
int seq_buf_append_str(seq_buf *s, const char *str);
int seq_buf_append_char(seq_buf *s, unsigned char c);
int seq_buf_append_mem(seq_buf *s, const void *mem, unsigned int len);
int seq_buf_append_hex(seq_buf *s, const void *mem, unsigned int len);
// Copies unread text to user memory: the count copied, -EBUSY when all
// was read already, -EFAULT when nothing could be copied.
int seq_buf_copy_to_user(seq_buf *s, char *ubuf, int cnt);
