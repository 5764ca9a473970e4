// The memory devices through read and write.
#include "lib/user.h"

int main(int, char **, char **)
{
    char buf[100];
    long fd = sys_open("/dev/null", O_RDWR);
    CHECK("/dev/null opens", fd >= 0);
    CHECK_EQ("/dev/null takes a write whole", sys_write((int)fd, "hello", 5), 5);
    // A result of 0 is how read reports end of file.
    CHECK_EQ("/dev/null reads end of file", sys_read((int)fd, buf, sizeof(buf)), 0);
    sys_close((int)fd);

    fd = sys_open("/dev/zero", O_RDONLY);
    // The pattern is non-zero beforehand, so zeros found afterwards must have come from the read.
    memset(buf, 0x5a, sizeof(buf));
    CHECK_EQ("/dev/zero fills a read", sys_read((int)fd, buf, sizeof(buf)), 100);
    bool zero = true;
    for (char c : buf)
        zero = zero && !c;
    CHECK("/dev/zero reads zeros", zero);
    sys_close((int)fd);

    fd = sys_open("/dev/full", O_RDWR);
    // The device opens for writing; it is the write itself that fails, as on a full disk.
    CHECK_EQ("/dev/full refuses a write", sys_write((int)fd, "x", 1), -ENOSPC);
    memset(buf, 0x5a, sizeof(buf));
    CHECK_EQ("/dev/full reads like /dev/zero", sys_read((int)fd, buf, sizeof(buf)), 100);
    // Looks at the first and last of the 100 bytes only.
    CHECK("/dev/full reads zeros", !buf[0] && !buf[99]);
    sys_close((int)fd);
    return 0;
}
