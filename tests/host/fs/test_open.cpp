// Both open-flag builders and the openat2 record reader.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <morvu/file.h>
#include <morvu/namei.h>
#include <morvu/stat.h>
#include "../../../fs/open_request.h"

namespace {

int build(u64 flags, u64 mode, u64 resolve, open_intent *out)
{
    open_request r{flags, mode, resolve};
    return open_intent_build(&r, out);
}

TEST(OpenRequestBuild, drops_unknown_bits_and_unused_mode)
{
    open_request r = open_request_build(0x40000000u | open_read_write, 0644);
    EXPECT_EQ(r.flags, (u64)open_read_write);
    EXPECT_EQ(r.mode, 0u);
    r = open_request_build(open_creat | open_write_only | open_for_exec | open_no_notify, 0177644);
    EXPECT_EQ(r.flags, (u64)(open_creat | open_write_only));
    EXPECT_EQ(r.mode, 07644u);
    r = open_request_build(open_path_only | open_trunc | open_write_only | open_cloexec | open_nofollow, 0);
    EXPECT_EQ(r.flags, (u64)(open_path_only | open_cloexec | open_nofollow));
}

TEST(OpenRequestBuild, lenient_results_always_pass_the_strict_checks_but_tmpfile_shape)
{
    // What open() hands on is valid for the walk unless O_TMPFILE is malformed
    // or the resolve-cached rule applies, which open() cannot ask for.
    for (u32 flags : {0u, 0x241u, 0x7fffc3u & ~open_tmpfile, 0x404002u, 0x200000u | 0x7fffc3u, 0xffffffffu & ~open_tmpfile}) {
        open_request r = open_request_build(flags, 0xffffffffu);
        open_intent in;
        EXPECT_EQ(open_intent_build(&r, &in), 0) << std::hex << flags;
    }
}

struct strict_case {
    u64 flags, mode, resolve;
    int err;
};

TEST(OpenIntentBuild, rejects_what_openat2_must_refuse)
{
    const strict_case cases[] = {
        {0x40000000u, 0, 0, -EINVAL},
        {1ull << 32, 0, 0, -EINVAL},
        {open_for_exec, 0, 0, -EINVAL},
        {0, 0, 0x40, -EINVAL},
        {0, 0, resolve_beneath | resolve_in_root, -EINVAL},
        {0, 0644, 0, -EINVAL},                                  // mode without creation
        {open_creat, 010000, 0, -EINVAL},                       // type bits in the mode
        {open_tmpfile | open_read_write, 0600, 0, -EINVAL},     // no O_DIRECTORY
        {open_tmpfile | open_directory, 0600, 0, -EINVAL},      // read-only
        {open_tmpfile | open_directory | open_creat | open_write_only, 0600, 0, -EINVAL},
        {open_path_only | open_write_only, 0, 0, -EINVAL},
        {open_path_only | open_trunc, 0, 0, -EINVAL},
        {open_creat, 0600, resolve_cached, -EAGAIN},
        {open_trunc | open_write_only, 0, resolve_cached, -EAGAIN},
        {open_tmpfile | open_directory | open_write_only, 0600, resolve_cached, -EAGAIN},
        {0, 0, resolve_cached, 0},
        {open_tmpfile | open_directory | open_read_write, 0600, 0, 0},
        {open_path_only | open_directory | open_nofollow | open_cloexec, 0, 0, 0},
    };
    for (const auto &c : cases) {
        open_intent in;
        EXPECT_EQ(build(c.flags, c.mode, c.resolve, &in), c.err) << std::hex << c.flags << " " << c.mode << " " << c.resolve;
    }
}

TEST(OpenIntentBuild, converts_flags_into_access_intent_and_lookup)
{
    open_intent in;
    ASSERT_EQ(build(open_creat | open_excl | open_write_only | open_cloexec | open_no_notify, 0640, 0, &in), 0);
    EXPECT_EQ(in.open_flag, open_creat | open_excl | open_write_only | open_nofollow);
    EXPECT_EQ(in.create_mode, S_IFREG | 0640);
    EXPECT_EQ(in.acc_mode, perm_write);
    EXPECT_EQ(in.intent, walk_open | walk_create | walk_excl);
    EXPECT_EQ(in.lookup_flags, 0u); // exclusive creation never follows

    ASSERT_EQ(build(open_append | open_trunc | open_directory | 3, 0, 0x1f & ~resolve_in_root, &in), 0);
    EXPECT_EQ(in.acc_mode, perm_read | perm_write | perm_append);
    EXPECT_EQ(in.intent, walk_open);
    EXPECT_EQ(in.lookup_flags, walk_directory | walk_follow | walk_no_symlinks | walk_no_magiclinks | walk_no_xdev | walk_beneath);

    ASSERT_EQ(build(open_sync_full, 0, resolve_in_root | resolve_cached, &in), 0);
    EXPECT_EQ(in.open_flag, open_sync_full | open_dsync);
    EXPECT_EQ(in.acc_mode, perm_read);
    EXPECT_EQ(in.lookup_flags, walk_follow | walk_in_root | walk_cached);

    ASSERT_EQ(build(open_path_only | open_nofollow, 0, 0, &in), 0);
    EXPECT_EQ(in.acc_mode, 0);
    EXPECT_EQ(in.intent, 0u);
    EXPECT_EQ(in.lookup_flags, 0u);
}

} // namespace

// The build without its plain-open shortcut, from fs/open.cpp.
int open_intent_build_general(const open_request *req, open_intent *out);

namespace {

// The flags word of one combination: bit i of combo picks bits[i].
template <typename T, size_t N> T flags_of(u32 combo, const T (&bits)[N])
{
    T flags = 0;
    for (size_t i = 0; i < N; i++)
        if (combo & (1u << i))
            flags |= bits[i];
    return flags;
}

TEST(OpenIntentBuild, plain_open_shortcut_answers_as_the_general_build)
{
    // Every combination of the access value and these bits, with and
    // without a mode and a resolution rule: the same answer, field by field.
    const u64 bits[] = {open_creat,     open_excl,      open_trunc,     open_append,  open_nonblock,
                        open_dsync,     open_directory, open_nofollow,  open_cloexec, open_sync_full,
                        open_path_only, open_tmpfile,   open_no_notify, open_for_exec, 1ull << 30,
                        1ull << 32};
    constexpr unsigned n = sizeof(bits) / sizeof(bits[0]);
    unsigned plain = 0;
    for (u32 combo = 0; combo < (1u << n); combo++) {
        const u64 flags = flags_of(combo, bits);
        for (u64 access = 0; access < 4; access++) {
            for (u64 mode : {0ull, 0600ull}) {
                for (u64 resolve : {0ull, resolve_cached, resolve_beneath | resolve_no_symlinks}) {
                    const open_request r{flags | access, mode, resolve};
                    open_intent got, want;
                    memset(&got, 0x5a, sizeof(got));
                    memset(&want, 0x5a, sizeof(want));
                    const int err = open_intent_build(&r, &got);
                    ASSERT_EQ(err, open_intent_build_general(&r, &want)) << std::hex << r.flags << " " << mode << " " << resolve;
                    if (err)
                        continue;
                    plain += !mode && !resolve &&
                             !(flags & (open_creat | open_trunc | open_append | open_sync_full | open_path_only |
                                        open_tmpfile));
                    ASSERT_EQ(got.open_flag, want.open_flag) << std::hex << r.flags;
                    ASSERT_EQ(got.create_mode, want.create_mode) << std::hex << r.flags;
                    ASSERT_EQ(got.acc_mode, want.acc_mode) << std::hex << r.flags;
                    ASSERT_EQ(got.intent, want.intent) << std::hex << r.flags;
                    ASSERT_EQ(got.lookup_flags, want.lookup_flags) << std::hex << r.flags;
                }
            }
        }
    }
    // The shortcut's inputs were among them: every set of the seven bits
    // it passes through, with each access value.
    EXPECT_EQ(plain, 128u * 4);
}

// The open call's test on its raw flags against the general request build:
// the same plain ones, whose request is the accepted flags with no mode,
// and the same close-on-exec bit for all (path-only narrowing included).
TEST(OpenIntentBuild, call_flags_test_answers_as_the_request_build)
{
    const u32 bits[] = {open_creat,   open_excl,      open_trunc,   open_append,    open_directory,
                        open_nofollow, open_cloexec,  open_sync_full, open_path_only, open_tmpfile,
                        open_no_notify, open_for_exec, open_nonblock, 1u << 30,       1u << 2};
    constexpr unsigned n = sizeof(bits) / sizeof(bits[0]);
    unsigned plain = 0;
    for (u32 combo = 0; combo < (1u << n); combo++) {
        const u32 flags = flags_of(combo, bits);
        for (u32 access = 0; access < 4; access++) {
            for (u32 mode : {0u, 0600u, 017777u}) {
                const u32 f = flags | access;
                const open_request r = open_request_build(f, mode);
                const bool want = open_request_is_plain(&r);
                ASSERT_EQ(open_flags_plain(f), want) << std::hex << f << " " << mode;
                ASSERT_EQ(r.flags & open_cloexec, (u64)(f & open_accepted & open_cloexec)) << std::hex << f;
                if (!want)
                    continue;
                plain++;
                ASSERT_EQ(r.flags, (u64)(f & open_accepted)) << std::hex << f;
                ASSERT_EQ(r.mode, 0u) << std::hex << f << " " << mode;
                ASSERT_EQ(r.resolve, 0u);
            }
        }
    }
    // Every set of the nine bits that are neither refused nor a create,
    // with each access value and mode.
    EXPECT_EQ(plain, 512u * 4 * 3);
}

TEST(OpenRequestDecode, reads_big_endian_words_and_checks_the_tail)
{
    u8 rec[32] = {};
    rec[7] = 0x41;              // flags O_CREAT|O_WRONLY
    rec[6] = 0x02;
    rec[14] = 0x01, rec[15] = 0xa4; // mode 0644
    rec[23] = 0x20;
    open_request r;
    EXPECT_EQ(open_request_decode(rec, 16, &r), -EINVAL);
    ASSERT_EQ(open_request_decode(rec, 32, &r), 0);
    EXPECT_EQ(r.flags, 0x241u);
    EXPECT_EQ(r.mode, 0644u);
    EXPECT_EQ(r.resolve, resolve_cached);
    rec[31] = 1;
    EXPECT_EQ(open_request_decode(rec, 32, &r), -E2BIG);
    EXPECT_EQ(open_request_decode(rec, 24, &r), 0);
}

} // namespace
