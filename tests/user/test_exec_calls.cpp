// Program execution from user space: argument vectors, the string limit,
// script chains and their argument order, execveat on a descriptor, the
// auxiliary vector, a refused ELF header, and what an exec clears (timers)
// and keeps (the peak resident size). The program runs itself in a mode
// named by its arguments; a mode's exit status 42 means it saw what it
// expected.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0x40, O_TRUNC = 0x200, O_CLOEXEC = 0x80000;
constexpr int AT_EMPTY_PATH = 0x1000;
constexpr unsigned long AT_PHDR = 3, AT_RANDOM = 25, AT_EXECFN = 31, AT_IGNOREPPC = 22;
const char self[] = "/test/exec_calls";
char self_arg[] = "/test/exec_calls";

// Runs path with argv (and no environment) in a child; its exit status, or
// 1000 + errno when the exec failed.
long run(const char *path, char *const *argv)
{
    long pid = sys_fork();
    if (pid == 0) {
        long err = sys_execve(path, argv, nullptr);
        sys_exit((int)(100 - err));
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    if (!wait_exited(status))
        return -1;
    int code = wait_exit_code(status);
    return code > 100 ? 1000 + (code - 100) : code;
}

void write_file(const char *path, const void *data, unsigned long n, int mode)
{
    long fd = sys_open(path, O_CREAT | O_TRUNC | O_WRONLY, mode);
    sys_write((int)fd, data, n);
    sys_close((int)fd);
}

char big[131073];

void vectors()
{
    CHECK_EQ("a NULL argv runs with one empty argument", run(self, nullptr), 42);

    memset(big, 'x', sizeof(big));
    big[131071] = 0;
    char mode_big[] = "big";
    char *args[] = {self_arg, mode_big, big, nullptr};
    CHECK_EQ("a 131072-byte argument passes", run(self, args), 42);
    big[131071] = 'x';
    big[131072] = 0;
    CHECK_EQ("131073 bytes E2BIG", run(self, args), 1000 + E2BIG);
}

void scripts()
{
    // /ec/s0 .. /ec/s5 each name the next as interpreter; /ec/s5 names the
    // program.
    char text[64];
    for (int i = 0; i < 6; i++) {
        int n = i < 5 ? snprintf(text, sizeof(text), "#!/ec/s%d\n", i + 1) : snprintf(text, sizeof(text), "#!%s\n", self);
        char path[16];
        snprintf(path, sizeof(path), "/ec/s%d", i);
        write_file(path, text, (unsigned long)n, 0755);
    }
    char s1[] = "/ec/s1", s0[] = "/ec/s0";
    char *one[] = {s1, nullptr};
    CHECK_EQ("five scripts, then the program", run(s1, one), 42);
    char *zero[] = {s0, nullptr};
    CHECK_EQ("six scripts ELOOP", run(s0, zero), 1000 + ELOOP);

    snprintf(text, sizeof(text), "#!%s -e -x\n", self);
    write_file("/ec/opts", text, strlen(text), 0755);
    char caller0[] = "caller0", second[] = "second";
    char *args[] = {caller0, second, nullptr};
    CHECK_EQ("\"#!prog -e -x\": prog, \"-e -x\", the script, the caller's from the second",
             run("/ec/opts", args), 42);
}

void descriptor_exec()
{
    long pid = sys_fork();
    if (pid == 0) {
        long fd = sys_open(self, O_RDONLY | O_CLOEXEC);
        char mode[] = "fd";
        char *args[] = {self_arg, mode, nullptr};
        long err = sys(__NR_execveat, fd, "", args, 0, AT_EMPTY_PATH);
        sys_exit((int)(100 - err));
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("execveat with AT_EMPTY_PATH on a close-on-exec descriptor runs the program", status, 42 << 8);

    long fd = sys_open("/ec/s5", O_RDONLY | O_CLOEXEC);
    char *args[] = {self_arg, nullptr};
    CHECK_EQ("the same for a script ENOENT", sys(__NR_execveat, fd, "", args, 0, AT_EMPTY_PATH), -ENOENT);
    sys_close((int)fd);
}

void refused_header()
{
    unsigned char h[52] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
    h[17] = 2;  // executable
    h[19] = 20; // PowerPC
    h[23] = 1;
    h[27] = 0x10; // entry 0x10000000
    h[31] = 52;   // program headers right after
    h[41] = 52;   // header size
    h[43] = 32;   // program-header entry size
    h[45] = 129;  // program headers
    write_file("/ec/phnum", h, sizeof(h), 0755);
    char *args[] = {self_arg, nullptr};
    CHECK_EQ("129 program headers ENOEXEC", sys_execve("/ec/phnum", args, nullptr), -ENOEXEC);
}

void exec_clears_and_keeps()
{
    // A timer made before the exec is gone after it.
    long pid = sys_fork();
    if (pid == 0) {
        struct {
            unsigned long value;
            int signo, notify;
            int pad[13];
        } ev = {0, 0, 1 /* no signal */, {}};
        int id = -1;
        if (sys(__NR_timer_create, 1, &ev, &id) || id < 0)
            sys_exit(10);
        char mode[] = "timer", idtext[12];
        snprintf(idtext, sizeof(idtext), "%d", id);
        char *args[] = {self_arg, mode, idtext, nullptr};
        sys_execve(self, args, nullptr);
        sys_exit(11);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("a timer does not survive the exec", status, 42 << 8);

    // 4 MB touched before the exec still count as the process's peak.
    pid = sys_fork();
    if (pid == 0) {
        const unsigned long len = 4 << 20;
        long p = sys(__NR_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (sys_failed(p))
            sys_exit(10);
        for (unsigned long off = 0; off < len; off += 4096)
            reinterpret_cast<volatile char *>(p)[off] = 1;
        char mode[] = "rss";
        char *args[] = {self_arg, mode, nullptr};
        sys_execve(self, args, nullptr);
        sys_exit(11);
    }
    status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("the peak resident size carries over the exec", status, 42 << 8);
}

long to_long(const char *s)
{
    long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return v;
}

// The modes the tests above run.
int as_child(int argc, char **argv, char **envp)
{
    if (argc == 1 && argv[0][0] == 0)
        return 42;
    if (argc < 2)
        return 0;
    const char *m = argv[1];
    if (!strcmp(m, "big"))
        return argc == 3 && strlen(argv[2]) == 131071 ? 42 : 1;
    if (!strcmp(m, "/ec/s5")) {
        // Each level put its script's path before the caller's arguments.
        static const char *const want[] = {"/ec/s5", "/ec/s4", "/ec/s3", "/ec/s2", "/ec/s1"};
        if (argc != 6 || strcmp(argv[0], self))
            return 1;
        for (int i = 0; i < 5; i++)
            if (strcmp(argv[i + 1], want[i]))
                return 2;
        return 42;
    }
    if (!strcmp(m, "-e -x"))
        return argc == 4 && !strcmp(argv[0], self) && !strcmp(argv[2], "/ec/opts") && !strcmp(argv[3], "second")
                   ? 42
                   : 1;
    if (!strcmp(m, "fd")) {
        // The auxiliary vector follows the environment's terminator.
        char **e = envp;
        while (*e)
            e++;
        auto *a = reinterpret_cast<unsigned long *>(e + 1);
        if (a[0] != AT_IGNOREPPC || a[1] != AT_IGNOREPPC || a[2] != AT_IGNOREPPC || a[3] != AT_IGNOREPPC)
            return 1;
        if (!user_auxv(AT_PHDR) || !user_auxv(AT_RANDOM) || !user_auxv(AT_EXECFN))
            return 2;
        return 42;
    }
    if (!strcmp(m, "timer") && argc == 3) {
        u32 its[4];
        return sys(__NR_timer_gettime, to_long(argv[2]), its) == -EINVAL ? 42 : 1;
    }
    if (!strcmp(m, "rss")) {
        s32 ru[18] = {};
        if (sys(__NR_getrusage, 0, ru))
            return 1;
        return ru[4] >= 4096 ? 42 : 2; // maxrss in KB, after two timevals
    }
    return 1;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (argc != 1 || strcmp(argv[0], self))
        return as_child(argc, argv, envp);
    if (sys(__NR_mkdir, "/ec", 0755)) {
        printf("  FAIL making /ec\n");
        return 1;
    }
    vectors();
    scripts();
    descriptor_exec();
    refused_header();
    exec_clears_and_keeps();
    return 0;
}
