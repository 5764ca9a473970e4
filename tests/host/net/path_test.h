// Shared set-up of the packet-path tests: a fresh softnet record, an
// Ethernet test device whose transmit slot records what reached it, and
// protocol handlers that record their calls.
#pragma once
#include <vector>
#include "skb_test.h"
#include "net_start.h"
#include <net/dev_path.h>
#include <net/ethernet.h>
#include <net/net_core_sysctl.h>
#include <morvu/hardirq.h>
#include <morvu/netdevice.h>
#include <morvu/hrtimer.h>
#include <morvu/ratelimit.h>
#include <morvu/rcupdate.h>
#include <morvu/net_utils.h>

struct path_env : skb_env {
    struct record_handler {
        ptype_handler pt{};
        std::vector<skbuff *> seen; // every packet it was handed; freed at tear-down
        std::vector<int> users;     // the user count each arrived with
        static int rx(skbuff *skb, net_device *, ptype_handler *pt, net_device *)
        {
            record_handler *r = container_of(pt, record_handler, pt);
            r->seen.push_back(skb);
            r->users.push_back(refcount_read(&skb->users));
            order.push_back(r);
            return NET_RX_SUCCESS;
        }
        void add(u16 type, net_device *dev = nullptr)
        {
            pt.type = cpu_to_be16(type);
            pt.dev = dev;
            pt.func = rx;
            dev_add_pack(&pt);
        }
        void drop_all()
        {
            for (skbuff *s : seen)
                kfree_skb(s);
            seen.clear();
        }
    };
    static inline std::vector<record_handler *> order;

    static inline std::vector<skbuff *> sent; // what ndo_start_xmit got
    static inline int xmit_answer = NETDEV_TX_OK;
    static inline net_device *forward_to;     // a transmit slot that sends into this device
    static int t_xmit(skbuff *skb, net_device *)
    {
        if (xmit_answer != NETDEV_TX_OK)
            return xmit_answer;
        if (forward_to) {
            skb->dev = forward_to;
            (void)dev_queue_xmit(skb);
            return NETDEV_TX_OK;
        }
        sent.push_back(skb);
        return NETDEV_TX_OK;
    }
    static constexpr netdev_ops t_ops = {.ndo_start_xmit = t_xmit};

    std::vector<net_device *> devs;
    int saved_backlog = 0;

    static void t_setup(net_device *dev)
    {
        ether_setup(dev);
        dev->dev_ops = &t_ops;
    }

    // An up and running Ethernet device, not registered.
    net_device *make_dev(unsigned int txqs = 1, u8 last = 1)
    {
        net_device *dev = alloc_netdev_mqs(0, "pt%d", NET_NAME_ENUM, t_setup, txqs, 1);
        EXPECT_NE(dev, nullptr);
        const u8 mac[6] = {0x02, 0, 0, 0, 0, last};
        memcpy(dev->dev_addr, mac, 6);
        dev->flags |= IFF_UP;
        dev->state |= 1ul << __LINK_STATE_START;
        devs.push_back(dev);
        // The device's own records go with it at tear-down, after the
        // leak checks, which count packets only.
        live_before = seam_live_objects();
        return dev;
    }

    // A frame as a driver hands it over, classified for dev.
    skbuff *frame(net_device *dev, const bytes &b)
    {
        skbuff *skb = from_bytes(b);
        skb->protocol = eth_type_trans(skb, dev);
        return skb;
    }

    void SetUp() override
    {
        skb_env::SetUp();
        net_host_start();
        // The flush timers need empty timer bases.
        hrtimer_boot_init();
        softnet = {};
        softnet_start();
        irq_stat.__softirq_pending = 0;
        saved_backlog = netdev_max_backlog;
        order.clear();
        sent.clear();
        xmit_answer = NETDEV_TX_OK;
        forward_to = nullptr;
        seam_log_clear();
    }

    void TearDown() override
    {
        netdev_max_backlog = saved_backlog;
        for (skbuff *s : sent)
            kfree_skb(s);
        sent.clear();
        skb_queue_purge(&softnet.input_pkt_queue);
        skb_queue_purge(&softnet.process_queue);
        net_tx_softirq(nullptr);
        for (net_device *d : devs)
            free_netdev(d);
        irq_stat.__softirq_pending = 0;
        // Frees of devices and sockets wait for a grace period: end it here,
        // not in whichever case counts objects next.
        rcu_barrier();
        // The path's warnings used the networking rate limit at this
        // tick; a later suite may wind the clock back.
        net_ratelimit_state.begin = 0;
        net_ratelimit_state.printed = 0;
        net_ratelimit_state.missed = 0;
    }
};
