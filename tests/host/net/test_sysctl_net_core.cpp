// The net.core settings through their table entries as /proc/sys reaches
// them: bounds, the special handlers and the boot option.
#include <cstring>
#include <string>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/net_core_sysctl.h>
#include <net/sch_default.h>
#include <net/sock.h>
#include <morvu/sysctl.h>
#include <morvu/init.h>
#include <morvu/jump_label.h>
#include <morvu/errno.h>
#include <morvu/bpf.h>

// Drives the net.core settings as a user of /proc/sys would: a test looks up an entry by name,
// calls its handler with text, and then checks the result code, the text read back and the kernel
// variable behind the entry. `write` and `read` in the fixture wrap that lookup and call. The
// variables are global and outlive a test, so a test that changes one puts the starting value back
// for those that follow. `seam_capable` is the answer the faked capability check gives, and the
// BPF entries depend on it.
extern bool seam_capable;

namespace {

struct NetCoreSysctl : ::testing::Test {
    void SetUp() override
    {
        net_host_start();
        seam_capable = true;
    }
    // Granting the capability again here covers a test that returns early while it is withdrawn;
    // later tests would otherwise meet -EPERM.
    void TearDown() override { seam_capable = true; }

    static const sysctl_entry *entry(const char *name)
    {
        sysctl_table_header *head = nullptr;
        // The search starts in the directory that holds the core table. `head` only receives the
        // owning table and is not used further.
        const sysctl_entry *e = sysctl_dir_find_entry(init_net.core_hdr->parent, name, strlen(name), &head);
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // here and callers must test for null themselves.
        EXPECT_NE(e, nullptr) << name;
        return e;
    }
    static int write(const char *name, const char *text)
    {
        const sysctl_entry *e = entry(name);
        if (!e)
            return -ENOENT;
        // The handler takes a writable buffer, hence the copy; `text` may have at most 63
        // characters before its terminator.
        char buf[64];
        strcpy(buf, text);
        size_t len = strlen(buf);
        loff_t pos = 0;
        // The second argument selects the direction, 1 for a write and 0 for a read. The length
        // excludes the terminator, and position 0 means the value is written from its start.
        return e->proc_handler(e, 1, buf, &len, &pos);
    }
    static std::string read(const char *name)
    {
        const sysctl_entry *e = entry(name);
        if (!e)
            return "";
        char buf[512] = {};
        // On entry `len` is the room available, on return the number of bytes produced; the string
        // is cut to that, so nothing relies on a terminator.
        size_t len = sizeof(buf) - 1;
        loff_t pos = 0;
        EXPECT_EQ(e->proc_handler(e, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    }
};

TEST_F(NetCoreSysctl, bounded_entries_refuse_out_of_range_values)
{
    // Rows run in order on the same variables, so `expect` after a refusal is the value left by
    // the row before. The limits are tried from both sides: 4479 is refused for `wmem_max`, 4480
    // is stored, and the third row restores 180224.
    struct {
        const char *name;
        const char *value;
        int result;
        int *var;
        int expect;
    } cases[] = {
        {"wmem_max", "4479", -EINVAL, &sysctl_wmem_max, 180224},
        {"wmem_max", "4480", 0, &sysctl_wmem_max, 4480},
        {"wmem_max", "180224", 0, &sysctl_wmem_max, 180224},
        {"rmem_default", "2239", -EINVAL, &sysctl_rmem_default, 180224},
        {"max_skb_frags", "18", -EINVAL, &sysctl_max_skb_frags, 17},
        {"max_skb_frags", "0", -EINVAL, &sysctl_max_skb_frags, 17},
        {"tstamp_allow_data", "2", -EINVAL, &sysctl_tstamp_allow_data, 1},
        {"busy_read", "-1", -EINVAL, &sysctl_net_busy_read, 0},
        {"fb_tunnels_only_for_init_net", "3", -EINVAL, &sysctl_fb_tunnels_only_for_init_net, 0},
        {"devconf_inherit_init_net", "3", 0, &sysctl_devconf_inherit_init_net, 3},
        {"devconf_inherit_init_net", "0", 0, &sysctl_devconf_inherit_init_net, 0},
        {"gro_normal_batch", "0", -EINVAL, &gro_normal_batch, 8},
    };
    for (auto &c : cases) {
        // The result code alone would not show a handler that stores first and checks afterwards,
        // so the variable is compared as well.
        EXPECT_EQ(write(c.name, c.value), c.result) << c.name << "=" << c.value;
        EXPECT_EQ(*c.var, c.expect) << c.name << "=" << c.value;
    }
    EXPECT_EQ(read("message_cost"), "5\n") << "500 ticks shown in seconds";
    // The setting names the default kind, whichever suites registered kinds before.
    char dflt[16];
    qdisc_default_get(dflt, sizeof(dflt));
    EXPECT_EQ(read("default_qdisc"), std::string(dflt) + "\n");
    EXPECT_EQ(write("default_qdisc", "nosuch"), -ENOENT) << "no such kind registered";
    EXPECT_EQ(read("default_qdisc"), std::string(dflt) + "\n");
    EXPECT_EQ(read("busy_poll"), "0\n");
}

TEST_F(NetCoreSysctl, new_socks_take_the_default_buffers_and_busy_read)
{
    ASSERT_EQ(write("wmem_default", "50000"), 0);
    ASSERT_EQ(write("busy_read", "50"), 0);
    // `prot` lives on the stack, so the sock made from it has to be released before the test
    // returns.
    proto prot{};
    prot.obj_size = sizeof(sock);
    sock *sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
    ASSERT_NE(sk, nullptr);
    sock_init_data(nullptr, sk);
    EXPECT_EQ(sk->sk_sndbuf, 50000);
    // The receive size keeps its own default, which shows that the write to `wmem_default` touched
    // the send side only.
    EXPECT_EQ(sk->sk_rcvbuf, 180224);
    EXPECT_EQ(sk->sk_ll_usec, 50u);
    sock_put(sk);
    // Other tests in this suite expect 180224 and 0 as starting values.
    EXPECT_EQ(write("wmem_default", "180224"), 0);
    EXPECT_EQ(write("busy_read", "0"), 0);
}

TEST_F(NetCoreSysctl, jit_switch_needs_the_administrator_and_refuses_two)
{
    // 2 is refused with -EPERM even though the capability is held, whereas 3 is simply out of
    // range and gives -EINVAL.
    EXPECT_EQ(write("bpf_jit_enable", "2"), -EPERM);
    EXPECT_EQ(bpf_jit_enable, 0);
    EXPECT_EQ(write("bpf_jit_enable", "3"), -EINVAL);
    EXPECT_EQ(write("bpf_jit_enable", "1"), 0);
    EXPECT_EQ(bpf_jit_enable, 1);
    seam_capable = false;
    // Turning the switch off needs the capability as much as turning it on; the value must stay 1.
    EXPECT_EQ(write("bpf_jit_enable", "0"), -EPERM);
    EXPECT_EQ(bpf_jit_enable, 1);
    EXPECT_EQ(read("bpf_jit_enable"), "1\n") << "reading needs no capability";
    seam_capable = true;
    EXPECT_EQ(write("bpf_jit_enable", "0"), 0);
}

TEST_F(NetCoreSysctl, jit_limit_is_for_the_administrator_within_one_and_the_maximum)
{
    // Both limits are saved because the test replaces them with small known values: a maximum of
    // 1048576 and a current limit of 32768.
    const u64 saved_limit = bpf_native_limit, saved_max = bpf_native_limit_max;
    bpf_native_limit_max = 1 << 20;
    bpf_native_limit = 32768;
    const sysctl_entry *e = entry("bpf_jit_limit");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, 0600);
    EXPECT_EQ(read("bpf_jit_limit"), "32768\n");
    struct {
        const char *value;
        int result;
        u64 limit;
    } cases[] = {
        {"0", -EINVAL, 32768},       {"-4096", -EINVAL, 32768}, {"1048577", -EINVAL, 32768},
        {"1048576", 0, 1 << 20},     {"1", 0, 1},               {"8192", 0, 8192},
    };
    // The three refusals leave 32768 in place, then each accepted value becomes the limit. 1048576
    // equals the maximum and passes; 1048577 is one above and does not.
    for (auto &c : cases) {
        EXPECT_EQ(write("bpf_jit_limit", c.value), c.result) << c.value;
        EXPECT_EQ(bpf_native_limit, c.limit) << c.value;
    }
    // Charges follow the new limit: two pages fit, a third is refused to
    // a caller without the BPF or administration capability.
    const long used = bpf_native_pages_used;
    bpf_native_limit = (u64)(used + 2) * 4096;
    ASSERT_EQ(write("bpf_jit_limit", std::to_string(bpf_native_limit).c_str()), 0);
    EXPECT_EQ(bpf_native_mem_charge(2), 0);
    // The capability has to go before the third charge, as the refusal applies to callers that
    // lack it.
    seam_capable = false;
    EXPECT_EQ(bpf_native_mem_charge(1), -EPERM);
    // Only the two granted pages are given back.
    bpf_native_mem_uncharge(2);

    // Without the capability neither a read nor a write gets through.
    char buf[32] = "4096";
    // The handler is called directly here because `read` expects success. 4 is the length of the
    // text without its terminator.
    size_t len = 4;
    loff_t pos = 0;
    EXPECT_EQ(e->proc_handler(e, 1, buf, &len, &pos), -EPERM);
    len = sizeof buf;
    pos = 0;
    EXPECT_EQ(e->proc_handler(e, 0, buf, &len, &pos), -EPERM);
    EXPECT_EQ(bpf_native_limit, (u64)(used + 2) * 4096);
    seam_capable = true;
    // Assigned directly, not through the entry, so the bounds set for this test play no part in
    // the restoring.
    bpf_native_limit = saved_limit;
    bpf_native_limit_max = saved_max;
}

TEST_F(NetCoreSysctl, weights_follow_the_weight_and_its_biases)
{
    // Each effective weight is the base weight times its bias, recomputed whichever factor is
    // written: 32 * 2 = 64 for receive, 32 * 1 = 32 for transmit, then 32 * 3 = 96 once the
    // transmit bias changes.
    ASSERT_EQ(write("dev_weight_rx_bias", "2"), 0);
    ASSERT_EQ(write("dev_weight", "32"), 0);
    EXPECT_EQ(dev_rx_weight, 64);
    EXPECT_EQ(dev_tx_weight, 32);
    ASSERT_EQ(write("dev_weight_tx_bias", "3"), 0);
    EXPECT_EQ(dev_tx_weight, 96);
    // Restoring passes through 64 * 2 = 128 and 64 * 3 = 192; both weights are back at 64 only
    // after the two biases return to 1.
    EXPECT_EQ(write("dev_weight", "64"), 0);
    EXPECT_EQ(write("dev_weight_rx_bias", "1"), 0);
    EXPECT_EQ(write("dev_weight_tx_bias", "1"), 0);
    EXPECT_EQ(dev_rx_weight, 64);
    EXPECT_EQ(dev_tx_weight, 64);
}

TEST_F(NetCoreSysctl, rss_key_is_52_hex_pairs_readable_only_by_root)
{
    const sysctl_entry *e = entry("netdev_rss_key");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mode, 0400);
    std::string zero = read("netdev_rss_key");
    // 52 pairs of two digits, 51 colons between them and a newline: 104 + 51 + 1 = 156.
    ASSERT_EQ(zero.size(), 156u) << zero;
    EXPECT_EQ(zero.substr(0, 6), "00:00:");
    u8 key[NETDEV_RSS_KEY_LEN];
    netdev_rss_key_fill(key, sizeof(key));
    std::string text = read("netdev_rss_key");
    ASSERT_EQ(text.size(), 156u);
    for (size_t i = 0; i < NETDEV_RSS_KEY_LEN; i++) {
        // High half of the byte first, so 0xa5 gives "a5"; the closing 0 makes the pair a C
        // string. Pair i starts at offset i * 3, and the last one has no colon after it.
        const char pair[3] = {"0123456789abcdef"[key[i] >> 4], "0123456789abcdef"[key[i] & 15], 0};
        EXPECT_EQ(text.substr(i * 3, 2), pair) << i;
        if (i + 1 < NETDEV_RSS_KEY_LEN) {
            EXPECT_EQ(text[i * 3 + 2], ':');
        }
    }
    EXPECT_EQ(text[155], '\n');
    u8 again[NETDEV_RSS_KEY_LEN];
    netdev_rss_key_fill(again, sizeof(again));
    EXPECT_EQ(memcmp(key, again, sizeof(key)), 0) << "drawn once";
    (void)write("netdev_rss_key", "00:11");
    EXPECT_EQ(read("netdev_rss_key"), text) << "a write changes nothing";
}

TEST_F(NetCoreSysctl, high_order_switch_and_fb_tunnels_option)
{
    EXPECT_EQ(write("high_order_alloc_disable", "1"), 0);
    EXPECT_TRUE(static_key_enabled(&net_high_order_alloc_disable_key));
    // A refused value between switching on and off; the same bound of 0 and 1 holds for the switch
    // whatever its present state.
    EXPECT_EQ(write("high_order_alloc_disable", "2"), -EINVAL);
    EXPECT_EQ(write("high_order_alloc_disable", "0"), 0);
    EXPECT_FALSE(static_key_enabled(&net_high_order_alloc_disable_key));

    int (*handler)(char *) = nullptr;
    // The option is found through the table of boot option records, so a record that was not
    // registered leaves `handler` null and stops the test.
    for (const boot_option_record *p = boot_options.start; p < boot_options.end; p++)
        if (!strcmp(p->option, "fb_tunnels="))
            handler = p->handler;
    ASSERT_NE(handler, nullptr);
    // Row order matters. "bogus" is ignored, so it reads back the 2 that "none" left. "nonesuch"
    // follows "initns" so that a change can be seen: 1 becomes 2, because only the leading "none"
    // is compared.
    struct {
        const char *value;
        int want;
    } cases[] = {{"none", 2}, {"bogus", 2}, {"initns", 1}, {"nonesuch", 2}};
    for (auto &c : cases) {
        char buf[16];
        strcpy(buf, c.value);
        // The handler returns 1 for an unknown word too.
        EXPECT_EQ(handler(buf), 1);
        EXPECT_EQ(read("fb_tunnels_only_for_init_net"), std::to_string(c.want) + "\n") << c.value;
    }
    // The bounds test expects this setting to start at 0.
    sysctl_fb_tunnels_only_for_init_net = 0;
}

} // namespace
