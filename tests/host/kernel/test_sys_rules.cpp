// The system-information rules on the host: the 2.6-style release, memory
// figures scaled to bytes and prctl's address-space layout check.
#include <gtest/gtest.h>
#include <cstring>
#include "seam/host_names.h"
#include <morvu/resource.h>
#include <morvu/sched.h>
#include <morvu/errno.h>

namespace {

TEST(SysRules, release_override_keeps_the_text_after_the_numbers)
{
    struct release_case {
        const char *release;
        // Room for the text and its terminator. With 9, the six characters of 2.6.62 fit, while
        // 2.6.70-rc1 is cut to eight and reported as an overflow.
        size_t size;
        int ret;
        const char *want;
    };
    const release_case cases[] = {
        {"0.1", 65, 0, "2.6.61"},
        {"5.10.0-rc1", 65, 0, "2.6.70-rc1"},
        {"4.19.1.2", 65, 0, "2.6.79.2"},
        {"3.2", 9, 0, "2.6.62"},
        {"5.10.0-rc1", 9, -EOVERFLOW, "2.6.70-r"},
    };
    for (const auto &c : cases) {
        char field[65];
        // Filled with a letter, so a missing terminator would show in the comparison.
        memset(field, 'x', sizeof(field));
        EXPECT_EQ(uname_release_override(field, c.size, c.release), c.ret) << c.release;
        EXPECT_STREQ(field, c.want) << c.release;
    }
}

TEST(SysRules, memory_figures_become_bytes_only_when_the_totals_fit)
{
    sysinfo_record si = {};
    si.totalram = 65536; // 256 MB of 4 KB pages
    si.freeram = 1000;
    si.mem_unit = 4096;
    sysinfo_scale_to_bytes(&si);
    EXPECT_EQ(si.mem_unit, 1u);
    EXPECT_EQ(si.totalram, 256u << 20);
    EXPECT_EQ(si.freeram, 1000u * 4096);

    sysinfo_record big = {};
    big.totalram = 1u << 20; // 4 GB in pages: bytes would not fit
    big.mem_unit = 4096;
    sysinfo_scale_to_bytes(&big);
    // The unit and the figures change together or not at all, since either alone would give wrong
    // sizes.
    EXPECT_EQ(big.mem_unit, 4096u);
    EXPECT_EQ(big.totalram, 1u << 20);
}

mm_layout sane()
{
    mm_layout l;
    // Data spans 0x10020000 to 0x10030000 and the heap 0x10040000 to 0x10050000, so together they
    // take 0x20000 bytes. The last broken case sets its field to the value it already has and
    // fails through the limit 0x1ffff alone.
    const unsigned long v[mm_layout_fields] = {0x10000000, 0x10010000, 0x10020000, 0x10030000, 0x10040000, 0x10050000,
                                               0xbff00000, 0xbff01000, 0xbff02000, 0xbff02000, 0xbff03000};
    memcpy(l.f, v, sizeof(v));
    return l;
}

TEST(SysRules, layout_check_refuses_each_broken_rule)
{
    const mm_layout ok = sane();
    EXPECT_TRUE(mm_layout_valid(&ok, 4096, RLIM_INFINITY));
    struct broken_case {
        const char *what;
        int field;
        unsigned long value;
        u32 data_limit;
    };
    const broken_case cases[] = {
        {"below the minimum address", mm_env_end, 0x100, RLIM_INFINITY},
        {"above the user range", mm_arg_end, 0xc0000000, RLIM_INFINITY},
        {"empty code", mm_end_code, 0x10000000, RLIM_INFINITY},
        {"empty data", mm_start_data, 0x10030000, RLIM_INFINITY},
        {"heap end below its start", mm_brk, 0x10030000, RLIM_INFINITY},
        {"arguments reversed", mm_arg_start, 0xbff03000, RLIM_INFINITY},
        {"heap and data above the limit", mm_env_end, 0xbff03000, 0x1ffff},
    };
    for (const auto &c : cases) {
        // A fresh layout for each case, so one broken field is the sole reason for refusal.
        mm_layout l = sane();
        l.f[c.field] = c.value;
        EXPECT_FALSE(mm_layout_valid(&l, 4096, c.data_limit)) << c.what;
    }
    // Heap and data of exactly the limit pass.
    mm_layout l = sane();
    EXPECT_TRUE(mm_layout_valid(&l, 4096, 0x20000));
}

} // namespace
