// Names from "core_pattern": the codes, escaping of expanded values, pipe
// arguments split before expansion, and the pid suffix.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "seam/host_names.h"
#include <morvu/coredump.h>

namespace {

// Expands core_pattern strings against one fixed set of process values and compares the resulting
// file name or pipe arguments. The values differ from each other, so a code that picks the wrong
// field shows up in the text. Tests copy this set, change single fields where needed, and pass it
// to format, which turns the C result into strings and frees it.
core_name_values values()
{
    core_name_values v = {};
    v.tgid = 42;
    v.tgid_init = 1042;
    v.tid = 43;
    v.tid_init = 1043;
    v.uid = 1000;
    v.gid = 100;
    v.dumpable = 1;
    v.signo = 11;
    v.time = 1700000000;
    v.hostname = "gw";
    v.comm = "prog";
    v.exe_path = "/usr/bin/my prog";
    v.limit = 4096;
    return v;
}

struct formatted {
    int result;
    std::vector<std::string> args; // the text split at the pipe's separators
};

// A result of 1 means a pipe, whose arguments are found by their offsets in the text; 0 means one
// plain name of cn.used bytes. On an error args stays empty, so check the result before indexing
// it. The strings are copied out before the buffer is freed.
formatted format(const char *pattern, const core_name_values &v, bool uses_pid = false)
{
    core_name_result cn;
    formatted out;
    out.result = core_name_format(pattern, &v, uses_pid, &cn);
    if (out.result == 1) {
        for (int i = 0; i < cn.argc; i++)
            out.args.emplace_back(cn.text + cn.argv_offsets[i]);
    } else if (out.result == 0) {
        out.args.emplace_back(cn.text, (size_t)cn.used);
    }
    core_name_free(&cn);
    return out;
}

TEST(CoreName, codes_and_escaping)
{
    const struct {
        const char *pattern;
        const char *name;
    } cases[] = {
        {"core", "core"},
        {"%%-%p-%P-%i-%I-%u-%g-%d-%s-%t-%h-%c", "%-42-1042-43-1043-1000-100-1-11-1700000000-gw-4096"},
        {"/cores/%e.%f", "/cores/prog.my prog"},
        {"/cores/%E", "/cores/!usr!bin!my prog"},
        {"x%z%", "x"},     // unknown code and a trailing "%" add nothing
        {"a%", "a"},
    };
    for (const auto &c : cases) {
        formatted f = format(c.pattern, values());
        ASSERT_EQ(f.result, 0) << c.pattern;
        EXPECT_EQ(f.args[0], c.name) << c.pattern;
    }
    core_name_values v = values();
    // A slash from a value becomes "!", while slashes written in the pattern still separate
    // directories.
    v.comm = "a/b";
    EXPECT_EQ(format("/tmp/%e.%p", v).args[0], "/tmp/a!b.42");
    v.comm = "..";
    EXPECT_EQ(format("/tmp/%e", v).args[0], "/tmp/!.");
    v.comm = ".";
    EXPECT_EQ(format("%e", v).args[0], "!");
    v.comm = "";
    EXPECT_EQ(format("/tmp/%e/x", v).args[0], "/tmp/!/x");
    v.comm = "..x";
    EXPECT_EQ(format("/tmp/%e", v).args[0], "/tmp/..x"); // only whole components
    v = values();
    v.exe_path = nullptr;
    EXPECT_EQ(format("%E", v).args[0], "prog (path unknown)");
}

TEST(CoreName, pid_suffix_only_without_a_pid_code)
{
    EXPECT_EQ(format("core", values(), true).args[0], "core.42");
    EXPECT_EQ(format("core.%p", values(), true).args[0], "core.42");
    // Only %p counts as the pid code; %P prints 1042 and the suffix .42 is still added.
    EXPECT_EQ(format("core.%P", values(), true).args[0], "core.1042.42");
    EXPECT_EQ(format("|/bin/helper", values(), true).args[0], "/bin/helper");
}

TEST(CoreName, pipes_split_at_blanks_before_expansion)
{
    // Runs of blanks and the final newline yield no empty arguments, and the space inside "my
    // prog" does not split, because it arrives only with the expansion.
    formatted f = format("|/sbin/helper  \t%p   %E\n", values());
    ASSERT_EQ(f.result, 1);
    EXPECT_EQ(f.args, (std::vector<std::string>{"/sbin/helper", "42", "!usr!bin!my prog"}));
    EXPECT_EQ(format("|", values()).result, -EINVAL);
    // More arguments than the first table holds are all kept.
    std::string many = "|h";
    for (int i = 0; i < 100; i++)
        many += " a" + std::to_string(i);
    f = format(many.c_str(), values());
    ASSERT_EQ(f.args.size(), 101u);
    EXPECT_EQ(f.args[100], "a99");
}

TEST(CoreName, long_names_grow_the_buffer)
{
    std::string pattern(500, 'n');
    pattern += "%e";
    formatted f = format(pattern.c_str(), values());
    EXPECT_EQ(f.args[0], std::string(500, 'n') + "prog");
}

} // namespace
