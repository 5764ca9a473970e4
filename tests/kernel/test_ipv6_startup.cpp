// The IPv6 start-up failing at the routes step (boot option
// "ipv6_fail_step=14" of the test image): every step before it is undone
// and the fallback operations stay in place. Opt-in: only a boot that asks
// for the failure runs the case.
#include <morvu/ktest.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/string.h>
#include <net/ipv6.h>
#include <net/ipv6_stubs.h>
#include <net/netns_ipv6.h>
#include <net/net_namespace.h>
#include <net/socket.h>
#include <net/netlink.h>
#include "ktest_assert.h"

extern int ipv6_startup_fail_step;

namespace {

int fail_step_setup(char *value)
{
    int step = 0;
    for (const char *p = value; *p >= '0' && *p <= '9'; p++)
        step = step * 10 + (*p - '0');
    ipv6_startup_fail_step = step;
    return 1;
}
boot_option("ipv6_fail_step=", fail_step_setup);

} // namespace

KTEST_MANUAL(ipv6_failed_start, earlier_steps_are_undone_and_the_fallback_stays)
{
    KT_ASSERT_EQ(ipv6_startup_fail_step, 14);
    // Nothing was published: the fallback answers, with its message.
    KT_EXPECT(ipv6_stub == &ipv6_stub_fallback);
    netlink_ack_info ack{};
    KT_EXPECT_EQ(ipv6_stub->fib6_nexthop_init(&init_net, nullptr, nullptr, GFP_KERNEL, &ack), -EAFNOSUPPORT);
    KT_EXPECT(ack.msg && !strcmp(ack.msg, "IPv6 support not enabled in kernel"));
    // Steps 6 to 13 are undone: no family, no namespace state, no ICMPv6
    // handler.
    socket *so = nullptr;
    KT_EXPECT_EQ(sock_create_kern(&init_net, 10, 2, 0, &so), -EAFNOSUPPORT);
    KT_EXPECT(ipv6_net_if_ready(&init_net) == nullptr);
    KT_EXPECT(inet6_protos[NEXTHDR_ICMP] == nullptr);
    // Steps after the failed one never ran.
    KT_EXPECT(inet6_protos[NEXTHDR_FRAGMENT] == nullptr);
    KT_EXPECT(inet6_protos[NEXTHDR_DEST] == nullptr);
    KT_EXPECT(inet6_protos[NEXTHDR_UDP] == nullptr);
}
