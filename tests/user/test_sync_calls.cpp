// The sync calls as a program sees them: the flusher writing a buffered
// write to the test disk ktd0 by itself, sync_file_range2's argument
// checks, sync and syncfs putting every byte on the disk, fsync on a
// block device and on a tmpfs file, fsync and fdatasync of a file with
// only dirty timestamps and syncfs's error report on the test file system
// ktfs-blk (on ktd1 and ktd2), and bdflush's permission, messages and exit. Without
// the test disks the disk parts are skipped.
#include "lib/user.h"

namespace {

constexpr int O_DIRECT = 0x20000, O_CREAT = 0100;
constexpr long long disk_size = 4 << 20;

alignas(4096) char buf[4096];
alignas(4096) char back[4096];

long pread(long fd, void *p, unsigned long n, long long pos)
{
    return sys(__NR_pread64, fd, p, n, 0, (long)(pos >> 32), (long)pos);
}
long pwrite(long fd, const void *p, unsigned long n, long long pos)
{
    return sys(__NR_pwrite64, fd, p, n, 0, (long)(pos >> 32), (long)pos);
}
long sync_range(long fd, unsigned flags, long long off, long long n)
{
    return sys(__NR_sync_file_range2, fd, flags, (long)(off >> 32), (long)off, (long)(n >> 32), (long)n);
}

// The fifth field of /sys/block/ktd0/stat: writes completed.
long disk_writes()
{
    char text[256] = {};
    if (user_read_file("/sys/block/ktd0/stat", text, sizeof(text)) <= 0)
        return -1;
    const char *p = text;
    long v = -1;
    for (int field = 0; field < 5; field++) {
        while (*p == ' ')
            p++;
        v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
    }
    return v;
}

bool write_setting(const char *path, const char *value)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const long n = sys_write((int)fd, value, strlen(value));
    sys_close((int)fd);
    return n == (long)strlen(value);
}

void sleep_ms(long ms)
{
    long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
    sys(__NR_nanosleep, ts, 0);
}

void fill(char c)
{
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (char)(c + i % 23);
}

// What is on the disk itself, past the page cache.
bool disk_holds(long long at)
{
    long d = sys_open("/dev/ktd0", O_RDONLY | O_DIRECT);
    if (d < 0)
        return false;
    memset(back, 0, sizeof(back));
    const long n = pread(d, back, sizeof(back), at);
    sys_close((int)d);
    return n == (long)sizeof(back) && !memcmp(buf, back, sizeof(buf));
}

void flusher_writes_by_itself(long fd)
{
    CHECK("dirty_expire_centisecs set", write_setting("/proc/sys/vm/dirty_expire_centisecs", "100"));
    CHECK("dirty_writeback_centisecs set", write_setting("/proc/sys/vm/dirty_writeback_centisecs", "50"));
    const long before = disk_writes();
    CHECK("the disk's write count reads", before >= 0);
    fill('F');
    const long long at = 2 << 20;
    CHECK_EQ("a buffered write", pwrite(fd, buf, sizeof(buf), at), (long)sizeof(buf));
    long waited = 0;
    while (disk_writes() == before && waited < 2000) {
        sleep_ms(100);
        waited += 100;
    }
    CHECK("the disk was written within two seconds", disk_writes() > before);
    CHECK("the disk holds the bytes", disk_holds(at));
    write_setting("/proc/sys/vm/dirty_expire_centisecs", "3000");
    write_setting("/proc/sys/vm/dirty_writeback_centisecs", "500");
}

void range_checks(long fd)
{
    CHECK_EQ("flags 8", sync_range(fd, 8, 0, 4096), -EINVAL);
    CHECK_EQ("offset -1", sync_range(fd, 2, -1, 4096), -EINVAL);
    CHECK_EQ("an end that wraps", sync_range(fd, 2, 1, 0x7fffffffffffffffll), -EINVAL);
    CHECK_EQ("offset 2^44 does nothing", sync_range(fd, 7, 1ll << 44, 4096), 0);
    fill('R');
    const long long at = 1 << 20;
    CHECK_EQ("a buffered write for the range", pwrite(fd, buf, sizeof(buf), at), (long)sizeof(buf));
    CHECK_EQ("count 0 runs to the end of the file", sync_range(fd, 7, at - 4096, 0), 0);
    CHECK("the range reached the disk", disk_holds(at));
    long p[2];
    CHECK_EQ("a pipe", sys(__NR_pipe, p), 0);
    CHECK_EQ("sync_file_range2 on a pipe", sync_range(p[0], 2, 0, 0), -ESPIPE);
    sys_close((int)p[0]);
    sys_close((int)p[1]);
    CHECK_EQ("a closed descriptor", sync_range(99, 2, 0, 0), -EBADF);
}

void sync_and_syncfs(long fd)
{
    // Long expiry: nothing but the calls write these.
    write_setting("/proc/sys/vm/dirty_writeback_centisecs", "0");
    fill('S');
    const long long at = 3 << 20;
    CHECK_EQ("a buffered write before sync", pwrite(fd, buf, sizeof(buf), at), (long)sizeof(buf));
    CHECK_EQ("sync", sys(__NR_sync), 0);
    CHECK("sync put the bytes on the disk", disk_holds(at));
    fill('Y');
    CHECK_EQ("a buffered write before fsync", pwrite(fd, buf, sizeof(buf), at), (long)sizeof(buf));
    CHECK_EQ("fsync on the block device", sys(__NR_fsync, fd), 0);
    CHECK("fsync put the bytes on the disk", disk_holds(at));
    CHECK_EQ("syncfs on the block device", sys(__NR_syncfs, fd), 0);
    write_setting("/proc/sys/vm/dirty_writeback_centisecs", "500");
}

// SysRq 's' queues the emergency sync, which writes the open disk's pages.
void emergency_sync(long fd)
{
    write_setting("/proc/sys/vm/dirty_writeback_centisecs", "0");
    fill('E');
    const long long at = (3 << 20) + 8192;
    CHECK_EQ("a buffered write before SysRq 's'", pwrite(fd, buf, sizeof(buf), at), (long)sizeof(buf));
    CHECK("SysRq 's' through /proc/sysrq-trigger", write_setting("/proc/sysrq-trigger", "s"));
    long waited = 0;
    while (!disk_holds(at) && waited < 2000) {
        sleep_ms(100);
        waited += 100;
    }
    CHECK("the emergency sync put the bytes on the disk", disk_holds(at));
    write_setting("/proc/sys/vm/dirty_writeback_centisecs", "500");
}

void tmpfs_file()
{
    long fd = sys_open("/tmp_sync_calls", O_RDWR | O_CREAT, 0600);
    CHECK("a file on the root opens", fd >= 0);
    if (fd < 0)
        return;
    CHECK_EQ("write to it", sys_write((int)fd, "abc", 3), 3);
    CHECK_EQ("fsync of it", sys(__NR_fsync, fd), 0);
    CHECK_EQ("fdatasync of it", sys(__NR_fdatasync, fd), 0);
    CHECK_EQ("syncfs of it", sys(__NR_syncfs, fd), 0);
    CHECK_EQ("sync_file_range2 on it", sync_range(fd, 7, 0, 0), 0);
    sys_close((int)fd);
    sys(__NR_unlink, "/tmp_sync_calls");
    CHECK_EQ("syncfs of a closed descriptor", sys(__NR_syncfs, fd), -EBADF);
}

// ktfs-blk's counts of what it was asked to do, and its error injection.
struct ktfs_counts {
    unsigned bios, write_inodes, extents, sync_fs;
};
constexpr unsigned KTFS_COUNTS = 0x6b01, KTFS_WB_ERROR = 0x6b02;
constexpr long MS_RDONLY = 1, MS_STRICTATIME = 1 << 24, MS_LAZYTIME = 1 << 25;

ktfs_counts counts_of(long fd)
{
    ktfs_counts c = {~0u, ~0u, ~0u, ~0u};
    CHECK_EQ("the counts read", sys(__NR_ioctl, fd, KTFS_COUNTS, &c), 0);
    return c;
}

// A read with strict atime on a lazytime mount leaves only the timestamps
// dirty: fdatasync does not write them, fsync does, once.
void timestamps_only(long fd)
{
    char c;
    sleep_ms(20); // the clock moves past the last access time
    CHECK_EQ("a read of f", pread(fd, &c, 1, 0), 1);
    const ktfs_counts before = counts_of(fd);
    CHECK_EQ("fdatasync of f", sys(__NR_fdatasync, fd), 0);
    CHECK_EQ("fdatasync wrote no inode", counts_of(fd).write_inodes, before.write_inodes);
    CHECK_EQ("fsync of f", sys(__NR_fsync, fd), 0);
    CHECK_EQ("fsync wrote the timestamps", counts_of(fd).write_inodes, before.write_inodes + 1);
    CHECK_EQ("fsync again", sys(__NR_fsync, fd), 0);
    CHECK_EQ("nothing left to write", counts_of(fd).write_inodes, before.write_inodes + 1);
    const unsigned syncs = counts_of(fd).sync_fs;
    CHECK_EQ("syncfs of f", sys(__NR_syncfs, fd), 0);
    CHECK_EQ("syncfs ran the file system's sync twice", counts_of(fd).sync_fs, syncs + 2);
}

// Read-only: syncfs writes nothing but reports a write-back error recorded
// since the file last looked, once.
void read_only_error(long fd)
{
    const unsigned syncs = counts_of(fd).sync_fs;
    CHECK_EQ("syncfs before any error", sys(__NR_syncfs, fd), 0);
    CHECK_EQ("an error recorded on the super block", sys(__NR_ioctl, fd, KTFS_WB_ERROR, EIO), 0);
    CHECK_EQ("syncfs reports it", sys(__NR_syncfs, fd), -EIO);
    CHECK_EQ("and then no more", sys(__NR_syncfs, fd), 0);
    CHECK_EQ("no sync of a read-only file system", counts_of(fd).sync_fs, syncs);
}

// Each mount on a disk of its own: an unmounted super block goes away a
// little after umount returns.
void test_file_system()
{
    long r = sys(__NR_mkdir, "/ktfs", 0755);
    CHECK("a mount point", r == 0 || r == -EEXIST);
    struct {
        const char *dev, *sys_dev;
        long flags;
        void (*check)(long fd);
    } mounts[] = {{"/dev/ktd1", "/sys/block/ktd1/dev", MS_LAZYTIME | MS_STRICTATIME, timestamps_only},
                  {"/dev/ktd2", "/sys/block/ktd2/dev", MS_RDONLY, read_only_error}};
    for (const auto &m : mounts) {
        r = sys(__NR_mknod, m.dev, 060600, user_dev_of(m.sys_dev));
        CHECK("a node for the disk", r == 0 || r == -EEXIST);
        CHECK_EQ("ktfs-blk refuses a mount it was not asked for",
                 sys(__NR_mount, m.dev, "/ktfs", "ktfs-blk", m.flags, 0), -EINVAL);
        CHECK_EQ("ktfs-blk mounts", sys(__NR_mount, m.dev, "/ktfs", "ktfs-blk", m.flags, "ktfs"), 0);
        long fd = sys_open("/ktfs/f", O_RDONLY);
        CHECK("/ktfs/f opens", fd >= 0);
        if (fd >= 0) {
            m.check(fd);
            sys_close((int)fd);
        }
        CHECK_EQ("ktfs-blk unmounts", sys(__NR_umount2, "/ktfs", 0), 0);
    }
}

int bdflush_unprivileged()
{
    if (sys(__NR_setuid, 1000))
        return 1;
    return sys(__NR_bdflush, 2, 0) == -EPERM ? 0 : 2;
}

int bdflush_exit() { return sys(__NR_bdflush, 1, 0) == 0 ? 3 : 4; }

void bdflush_calls()
{
    CHECK_EQ("bdflush by uid 1000", run_in_child(bdflush_unprivileged), 0);
    for (int i = 0; i < 5; i++)
        CHECK_EQ("bdflush reads nothing", sys(__NR_bdflush, 2, 0), 0);
    printf("sync_calls: five bdflush calls made\n");
    CHECK_EQ("the sixth bdflush", sys(__NR_bdflush, 0, 0), 0);
    CHECK_EQ("bdflush 1 ends the caller with status 0", run_in_child(bdflush_exit), 0);
}

} // namespace

int main(int, char **, char **)
{
    long sysfs = sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0);
    long proc = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
    if (user_dev_of("/sys/block/ktd0/dev") < 0) {
        printf("sync_calls: skipped the disk, no test disk\n");
    } else {
        long r = sys(__NR_mknod, "/dev/ktd0", 060600, user_dev_of("/sys/block/ktd0/dev"));
        CHECK("a node for ktd0", r == 0 || r == -EEXIST);
        long fd = sys_open("/dev/ktd0", O_RDWR);
        CHECK("ktd0 opens", fd >= 0);
        if (fd >= 0) {
            flusher_writes_by_itself(fd);
            range_checks(fd);
            sync_and_syncfs(fd);
            emergency_sync(fd);
            sys_close((int)fd);
        }
        if (user_dev_of("/sys/block/ktd2/dev") >= 0)
            test_file_system();
    }
    tmpfs_file();
    bdflush_calls();
    if (!proc)
        sys(__NR_umount2, "/proc", 0);
    if (!sysfs)
        sys(__NR_umount2, "/sys", 0);
    return check_failures ? 1 : 0;
}
