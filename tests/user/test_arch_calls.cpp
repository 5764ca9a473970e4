// The calls whose argument form is this processor's own: mmap and mmap2,
// the old select form, fadvise64_64's register pairs and reboot's guard
// words.
#include "lib/user.h"

static long mmap90(unsigned long addr, unsigned long len, int prot, int flags, int fd, unsigned long off)
{
    return sys(__NR_mmap, addr, len, prot, flags, fd, off);
}

static long mmap192(unsigned long addr, unsigned long len, int prot, int flags, int fd, unsigned long pgoff)
{
    return sys(__NR_mmap2, addr, len, prot, flags, fd, pgoff);
}

static void mappings()
{
    CHECK_EQ("mmap protection 0x10 (no descriptor needed)", mmap90(0, 4096, 0x10, MAP_PRIVATE, -1, 0), -EINVAL);
    CHECK_EQ("mmap2 protection 0x10", mmap192(0, 4096, 0x10, MAP_PRIVATE, -1, 0), -EINVAL);
    const long fd = sys_open("/test/fixture", O_RDONLY);
    CHECK("fixture opens", fd >= 0);
    CHECK_EQ("mmap offset 4097", mmap90(0, 4096, PROT_READ, MAP_PRIVATE, (int)fd, 4097), -EINVAL);
    // Page n of the fixture is filled with 'A' + n.
    long a = mmap90(0, 4096, PROT_READ, MAP_PRIVATE, (int)fd, 8192);
    CHECK("mmap offset 8192 maps", !sys_failed(a));
    if (sys_failed(a))
        return;
    CHECK_EQ("mmap offset 8192 is page 2", *reinterpret_cast<volatile char *>(a), 'C');
    long b = mmap192(0, 4096, PROT_READ, MAP_PRIVATE, (int)fd, 1);
    CHECK("mmap2 page offset 1 maps", !sys_failed(b));
    if (!sys_failed(b))
        CHECK_EQ("mmap2 page offset 1 is page 1", *reinterpret_cast<volatile char *>(b), 'B');
    CHECK("anonymous mmap without a descriptor",
          !sys_failed(mmap90(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)));
    CHECK_EQ("file mmap with a bad descriptor", mmap90(0, 4096, PROT_READ, MAP_PRIVATE, 99, 0), -EBADF);
    sys_close((int)fd);
}

static void old_select()
{
    // n of 4096 or more is the address of the five arguments.
    const long at = mmap90(4096, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    CHECK_EQ("a page at 4096", at, 4096);
    if (at != 4096)
        return;
    long tv[2] = {0, 0};
    u32 *block = reinterpret_cast<u32 *>(4096);
    block[0] = 0;
    block[1] = block[2] = block[3] = 0;
    block[4] = (u32)(unsigned long)tv;
    CHECK_EQ("select reads its arguments at 4096", sys(__NR_select, 4096, 1, 1, 1, 1), 0);
    // A time-out of -1 seconds is refused: shows the fifth word was used.
    tv[0] = -1;
    CHECK_EQ("select takes the time-out from the block", sys(__NR_select, 4096, 0, 0, 0, 0), -EINVAL);
    CHECK_EQ("a block reaching the kernel", sys(__NR_select, 0xbffffff0ul, 0, 0, 0, 0), -EFAULT);
    CHECK_EQ("a block in unmapped memory", sys(__NR_select, 0x2000, 0, 0, 0, 0), -EFAULT);
}

static void advice()
{
    const long fd = sys_open("/test/fixture", O_RDONLY);
    // (descriptor, advice, offset high, offset low, length high, length low)
    CHECK_EQ("fadvise64_64 a negative offset is taken", sys(__NR_fadvise64_64, fd, 0, 0xffffffff, 0, 0, 0), 0);
    CHECK_EQ("fadvise64_64 a negative length", sys(__NR_fadvise64_64, fd, 0, 0, 0, 0xffffffff, 0), -EINVAL);
    CHECK_EQ("fadvise64_64 a bad advice", sys(__NR_fadvise64_64, fd, 99, 0, 0, 0, 4096), -EINVAL);
    sys_close((int)fd);
}

static void reboot()
{
    CHECK_EQ("reboot bad first guard word",
             sys(__NR_reboot, 0x12345678, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_CAD_OFF, 0), -EINVAL);
    CHECK_EQ("reboot bad second guard word",
             sys(__NR_reboot, MORVU_REBOOT_MAGIC1, 0x12345678, MORVU_REBOOT_CMD_CAD_OFF, 0), -EINVAL);
    CHECK_EQ("reboot command 0",
             sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2C, MORVU_REBOOT_CMD_CAD_OFF, 0), 0);
    CHECK_EQ("reboot an unknown command",
             sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, 0x11111111, 0), -EINVAL);
    const long pid = sys_fork();
    if (pid == 0) {
        CHECK_EQ("setuid 1000", sys(__NR_setuid, 1000), 0);
        CHECK_EQ("reboot without root",
                 sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_CAD_OFF, 0), -EPERM);
        sys_exit(check_failures);
    }
    int status = -1;
    CHECK_EQ("child reaped", sys_wait4((int)pid, &status, 0, nullptr), pid);
    CHECK_EQ("child's checks", status, 0);
}

// Calls this processor's 64-bit and firmware builds have and this one does
// not (rtas 255, subpage_prot 310, switch_endian 363), and numbers past the
// table: ENOSYS with SO, nothing else.
static void absent_calls()
{
    const long numbers[] = {255, 310, 363, 441, 0x7fffffff, -1};
    for (long nr : numbers) {
        char what[48];
        snprintf(what, sizeof(what), "call %ld answers ENOSYS", nr);
        CHECK_EQ(what, sys(nr, 1, 2, 3), -ENOSYS);
    }
}

int main(int, char **, char **)
{
    absent_calls();
    mappings();
    old_select();
    advice();
    reboot();
    return 0;
}
