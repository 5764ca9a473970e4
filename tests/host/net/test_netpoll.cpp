// The netpoll configuration text: every field, empty fields, mixed
// address kinds and stray whitespace.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>
#include "seam/host_names.h"
#include "seam/seam.h"
#include "seam/seam_workqueue.h"
#include "net_start.h"
#include "base/device_fixture_bus.h"
#include <net/netpoll.h>
#include <morvu/rcupdate.h>
#include <morvu/srcu.h>
#include <morvu/timer.h>
#include <morvu/jiffies.h>
#include <net/dev_path.h>
#include <net/proc_net.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <morvu/netdevice.h>
#include <morvu/checksum.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <morvu/errno.h>

// Checks netpoll in two halves: parsing a configuration text into a netpoll, and sending frames
// through a fake driver on the device np0. The fixture registers and opens np0, a test attaches np
// with RTNL held, and send passes text down to np_xmit, which copies the frame into sent. Setting
// busy makes the driver refuse, so frames wait in the device's npinfo queue until
// seam_workqueue_run runs the retry work by hand. These file-level variables are shared between
// tests, so SetUp resets them, and it must install the sleep hook below before anything waits for
// a grace period.
extern long (*seam_net_sleep)(long timeout);

namespace {

// Parses once, in the constructor. The log is cleared just before the call, so the messages a test
// finds in it belong to this parse.
struct parsed {
    netpoll np{};
    int rc;
    explicit parsed(const char *text)
    {
        np.name = "kt";
        char buf[128];
        // The parser gets a writable copy, because text points at a string literal. It must fit in
        // 127 characters plus the terminator; the longest one here has 52.
        strcpy(buf, text);
        seam_log_clear();
        rc = netpoll_parse_options(&np, buf);
    }
};

TEST(Netpoll, full_text_fills_every_field_and_is_reported)
{
    parsed p("6665@10.0.0.1/ktnet0,6666@10.0.0.2/02:11:22:33:44:55");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.np.local_port, 6665);
    EXPECT_EQ(p.np.remote_port, 6666);
    const u8 l[4] = {10, 0, 0, 1}, r[4] = {10, 0, 0, 2}, mac[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(&p.np.local_ip.ip, l, 4), 0);
    EXPECT_EQ(memcmp(&p.np.remote_ip.ip, r, 4), 0);
    EXPECT_STREQ(p.np.dev_name, "ktnet0");
    EXPECT_EQ(memcmp(p.np.remote_mac, mac, 6), 0);
    EXPECT_FALSE(p.np.ipv6);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: local IPv4 address 10.0.0.1"), nullptr);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: interface 'ktnet0'"), nullptr);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: remote ethernet address 02:11:22:33:44:55"), nullptr);
}

TEST(Netpoll, only_the_remote_address_is_required)
{
    // Both ports, the local address, the interface and the MAC are empty here, so the IPv6 mark
    // can come only from the remote address.
    parsed p("@/,@fe80::1/");
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.np.local_port, 0);
    EXPECT_EQ(p.np.remote_port, 0);
    EXPECT_STREQ(p.np.dev_name, "");
    EXPECT_TRUE(p.np.ipv6);
    EXPECT_EQ(p.np.remote_ip.in6[0], 0xfe);
    EXPECT_EQ(p.np.remote_ip.in6[15], 1);
    EXPECT_NE(strstr(seam_log(), "remote IPv6 address fe80::1"), nullptr);
}

TEST(Netpoll, bad_texts_fail_with_the_place_they_stopped)
{
    struct {
        const char *text;
        const char *at;
    } cases[] = {
        {"1@10.0.0.1/eth0,2@fe80::2/", "fe80::2"}, // local IPv4, remote IPv6
        {"1@10.0.0.1/eth0,2@10.0.0.2", "10.0.0.2"}, // no slash after the remote address
        {"x@/,@10.0.0.2/", "x"},
        {"@/,@10.0.0.2/zz:zz", "zz:zz"},
        {"@/,@10.0.0.300/", "10.0.0.300"},
    };
    for (const auto &c : cases) {
        parsed p(c.text);
        EXPECT_EQ(p.rc, -1) << c.text;
        // The quotes are part of the wanted text, so the stopping place must match exactly: for
        // "x@/" the log has to say 'x', without the delimiter that followed it.
        const std::string want = std::string("couldn't parse config at '") + c.at + "'!";
        EXPECT_NE(strstr(seam_log(), want.c_str()), nullptr) << c.text << ": " << seam_log();
    }
    parsed ws("@/, 6666@10.0.0.2/");
    EXPECT_EQ(ws.rc, -1);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: warning: whitespace is not allowed"), nullptr);
}

// A driver that keeps what it is handed, or refuses while busy; its open
// notes whether netpoll could poll it meanwhile.
std::vector<std::vector<u8>> sent;
bool busy;
// Holds the count of the netpoll device lock as the driver's open saw it: 0 means taken, 1 free,
// and -1 that no netpoll was attached.
int polls_while_opening = -1;
net_device *np_dev;

int np_xmit(skbuff *skb, net_device *)
{
    // A refused buffer still belongs to the caller, so it must not be freed here: netpoll queues
    // that same buffer for a later try.
    if (busy)
        return NETDEV_TX_BUSY;
    sent.emplace_back(skb->data, skb->data + skb->len);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

// The open in SetUp runs before any netpoll is attached, so npinfo is null then and -1 is
// recorded.
int np_open(net_device *dev)
{
    auto *ni = static_cast<netpoll_dev_info *>(dev->npinfo);
    polls_while_opening = ni ? (int)ni->dev_lock.count : -1;
    return 0;
}

constexpr netdev_ops np_ops = {.ndo_open = np_open, .ndo_start_xmit = np_xmit};

void np_setup(net_device *dev)
{
    ether_setup(dev);
    dev->dev_ops = &np_ops;
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x10};
    memcpy(dev->dev_addr, mac, 6);
}

// A wait for the sleepable-RCU grace period: the test thread drives it.
long drive_grace_period(long)
{
    seam_workqueue_run();
    return 0;
}

class NetpollDev : public ::testing::Test {
protected:
    netpoll np{};
    void SetUp() override
    {
        dm_start_once();
        net_host_start();
        // The device core is started once per process; later tests find the boot phase over and
        // skip this.
        if (dev_boot_phase) {
            proc_netdir_init();
            ASSERT_EQ(netdev_core_start(), 0);
        }
        srcu_boot_start();
        seam_net_sleep = drive_grace_period;
        sent.clear();
        busy = false;
        np_dev = alloc_netdev_mqs(0, "np0", NET_NAME_USER, np_setup, 1, 1);
        ASSERT_NE(np_dev, nullptr);
        np_dev->nd_net = &init_net;
        rtnl_lock();
        ASSERT_EQ(register_netdevice(np_dev), 0);
        ASSERT_EQ(dev_open(np_dev, nullptr), 0);
        rtnl_unlock();
        np.name = "kt";
        np.local_port = 6665;
        np.remote_port = 6666;
        np.local_ip.ip = cpu_to_be32(0x0a000001);
        np.remote_ip.ip = cpu_to_be32(0x0a000002);
        const u8 peer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(np.remote_mac, peer, 6);
    }
    void TearDown() override
    {
        rtnl_lock();
        // A set np.dev stands for an attached netpoll. It has to be detached before the device
        // under it is unregistered.
        if (np.dev)
            __netpoll_cleanup(&np);
        unregister_netdevice(np_dev);
        free_netdev(np_dev);
        rtnl_unlock();
        seam_workqueue_run();
        // The device's last frees wait for a grace period: end it here, not
        // in whichever case runs next.
        rcu_barrier();
        seam_net_sleep = nullptr;
    }
    // Sends with local interrupts off, as netpoll_send_udp expects of its callers. The length
    // leaves out the terminating zero.
    void send(const char *text)
    {
        unsigned long flags;
        local_irq_save(flags);
        netpoll_send_udp(&np, text, (int)strlen(text));
        local_irq_restore(flags);
    }
};

u16 be16_at(const std::vector<u8> &f, size_t at) { return (u16)(f[at] << 8 | f[at + 1]); }

TEST_F(NetpollDev, a_udp_message_leaves_as_one_whole_ipv4_frame)
{
    rtnl_lock();
    ASSERT_EQ(__netpoll_setup(&np, np_dev), 0);
    rtnl_unlock();
    send("hello");
    send("again");
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<u8> &f = sent[0];
    // 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 5 of text make 47. The UDP header therefore
    // starts at 34 and the text at 42.
    ASSERT_EQ(f.size(), 14u + 20 + 8 + 5);
    // Destination is the configured peer, source is the address np_setup gave the device, and
    // 0x0800 marks IPv4.
    const u8 head[14] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0, 0, 0, 0, 0x10, 0x08, 0x00};
    EXPECT_EQ(memcmp(f.data(), head, 14), 0);
    EXPECT_EQ(f[14], 0x45);
    EXPECT_EQ(be16_at(f, 16), 33); // total length
    EXPECT_EQ(f[22], 64);          // TTL
    EXPECT_EQ(f[23], 17);
    EXPECT_EQ(csum_fold(csum_partial(&f[14], 20, 0)), 0); // the header sums to zero
    EXPECT_EQ(be16_at(sent[1], 18), (u16)(be16_at(f, 18) + 1)); // identification counts up
    EXPECT_EQ(be16_at(f, 34), 6665);
    EXPECT_EQ(be16_at(f, 36), 6666);
    EXPECT_EQ(be16_at(f, 38), 13);
    const u32 sum = csum_partial(&f[34], 13, 0);
    EXPECT_EQ(csum_tcpudp_magic(&f[26], &f[30], 13, 17, sum), 0); // a valid UDP checksum
    EXPECT_EQ(memcmp(&f[42], "hello", 5), 0);
}

TEST_F(NetpollDev, ipv6_frames_carry_the_pseudo_header_checksum)
{
    np.ipv6 = true;
    // SetUp filled in IPv4 addresses. They are cleared so that the bytes not set below are zero,
    // giving fe80::1 and fe80::2.
    memset(&np.local_ip, 0, sizeof np.local_ip);
    memset(&np.remote_ip, 0, sizeof np.remote_ip);
    np.local_ip.in6[0] = np.remote_ip.in6[0] = 0xfe;
    np.local_ip.in6[1] = np.remote_ip.in6[1] = 0x80;
    np.local_ip.in6[15] = 1;
    np.remote_ip.in6[15] = 2;
    rtnl_lock();
    ASSERT_EQ(__netpoll_setup(&np, np_dev), 0);
    rtnl_unlock();
    send("six");
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<u8> &f = sent[0];
    ASSERT_EQ(f.size(), 14u + 40 + 8 + 3);
    EXPECT_EQ(be16_at(f, 12), 0x86dd);
    EXPECT_EQ(f[14], 0x60);
    // Unlike the IPv4 total length, this leaves out the IP header: 8 bytes of UDP and 3 of text.
    EXPECT_EQ(be16_at(f, 18), 11); // payload length
    EXPECT_EQ(f[20], 17);
    EXPECT_EQ(f[21], 32); // hop limit
    const u32 sum = csum_partial(&f[54], 11, 0);
    EXPECT_EQ(csum_ipv6_magic(&f[22], &f[38], 11, 17, sum), 0);
}

TEST_F(NetpollDev, a_busy_driver_gets_the_frame_again_from_the_retry_work)
{
    rtnl_lock();
    ASSERT_EQ(__netpoll_setup(&np, np_dev), 0);
    rtnl_unlock();
    auto *ni = static_cast<netpoll_dev_info *>(np_dev->npinfo);
    busy = true;
    send("late");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
    seam_workqueue_run(); // still busy: back to the queue, again in 100 ms
    EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
    busy = false;
    wheel_timer *t = &ni->tx_work.timer;
    ASSERT_TRUE(timer_pending(t));
    EXPECT_EQ(t->expires, jiffies + HZ / 10);
    // The clock is moved to the expiry by hand. The timer is taken off and its function called
    // directly, which queues the retry work for the next run.
    jiffies_64 = t->expires;
    ASSERT_TRUE(del_timer(t));
    t->function(t);
    seam_workqueue_run();
    EXPECT_EQ(skb_queue_len(&ni->txq), 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(memcmp(&sent[0][42], "late", 4), 0);
    // A frame handed over whole is told apart when it only got queued.
    busy = true;
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    memset(skb_put(skb, 60), 0, 60);
    skb->dev = np_dev;
    EXPECT_EQ(netpoll_send_skb(&np, skb), NET_XMIT_CN);
    EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
    // The driver would accept a frame now, so the second NET_XMIT_CN can come only from the queue
    // not being empty.
    busy = false;
    skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    memset(skb_put(skb, 60), 0, 60);
    skb->dev = np_dev;
    EXPECT_EQ(netpoll_send_skb(&np, skb), NET_XMIT_CN); // behind the first, in order
    EXPECT_EQ(skb_queue_len(&ni->txq), 2u);
}

TEST_F(NetpollDev, clients_share_the_device_info_and_open_keeps_the_poller_away)
{
    // Copied before np is attached, so the second client starts without any device state of its
    // own.
    netpoll second = np;
    rtnl_lock();
    ASSERT_EQ(__netpoll_setup(&np, np_dev), 0);
    ASSERT_EQ(__netpoll_setup(&second, np_dev), 0);
    auto *ni = static_cast<netpoll_dev_info *>(np_dev->npinfo);
    EXPECT_EQ(refcount_read(&ni->refcnt), 2);
    // While the driver opens, the device lock is held.
    dev_close(np_dev);
    ASSERT_EQ(dev_open(np_dev, nullptr), 0);
    // 0 shows that open ran with the lock taken; the count of 1 below shows it was given back.
    EXPECT_EQ(polls_while_opening, 0);
    EXPECT_EQ(ni->dev_lock.count, 1u);
    __netpoll_cleanup(&second);
    EXPECT_EQ(np_dev->npinfo, ni); // the first client still polls
    rtnl_unlock();
    send("still");
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(netpoll_send_skb(nullptr, alloc_skb(64, GFP_KERNEL)), NET_XMIT_DROP);
}

TEST_F(NetpollDev, setup_by_name_refuses_unknown_devices_and_finds_no_address)
{
    strcpy(np.dev_name, "nosuch0");
    seam_log_clear();
    EXPECT_EQ(netpoll_setup(&np), -ENODEV);
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: nosuch0 doesn't exist, aborting"), nullptr);
    strcpy(np.dev_name, "np0");
    np.local_ip.ip = 0;
    EXPECT_EQ(netpoll_setup(&np), -EDESTADDRREQ); // np0 has no IPv4 address
    EXPECT_NE(strstr(seam_log(), "netpoll: kt: no IP address for np0, aborting"), nullptr);
    EXPECT_EQ(np_dev->npinfo, nullptr);
    np_dev->priv_flags |= IFF_DISABLE_NETPOLL;
    np.local_ip.ip = cpu_to_be32(0x0a000001);
    EXPECT_EQ(netpoll_setup(&np), -ENOTSUPP);
    np_dev->priv_flags &= ~IFF_DISABLE_NETPOLL;
    // No setup succeeded here, so the device is forgotten to keep TearDown from detaching np.
    np.dev = nullptr;
}

} // namespace
