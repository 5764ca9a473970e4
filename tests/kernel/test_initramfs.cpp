// The initial root's pieces as the image has them: the built-in archive
// unpacked by the kernel's own unpacker through the start-up file routines,
// and major 10 registered at start-up.
#include <morvu/ktest.h>
#include <morvu/initramfs.h>
#include <morvu/boot_calls.h>
#include <morvu/stat.h>
#include <morvu/cdev.h>
#include <morvu/seq_file.h>
#include <morvu/proc_fs.h>
#include "ktest_proc.h"
#include <morvu/string.h>
#include <morvu/kdev_t.h>
#include <morvu/init.h>

KTEST(initramfs, builtin_archive_unpacks_to_the_console_node_and_roots_home)
{
    // Unpacked again below a scratch directory of the running root.
    KT_EXPECT_EQ(boot_mkdir("/ktest-initramfs", 0700), 0);
    KT_EXPECT_EQ(boot_chdir("/ktest-initramfs"), 0);
    KT_EXPECT_EQ(initramfs_builtin_size, 512ul);
    KT_EXPECT(initramfs_unpack(initramfs_builtin, initramfs_builtin_size) == nullptr);
    stat_record dev{}, console{}, root{};
    KT_EXPECT_EQ(boot_stat("dev", &dev, 0), 0);
    KT_EXPECT_EQ(boot_stat("dev/console", &console, 0), 0);
    KT_EXPECT_EQ(boot_stat("root", &root, 0), 0);
    KT_EXPECT_EQ(dev.mode, 040755u);
    KT_EXPECT_EQ(console.mode, 020600u);
    KT_EXPECT_EQ(console.rdev, MKDEV(5, 1));
    KT_EXPECT_EQ(root.mode, 040700u);
    KT_EXPECT(dev.mtime.sec > 0);
    KT_EXPECT(console.mtime.sec == dev.mtime.sec && root.mtime.sec == dev.mtime.sec);
    KT_EXPECT_EQ(boot_unlink("dev/console"), 0);
    KT_EXPECT_EQ(boot_rmdir("dev"), 0);
    KT_EXPECT_EQ(boot_rmdir("root"), 0);
    KT_EXPECT_EQ(boot_chdir("/"), 0);
    KT_EXPECT_EQ(boot_rmdir("/ktest-initramfs"), 0);
}

KTEST(initramfs, misc_major_is_registered_at_startup)
{
    char buf[64];
    seq_file m{buf, sizeof(buf), 0};
    chrdev_list_show(&m, 10);
    buf[m.count < sizeof(buf) ? m.count : sizeof(buf) - 1] = 0;
    KT_EXPECT_STREQ(buf, " 10 misc\n");
    KT_EXPECT(ktest::proc_test_exists("misc"));
}

extern const startup_call_t __initcall5_start[], __initcall6_start[];

KTEST(initramfs, populating_is_the_last_call_of_the_fs_level)
{
    // The level's bounds are linker symbols: step back through an address.
    const uintptr_t first = reinterpret_cast<uintptr_t>(__initcall5_start);
    const uintptr_t end = reinterpret_cast<uintptr_t>(__initcall6_start);
    KT_EXPECT(end > first);
    if (end > first)
        KT_EXPECT(*reinterpret_cast<const startup_call_t *>(end - sizeof(startup_call_t)) == initramfs_populate);
}
