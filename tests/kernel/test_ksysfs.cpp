// /sys/kernel's own files through the sysfs mount: the helper path and its
// limits, the capability switch and the counters.
#include <morvu/errno.h>
#include <morvu/kobject.h>
#include <morvu/ktest.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/pid_wait.h>
#include "ktest_sysfs.h"
#include "ktest_scratch.h"

KTEST(ksysfs, uevent_helper_drops_one_newline_and_refuses_256_bytes)
{
    char saved[UEVENT_HELPER_PATH_LEN];
    // The whole buffer is saved, not just the string, so that the copy at the end restores it byte
    // for byte.
    memcpy(saved, uevent_helper_path, sizeof(saved));
    KT_SCRATCH(char, page, [4096]);
    KT_EXPECT_EQ(sysfs_test_read("kernel/uevent_helper", page), (ssize_t)strlen(saved) + 1);
    // "/sbin/kthelper" has 14 characters and the newline makes 15. The write reports all 15 as
    // taken although the newline is not stored; the read adds one again.
    KT_EXPECT_EQ(sysfs_test_write("kernel/uevent_helper", "/sbin/kthelper\n", 15), 15);
    KT_EXPECT_STREQ(uevent_helper_path, "/sbin/kthelper");
    KT_EXPECT_EQ(sysfs_test_read("kernel/uevent_helper", page), 15);
    KT_EXPECT_STREQ(page, "/sbin/kthelper\n");
    // Static storage is zeroed, so the byte after the 256 letters ends the string.
    static char longest[257];
    memset(longest, 'h', 256);
    // One byte over the longest path of 255: the write is refused whole, not cut short, and the
    // earlier path stays.
    KT_EXPECT_EQ(sysfs_test_write("kernel/uevent_helper", longest, 256), -ENOENT);
    KT_EXPECT_STREQ(uevent_helper_path, "/sbin/kthelper");
    KT_EXPECT_EQ(sysfs_test_write("kernel/uevent_helper", longest, 255), 255);
    KT_EXPECT_EQ(strlen(uevent_helper_path), 255ul);
    memcpy(uevent_helper_path, saved, sizeof(saved));
}

KTEST(ksysfs, read_only_files_show_their_values)
{
    KT_SCRATCH(char, page, [4096]);
    KT_EXPECT_EQ(sysfs_test_read("kernel/fscaps", page), 2);
    KT_EXPECT_STREQ(page, "1\n");
    // More than 1 means at least one digit before the newline; the value itself depends on the
    // boot.
    KT_EXPECT(sysfs_test_read("kernel/uevent_seqnum", page) > 1);
    KT_EXPECT_EQ(sysfs_test_write("kernel/fscaps", "0", 1), -EACCES);
    KT_EXPECT(sysfs_test_read("kernel/warn_count", page) > 1);
    char want[16];
    // The expected text is made from the live counter, so the file must show that variable and not
    // a copy of its own.
    snprintf(want, sizeof(want), "%u\n", oops_count);
    KT_EXPECT(sysfs_test_read("kernel/oops_count", page) > 1);
    KT_EXPECT_STREQ(page, want);
}
