// Allocate-and-format.
#include <gtest/gtest.h>
#include <cstdarg>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_pools.h"
#include <morvu/sprintf.h>
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/mm_util.h>

// Checks the text and block size of kasprintf and its null result when allocation fails, then
// kvasprintf_const, which can return an existing read-only string instead of a copy. The second
// test builds its va_list through vconst and moves the seam's read-only region over one array at a
// time. Both tests undo their seam settings before they end, because that state outlives a single
// test.
TEST(kasprintf, allocates_exactly_the_text)
{
    char *p = kasprintf(GFP_KERNEL, "%s-%d", "eth", 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "eth-0");
    // Five characters and the terminator need 6 bytes; ksize may report more because the allocator
    // rounds up.
    EXPECT_EQ(ksize(p) >= 6, true);
    kfree(p);
    seam_fail_allocations_after(0);
    EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
    // Without lifting the failure here, the empty text below would come back null too.
    seam_fail_allocations_after(-1);
    p = kasprintf(GFP_KERNEL, "%s", "");
    EXPECT_STREQ(p, "");
    kfree(p);
}

namespace {
const char *vconst(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const char *r = kvasprintf_const(GFP_KERNEL, fmt, ap);
    va_end(ap);
    return r;
}
const char rodata_format[] = "kworker";
const char rodata_arg[] = "eth0";
} // namespace

TEST(kasprintf, const_variant_keeps_read_only_texts)
{
    seam_set_rodata(rodata_format, sizeof(rodata_format));
    EXPECT_EQ(vconst(rodata_format), rodata_format) << "a format without conversions in read-only data";
    seam_set_rodata(rodata_arg, sizeof(rodata_arg));
    EXPECT_EQ(vconst("%s", rodata_arg), rodata_arg) << "the one string argument";
    char writable[] = "lo";
    const char *copy = vconst("%s", writable);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, writable);
    EXPECT_STREQ(copy, "lo");
    // A result may be borrowed or allocated, so it is released with kfree_const.
    kfree_const(copy);
    const char *formatted = vconst("%s%d", "eth", 1);
    EXPECT_STREQ(formatted, "eth1");
    kfree_const(formatted);
    seam_set_rodata(nullptr, 0);
}
