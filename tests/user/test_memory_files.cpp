// Memory devices and memory reports from a program: /dev/zero mappings,
// /dev/port's capability and its seek past 2 GB, the root's file-system
// type, and the /proc counters of the page allocator and the VM.
#include "lib/user.h"

namespace {

// Checks /dev/zero mappings, the /dev/port node and several kernel reports against exact values.
// The report checks load a /proc file into one shared buffer and search it in place, so each load
// discards the one before. Where a second process is needed, a forked child does the work and the
// parent waits for it before looking at the outcome.
constexpr int O_CREAT = 0x40;
constexpr int SEEK_SET = 0;

// Shared by slurp() and vmstat_value(); pointers into it hold good only until the next call of
// either.
char text[65536];

// The whole of a /proc file in text; its length, or a negative error.
long slurp(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0, r;
    // A /proc file may arrive in several pieces, so it reads until 0 or an error. One byte stays
    // free for the terminator; a longer file is cut at 65535 bytes, where the requested size
    // becomes 0 and ends the loop.
    while ((r = sys_read((int)fd, text + n, sizeof(text) - 1 - n)) > 0)
        n += r;
    sys_close((int)fd);
    text[n] = 0;
    return r < 0 ? r : n;
}

// The value of "name N" in /proc/vmstat, or -1.
long vmstat_value(const char *name)
{
    if (slurp("/proc/vmstat") < 0)
        return -1;
    const unsigned len = strlen(name);
    for (char *line = text; *line;) {
        char *end = strchr(line, '\n');
        // The space after the name rules out longer names: "nr_free" does not match the line
        // "nr_free_pages 5".
        if (!strncmp(line, name, len) && line[len] == ' ') {
            long v = 0;
            for (char *p = line + len + 1; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (*p - '0');
            return v;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return -1;
}

void zero_mappings()
{
    long fd = sys_open("/dev/zero", O_RDWR);
    long p = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    CHECK("a private mapping of /dev/zero", !sys_failed(p));
    auto *priv = reinterpret_cast<volatile char *>(p);
    // Byte 8191 is the last of the second page, so both pages are touched.
    CHECK("reads zeros", priv[0] == 0 && priv[8191] == 0);
    priv[100] = 7;
    CHECK_EQ("is writable anonymous memory", priv[100], 7);
    static char buf[16];
    CHECK_EQ("and /dev/zero still reads zeros", sys_read((int)fd, buf, sizeof(buf)), 16);
    CHECK_EQ("of zeros", buf[0] | buf[15], 0);

    // Mapped before the fork, so the child inherits this very mapping along with the private one.
    long s = sys(__NR_mmap, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("a shared mapping of /dev/zero", !sys_failed(s));
    auto *shared = reinterpret_cast<volatile char *>(s);
    CHECK_EQ("starts zeroed", shared[0], 0);
    long pid = sys_fork();
    if (pid == 0) {
        shared[10] = 0x5a;
        priv[10] = 0x5a;
        sys_exit(0);
    }
    // Waiting first makes sure that both of the child's stores are done before they are looked at.
    sys_wait4((int)pid, nullptr, 0, nullptr);
    CHECK_EQ("a forked child's store is seen in the shared one", shared[10], 0x5a);
    CHECK_EQ("but not in the private one", priv[10], 0);
    sys_close((int)fd);
}

void port()
{
    CHECK_EQ("a /dev/port node", sys(__NR_mknod, "/mf-port", 020666, (1 << 8) | 4), 0);
    // mknod() applies the umask, chmod() does not. With mode 0666 in place, user 1000 passes the
    // permission bits and only the missing capability can stop the open.
    CHECK_EQ("open to everyone past the mask", sys(__NR_chmod, "/mf-port", 0666), 0);
    long fd = sys_open("/mf-port", O_RDWR);
    CHECK("opens with CAP_SYS_RAWIO", fd >= 0);
    // A position that looks negative is returned as a value, not an error.
    CHECK_EQ("lseek to -4096 gives 0xfffff000 as a value", sys(__NR_lseek, fd, -4096, SEEK_SET), (long)0xfffff000);
    sys_close((int)fd);
    long pid = sys_fork();
    if (pid == 0) {
        // Giving up all three root user ids also clears the capabilities, CAP_SYS_RAWIO among
        // them.
        if (sys(__NR_setresuid, 1000, 1000, 1000))
            sys_exit(1);
        long r = sys_open("/mf-port", O_RDWR);
        // The exit code carries the result: 0 for the expected EPERM, another error's number (13
        // for EACCES), or 200 if the open worked.
        sys_exit(r == -EPERM ? 0 : r < 0 ? (int)-r : 200);
    }
    int status = -1;
    sys_wait4((int)pid, &status, 0, nullptr);
    CHECK_EQ("without CAP_SYS_RAWIO EPERM (else the child's error)", wait_exit_code(status), 0);
    (void)O_CREAT;
}

void reports()
{
    // Taken as plain words; the first one is the file-system type.
    u32 st[16] = {};
    CHECK_EQ("statfs of /", sys(__NR_statfs, "/", st), 0);
    const unsigned long root = root_magic_expected();
    CHECK_EQ(root == RAMFS_MAGIC ? "the root is ramfs" : "the root is tmpfs", st[0], root);

    long n = slurp("/proc/vmstat");
    CHECK("/proc/vmstat reads", n > 0);
    long lines = 0;
    char *last = text;
    for (long i = 0; i < n; i++)
        if (text[i] == '\n') {
            lines++;
            // The newline that ends the file starts no further line, so last stays on the final
            // one. For "a 1\nb 2\n" it ends up at offset 4.
            if (i + 1 < n)
                last = text + i + 1;
        }
    CHECK_EQ("has 113 lines", lines, 113);
    CHECK("starting with nr_free_pages", !strncmp(text, "nr_free_pages ", 14));
    CHECK("ending \"nr_unstable 0\"", !strcmp(last, "nr_unstable 0\n"));

    const long before = vmstat_value("pgfault");
    long pid = sys_fork();
    if (pid == 0) {
        long p = sys(__NR_mmap, 0, 16 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // One store per page, so each of the 16 fresh pages faults once.
        for (int i = 0; i < 16; i++)
            reinterpret_cast<volatile char *>(p)[i * 4096] = 1;
        sys_exit(0);
    }
    sys_wait4((int)pid, nullptr, 0, nullptr);
    const long after = vmstat_value("pgfault");
    CHECK("pgfault is there", before >= 0);
    // The counter covers the whole system and other faults may add to it, so only a lower bound
    // can be checked.
    CHECK("and rises by at least the child's 16 faults", after >= before + 16);

    CHECK("/proc/zoneinfo reads", slurp("/proc/zoneinfo") > 0);
    CHECK("the Normal zone", strstr(text, "Node 0, zone   Normal\n"));
    const char *movable = strstr(text, "Node 0, zone  Movable\n");
    CHECK("the unpopulated Movable zone", movable);
    // Searches from the Movable heading onwards, so the counters of the zones before it do not
    // count.
    CHECK("without counters", movable && !strstr(movable, "nr_free_pages"));

    CHECK("/proc/pagetypeinfo reads", slurp("/proc/pagetypeinfo") > 0);
    // The two lines must agree: order 10 means 2^10 = 1024 pages. Only these first 44 characters
    // are compared.
    CHECK("block order and pages per block first",
          !strncmp(text, "Page block order: 10\nPages per block:  1024\n", 44));
}

} // namespace

int main(int, char **, char **)
{
    zero_mappings();
    port();
    reports();
    return 0;
}
