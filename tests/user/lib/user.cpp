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

// The memory functions the kernel takes from its architecture code (names in
// parentheses: the kernel header maps calls of these to the builtins).
extern "C" void *(memcpy)(void *dst, const void *src, size_t n)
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

extern "C" void *(memset)(void *dst, int c, size_t n)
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
static int report(const char *fmt, va_list ap)
{
    char buf[256];
    vscnprintf(buf, sizeof(buf), fmt, ap);
    return printf("%s", buf);
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = report(fmt, ap);
    va_end(ap);
    return n;
}

void __warn_printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    report(fmt, ap);
    va_end(ap);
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

// regs_syscall(nr, a, b, c, d, bad): loads r13-r31 with n * 0x101, CR2-CR4,
// LR, CTR and XER with patterns, makes call nr and counts what came back
// different: bad[0] the non-volatile registers, CR fields and LR, bad[1]
// CTR and XER (which a plain call may change, a signal return may not).
asm(R"(
    .text
    .globl regs_syscall
    .type regs_syscall, @function
regs_syscall:
    mflr 0
    stw 0, 4(1)
    stwu 1, -112(1)
    stmw 13, 20(1)
    stw 8, 16(1)
    mfcr 12
    stw 12, 100(1)
    mr 0, 3
    mr 3, 4
    mr 4, 5
    mr 5, 6
    mr 6, 7
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    li \n, \n * 0x101
    .endr
    lis 9, 0x00ab
    ori 9, 9, 0xc000
    mtcrf 0x38, 9
    lis 9, 0x1357
    ori 9, 9, 0x9bdc
    mtlr 9
    lis 9, 0x2468
    ori 9, 9, 0xace0
    mtctr 9
    lis 9, 0x2000
    ori 9, 9, 0x11
    mtxer 9
    sc
    bns+ 1f
    neg 3, 3
1:  li 11, 0
    .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    cmpwi \n, \n * 0x101
    beq+ 2f
    addi 11, 11, 1
2:
    .endr
    mfcr 10
    rlwinm 10, 10, 0, 8, 19
    lis 9, 0x00ab
    ori 9, 9, 0xc000
    cmpw 10, 9
    beq+ 3f
    addi 11, 11, 1
3:  mflr 10
    lis 9, 0x1357
    ori 9, 9, 0x9bdc
    cmpw 10, 9
    beq+ 4f
    addi 11, 11, 1
4:  li 12, 0
    mfctr 10
    lis 9, 0x2468
    ori 9, 9, 0xace0
    cmpw 10, 9
    beq+ 5f
    addi 12, 12, 1
5:  mfxer 10
    lis 9, 0x2000
    ori 9, 9, 0x11
    cmpw 10, 9
    beq+ 6f
    addi 12, 12, 1
6:  lwz 8, 16(1)
    stw 11, 0(8)
    stw 12, 4(8)
    lwz 12, 100(1)
    mtcrf 0x38, 12
    lmw 13, 20(1)
    addi 1, 1, 112
    lwz 0, 4(1)
    mtlr 0
    blr
    .size regs_syscall, . - regs_syscall
)");

long run_in_child(int (*fn)())
{
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(fn());
    int status = -1;
    if (pid < 0 || sys_wait4((int)pid, &status, 0, nullptr) != pid || !wait_exited(status))
        return -1;
    return wait_exit_code(status);
}

// The value of the command-line word "name=", or null.
static const char *cmdline_value(const char *line, const char *name)
{
    const unsigned len = strlen(name);
    for (const char *p = line; *p;) {
        while (*p == ' ' || *p == '\n')
            p++;
        if (!strncmp(p, name, len))
            return p + len;
        while (*p && *p != ' ' && *p != '\n')
            p++;
    }
    return nullptr;
}

unsigned long root_magic_expected()
{
    static char line[1024];
    const long fd = sys_open("/proc/cmdline", O_RDONLY);
    const long n = fd >= 0 ? sys_read((int)fd, line, sizeof(line) - 1) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    line[n > 0 ? n : 0] = 0;
    const char *root = cmdline_value(line, "root=");
    if (root && *root && *root != ' ' && *root != '\n')
        return RAMFS_MAGIC;
    const char *types = cmdline_value(line, "rootfstype=");
    if (!types)
        return TMPFS_MAGIC;
    const char *end = strchrnul(types, ' ');
    for (const char *p = types; p + 5 <= end; p++)
        if (!strncmp(p, "tmpfs", 5))
            return TMPFS_MAGIC;
    return RAMFS_MAGIC;
}

long user_read_file(const char *path, char *buf, unsigned long size)
{
    const long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    while ((unsigned long)total + 1 < size) {
        const long n = sys_read((int)fd, buf + total, size - 1 - total);
        if (n <= 0) {
            if (n < 0 && !total)
                total = n;
            break;
        }
        total += n;
    }
    sys_close((int)fd);
    buf[total > 0 ? total : 0] = 0;
    return total;
}

long user_write_file(const char *path, const char *text)
{
    const long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    const long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

long user_dev_of(const char *path)
{
    char text[32];
    if (user_read_file(path, text, sizeof(text)) <= 0)
        return -1;
    const char *p = text;
    unsigned long major = 0, minor = 0;
    if (*p < '0' || *p > '9')
        return -1;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (unsigned long)(*p++ - '0');
    if (*p++ != ':' || *p < '0' || *p > '9')
        return -1;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (unsigned long)(*p++ - '0');
    return (long)((minor & 0xff) | (major << 8) | ((minor & ~0xfful) << 12));
}

bool path_exists(const char *path)
{
    long fd = sys_open(path, 0x200000); // a path-only open needs no right to the file
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

void yield_until_asleep(long pid)
{
    char path[32], buf[256];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    for (int turns = 0;; turns++) {
        const long fd = sys_open(path, O_RDONLY);
        if (fd < 0 && turns >= 50)
            return;
        if (fd >= 0) {
            const long n = sys_read((int)fd, buf, sizeof(buf) - 1);
            sys_close((int)fd);
            buf[n > 0 ? n : 0] = 0;
            // The state follows the name, which may hold a ')'.
            const char *end = strrchr(buf, ')');
            // A child that has ended (killed meanwhile) never will sleep.
            if (end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'Z' || end[2] == 'X'))
                return;
        }
        sys(__NR_sched_yield);
    }
}
