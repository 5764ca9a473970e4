// seccomp's classic-program checker over every code, with its rewrites of
// the absolute and length loads.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <morvu/seccomp.h>
#include <morvu/errno.h>
#include <net/filter_classic.h>

namespace {

TEST(Seccomp, check_filter_over_every_code)
{
    static const u16 allowed[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x14, 0x15, 0x16, 0x1c,
                                  0x1d, 0x24, 0x25, 0x2c, 0x2d, 0x34, 0x35, 0x3c, 0x3d, 0x44, 0x45, 0x4c, 0x4d,
                                  0x54, 0x5c, 0x60, 0x61, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x87, 0xa4, 0xac};
    for (unsigned code = 0; code <= 0xff; code++) {
        sock_filter f = {(u16)code, 1, 2, 8};
        const int err = seccomp_check_filter(&f, 1);
        bool is_allowed = false;
        for (u16 a : allowed)
            is_allowed |= a == code;
        if (code == 0x20) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(f.code, 0x21);
            EXPECT_EQ(f.k, 8u);
        } else if (code == 0x80 || code == 0x81) {
            EXPECT_EQ(err, 0) << code;
            EXPECT_EQ(f.code, code - 0x80) << code;
            EXPECT_EQ(f.k, 64u) << code;
        } else if (is_allowed) {
            EXPECT_EQ(err, 0) << std::hex << code;
            EXPECT_EQ(f.code, code) << std::hex << code;
            EXPECT_EQ(f.k, 8u);
        } else {
            EXPECT_EQ(err, -EINVAL) << std::hex << code; // modulo, packet loads, unknown codes
        }
        EXPECT_EQ(f.jt, 1);
        EXPECT_EQ(f.jf, 2);
    }
    // Out-of-range codes beyond one byte are refused too.
    sock_filter wide = {0x120, 0, 0, 0};
    EXPECT_EQ(seccomp_check_filter(&wide, 1), -EINVAL);
}

TEST(Seccomp, absolute_loads_stay_inside_seccomp_data)
{
    struct {
        u32 k;
        int err;
    } const cases[] = {{0, 0}, {4, 0}, {60, 0}, {62, -EINVAL}, {63, -EINVAL}, {64, -EINVAL}, {2, -EINVAL},
                       {0xfffffffc, -EINVAL}};
    for (const auto &c : cases) {
        sock_filter f = {0x20, 0, 0, c.k};
        EXPECT_EQ(seccomp_check_filter(&f, 1), c.err) << c.k;
    }
}

TEST(Seccomp, a_refused_instruction_anywhere_refuses_the_program)
{
    sock_filter prog[] = {{0x20, 0, 0, 0}, {0x15, 0, 1, 20}, {0x94, 0, 0, 3}, {0x06, 0, 0, 0x7fff0000}};
    EXPECT_EQ(seccomp_check_filter(prog, 4), -EINVAL); // 0x94: modulo
    // The checker rewrites in place: a refused program is discarded whole.
    prog[0].code = 0x20;
    prog[2].code = 0x06;
    EXPECT_EQ(seccomp_check_filter(prog, 4), 0);
    EXPECT_EQ(prog[0].code, 0x21);
}

} // namespace

namespace {

TEST(Seccomp, actions_logged_names_and_mask)
{
    char buf[64];
    seccomp_names_from_mask(0xbf, buf, sizeof(buf));
    EXPECT_STREQ(buf, "kill_process kill_thread trap errno user_notif trace log");
    seccomp_names_from_mask(0xff, buf, sizeof(buf));
    EXPECT_STREQ(buf, "kill_process kill_thread trap errno user_notif trace log allow");
    seccomp_names_from_mask(0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    struct {
        const char *text;
        int err;
        u32 mask;
    } const cases[] = {
        {"kill_process allow", -EINVAL, 0},
        {"allow", -EINVAL, 0},
        {"tarp", -EINVAL, 0},
        {"", 0, 0},
        {"\n", 0, 0},
        {"trap  errno", 0, 0x4}, // an empty name ends the list
        {"trap errno\n", 0, 0xc},
        {"user_notif log", 0, 0xa0},
        {"kill_thread trap errno user_notif trace log kill_process trace XXXXXXXX", 0, 0xbf}, // cut at 62
    };
    for (const auto &c : cases) {
        u32 mask = 0x12345;
        EXPECT_EQ(seccomp_mask_from_names(c.text, &mask), c.err) << c.text;
        EXPECT_EQ(mask, c.err ? 0x12345u : c.mask) << c.text;
    }
}

} // namespace
