// Netfilter logging: the registry by family and type, the name space's
// bindings and their sysctl text, the packet call, and the line buffers
// with their cut and their emergency spare.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "net_start.h"
#include <net/nf_log.h>
#include <morvu/errno.h>
#include <morvu/hardirq.h>
#include <morvu/sysctl.h>

namespace {

struct logged {
    const nf_logger *by;
    u8 pf;
    std::string prefix;
};
std::vector<logged> lines;

void log_a(net_namespace *, u8 pf, unsigned int, const skbuff *, const net_device *, const net_device *,
           const nf_log_request *, const char *prefix);
void log_b(net_namespace *, u8 pf, unsigned int, const skbuff *, const net_device *, const net_device *,
           const nf_log_request *, const char *prefix);
const nf_logger log_logger = {"LOG", NF_LOG_TYPE_LOG, log_a, nullptr};
const nf_logger other_logger = {"other", NF_LOG_TYPE_LOG, log_a, nullptr};
const nf_logger ulog_logger = {"nfnetlink_log", NF_LOG_TYPE_ULOG, log_b, nullptr};
void log_a(net_namespace *, u8 pf, unsigned int, const skbuff *, const net_device *, const net_device *,
           const nf_log_request *, const char *prefix)
{
    lines.push_back({&log_logger, pf, prefix});
}
void log_b(net_namespace *, u8 pf, unsigned int, const skbuff *, const net_device *, const net_device *,
           const nf_log_request *, const char *prefix)
{
    lines.push_back({&ulog_logger, pf, prefix});
}

int family_two = 2;

// The family-2 sysctl entry of the initial name space.
sysctl_entry entry_two()
{
    return {"2", &init_net, 64, 0644, nullptr, nf_log_sysctl_handler, nullptr, &family_two, nullptr};
}

int sysctl_write(const char *text)
{
    sysctl_entry e = entry_two();
    char buf[80];
    strcpy(buf, text);
    size_t len = strlen(text);
    loff_t pos = 0;
    return nf_log_sysctl_handler(&e, 1, buf, &len, &pos);
}

std::string sysctl_read()
{
    sysctl_entry e = entry_two();
    char buf[80] = {};
    size_t len = sizeof(buf) - 1;
    loff_t pos = 0;
    EXPECT_EQ(nf_log_sysctl_handler(&e, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

struct NfLog : ::testing::Test {
    static void SetUpTestSuite() { net_host_start(); }
    void SetUp() override
    {
        lines.clear();
        ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &log_logger), 0);
        ASSERT_EQ(nf_log_register(NFPROTO_IPV6, &log_logger), 0);
    }
    void TearDown() override
    {
        nf_log_unset(&init_net, &log_logger);
        nf_log_unset(&init_net, &other_logger);
        nf_log_unset(&init_net, &ulog_logger);
        nf_log_unregister(&log_logger);
        nf_log_unregister(&other_logger);
        nf_log_unregister(&ulog_logger);
        for (const nf_logger *l : init_net.nf.nf_loggers)
            EXPECT_EQ(l, nullptr);
    }
};

TEST_F(NfLog, RegistrySlotsAreOnePerFamilyAndTypeAndFamilyZeroTakesAll)
{
    EXPECT_EQ(nf_log_register(NFPROTO_IPV4, &other_logger), -EEXIST);
    EXPECT_EQ(nf_log_register(NFPROTO_NUMPROTO, &other_logger), -EINVAL);
    // IPv6 has a type-0 logger already: all or nothing.
    EXPECT_EQ(nf_log_register(NFPROTO_UNSPEC, &other_logger), -EEXIST);
    EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_ARP, &other_logger), -ENOENT);
    // Another type fills every family.
    ASSERT_EQ(nf_log_register(NFPROTO_UNSPEC, &ulog_logger), 0);
    EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_ARP, &ulog_logger), 0);
    EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_ARP], &ulog_logger);
    EXPECT_EQ(nf_log_bind_pf(&init_net, 13, &ulog_logger), -EINVAL);
    nf_log_unbind_pf(&init_net, NFPROTO_ARP);
    EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_ARP], nullptr);

    // Unregistering empties every slot that held it.
    nf_log_unregister(&ulog_logger);
    EXPECT_EQ(nf_log_bind_pf(&init_net, NFPROTO_BRIDGE, &ulog_logger), -ENOENT);
}

TEST_F(NfLog, SetKeepsAnExistingBindingAndPacketsGoToTheChosenLogger)
{
    EXPECT_EQ(nf_log_set(&init_net, NFPROTO_UNSPEC, &log_logger), -EOPNOTSUPP);
    EXPECT_EQ(nf_log_set(&init_net, 13, &log_logger), -EOPNOTSUPP);
    ASSERT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &log_logger), 0);
    EXPECT_EQ(nf_log_set(&init_net, NFPROTO_IPV4, &other_logger), 0);
    EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_IPV4], &log_logger);

    nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "pre %d:", 7);
    // No binding for IPv6, no type-1 logger for IPv4: nothing happens.
    nf_log_packet(&init_net, NFPROTO_IPV6, 1, nullptr, nullptr, nullptr, nullptr, "none");
    nf_log_request req = {};
    req.type = NF_LOG_TYPE_ULOG;
    nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, &req, "none");
    ASSERT_EQ(nf_log_register(NFPROTO_IPV4, &ulog_logger), 0);
    nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, &req, "to %s", "ulog");
    nf_log_trace(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, &req, "trace");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].by, &log_logger);
    EXPECT_EQ(lines[0].prefix, "pre 7:");
    EXPECT_EQ(lines[1].by, &ulog_logger);
    EXPECT_EQ(lines[1].prefix, "to ulog");
    // Tracing always goes to the binding.
    EXPECT_EQ(lines[2].by, &log_logger);

    // A prefix is cut to 127 characters.
    lines.clear();
    nf_log_packet(&init_net, NFPROTO_IPV4, 1, nullptr, nullptr, nullptr, nullptr, "%s", std::string(300, 'p').c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prefix.size(), NF_LOG_PREFIXLEN - 1);
}

TEST_F(NfLog, TheSysctlBindsByCaseInsensitivePrefixAndNoneUnbinds)
{
    EXPECT_EQ(sysctl_read(), "NONE\n");
    EXPECT_EQ(sysctl_write("logging"), 0);
    EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_IPV4], &log_logger);
    EXPECT_EQ(sysctl_read(), "LOG\n");
    EXPECT_EQ(sysctl_write("NONE\n"), 0);
    EXPECT_EQ(sysctl_read(), "NONE\n");
    EXPECT_EQ(sysctl_write("lo"), -ENOENT);
    EXPECT_EQ(sysctl_write("nosuch"), -ENOENT);
    EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_IPV4], nullptr);
    EXPECT_EQ(sysctl_write("log"), 0);
    EXPECT_EQ(init_net.nf.nf_loggers[NFPROTO_IPV4], &log_logger);
}

TEST(NfLogBuffer, ALineIsCutAt1019CharactersWithOneWarningEver)
{
    seam_log_clear();
    const std::string chunk(100, 'x');
    for (int round = 0; round < 2; round++) {
        nf_log_buffer *m = nf_log_buf_open();
        ASSERT_NE(m, nullptr);
        for (int i = 0; i < 10; i++)
            ASSERT_EQ(nf_log_buf_add(m, "%s", chunk.c_str()), 0);
        EXPECT_EQ(m->count, 1000u);
        EXPECT_EQ(nf_log_buf_add(m, "%s", chunk.c_str()), -1);
        EXPECT_EQ(m->count, NF_LOG_BUF_SIZE);
        EXPECT_EQ(nf_log_buf_add(m, "y"), -1);
        EXPECT_EQ(strlen(m->buf), NF_LOG_BUF_SIZE - 1);
        nf_log_buf_close(m);
    }
    const std::string log = seam_log();
    const size_t at = log.find("netfilter please increase S_SIZE");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.find("netfilter please increase S_SIZE", at + 1), std::string::npos);
    EXPECT_EQ(NF_LOG_BUF_SIZE, 1019u);
}

TEST(NfLogBuffer, WithoutMemoryTheSpareIsLentAndComesBack)
{
    seam_fail_allocations_after(0);
    nf_log_buffer *first = nf_log_buf_open();
    EXPECT_TRUE(in_softirq());
    EXPECT_EQ(nf_log_buf_add(first, "spare %d", 1), 0);
    nf_log_buf_close(first);
    EXPECT_FALSE(in_softirq());
    nf_log_buffer *second = nf_log_buf_open();
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->count, 0u);
    nf_log_buf_close(second);
    seam_fail_allocations_after(-1);
    EXPECT_NE(std::string(seam_log()).find("spare 1\n"), std::string::npos);
}

} // namespace
