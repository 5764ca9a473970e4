// Start code, output and checks of the user-space test programs. The
// formatting is the kernel's own (lib/vsprintf.cpp), linked in.
#include "user.h"
#include <morvu/printf_engine.h>

char **user_environ;
int check_failures;
static unsigned long *auxv_start;

extern "C" [[noreturn]] void user_start(long *sp)
{
    const int argc = (int)sp[0];
    char **argv = reinterpret_cast<char **>(sp + 1);
    char **envp = argv + argc + 1;
    char **p = envp;
    while (*p)
        p++;
    user_environ = envp;
    auxv_start = reinterpret_cast<unsigned long *>(p + 1);
    int ret = main(argc, argv, envp);
    if (!ret && check_failures)
        ret = 1;
    sys_exit(ret);
}

unsigned long user_auxv(unsigned long type)
{
    for (unsigned long *a = auxv_start; a && a[0]; a += 2)
        if (a[0] == type)
            return a[1];
    return 0;
}

int printf(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // One write per line keeps the lines of different programs whole.
    const char *p = buf;
    while (n > 0) {
        long w = sys_write(1, p, (unsigned long)n);
        if (w <= 0)
            return -1;
        p += w;
        n -= (int)w;
    }
    return (int)(p - buf);
}

void check_report(bool ok, const char *what, const char *file, int line)
{
    if (ok) {
        printf("  ok %s\n", what);
        return;
    }
    check_failures++;
    printf("  FAIL %s (%s:%d)\n", what, file, line);
}

void check_report_eq(long got, long want, const char *what, const char *file, int line)
{
    if (got == want) {
        printf("  ok %s\n", what);
        return;
    }
    check_failures++;
    printf("  FAIL %s: got %ld (0x%lx), want %ld (0x%lx) (%s:%d)\n", what, got, got, want, want, file, line);
}

// The memory functions the kernel takes from its architecture code.
extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void *memmove(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    if (d < s)
        return memcpy(dst, src, n);
    while (n--)
        d[n] = s[n];
    return dst;
}

extern "C" void *memset(void *dst, int c, size_t n)
{
    auto *d = static_cast<unsigned char *>(dst);
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    auto *x = static_cast<const unsigned char *>(a);
    auto *y = static_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

// What the formatting and string code report through in the kernel.
int printk(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return printf("%s", buf);
}

void __warn_printk(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printf("%s", buf);
}

// Pointers print as plain hexadecimal: a test program has nothing to hide
// from itself.
char *format_pointer(const char *, char *out, char *end, void *ptr, conv_spec)
{
    char digits[2 + 2 * sizeof(void *)];
    snprintf(digits, sizeof(digits), "%lx", (unsigned long)ptr);
    for (const char *d = digits; *d; d++, out++)
        if (out < end)
            *out = *d;
    return out;
}
