// Host fake of the netlink socket family under the message helpers: what
// is unicast, broadcast or queued is kept for the test, and port lookups
// find the sockets a test registered.
#pragma once
#include <net/netlink_sock.h>

struct seam_netlink_sent {
    int kind; // 0 unicast, 1 broadcast, 2 queued to a socket
    u32 portid, group;
    u32 len;      // whole buffer length
    u8 bytes[1024]; // its first bytes
};
constexpr int SEAM_NETLINK_LOG = 32;
extern seam_netlink_sent seam_netlink_log[SEAM_NETLINK_LOG];
extern int seam_netlink_count;
// What a broadcast answers (0, or -ESRCH for no listeners).
extern int seam_netlink_broadcast_result;
void seam_netlink_add_port(sock *sk, u32 portid);
void seam_netlink_clear();
// Hands a request to the input function of a kernel socket made here.
void seam_netlink_kernel_input(sock *sk, skbuff *skb);

// What the initial namespace's uevent socket (protocol 15) broadcasts to
// group 1, the newest 64 kept; other namespaces' sockets are not recorded.
constexpr unsigned int SEAM_NETLINK_UEVENT_KEEP = 64;
unsigned long seam_netlink_uevent_total();
// The n-th newest message (0 = newest) and its length, or null.
const char *seam_netlink_uevent_message(unsigned int n, size_t *len);

// Every uevent broadcast, of any namespace's socket: whose socket and the
// credentials it carried, the newest 16 kept.
struct seam_uevent_delivery {
    const struct net_namespace *net;
    u32 uid, gid;
};
constexpr unsigned int SEAM_UEVENT_DELIVERY_KEEP = 16;
unsigned long seam_uevent_delivery_total();
// The n-th newest delivery (0 = newest), or null.
const seam_uevent_delivery *seam_uevent_delivery_at(unsigned int n);

// Buffers attached to user sockets (netlink_attach_wait) and not yet
// delivered or detached; deliveries so far; tries that find the receiver
// full (each asks the caller to look the socket up again).
extern int seam_netlink_attach_full;
extern int seam_netlink_attached;
extern int seam_netlink_delivered;
