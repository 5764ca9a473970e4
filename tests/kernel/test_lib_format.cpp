// The output engine and the parsers on the target itself: 32-bit longs,
// big-endian words and no hardware 64-bit divide.
#include <morvu/ktest.h>
#include <morvu/sprintf.h>
#include <morvu/kstrtox.h>
#include <morvu/string.h>
#include <morvu/errno.h>

KTEST(lib_format, numbers_and_truncation)
{
    char buf[64];
    KT_EXPECT_EQ(snprintf(buf, sizeof(buf), "%llu", 18446744073709551615ULL), 20);
    KT_EXPECT_STREQ(buf, "18446744073709551615");
    snprintf(buf, sizeof(buf), "%lld|%lx|%ld", -9223372036854775807LL - 1, 0xdeadbeefUL, -1L);
    KT_EXPECT_STREQ(buf, "-9223372036854775808|deadbeef|-1");
    snprintf(buf, sizeof(buf), "%tx %zu %p %px", (ptrdiff_t)-1, (size_t)7, (void *)0, (void *)0x1234);
    KT_EXPECT_STREQ(buf, "ffffffffffffffff 7 00000000 00001234");
    KT_EXPECT_EQ(snprintf(buf, 4, "%s", "abcdef"), 6);
    KT_EXPECT_STREQ(buf, "abc");
    KT_EXPECT_EQ(scnprintf(buf, 4, "%s", "abcdef"), 3);
    // sprintf's size passes the top of the address space from the stack.
    KT_EXPECT_EQ(sprintf(buf, "%05d", -7), 5);
    KT_EXPECT_STREQ(buf, "-0007");
}

KTEST(lib_format, strict_and_lenient_parsing)
{
    unsigned long long v = 0;
    KT_EXPECT_EQ(kstrtoull("18446744073709551615\n", 10, &v), 0);
    KT_EXPECT_EQ(v, 18446744073709551615ULL);
    KT_EXPECT_EQ(kstrtoull("18446744073709551616", 10, &v), -ERANGE);
    unsigned long ul = 0;
    KT_EXPECT_EQ(kstrtoul("4294967296", 0, &ul), -ERANGE);
    int a = 0, b = 0;
    KT_EXPECT_EQ(sscanf("0x1f 017", "%i %i", &a, &b), 2);
    KT_EXPECT_EQ(a, 31);
    KT_EXPECT_EQ(b, 15);
}
