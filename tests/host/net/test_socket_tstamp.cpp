// Receive timestamps as control messages: which message types each flag
// combination produces, the 32- and 64-bit layouts, the last-packet time
// kept when nothing asks, wireless status and drop counts; and the
// transmit-timestamp request bits.
#include "skb_test.h"
#include <morvu/errno.h>
#include <morvu/string.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/socket.h>
#include <vector>

namespace {

// Gives each test a sock, a packet and a control buffer in kernel memory. The receive helpers
// append their messages to that buffer and the tests decode the raw bytes, so layouts are checked
// as well as types.
struct SockTstampTest : skb_env {
    proto prot{};
    sock *sk = nullptr;
    skbuff *skb = nullptr;
    alignas(8) u8 ctl[512];
    msg_header msg{};

    void SetUp() override
    {
        skb_env::SetUp();
        prot.obj_size = sizeof(sock);
        sk = sk_alloc(&init_net, 44, GFP_KERNEL, &prot, 1);
        ASSERT_NE(sk, nullptr);
        // No socket is attached; the timestamp helpers need only the sock.
        sock_init_data(nullptr, sk);
        skb = alloc_skb(64, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        memset(skb_put(skb, 20), 0x33, 20);
        memset(ctl, 0, sizeof ctl);
        msg.msg_control = ctl;
        // Marks the buffer as kernel memory, so put_cmsg writes straight into ctl.
        msg.msg_control_is_user = false;
        msg.msg_controllen = sizeof ctl;
    }
    void TearDown() override
    {
        // The packet goes before the sock, and the leak check follows both.
        kfree_skb(skb);
        sk_common_release(sk);
        expect_no_leaks();
    }
    // The (type, data length) of each message written so far.
    std::vector<std::pair<int, int>> messages() const
    {
        std::vector<std::pair<int, int>> out;
        // Writing a message moves msg_control on, so the distance from ctl to it is exactly what
        // has been written since the last rewind.
        const u8 *p = ctl, *end = static_cast<const u8 *>(msg.msg_control);
        // A message opens with three 32-bit words, length, level and type, and the length counts
        // those 12 bytes too.
        while (p + 12 <= end) {
            u32 len, level, type;
            memcpy(&len, p, 4);
            memcpy(&level, p + 4, 4);
            memcpy(&type, p + 8, 4);
            EXPECT_EQ(level, 1u);
            out.emplace_back((int)type, (int)len - 12);
            // The next header starts on a four-byte boundary: a length of 17 moves on by 20.
            p += (len + 3) & ~3u;
        }
        return out;
    }
};

using msgs = std::vector<std::pair<int, int>>;

TEST_F(SockTstampTest, flag_combinations_choose_the_message_types)
{
    struct row {
        const char *what;
        std::vector<int> flags;
        u16 tsflags;
        // Nanoseconds, so 5000000000 is five seconds. In the wanted sizes a time is two 32-bit
        // words (8 bytes) or two 64-bit words (16); the timestamping record holds three times,
        // hence 24 or 48.
        u64 tstamp, hwtstamp;
        msgs want;
    } rows[] = {
        {"nothing asked", {}, 0, 5000000000ull, 0, {}},
        {"timestamps, old layout", {SOCK_RCVTSTAMP}, 0, 5000000000ull, 0, {{29, 8}}},
        {"timestamps, 64-bit layout", {SOCK_RCVTSTAMP, SOCK_TSTAMP_NEW}, 0, 5000000000ull, 0, {{63, 16}}},
        {"nanoseconds, old layout", {SOCK_RCVTSTAMP, SOCK_RCVTSTAMPNS}, 0, 5000000000ull, 0, {{35, 8}}},
        {"nanoseconds, 64-bit layout",
         {SOCK_RCVTSTAMP, SOCK_RCVTSTAMPNS, SOCK_TSTAMP_NEW}, 0, 5000000000ull, 0, {{64, 16}}},
        {"software stamps", {}, 0x10, 5000000000ull, 0, {{37, 24}}},
        {"software stamps, no packet time", {}, 0x10 | 0x8, 0, 0, {}},
        {"raw hardware, 64-bit", {SOCK_TSTAMP_NEW}, 0x40, 0, 7000000000ull, {{65, 48}}},
        {"raw hardware without a hardware time", {}, 0x40, 0, 0, {}},
    };
    for (const row &r : rows) {
        // Flags set for one row would otherwise carry over to the next.
        sk->sk_flags = 0;
        for (int f : r.flags)
            sock_set_flag(sk, f);
        sk->sk_tsflags = r.tsflags;
        skb->tstamp = r.tstamp;
        skb_sinfo(skb)->hwtstamp = r.hwtstamp;
        // Rewinds the buffer. Both fields change with each message, and messages() reads up to the
        // pointer.
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        __sock_recv_ts_and_drops(&msg, sk, skb);
        EXPECT_EQ(messages(), r.want) << r.what;
    }
}

TEST_F(SockTstampTest, layouts_carry_seconds_and_the_fraction)
{
    sock_set_flag(sk, SOCK_RCVTSTAMP);
    skb->tstamp = 3000000000ull + 123456789;
    __sock_recv_timestamp(&msg, sk, skb);
    s32 tv[2];
    memcpy(tv, ctl + 12, 8);
    EXPECT_EQ(tv[0], 3);
    // The old layout has microseconds, so 123456789 ns is cut to 123456.
    EXPECT_EQ(tv[1], 123456);
    msg.msg_control = ctl;
    // SOCK_RCVTSTAMP is still set from above. The nanosecond flag changes the unit and the
    // new-layout flag widens the fields; neither replaces the request itself.
    sock_set_flag(sk, SOCK_RCVTSTAMPNS);
    sock_set_flag(sk, SOCK_TSTAMP_NEW);
    __sock_recv_timestamp(&msg, sk, skb);
    s64 ts[2];
    memcpy(ts, ctl + 12, 16);
    EXPECT_EQ(ts[0], 3);
    EXPECT_EQ(ts[1], 123456789);
}

TEST_F(SockTstampTest, nothing_asked_keeps_the_last_packet_time)
{
    skb->tstamp = 42;
    const u32 seq = sk->sk_stamp_seq;
    __sock_recv_ts_and_drops(&msg, sk, skb);
    EXPECT_EQ(sk->sk_stamp, 42);
    // Two steps make one complete write: the count is odd while the time is being stored and even
    // again afterwards, which lets a reader notice a half-written value.
    EXPECT_EQ(sk->sk_stamp_seq, seq + 2);
    EXPECT_TRUE(messages().empty());
}

TEST_F(SockTstampTest, error_queue_statistics_and_looped_software_stamps)
{
    // A looped-back software stamp on the error queue hides the hardware
    // time; the statistics record follows the timestamping record.
    skb->pkttype = PACKET_OUTGOING;
    skb_err(skb)->opt_stats = 1;
    // Both times are present, so the missing hardware time below is a decision and not a lack of
    // data.
    skb->tstamp = 1000;
    skb_sinfo(skb)->hwtstamp = 2000;
    sk->sk_tsflags = 0x10 | 0x40;
    __sock_recv_timestamp(&msg, sk, skb);
    EXPECT_EQ(messages(), (msgs{{37, 24}, {54, 20}}));
    // Three pairs of seconds and nanoseconds: the software time is in words 0 and 1, the hardware
    // time in words 4 and 5.
    s32 rec[6];
    memcpy(rec, ctl + 12, sizeof rec);
    EXPECT_EQ(rec[1], 1000);
    EXPECT_EQ(rec[4], 0);
    EXPECT_EQ(rec[5], 0);
}

TEST_F(SockTstampTest, wireless_status_and_drop_counts)
{
    sock_set_flag(sk, SOCK_WIFI_STATUS);
    sock_set_flag(sk, SOCK_RXQ_OVFL);
    skb->tx_ack_valid = 1;
    skb->tx_acked = 1;
    *sock_skb_drops(skb) = 9;
    __sock_recv_ts_and_drops(&msg, sk, skb);
    EXPECT_EQ(messages(), (msgs{{41, 4}, {40, 4}}));
    s32 ack;
    u32 drops;
    memcpy(&ack, ctl + 12, 4);
    // The first message takes 12 + 4 = 16 bytes, so the second one's data starts at 28.
    memcpy(&drops, ctl + 16 + 12, 4);
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(drops, 9u);
    msg.msg_control = ctl;
    *sock_skb_drops(skb) = 0;
    // Both socket flags stay set. With no valid ack and a drop count of zero there is still
    // nothing to report.
    skb->tx_ack_valid = 0;
    __sock_recv_ts_and_drops(&msg, sk, skb);
    EXPECT_TRUE(messages().empty());
}

TEST(SockTxTstamp, request_bits_map_to_packet_flags)
{
    struct row {
        u16 tsflags;
        // The packet flags going in. The last row shows that a receive-side bit adds nothing and
        // that a flag already there is kept.
        u8 before, want;
    } rows[] = {
        {0x1, 0, SKBTX_HW_TSTAMP},
        {0x2, 0, SKBTX_SW_TSTAMP},
        {0x100, 0, SKBTX_SCHED_TSTAMP},
        {0x103, 0, SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP},
        {0x10, SKBTX_WIFI_STATUS, SKBTX_WIFI_STATUS},
    };
    for (const row &r : rows) {
        u8 f = r.before;
        // Bits are added independently: 0x103 is 0x1, 0x2 and 0x100 together and sets all three
        // flags.
        __sock_tx_timestamp(r.tsflags, &f);
        EXPECT_EQ(f, r.want) << r.tsflags;
    }
}

} // namespace
