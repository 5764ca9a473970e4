// Device core dumps: a dump shows up under /sys/class/devcoredump with its
// bytes and a link to its device, a second dump of the same device is
// refused, a write to "data" removes it, and once "disabled" is 1 no dump
// is made and the data are freed at once.
#include <morvu/ktest.h>
#include <morvu/devcoredump.h>
#include <morvu/device.h>
#include <morvu/errno.h>
#include <morvu/string.h>
#include <morvu/vmalloc.h>
#include <morvu/workqueue.h>
#include "ktest_sysfs.h"

extern device_class devcd_class;

namespace {

int frees;
void count_free(void *) { frees++; }
ssize_t no_read(char *, loff_t, size_t, void *, size_t) { return 0; }
int match_failing(device *dev, const void *failing)
{
    // The dump's own directory links back to the failing device.
    char target[128];
    char path[96];
    snprintf(path, sizeof path, "class/devcoredump/%s/failing_device", dev_name(dev));
    return sysfs_test_link_target(path, target, sizeof target) == 0 &&
           strstr(target, dev_name(static_cast<const device *>(failing)));
}
char page_buf[4096];

} // namespace

// Last: the switch stays on for the rest of the boot.
static void disabled_is_final_and_frees_new_dumps(ktest_ctx *kt)
{
    KT_EXPECT_EQ(sysfs_test_read("class/devcoredump/disabled", page_buf), 2);
    KT_EXPECT_STREQ(page_buf, "0\n");
    KT_EXPECT_EQ(sysfs_test_write("class/devcoredump/disabled", "2", 1), -EINVAL);
    device *dev = root_device_register("kt_devcd2");
    KT_EXPECT(!IS_ERR_OR_NULL(dev));
    if (IS_ERR_OR_NULL(dev))
        return;
    // A dump that exists when the switch goes off is deleted with it.
    dev_coredumpv(dev, vzalloc(100), 100, GFP_KERNEL);
    device *dump = class_find_device(&devcd_class, nullptr, dev, match_failing);
    KT_EXPECT(dump != nullptr);
    char path[96] = "";
    if (dump) {
        snprintf(path, sizeof path, "class/devcoredump/%s/data", dev_name(dump));
        put_device(dump);
    }
    KT_EXPECT_EQ(sysfs_test_write("class/devcoredump/disabled", "1", 1), 1);
    KT_EXPECT(!path[0] || sysfs_test_lookup(path) == nullptr);
    frees = 0;
    dev_coredumpm(dev, nullptr, page_buf, 1, GFP_KERNEL, no_read, count_free);
    KT_EXPECT_EQ(frees, 1);
    KT_EXPECT(class_find_device(&devcd_class, nullptr, dev, match_failing) == nullptr);
    KT_EXPECT_EQ(sysfs_test_read("class/devcoredump/disabled", page_buf), 2);
    KT_EXPECT_STREQ(page_buf, "1\n");
    root_device_unregister(dev);
}

KTEST(devcoredump, dump_is_published_read_removed_and_switched_off)
{
    device *dev = root_device_register("kt_devcd");
    KT_EXPECT(!IS_ERR_OR_NULL(dev));
    if (IS_ERR_OR_NULL(dev))
        return;
    auto *data = static_cast<u8 *>(vmalloc(3000));
    for (unsigned i = 0; i < 3000; i++)
        data[i] = (u8)(i ^ (i >> 8));
    dev_coredumpv(dev, data, 3000, GFP_KERNEL);
    device *dump = class_find_device(&devcd_class, nullptr, dev, match_failing);
    KT_EXPECT(dump != nullptr);
    if (dump) {
        char path[96];
        snprintf(path, sizeof path, "class/devcoredump/%s/data", dev_name(dump));
        KT_EXPECT_EQ(sysfs_test_read(path, page_buf), 3000);
        KT_EXPECT(memcmp(page_buf, data, 3000) == 0);
        KT_EXPECT(sysfs_test_lookup("devices/kt_devcd/devcoredump") != nullptr);

        frees = 0;
        dev_coredumpm(dev, nullptr, page_buf, 1, GFP_KERNEL, no_read, count_free);
        KT_EXPECT_EQ(frees, 1); // one dump per device at a time

        KT_EXPECT_EQ(sysfs_test_write(path, "x", 1), 1);
        put_device(dump);
        flush_workqueue(system_wq);
        KT_EXPECT(sysfs_test_lookup(path) == nullptr);
        KT_EXPECT(sysfs_test_lookup("devices/kt_devcd/devcoredump") == nullptr);
    }
    root_device_unregister(dev);
    disabled_is_final_and_frees_new_dumps(kt);
}
