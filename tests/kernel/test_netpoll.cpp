// Netpoll on the machine: a client attached by name to the near end of a
// ktnet pair sends UDP frames with interrupts masked, and a tap on the far
// end reads them back off the wire.
#include <morvu/ktest.h>
#include <net/netpoll.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/rtnetlink.h>
#include <net/br_private.h>
#include <net/if_vlan.h>
#include <net/net_namespace.h>
#include <morvu/checksum.h>
#include <morvu/errno.h>
#include <morvu/irqflags.h>
#include <morvu/printk.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/byteorder.h>
#include <morvu/timer.h>
#include <morvu/workqueue.h>
#include "ktest_assert.h"
#include "ktest_netdev.h"
#include "ktest_ipv6.h"
#include "ktest_threads.h"

namespace {

constexpr u16 REMOTE_PORT = 6666;

// The last UDP frame to the remote port seen on the far end, whole.
u8 frame[256];
unsigned int frame_len;
int frames_seen;

int far_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    const u8 *mac = skb_mac_header(skb);
    const unsigned int len = skb->len + (unsigned int)(skb->data - mac);
    const unsigned int nh = (unsigned int)(skb->data - mac);
    const unsigned int ihl = nh + (skb->protocol == cpu_to_be16(ETH_P_IP) ? 20 : 40);
    if (len >= ihl + 8 && len <= sizeof(frame) && get_unaligned_be16(mac + ihl + 2) == REMOTE_PORT) {
        memcpy(frame, mac, len);
        frame_len = len;
        __atomic_add_fetch(&frames_seen, 1, __ATOMIC_RELEASE);
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

// Every IPv4 frame, with the tag the receive path took off it.
int tagged_seen;
u32 last_tag; // tag control word | 0x10000, 0 untagged

int far_all_rx(skbuff *skb, net_device *, ptype_handler *, net_device *)
{
    if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
        last_tag = skb->vlan_tag_present ? 0x10000u | skb->vlan_tci : 0;
        tagged_seen++;
    }
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

constinit ptype_handler tap4{}, tap6{}, tap_all{};

struct rig {
    ktest::ipv6_quiet quiet; // first: before the pair exists
    net_device *near = nullptr, *far = nullptr;
    bool ok = false;
    rig()
    {
        if (!ktnet_pair(&near, &far))
            return;
        rtnl_lock();
        const int e = dev_open(far, nullptr);
        rtnl_unlock();
        tap4 = {};
        tap4.type = cpu_to_be16(ETH_P_IP);
        tap4.dev = far;
        tap4.func = far_rx;
        tap6 = tap4;
        tap6.type = cpu_to_be16(ETH_P_IPV6);
        dev_add_pack(&tap4);
        dev_add_pack(&tap6);
        frames_seen = 0;
        ok = !e;
    }
    ~rig()
    {
        if (!near)
            return;
        dev_remove_pack(&tap4);
        dev_remove_pack(&tap6);
        ktnet_unregister(near);
        ktnet_unregister(far);
    }
    // A client text naming the near end; the remote MAC is the far end's.
    void text(char *out, size_t n, const char *local, const char *remote)
    {
        const u8 *m = far->dev_addr;
        snprintf(out, n, "6665@%s/%s,%u@%s/%02x:%02x:%02x:%02x:%02x:%02x", local, near->name, REMOTE_PORT, remote,
                 m[0], m[1], m[2], m[3], m[4], m[5]);
    }
};

void send(netpoll *np, const void *msg, int len)
{
    unsigned long flags;
    local_irq_save(flags);
    netpoll_send_udp(np, static_cast<const char *>(msg), len);
    local_irq_restore(flags);
}

bool wait_frames(int n)
{
    for (int i = 0; i < 50; i++) {
        if (__atomic_load_n(&frames_seen, __ATOMIC_ACQUIRE) >= n)
            return true;
        msleep(10);
    }
    return frames_seen >= n;
}

bool open_near(rig &r)
{
    rtnl_lock();
    const int e = dev_open(r.near, nullptr);
    rtnl_unlock();
    return !e;
}

// With the lower queue stopped, a frame sent through an upper device
// waits in the lower device's retry queue, which only the netpoll path
// reaches, and in no other; it leaves once the queue runs again.
bool held_below_then_sent(netpoll *np, net_device *upper, net_device *lower)
{
    netdev_queue *txq = netdev_get_tx_queue(lower, 0);
    auto *below = static_cast<netpoll_dev_info *>(lower->npinfo);
    auto *above = static_cast<netpoll_dev_info *>(upper->npinfo);
    const int seen = frames_seen;
    netif_tx_stop_queue(txq);
    send(np, "held", 4);
    const bool held = skb_queue_len(&below->txq) == 1 && skb_queue_len(&above->txq) == 0;
    netif_tx_wake_queue(txq);
    return held && wait_frames(seen + 1) && !memcmp(frame + 42, "held", 4);
}

constinit delayed_work_item carrier_work{};
net_device *carrier_dev;
void carrier_on(work_item *) { netif_carrier_on(carrier_dev); }

} // namespace

// The near end starts down without carrier; set-up opens it and waits for
// the carrier that comes 300 ms later, then frames leave with the
// configured addresses and ports.
KTEST(netpoll, setup_by_name_opens_the_device_and_frames_reach_the_peer)
{
    rig r;
    KT_ASSERT(r.ok);
    netif_carrier_off(r.near);
    carrier_dev = r.near;
    INIT_DELAYED_WORK(&carrier_work, carrier_on);
    queue_delayed_work(system_wq, &carrier_work, msecs_to_jiffies(300));

    netpoll np{};
    np.name = "kt";
    char text[96];
    r.text(text, sizeof text, "10.9.0.1", "10.9.0.2");
    KT_ASSERT_EQ(netpoll_parse_options(&np, text), 0);
    KT_EXPECT(!strcmp(np.dev_name, r.near->name));
    KT_EXPECT_EQ(np.local_port, 6665);
    KT_EXPECT_EQ(np.remote_port, REMOTE_PORT);
    KT_EXPECT_EQ(np.local_ip.ip, cpu_to_be32(0x0a090001));
    KT_EXPECT_EQ(np.remote_ip.ip, cpu_to_be32(0x0a090002));
    KT_EXPECT(!np.ipv6);
    KT_EXPECT(!memcmp(np.remote_mac, r.far->dev_addr, ETH_ALEN));

    const unsigned long t0 = jiffies;
    KT_ASSERT_EQ(netpoll_setup(&np), 0);
    const unsigned long waited = jiffies - t0;
    KT_EXPECT(netif_running(r.near));
    KT_EXPECT(netif_carrier_ok(r.near));
    // Past the carrier, and without the 4 s distrust of an early carrier.
    KT_EXPECT(waited >= 30 && waited < 200);
    KT_EXPECT_EQ(np.dev, r.near);

    // A zero payload first; then the payload that makes the sum come out
    // 0, which goes out as all ones.
    u8 payload[2] = {0, 0};
    send(&np, payload, 2);
    KT_ASSERT(wait_frames(1));
    KT_ASSERT_EQ(frame_len, 14u + 20 + 8 + 2);
    KT_EXPECT(!memcmp(frame, r.far->dev_addr, ETH_ALEN));
    KT_EXPECT(!memcmp(frame + 6, r.near->dev_addr, ETH_ALEN));
    KT_EXPECT_EQ(get_unaligned_be16(frame + 12), ETH_P_IP);
    KT_EXPECT_EQ(frame[14], 0x45);
    KT_EXPECT_EQ(frame[23], IPPROTO_UDP);
    KT_EXPECT_EQ(csum_fold(csum_partial(frame + 14, 20, 0)), 0);
    KT_EXPECT(!memcmp(frame + 26, &np.local_ip.ip, 4));
    KT_EXPECT(!memcmp(frame + 30, &np.remote_ip.ip, 4));
    KT_EXPECT_EQ(get_unaligned_be16(frame + 34), 6665);
    KT_EXPECT_EQ(get_unaligned_be16(frame + 36), REMOTE_PORT);
    KT_EXPECT_EQ(get_unaligned_be16(frame + 38), 10);
    const u16 first = get_unaligned_be16(frame + 40);
    KT_EXPECT(first != 0 && first != 0xffff);
    KT_EXPECT_EQ(csum_tcpudp_magic(frame + 26, frame + 30, 10, IPPROTO_UDP, csum_partial(frame + 34, 10, 0)), 0);

    put_unaligned_be16(first, payload);
    send(&np, payload, 2);
    KT_ASSERT(wait_frames(2));
    KT_EXPECT_EQ(get_unaligned_be16(frame + 40), 0xffff);
    KT_EXPECT_EQ(get_unaligned_be16(frame + 42), first);

    // An IPv6 client on the same device.
    netpoll np6{};
    np6.name = "kt6";
    r.text(text, sizeof text, "fd00::1", "fd00::2");
    KT_ASSERT_EQ(netpoll_parse_options(&np6, text), 0);
    KT_EXPECT(np6.ipv6);
    KT_ASSERT_EQ(netpoll_setup(&np6), 0);
    send(&np6, "six", 3);
    KT_ASSERT(wait_frames(3));
    KT_ASSERT_EQ(frame_len, 14u + 40 + 8 + 3);
    KT_EXPECT_EQ(get_unaligned_be16(frame + 12), ETH_P_IPV6);
    KT_EXPECT_EQ(frame[20], IPPROTO_UDP);
    KT_EXPECT_EQ(frame[21], 32);
    KT_EXPECT(!memcmp(frame + 22, np6.local_ip.in6, 16));
    KT_EXPECT_EQ(csum_ipv6_magic(frame + 22, frame + 38, 11, IPPROTO_UDP, csum_partial(frame + 54, 11, 0)), 0);
    KT_EXPECT(!memcmp(frame + 62, "six", 3));
    netpoll_cleanup(&np6);
    netpoll_cleanup(&np);
    KT_EXPECT(r.near->npinfo == nullptr);
}

// Refusals, each leaving the device without netpoll state.
KTEST(netpoll, setup_refuses_bad_texts_masters_slaves_and_unpollable_devices)
{
    rig r;
    KT_ASSERT(r.ok);
    char text[96];
    netpoll np{};
    np.name = "kt";
    r.text(text, sizeof text, "10.9.0.1", "fd00::2");
    KT_EXPECT_EQ(netpoll_parse_options(&np, text), -1); // IPv4 local, IPv6 remote
    np = {};
    np.name = "kt";
    char spaced[] = "@/, 6666@10.9.0.2/";
    KT_EXPECT_EQ(netpoll_parse_options(&np, spaced), -1);

    np = {};
    np.name = "kt";
    r.text(text, sizeof text, "10.9.0.1", "10.9.0.2");
    KT_ASSERT_EQ(netpoll_parse_options(&np, text), 0);
    // Up already, so no refusal waits for a carrier.
    KT_ASSERT(open_near(r));
    // The far end as the near end's master: a slave cannot be polled alone.
    rtnl_lock();
    const int linked = netdev_master_upper_dev_link(r.near, r.far, nullptr, nullptr, nullptr);
    rtnl_unlock();
    KT_ASSERT_EQ(linked, 0);
    KT_EXPECT_EQ(netpoll_setup(&np), -EBUSY);
    rtnl_lock();
    netdev_upper_dev_unlink(r.near, r.far);
    rtnl_unlock();
    KT_EXPECT(r.near->npinfo == nullptr);

    r.near->priv_flags |= IFF_DISABLE_NETPOLL;
    KT_EXPECT_EQ(netpoll_setup(&np), -ENOTSUPP);
    r.near->priv_flags &= ~IFF_DISABLE_NETPOLL;
    KT_EXPECT(r.near->npinfo == nullptr);
    np.dev = nullptr;

    (void)strscpy(np.dev_name, "nosuch9", sizeof np.dev_name);
    KT_EXPECT_EQ(netpoll_setup(&np), -ENODEV);
}

// Two clients of one device share its record; the first to leave keeps it
// for the other. A frame the stopped queue will not take is reported as
// queued and leaves once the queue runs again.
KTEST(netpoll, clients_share_the_device_record_and_a_queued_frame_says_so)
{
    rig r;
    KT_ASSERT(r.ok);
    KT_ASSERT(open_near(r));
    char text[96];
    netpoll a{}, b{};
    a.name = "kt-a";
    b.name = "kt-b";
    r.text(text, sizeof text, "10.9.0.1", "10.9.0.2");
    KT_ASSERT_EQ(netpoll_parse_options(&a, text), 0);
    r.text(text, sizeof text, "10.9.0.3", "10.9.0.2");
    KT_ASSERT_EQ(netpoll_parse_options(&b, text), 0);
    KT_ASSERT_EQ(netpoll_setup(&a), 0);
    void *info = r.near->npinfo;
    KT_ASSERT_EQ(netpoll_setup(&b), 0);
    KT_EXPECT_EQ(r.near->npinfo, info);
    auto *ni = static_cast<netpoll_dev_info *>(info);
    KT_EXPECT_EQ(refcount_read(&ni->refcnt), 2u);
    KT_EXPECT_EQ(ni->owner, &b);
    netpoll_cleanup(&b);
    KT_EXPECT_EQ(r.near->npinfo, info);
    send(&a, "still", 5);
    KT_EXPECT(wait_frames(1));

    netdev_queue *txq = netdev_get_tx_queue(r.near, 0);
    netif_tx_stop_queue(txq);
    const int xmits = ktnet_of(r.near)->xmits;
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    KT_ASSERT(skb);
    skb_reserve(skb, 64);
    memset(skb_put(skb, 40), 0, 40);
    KT_ASSERT(eth_header(skb, r.near, 0x88B5, r.far->dev_addr, nullptr, 40) > 0);
    skb_reset_mac_header(skb);
    skb->dev = r.near;
    KT_EXPECT_EQ(netpoll_send_skb(&a, skb), NET_XMIT_CN);
    KT_EXPECT_EQ(ktnet_of(r.near)->xmits, xmits);
    KT_EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
    msleep(150); // the retry finds the queue still stopped
    KT_EXPECT_EQ(skb_queue_len(&ni->txq), 1u);
    netif_tx_wake_queue(txq);
    for (int i = 0; i < 30 && skb_queue_len(&ni->txq); i++)
        msleep(10);
    KT_EXPECT_EQ(skb_queue_len(&ni->txq), 0u);
    KT_EXPECT_EQ(ktnet_of(r.near)->xmits, xmits + 1);
    netpoll_cleanup(&a);
    KT_EXPECT(r.near->npinfo == nullptr);
}

// A bridge and a VLAN device over the near end: each hands netpoll's
// frames to a client of its own on the lower device, which comes and goes
// with the upper one and with the port.
KTEST(netpoll, stacked_devices_send_through_a_client_on_the_lower_device)
{
    rig r;
    KT_ASSERT(r.ok);
    KT_ASSERT(open_near(r));
    tap_all = {};
    tap_all.type = cpu_to_be16(ETH_P_ALL);
    tap_all.dev = r.far;
    tap_all.func = far_all_rx;
    dev_add_pack(&tap_all);
    tagged_seen = 0;

    rtnl_lock();
    net_device *brdev = br_bridge_create(&init_net, "ktnpbr0") ? nullptr : __dev_get_by_name(&init_net, "ktnpbr0");
    bridge_priv *br = brdev ? static_cast<bridge_priv *>(netdev_priv(brdev)) : nullptr;
    const bool bridged = br && !br_port_enslave(br, r.near, nullptr) && !dev_open(brdev, nullptr);
    rtnl_unlock();
    KT_ASSERT(bridged);
    for (int i = 0; i < 100 && br_port_get_rtnl(r.near)->state != BR_STATE_FORWARDING; i++)
        msleep(10);
    KT_EXPECT_EQ((int)br_port_get_rtnl(r.near)->state, (int)BR_STATE_FORWARDING);

    char text[96];
    netpoll np{};
    np.name = "kt-br";
    const u8 *m = r.far->dev_addr;
    snprintf(text, sizeof text, "6665@10.9.0.1/ktnpbr0,%u@10.9.0.2/%02x:%02x:%02x:%02x:%02x:%02x", REMOTE_PORT, m[0],
             m[1], m[2], m[3], m[4], m[5]);
    KT_ASSERT_EQ(netpoll_parse_options(&np, text), 0);
    KT_ASSERT_EQ(netpoll_setup(&np), 0);
    bridge_port *port = br_port_get_rtnl(r.near);
    KT_EXPECT(port->np != nullptr);
    KT_EXPECT(r.near->npinfo != nullptr);
    send(&np, "unicast", 7); // flooded: the bridge has not learnt the far end
    KT_EXPECT(wait_frames(1));
    KT_EXPECT(!memcmp(frame, r.far->dev_addr, ETH_ALEN));
    KT_EXPECT(!memcmp(frame + ETH_ALEN, brdev->dev_addr, ETH_ALEN));
    KT_EXPECT(!memcmp(frame + 42, "unicast", 7));
    const u8 group[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    memcpy(np.remote_mac, group, ETH_ALEN);
    send(&np, "group", 5);
    KT_EXPECT(wait_frames(2));
    KT_EXPECT(!memcmp(frame, group, ETH_ALEN));
    KT_EXPECT(held_below_then_sent(&np, brdev, r.near));
    // The port leaves: its client goes with it, the bridge keeps its own.
    rtnl_lock();
    KT_EXPECT_EQ(br_port_release(br, r.near), 0);
    rtnl_unlock();
    KT_EXPECT(r.near->npinfo == nullptr);
    KT_EXPECT(brdev->npinfo != nullptr);
    // Back as a port of a bridge with netpoll: a client again.
    rtnl_lock();
    KT_EXPECT_EQ(br_port_enslave(br, r.near, nullptr), 0);
    rtnl_unlock();
    KT_EXPECT(r.near->npinfo != nullptr);
    netpoll_cleanup(&np);
    KT_EXPECT(brdev->npinfo == nullptr);
    KT_EXPECT(r.near->npinfo == nullptr);
    KT_EXPECT(br_port_get_rtnl(r.near)->np == nullptr);
    rtnl_lock();
    dev_close(brdev);
    LIST_HEAD(kill);
    br_bridge_destroy(brdev, &kill);
    unregister_netdevice_many(&kill);
    rtnl_unlock();

    // VLAN 5 over the near end: the frame leaves tagged.
    net_device *vdev = alloc_netdev((int)sizeof(vlan_dev_info), "ktnpv5", NET_NAME_USER, vlan_dev_setup);
    KT_ASSERT(vdev);
    vdev->nd_net = dev_net(r.near);
    vdev->mtu = r.near->mtu;
    vlan_dev_info *v = vlan_dev_priv(vdev);
    v->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    v->vlan_id = 5;
    v->real_dev = r.near;
    v->flags = VLAN_FLAG_REORDER_HDR;
    vdev->rtnl_link_ops = &vlan_link_kind;
    rtnl_lock();
    int verr = vlan_dev_register(vdev, nullptr);
    if (verr)
        free_netdev(vdev);
    else
        verr = dev_open(vdev, nullptr);
    rtnl_unlock();
    KT_ASSERT_EQ(verr, 0);
    netpoll vp{};
    vp.name = "kt-vlan";
    snprintf(text, sizeof text, "6665@10.9.0.1/ktnpv5,%u@10.9.0.2/%02x:%02x:%02x:%02x:%02x:%02x", REMOTE_PORT, m[0],
             m[1], m[2], m[3], m[4], m[5]);
    KT_ASSERT_EQ(netpoll_parse_options(&vp, text), 0);
    const int before = tagged_seen;
    KT_ASSERT_EQ(netpoll_setup(&vp), 0);
    KT_EXPECT(r.near->npinfo != nullptr);
    KT_EXPECT(v->netpoll != nullptr);
    const int seen = frames_seen;
    send(&vp, "tagged", 6);
    KT_EXPECT(wait_frames(seen + 1));
    KT_EXPECT(!memcmp(frame + 42, "tagged", 6));
    KT_EXPECT_EQ(tagged_seen, before + 1);
    KT_EXPECT_EQ(last_tag, 0x10000u | 5);
    KT_EXPECT(held_below_then_sent(&vp, vdev, r.near));
    netpoll_cleanup(&vp);
    KT_EXPECT(v->netpoll == nullptr);
    KT_EXPECT(r.near->npinfo == nullptr);
    rtnl_lock();
    vlan_dev_unregister(vdev, nullptr);
    rtnl_unlock();
    dev_remove_pack(&tap_all);
}

KTEST(netpoll, bench_udp_frame_to_the_driver)
{
    rig r;
    KT_ASSERT(r.ok);
    KT_ASSERT(open_near(r));
    char text[96];
    netpoll np{};
    np.name = "kt";
    r.text(text, sizeof text, "10.9.0.1", "10.9.0.2");
    KT_ASSERT_EQ(netpoll_parse_options(&np, text), 0);
    KT_ASSERT_EQ(netpoll_setup(&np), 0);
    char msg[64];
    memset(msg, 'm', sizeof msg);
    const int xmits = ktnet_of(r.near)->xmits;
    unsigned long best = ~0ul;
    for (int i = 0; i < 16; i++) {
        unsigned long flags;
        local_irq_save(flags);
        const unsigned long t = ktest::tb();
        netpoll_send_udp(&np, msg, sizeof msg);
        const unsigned long d = ktest::tb() - t;
        local_irq_restore(flags);
        if (d < best)
            best = d;
        msleep(1); // let the far end take the frame
    }
    KT_EXPECT_EQ(ktnet_of(r.near)->xmits, xmits + 16);
    printk("bench: netpoll: 64-byte UDP frame built and handed to the driver %lu instructions\n",
           ktest::per_op(best, 1));
    netpoll_cleanup(&np);
}
