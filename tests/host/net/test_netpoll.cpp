// The netpoll configuration text: every field, empty fields, mixed
// address kinds and stray whitespace.
#include <cstring>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include <net/netpoll.h>
#include <morvu/string.h>

namespace {

struct parsed {
    netpoll np{};
    int rc;
    explicit parsed(const char *text)
    {
        np.name = "kt";
        char buf[128];
        strcpy(buf, text);
        seam_log_clear();
        rc = netpoll_parse_options(&np, buf);
    }
};

TEST(Netpoll, full_text_fills_every_field_and_is_reported)
{
    parsed p("6665@10.0.0.1/ktnet0,6666@10.0.0.2/02:11:22:33:44:55");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.np.local_port, 6665);
    EXPECT_EQ(p.np.remote_port, 6666);
    const u8 l[4] = {10, 0, 0, 1}, r[4] = {10, 0, 0, 2}, mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(&p.np.local_ip.ip, l, 4), 0);
    EXPECT_EQ(memcmp(&p.np.remote_ip.ip, r, 4), 0);
    EXPECT_STREQ(p.np.dev_name, "ktnet0");
    EXPECT_EQ(memcmp(p.np.remote_mac, mac, 6), 0);
    EXPECT_FALSE(p.np.ipv6);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: local IPv4 address 10.0.0.1"), nullptr);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: interface 'ktnet0'"), nullptr);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: remote ethernet address 02:11:22:33:44:55"), nullptr);
}

TEST(Netpoll, only_the_remote_address_is_required)
{
    parsed p("@/,@fe80::1/");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.np.local_port, 0);
    EXPECT_EQ(p.np.remote_port, 0);
    EXPECT_STREQ(p.np.dev_name, "");
    EXPECT_TRUE(p.np.ipv6);
    EXPECT_EQ(p.np.remote_ip.in6[0], 0xfe);
    EXPECT_EQ(p.np.remote_ip.in6[15], 1);
    EXPECT_NE(strstr(seam_log(), "remote IPv6 address fe80::1"), nullptr);
}

TEST(Netpoll, bad_texts_fail_with_the_place_they_stopped)
{
    struct {
        const char *text;
        const char *at;
    } cases[] = {
        {"1@10.0.0.1/eth0,2@fe80::2/", "fe80::2"}, // local IPv4, remote IPv6
        {"1@10.0.0.1/eth0,2@10.0.0.2", "10.0.0.2"}, // no slash after the remote address
        {"x@/,@10.0.0.2/", "x"},
        {"@/,@10.0.0.2/zz:zz", "zz:zz"},
        {"@/,@10.0.0.300/", "10.0.0.300"},
    };
    for (const auto &c : cases) {
        parsed p(c.text);
        EXPECT_EQ(p.rc, -1) << c.text;
        const std::string want = std::string("couldn't parse config at '") + c.at + "'!";
        EXPECT_NE(strstr(seam_log(), want.c_str()), nullptr) << c.text << ": " << seam_log();
    }
    parsed ws("@/, 6666@10.0.0.2/");
    EXPECT_EQ(ws.rc, -1);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: warning: whitespace is not allowed"), nullptr);
}

} // namespace
