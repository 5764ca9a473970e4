// Error numbers to names.
#include <gtest/gtest.h>
#include <climits>
#include "seam/host_names.h"
#include <morvu/errname.h>

// Checks the lookup from error number to name in both directions: the sign of the number comes
// back as a leading minus in the name, and a number without a name gives null. A final count over
// 1 to 599 catches missing or extra names.
TEST(errname, names_carry_sign_of_number)
{
    struct {
        int err;
        const char *name;
    } cases[] = {
        {-22, "-EINVAL"}, {22, "EINVAL"}, {-11, "-EAGAIN"}, {-517, "-EPROBE_DEFER"},
        {-58, "-EDEADLOCK"}, {-35, "-EDEADLK"}, {-1, "-EPERM"}, {-133, "-EHWPOISON"},
        {-512, "-ERESTARTSYS"}, {-530, "-ERECALLCONFLICT"}, {-521, "-EBADHANDLE"}, {524, "ENOTSUPP"},
    };
    for (auto &c : cases)
        EXPECT_STREQ(errno_symbol_name(c.err), c.name) << c.err;
}

TEST(errname, numbers_without_name_give_null)
{
    // Probes both holes and the numbers just outside the two tables: 134 follows 133, while 511
    // and 531 enclose 512 to 530. INT_MIN has no positive counterpart in an int.
    for (int err : {0, -41, -520, -134, -511, -531, -1234, INT_MIN, INT_MAX})
        EXPECT_EQ(errno_symbol_name(err), nullptr) << err;
}

TEST(errname, every_defined_number_has_its_own_name)
{
    // Every slot of both tables is named except 0, 41 and 520.
    EXPECT_STREQ(errno_symbol_name(-12), "-ENOMEM");
    EXPECT_STREQ(errno_symbol_name(-75), "-EOVERFLOW");
    EXPECT_STREQ(errno_symbol_name(-95), "-EOPNOTSUPP");
    EXPECT_STREQ(errno_symbol_name(-110), "-ETIMEDOUT");
    int named = 0;
    for (int e = 1; e < 600; e++)
        named += errno_symbol_name(-e) != nullptr;
    // 1 to 133 without 41 makes 132 names, and 512 to 530 without 520 makes 18.
    EXPECT_EQ(named, 132 + 18);
}
