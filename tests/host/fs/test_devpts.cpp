// Devpts: the mount options with their resets and limits, the option
// display, and the system-wide and per-instance index limits.
#include <gtest/gtest.h>
#include <string>
#include "seam/host_names.h"
#include <morvu/devpts.h>
#include <morvu/fs.h>
#include <morvu/dcache.h>
#include <morvu/seq_file.h>
#include <morvu/errno.h>

// Checks devpts option parsing, the option display and the allocation of pty indexes. Parsing
// tests start from options that differ from the defaults, so that a reset is visible, and the
// display test feeds parsed options back through a minimal superblock. The index tests fill an
// instance until it refuses and then drain it. They share the system-wide pty_count and limits, so
// each must return its indexes, and the fixture restores the limits.
const char *seam_log();
void seam_log_clear();

namespace {

// The parser takes writable text, so it gets a private copy; a null text is passed on as null.
int parse(const char *text, int op, devpts_options *o)
{
    std::string copy = text ? text : "";
    return devpts_parse_options(text ? copy.data() : nullptr, op, o);
}

devpts_options changed()
{
    devpts_options o{};
    o.setuid = o.setgid = 1;
    o.uid = 5;
    o.gid = 6;
    o.mode = 0777;
    o.ptmxmode = 0666;
    o.reserve = 0;
    o.max = 9;
    return o;
}

TEST(Devpts, options_set_their_fields_and_keep_the_low_twelve_mode_bits)
{
    // A failing number leaves its field at the default, not at the value from changed(). For
    // example mode=9 is not octal, so mode reads 0600 and not 0777. The uid 4294967295 is (uid)-1,
    // the reserved "no id" value, and is refused as well.
    struct {
        const char *text;
        int ret;
        umode_t mode, ptmxmode;
        int max, setuid;
        kuid_t uid;
    } cases[] = {
        {nullptr, 0, 0600, 0000, 1048576, 0, 0},
        {"", 0, 0600, 0000, 1048576, 0, 0},
        {",,newinstance,", 0, 0600, 0000, 1048576, 0, 0},
        {"mode=1777", 0, 01777, 0000, 1048576, 0, 0},
        {"mode=17777", 0, 07777, 0000, 1048576, 0, 0},
        {"ptmxmode=666,uid=1000", 0, 0600, 0666, 1048576, 1, 1000},
        {"max=0", 0, 0600, 0000, 0, 0, 0},
        {"max=1048576", 0, 0600, 0000, 1048576, 0, 0},
        {"max=1048577", -EINVAL, 0600, 0000, 1048576, 0, 0},
        {"max=-1", -EINVAL, 0600, 0000, 1048576, 0, 0},
        {"mode=9", -EINVAL, 0600, 0000, 1048576, 0, 0},
        {"uid=x", -EINVAL, 0600, 0000, 1048576, 0, 0},
        {"uid=4294967295", -EINVAL, 0600, 0000, 1048576, 0, 0},
        // Items before the failing one stay applied.
        {"mode=620,bogus,ptmxmode=666", -EINVAL, 0620, 0000, 1048576, 0, 0},
    };
    for (const auto &c : cases) {
        devpts_options o = changed();
        EXPECT_EQ(parse(c.text, DEVPTS_PARSE_REMOUNT, &o), c.ret) << (c.text ? c.text : "(none)");
        EXPECT_EQ(o.mode, c.mode) << (c.text ? c.text : "(none)");
        EXPECT_EQ(o.ptmxmode, c.ptmxmode) << (c.text ? c.text : "(none)");
        EXPECT_EQ(o.max, c.max) << (c.text ? c.text : "(none)");
        EXPECT_EQ(o.setuid, c.setuid) << (c.text ? c.text : "(none)");
        EXPECT_EQ(o.uid, c.uid) << (c.text ? c.text : "(none)");
        // No row gives a gid, so the 1 from changed() must be cleared every time.
        EXPECT_EQ(o.setgid, 0);
        // A remount keeps reserve.
        EXPECT_EQ(o.reserve, 0);
    }
}

TEST(Devpts, a_bogus_option_logs_and_a_mount_from_the_initial_name_space_reserves)
{
    devpts_options o = changed();
    seam_log_clear();
    EXPECT_EQ(parse("gid=7,sizes=3", DEVPTS_PARSE_MOUNT, &o), -EINVAL);
    EXPECT_NE(std::string(seam_log()).find("devpts: called with bogus options"), std::string::npos);
    EXPECT_EQ(o.setgid, 1);
    EXPECT_EQ(o.gid, 7u);
    // The mount sets reserve even though the parse as a whole fails.
    EXPECT_EQ(o.reserve, 1);
}

// Builds just the chain the display follows: dentry to superblock to instance to options.
std::string shown(const devpts_options &opts)
{
    devpts_instance fsi{};
    fsi.options = opts;
    super_block sb{};
    sb.s_fs_info = &fsi;
    dentry root{};
    root.d_sb = &sb;
    char buf[256] = {};
    seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    devpts_show_opts(&m, &root);
    return std::string(buf, m.count);
}

TEST(Devpts, option_display_shows_ids_only_when_given_and_max_only_below_the_limit)
{
    devpts_options o{};
    ASSERT_EQ(parse(nullptr, DEVPTS_PARSE_MOUNT, &o), 0);
    // At the default limit max is left out, and without uid= or gid= the ids are too.
    EXPECT_EQ(shown(o), ",mode=600,ptmxmode=000");
    ASSERT_EQ(parse("uid=3,gid=4,mode=620,ptmxmode=666,max=12", DEVPTS_PARSE_MOUNT, &o), 0);
    EXPECT_EQ(shown(o), ",uid=3,gid=4,mode=620,ptmxmode=666,max=12");
}

class DevptsIndex : public ::testing::Test {
protected:
    devpts_instance fsi{};
    int saved_limit = 0, saved_reserve = 0;
    void SetUp() override
    {
        ida_init(&fsi.allocator);
        // The instance limit is set to its maximum, so that the system-wide limits are reached
        // first unless a test lowers it.
        fsi.options.max = DEVPTS_MAX_INDEXES;
        saved_limit = pty_limit;
        saved_reserve = pty_reserve;
        // The limits are saved before this check because TearDown still runs when it fails, and
        // would otherwise write back zeros.
        ASSERT_EQ(atomic_read(&pty_count), 0);
    }
    void TearDown() override
    {
        ida_destroy(&fsi.allocator);
        pty_limit = saved_limit;
        pty_reserve = saved_reserve;
    }
    // Allocates until the first failure; the count and that error.
    int fill(int *err)
    {
        int n = 0;
        for (;;) {
            int idx = devpts_index_alloc(&fsi);
            if (idx < 0) {
                *err = idx;
                return n;
            }
            // Starting from an empty allocator, indexes come out as 0, 1, 2 and so on, without
            // gaps.
            EXPECT_EQ(idx, n);
            n++;
        }
    }
    // Frees indexes 0 to n - 1, so exactly those must be in use; the system-wide count then has to
    // be back at zero.
    void drain(int n)
    {
        for (int i = 0; i < n; i++)
            devpts_index_free(&fsi, i);
        EXPECT_EQ(atomic_read(&pty_count), 0);
    }
};

TEST_F(DevptsIndex, a_reserve_instance_stops_at_4095_and_another_at_3071)
{
    // Without reserve the instance stops 4095 - 3071 = 1024 indexes earlier, which leaves those to
    // instances that have it.
    for (auto [reserve, want] : {std::pair{1, 4095}, std::pair{0, 3071}}) {
        fsi.options.reserve = reserve;
        int err = 0;
        int n = fill(&err);
        EXPECT_EQ(n, want);
        EXPECT_EQ(err, -ENOSPC);
        // The refused attempt must not stay counted, otherwise this would read one more than want.
        EXPECT_EQ(atomic_read(&pty_count), want);
        // The next round uses the same allocator and count, so both must be empty again.
        drain(n);
    }
}

TEST_F(DevptsIndex, the_instance_max_bounds_indexes_and_freed_ones_are_reused_lowest_first)
{
    fsi.options.reserve = 1;
    fsi.options.max = 0;
    int err = 0;
    EXPECT_EQ(fill(&err), 0);
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_EQ(atomic_read(&pty_count), 0);

    fsi.options.max = 3;
    EXPECT_EQ(fill(&err), 3);
    EXPECT_EQ(err, -ENOSPC);
    EXPECT_EQ(atomic_read(&pty_count), 3);
    // Indexes 0, 1 and 2 are in use. Freeing the middle one makes room below the max of 3, and the
    // next allocation must fill that hole, which leaves 0 to 2 for drain.
    devpts_index_free(&fsi, 1);
    EXPECT_EQ(devpts_index_alloc(&fsi), 1);
    drain(3);
}

} // namespace
