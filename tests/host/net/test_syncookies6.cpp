// IPv6 SYN cookies: the MSS classes, the two-minute window, the binding
// to addresses and ports, and the listener-side check with its switches,
// counters and the rebuilt request.
#include "tcp6_test.h"
#include <net/tcp_ipv6.h>
#include <morvu/jiffies.h>

// Tests cookies at two levels: `Cookie6` calls the maker and the checker directly on hand-built
// headers, while `Cookie6Check` passes an ACK segment and a listening socket to `cookie_v6_check`.
// A test makes a cookie from a SYN's addresses, ports, sequence and MSS, then feeds the same
// headers back as the final ACK, changed or not. The checker answers with the MSS class, or 0 for
// a cookie it refuses. Time comes from the faked jiffies counter, which has to be set before a
// cookie or an overflow stamp is made from it; each fixture puts it back to 0 afterwards.
void seam_jiffies_set(u32 value);

namespace {

struct hdrs {
    ipv6hdr ih;
    tcphdr th;
};

hdrs syn_of(const char *src, unsigned sport, const char *dst, unsigned dport, u32 seq)
{
    hdrs h{};
    h.ih.saddr = a6(src);
    h.ih.daddr = a6(dst);
    h.th.source = nport(sport);
    h.th.dest = nport(dport);
    h.th.seq = cpu_to_be32(seq);
    return h;
}

// The final ACK of the cookie's handshake: sequence isn + 1.
int check_ack(hdrs h, u32 cookie)
{
    // `h` is a copy, so the caller's headers keep the SYN's sequence and can be checked again
    // under another clock.
    h.th.seq = cpu_to_be32(be32_to_cpu(h.th.seq) + 1);
    return __cookie_v6_check(&h.ih, &h.th, cookie);
}

class Cookie6 : public ::testing::Test {
public:
    static void SetUpTestSuite() { tcp6_host_start(); }
    // HZ is 100, so 6000 ticks are one minute and the clock starts exactly on a minute boundary.
    void SetUp() override { seam_jiffies_set(100 * 6000); }
    void TearDown() override { seam_jiffies_set(0); }
};

TEST_F(Cookie6, mss_goes_to_the_largest_class_not_above_it)
{
    const hdrs h = syn_of("2001:db8::2", 5000, "2001:db8::1", 80, 77);
    struct {
        u16 in, out;
    } rows[] = {{1460, 1440}, {9000, 8940}, {536, 1220}, {1420, 1420}, {1439, 1420}, {8940, 8940}, {100, 1220}};
    for (auto &r : rows) {
        // The maker writes the chosen class back through the pointer, so each row needs a fresh
        // variable. An offer of 1439 falls to 1420 because 1440 is above it; 100 is below the
        // smallest class and is given that one, 1220.
        u16 mss = r.in;
        const u32 cookie = __cookie_v6_init_sequence(&h.ih, &h.th, &mss);
        EXPECT_EQ(mss, r.out) << r.in;
        EXPECT_EQ(check_ack(h, cookie), r.out) << r.in;
    }
}

TEST_F(Cookie6, valid_for_its_minute_and_the_next_only)
{
    const hdrs h = syn_of("2001:db8::2", 5000, "2001:db8::1", 80, 0xfffffff0);
    // Made late in a minute: 59 s later is the next minute, still good.
    seam_jiffies_set(100 * 6000 + 5900);
    // The cookie is made 59 s into minute 100. At 5900 + 5900 = 11800 ticks the clock is in minute
    // 101; at 5900 + 12000 = 17900 it is in minute 102, two counts on and too old.
    u16 mss = 1460;
    const u32 cookie = __cookie_v6_init_sequence(&h.ih, &h.th, &mss);
    seam_jiffies_set(100 * 6000 + 5900 + 59 * HZ);
    EXPECT_EQ(check_ack(h, cookie), 1440);
    seam_jiffies_set(100 * 6000 + 5900 + 120 * HZ);
    EXPECT_EQ(check_ack(h, cookie), 0);
}

TEST_F(Cookie6, any_changed_address_or_port_fails)
{
    const hdrs h = syn_of("2001:db8::2", 5000, "2001:db8::1", 80, 12345);
    u16 mss = 1460;
    const u32 cookie = __cookie_v6_init_sequence(&h.ih, &h.th, &mss);
    // One change per copy, so a field left out of the cookie's hash fails in its own row. The
    // untouched headers checked last show that the cookie itself was good.
    hdrs rows[] = {h, h, h, h};
    rows[0].ih.saddr = a6("2001:db8::3");
    rows[1].ih.daddr = a6("2001:db8::4");
    rows[2].th.source = nport(5001);
    rows[3].th.dest = nport(81);
    for (auto &r : rows)
        EXPECT_EQ(check_ack(r, cookie), 0);
    EXPECT_EQ(check_ack(h, cookie), 1440);
}

class Cookie6Check : public Tcp6Path {
public:
    void SetUp() override
    {
        Tcp6Path::SetUp();
        // The clock must be set before the overflow stamp below, which is computed from it.
        seam_jiffies_set(100 * 6000);
        lt = full("::", 80, "::", 0, TCP_LISTEN);
        l = &lt->inet.sk;
        lt->rx_opt_ts_recent_stamp = (u32)jiffies - 10 * HZ; // overflowed 10 s ago
        tcp_settings(&init_net)->sysctl_tcp_syncookies = 1;
    }
    void TearDown() override
    {
        seam_jiffies_set(0);
        Tcp6Path::TearDown();
    }
    // The ACK that completes a cookie handshake of a SYN with sequence 999.
    skbuff *cookie_ack(bool good = true)
    {
        const hdrs h = syn_of("2001:db8::2", 5000, "2001:db8::1", 80, 999);
        u16 mss = 1460;
        // The bad cookie differs from the good one by this addition alone, so nothing but the
        // cookie check can refuse the segment.
        const u32 cookie = __cookie_v6_init_sequence(&h.ih, &h.th, &mss) + (good ? 0 : 0x10000);
        seg_spec s;
        s.flags = TCPHDR_ACK;
        s.seq = 1000;
        // The cookie stands as our initial sequence number, so the peer acknowledges cookie + 1,
        // just as its own 999 has moved on to 1000.
        s.ack = cookie + 1;
        return seg(s);
    }
    tcp_sock *lt = nullptr;
    sock *l = nullptr;
};

TEST_F(Cookie6Check, switches_and_the_overflow_window_leave_the_listener_unchecked)
{
    const u32 failed = net_stat(NET_MIB_SYNCOOKIES_FAILED), recv = net_stat(NET_MIB_SYNCOOKIES_RECV);
    // One segment serves three calls: when the listener comes back unchanged, the segment still
    // belongs to the caller, who frees it.
    skbuff *skb = cookie_ack();
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 0;
    EXPECT_EQ(cookie_v6_check(l, skb), l);
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 1;
    lt->rx_opt_ts_recent_stamp = (u32)jiffies - 121 * HZ;
    EXPECT_EQ(cookie_v6_check(l, skb), l) << "no overflow in the last 120 s";
    lt->rx_opt_ts_recent_stamp = (u32)jiffies + 2 * HZ;
    EXPECT_EQ(cookie_v6_check(l, skb), l) << "more than a second ahead";
    EXPECT_EQ(net_stat(NET_MIB_SYNCOOKIES_FAILED), failed);
    EXPECT_EQ(net_stat(NET_MIB_SYNCOOKIES_RECV), recv);
    kfree_skb(skb);

    // Exactly 120 s is still inside the window, so this cookie is examined. A refusal returns the
    // listener too; the failure counter is what tells it from an unchecked segment.
    lt->rx_opt_ts_recent_stamp = (u32)jiffies - 120 * HZ;
    skb = cookie_ack(false);
    EXPECT_EQ(cookie_v6_check(l, skb), l);
    EXPECT_EQ(net_stat(NET_MIB_SYNCOOKIES_FAILED), failed + 1);
    kfree_skb(skb);
}

TEST_F(Cookie6Check, a_good_cookie_rebuilds_the_request_and_asks_for_the_child)
{
    const u32 recv = net_stat(NET_MIB_SYNCOOKIES_RECV);
    tcp_sock *child = full("2001:db8::1", 80, "2001:db8::2", 5000, TCP_SYN_RECV);
    // The fake core hands out this socket instead of building a child, and records the request it
    // was given for the checks below.
    tcp_fake().cookie_sock_result = &child->inet.sk;
    skbuff *skb = cookie_ack();
    EXPECT_EQ(cookie_v6_check(l, skb), &child->inet.sk);
    EXPECT_EQ(net_stat(NET_MIB_SYNCOOKIES_RECV), recv + 1);
    tcp_request_sock *rq = tcp_fake().cookie_req;
    ASSERT_NE(rq, nullptr);
    EXPECT_EQ(rq->mss, 1440u);
    EXPECT_EQ(rq->ir_rmt_port, nport(5000));
    EXPECT_EQ(rq->ir_num, 80);
    // The ACK carries 1000 and cookie + 1, while the request must hold the initial numbers, each
    // one lower: 999 and the cookie.
    EXPECT_EQ(rq->rcv_isn, 999u);
    EXPECT_EQ(rq->snt_isn, be32_to_cpu(tcp_hdr(skb)->ack_seq) - 1);
    EXPECT_NE(rq->txhash, 0u);
    const in6_addr peer = a6("2001:db8::2");
    EXPECT_EQ(memcmp(rq->req_common.sk_v6_daddr, peer.s6_addr, 16), 0);
    EXPECT_EQ(tcp_fake().cookie_sock_calls, 1);
    kfree_skb(skb);

    // No route: the request is freed and the segment dropped.
    ipv6_fake_output_route = nullptr;
    skb = cookie_ack();
    EXPECT_EQ(cookie_v6_check(l, skb), nullptr);
    EXPECT_EQ(refcount_read(&tcp_fake().cookie_req->req_common.sk_refcnt), 0u);
    kfree_skb(skb);
}

TEST_F(Cookie6Check, program_made_cookie_refreshes_an_old_overflow_stamp_only)
{
    hdrs h = syn_of("2001:db8::2", 5000, "2001:db8::1", 80, 4000);
    u32 cookie = 0;
    lt->rx_opt_ts_recent_stamp = (u32)jiffies - 50; // half a second: kept
    EXPECT_EQ(tcp_v6_syncookie_make(l, &h.ih, &h.th, &cookie), 1440) << "the fake core offers 1460";
    EXPECT_EQ(lt->rx_opt_ts_recent_stamp, (u32)jiffies - 50);
    EXPECT_EQ(check_ack(h, cookie), 1440);
    // 101 ticks is just over one second, enough for the stamp to be renewed to the present.
    lt->rx_opt_ts_recent_stamp = (u32)jiffies - 101;
    EXPECT_EQ(tcp_v6_syncookie_make(l, &h.ih, &h.th, &cookie), 1440);
    EXPECT_EQ(lt->rx_opt_ts_recent_stamp, (u32)jiffies);
}

} // namespace
