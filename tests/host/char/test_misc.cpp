// Misc devices: dynamic and fixed minors, deregistration, the module
// request of a lookup and /proc/misc.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "base/device_fixture_bus.h"
#include "seam/host_names.h"
#include "seam/seam.h"
#include "fs/chardev_fixture.h"
#include <morvu/miscdevice.h>
#include <morvu/fs.h>
#include <morvu/kdev_t.h>
#include <morvu/module.h>
#include "seam/seam_umh.h"
#include <morvu/proc_fs.h>
#include "kernel/ktest_proc.h"

namespace {

// Searches everything logged since the last seam_log_clear, so a test that cares which call logged
// a line must clear the log first.
bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }

// Registration replaces MISC_DYNAMIC_MINOR in the record with the minor it was given, so a record
// has to be reset before it can ask for a dynamic minor again.
misc_device dynamic_record(const char *name) { return {MISC_DYNAMIC_MINOR, name, nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0}; }

TEST(misc, dynamic_minors_count_down_from_63_and_come_back)
{
    misc_device a = dynamic_record("a"), b = dynamic_record("b"), c = dynamic_record("c"), d = dynamic_record("d");
    ASSERT_EQ(misc_register(&a), 0);
    ASSERT_EQ(misc_register(&b), 0);
    ASSERT_EQ(misc_register(&c), 0);
    EXPECT_EQ(a.minor, 63);
    EXPECT_EQ(b.minor, 62);
    EXPECT_EQ(c.minor, 61);
    misc_deregister(&b);
    b.minor = MISC_DYNAMIC_MINOR;
    // The highest free minor wins: 62 is free again and lies above 60, the next one never used, so
    // d gets 62.
    ASSERT_EQ(misc_register(&d), 0);
    EXPECT_EQ(d.minor, 62);
    EXPECT_EQ(misc_device_find(62), &d);
    // The registry points at the caller's records, as the lookup returning &d shows, so each must
    // be deregistered before its storage goes away.
    for (misc_device *m : {&a, &c, &d})
        misc_deregister(m);
}

TEST(misc, the_65th_dynamic_registration_is_refused)
{
    // The vector has its final size from the start, so the records never move while they are
    // registered.
    std::vector<misc_device> all(65, dynamic_record("many"));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(misc_register(&all[i]), 0) << i;
    // Record i gets minor 63 - i, so the 64th takes 0 and none is left for the next.
    EXPECT_EQ(all[63].minor, 0);
    EXPECT_EQ(misc_register(&all[64]), -EBUSY);
    // The refused record keeps the dynamic marker, so it does not look as if it owned a minor.
    EXPECT_EQ(all[64].minor, MISC_DYNAMIC_MINOR);
    seam_log_clear();
    misc_deregister(&all[64]); // its registration failed: only a warning
    EXPECT_TRUE(log_has("WARNING:"));
    for (int i = 0; i < 64; i++)
        misc_deregister(&all[i]);
}

TEST(misc, fixed_minors_are_taken_once_and_dynamic_ones_avoid_them)
{
    misc_device f1 = {130, "wdt", nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0};
    // Copied before f1 is registered, so f2 carries none of the state that registration puts in a
    // record.
    misc_device f2 = f1;
    ASSERT_EQ(misc_register(&f1), 0);
    EXPECT_EQ(misc_register(&f2), -EBUSY);
    // 63 is the first minor a dynamic request would get; claiming it as a fixed one must push the
    // next dynamic record down to 62.
    misc_device low = {63, "fixed63", nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(misc_register(&low), 0);
    misc_device dyn = dynamic_record("dyn");
    ASSERT_EQ(misc_register(&dyn), 0);
    EXPECT_EQ(dyn.minor, 62) << "a fixed 63 is not handed out again";
    for (misc_device *m : {&f1, &low, &dyn})
        misc_deregister(m);
    EXPECT_EQ(misc_device_find(130), nullptr);
}

int driver_opens;
// Counts its calls, and takes an f_offset of 7 as the test's signal to refuse, so one driver
// covers both outcomes.
int driver_open(inode *, file *f)
{
    driver_opens++;
    return f->f_offset == 7 ? -EPERM : 0;
}
constexpr file_operations driver_ops = {.open = driver_open};

TEST(misc, open_routes_to_the_record_or_requests_its_module_once)
{
    inode in{};
    in.i_rdev = MKDEV(MISC_MAJOR, 200);
    file f{};
    seam_kmod_requests = 0;
    // With no record for minor 200 the open asks for a module, named from major 10 and the minor,
    // and gives up when that brings no record.
    EXPECT_EQ(misc_dev_open(&in, &f), -ENODEV);
    EXPECT_EQ(seam_kmod_requests, 1);
    EXPECT_STREQ(seam_kmod_last_name, "char-major-10-200");

    misc_device m = {200, "here", &driver_ops, {}, nullptr, nullptr, nullptr, nullptr, 0};
    misc_device bare = {201, "bare", nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(misc_register(&m), 0);
    ASSERT_EQ(misc_register(&bare), 0);
    driver_opens = 0;
    EXPECT_EQ(misc_dev_open(&in, &f), 0);
    EXPECT_EQ(seam_kmod_requests, 1) << "a registered minor asks for no module";
    EXPECT_EQ(f.f_ops, &driver_ops);
    // The open hands the record to the driver through private_data, and swaps in the driver's
    // operations before calling its open.
    EXPECT_EQ(f.private_data, &m);
    EXPECT_EQ(driver_opens, 1);
    file refused{};
    refused.f_offset = 7;
    EXPECT_EQ(misc_dev_open(&in, &refused), -EPERM) << "the driver's answer is the open's";

    // A record without operations cannot be opened.
    in.i_rdev = MKDEV(MISC_MAJOR, 201);
    file g{};
    // A registered record without operations is treated like an absent one, so a second module
    // request goes out before the error.
    EXPECT_EQ(misc_dev_open(&in, &g), -ENODEV);
    EXPECT_EQ(seam_kmod_requests, 2);
    misc_deregister(&bare);
    misc_deregister(&m);
}

TEST(misc, proc_misc_lists_the_newest_first)
{
    dm_start_once(); // the records' devices join class "misc"
    chardev_registry_ready();
    ASSERT_EQ(misc_chr_init(), 0);
    misc_device a = {1, "first", nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0};
    misc_device b = {183, "hw", nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0};
    // Every record names its device now, so none goes without a name.
    misc_device c = {45, "c45", nullptr, {}, nullptr, nullptr, nullptr, nullptr, 0};
    ASSERT_EQ(misc_register(&a), 0);
    ASSERT_EQ(misc_register(&b), 0);
    ASSERT_EQ(misc_register(&c), 0);
    char buf[256];
    ASSERT_GT(ktest::proc_test_read("misc", buf, sizeof(buf)), 0);
    // Minors are padded to three columns, and the order is that of registration reversed, not that
    // of the numbers.
    EXPECT_STREQ(buf, " 45 c45\n183 hw\n  1 first\n");
    for (misc_device *m : {&a, &b, &c})
        misc_deregister(m);
    char devices[64];
    // The text is taken by its count, so the check does not depend on a terminator in the buffer.
    seq_file s{devices, sizeof(devices), 0};
    chrdev_list_show(&s, 10);
    EXPECT_EQ(std::string(devices, s.count), " 10 misc\n");
    // The first class is removed by hand so that a second init can make its own. Major 10 stays
    // registered, and that is what makes the second init fail.
    class_destroy(misc_class);
    misc_class = nullptr;
    EXPECT_EQ(misc_chr_init(), -EIO) << "major 10 is taken";
    EXPECT_TRUE(log_has("unable to get major 10 for misc devices"));
    // Gives back what the first init took, so that another test can start it again.
    unregister_chrdev(10, "misc");
    remove_proc_entry("misc", nullptr);
}

} // namespace
