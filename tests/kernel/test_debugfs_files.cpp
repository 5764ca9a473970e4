// The files other subsystems keep in debugfs: what each shows and the
// writes each refuses.
#include <morvu/ktest.h>
#include <morvu/memblock.h>
#include <morvu/mm_fault.h>
#include <morvu/sprintf.h>
#include <asm/security_features.h>
#include "ktest_debugfs.h"
#include "ktest_proc.h"
#include <morvu/dcache.h>
#include <morvu/ras.h>
#include "ktest_scratch.h"

// Reads and writes debugfs entries by path with dbg_read and dbg_write, then compares the text and
// return codes with the kernel variables behind them. Some values depend on the machine, so their
// expected text or count is built from the live state. A test that writes a switch or tunable
// leaves the old value in force at its end, because those settings are shared with the rest of the
// kernel.
KTEST(debugfs_files, memblock_lists_one_line_per_region)
{
    KT_SCRATCH(char, text, [4096]);
    KT_EXPECT(dbg_read("memblock/memory", text, sizeof(text)) > 0);
    char want[64];
    const memblock_region &r = memblock.memory.regions[0];
    // The printed end address is inclusive: base 0 with size 0x1000 ends at 0x00000fff. Later
    // regions add lines, so only this first line is compared.
    snprintf(want, sizeof(want), "   0: 0x%08x..0x%08x\n", static_cast<unsigned>(r.base),
             static_cast<unsigned>(r.base + r.size - 1));
    KT_EXPECT(!strncmp(text, want, strlen(want)));
    KT_EXPECT(dbg_read("memblock/reserved", text, sizeof(text)) > 0);
    KT_EXPECT(!strncmp(text, "   0: 0x", 8));
}

KTEST(debugfs_files, powerpc_security_features_and_the_barrier_switch)
{
    static char text[256];
    char want[32];
    snprintf(want, sizeof(want), "0x%016llx\n", static_cast<unsigned long long>(ppc_security_feature_bits));
    KT_EXPECT(dbg_read("powerpc/security_features", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(text, want);
    bool was = nospec_barrier_active;
    KT_EXPECT(dbg_read("powerpc/barrier_nospec", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(text, was ? "1\n" : "0\n");
    KT_EXPECT_EQ(dbg_write("powerpc/barrier_nospec", "2"), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(nospec_barrier_active, was);
    // Writing back the value already in force runs the accepting path without changing the
    // barrier; the 1 returned is the single byte consumed.
    KT_EXPECT_EQ(dbg_write("powerpc/barrier_nospec", was ? "1" : "0"), 1);
    KT_EXPECT_EQ(nospec_barrier_active, was);
}

KTEST(debugfs_files, fault_around_bytes_rounds_and_refuses)
{
    static char text[64];
    unsigned long saved = fault_around_bytes;
    // Row order matters, since a refused write must leave the value of the row before it. 100000
    // goes down to the power of two 65536, 100 is raised to 4096, and 4198400 is refused with 4096
    // still stored.
    struct {
        const char *write;
        ssize_t ret;
        unsigned long stored;
    } cases[] = {
        {"100000", 6, 65536},
        {"4096", 4, 4096},
        {"100", 3, 4096},
        {"4198400", -EINVAL, 4096}, // 1025 pages
        {"4194304", 7, 4194304},
    };
    for (auto &c : cases) {
        KT_EXPECT_EQ(dbg_write("fault_around_bytes", c.write), c.ret);
        KT_EXPECT_EQ(fault_around_bytes, c.stored);
    }
    KT_EXPECT(dbg_read("fault_around_bytes", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(text, "4194304\n");
    fault_around_bytes = saved;
}

KTEST(debugfs_files, text_files_of_the_core)
{
    KT_SCRATCH(char, text, [4096]);
    KT_EXPECT(dbg_read("sleep_time", text, sizeof(text)) > 0);
    KT_EXPECT(!strncmp(text, "      time (secs)        count\n------------------------------\n", 62));
    KT_EXPECT(dbg_read("dynamic_debug/control", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(text, "# filename:lineno [module]function flags format\n");
    KT_EXPECT(ktest::proc_test_exists("dynamic_debug/control"));
    // The list may be empty when no device is waiting, so 0 passes here.
    KT_EXPECT(dbg_read("devices_deferred", text, sizeof(text)) >= 0);
    dentry *dir = debugfs_lookup("device_component", nullptr);
    KT_EXPECT(dir != nullptr);
    dput(dir);
}

// Each open of "ras/daemon_active" is one more listening daemon until it
// closes; the file itself reads empty.
KTEST(debugfs_files, ras_daemon_active_counts_open_files)
{
    const int base = ras_userspace_consumers();
    file *a = dbg_open("ras/daemon_active", 0);
    KT_EXPECT(!IS_ERR(a));
    if (IS_ERR(a))
        return;
    KT_EXPECT_EQ(ras_userspace_consumers(), base + 1);
    file *b = dbg_open("ras/daemon_active", 0);
    KT_EXPECT(!IS_ERR(b));
    KT_EXPECT_EQ(ras_userspace_consumers(), base + (IS_ERR(b) ? 1 : 2));
    // __fput_sync finishes the close before it returns, so the count can be checked on the next
    // line.
    if (!IS_ERR(b))
        __fput_sync(b);
    KT_EXPECT_EQ(ras_userspace_consumers(), base + 1);
    __fput_sync(a);
    KT_EXPECT_EQ(ras_userspace_consumers(), base);
    static char text[16];
    KT_EXPECT_EQ(dbg_read("ras/daemon_active", text, sizeof(text)), 0);
    KT_EXPECT_EQ(ras_userspace_consumers(), base);
}
