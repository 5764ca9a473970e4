// Firmware names stay below the search directory; paths never come out
// shortened.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include <morvu/firmware_name.h>
#include <morvu/errno.h>
#include <morvu/string.h>

namespace {

TEST(FirmwareName, refuses_names_that_leave_the_directory)
{
    // The rule works on whole path components. ".." is refused only when it is a complete
    // component, so "a..b" and "..x/y" pass. Empty components are refused too, which covers a
    // leading, doubled or trailing slash.
    const struct {
        const char *name;
        int ret;
    } cases[] = {
        {"test.bin", 0},
        {"vendor/chip/fw.bin", 0},
        {"a..b", 0},
        {"..x/y", 0},
        {"./fw.bin", 0},
        {"", -EINVAL},
        {"/etc/shadow", -EINVAL},
        {"..", -EINVAL},
        {"../x", -EINVAL},
        {"a/../../x", -EINVAL},
        {"a/..", -EINVAL},
        {"a//b", -EINVAL},
        {"a/", -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fw_name_check(c.name), c.ret) << c.name;
    EXPECT_EQ(fw_name_check(nullptr), -EINVAL);
}

TEST(FirmwareName, builds_path_or_reports_it_too_long)
{
    char buf[32];
    ASSERT_EQ(fw_path_build(buf, sizeof buf, "/lib/firmware", "test.bin", nullptr), 0);
    EXPECT_STREQ(buf, "/lib/firmware/test.bin");
    ASSERT_EQ(fw_path_build(buf, sizeof buf, "/lib/firmware", "a.bin", ".xz"), 0);
    EXPECT_STREQ(buf, "/lib/firmware/a.bin.xz");
    // 31 characters fit a 32-byte buffer, 32 do not.
    std::string n17(17, 'n');
    // The directory has 13 characters, the slash 1 and the name 17, which makes 31 plus the
    // terminator. One more character must give an error, not a cut path.
    EXPECT_EQ(fw_path_build(buf, sizeof buf, "/lib/firmware", n17.c_str(), nullptr), 0);
    EXPECT_EQ(strlen(buf), 31u);
    EXPECT_EQ(fw_path_build(buf, sizeof buf, "/lib/firmware", (n17 + "x").c_str(), nullptr), -ENAMETOOLONG);
    // This path would fit, so the error shows that the builder checks the name itself.
    EXPECT_EQ(fw_path_build(buf, sizeof buf, "/lib/firmware", "../x", nullptr), -EINVAL);
}

} // namespace
