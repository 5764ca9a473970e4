// A tmpfs file from user space: written, read back, truncated, mapped
// shared with changes seen both ways, and msync's argument checks.
#include "lib/user.h"

namespace {

constexpr int O_CREAT = 0100;
constexpr int SEEK_SET = 0, SEEK_END = 2;
constexpr long MS_ASYNC = 1, MS_SYNC = 4;

char pattern(unsigned i) { return (char)('a' + i % 23); }

} // namespace

int main(int, char **, char **)
{
    static char buf[10000];
    long fd = sys_open("/tmpfs-file", O_CREAT | O_RDWR, 0644);
    CHECK("the file is made", fd >= 0);
    if (fd < 0)
        return 1;
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = pattern(i);
    CHECK_EQ("10000 bytes written", sys_write((int)fd, buf, sizeof(buf)), 10000);
    memset(buf, 0, sizeof(buf));
    CHECK_EQ("back to the start", sys(__NR_lseek, fd, 0, SEEK_SET), 0);
    CHECK_EQ("read back whole", sys_read((int)fd, buf, sizeof(buf)), 10000);
    bool same = true;
    for (unsigned i = 0; i < sizeof(buf); i++)
        same = same && buf[i] == pattern(i);
    CHECK("the same bytes", same);

    CHECK_EQ("truncated to 5000", sys(__NR_ftruncate, fd, 5000), 0);
    CHECK_EQ("the end is at 5000", sys(__NR_lseek, fd, 0, SEEK_END), 5000);
    CHECK_EQ("a read at 4990", sys(__NR_lseek, fd, 4990, SEEK_SET), 4990);
    CHECK_EQ("gives the last 10 bytes", sys_read((int)fd, buf, 100), 10);
    CHECK("which are kept", buf[9] == pattern(4999));
    CHECK_EQ("grown to two pages", sys(__NR_ftruncate, fd, 8192), 0);
    CHECK_EQ("a read past 5000", sys(__NR_lseek, fd, 6000, SEEK_SET), 6000);
    buf[0] = 1;
    CHECK_EQ("reads the grown part", sys_read((int)fd, buf, 1), 1);
    CHECK("as zeros", buf[0] == 0);

    long r = sys(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK("a shared mapping", !sys_failed(r));
    if (sys_failed(r))
        return 1;
    char *map = (char *)r;
    CHECK("it shows the file", map[0] == pattern(0) && map[4999] == pattern(4999) && map[5000] == 0);
    memcpy(map + 100, "through the map", 15);
    CHECK_EQ("msync", sys(__NR_msync, map, 8192, MS_SYNC), 0);
    CHECK_EQ("seek to 100", sys(__NR_lseek, fd, 100, SEEK_SET), 100);
    CHECK_EQ("read the stored bytes", sys_read((int)fd, buf, 15), 15);
    CHECK("read sees the mapping's write", !memcmp(buf, "through the map", 15));
    CHECK_EQ("seek to 6000", sys(__NR_lseek, fd, 6000, SEEK_SET), 6000);
    CHECK_EQ("a write", sys_write((int)fd, "by write", 8), 8);
    CHECK("the mapping sees the write", !memcmp(map + 6000, "by write", 8));
    CHECK_EQ("msync with both sync kinds", sys(__NR_msync, map, 8192, MS_SYNC | MS_ASYNC), -EINVAL);
    CHECK_EQ("msync of an unaligned start", sys(__NR_msync, map + 1, 100, MS_SYNC), -EINVAL);
    CHECK_EQ("msync with an unknown flag", sys(__NR_msync, map, 8192, 8), -EINVAL);
    CHECK_EQ("unmapped", sys(__NR_munmap, map, 8192), 0);
    CHECK_EQ("msync of an unmapped range", sys(__NR_msync, map, 8192, MS_SYNC), -ENOMEM);
    sys_close((int)fd);
    CHECK_EQ("and removed", sys(__NR_unlink, "/tmpfs-file"), 0);
    return 0;
}
