// The parameter walker and the standard setters and getters.
#include <string>
#include <cerrno>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/printk.h>

// Runs command-line style strings through the parameter walker against one small table, then
// checks the variables behind the records, the returned pointer and the log. The walker returns
// null when all went well, an encoded error, or the text after a lone "--". The variables are
// shared globals that keep their values between tests, so a test sets or parses what it relies on.
static bool log_has(const char *s) { return std::string(seam_log()).find(s) != std::string::npos; }
#include <morvu/moduleparam.h>
#include <morvu/err.h>
#include <morvu/string.h>

namespace {
int foo_bar, plain_int;
bool flag, enable_only;
unsigned int arr[2];
u32 arr_n;
// At most two elements, with the number actually stored kept in arr_n. Each element goes through
// the unsigned integer operations.
const kparam_array_desc arr_desc = {2, sizeof(unsigned int), &arr_n, &param_ops_uint, arr};
const kparam_record recs[] = {
    {"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, &foo_bar},
    {"mod.plain", nullptr, &param_ops_int, 0644, -1, 0, &plain_int},
    {"mod.flag", nullptr, &param_ops_bool, 0644, -1, 0, &flag},
    {"mod.eo", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, &enable_only},
    {"mod.arr", nullptr, &param_array_ops, 0644, -1, 0, const_cast<kparam_array_desc *>(&arr_desc)},
};

// The 5 is the length of recs and must change with it. The walker takes a char *, so callers pass
// writable arrays, not literals.
char *walk(char *s) { return param_args_parse("test", s, recs, 5, -1, -1, nullptr, nullptr); }
} // namespace

TEST(Params, names_match_with_dashes_as_underscores)
{
    char a[] = "foo-bar=1";
    EXPECT_EQ(walk(a), nullptr);
    EXPECT_EQ(foo_bar, 1);
    EXPECT_TRUE(param_names_match("foo-bar", "foo_bar"));
    EXPECT_FALSE(param_names_match("foo", "foo_bar"));
}

TEST(Params, bool_without_value_is_true_and_int_without_value_is_invalid)
{
    seam_log_clear();
    // A known value beforehand shows that the failed word stores nothing, while the flag before it
    // still takes effect.
    plain_int = 7;
    char a[] = "mod.flag mod.plain";
    char *r = walk(a);
    EXPECT_TRUE(flag);
    EXPECT_EQ(plain_int, 7);
    EXPECT_EQ(PTR_ERR(r), -EINVAL);
    EXPECT_TRUE(log_has("test: `' invalid for parameter `mod.plain'"));
}

TEST(Params, unknown_word_reported_and_walk_continues)
{
    seam_log_clear();
    char a[] = "nothere=1 mod.plain=0x10";
    char *r = walk(a);
    EXPECT_EQ(PTR_ERR(r), -ENOENT);
    // The error is returned only after the later word has been handled, and the 0x prefix selects
    // base 16.
    EXPECT_EQ(plain_int, 16);
    EXPECT_TRUE(log_has("test: Unknown parameter `nothere'"));
}

TEST(Params, lone_dashes_return_the_rest_untouched)
{
    char a[] = "mod.plain=1 -- x=1 y";
    char *r = walk(a);
    ASSERT_FALSE(IS_ERR_OR_NULL(r));
    EXPECT_STREQ(r, "x=1 y");
}

TEST(Params, enable_only_bool_refuses_to_clear)
{
    char a[] = "mod.eo=1";
    walk(a);
    EXPECT_TRUE(enable_only);
    char b[] = "mod.eo=0";
    EXPECT_EQ(PTR_ERR(walk(b)), -EROFS);
    // The refused clear must leave the earlier value in place.
    EXPECT_TRUE(enable_only);
}

TEST(Params, array_takes_at_most_its_maximum_and_reads_back)
{
    seam_log_clear();
    char a[] = "mod.arr=1,2,3";
    EXPECT_EQ(PTR_ERR(walk(a)), -EINVAL);
    EXPECT_TRUE(log_has("mod.arr: can only take 2 arguments"));
    // Elements are stored as they are parsed, so the two that fit remain although the call as a
    // whole fails on the third.
    EXPECT_EQ(arr[0], 1u);
    EXPECT_EQ(arr[1], 2u);
    char buf[64];
    // The getter is called with the parameter lock held.
    kernel_param_lock(nullptr);
    int n = kparam_array_get(buf, &recs[4]);
    kernel_param_unlock(nullptr);
    EXPECT_STREQ(buf, "1,2\n");
    // The length covers "1,2" and the newline, but not the terminator.
    EXPECT_EQ(n, 4);
}

TEST(Params, string_copy_checks_its_capacity)
{
    char store[4];
    kparam_string_buf sb = {4, store};
    kparam_record r = {"s", nullptr, &param_ops_string, 0644, -1, 0, &sb};
    // Three characters and the terminator fill the 4 bytes exactly. "abcd" would need 5 and is
    // refused before anything is written, so the old text survives.
    EXPECT_EQ(param_set_copystring("abc", &r), 0);
    EXPECT_STREQ(store, "abc");
    EXPECT_EQ(param_set_copystring("abcd", &r), -ENOSPC);
    EXPECT_STREQ(store, "abc");
}
