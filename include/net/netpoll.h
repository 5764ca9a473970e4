// Netpoll clients: a record naming a device, addresses and ports, and the
// configuration text that fills it.
#pragma once
#include <morvu/types.h>
#include <morvu/refcount.h>
#include <morvu/rcupdate.h>
#include <morvu/semaphore.h>
#include <morvu/skbuff.h>
#include <morvu/workqueue.h>
#include <morvu/irqflags.h>
#include <morvu/netdevice.h>

struct net_device;
struct netpoll;

// A device private flag: the device cannot be polled by netpoll.
#define IFF_DISABLE_NETPOLL 0x80u

// Per device, shared by its clients.
struct netpoll_dev_info {
    refcount_t refcnt;
    count_sem dev_lock; // held across open and close to keep the poller away
    skb_queue txq;      // frames the driver would not take yet
    delayed_work_item tx_work;
    netpoll *owner;     // the last client attached
    rcu_callback_node rcu;
};

union inet_addr {
    u32 ip; // network order
    u8 in6[16];
};

struct netpoll {
    net_device *dev;
    char dev_name[16];
    const char *name;
    inet_addr local_ip, remote_ip;
    bool ipv6;
    u16 local_port, remote_port;
    u8 remote_mac[6];
};

// The text is changed in place; 0, or -1 after a message.
[[nodiscard]] int netpoll_parse_options(netpoll *np, char *opt);
void netpoll_print_options(netpoll *np);

// Attaching: by name in the caller's name space (opening the device and
// finding a local address as needed), or to a device already held.
[[nodiscard]] int netpoll_setup(netpoll *np);
[[nodiscard]] int __netpoll_setup(netpoll *np, net_device *ndev);
void netpoll_cleanup(netpoll *np);
void __netpoll_cleanup(netpoll *np);
void __netpoll_free(netpoll *np);
// A finished frame on np's device, with interrupts masked: 0 once the
// driver took it, NET_XMIT_CN when it waits in the retry queue,
// NET_XMIT_DROP otherwise.
int netpoll_send_skb(netpoll *np, skbuff *skb);
// One UDP datagram to the remote address; dropped if no buffer is found.
void netpoll_send_udp(netpoll *np, const char *msg, int len);
void netpoll_poll_dev(net_device *dev);
void netpoll_poll_disable(net_device *dev);
void netpoll_poll_enable(net_device *dev);

// The device is sending for a netpoll client: a stacked device hands the
// frame to its lower device's client instead of the normal queues.
inline bool netpoll_tx_running(const net_device *dev) { return irqs_disabled() && READ_ONCE(dev->npinfo); }
