// Character devices from user space: /dev/kmsg records, seeks and poll,
// /dev/random and /dev/urandom, misc devices opened through major 10, and
// the syslog call's actions.
#include "lib/user.h"

namespace {

constexpr int O_NONBLOCK = 0x800;
constexpr int SEEK_SET = 0, SEEK_END = 2;
constexpr short POLLIN = 0x1;
constexpr long S_IFCHR = 0020000;

// Passed straight to the system call, so the order and sizes of the fields must match the kernel's
// layout.
struct pollfd {
    int fd;
    short events, revents;
};

long poll_now(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    const long n = sys(__NR_poll, &p, 1, 0);
    // The zero timeout makes this return at once: the event bits when the descriptor is ready, 0
    // when it is not, or a negative error.
    return n == 1 ? p.revents : n;
}

// Reads records until one holds text; the record or an empty string.
bool kmsg_find(int fd, const char *text, char *rec, unsigned long size)
{
    // The limit keeps a log that grows as fast as it is read from holding the test forever.
    for (int i = 0; i < 4096; i++) {
        const long n = sys_read(fd, rec, size - 1);
        // The record due next was overwritten in the ring. The following read carries on with the
        // oldest one left, so this is no reason to stop.
        if (n == -EPIPE)
            continue;
        // On a non-blocking descriptor the end of the log arrives here as -EAGAIN.
        if (n <= 0)
            return false;
        rec[n] = '\0';
        if (strstr(rec, text))
            return true;
    }
    return false;
}

void kmsg_cases()
{
    char rec[1024];
    long fd = sys_open("/dev/kmsg", O_RDWR | O_NONBLOCK);
    CHECK("/dev/kmsg opens for reading and writing", fd >= 0);
    if (fd < 0)
        return;
    // Skips whatever the kernel logged before, so the reads below meet only new records.
    CHECK_EQ("a seek to the end", sys(__NR_lseek, fd, 0, SEEK_END), 0);
    CHECK_EQ("nothing to read at the end", sys_read((int)fd, rec, sizeof(rec)), -EAGAIN);
    CHECK_EQ("poll at the end finds nothing", poll_now((int)fd), 0);
    const char msg[] = "<14>chardev user record\n";
    CHECK_EQ("a write is taken whole", sys_write((int)fd, msg, sizeof(msg) - 1), sizeof(msg) - 1);
    CHECK_EQ("poll says a record waits", poll_now((int)fd) & POLLIN, POLLIN);
    CHECK("the written record reads back", kmsg_find((int)fd, "chardev user record", rec, sizeof(rec)));
    // The prefix is the facility times 8 plus the level: 1 * 8 + 6 = 14.
    CHECK("as facility 1, level 6", !strncmp(rec, "14,", 3));
    const char next[] = "<14>chardev second record\n";
    CHECK_EQ("a second write", sys_write((int)fd, next, sizeof(next) - 1), sizeof(next) - 1);
    CHECK_EQ("a short buffer is refused", sys_read((int)fd, rec, 4), -EINVAL);
    // The refused read still moved past the second record, so nothing is left to read.
    CHECK_EQ("and the record is passed over", sys_read((int)fd, rec, sizeof(rec)), -EAGAIN);
    CHECK_EQ("a seek with an offset", sys(__NR_lseek, fd, 1, SEEK_SET), -ESPIPE);
    CHECK_EQ("a seek to the start", sys(__NR_lseek, fd, 0, SEEK_SET), 0);
    CHECK("from the start a record reads", sys_read((int)fd, rec, sizeof(rec)) > 0);
    CHECK("and the written one is still there", kmsg_find((int)fd, "chardev user record", rec, sizeof(rec)));
    sys_close((int)fd);
}

void random_cases()
{
    unsigned char a[32], b[32];
    long fd = sys_open("/dev/urandom", O_RDWR);
    CHECK("/dev/urandom opens", fd >= 0);
    // With both buffers zeroed, two reads that stored nothing would compare equal and fail the
    // check below.
    memset(a, 0, sizeof(a));
    memset(b, 0, sizeof(b));
    CHECK_EQ("/dev/urandom fills a read", sys_read((int)fd, a, sizeof(a)), 32);
    CHECK_EQ("and the next", sys_read((int)fd, b, sizeof(b)), 32);
    CHECK("two reads differ", memcmp(a, b, sizeof(a)) != 0);
    CHECK_EQ("a write mixes into the pool", sys_write((int)fd, "seed", 4), 4);
    sys_close((int)fd);
    fd = sys_open("/dev/random", O_RDONLY | O_NONBLOCK);
    CHECK("/dev/random opens", fd >= 0);
    const long n = sys_read((int)fd, a, 16);
    CHECK("/dev/random reads 16 bytes or would block", n == 16 || n == -EAGAIN);
    // The expected bit follows from the read just made, since either outcome is allowed.
    CHECK_EQ("/dev/random polls readable only when ready", poll_now((int)fd) & POLLIN, n == 16 ? POLLIN : 0);
    sys_close((int)fd);
}

void misc_cases()
{
    CHECK_EQ("no /dev/mem", sys_open("/dev/mem", O_RDONLY), -ENOENT);
    // The device number is the major shifted left by 8 with the minor in the low bits: 10 and 183
    // give 2743.
    CHECK_EQ("a node for (10, 183)", sys(__NR_mknod, "/dev/hwrng", S_IFCHR | 0444, (10 << 8) | 183), 0);
    CHECK_EQ("a node for (10, 200)", sys(__NR_mknod, "/dev/misc200", S_IFCHR | 0444, (10 << 8) | 200), 0);
    long fd = sys_open("/dev/hwrng", O_RDONLY);
    CHECK("/dev/hwrng opens for reading", fd >= 0);
    char buf[8];
    // Opening works without a hardware source; the error comes only with the read.
    CHECK_EQ("without a source it reads -ENODEV", sys_read((int)fd, buf, sizeof(buf)), -ENODEV);
    sys_close((int)fd);
    CHECK_EQ("/dev/hwrng refuses writers", sys_open("/dev/hwrng", O_RDWR), -EINVAL);
    // The node exists, so the failure is -ENODEV from the missing driver, unlike the -ENOENT for
    // /dev/mem.
    CHECK_EQ("an unregistered misc minor", sys_open("/dev/misc200", O_RDONLY), -ENODEV);
}

void syslog_cases()
{
    const long size = sys(__NR_syslog, 10, 0, 0);
    CHECK("action 10 gives the buffer size", size > 0);
    CHECK("action 9 counts unread bytes", sys(__NR_syslog, 9, 0, 0) >= 0);
    static char buf[16384];
    // One byte is held back for the terminator that strstr needs.
    const long n = sys(__NR_syslog, 3, buf, sizeof(buf) - 1);
    CHECK("action 3 reads the log", n > 0);
    if (n > 0) {
        buf[n] = '\0';
        // Depends on kmsg_cases() having run first and on its record still being among the last
        // 16383 bytes of the log.
        CHECK("holding the /dev/kmsg record", strstr(buf, "chardev user record") != nullptr);
    }
    CHECK_EQ("action 8 without a level", sys(__NR_syslog, 8, 0, 0), -EINVAL);
    // For action 8 the last argument is the level, and valid levels run from 1 to 8, so 0 and 9
    // test both edges.
    CHECK_EQ("action 8 with level 9", sys(__NR_syslog, 8, 0, 9), -EINVAL);
    CHECK_EQ("action 3 with a negative length", sys(__NR_syslog, 3, buf, -1), -EINVAL);
    CHECK_EQ("an unknown action", sys(__NR_syslog, 11, 0, 0), -EINVAL);
}

} // namespace

int main(int, char **, char **)
{
    kmsg_cases();
    random_cases();
    misc_cases();
    syslog_cases();
    return 0;
}
