// Component hashing: the formula, the salt and the length half; the order
// of a walk's passes.
#include <gtest/gtest.h>
#include <morvu/namei.h>
#include <vector>
// The C library's value differs from this processor's; the kernel's wins.
#undef EDEADLOCK
#include "../../../fs/namei_passes.h"

namespace {

u32 reference_hash(u32 salt, const char *s, unsigned len)
{
    u32 h = salt;
    for (unsigned i = 0; i < len; i++) {
        u32 c = (unsigned char)s[i];
        h = (h + (c << 4) + (c >> 4)) * 11u;
    }
    return h * 1640531527u;
}

TEST(FullNameHash, matches_the_formula_for_every_byte_value)
{
    char all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (char)i;
    const void *salt = reinterpret_cast<const void *>(0x12345678ul);
    for (unsigned len : {0u, 1u, 8u, 255u, 256u})
        EXPECT_EQ(full_name_hash(salt, all, len), reference_hash(0x12345678u, all, len)) << len;
    EXPECT_EQ(full_name_hash(nullptr, "", 0), 0u);
    EXPECT_EQ(full_name_hash(nullptr, "a", 1), (((0u + (0x61u << 4) + (0x61u >> 4)) * 11u) * 0x61C88647u));
}

TEST(FullNameHash, salt_changes_the_hash)
{
    EXPECT_NE(full_name_hash(reinterpret_cast<void *>(0x1000ul), "name", 4),
              full_name_hash(reinterpret_cast<void *>(0x2000ul), "name", 4));
}

TEST(HashlenString, carries_the_length_in_the_upper_half)
{
    const void *salt = reinterpret_cast<const void *>(0xc0001000ul);
    u64 hl = hashlen_string(salt, "component");
    EXPECT_EQ(hl >> 32, 9u);
    EXPECT_EQ((u32)hl, full_name_hash(salt, "component", 9));
    EXPECT_EQ(hashlen_string(salt, "") >> 32, 0u);
}

} // namespace

namespace {

// The passes in their plain order: lock-free, locked after -ECHILD, then
// revalidating after -ESTALE from either of the first two.
int reference_passes(int *links, unsigned flags, const std::vector<int> &answers, std::vector<unsigned> *seen)
{
    size_t i = 0;
    auto pass = [&](unsigned f) {
        seen->push_back(f);
        *links += 7; // a pass counts links of its own
        return answers[i++];
    };
    const int start = *links;
    int ret = pass(flags | walk_rcu);
    if (ret == -ECHILD) {
        *links = start;
        ret = pass(flags);
    }
    if (ret == -ESTALE) {
        *links = start;
        ret = pass(flags | walk_reval);
    }
    return ret;
}

// Runs of pass answers: a locked pass that answers -ECHILD, revalidation
// after -ESTALE, and each way a run ends.
static const std::vector<std::vector<int>> walk_answer_runs = {
    {0},
    {-ENOENT},
    {-ECHILD, 0},
    {-ECHILD, -ENOENT},
    {-ECHILD, -ECHILD},
    {-ECHILD, -ESTALE, 0},
    {-ECHILD, -ESTALE, -ESTALE},
    {-ECHILD, -ESTALE, -ECHILD},
    {-ESTALE, 0},
    {-ESTALE, -ESTALE},
    {-ESTALE, -ECHILD},
};

// The loop with one call site takes the same passes with the same flags,
// restores the link count before each retry and answers the same, for
// every run of answers, including a locked pass that answers -ECHILD and
// callers that ask for revalidation themselves.
TEST(WalkPasses, same_passes_flags_and_answer_as_the_plain_order)
{
    for (unsigned flags : {0u, walk_follow, walk_reval, walk_follow | walk_reval}) {
        for (const auto &answers : walk_answer_runs) {
            std::vector<unsigned> want, got;
            int want_links = 3, got_links = 3;
            const int want_ret = reference_passes(&want_links, flags, answers, &want);
            size_t i = 0;
            const int got_ret = walk_passes_run(&got_links, flags, [&](unsigned f) {
                got.push_back(f);
                got_links += 7;
                return answers.at(i++);
            });
            EXPECT_EQ(got_ret, want_ret) << flags << " " << answers.size();
            EXPECT_EQ(got, want) << flags << " " << answers.size();
            EXPECT_EQ(got_links, want_links) << flags << " " << answers.size();
        }
    }
}

// A lock-free pass run in line and the retries after it, as the kernel
// names' walk takes them, take the same passes with the same flags and
// link counts and answer the same as the loop.
TEST(WalkPasses, first_pass_in_line_then_the_retries_as_the_loop)
{
    for (unsigned flags : {0u, walk_follow, walk_reval, walk_follow | walk_reval}) {
        for (const auto &answers : walk_answer_runs) {
            std::vector<unsigned> want, got;
            int want_links = 3, got_links = 3;
            const int want_ret = reference_passes(&want_links, flags, answers, &want);
            size_t i = 0;
            auto pass = [&](unsigned f) {
                got.push_back(f);
                got_links += 7;
                return answers.at(i++);
            };
            const int start = got_links;
            int got_ret = pass(flags | walk_rcu);
            if (got_ret == -ECHILD || got_ret == -ESTALE)
                got_ret = walk_passes_after(&got_links, start, flags, got_ret, pass);
            EXPECT_EQ(got_ret, want_ret) << flags << " " << answers.size();
            EXPECT_EQ(got, want) << flags << " " << answers.size();
            EXPECT_EQ(got_links, want_links) << flags << " " << answers.size();
            EXPECT_EQ(i, answers.size()) << flags << " " << answers.size();
        }
    }
}

} // namespace
