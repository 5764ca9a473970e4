// SYN-cookie helpers on a TCPv6 listener: a made cookie checks, the rules
// on socket, switches, flags, lengths and versions in their order, and the
// overflow window.
#include "tcp6_test.h"
#include <net/filter_sock.h>
#include <net/tcp_ipv6.h>
#include <net/tcp_settings.h>
#include <net/ip.h>
#include <morvu/jiffies.h>

// Builds IPv6 and TCP headers by hand and passes them to the cookie maker and checker on a full
// listener. The fixture fixes the clock, stamps a recent overflow, turns cookies on and installs
// the two TCPv6 hooks, because a valid cookie is accepted only with all of these in place. Each
// test then takes away or alters one condition. Tear-down removes the hooks, resets the clock and
// runs the queued work before the base fixture goes.
void seam_jiffies_set(u32 value);

namespace {

// Wire layout of the two headers: 40 bytes of IPv6, then 20 of TCP.
struct segment {
    ipv6hdr ih;
    tcphdr th;
};

// A valid SYN to the listener's port that the tests copy and spoil. 0x60 is version 6 in the high
// nibble, and 5 << 4 is a data offset of five words, or 20 bytes.
segment syn()
{
    segment s{};
    s.ih.version_tclass = 0x60;
    s.ih.saddr = a6("2001:db8::2");
    s.ih.daddr = a6("2001:db8::1");
    s.th.source = nport(5000);
    s.th.dest = nport(80);
    s.th.seq = cpu_to_be32(999);
    s.th.doff_res = 5 << 4;
    s.th.flags = TCPHDR_SYN;
    return s;
}

class SyncookieHelpers : public Tcp6Path {
public:
    void SetUp() override
    {
        Tcp6Path::SetUp();
        // Well above zero, so the stamps taken 10 and 121 seconds back do not wrap.
        seam_jiffies_set(100 * 6000);
        lt = full("::", 80, "::", 0, TCP_LISTEN);
        l = &lt->inet.sk;
        l->sk_protocol = IPPROTO_TCP;
        // An overflow ten seconds ago lies inside the window in which returning cookies are
        // considered.
        lt->rx_opt_ts_recent_stamp = (u32)jiffies - 10 * HZ;
        tcp_settings(&init_net)->sysctl_tcp_syncookies = 1;
        // What TCPv6's start-up hands over.
        bpf_tcp6_cookies = {__cookie_v6_check, tcp_v6_syncookie_make};
    }
    void TearDown() override
    {
        bpf_tcp6_cookies = {};
        seam_jiffies_set(0);
        // The first cookie drew the secrets and queued the work that turns
        // their key off: it runs here, not inside another suite.
        (void)seam_workqueue_run();
        Tcp6Path::TearDown();
    }
    long check(const segment &s, u32 iph_len = sizeof(ipv6hdr), u32 th_len = sizeof(tcphdr))
    {
        return bpf_tcp_check_syncookie(l, &s.ih, iph_len, &s.th, th_len);
    }
    tcp_sock *lt = nullptr;
    sock *l = nullptr;
};

TEST_F(SyncookieHelpers, a_made_cookie_checks_and_a_changed_one_does_not)
{
    segment s = syn();
    // The result packs two values: the cookie in the low 32 bits and the MSS above it. A refusal
    // is negative, so the sign is checked before it is split.
    const s64 made = bpf_tcp_gen_syncookie(l, &s.ih, sizeof s.ih, &s.th, sizeof s.th);
    ASSERT_GT(made, 0);
    EXPECT_EQ((u64)made >> 32, 1440u) << "the MSS class in the high half";
    segment ack = s;
    ack.th.flags = TCPHDR_ACK;
    // The SYN uses up one sequence number, so the client's ACK carries 999 + 1 and acknowledges
    // the cookie plus one.
    ack.th.seq = cpu_to_be32(1000);
    ack.th.ack_seq = cpu_to_be32((u32)made + 1);
    EXPECT_EQ(check(ack), 0);
    segment bad = ack;
    // Off by 0x10000, the acknowledged number is no longer the cookie made for this connection.
    // The changed source port below fails because the cookie is bound to the ports as well.
    bad.th.ack_seq = cpu_to_be32((u32)made + 1 + 0x10000);
    EXPECT_EQ(check(bad), -ENOENT);
    segment moved = ack;
    moved.th.source = nport(5001);
    EXPECT_EQ(check(moved), -ENOENT);
    // Outside the window after the last overflow nothing is checked.
    lt->rx_opt_ts_recent_stamp = (u32)jiffies - 121 * HZ;
    EXPECT_EQ(check(ack), -ENOENT);
    // A stamp two seconds in the future is outside the window too.
    lt->rx_opt_ts_recent_stamp = (u32)jiffies + 2 * HZ;
    EXPECT_EQ(check(ack), -ENOENT);
}

TEST_F(SyncookieHelpers, argument_rules_in_order)
{
    segment ack = syn();
    ack.th.flags = TCPHDR_ACK;
    segment synack = ack;
    synack.th.flags = TCPHDR_ACK | TCPHDR_SYN;
    segment v5 = ack;
    v5.ih.version_tclass = 0x50;
    segment v4 = ack;
    v4.ih.version_tclass = 0x45;
    // Each length is one byte short of a limit: 20 for a TCP header, 20 for the smallest network
    // header, 40 for IPv6. The 39-byte row therefore passes the general limit and fails the IPv6
    // one.
    struct {
        const char *name;
        const segment *s;
        u32 iph_len, th_len;
        long err;
    } const checks[] = {
        {"TCP header of 19 bytes", &ack, 40, 19, -EINVAL},
        {"SYN and ACK", &synack, 40, 20, -ENOENT},
        {"network header of 19 bytes", &ack, 19, 20, -EINVAL},
        {"version 5", &v5, 40, 20, -EPROTONOSUPPORT},
        {"IPv6 header of 39 bytes", &ack, 39, 20, -EINVAL},
        {"IPv4 on a dual-stack listener: no IPv4 cookies", &v4, 20, 20, -ENOENT},
    };
    for (const auto &c : checks) {
        EXPECT_EQ(check(*c.s, c.iph_len, c.th_len), c.err) << c.name;
    }
    l->sk_ipv6only = 1;
    EXPECT_EQ(check(v4, 20, 20), -EINVAL) << "IPv4 on an IPv6-only listener";
    l->sk_ipv6only = 0;

    segment s = syn();
    segment fin = s;
    fin.th.flags = TCPHDR_SYN | TCPHDR_FIN;
    // The maker wants the length to equal the header's own data offset: 24 bytes are enough, but
    // the header says 20.
    struct {
        const char *name;
        const segment *s;
        u32 iph_len, th_len;
        s64 err;
    } const gens[] = {
        {"length not the data offset", &s, 40, 24, -EINVAL},
        {"SYN with FIN", &fin, 40, 20, -EINVAL},
        {"network header of 19 bytes", &s, 19, 20, -EINVAL},
        {"IPv6 header of 39 bytes", &s, 39, 20, -EINVAL},
    };
    for (const auto &c : gens) {
        EXPECT_EQ(bpf_tcp_gen_syncookie(l, &c.s->ih, c.iph_len, &c.s->th, c.th_len), c.err) << c.name;
    }

    // Cookies off: the checker refuses the socket, the maker has none.
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 0;
    EXPECT_EQ(check(ack), -EINVAL);
    EXPECT_EQ(bpf_tcp_gen_syncookie(l, &s.ih, 40, &s.th, 20), -ENOENT);
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 1;
    // Only TCP listeners answer.
    l->sk_state = TCP_CLOSE_STATE;
    EXPECT_EQ(check(ack), -EINVAL);
    EXPECT_EQ(bpf_tcp_gen_syncookie(l, &s.ih, 40, &s.th, 20), -EINVAL);
    l->sk_state = TCP_LISTEN;
    l->sk_protocol = IPPROTO_UDP;
    EXPECT_EQ(check(ack), -EINVAL);
    l->sk_protocol = IPPROTO_TCP;
    EXPECT_EQ(bpf_tcp_check_syncookie(nullptr, &ack.ih, 40, &ack.th, 20), -EINVAL);
}

TEST_F(SyncookieHelpers, without_tcp_over_ipv6_no_cookie_is_found)
{
    segment s = syn();
    segment ack = s;
    ack.th.flags = TCPHDR_ACK;
    // Empties the hooks the fixture installed, as on a host where TCP over IPv6 has not started.
    bpf_tcp6_cookies = {};
    EXPECT_EQ(bpf_tcp_gen_syncookie(l, &s.ih, 40, &s.th, 20), -ENOENT);
    EXPECT_EQ(check(ack), -ENOENT);
}

} // namespace
