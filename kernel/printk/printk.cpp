// Early kernel log: formats a message and hands it to the debug console.
// The ring buffer, record forms and console list replace this path later;
// until then only the conversions the boot code uses are understood.
#include <morvu/printk.h>
#include <morvu/udbg.h>

namespace {

void put_num(unsigned long long v, unsigned base, bool neg, int width, char pad)
{
    char buf[24];
    int n = 0;
    do {
        buf[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    if (neg)
        buf[n++] = '-';
    while (n < width--)
        udbg_putc(pad);
    while (n)
        udbg_putc(buf[--n]);
}

} // namespace

int vprintk(const char *fmt, va_list ap)
{
    if (fmt[0] == KERN_SOH_ASCII && fmt[1])
        fmt += 2;
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') {
            udbg_putc(*p);
            continue;
        }
        p++;
        char pad = ' ';
        int width = 0;
        if (*p == '0') {
            pad = '0';
            p++;
        }
        while (*p >= '0' && *p <= '9')
            width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l') {
            longs++;
            p++;
        }
        switch (*p) {
        case 'd': {
            long long v = longs == 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
            put_num(v < 0 ? -(unsigned long long)v : (unsigned long long)v, 10, v < 0, width, pad);
            break;
        }
        case 'u':
        case 'x': {
            unsigned long long v = longs == 2 ? va_arg(ap, unsigned long long)
                                   : longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
            put_num(v, *p == 'x' ? 16 : 10, false, width, pad);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            udbg_puts(s ? s : "(null)");
            break;
        }
        case 'c':
            udbg_putc((char)va_arg(ap, int));
            break;
        case '%':
            udbg_putc('%');
            break;
        default:
            if (!*p)
                return 0;
            udbg_putc(*p);
        }
    }
    return 0;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintk(fmt, ap);
    va_end(ap);
    return r;
}
