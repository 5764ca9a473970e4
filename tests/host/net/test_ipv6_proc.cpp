// /proc/net/snmp6 and the dev_snmp6 files as text from fabricated
// counters: line order and format, the message lines by name and by
// number, the UDP lines, and the refusals of the interface file calls.
#include <string>
#include <vector>
#include <sstream>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "net/ipv6_start.h"
#include <net/ipv6_proc.h>
#include <net/netns_ipv6.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <morvu/netdevice.h>
#include <morvu/seq_file.h>
#include <morvu/errno.h>

namespace {

struct Ipv6Proc : ::testing::Test {
    static void SetUpTestSuite() { ipv6_net_host_start(); }

    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        ipv6_net_state *st = ipv6_net(&init_net);
        memset(st->ip_stats, 0, sizeof(st->ip_stats));
        for (atomic_t &c : st->icmp_stats)
            atomic_set(&c, 0);
        for (atomic_t &c : st->icmp_type_stats)
            atomic_set(&c, 0);
        for (atomic_t &c : st->udp_stats_in6)
            atomic_set(&c, 0);
        for (atomic_t &c : st->udplite_stats_in6)
            atomic_set(&c, 0);
    }

    static std::string show(int (*fn)(seq_file *, void *))
    {
        static char buf[16384];
        seq_file m;
        m.buf = buf;
        m.size = sizeof(buf);
        m.private_data = &init_net;
        EXPECT_EQ(fn(&m, nullptr), 0);
        EXPECT_LT(m.count, m.size);
        return std::string(buf, m.count);
    }
    static std::string show_dev(const inet6_dev *idev)
    {
        static char buf[16384];
        seq_file m;
        m.buf = buf;
        m.size = sizeof(buf);
        snmp6_dev_show(&m, idev);
        EXPECT_LT(m.count, m.size);
        return std::string(buf, m.count);
    }
    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Each line is the name padded to 32, a tab and the value.
    static std::vector<std::pair<std::string, std::string>> pairs(const std::string &text)
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string &l : lines(text)) {
            EXPECT_GE(l.size(), 34u) << l;
            EXPECT_EQ(l[32], '\t') << l;
            std::string name = l.substr(0, 32);
            name.erase(name.find_last_not_of(' ') + 1);
            out.push_back({name, l.substr(33)});
        }
        return out;
    }
    static std::string value(const std::vector<std::pair<std::string, std::string>> &p, const std::string &name)
    {
        for (const auto &kv : p)
            if (kv.first == name)
                return kv.second;
        return "missing";
    }
    static int index_of(const std::vector<std::pair<std::string, std::string>> &p, const std::string &name)
    {
        for (size_t i = 0; i < p.size(); i++)
            if (p[i].first == name)
                return (int)i;
        return -1;
    }
};

TEST_F(Ipv6Proc, fresh_namespace_shows_82_lines_without_type_lines)
{
    const std::string text = show(snmp6_seq_show);
    const auto p = pairs(text);
    ASSERT_EQ(p.size(), 82u);
    EXPECT_EQ(text.find("Type"), std::string::npos);
    for (const auto &kv : p)
        EXPECT_EQ(kv.second, "0") << kv.first;
    const struct {
        int line;
        const char *name;
    } at[] = {
        {0, "Ip6InReceives"},       {8, "Ip6InDelivers"},        {16, "Ip6ReasmFails"},
        {22, "Ip6InOctets"},        {31, "Ip6InCEPkts"},         {32, "Icmp6InMsgs"},
        {36, "Icmp6InCsumErrors"},  {37, "Icmp6InDestUnreachs"}, {41, "Icmp6InEchos"},
        {51, "Icmp6InMLDv2Reports"}, {52, "Icmp6OutDestUnreachs"}, {66, "Icmp6OutMLDv2Reports"},
        {67, "Udp6InDatagrams"},    {74, "Udp6IgnoredMulti"},    {75, "UdpLite6InDatagrams"},
        {81, "UdpLite6InCsumErrors"},
    };
    for (const auto &a : at)
        EXPECT_EQ(p[(size_t)a.line].first, a.name) << "line " << a.line;
}

TEST_F(Ipv6Proc, counters_reach_their_lines)
{
    ipv6_net_state *st = ipv6_net(&init_net);
    st->ip_stats[IPSTATS_MIB_REASMOKS] = 5;
    st->ip_stats[IPSTATS_MIB_INOCTETS] = 0x123456789ull;
    st->ip_stats[IPSTATS_MIB_REASM_OVERLAPS] = 9; // not listed
    atomic_set(&st->icmp_stats[ICMP6_MIB_INMSGS], 3);
    atomic_set(&st->icmp_type_stats[128], 1);
    atomic_set(&st->icmp_type_stats[200], 4);
    atomic_set(&st->icmp_type_stats[256 + 129], 2);
    atomic_set(&st->icmp_type_stats[256 + 1], 6);
    atomic_set(&st->udp_stats_in6[UDP_MIB_NOPORTS], 7);
    atomic_set(&st->udplite_stats_in6[UDP_MIB_CSUMERRORS], 8);
    atomic_set(&st->udplite_stats_in6[UDP_MIB_IGNOREDMULTI], 99); // UDP-Lite has no such line

    const auto p = pairs(show(snmp6_seq_show));
    ASSERT_EQ(p.size(), 86u);
    EXPECT_EQ(value(p, "Ip6ReasmOKs"), "5");
    EXPECT_EQ(value(p, "Ip6InOctets"), "4886718345");
    EXPECT_EQ(value(p, "Icmp6InMsgs"), "3");
    EXPECT_EQ(value(p, "Icmp6InEchos"), "1");
    EXPECT_EQ(value(p, "Icmp6OutEchoReplies"), "2");
    EXPECT_EQ(value(p, "Icmp6OutDestUnreachs"), "6");
    EXPECT_EQ(value(p, "Udp6NoPorts"), "7");
    EXPECT_EQ(value(p, "UdpLite6InCsumErrors"), "8");
    EXPECT_EQ(value(p, "UdpLite6IgnoredMulti"), "missing");
    // By number: only the non-zero ones, received before sent, after the
    // by-name lines and before UDP.
    const int first = index_of(p, "Icmp6InType128");
    ASSERT_EQ(first, 67);
    EXPECT_EQ(p[68].first, "Icmp6InType200");
    EXPECT_EQ(p[68].second, "4");
    EXPECT_EQ(p[69].first, "Icmp6OutType1");
    EXPECT_EQ(p[70].first, "Icmp6OutType129");
    EXPECT_EQ(p[71].first, "Udp6InDatagrams");
}

TEST_F(Ipv6Proc, interface_file_starts_with_its_index_and_has_no_udp)
{
    static net_device dev;
    dev.ifindex = 7;
    u64 ip[IPSTATS_MIB_MAX] = {};
    atomic_t icmp[ICMP6_MIB_MAX] = {};
    atomic_t types[ICMP6MSG_MIB_MAX] = {};
    ip[IPSTATS_MIB_INPKTS] = 11;
    atomic_set(&icmp[ICMP6_MIB_OUTERRORS], 2);
    atomic_set(&types[256 + 135], 3);
    inet6_dev idev{};
    idev.ifdev = &dev;
    idev.ip_stats = ip;
    idev.icmp_stats = icmp;
    idev.icmp_type_stats = types;
    // The namespace's counters do not show here.
    atomic_set(&ipv6_net(&init_net)->udp_stats_in6[UDP_MIB_NOPORTS], 1);

    const auto p = pairs(show_dev(&idev));
    ASSERT_EQ(p.size(), 1u + 32 + 5 + 30 + 1);
    EXPECT_EQ(p[0].first, "ifIndex");
    EXPECT_EQ(p[0].second, "7");
    EXPECT_EQ(p[1].first, "Ip6InReceives");
    EXPECT_EQ(p[1].second, "11");
    EXPECT_EQ(value(p, "Icmp6OutErrors"), "2");
    EXPECT_EQ(value(p, "Icmp6OutNeighborSolicits"), "3");
    EXPECT_EQ(p.back().first, "Icmp6OutType135");
    EXPECT_EQ(index_of(p, "Udp6NoPorts"), -1);
}

TEST_F(Ipv6Proc, interface_file_calls_refuse_without_record_or_directory)
{
    static net_device dev;
    dev.nd_net = &init_net;
    inet6_dev idev{};
    EXPECT_EQ(snmp6_register_dev(nullptr), -EINVAL);
    EXPECT_EQ(snmp6_register_dev(&idev), -EINVAL) << "no device";
    idev.ifdev = &dev;
    // The statistics files are not set up in this namespace.
    EXPECT_EQ(snmp6_register_dev(&idev), -ENOENT);
    EXPECT_EQ(snmp6_unregister_dev(&idev), -ENOENT);
    EXPECT_EQ(idev.stats_proc_entry, nullptr);
}

} // namespace
