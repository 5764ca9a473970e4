// Figures of the router root, run from its shell under -icount (one
// instruction a nanosecond, a time-base tick every 2.5): each measured
// call is stamped with the time base before and after, and printed as a
// "bench: router ..." line in instructions. With an argument naming a
// partition ("mtd:NAME"), or as process 1 with "rbench=mtd:NAME" on the
// command line, only the mount of that JFFS2 partition is timed.
#include "lib/user.h"

namespace {

inline u32 tb()
{
    u32 v;
    asm volatile("mftb %0" : "=r"(v));
    return v;
}

unsigned long instructions(u32 ticks) { return (unsigned long)ticks * 5 / 2; }

char buf[64 << 10];

bool drop_caches(const char *what)
{
    sys(__NR_sync);
    return user_write_file("/proc/sys/vm/drop_caches", what) > 0;
}

// 1 MiB of the file in 64 KiB reads; the instructions, or 0 on a failure.
unsigned long read_mib(const char *path)
{
    const long fd = sys_open(path, 0);
    if (fd < 0)
        return 0;
    const u32 t0 = tb();
    unsigned long got = 0;
    while (got < (1ul << 20)) {
        const long n = sys_read((int)fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got += (unsigned long)n;
    }
    const u32 t1 = tb();
    sys_close((int)fd);
    return got >= (1ul << 20) ? instructions(t1 - t0) : 0;
}

unsigned long stat_once(const char *path)
{
    static char st[128];
    const u32 t0 = tb();
    const long r = sys(__NR_stat64, path, st);
    const u32 t1 = tb();
    return r == 0 ? instructions(t1 - t0) : 0;
}

int mount_partition(const char *source)
{
    sys(__NR_mkdir, "/tmp", 01777);
    sys(__NR_mkdir, "/tmp/bench", 0755);
    const u32 t0 = tb();
    const long r = sys(__NR_mount, source, "/tmp/bench", "jffs2", 0, nullptr);
    const u32 t1 = tb();
    if (r) {
        printf("bench: router mount of %s failed: %ld\n", source, r);
        return 1;
    }
    printf("bench: router jffs2 mount of %s %lu instructions\n", source, instructions(t1 - t0));
    return sys(__NR_umount2, "/tmp/bench", 0) ? 1 : 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1)
        return mount_partition(argv[1]);
    for (char **e = user_environ; *e; e++) {
        if (!strncmp(*e, "rbench=", 7)) {
            const int r = mount_partition(*e + 7);
            // Process 1 may not end: restart the machine instead.
            if (sys_getpid() == 1)
                sys(__NR_reboot, 0xfee1dead, 672274793, 0x01234567, 0);
            return r;
        }
    }
    // Each figure through the overlay, then the same straight from the
    // squashfs below it (/rom): the difference is the overlay's share.
    static const char *const reads[2] = {"/bin/busybox.mib", "/rom/bin/busybox.mib"};
    static const char *const stats[2] = {"/usr/bin/flock", "/rom/usr/bin/flock"};
    static const char *const where[2] = {"through the overlay", "from the squashfs below"};
    for (int i = 0; i < 2; i++) {
        if (!drop_caches("3"))
            return 1;
        printf("bench: router cold read of 1 MiB %s %lu instructions\n", where[i], read_mib(reads[i]));
        printf("bench: router warm read of 1 MiB %s %lu instructions\n", where[i], read_mib(reads[i]));
        // A lower-only path three names deep; dentries dropped, then cached.
        stat_once(stats[i]);
        drop_caches("2");
        const unsigned long cold = stat_once(stats[i]);
        const unsigned long warm = stat_once(stats[i]);
        printf("bench: router stat of a lower-only 3-name path %s, dentries dropped %lu cached %lu instructions\n",
               where[i], cold, warm);
    }
    // The system-call layer: entry and exit of a call doing nothing.
    const u32 e0 = tb();
    sys(__NR_getppid);
    const u32 e1 = tb();
    printf("bench: router empty system call %lu instructions\n", instructions(e1 - e0));
    // Copy-up of /etc, the create, the data node and the sync.
    const u32 t0 = tb();
    const long fd = sys_open("/etc/motd", 01 | 0100 | 01000, 0644);
    long w = fd >= 0 ? sys_write((int)fd, "hello\n", 6) : fd;
    if (fd >= 0)
        sys_close((int)fd);
    sys(__NR_sync);
    const u32 t1 = tb();
    if (w != 6)
        return 1;
    printf("bench: router echo hello > /etc/motd; sync %lu instructions\n", instructions(t1 - t0));
    return 0;
}
