// Block cgroups as a program sees them on the test disk ktd0: the io
// controller's files in a child group, io.max text and errors, a process
// moved into a group with a read-rate limit whose reads are slowed, its
// reads counted in io.stat, and a process sharing its I/O context with a
// thread refused a move. Without a test disk the program passes as skipped.
#include "lib/user.h"
#include "lib/thread.h"

namespace {

constexpr const char *CG = "/sys/fs/cgroup";
constexpr const char *T = "/sys/fs/cgroup/blk";
constexpr unsigned long clone_io = 0x80000000ul;
constexpr int o_direct = 0x20000;

char devno[32]; // "MAJ:MIN"
unsigned dev_major, dev_minor;
// Page alignment is needed for the direct reads, which bypass the page cache and go straight into
// this buffer.
alignas(4096) unsigned char buf[4096];

long now_ms()
{
    struct {
        long sec, nsec;
    } ts;
    sys(__NR_clock_gettime, 1 /* monotonic */, &ts);
    return ts.sec * 1000 + ts.nsec / 1000000;
}

// Puts the device number in front of the body. With a disk at 254:0, "rbps=4096" and minor_add 1
// it writes "254:1 rbps=4096", and an empty body leaves the number alone without a trailing space.
// The result is the written length or a negative errno.
long write_conf(const char *file, const char *body, unsigned minor_add = 0)
{
    char path[96], text[96];
    snprintf(path, sizeof(path), "%s/%s", T, file);
    snprintf(text, sizeof(text), "%u:%u%s%s", dev_major, dev_minor + minor_add, *body ? " " : "", body);
    return user_write_file(path, text);
}

bool file_is(const char *file, const char *want)
{
    char path[96], got[512];
    snprintf(path, sizeof(path), "%s/%s", T, file);
    long n = user_read_file(path, got, sizeof(got));
    // An empty file gives n of 0 and matches "". On an error the buffer is not touched, neither
    // here nor in the message.
    if (n < 0 || strcmp(got, want)) {
        printf("  %s reads \"%s\" (%ld), want \"%s\"\n", path, n < 0 ? "" : got, n, want);
        return false;
    }
    return true;
}

// Moves the whole process, and counts a refusal as a failed check. Cases that expect a refusal
// write cgroup.procs themselves.
void move_to(const char *group)
{
    char path[96], pid[16];
    snprintf(path, sizeof(path), "%s/cgroup.procs", group);
    snprintf(pid, sizeof(pid), "%ld", sys(__NR_getpid));
    CHECK("moved", user_write_file(path, pid) > 0);
}

void max_file()
{
    char want[128];
    CHECK("the root has no io.max", !path_exists("/sys/fs/cgroup/io.max"));
    CHECK("the root has io.stat", path_exists("/sys/fs/cgroup/io.stat"));
    CHECK("the child has io.max", path_exists("/sys/fs/cgroup/blk/io.max"));
    CHECK("an empty io.max", file_is("io.max", ""));
    CHECK("rbps written", write_conf("io.max", "rbps=1048576") > 0);
    snprintf(want, sizeof(want), "%s rbps=1048576 wbps=max riops=max wiops=max\n", devno);
    CHECK("reads back by device name", file_is("io.max", want));
    // Only the named key changes, so limits can be built up over several writes.
    CHECK("wiops written", write_conf("io.max", "wiops=100") > 0);
    snprintf(want, sizeof(want), "%s rbps=1048576 wbps=max riops=max wiops=100\n", devno);
    CHECK("keeps the earlier rbps", file_is("io.max", want));
    CHECK_EQ("rbps=1", write_conf("io.max", "rbps=1"), -EINVAL);
    CHECK_EQ("rbps=0", write_conf("io.max", "rbps=0"), -ERANGE);
    CHECK_EQ("rbps=100k", write_conf("io.max", "rbps=100k"), -EINVAL);
    CHECK_EQ("speed=5", write_conf("io.max", "speed=5"), -EINVAL);
    CHECK_EQ("the number alone", write_conf("io.max", ""), -EINVAL);
    CHECK_EQ("a partition", write_conf("io.max", "rbps=4096", 1), -ENODEV);
    // want still holds the last accepted line, so this one comparison covers the six refusals
    // above.
    CHECK("refusals changed nothing", file_is("io.max", want));
    // A device without limits has no line at all, and the group is left unthrottled for the next
    // case.
    CHECK("all max", write_conf("io.max", "rbps=max wbps=max riops=max wiops=max") > 0);
    CHECK("removes the line", file_is("io.max", ""));
}

void throttled_reads()
{
    long fd = sys_open("/dev/ktd0", O_RDONLY | o_direct);
    CHECK("ktd0 opens for direct reads", fd >= 0);
    if (fd < 0)
        return;
    CHECK("riops=10", write_conf("io.max", "riops=10") > 0);
    move_to(T);
    const long t0 = now_ms();
    // The call takes a 64-bit offset in two registers that must start at an aligned pair: the
    // first 0 is padding, the second the high half. The offsets are 0, 65536 and 131072.
    for (int i = 0; i < 3; i++)
        CHECK_EQ("a direct read", sys(__NR_pread64, fd, buf, 4096, 0, 0, 65536l * i), 4096);
    // Two waits of 100 ms come to about 200 ms. The bound of 150 leaves room for a first slice
    // that was already partly over.
    const long spent = now_ms() - t0;
    // Ten a second: the second and third reads wait a 100 ms slice each.
    CHECK("the moved process is slowed", spent >= 150);
    char want[128];
    // Three reads of 4096 bytes make 12288. They are direct, so each one reaches the disk and none
    // is answered from the cache.
    snprintf(want, sizeof(want), "%s rbytes=12288 wbytes=0 rios=3 wios=0 dbytes=0 dios=0\n", devno);
    CHECK("io.stat counts the reads", file_is("io.stat", want));
    // Each case has to end in the root group, because a group that still holds a process can't be
    // removed.
    move_to(CG);
    CHECK("limit lifted", write_conf("io.max", "riops=max") > 0);
    sys_close((int)fd);
}

// A memory.stat value of the child group, -1 when absent.
long memory_stat(const char *key)
{
    static char text[2048];
    if (user_read_file("/sys/fs/cgroup/blk/memory.stat", text, sizeof(text)) <= 0)
        return -1;
    // The space after the key is part of the match, so "file" does not stop at the "file_dirty"
    // line.
    const size_t kl = strlen(key);
    for (const char *line = text; *line;) {
        if (!strncmp(line, key, kl) && line[kl] == ' ') {
            long v = 0;
            for (const char *d = line + kl + 1; *d >= '0' && *d <= '9'; d++)
                v = v * 10 + (*d - '0');
            return v;
        }
        const char *nl = strchr(line, '\n');
        if (!nl)
            break;
        line = nl + 1;
    }
    return -1;
}

// Buffered writes to the disk from the child group show as its dirty
// pages, and fsync writes them back.
void dirty_pages_written_back()
{
    CHECK("memory below the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+memory") > 0);
    long fd = sys_open("/dev/ktd0", O_RDWR);
    CHECK("ktd0 opens for buffered writes", fd >= 0);
    if (fd < 0)
        return;
    // The counters may lag by 32 * 4096 = 131072 bytes. Of the 64 * 4096 = 262144 bytes written,
    // at least 131072 must therefore show, and after the fsync no more than 131072 may remain.
    constexpr long pages = 64, slack = 32 * 4096; // up to 32 pages wait in a per-CPU delta
    const long dirty0 = memory_stat("file_dirty"), file0 = memory_stat("file");
    CHECK("the child group has no dirty pages", dirty0 >= 0 && dirty0 <= slack);
    // Pages are charged to the group of the process that brings them into the cache, so the move
    // has to come before the writes.
    move_to(T);
    memset(buf, 'w', sizeof(buf));
    bool written = true;
    // The writes cover 256 KiB from 1 MiB on, clear of the blocks read by throttled_reads().
    for (long i = 0; i < pages; i++)
        written &= sys(__NR_pwrite64, fd, buf, 4096, 0, 0, (1l << 20) + i * 4096) == 4096;
    CHECK("64 pages written", written);
    const long dirty = memory_stat("file_dirty"), file = memory_stat("file");
    if (dirty < pages * 4096 - slack || file < file0 + pages * 4096 - slack)
        printf("  file_dirty %ld, file %ld after %ld\n", dirty, file, file0);
    CHECK("are the group's dirty pages", dirty >= pages * 4096 - slack);
    CHECK("and its file pages", file >= file0 + pages * 4096 - slack);
    // fsync returns once the data is on the disk, so both the dirty and the writeback counters
    // must be back within the slack.
    CHECK_EQ("fsync", sys(__NR_fsync, fd), 0);
    const long after = memory_stat("file_dirty"), wb = memory_stat("file_writeback");
    if (after > slack || wb < 0 || wb > slack)
        printf("  after fsync: file_dirty %ld, file_writeback %ld\n", after, wb);
    CHECK("written back, none dirty", after >= 0 && after <= slack);
    CHECK("and none left under writeback", wb >= 0 && wb <= slack);
    move_to(CG);
    sys_close((int)fd);
    CHECK("memory off again", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-memory") > 0);
}

volatile int thread_stop;
volatile u32 tid_word;

// Only has to stay alive, since the I/O context is shared for as long as this thread exists.
int idle_thread(void *)
{
    while (!thread_stop)
        sys(__NR_sched_yield);
    return 0;
}

void shared_context_refused()
{
    static char stack[16384] __attribute__((aligned(16)));
    thread_stop = 0;
    long tid = thread_start(idle_thread, nullptr, stack, sizeof(stack), &tid_word, user_thread::SHARED | clone_io);
    CHECK("a CLONE_IO thread starts", tid > 0);
    if (tid <= 0)
        return;
    char path[96], pid[16];
    snprintf(path, sizeof(path), "%s/cgroup.procs", T);
    snprintf(pid, sizeof(pid), "%ld", sys(__NR_getpid));
    CHECK_EQ("a shared I/O context cannot move", user_write_file(path, pid), -EINVAL);
    thread_stop = 1;
    thread_join(&tid_word);
    // The thread's id word clears before its exit drops the context.
    long r = -EINVAL;
    // Retries only while the answer is -EINVAL, and at most 1000 times, giving the exiting thread
    // a turn each time. Success or a different error ends the loop at once.
    for (int i = 0; i < 1000 && r == -EINVAL; i++) {
        sys(__NR_sched_yield);
        r = user_write_file(path, pid);
    }
    CHECK_EQ("alone again it moves", r > 0 ? 0 : r, 0);
    move_to(CG);
}

// Splits text such as "254:16\n" into 254 and 16. The newline is cut off because devno is later
// compared as the start of a line. The numbers are added up from zero, so this may run only once.
// False makes main skip the tests.
bool read_devno()
{
    long n = user_read_file("/sys/block/ktd0/dev", devno, sizeof(devno));
    if (n <= 0)
        return false;
    for (char *p = devno; *p; p++)
        if (*p == '\n')
            *p = 0;
    const char *p = devno;
    while (*p >= '0' && *p <= '9')
        dev_major = dev_major * 10 + (unsigned)(*p++ - '0');
    if (*p++ != ':')
        return false;
    while (*p >= '0' && *p <= '9')
        dev_minor = dev_minor * 10 + (unsigned)(*p++ - '0');
    return true;
}

} // namespace

int main(int, char **, char **)
{
    bool mounted_sysfs = false;
    if (!path_exists("/sys/fs")) {
        CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
        mounted_sysfs = true;
    }
    if (!read_devno()) {
        printf("blkcg: skipped, no test disk\n");
    } else {
        // The device number keeps the low 8 bits of the minor at the bottom, the major from bit 8
        // and the rest of the minor from bit 20. For 254:300 that is 0x2c | 0xfe00 | 0x100000 =
        // 0x10fe2c.
        const long dev = (long)((dev_minor & 0xff) | (dev_major << 8) | ((dev_minor & ~0xffu) << 12));
        long r = sys(__NR_mknod, "/dev/ktd0", 060600, dev);
        CHECK("a node for ktd0", r == 0 || r == -EEXIST);
        CHECK_EQ("cgroup2 mounts", sys(__NR_mount, "none", CG, "cgroup2", 0, 0), 0);
        // A child only gets the files of controllers enabled in its parent, so without this there
        // would be no io.max below.
        CHECK("io enabled below the root", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "+io") > 0);
        CHECK_EQ("a child group", sys(__NR_mkdir, T, 0755), 0);
        max_file();
        throttled_reads();
        dirty_pages_written_back();
        shared_context_refused();
        // Works only because the cases above brought the process back to the root. The teardown
        // then undoes the setup in reverse order.
        CHECK_EQ("the child goes", sys(__NR_rmdir, T), 0);
        CHECK("io disabled", user_write_file("/sys/fs/cgroup/cgroup.subtree_control", "-io") > 0);
        CHECK_EQ("the hierarchy unmounts", sys(__NR_umount2, CG, 0), 0);
    }
    // A sysfs that was there before is left in place for the programs that follow.
    if (mounted_sysfs)
        sys(__NR_umount2, "/sys", 0);
    return check_failures ? 1 : 0;
}
