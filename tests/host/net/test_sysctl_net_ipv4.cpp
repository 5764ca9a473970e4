// The special net.ipv4 handlers on a name space's IPv4 state: the port
// range and its parity complaint, the unprivileged port start, and the
// ping group range with its reversed-range rule.
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <net/ip.h>
#include <net/sysctl_net_ipv4.h>
#include <morvu/cred.h>
#include <morvu/errno.h>
#include <morvu/sysctl.h>

namespace {

// Tests the IPv4 handlers on a private `ipv4_net_state`, without a registered table: the fixture
// builds an entry around one field of the state, and `write` and `read` pass text through its
// handler. A handler receives nothing but the entry, yet the port range one also updates the
// warning flag and sequence count next to its data, so an entry must point at the field inside the
// state and not at a copy. The last two tests need no state and call the fast open key and port
// range helpers directly.
struct Ipv4Sysctl : ::testing::Test {
    ipv4_net_state st{};

    void SetUp() override
    {
        st.ip_local_port_range[0] = 32768;
        st.ip_local_port_range[1] = 60999;
        // A first group above the last one means that no group is in the range.
        st.ping_group_range[0] = 1;
        st.ping_group_range[1] = 0;
        st.sysctl_ip_prot_sock = 1024;
    }

    sysctl_entry entry(void *data, int maxlen, sysctl_handler h)
    {
        sysctl_entry e = {};
        e.name = "x";
        e.data = data;
        e.maxlen = maxlen;
        e.mode = 0644;
        e.proc_handler = h;
        return e;
    }
    static int write(const sysctl_entry &e, const char *text)
    {
        char buf[64];
        // The text must fit in 63 characters plus the terminator.
        strcpy(buf, text);
        size_t len = strlen(buf);
        loff_t pos = 0;
        return e.proc_handler(&e, 1, buf, &len, &pos);
    }
    static std::string read(const sysctl_entry &e)
    {
        char buf[64] = {};
        size_t len = sizeof(buf) - 1;
        // The handler replaces `len`, the room offered, with the number of bytes it wrote.
        loff_t pos = 0;
        EXPECT_EQ(e.proc_handler(&e, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    }
    sysctl_entry range() { return entry(st.ip_local_port_range, sizeof(st.ip_local_port_range), ipv4_port_range_handler); }
    sysctl_entry unpriv() { return entry(&st.sysctl_ip_prot_sock, sizeof(int), ipv4_unpriv_port_handler); }
    sysctl_entry groups() { return entry(st.ping_group_range, sizeof(st.ping_group_range), ipv4_ping_groups_handler); }
};

TEST_F(Ipv4Sysctl, port_range_refusals_leave_the_range)
{
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"60999 32768", -EINVAL}, // reversed
        {"1000 2000", -EINVAL},   // below the unprivileged start
        {"0 2000", -EINVAL},      // below 1
        {"1024 65536", -EINVAL},  // above 65535
        {"1024 61000", 0},
    };
    for (auto &c : cases) {
        // Back to 32768-60999 before each row, so a refused row can be compared with a known
        // range. The last row is accepted and is read after the loop.
        SetUp();
        EXPECT_EQ(write(range(), c.text), c.want) << c.text;
        if (c.want) {
            EXPECT_EQ(read(range()), "32768\t60999\n") << c.text;
        }
    }
    EXPECT_EQ(read(range()), "1024\t61000\n");
}

TEST_F(Ipv4Sysctl, port_range_parity_complaint_is_once_per_name_space)
{
    // An even start and an odd end are the wanted mix. 32768 with 61000 are both even: the range
    // is stored all the same, but the flag is raised.
    EXPECT_EQ(write(range(), "32768 60999"), 0);
    EXPECT_FALSE(st.ip_local_port_range_parity_warned);
    EXPECT_EQ(write(range(), "32768 61000"), 0);
    EXPECT_TRUE(st.ip_local_port_range_parity_warned);
    EXPECT_EQ(read(range()), "32768\t61000\n");
    const unsigned seq = st.ip_local_ports_seq.sequence;
    // Both ends are even again, now with the flag already raised. The store adds 2 to the sequence
    // count, one on entering the update and one on leaving, so the count is even at rest and
    // readers can notice a change in progress.
    EXPECT_EQ(write(range(), "32770 61000"), 0);
    EXPECT_EQ(seq % 2, 0u);
    EXPECT_EQ(st.ip_local_ports_seq.sequence, seq + 2);
}

TEST_F(Ipv4Sysctl, unprivileged_start_may_not_pass_the_range)
{
    // The range must first start at 1024; with the fixture's 32768 an unprivileged start of 2000
    // would still lie below it.
    EXPECT_EQ(write(range(), "1024 60999"), 0);
    EXPECT_EQ(write(unpriv(), "2000"), -EINVAL);
    EXPECT_EQ(st.sysctl_ip_prot_sock, 1024);
    EXPECT_EQ(write(unpriv(), "65536"), -EINVAL);
    EXPECT_EQ(write(unpriv(), "0"), 0);
    EXPECT_EQ(read(unpriv()), "0\n");
    // And the range may then start lower.
    EXPECT_EQ(write(range(), "1 2"), 0);
}

TEST_F(Ipv4Sysctl, ping_group_range_parse_and_store)
{
    struct {
        const char *text;
        int want;
        const char *reads;
    } cases[] = {
        {"0 2147483647", 0, "0\t2147483647\n"},
        {"100 50", 0, "1\t0\n"}, // reversed: the empty range
        {"1000 1000", 0, "1000\t1000\n"},
        {"-1 5", -EINVAL, "1\t0\n"},
        {"0 2147483648", -EINVAL, "1\t0\n"},
        {"", 0, "1\t0\n"},
    };
    for (auto &c : cases) {
        // Each row starts from the empty range, so the refused rows must read back "1 0".
        // 2147483647 is the largest value taken, and one more is refused.
        SetUp();
        EXPECT_EQ(write(groups(), c.text), c.want) << c.text;
        EXPECT_EQ(read(groups()), c.reads) << c.text;
    }
}

TEST_F(Ipv4Sysctl, ping_group_pair_from_the_writers_name_space)
{
    // Left uninitialised, so the 1 and 0 checked below must have been written by the conversion: a
    // reversed pair is a success that yields the empty range, not an error.
    kgid_t out[2];
    const int reversed[2] = {100, 50};
    ASSERT_EQ(ipv4_ping_group_range_from_user(&init_user_ns, reversed, out), 0);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 0u);
    const int full[2] = {0, 2147483647};
    ASSERT_EQ(ipv4_ping_group_range_from_user(&init_user_ns, full, out), 0);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 2147483647u);
}

TEST(TcpFastopenKey, text_is_four_little_endian_words)
{
    const u8 key[16] = {0x33, 0x22, 0x11, 0x00, 0x77, 0x66, 0x55, 0x44, 0xbb, 0xaa, 0x99, 0x88, 0xff, 0xee, 0xdd, 0xcc};
    char text[TCP_FASTOPEN_KEY_TEXT];
    tcp_fastopen_key_format(key, text);
    EXPECT_STREQ(text, "00112233-44556677-8899aabb-ccddeeff");
    u8 back[16];
    ASSERT_EQ(tcp_fastopen_key_parse(text, strlen(text), back), 0);
    EXPECT_EQ(memcmp(back, key, 16), 0);
    // Exactly four groups of hex digits are needed, each of one to eight digits; a trailing
    // newline, as a shell's echo leaves, is allowed. "-1-2-3" fails because its first group is
    // empty.
    struct {
        const char *text;
        int want;
    } cases[] = {
        {"1-2-3-4", 0},
        {"1-2-3-4\n", 0},
        {"1-2-3", -EINVAL},
        {"1-2-3-4-5", -EINVAL},
        {"123456789-0-0-0", -EINVAL}, // more than a word
        {"g-0-0-0", -EINVAL},
        {"-1-2-3", -EINVAL},
        {"", -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(tcp_fastopen_key_parse(c.text, strlen(c.text), back), c.want) << c.text;
    // Parsed anew because the loop used the same buffer. Each word is stored low byte first, so 1
    // lands in byte 0 with zeros after it, and 4 in byte 12, where the fourth word starts.
    ASSERT_EQ(tcp_fastopen_key_parse("1-2-3-4", 7, back), 0);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[3], 0);
    EXPECT_EQ(back[12], 4);
}

TEST(Ipv4PortRange, validity)
{
    EXPECT_TRUE(ipv4_port_range_valid(32768, 60999, 1024));
    // A range of one port is valid, and it may begin exactly at the unprivileged start.
    EXPECT_TRUE(ipv4_port_range_valid(1024, 1024, 1024));
    EXPECT_FALSE(ipv4_port_range_valid(1023, 2000, 1024));
    // The start limit is 0 here, so the reversed order is the only ground for refusal.
    EXPECT_FALSE(ipv4_port_range_valid(2000, 1999, 0));
}

} // namespace
