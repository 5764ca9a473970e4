// Block cgroup text: the device prefix of configuration writes, the
// read/write statistic lines with their total, and a group's "stat" line
// (content rules, 64-bit counts, no line cut short).
#include <string>
#include <cerrno>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <morvu/backing-dev.h>
#include <morvu/blk-cgroup.h>
#include <morvu/blkdev.h>
#include <morvu/blk_types.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include <morvu/string.h>

namespace {

// A successful parse packs the device number as major << 20 | minor, so "254:2" gives (254 << 20)
// | 2, and leaves body pointing into the input just after the blank.
TEST(BlkcgConf, device_prefix)
{
    // The devt and body columns are compared only where rv is 0; in the error rows they are
    // fillers. The body comes back untouched: inner double blanks and a trailing newline stay, and
    // "254:0 " gives an empty body, not an error.
    struct { const char *in; int rv; u32 devt; const char *body; } cases[] = {
        {"254:2 rbps=100", 0, (254u << 20) | 2, "rbps=100"},
        {"31:0\trbps=1  wbps=2\n", 0, 31u << 20, "rbps=1  wbps=2\n"},
        {"254:0 ", 0, 254u << 20, ""},
        {"254:2rbps=100", -EINVAL, 0, nullptr}, // no blank
        {"254:2", -EINVAL, 0, nullptr},          // the number alone
        {"254 rbps=1", -EINVAL, 0, nullptr},
        {"x:1 rbps=1", -EINVAL, 0, nullptr},
        {"", -EINVAL, 0, nullptr},
        // Beyond 12 and 20 bits: no disk, not another disk's number.
        {"4350:0 rbps=1", -ENODEV, 0, nullptr},
        {"254:1048576 rbps=1", -ENODEV, 0, nullptr},
    };
    for (auto &c : cases) {
        u32 devt = 0;
        const char *body = nullptr;
        EXPECT_EQ(blkg_conf_parse_devt(c.in, &devt, &body), c.rv) << c.in;
        if (c.rv == 0) {
            EXPECT_EQ(devt, c.devt) << c.in;
            EXPECT_STREQ(body, c.body) << c.in;
        }
    }
}

TEST(BlkcgRwstat, counts_by_direction_and_sync)
{
    blkg_rwstat s;
    ASSERT_EQ(blkg_rwstat_init(&s, 0), 0);
    blkg_rwstat_add(&s, req_op_read, 4096);                // read, sync
    blkg_rwstat_add(&s, req_op_write, 512);                // write, async
    blkg_rwstat_add(&s, req_op_write | op_sync, 1024);     // write, sync
    blkg_rwstat_add(&s, req_op_discard, 1 << 20);          // discard, async
    // The auxiliary count is added on reading, and only to its own slot: Read becomes 4096 + 7 =
    // 4103 while Sync stays at 4096 + 1024 = 5120.
    atomic64_set(&s.aux_cnt[BLKG_RWSTAT_READ], 7);
    blkg_rwstat_sample out;
    blkg_rwstat_read(&s, &out);
    EXPECT_EQ(out.cnt[BLKG_RWSTAT_READ], 4103u);
    EXPECT_EQ(out.cnt[BLKG_RWSTAT_WRITE], 1536u);
    EXPECT_EQ(out.cnt[BLKG_RWSTAT_SYNC], 5120u);
    // Discards land here as well as in their own slot, but not in Write, which is 512 + 1024 =
    // 1536.
    EXPECT_EQ(out.cnt[BLKG_RWSTAT_ASYNC], 512u + (1 << 20));
    EXPECT_EQ(out.cnt[BLKG_RWSTAT_DISCARD], 1u << 20);
}

// One group on one queue, printing into a fixed buffer. The line prefix is reached from the group
// through its queue to the backing device, so these links must stand before anything prints.
// Setting m.count to 0 starts a fresh text within a test.
struct BlkcgPrint : ::testing::Test {
    request_queue q{};
    backing_dev_info bdi{};
    device classdev{};
    blkg g{};
    blkg_pd pd{};
    char buf[512];
    seq_file m{};
    void SetUp() override
    {
        q.backing_dev = &bdi;
        bdi.class_dev = &classdev;
        strlcpy(bdi.dev_label, "254:0", sizeof(bdi.dev_label));
        g.queue = &q;
        g.online = 1;
        pd.group = &g;
        m.buf = buf;
        m.size = sizeof(buf);
    }
    // Cut at m.count, so text left in buf by an earlier, longer print is not seen.
    std::string text() const { return std::string(buf, m.count); }
};

TEST_F(BlkcgPrint, rwstat_lines_and_total)
{
    // The total is Read + Write + Discard, 3 + 4 + 10 = 17; Sync and Async split the same
    // operations a second way and would count them twice.
    blkg_rwstat_sample s = {{3, 4, 5, 2, 10}};
    EXPECT_EQ(__blkg_prfill_rwstat(&m, &pd, &s), 17u);
    EXPECT_EQ(text(), "254:0 Read 3\n254:0 Write 4\n254:0 Sync 5\n254:0 Async 2\n254:0 Discard 10\n"
                      "254:0 Total 17\n");
    m.count = 0;
    EXPECT_EQ(__blkg_prfill_u64(&m, &pd, 5000000000ull), 5000000000ull);
    EXPECT_EQ(text(), "254:0 5000000000\n");
    // A queue without a device prints nothing.
    m.count = 0;
    bdi.class_dev = nullptr;
    EXPECT_EQ(__blkg_prfill_rwstat(&m, &pd, &s), 0u);
    EXPECT_EQ(__blkg_prfill_u64(&m, &pd, 5), 0u);
    EXPECT_EQ(m.count, 0u);
}

TEST_F(BlkcgPrint, rwstat_at_an_offset_in_policy_data)
{
    struct pol {
        blkg_pd pd;
        blkg_rwstat a, b;
    } d{};
    d.pd.group = &g;
    blkg_rwstat_add(&d.b, req_op_read, 9);
    EXPECT_EQ(blkg_prfill_rwstat(&m, &d.pd, (int)offsetof(pol, b)), 9u);
    // Field a stays zero, so reading at the wrong offset would print "Read 0".
    EXPECT_NE(text().find("254:0 Read 9\n"), std::string::npos);
}

TEST_F(BlkcgPrint, stat_line_content_rules)
{
    g.stat.cur.bytes[BLKG_IOSTAT_READ] = 12288;
    g.stat.cur.ios[BLKG_IOSTAT_READ] = 3;
    EXPECT_TRUE(blkcg_print_stat_line(&m, &g));
    EXPECT_EQ(text(), "254:0 rbytes=12288 wbytes=0 rios=3 wios=0 dbytes=0 dios=0\n");
    // Only discards: no line.
    m.count = 0;
    g.stat.cur = {};
    g.stat.cur.bytes[BLKG_IOSTAT_DISCARD] = 4096;
    g.stat.cur.ios[BLKG_IOSTAT_DISCARD] = 1;
    EXPECT_FALSE(blkcg_print_stat_line(&m, &g));
    EXPECT_EQ(m.count, 0u);
    // Counts above 4 GiB print whole.
    g.stat.cur.bytes[BLKG_IOSTAT_WRITE] = 5ull << 30;
    // The discard figures from the step above are still set: they make no line alone, but are
    // printed once the write does.
    g.stat.cur.ios[BLKG_IOSTAT_WRITE] = 1;
    EXPECT_TRUE(blkcg_print_stat_line(&m, &g));
    EXPECT_EQ(text(), "254:0 rbytes=0 wbytes=5368709120 rios=0 wios=1 dbytes=4096 dios=1\n");
    // Offline groups are skipped.
    m.count = 0;
    // The counts stay non-zero, so the online flag alone suppresses the line.
    g.online = 0;
    EXPECT_FALSE(blkcg_print_stat_line(&m, &g));
    EXPECT_EQ(m.count, 0u);
}

// The hook brings its own leading blank, hence the two blanks after the device in the expected
// text.
size_t stat_hook(blkg_pd *, char *buf, size_t size) { return (size_t)snprintf(buf, size, " extra=1"); }

TEST_F(BlkcgPrint, policy_text_and_debug_delay_make_content)
{
    blkcg_policy pol{};
    // Registration replaces this with the slot number that indexes policy_data below.
    pol.id = -1;
    pol.group_data_stat = stat_hook;
    ASSERT_EQ(blkcg_policy_register(&pol), 0);
    g.policy_data[pol.id] = &pd;
    // Only discards, but the policy adds text: the line prints.
    g.stat.cur.bytes[BLKG_IOSTAT_DISCARD] = 4096;
    EXPECT_TRUE(blkcg_print_stat_line(&m, &g));
    EXPECT_EQ(text(), "254:0  extra=1\n");
    m.count = 0;
    // The slot is emptied while pol.id still names it, before the policy goes. The discard count
    // stays set, and makes no content in the steps that follow.
    g.policy_data[pol.id] = nullptr;
    blkcg_policy_unregister(&pol);

    // The delay shows only with the debug switch on.
    atomic_set(&g.delay_mode, 1);
    atomic64_set(&g.delay_ns, 2500);
    EXPECT_FALSE(blkcg_print_stat_line(&m, &g));
    blkcg_debug_stats = true;
    EXPECT_TRUE(blkcg_print_stat_line(&m, &g));
    // The switch is global, so it is put back before the check for the sake of other tests.
    blkcg_debug_stats = false;
    EXPECT_EQ(text(), "254:0  use_delay=1 delay_nsec=2500\n");
}

TEST_F(BlkcgPrint, stat_line_that_does_not_fit_marks_overflow)
{
    g.stat.cur.ios[BLKG_IOSTAT_READ] = 1;
    // Room for 20 bytes, while "254:0 rbytes=0 wbytes=0" already takes 23.
    m.size = 20;
    EXPECT_FALSE(blkcg_print_stat_line(&m, &g));
    // False is also the answer for a group with nothing to print; the overflow mark tells the two
    // apart.
    EXPECT_TRUE(seq_has_overflowed(&m));
}

} // namespace
