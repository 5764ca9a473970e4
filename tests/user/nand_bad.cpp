// Process 1 of the simulated NAND chip's restart boots (not run by the test
// init): the chip is /dev/mtd0 over a host file that outlives the
// emulator. Each boot prints what blocks 5 and 7 read as; a good block 5
// is marked bad with MEMSETBADBLOCK and a good block 7 gets the factory
// marker through the model's debugfs switch, so the next boot shows what
// the kernel kept of each.
#include "lib/user.h"

namespace {

constexpr u32 get_bad = 0x80084D0B, set_bad = 0x80084D0C, ecc_stats = 0x40104D12;
constexpr u32 block = 0x20000;

struct ecc_stats_rec {
    u32 corrected, failed, badblocks, bbtblocks;
};

long is_bad(long fd, u32 b)
{
    u64 off = (u64)b * block;
    return sys(__NR_ioctl, fd, get_bad, (long)&off);
}

} // namespace

int main(int, char **, char **)
{
    CHECK_EQ("sysfs mounts", sys(__NR_mount, "sysfs", "/sys", "sysfs", 0, 0), 0);
    CHECK_EQ("debugfs mounts", sys(__NR_mount, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0), 0);
    const long fd = sys_open("/dev/mtd0", O_RDWR);
    CHECK_EQ("mtd0 opens", fd >= 0, 1);
    ecc_stats_rec st{};
    CHECK_EQ("ECC statistics", sys(__NR_ioctl, fd, ecc_stats, (long)&st), 0);
    // Block 15 holds the main table when there is one on flash.
    printf("nand_bad: before 5=%ld 7=%ld 15=%ld bad=%u bbt=%u\n", is_bad(fd, 5), is_bad(fd, 7), is_bad(fd, 15),
           st.badblocks, st.bbtblocks);
    if (is_bad(fd, 5) == 0) {
        u64 off = 5ull * block;
        CHECK_EQ("block 5 marked bad", sys(__NR_ioctl, fd, set_bad, (long)&off), 0);
    }
    if (is_bad(fd, 7) == 0) {
        const long f = sys_open("/sys/kernel/debug/nand_sim/ktnand0/factory_bad", O_WRONLY);
        CHECK_EQ("the factory switch opens", f >= 0, 1);
        CHECK_EQ("block 7 gets the factory marker", sys(__NR_write, f, (long)"7\n", 2), 2);
        CHECK_EQ("a block past the chip is refused", sys(__NR_write, f, (long)"99\n", 3), -22);
        sys(__NR_close, f);
    }
    CHECK_EQ("ECC statistics", sys(__NR_ioctl, fd, ecc_stats, (long)&st), 0);
    printf("nand_bad: after 5=%ld 7=%ld bad=%u bbt=%u\n", is_bad(fd, 5), is_bad(fd, 7), st.badblocks, st.bbtblocks);
    sys(__NR_close, fd);
    printf("nand_bad: %s\n", check_failures ? "FAIL" : "PASS");
    sys(__NR_reboot, MORVU_REBOOT_MAGIC1, MORVU_REBOOT_MAGIC2, MORVU_REBOOT_CMD_RESTART, 0);
    for (;;)
        sys(__NR_sched_yield);
}
