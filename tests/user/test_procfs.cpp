// The per-process files as a program sees them: its own status, stat, maps,
// cmdline, environ, limits, auxv and mem; writes of the out-of-memory
// adjustment and the timer slack; a child blocked on a pipe, killed and
// reaped; and another user refused this process's memory.
#include "lib/user.h"

namespace {

constexpr unsigned long PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;
constexpr int SIGKILL = 9;

// Shared by the cases below: each read replaces the text before it, so pointers into it last only
// until the next read.
char buf[16384];
// The word that mem_cases reads and overwrites through /proc/self/mem.
u32 marker = 0x5eed1234;

// Reads until the end of the file, since one read may return only part of it. Returns the length,
// or the negative error of the open or of a failed read, and terminates the text only on success.
// A file that fills the buffer is cut at size - 1, as the next read then asks for 0 bytes and ends
// the loop.
long read_all(const char *path, char *out, unsigned long size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0;
    for (;;) {
        long n = sys_read((int)fd, out + len, size - 1 - (unsigned long)len);
        if (n <= 0) {
            if (n < 0)
                len = n;
            break;
        }
        len += n;
    }
    sys_close((int)fd);
    if (len >= 0)
        out[len] = 0;
    return len;
}

// Hands the whole string over in one write, without its terminator, and returns what the write
// returned: "500\n" gives 4.
long write_text(const char *path, const char *s)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, s, strlen(s));
    sys_close((int)fd);
    return n;
}

// Compares whole lines, so "Pid:\t5" matches neither "Pid:\t57" nor "PPid:\t5". A last line
// without a newline counts too.
bool has_line(const char *text, const char *line)
{
    unsigned long n = strlen(line);
    for (const char *p = text; *p;) {
        const char *e = strchr(p, '\n');
        unsigned long len = e ? (unsigned long)(e - p) : strlen(p);
        if (len == n && !memcmp(p, line, n))
            return true;
        if (!e)
            break;
        p = e + 1;
    }
    return false;
}

// Reads lower-case hex digits up to the first other character and leaves *end on it. With no digit
// at all the value is 0 and *end equals p.
unsigned long hex_at(const char *p, const char **end)
{
    unsigned long v = 0;
    for (;; p++) {
        char c = *p;
        unsigned d = c >= '0' && c <= '9' ? (unsigned)(c - '0') : c >= 'a' && c <= 'f' ? (unsigned)(c - 'a' + 10) : 16;
        if (d == 16)
            break;
        v = v * 16 + d;
    }
    *end = p;
    return v;
}

// The line of maps holding an address, or null; its bounds and name.
const char *maps_line_of(const char *maps, unsigned long addr, unsigned long *start, unsigned long *end)
{
    for (const char *p = maps; *p;) {
        const char *e = strchr(p, '\n');
        const char *rest;
        unsigned long s = hex_at(p, &rest);
        // The + 1 steps over the "-" between the bounds: "10000000-10002000" gives s = 0x10000000
        // and t = 0x10002000.
        unsigned long t = hex_at(rest + 1, &rest);
        // The end address is exclusive. *start and *end are written only on a match.
        if (addr >= s && addr < t) {
            *start = s;
            *end = t;
            return p;
        }
        if (!e)
            break;
        p = e + 1;
    }
    return nullptr;
}

// The line may stand in the middle of a listing, so its end is the next newline or else the
// terminator. A tail longer than the line does not match.
bool line_ends_with(const char *line, const char *tail)
{
    const char *e = strchr(line, '\n');
    unsigned long len = e ? (unsigned long)(e - line) : strlen(line);
    unsigned long n = strlen(tail);
    return len >= n && !memcmp(line + len - n, tail, n);
}

void link_cases(int pid)
{
    char want[48], got[48] = {};
    snprintf(want, sizeof want, "%d", pid);
    // readlink adds no terminator, so length and bytes are compared separately.
    long n = sys(__NR_readlink, "/proc/self", got, sizeof got);
    CHECK("self names the process", n > 0 && (unsigned long)n == strlen(want) && !memcmp(got, want, (unsigned long)n));
    snprintf(want, sizeof want, "%d/task/%d", pid, pid);
    memset(got, 0, sizeof got);
    n = sys(__NR_readlink, "/proc/thread-self", got, sizeof got);
    CHECK("thread-self names the thread", n > 0 && (unsigned long)n == strlen(want) && !memcmp(got, want, (unsigned long)n));
}

void status_and_stat_cases(int pid)
{
    CHECK("status reads", read_all("/proc/self/status", buf, sizeof buf) > 0);
    CHECK("status starts with the name", !strncmp(buf, "Name:\tprocfs\n", 13));
    // The process is running while it reads its own file.
    CHECK("the reader is running", has_line(buf, "State:\tR (running)"));
    char line[48];
    snprintf(line, sizeof line, "Pid:\t%d", pid);
    CHECK("Pid line", has_line(buf, line));
    snprintf(line, sizeof line, "PPid:\t%ld", sys(__NR_getppid));
    CHECK("PPid line", has_line(buf, line));
    CHECK("root ids", has_line(buf, "Uid:\t0\t0\t0\t0"));
    CHECK("one thread", has_line(buf, "Threads:\t1"));
    const char *size = strstr(buf, "\nVmSize:\t");
    // The newline, "VmSize:" and the tab take 9 bytes and the number 8 columns, which puts the
    // space at 17 and "kB" at 18.
    CHECK("memory lines in 8 columns", size && size[17] == ' ' && !strncmp(size + 18, "kB\n", 3));
    CHECK("heap and stack sizes", strstr(buf, "\nVmData:\t") && strstr(buf, "\nVmStk:\t"));
    CHECK("not dumping core", has_line(buf, "CoreDumping:\t0"));
    CHECK("speculation unknown", has_line(buf, "Speculation_Store_Bypass:\tunknown"));

    long n = read_all("/proc/self/stat", buf, sizeof buf);
    CHECK("stat reads", n > 0);
    char head[32];
    snprintf(head, sizeof head, "%d (procfs) R %ld ", pid, sys(__NR_getppid));
    CHECK("stat starts with pid, name, state and parent", !strncmp(buf, head, strlen(head)));
    unsigned spaces = 0;
    for (const char *p = buf; *p; p++)
        spaces += *p == ' ';
    // Fields are split by single spaces, so 52 of them have 51 between them. This works because
    // the name, procfs, holds no space itself.
    CHECK_EQ("52 fields", spaces, 51);
    CHECK("one line", n > 0 && buf[n - 1] == '\n');
}

void maps_cases()
{
    // brk with 0 changes nothing and returns the current break, which is restored near the end.
    // The heap and the anonymous region must exist before maps is read below.
    unsigned long cur = (unsigned long)sys(__NR_brk, 0);
    CHECK("the break grows", (unsigned long)sys(__NR_brk, cur + 8192) == cur + 8192);
    long anon = sys(__NR_mmap, 0, 8192, PROT_RW, MAP_PRIVATE_ANON, -1, 0);
    CHECK("an anonymous region", !sys_failed(anon));
    CHECK("maps reads", read_all("/proc/self/maps", buf, sizeof buf) > 0);
    unsigned long s, e;
    const char *text = maps_line_of(buf, (unsigned long)&maps_cases, &s, &e);
    CHECK("the program's text at 10000000", text && s == 0x10000000);
    // Two addresses of 8 digits and the "-" take 17 characters, so the permissions start there.
    CHECK("is r-xp at offset 0", text && !strncmp(text + 17, " r-xp 00000000 ", 15));
    CHECK("named by its file", text && line_ends_with(text, "/test/procfs"));
    unsigned long base = user_auxv(AT_SYSINFO_EHDR);
    const char *vdso = maps_line_of(buf, base, &s, &e);
    CHECK("the vdso line", vdso && line_ends_with(vdso, "[vdso]"));
    // 0x3000 is 12288 bytes, three pages.
    CHECK("12 KB at the vDSO base", vdso && s == base && e - s == 0x3000);
    // Its address serves to find the stack's line.
    int local = 0;
    const char *stack = maps_line_of(buf, (unsigned long)&local, &s, &e);
    CHECK("the stack line", stack && line_ends_with(stack, "[stack]"));
    const char *heap = maps_line_of(buf, cur, &s, &e);
    CHECK("the heap line", heap && line_ends_with(heap, "[heap]"));
    if (!sys_failed(anon)) {
        char want[64];
        // The text ends in a space, and the check below wants the newline straight after it, which
        // shows that the region has no name.
        snprintf(want, sizeof want, "%08lx-%08lx rw-p 00000000 00:00 0 ", (unsigned long)anon,
                 (unsigned long)anon + 8192);
        const char *a = maps_line_of(buf, (unsigned long)anon, &s, &e);
        CHECK("an anonymous line ends after its inode and a space",
              a && !strncmp(a, want, strlen(want)) && a[strlen(want)] == '\n');
        sys(__NR_munmap, anon, 8192);
    }
    sys(__NR_brk, cur);

    // Read in small pieces, the listing resumes where the last piece ended.
    static char pieces[sizeof buf];
    // The layout must not change between this read and the pieces below, or the two listings would
    // differ.
    long whole = read_all("/proc/self/maps", buf, sizeof buf);
    long fd = sys_open("/proc/self/maps", O_RDONLY);
    long got = 0;
    // The bound leaves room for a full 20 bytes, so pieces cannot overflow. A failed open, an
    // error or the end of the file stops the loop as well.
    for (long n; fd >= 0 && got + 20 < (long)sizeof pieces && (n = sys_read((int)fd, pieces + got, 20)) > 0;)
        got += n;
    sys_close((int)fd);
    CHECK("20-byte reads give the same listing", whole > 0 && got == whole && !memcmp(pieces, buf, (unsigned long)got));
}

// The strings of a vector, each with its terminator.
bool matches_vector(const char *text, long len, char *const *vec)
{
    long at = 0;
    for (; *vec; vec++) {
        // Counts the terminator, so the comparison covers the separators too: {"a", "bc"} must
        // read as 5 bytes.
        long n = (long)strlen(*vec) + 1;
        if (at + n > len || memcmp(text + at, *vec, (unsigned long)n))
            return false;
        at += n;
    }
    // Bytes left over after the last string are a mismatch.
    return at == len;
}

void vector_cases(char **argv, char **envp)
{
    long n = read_all("/proc/self/cmdline", buf, sizeof buf);
    CHECK("cmdline equals argv", n > 0 && matches_vector(buf, n, argv));
    n = read_all("/proc/self/environ", buf, sizeof buf);
    CHECK("environ equals envp", n >= 0 && matches_vector(buf, n, envp));

    n = read_all("/proc/self/limits", buf, sizeof buf);
    const char *header = "Limit                     Soft Limit           Hard Limit           Units     \n";
    CHECK("limits start with the header", n > 0 && !strncmp(buf, header, strlen(header)));
    unsigned lines = 0;
    for (const char *p = buf; *p; p++)
        lines += *p == '\n';
    // The header and 16 limits.
    CHECK_EQ("and one line per limit", lines, 17);

    long fd = sys_open("/proc/self/auxv", O_RDONLY);
    n = fd >= 0 ? sys_read((int)fd, buf, sizeof buf) : fd;
    sys_close((int)fd);
    const u32 *w = reinterpret_cast<const u32 *>(buf);
    // A pair is a 32-bit key and a 32-bit value, 8 bytes together.
    long pairs = n / 8;
    CHECK("auxv is whole pairs ending with key 0", n > 0 && n % 8 == 0 && w[(pairs - 1) * 2] == 0);
    unsigned long ehdr = 0, pagesz = 0;
    for (long i = 0; i < pairs; i++) {
        if (w[i * 2] == AT_SYSINFO_EHDR)
            ehdr = w[i * 2 + 1];
        if (w[i * 2] == AT_PAGESZ)
            pagesz = w[i * 2 + 1];
    }
    CHECK("AT_SYSINFO_EHDR is the vDSO base", ehdr && ehdr == user_auxv(AT_SYSINFO_EHDR));
    CHECK_EQ("AT_PAGESZ", pagesz, 4096);
}

// Uses addresses in this process as file offsets, so a transfer at the address of marker touches
// marker itself.
void mem_cases()
{
    long fd = sys_open("/proc/self/mem", O_RDWR);
    CHECK("mem opens", fd >= 0);
    if (fd < 0)
        return;
    u32 got = 0;
    // The 64-bit offset travels as two 32-bit arguments, high word first, after one padding
    // argument.
    CHECK_EQ("reads its own word", sys(__NR_pread64, fd, &got, 4, 0, 0, (unsigned long)&marker), 4);
    CHECK_EQ("with its value", got, marker);
    // Volatile so that the value really stands in memory, where the read through the file can find
    // it.
    volatile u32 on_stack = 0xabcd0042;
    got = 0;
    // Such an address has its top bit set and would turn negative if it were taken as a signed
    // 32-bit offset.
    CHECK("the stack is above 0x80000000", (unsigned long)&on_stack > 0x80000000ul);
    CHECK_EQ("reads a stack word", sys(__NR_pread64, fd, &got, 4, 0, 0, (unsigned long)&on_stack), 4);
    CHECK_EQ("with its value", got, on_stack);
    u32 v = 0x600df00d;
    CHECK_EQ("writes its own word", sys(__NR_pwrite64, fd, &v, 4, 0, 0, (unsigned long)&marker), 4);
    // The volatile access makes the program load the word again, since the change came through the
    // file.
    CHECK_EQ("which changes", *const_cast<volatile u32 *>(&marker), 0x600df00d);
    CHECK_EQ("an unmapped address", sys(__NR_pread64, fd, &got, 4, 0, 0, 0x1000ul), -EIO);
    CHECK_EQ("a zero-length read", sys(__NR_pread64, fd, &got, 0, 0, 0, (unsigned long)&marker), 0);
    sys_close((int)fd);
}

void control_cases()
{
    CHECK_EQ("oom_score_adj takes 500", write_text("/proc/self/oom_score_adj", "500\n"), 4);
    CHECK("and reads it back", read_all("/proc/self/oom_score_adj", buf, sizeof buf) > 0 && !strcmp(buf, "500\n"));
    // The older scale reaches 17 where the newer one reaches 1000: 500 * 17 / 1000 is 8.5, cut to
    // 8.
    CHECK("oom_adj shows it scaled", read_all("/proc/self/oom_adj", buf, sizeof buf) > 0 && !strcmp(buf, "8\n"));
    CHECK_EQ("1001 is out of range", write_text("/proc/self/oom_score_adj", "1001"), -EINVAL);
    // The lowest value of the old scale maps to the lowest of the new one, -1000, without
    // rounding.
    CHECK_EQ("oom_adj -17", write_text("/proc/self/oom_adj", "-17"), 3);
    CHECK("is oom_score_adj -1000",
          read_all("/proc/self/oom_score_adj", buf, sizeof buf) > 0 && !strcmp(buf, "-1000\n"));
    CHECK_EQ("oom_adj 16 is out of range", write_text("/proc/self/oom_adj", "16"), -EINVAL);
    CHECK_EQ("back to 0", write_text("/proc/self/oom_score_adj", "0"), 1);

    // The name keeps the newline written with it; the write counts every byte.
    static char name[32];
    CHECK("comm reads the name", read_all("/proc/self/comm", name, sizeof name) > 1);
    CHECK_EQ("comm takes \"foo\\n\"", write_text("/proc/self/comm", "foo\n"), 4);
    // Reading adds a newline of its own, so the 4 bytes written come back as 5.
    CHECK("and keeps its 4 bytes", read_all("/proc/self/comm", buf, sizeof buf) == 5 && !strcmp(buf, "foo\n\n"));
    // Drops the newline that reading added, or it would become part of the restored name.
    name[strlen(name) - 1] = 0;
    CHECK_EQ("the old name again", write_text("/proc/self/comm", name), (long)strlen(name));

    CHECK_EQ("timerslack_ns takes 12345", write_text("/proc/self/timerslack_ns", "12345"), 5);
    CHECK("and reads it back", read_all("/proc/self/timerslack_ns", buf, sizeof buf) > 0 && !strcmp(buf, "12345\n"));
    CHECK_EQ("a negative slack", write_text("/proc/self/timerslack_ns", "-1"), -EINVAL);
    // The number is 2^64, one more than 64 bits can hold.
    CHECK_EQ("a slack beyond 64 bits", write_text("/proc/self/timerslack_ns", "18446744073709551616"), -ERANGE);
    CHECK_EQ("0 restores the default", write_text("/proc/self/timerslack_ns", "0"), 1);

    CHECK_EQ("coredump_filter takes 0x33", write_text("/proc/self/coredump_filter", "0x33"), 4);
    // 0x33 is 0011 0011 in binary. The file shows 8 hex digits and a newline, 9 bytes.
    CHECK("and shows bits 0, 1, 4 and 5",
          read_all("/proc/self/coredump_filter", buf, sizeof buf) == 9 && !strcmp(buf, "00000033\n"));
    CHECK_EQ("a filter that is no number", write_text("/proc/self/coredump_filter", "x"), -EINVAL);
    // Belongs to the timer slack reset to 0 above: the default is 50000 ns.
    CHECK("which is 50000", read_all("/proc/self/timerslack_ns", buf, sizeof buf) > 0 && !strcmp(buf, "50000\n"));
}

// A child blocked reading an empty pipe, then killed and reaped.
void blocked_child_cases()
{
    int p[2];
    CHECK_EQ("a pipe", sys(__NR_pipe, p), 0);
    long child = sys_fork();
    if (child == 0) {
        char c;
        // Blocks for good, because both processes keep the write end open and nobody writes, so
        // neither data nor end of file arrives.
        sys_read(p[0], &c, 1);
        sys_exit(0);
    }
    char path[48];
    snprintf(path, sizeof path, "/proc/%ld/stat", child);
    char head[24];
    snprintf(head, sizeof head, "%ld (procfs) S ", child);
    bool asleep = false;
    // The child may not have reached its read yet, so its state is polled, giving up the processor
    // between tries, 2000 times at most.
    for (int i = 0; i < 2000 && !asleep; i++) {
        asleep = read_all(path, buf, sizeof buf) > 0 && !strncmp(buf, head, strlen(head));
        if (!asleep)
            sys(__NR_sched_yield);
    }
    CHECK("the blocked child sleeps", asleep);
    snprintf(path, sizeof path, "/proc/%ld/syscall", child);
    CHECK("and is in read", read_all(path, buf, sizeof buf) > 0 && !strncmp(buf, "3 ", 2));
    char want[24];
    // The first argument follows the call number in hex: a read end of 3 would give "3 0x3 ".
    snprintf(want, sizeof want, "3 0x%x ", p[0]);
    CHECK("of the pipe's read end", !strncmp(buf, want, strlen(want)));
    sys(__NR_kill, child, SIGKILL);
    // Dead but not reaped: a zombie until wait4.
    struct {
        int signo, errno_, code, pid, uid, status;
        int pad[26];
    } info = {};
    constexpr int P_PID = 1, WEXITED = 4, WNOWAIT = 0x01000000;
    // Waits until the child has died, but WNOWAIT leaves it unreaped, so the zombie state can be
    // read without polling.
    CHECK_EQ("waitid without reaping", sys(__NR_waitid, P_PID, child, &info, WEXITED | WNOWAIT, 0), 0);
    snprintf(path, sizeof path, "/proc/%ld/stat", child);
    snprintf(head, sizeof head, "%ld (procfs) Z ", child);
    CHECK("the killed child is a zombie", read_all(path, buf, sizeof buf) > 0 && !strncmp(buf, head, strlen(head)));
    int status = 0;
    CHECK_EQ("reaped", sys_wait4((int)child, &status, 0, nullptr), child);
    snprintf(path, sizeof path, "/proc/%ld/stat", child);
    CHECK_EQ("its directory is gone", sys_open(path, O_RDONLY), -ENOENT);
    sys_close(p[0]);
    sys_close(p[1]);
}

// Field n (from 1) of a stat line; the name may hold spaces.
const char *stat_field(const char *line, unsigned n)
{
    // Searches for the last ")" because the name itself may hold brackets and spaces. Field 3
    // starts two characters on, and fields 1 and 2 cannot be asked for.
    const char *p = strrchr(line, ')');
    if (!p || n < 3)
        return nullptr;
    p += 2;
    for (unsigned f = 3; f < n; f++) {
        p = strchr(p, ' ');
        if (!p)
            return nullptr;
        p++;
    }
    return p;
}

// Another user may not read this process's memory or environment.
void other_user_cases(int pid)
{
    long child = sys_fork();
    if (child == 0) {
        // Counts the cases that failed and becomes the exit code, so 0 means that each one held.
        int bad = 0;
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            bad++;
        char path[48];
        snprintf(path, sizeof path, "/proc/%d/mem", pid);
        bad += sys_open(path, O_RDONLY) != -EACCES;
        snprintf(path, sizeof path, "/proc/%d/environ", pid);
        bad += sys_open(path, O_RDONLY) != -EACCES;
        snprintf(path, sizeof path, "/proc/%d/status", pid);
        bad += read_all(path, buf, sizeof buf) <= 0;
        // stat hides the layout from a reader that may not trace.
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        const char *f26 = read_all(path, buf, sizeof buf) > 0 ? stat_field(buf, 26) : nullptr;
        // Fields 26 to 30 are the code's bounds, the stack's start and the saved stack and
        // instruction pointers. A reader without the right to trace gets 1 1 0 0 0 in their place.
        bad += !f26 || strncmp(f26, "1 1 0 0 0 ", 10);
        sys_exit(bad);
    }
    int status = 0;
    CHECK_EQ("the other user's child", sys_wait4((int)child, &status, 0, nullptr), child);
    CHECK("is refused mem and environ but reads status", wait_exited(status) && wait_exit_code(status) == 0);
}

// A program that writes a longer title over its arguments, running on into
// the environment, is shown up to the title's terminator.
void retitle_cases(int argc, char **argv)
{
    char *start = argv[0];
    // One past the terminator of the last argument; the strings lie one after another in memory.
    char *end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
    unsigned long span = (unsigned long)(end - start);
    char title[96];
    // Eight characters longer than the arguments with their terminators, but at most 95 so that
    // the terminator fits. With a span of 13 the title has 21 characters, and copying it with its
    // terminator runs 9 bytes into the environment.
    unsigned long n = span + 8 < sizeof title ? span + 8 : sizeof title - 1;
    for (unsigned long i = 0; i < n; i++)
        title[i] = (char)('a' + i % 26);
    title[n] = 0;
    // The copy below writes past the arguments, so the environment has to start right there.
    CHECK("the environment follows the arguments", user_environ[0] == end);
    memcpy(start, title, n + 1);
    long got = read_all("/proc/self/cmdline", buf, sizeof buf);
    CHECK_EQ("the whole title and its terminator", got, (long)n + 1);
    CHECK("is read", got > 0 && !memcmp(buf, title, n + 1));
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    int pid = (int)sys_getpid();
    link_cases(pid);
    status_and_stat_cases(pid);
    maps_cases();
    vector_cases(argv, envp);
    mem_cases();
    control_cases();
    blocked_child_cases();
    other_user_cases(pid);
    // Must stay last, and in any case after vector_cases: it overwrites the strings of argv and
    // the start of the environment.
    retitle_cases(argc, argv);
    return check_failures ? 1 : 0;
}
