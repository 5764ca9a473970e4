// The overlay's module parameters as files under /sys/module/overlay: their
// defaults, their modes, and the obsolete check_copy_up.
#include <morvu/ktest.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include "../../fs/overlayfs/overlayfs.h"
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

// Checks the mode and text of every listed parameter file against a table, then writes to two of
// them and looks at the effect. The parameters are live module state, so the table holds only
// while nobody has left a changed value behind.
KTEST(overlay_params, defaults_modes_and_the_obsolete_one)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    struct {
        const char *path, *value;
    } files[] = {
        {"module/overlay/parameters/redirect_dir", "N\n"},
        {"module/overlay/parameters/redirect_always_follow", "Y\n"},
        {"module/overlay/parameters/redirect_max", "256\n"},
        {"module/overlay/parameters/index", "N\n"},
        {"module/overlay/parameters/nfs_export", "N\n"},
        {"module/overlay/parameters/xino_auto", "N\n"},
        {"module/overlay/parameters/metacopy", "N\n"},
        {"module/overlay/parameters/check_copy_up", "N\n"},
    };
    for (auto &f : files) {
        kernfs_node *kn = sysfs_test_lookup(f.path);
        KT_EXPECT(kn != nullptr);
        if (kn)
            KT_EXPECT_EQ(kn->mode & 07777, 0644);
        KT_EXPECT(sysfs_test_read(f.path, page) > 0);
        KT_EXPECT_STREQ(page, f.value);
    }
    // Taken before the write, so that only messages the write itself causes are counted.
    u64 seq = log_ring_next_seq(log_ring_current);
    KT_EXPECT_EQ(sysfs_test_write("module/overlay/parameters/check_copy_up", "Y\n", 2), 2);
    KT_EXPECT_EQ(ktest_log_count(seq, "overlayfs: \"check_copy_up\" module option is obsolete"), 1);
    KT_EXPECT(sysfs_test_read("module/overlay/parameters/check_copy_up", page) > 0);
    // The write reports both bytes as accepted, yet the value does not change.
    KT_EXPECT_STREQ(page, "N\n");
    // A default set here is what new mounts start from.
    KT_EXPECT_EQ(sysfs_test_write("module/overlay/parameters/redirect_max", "300\n", 4), 4);
    KT_EXPECT_EQ(ovl_redirect_max, 300);
    // Puts the default back, since later mounts and a repeated run of this case depend on it.
    KT_EXPECT_EQ(sysfs_test_write("module/overlay/parameters/redirect_max", "256\n", 4), 4);
}
