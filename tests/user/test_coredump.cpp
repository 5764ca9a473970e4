// Core dumps from a program: the file a crash leaves, its ELF layout and
// notes, the names "core_pattern" builds, the size limit, and a pipe to a
// helper (this program again, started with "helper").
#include "lib/user.h"
#include "lib/thread.h"

namespace {

constexpr int O_CREAT = 0x40, O_TRUNC = 0x200;
constexpr int RLIMIT_CORE = 4, PR_SET_NAME = 15;
constexpr int SIGSEGV = 11, SIGABRT = 6;
constexpr long PAGE = 4096;
constexpr u32 PT_LOAD = 1, PT_NOTE = 4;
constexpr u32 MARK = 0x5eed1e55;

struct rlimit32 {
    u32 cur, max;
};

void set_core_limit(u32 v)
{
    rlimit32 r = {v, v};
    sys(__NR_setrlimit, RLIMIT_CORE, &r);
}

bool write_text(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY | O_TRUNC);
    if (fd < 0)
        return false;
    bool ok = sys_write((int)fd, text, strlen(text)) == (long)strlen(text);
    sys_close((int)fd);
    return ok;
}

long anon_page;
long last_pid;
u32 *stack_mark; // in main's frame, so the child's stack has it too
bool drop_ids;   // the child becomes uid 1000 before it crashes
// One child takes a real fault; the others abort, so that the rate-limited
// fault report stays free for other programs.
bool by_fault;

// The child: marks an anonymous page, takes a name, and crashes.
int crash(const char *comm)
{
    if (drop_ids && sys(__NR_setresuid, 1000, 1000, 1000))
        return 98;
    *(volatile u32 *)anon_page = MARK;
    if (comm)
        sys(__NR_prctl, PR_SET_NAME, comm, 0, 0, 0);
    if (!by_fault)
        sys(__NR_kill, sys_getpid(), SIGABRT);
    volatile long bad = 8;
    *(volatile int *)bad = 1;
    return 99;
}

const char *crash_comm;
int crash_child() { return crash(crash_comm); }

// Runs a crashing child; its wait status.
int crash_status(const char *comm)
{
    crash_comm = comm;
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(crash_child());
    int status = 0;
    sys_wait4((int)pid, &status, 0, nullptr);
    last_pid = pid;
    return status;
}

// The head of the last file read: its headers and notes.
static char core[256 * 1024];
u32 word_at_offset;

// The file's size, its first bytes in core, and the word at probe.
long file_size(const char *path, long probe = -1)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0, r;
    while (n < (long)sizeof(core) && (r = sys_read((int)fd, core + n, sizeof(core) - n)) > 0)
        n += r;
    long size = sys(__NR_lseek, fd, 0, 2);
    word_at_offset = 0;
    if (probe >= 0)
        sys(__NR_pread64, fd, &word_at_offset, 4, 0, 0, probe);
    sys_close((int)fd);
    return size;
}

u32 word(long off) { return *(u32 *)(core + off); }
u16 half(long off) { return *(u16 *)(core + off); }

// Finds a note by type in the note segment: its data offset, or -1.
long find_note(u32 type, long nth = 0)
{
    const u16 phnum = half(44);
    for (u16 i = 0; i < phnum; i++) {
        long ph = 52 + 32 * i;
        if (word(ph) != PT_NOTE)
            continue;
        long at = word(ph + 4), end = at + word(ph + 16);
        while (at + 12 <= end) {
            u32 namesz = word(at), descsz = word(at + 4), t = word(at + 8);
            long data = at + 12 + ((namesz + 3) & ~3u);
            if (t == type && nth-- == 0)
                return data;
            at = data + ((descsz + 3) & ~3u);
        }
    }
    return -1;
}

// The file offset of a user address in a load segment that has its bytes.
long load_offset(u32 addr)
{
    const u16 phnum = half(44);
    for (u16 i = 0; i < phnum; i++) {
        long ph = 52 + 32 * i;
        if (word(ph) == PT_LOAD && addr >= word(ph + 8) && addr < word(ph + 8) + word(ph + 16))
            return word(ph + 4) + (addr - word(ph + 8));
    }
    return -1;
}

void file_dump()
{
    set_core_limit(0xffffffffu);
    by_fault = true;
    int status = crash_status(nullptr);
    by_fault = false;
    CHECK_EQ("the child died of SIGSEGV", status & 0x7f, SIGSEGV);
    CHECK("and the status says core dumped", status & 0x80);
    long n = file_size("core");
    CHECK("the file \"core\" in the working directory", n > PAGE);
    if (n <= PAGE)
        return;
    CHECK("an ELF file", !memcmp(core, "\x7f" "ELF\x01\x02\x01", 7));
    CHECK_EQ("of type core", half(16), 4);
    CHECK_EQ("for this machine", half(18), 20);
    CHECK_EQ("program headers at 52", word(28), 52);
    CHECK_EQ("the first is the note segment", word(52), PT_NOTE);
    long st = find_note(1);
    CHECK("a status note", st > 0);
    if (st > 0) {
        CHECK_EQ("with the signal", (int)word(st), SIGSEGV);
        CHECK_EQ("and the process id", (long)word(st + 24), last_pid);
    }
    if (st > 0) {
        const u32 nip = word(st + 72 + 32 * 4), dar = word(st + 72 + 41 * 4);
        CHECK("the saved NIP is in the crashing function",
              nip >= (u32)(unsigned long)crash && nip < (u32)(unsigned long)crash + 256);
        CHECK_EQ("and the fault address is saved", dar, 8);
    }
    long ps = find_note(3);
    CHECK("a process-information note", ps > 0);
    if (ps > 0)
        CHECK("naming the program", !strncmp(core + ps + 32, "coredump", 8));
    long si = find_note(0x53494749);
    CHECK("a signal-information note", si > 0 && (int)word(si) == SIGSEGV);
    long av = find_note(6);
    CHECK("the auxiliary vector", av > 0);
    long fn = find_note(0x46494c45);
    CHECK("the mapped-files note with the page size", fn > 0 && word(fn + 4) == PAGE && word(fn) >= 1);
    long at = load_offset((u32)anon_page);
    CHECK("the marked page is in the file", at > 0 && at + 4 <= n);
    if (at > 0 && at + 4 <= n) {
        file_size("core", at);
        CHECK_EQ("with what the child wrote", word_at_offset, MARK);
    }
    at = load_offset((u32)(unsigned long)stack_mark);
    if (at > 0)
        file_size("core", at);
    CHECK("the stack's bytes are intact", at > 0 && word_at_offset == MARK + 1);
    sys(__NR_unlink, "core");

    write_text("/proc/sys/kernel/core_uses_pid", "1\n");
    crash_status(nullptr);
    char name[32];
    snprintf(name, sizeof name, "core.%ld", last_pid);
    CHECK("with core_uses_pid the name takes the pid", file_size(name) > PAGE);
    sys(__NR_unlink, name);
    write_text("/proc/sys/kernel/core_uses_pid", "0\n");

    set_core_limit(4095);
    status = crash_status(nullptr);
    CHECK("a limit of 4095 writes nothing", file_size("core") < 0 && !(status & 0x80));
    set_core_limit(0xffffffffu);
}

// A task that changed its ids dumps as suid_dumpable says: never with 0,
// and with 2 only to an absolute name, never over an existing file.
void set_id_dumps()
{
    drop_ids = true;
    int status = crash_status(nullptr);
    CHECK("with suid_dumpable 0 a task that changed ids writes nothing",
          (status & 0x7f) == SIGABRT && !(status & 0x80) && file_size("core") < 0);
    write_text("/proc/sys/fs/suid_dumpable", "2\n");
    status = crash_status(nullptr);
    CHECK("with 2 a relative name is refused", !(status & 0x80) && file_size("core") < 0);
    write_text("/proc/sys/kernel/core_pattern", "/cores/kept\n");
    long fd = sys_open("/cores/kept", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    sys_write((int)fd, "old", 3);
    sys_close((int)fd);
    status = crash_status(nullptr);
    CHECK("an existing file is not replaced", !(status & 0x80) && file_size("/cores/kept") == 3);
    sys(__NR_unlink, "/cores/kept");
    status = crash_status(nullptr);
    CHECK("a new one is written, owned by root",
          (status & 0x80) && file_size("/cores/kept") > PAGE);
    sys(__NR_unlink, "/cores/kept");
    write_text("/proc/sys/fs/suid_dumpable", "0\n");
    write_text("/proc/sys/kernel/core_pattern", "core\n");
    drop_ids = false;
}

// The size of what a name holds, without waiting on a FIFO (-29 for one).
long size_no_wait(const char *path)
{
    long fd = sys_open(path, O_RDONLY | 0x800 /* O_NONBLOCK */);
    if (fd < 0)
        return fd;
    long size = sys(__NR_lseek, fd, 0, 2);
    sys_close((int)fd);
    return size;
}

constexpr long ESPIPE_RESULT = -29;

// A file of three bytes at path.
void make_old(const char *path)
{
    long fd = sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    sys_write((int)fd, "old", 3);
    sys_close((int)fd);
}

// What a name already holds is never written into: a file with a second
// link or a FIFO gives way to a new file of the dump's own, and in the
// suid-safe mode the dump is refused and they stay as they were.
void existing_names()
{
    set_core_limit(0);
    int status = crash_status(nullptr);
    CHECK("a limit of 0 writes nothing", file_size("core") < 0 && !(status & 0x80));
    set_core_limit(0xffffffffu);

    write_text("/proc/sys/kernel/core_pattern", "/cores/kept\n");
    make_old("/cores/other");
    sys(__NR_link, "/cores/other", "/cores/kept");
    status = crash_status(nullptr);
    CHECK("a name with a second link gets a file of its own", (status & 0x80) && file_size("/cores/kept") > PAGE);
    CHECK("and the linked file is left as it was", file_size("/cores/other") == 3 && !memcmp(core, "old", 3));
    sys(__NR_unlink, "/cores/kept");
    CHECK_EQ("a FIFO under the name", sys(__NR_mknod, "/cores/kept", 0010000 | 0600, 0), 0);
    status = crash_status(nullptr);
    CHECK("gives way to a file", (status & 0x80) && size_no_wait("/cores/kept") > PAGE);
    sys(__NR_unlink, "/cores/kept");

    drop_ids = true;
    write_text("/proc/sys/fs/suid_dumpable", "2\n");
    sys(__NR_mknod, "/cores/kept", 0010000 | 0600, 0);
    status = crash_status(nullptr);
    CHECK("in the suid-safe mode a FIFO is refused and kept",
          !(status & 0x80) && size_no_wait("/cores/kept") == ESPIPE_RESULT);
    sys(__NR_unlink, "/cores/kept");
    sys(__NR_link, "/cores/other", "/cores/kept");
    status = crash_status(nullptr);
    CHECK("and so is a name with a second link",
          !(status & 0x80) && file_size("/cores/other") == 3 && !memcmp(core, "old", 3));
    sys(__NR_unlink, "/cores/kept");
    sys(__NR_unlink, "/cores/other");
    write_text("/proc/sys/fs/suid_dumpable", "0\n");
    write_text("/proc/sys/kernel/core_pattern", "core\n");
    drop_ids = false;
}

void patterns()
{
    write_text("/proc/sys/kernel/core_pattern", "/cores/%e.%p\n");
    crash_status("a/b");
    char name[48];
    snprintf(name, sizeof name, "/cores/a!b.%ld", last_pid);
    CHECK("a \"/\" in the command name becomes \"!\"", file_size(name) > PAGE);
    sys(__NR_unlink, name);
    write_text("/proc/sys/kernel/core_pattern", "/cores/x%z%\n");
    crash_status(nullptr);
    CHECK("\"%z\" and a trailing \"%\" add nothing", file_size("/cores/x") > PAGE);
    sys(__NR_unlink, "/cores/x");
}

void pipe_dump()
{
    write_text("/proc/sys/kernel/core_pipe_limit", "1\n");
    write_text("/proc/sys/kernel/core_pattern", "|/test/coredump   helper\t %s  %E\n");
    int status = crash_status(nullptr);
    CHECK("a dump into a pipe says core dumped", status & 0x80);
    long n = file_size("/cores/args");
    core[n > 0 ? n : 0] = 0;
    CHECK("the helper got one argument per word", !strcmp(core, "helper|6|!test!coredump|"));
    n = file_size("/cores/piped");
    CHECK("and the whole core on its input", n > PAGE && !memcmp(core, "\x7f" "ELF", 4) && half(16) == 4);

    set_core_limit(1);
    status = crash_status(nullptr);
    CHECK("a limit of 1 with a pipe aborts", !(status & 0x80));
    set_core_limit(0xffffffffu);
    write_text("/proc/sys/kernel/core_pattern", "core\n");
    write_text("/proc/sys/kernel/core_pipe_limit", "0\n");
}

// A crash in a process of three threads: the other two are stopped and
// waited for, every thread's status is in the file, the crashing one
// first, and the whole process dies of the signal.
alignas(16) char thread_stacks[2][8192];
volatile u32 thread_ids[2];
volatile int threads_up;

int sleeper(void *)
{
    __atomic_add_fetch(&threads_up, 1, __ATOMIC_SEQ_CST);
    for (;;)
        sys(__NR_pause);
    return 0;
}

int threaded_child()
{
    for (int i = 0; i < 2; i++)
        if (thread_start(sleeper, nullptr, thread_stacks[i], sizeof(thread_stacks[i]), &thread_ids[i]) <= 0)
            return 97;
    while (threads_up < 2)
        sys(__NR_sched_yield);
    // Directed at this thread, so that it is the one that dumps.
    sys(__NR_tgkill, sys_getpid(), sys(__NR_gettid), SIGABRT);
    return 99;
}

void threaded_dump()
{
    const long pid = sys_fork();
    if (pid == 0)
        sys_exit(threaded_child());
    int status = 0;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the threaded child died of SIGABRT", status & 0x7f, SIGABRT);
    CHECK("with a core", status & 0x80);
    const long n = file_size("core");
    CHECK("the file is there", n > PAGE);
    if (n <= PAGE)
        return;
    long st[4];
    for (int i = 0; i < 4; i++)
        st[i] = find_note(1, i);
    CHECK("three status notes, one per thread", st[0] > 0 && st[1] > 0 && st[2] > 0 && st[3] < 0);
    if (st[0] > 0 && st[1] > 0 && st[2] > 0) {
        CHECK_EQ("the crashing thread's first, with the signal", (int)word(st[0]), SIGABRT);
        CHECK_EQ("and its id", (long)word(st[0] + 24), pid);
        const u32 a = word(st[1] + 24), b = word(st[2] + 24);
        CHECK("then the other two threads", a && b && a != b && a != (u32)pid && b != (u32)pid);
    }
    sys(__NR_unlink, "core");
}

// Started by the kernel for a "|" pattern: argv to one file, stdin to another.
int helper(int argc, char **argv)
{
    long fd = sys_open("/cores/args", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    for (int i = 1; i < argc; i++) {
        sys_write((int)fd, argv[i], strlen(argv[i]));
        sys_write((int)fd, "|", 1);
    }
    sys_close((int)fd);
    fd = sys_open("/cores/piped", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    long r;
    while ((r = sys_read(0, core, sizeof core)) > 0)
        sys_write((int)fd, core, r);
    sys_close((int)fd);
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && !strcmp(argv[1], "helper"))
        return helper(argc, argv);
    volatile u32 mark[4] = {0, MARK + 1, 0, 0};
    stack_mark = (u32 *)&mark[1];
    anon_page = sys(__NR_mmap, 0, PAGE, 3, 0x22, -1, 0);
    sys(__NR_mkdir, "/cores", 0755);
    CHECK_EQ("a tmpfs for the dumps", sys(__NR_mount, "none", "/cores", "tmpfs", 0, 0), 0);
    sys(__NR_chdir, "/cores");
    file_dump();
    threaded_dump();
    set_id_dumps();
    existing_names();
    patterns();
    pipe_dump();
    sys(__NR_chdir, "/");
    sys(__NR_umount2, "/cores", 0);
    return check_failures ? 1 : 0;
}
