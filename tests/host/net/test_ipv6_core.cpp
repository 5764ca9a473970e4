// The always-present IPv6 core: address classification, the next-header
// tables, the interface record's last drop and the fallback operations.
#include "net/skb_test.h"
#include "support/percpu_fixture.h"
#include <net/ipv6.h>
#include <morvu/net_utils.h>
#include <net/if_inet6.h>
#include <net/ipv6_stubs.h>
#include <net/netlink.h>
#include <net/protocol.h>
#include <morvu/slab.h>
#include <morvu/percpu.h>
#include <morvu/rcupdate.h>
#include <morvu/errno.h>
#include <morvu/err.h>

namespace {

in6_addr a6(const char *text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

TEST(Ipv6AddrType, ClassifiesByTheFirstMatchingRule)
{
    const struct {
        const char *addr;
        unsigned int word;
    } cases[] = {
        {"::1", 0x20011},         {"::", 0},
        {"::ffff:192.0.2.1", 0xe1000}, {"::192.0.2.1", 0xe0081},
        {"fe80::1", 0x20021},     {"febf:ffff::1", 0x20021},
        {"fec0::1", 0x50041},     {"feff::1", 0x50041},
        {"fd00::1", 0xe0001},     {"fc00::", 0xe0001},
        {"2001:db8::1", 0xe0001}, {"ff02::1", 0x20022},
        {"ff05::2", 0x50042},     {"ff01::1", 0x10012},
        {"ff0e::1", 0xe0002},     {"ff00::1", 0x2},
        {"ff38::1", 0x80002},
        // 001 and 110 are global by the first rule; 000 goes on to the last.
        {"2000::", 0xe0001},      {"dfff::", 0xe0001},
        {"1f00::", 0xe0001},      {"::2:0:0:1", 0xe0001},
        {"::1:0:0", 0xe0001},     {"fe00::1", 0xe0001},
        {"e000::1", 0xe0001},
    };
    for (const auto &c : cases) {
        const in6_addr a = a6(c.addr);
        EXPECT_EQ(__ipv6_addr_type(&a), c.word) << c.addr;
        // Word-aligned addresses are read as words, others as bytes.
        alignas(4) u8 buf[20];
        for (unsigned int off = 1; off < 4; off++) {
            memcpy(buf + off, a.s6_addr, 16);
            EXPECT_EQ(__ipv6_addr_type(as_in6(buf + off)), c.word) << c.addr << " at " << off;
        }
        EXPECT_EQ(ipv6_addr_type(&a), (int)(c.word & 0xffff)) << c.addr;
        EXPECT_EQ(ipv6_addr_scope(&a), (int)(c.word >> 16)) << c.addr;
    }
}

int handler_a(skbuff *) { return 0; }
int handler_b(skbuff *) { return 1; }
const inet6_protocol rec_a = {handler_a, nullptr, INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL};
const inet6_protocol rec_b = {handler_b, nullptr, INET6_PROTO_NOPOLICY};
const net_offload off_a = {};
const net_offload off_b = {};

TEST(Ipv6ProtocolTables, OneRecordPerSlot)
{
    constexpr unsigned char n = 253; // a number nothing registers
    ASSERT_EQ(inet6_protos[n], nullptr);
    EXPECT_EQ(inet6_add_protocol(&rec_a, n), 0);
    EXPECT_EQ(inet6_add_protocol(&rec_b, n), -1);
    EXPECT_EQ(inet6_protos[n], &rec_a);
    EXPECT_EQ(inet6_del_protocol(&rec_b, n), -1);
    EXPECT_EQ(inet6_protos[n], &rec_a);
    EXPECT_EQ(inet6_del_protocol(&rec_a, n), 0);
    EXPECT_EQ(inet6_protos[n], nullptr);
    EXPECT_EQ(inet6_del_protocol(&rec_a, n), -1);

    EXPECT_EQ(inet6_add_offload(&off_a, n), 0);
    EXPECT_EQ(inet6_add_offload(&off_b, n), -1);
    EXPECT_EQ(inet6_offloads[n], &off_a);
    EXPECT_EQ(inet6_protos[n], nullptr) << "the tables are separate";
    EXPECT_EQ(inet6_del_offload(&off_b, n), -1);
    EXPECT_EQ(inet6_del_offload(&off_a, n), 0);
    EXPECT_EQ(inet6_offloads[n], nullptr);
    // The offload table follows the handler table.
    EXPECT_EQ(reinterpret_cast<const void *>(&inet6_protos[255] + 1), reinterpret_cast<const void *>(&inet6_offloads[0]));
}

struct Inet6DevTest : ::testing::Test {
    static net_device *dev() {
        static net_device d; // the record is large: not on the stack
        return &d;
    }
    int devrefs = 0;
    inet6_dev *make()
    {
        dev()->pcpu_refcnt = &devrefs;
        auto *idev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
        INIT_LIST_HEAD(&idev->addresses);
        INIT_LIST_HEAD(&idev->temp_addresses);
        idev->ip_stats = static_cast<u64 *>(__alloc_percpu(IPSTATS_MIB_MAX * sizeof(u64), 8));
        idev->icmp_stats = static_cast<atomic_t *>(kzalloc(ICMP6_MIB_MAX * sizeof(atomic_t), GFP_KERNEL));
        idev->icmp_type_stats = static_cast<atomic_t *>(kzalloc(ICMP6MSG_MIB_MAX * sizeof(atomic_t), GFP_KERNEL));
        refcount_set(&idev->refs, 1);
        dev_hold(dev());
        idev->ifdev = dev();
        return idev;
    }
    pa_memory mem;
    void SetUp() override
    {
        // The record's IPv6 counters are per CPU.
        percpu_reset();
        mem.setup(16, [] { percpu_setup_areas(); });
        seam_log_clear();
    }
};

TEST_F(Inet6DevTest, DeadRecordIsFreedAfterGraceAndDropsTheDevice)
{
    inet6_dev *idev = make();
    in6_dev_hold(idev);
    idev->dead = 1;
    in6_dev_put(idev);
    EXPECT_EQ(devrefs, 1) << "a reference remains";
    in6_dev_put(idev);
    EXPECT_EQ(devrefs, 0);
    rcu_barrier(); // the sanitizer sees the four blocks freed
    EXPECT_EQ(strstr(seam_log(), "WARNING"), nullptr) << seam_log();
}

TEST_F(Inet6DevTest, LiveRecordIsKeptWithItsDevice)
{
    inet6_dev *idev = make();
    in6_dev_put(idev);
    EXPECT_NE(strstr(seam_log(), "Freeing alive inet6 device"), nullptr) << seam_log();
    EXPECT_EQ(devrefs, 1) << "the kept record still holds its device";
    EXPECT_EQ(idev->ifdev, dev());
    // A second drop from 0 saturates the count instead of freeing again.
    in6_dev_put(idev);
    EXPECT_EQ((int)refcount_read(&idev->refs), REFCOUNT_SATURATED);
    EXPECT_EQ(devrefs, 1);
    // Clean up the leaked record by hand.
    dev_put(idev->ifdev);
    free_percpu(idev->ip_stats);
    kfree(idev->icmp_stats);
    kfree(idev->icmp_type_stats);
    kfree(idev);
}

TEST_F(Inet6DevTest, SecondDropFromZeroReportsAnUnderflow)
{
    // The report is made once per process: a fresh one shows it whatever
    // ran before. The user-mode emulator cannot start a fresh copy of a
    // PowerPC program, so the big-endian run leaves this to the x86 one.
#if defined(__powerpc__)
    GTEST_SKIP() << "needs a fresh process";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            inet6_dev *idev = make();
            in6_dev_put(idev);
            seam_log_clear();
            in6_dev_put(idev);
            const bool reported = strstr(seam_log(), "refcount_t: underflow") != nullptr;
            _exit(reported && (int)refcount_read(&idev->refs) == REFCOUNT_SATURATED ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Inet6DevTest, TeardownWarnsAboutLeftAddresses)
{
    inet6_dev *idev = make();
    list_head stray;
    list_add(&stray, &idev->addresses);
    idev->dead = 1;
    in6_dev_put(idev);
    EXPECT_NE(strstr(seam_log(), "WARNING"), nullptr) << "non-empty list at teardown";
    rcu_barrier();
}

struct Ipv6Fallback : skb_env {};

TEST_F(Ipv6Fallback, RefusesTheFamily)
{
    ASSERT_EQ(ipv6_stub, &ipv6_stub_fallback);
    netlink_ack_info ack;
    EXPECT_EQ(ipv6_stub->fib6_nexthop_init(nullptr, nullptr, nullptr, GFP_KERNEL, &ack), -EAFNOSUPPORT);
    ASSERT_NE(ack.msg, nullptr);
    EXPECT_STREQ(ack.msg, "IPv6 support not enabled in kernel");
    EXPECT_EQ(ipv6_stub->fib6_nexthop_init(nullptr, nullptr, nullptr, GFP_KERNEL, nullptr), -EAFNOSUPPORT);
    EXPECT_EQ(PTR_ERR(ipv6_stub->ipv6_dst_lookup_flow(nullptr, nullptr, nullptr, nullptr)), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub->ipv6_route_input(nullptr), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub->fib6_get_table(nullptr, 254), nullptr);
    EXPECT_EQ(ipv6_stub->fib6_lookup(nullptr, 0, nullptr, nullptr, 0), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub->fib6_table_lookup(nullptr, nullptr, 0, nullptr, nullptr, 0), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub->ip6_mtu_from_fib6(nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(ipv6_stub->fib6_route_delete(nullptr, nullptr), -EAFNOSUPPORT);
    EXPECT_EQ(ipv6_stub->nd_tbl, nullptr);
    EXPECT_EQ(ipv6_stub->ipv6_sock_mc_join, nullptr);
    EXPECT_EQ(ipv6_stub->ndisc_send_na, nullptr);
    EXPECT_EQ(ipv6_stub->fib6_nexthop_release, nullptr);
    // Fragmenting frees the packet (the sanitizer reports a leak otherwise).
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(ipv6_stub->ipv6_fragment(nullptr, nullptr, skb, nullptr), -EAFNOSUPPORT);
    expect_no_leaks();
}

} // namespace

// The address tests at every alignment, with a difference at each byte.
TEST(Ipv6AddrType, equality_and_zero_tests_at_every_alignment)
{
    alignas(8) u8 x[24], y[24];
    for (unsigned int xo = 0; xo < 8; xo++) {
        for (unsigned int yo = 0; yo < 8; yo++) {
            const in6_addr loop = a6("::1");
            memset(x, 0xaa, sizeof(x));
            memset(y, 0x55, sizeof(y));
            memcpy(x + xo, loop.s6_addr, 16);
            memcpy(y + yo, loop.s6_addr, 16);
            const in6_addr *a = as_in6(x + xo), *b = as_in6(y + yo);
            EXPECT_TRUE(ipv6_addr_equal(a, b));
            EXPECT_TRUE(ipv6_addr_loopback(a));
            EXPECT_FALSE(ipv6_addr_any(a));
            for (unsigned int i = 0; i < 16; i++) {
                y[yo + i] ^= 0x10;
                EXPECT_FALSE(ipv6_addr_equal(a, b)) << xo << " " << yo << " byte " << i;
                EXPECT_FALSE(ipv6_addr_loopback(b)) << yo << " byte " << i;
                y[yo + i] ^= 0x10;
            }
            memset(y + yo, 0, 16);
            EXPECT_TRUE(ipv6_addr_any(b));
            for (unsigned int i = 0; i < 16; i++) {
                y[yo + i] = 0x80;
                EXPECT_FALSE(ipv6_addr_any(b)) << yo << " byte " << i;
                y[yo + i] = 0;
            }
        }
    }
}
