// A software Ethernet device for the in-kernel suites, "ktnet%d": queue
// counts, features and carrier chosen by the case, driver slots that count
// their calls or refuse on command, and a private request that records what
// reached it. Beside it a listener that records every device event and a
// routine that holds a device reference for a while.
#pragma once
#include <morvu/netdevice.h>

struct ktnet_priv {
    int opens, stops, rx_mode_calls, ioctl_calls, last_ioctl;
    int refuse_open;        // error ndo_open returns, 0 to accept
    int refuse_mtu;         // error ndo_change_mtu returns, 0 to accept
    bool change_carrier_ok; // answer carrier changes (else no such slot is used)
    net_device *peer;       // the other end of a crossed pair, null once it went
    int xmits;              // frames the transmit slot took
    int vid_adds, vid_kills; // VLAN filter calls (the rx-vlan-filter form)
    int refuse_kill;         // error the kill call returns, 0 to accept
    int xdp_xmit_calls, xdp_flushes, xdp_frames; // the XDP transmit slot (the XDP pair)
    int busy;                // transmit calls still to answer busy, frame untaken
    u32 marks[8];            // marks of the frames taken, by xmits modulo 8
    int tx_timeouts;         // transmit-timeout calls (the watchdog form)
};

inline ktnet_priv *ktnet_of(net_device *dev) { return static_cast<ktnet_priv *>(netdev_priv(dev)); }

// Allocated, not registered; carrier_slot picks the table with the
// change-carrier slot.
net_device *ktnet_alloc(unsigned int txqs, unsigned int rxqs, bool carrier_slot = false);
// Allocated, not registered, with a transmit-timeout slot that counts its
// calls and the given watchdog period.
net_device *ktnet_alloc_watchdog(int watchdog_timeo);
// Allocated, not registered, announcing rx-vlan-filter with driver slots
// that count the add and kill calls.
net_device *ktnet_alloc_vlan_filter();
// Two registered devices crossed as a pair; false when either failed.
bool ktnet_pair(net_device **a, net_device **b);
// The same with an XDP transmit slot that copies each frame to the peer.
bool ktnet_xdp_pair(net_device **a, net_device **b);
void ktnet_unregister(net_device *dev);

// Every event since the last clear, as (event, ifindex) pairs.
struct ktnet_event {
    unsigned long event;
    int ifindex;
};
constexpr unsigned int KTNET_EVENTS = 64;
extern ktnet_event ktnet_events[KTNET_EVENTS];
extern unsigned int ktnet_event_count;
extern notifier_entry ktnet_recorder;
unsigned int ktnet_events_of(unsigned long event, int ifindex);

// Takes a reference on dev and drops it ms milliseconds later from a work item.
void ktnet_hold_for(net_device *dev, unsigned int ms);
