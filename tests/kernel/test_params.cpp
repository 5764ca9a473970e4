// Parameters as the image has them: an unsafe one taints through the
// kernel's own taint word.
#include <morvu/ktest.h>
#include <morvu/moduleparam.h>
#include <morvu/panic.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

KTEST(params, setting_an_unsafe_parameter_taints_the_kernel)
{
    static int value;
    static const kparam_record rec = {"ktest.unsafe", nullptr, &param_ops_int, 0644, -1,
                                      KERNEL_PARAM_FL_UNSAFE, &value};
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    char args[] = "ktest.unsafe=7";
    KT_EXPECT(param_args_parse("ktest", args, &rec, 1, -1, -1, nullptr, nullptr) == nullptr);
    KT_EXPECT_EQ(value, 7);
    KT_EXPECT_EQ(taint_mask_get(), 1UL << TAINT_USER);
    tainted_mask = saved;
}

extern int panic_timeout;

KTEST(params, built_in_parameters_are_files_under_sys_module)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    char want[16];
    // No dot: the "kernel" module.
    snprintf(want, sizeof(want), "%d\n", panic_timeout);
    KT_EXPECT(sysfs_test_read("module/kernel/parameters/panic", page) > 0);
    KT_EXPECT_STREQ(page, want);
    // The setter sees the written text; a refused value leaves the variable.
    int saved = pause_on_oops;
    KT_EXPECT_EQ(sysfs_test_write("module/kernel/parameters/pause_on_oops", "3\n", 2), 2);
    KT_EXPECT_EQ(pause_on_oops, 3);
    KT_EXPECT_EQ(sysfs_test_write("module/kernel/parameters/pause_on_oops", "x\n", 2), (ssize_t)-EINVAL);
    KT_EXPECT_EQ(pause_on_oops, 3);
    pause_on_oops = saved;
    // A dotted name goes under its module, next to the module's uevent file.
    KT_EXPECT(sysfs_test_read("module/printk/parameters/time", page) > 0);
    KT_EXPECT_STREQ(page, printk_time ? "Y\n" : "N\n");
    KT_EXPECT(sysfs_test_lookup("module/workqueue/uevent") != nullptr);
    // Read-only records take no writes.
    KT_EXPECT_EQ(sysfs_test_write("module/workqueue/parameters/power_efficient", "Y", 1), (ssize_t)-EACCES);
    KT_EXPECT(sysfs_test_lookup("module/kernel/parameters/workqueue.power_efficient") == nullptr);
}
