// /proc/net/snmp and /proc/net/netstat as text from a name space's
// counters: heading and value lines that line up, the fixed TCP values,
// the IcmpMsg batches of 16, the UDP-Lite lines and the TcpExt slot
// stretch.
#include <string>
#include <vector>
#include <sstream>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "net_start.h"
#include <net/ip.h>
#include <net/ipv4_proc.h>
#include <net/net_namespace.h>
#include <morvu/seq_file.h>

namespace {

struct ProcIpv4 : ::testing::Test {
    static void SetUpTestSuite()
    {
        net_host_start();
        ASSERT_EQ(register_pernet_subsys(&ipv4_mib_ops), 0);
    }
    static void TearDownTestSuite() { unregister_pernet_subsys(&ipv4_mib_ops); }

    void TearDown() override
    {
        ipv4_net_state *st = ipv4_net(&init_net);
        for (int i = 0; i < 512; i++)
            atomic_set(&st->icmpmsg_statistics[i], 0);
        for (atomic_t &c : st->net_statistics)
            atomic_set(&c, 0);
        for (atomic_t &c : st->udplite_statistics)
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

    static std::vector<std::string> lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    static std::vector<std::string> words(const std::string &line)
    {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }
    // The value line that follows the heading line starting with label.
    static std::vector<std::pair<std::string, std::string>> pairs(const std::string &text, const std::string &label)
    {
        std::vector<std::pair<std::string, std::string>> all;
        auto ls = lines(text);
        for (size_t i = 0; i + 1 < ls.size(); i += 2) {
            if (ls[i].rfind(label + ":", 0) != 0)
                continue;
            auto names = words(ls[i]), vals = words(ls[i + 1]);
            EXPECT_EQ(names.size(), vals.size()) << label;
            EXPECT_EQ(vals[0], label + ":");
            for (size_t j = 1; j < names.size() && j < vals.size(); j++)
                all.push_back({names[j], vals[j]});
        }
        return all;
    }
};

TEST_F(ProcIpv4, new_name_space_shows_fixed_tcp_values_and_no_icmpmsg)
{
    const std::string text = show(ip_snmp_show);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(lines(text).size(), 10u); // Ip, Icmp, Tcp, Udp, UdpLite pairs
    EXPECT_EQ(text.find("IcmpMsg"), std::string::npos);
    auto tcp = pairs(text, "Tcp");
    ASSERT_EQ(tcp.size(), 15u);
    EXPECT_EQ(tcp[0].second + " " + tcp[1].second + " " + tcp[2].second + " " + tcp[3].second, "1 200 120000 -1");
    EXPECT_EQ(tcp[3].first, "MaxConn");
    auto ip = pairs(text, "Ip");
    ASSERT_EQ(ip.size(), 19u);
    EXPECT_EQ(ip[0], (std::pair<std::string, std::string>{"Forwarding", "2"}));
    EXPECT_EQ(ip[1], (std::pair<std::string, std::string>{"DefaultTTL", "64"}));
    EXPECT_EQ(pairs(text, "Icmp").size(), 27u);
}

TEST_F(ProcIpv4, icmp_message_counters_come_in_batches_of_sixteen)
{
    ipv4_net_state *st = ipv4_net(&init_net);
    struct {
        int nonzero;
        size_t pairs;
        size_t last_entries;
    } cases[] = {{2, 1, 2}, {16, 1, 16}, {17, 2, 1}, {33, 3, 1}};
    for (auto &c : cases) {
        for (int i = 0; i < 512; i++)
            atomic_set(&st->icmpmsg_statistics[i], 0);
        // Received types first, then sent ones.
        for (int i = 0; i < c.nonzero; i++)
            atomic_set(&st->icmpmsg_statistics[(i % 2) ? 256 + i : i], i + 1);
        auto ls = lines(show(ip_snmp_show));
        std::vector<std::string> heads;
        for (size_t i = 0; i < ls.size(); i += 2)
            if (ls[i].rfind("IcmpMsg:", 0) == 0)
                heads.push_back(ls[i]);
        ASSERT_EQ(heads.size(), c.pairs) << c.nonzero;
        EXPECT_EQ(words(heads.back()).size() - 1, c.last_entries) << c.nonzero;
    }
    for (int i = 0; i < 512; i++)
        atomic_set(&st->icmpmsg_statistics[i], 0);
    atomic_set(&st->icmpmsg_statistics[8], 3);
    atomic_set(&st->icmpmsg_statistics[256 + 0], 3);
    auto msg = pairs(show(ip_snmp_show), "IcmpMsg");
    ASSERT_EQ(msg.size(), 2u);
    EXPECT_EQ(msg[0], (std::pair<std::string, std::string>{"InType8", "3"}));
    EXPECT_EQ(msg[1], (std::pair<std::string, std::string>{"OutType0", "3"}));
    // The per-kind columns read the message counters.
    auto icmp = pairs(show(ip_snmp_show), "Icmp");
    for (auto &[n, v] : icmp) {
        if (n == "InEchos" || n == "OutEchoReps") {
            EXPECT_EQ(v, "3") << n;
        }
    }
}

TEST_F(ProcIpv4, udplite_lines_carry_udp_names_and_their_own_values)
{
    ipv4_net_state *st = ipv4_net(&init_net);
    atomic_set(&st->udplite_statistics[2], 7); // NoPorts
    const std::string text = show(ip_snmp_show);
    auto udp = pairs(text, "Udp"), lite = pairs(text, "UdpLite");
    ASSERT_EQ(udp.size(), 8u);
    ASSERT_EQ(lite.size(), 8u);
    for (size_t i = 0; i < 8; i++)
        EXPECT_EQ(udp[i].first, lite[i].first);
    EXPECT_EQ(lite[1], (std::pair<std::string, std::string>{"NoPorts", "7"}));
    EXPECT_EQ(udp[1].second, "0");
}

TEST_F(ProcIpv4, tcpext_prints_the_backlog_coalesce_slot_46th)
{
    ipv4_net_state *st = ipv4_net(&init_net);
    atomic_set(&st->net_statistics[78], 5);
    atomic_set(&st->net_statistics[46], 6);
    atomic_set(&st->net_statistics[79], 9);
    atomic_set(&st->net_statistics[NET_MIB_IP_REVERSE_PATH_FILTER], 4);
    // A word counter wraps at 2^32.
    atomic_set(&st->net_statistics[1], -1);
    const std::string text = show(ip_netstat_show);
    EXPECT_EQ(lines(text).size(), 4u);
    auto ext = pairs(text, "TcpExt");
    ASSERT_EQ(ext.size(), 123u);
    EXPECT_EQ(ext[45], (std::pair<std::string, std::string>{"TCPBacklogCoalesce", "5"}));
    EXPECT_EQ(ext[46], (std::pair<std::string, std::string>{"TCPDSACKOldSent", "6"}));
    EXPECT_EQ(ext[78], (std::pair<std::string, std::string>{"TCPOFOQueue", "9"}));
    EXPECT_EQ(ext[0].second, "4294967295");
    for (auto &[n, v] : ext) {
        if (n == "IPReversePathFilter") {
            EXPECT_EQ(v, "4");
        }
    }
    auto ipext = pairs(text, "IpExt");
    ASSERT_EQ(ipext.size(), 18u);
    EXPECT_EQ(ipext[0].first, "InNoRoutes");
    EXPECT_EQ(ipext[17].first, "ReasmOverlaps");
}

TEST_F(ProcIpv4, ip_counters_are_64_bit)
{
    ipv4_net_state *st = ipv4_net(&init_net);
    atomic64_set(&st->ip_statistics[IPSTATS_MIB_INPKTS], 0x100000005ll);
    auto ip = pairs(show(ip_snmp_show), "Ip");
    EXPECT_EQ(ip[2], (std::pair<std::string, std::string>{"InReceives", "4294967301"}));
    atomic64_set(&st->ip_statistics[IPSTATS_MIB_INPKTS], 0);
}

} // namespace
