// The out-of-memory killer from a program: a child that touches anonymous
// memory without end is killed and its memory comes back; SysRq 'f' kills
// by score, a +1000 child first and never a -1000 one. The program itself
// is never a candidate. With
// "oom_panic=1" on the command line it sets vm.panic_on_oom and runs the
// machine out of memory, which must end in the panic.
#include "lib/user.h"

namespace {

constexpr int SIGKILL = 9;
constexpr unsigned long MB = 1ul << 20;
constexpr int PROT_RW = 3, MAP_PRIVATE_ANON = 0x22;

long read_number_after(const char *path, const char *key)
{
    static char buf[8192];
    if (user_read_file(path, buf, sizeof buf) <= 0)
        return -1;
    const char *p = strstr(buf, key);
    if (!p)
        return -1;
    p += strlen(key);
    while (*p == ' ' || *p == ':')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

long oom_kills() { return read_number_after("/proc/vmstat", "\noom_kill "); }
long mem_free_kb() { return read_number_after("/proc/meminfo", "MemFree"); }

void write_file(const char *path, const char *text)
{
    const long fd = sys_open(path, O_WRONLY);
    if (fd >= 0) {
        (void)sys_write((int)fd, text, strlen(text));
        sys_close((int)fd);
    }
}

void set_adj(const char *value) { write_file("/proc/self/oom_score_adj", value); }

void pause_ticks(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    (void)sys(__NR_nanosleep, ts, 0);
}

// Touches anonymous memory 64 KB at a time, until stop() says so.
void touch_until(bool (*stop)())
{
    for (;;) {
        char *p = reinterpret_cast<char *>(sys(__NR_mmap, 0, MB, PROT_RW, MAP_PRIVATE_ANON, -1, 0));
        if ((long)p < 0 && (long)p > -4096)
            sys_exit(3);
        for (unsigned long off = 0; off < MB; off += 4096) {
            p[off] = 1;
            if ((off & 0xffff) == 0 && stop())
                return;
        }
    }
}

bool never() { return false; }

void touch_mb(unsigned long n)
{
    char *p = reinterpret_cast<char *>(sys(__NR_mmap, 0, n * MB, PROT_RW, MAP_PRIVATE_ANON, -1, 0));
    if ((long)p < 0 && (long)p > -4096)
        sys_exit(3);
    for (unsigned long off = 0; off < n * MB; off += 4096)
        p[off] = 1;
}

int wait_status(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}

void runaway_child_is_killed_and_memory_returns()
{
    // What the killer's report is held against (tests/emu/test_oom.py).
    printf("oom: meminfo MemTotal %ld SUnreclaim %ld\n", read_number_after("/proc/meminfo", "MemTotal"),
           read_number_after("/proc/meminfo", "SUnreclaim"));
    const long free_before = mem_free_kb();
    const long kills = oom_kills();
    const long pid = sys_fork();
    if (pid == 0) {
        set_adj("0");
        touch_until(never);
        sys_exit(0);
    }
    const int status = wait_status(pid);
    CHECK_EQ("the runaway child ends by SIGKILL", status & 0x7f, SIGKILL);
    CHECK_EQ("one kill is counted", oom_kills(), kills + 1);
    // The exit and the reaper give the memory back.
    long free_after = 0;
    for (int i = 0; i < 30; i++) {
        free_after = mem_free_kb();
        if (free_after + 1024 >= free_before)
            break;
        pause_ticks(100);
    }
    CHECK("MemFree comes back to within 1 MB", free_after + 1024 >= free_before);
}

// A child that holds mb megabytes at the given score adjustment.
long holder(unsigned long mb, const char *adj)
{
    const long pid = sys_fork();
    if (pid == 0) {
        set_adj(adj);
        touch_mb(mb);
        for (;;)
            pause_ticks(1000);
    }
    yield_until_asleep(pid);
    return pid;
}

// SysRq 'f' picks by score alone, without a shortage to race with.
void sysrq_f_kills_by_score_and_spares_the_protected()
{
    // Small enough to leave room in a small memory: a real shortage here
    // would let the killer choose before SysRq does.
    const long protected_pid = holder(3, "-1000");
    const long favoured = holder(1, "1000");
    const long plain = holder(2, "0");
    const long kills = oom_kills();
    write_file("/proc/sysrq-trigger", "f");
    CHECK_EQ("the +1000 child goes first, though smallest", wait_status(favoured) & 0x7f, SIGKILL);
    write_file("/proc/sysrq-trigger", "f");
    CHECK_EQ("then the largest child that may be killed", wait_status(plain) & 0x7f, SIGKILL);
    CHECK_EQ("two kills are counted", oom_kills(), kills + 2);
    CHECK_EQ("the -1000 child, the largest, is still there", sys(__NR_kill, protected_pid, 0), 0);
    (void)sys(__NR_kill, protected_pid, SIGKILL);
    CHECK_EQ("and ends only by our own signal", wait_status(protected_pid) & 0x7f, SIGKILL);
}

bool cmdline_has(const char *word)
{
    static char buf[1024];
    return user_read_file("/proc/cmdline", buf, sizeof buf) > 0 && strstr(buf, word);
}

} // namespace

int main(int, char **, char **)
{
    // Only the children are candidates.
    set_adj("-1000");
    if (cmdline_has("oom_panic=1")) {
        write_file("/proc/sys/vm/panic_on_oom", "1");
        touch_until(never);
        return 1;
    }
    runaway_child_is_killed_and_memory_returns();
    sysrq_f_kills_by_score_and_spares_the_protected();
    return check_failures ? 1 : 0;
}
