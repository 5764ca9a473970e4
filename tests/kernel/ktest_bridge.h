// The bridge suites' rig: a bridge "ktbr0" over crossed ktnet pairs whose
// near ends are its ports; the far ends play the hosts behind them, count
// what reaches them and keep the first frames for the case to read.
#pragma once
#include <net/br_private.h>
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <morvu/hardirq.h>
#include <morvu/interrupt.h>
#include <morvu/skbuff.h>
#include <morvu/string.h>
#include <morvu/timer.h>
#include "ktest_netdev.h"
#include "ktest_ipv6.h"
#include "ktest_threads.h"

namespace ktest_br {

constexpr u16 TEST_PROTO = 0x88B5;
constexpr int MAX_PORTS = 5;
constexpr int KEPT = 16;
constexpr unsigned int KEPT_BYTES = 160;

// What reached a far end: every frame counted, UDP datagrams apart, the
// first KEPT kept.
struct far_seen {
    int frames;
    int udp;
    u8 last_src[6];
    int kept;
    unsigned int len[KEPT]; // whole length; at most KEPT_BYTES copied
    u8 frame[KEPT][KEPT_BYTES];
};
inline far_seen seen[MAX_PORTS];

inline int far_rx(skbuff **pskb)
{
    skbuff *skb = *pskb;
    far_seen *s = static_cast<far_seen *>(rcu_dereference(skb->dev->rx_handler_data));
    s->frames++;
    memcpy(s->last_src, eth_hdr(skb)->h_source, 6);
    u8 head[7];
    if (skb_copy_bits(skb, 0, head, sizeof head) == 0) {
        const u16 type = be16_to_cpu(eth_hdr(skb)->h_proto);
        if ((type == 0x0800 && (head[0] >> 4) == 4 && skb->len > 9 && skb->data[9] == 17) ||
            (type == 0x86dd && (head[0] >> 4) == 6 && head[6] == 17))
            s->udp++;
    }
    if (s->kept < KEPT) {
        // The receive core pulled the Ethernet header.
        const unsigned int whole = skb->len + ETH_HLEN;
        const unsigned int n = whole < KEPT_BYTES ? whole : KEPT_BYTES;
        memcpy(s->frame[s->kept], eth_hdr(skb), ETH_HLEN);
        if (skb_copy_bits(skb, 0, s->frame[s->kept] + ETH_HLEN, (int)(n - ETH_HLEN)) == 0) {
            s->len[s->kept] = whole;
            s->kept++;
        }
    }
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
}

inline void forget_seen() { memset(seen, 0, sizeof seen); }

template <typename Done> bool run_softirqs(Done done)
{
    local_bh_disable();
    local_bh_enable();
    softirq_run_pending();
    for (int i = 0; i < 50 && !done(); i++)
        msleep(10);
    return done();
}

inline void settle()
{
    run_softirqs([] { return false; });
}

// A frame leaving dev with the given addresses: the test protocol and 46
// bytes of payload, or the payload given (after the Ethernet header).
inline skbuff *frame(net_device *dev, const u8 *src, const u8 *dst, u16 proto = TEST_PROTO,
                     const u8 *payload = nullptr, unsigned int len = 46)
{
    skbuff *skb = alloc_skb(64 + ETH_HLEN + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64 + ETH_HLEN);
    u8 *body = static_cast<u8 *>(skb_put(skb, len));
    if (payload)
        memcpy(body, payload, len);
    else
        memset(body, 0x5a, len);
    auto *eh = static_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
    memcpy(eh->h_dest, dst, 6);
    memcpy(eh->h_source, src, 6);
    eh->h_proto = cpu_to_be16(proto);
    skb_reset_mac_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(proto);
    return skb;
}

// A frame as the receive core hands it to the port handler: data past the
// Ethernet header.
inline skbuff *rx_frame(net_device *dev, const u8 *src, const u8 *dst, u16 proto = TEST_PROTO,
                        const u8 *payload = nullptr, unsigned int len = 46)
{
    skbuff *skb = frame(dev, src, dst, proto, payload, len);
    if (skb) {
        skb_pull(skb, ETH_HLEN);
        skb_reset_network_header(skb);
    }
    return skb;
}

struct rig {
    ktest::ipv6_quiet quiet; // first: before any device is made
    net_device *port[MAX_PORTS]{}, *far[MAX_PORTS]{}, *brdev = nullptr;
    bridge_priv *br = nullptr;
    int n = 2;

    bool make(bool enslave, int count = 2)
    {
        forget_seen();
        n = count;
        for (int i = 0; i < n; i++)
            if (!ktnet_pair(&port[i], &far[i]))
                return false;
        rtnl_lock();
        bool ok = br_bridge_create(&init_net, "ktbr0") == 0;
        brdev = ok ? __dev_get_by_name(&init_net, "ktbr0") : nullptr;
        ok = brdev != nullptr;
        if (ok)
            br = static_cast<bridge_priv *>(netdev_priv(brdev));
        for (int i = 0; ok && i < n; i++) {
            ok = netdev_rx_handler_register(far[i], far_rx, &seen[i]) == 0 && dev_open(port[i], nullptr) == 0 &&
                 dev_open(far[i], nullptr) == 0;
            if (ok && enslave)
                ok = br_port_enslave(br, port[i], nullptr) == 0;
        }
        if (ok)
            ok = dev_open(brdev, nullptr) == 0;
        rtnl_unlock();
        return ok;
    }
    bridge_port *port_of(int i) { return br_port_get_rtnl(port[i]); }
    // A frame sent by the host behind far end i enters port i.
    void send_from(int i, const u8 *src, const u8 *dst)
    {
        skbuff *skb = frame(far[i], src, dst);
        if (skb)
            (void)dev_queue_xmit(skb);
        settle();
    }
    // The bridge goes (its groups and entries with it); the pairs stay.
    void destroy_bridge()
    {
        if (!brdev)
            return;
        rtnl_lock();
        dev_close(brdev);
        LIST_HEAD(kill);
        br_bridge_destroy(brdev, &kill);
        unregister_netdevice_many(&kill);
        rtnl_unlock();
        brdev = nullptr;
        br = nullptr;
    }
    ~rig()
    {
        destroy_bridge();
        rtnl_lock();
        for (int i = 0; i < n; i++)
            if (far[i])
                netdev_rx_handler_unregister(far[i]);
        rtnl_unlock();
        for (int i = 0; i < n; i++) {
            if (port[i])
                ktnet_unregister(port[i]);
            if (far[i])
                ktnet_unregister(far[i]);
        }
    }
};

// Ticks of one call in softirq-like context; what it queued runs after.
template <typename Call> unsigned long timed(Call call)
{
    local_bh_disable();
    rcu_read_lock();
    const unsigned long t0 = ktest::tb();
    call();
    const unsigned long t = ktest::tb() - t0;
    rcu_read_unlock();
    local_bh_enable();
    softirq_run_pending();
    return t;
}

// Instructions of the cheapest of eight runs; each run makes its own frame
// outside the timing.
template <typename Run> long cheapest(Run run)
{
    unsigned long best = ~0ul;
    for (int i = 0; i < 8; i++) {
        const unsigned long t = run();
        if (t < best)
            best = t;
    }
    return best == ~0ul ? -1 : (long)ktest::per_op(best, 1);
}

} // namespace ktest_br
