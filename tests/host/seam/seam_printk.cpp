// Host stand-in for the kernel log: messages are appended to a buffer that
// tests read and clear.
#include <morvu/printk.h>
#include "seam.h"

namespace {
char log_buf[1 << 16];
size_t log_len;
} // namespace

void seam_log_append(const char *s, size_t n)
{
    if (n > sizeof(log_buf) - 1 - log_len)
        n = sizeof(log_buf) - 1 - log_len;
    __builtin_memcpy(log_buf + log_len, s, n);
    log_len += n;
    log_buf[log_len] = 0;
}

const char *seam_log() { return log_buf; }

void seam_log_clear()
{
    log_len = 0;
    log_buf[0] = 0;
}

// Messages are formatted by the C library here (the builtin name escapes the
// renaming), so tests see the text the kernel meant to print.
int vprintk(const char *fmt, va_list ap)
{
    char buf[1024];
    int n = __builtin_vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0)
        return n;
    size_t len = (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1;
    seam_log_append(buf, len);
    return n;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintk(fmt, ap);
    va_end(ap);
    return r;
}
