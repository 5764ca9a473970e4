// A fake IPv6 core for the IPv6 routing tests: real per-device IPv6
// records, and local addresses, neighbour discovery and the input and
// output paths as routing sees them.
#pragma once
#include <array>
#include <map>
#include <vector>
#include <net/ip6_core_calls.h>

struct ipv6_fake_dev_conf {
    inet6_dev idev;                 // the device's record (settings, refs)
    u64 ip_stats[IPSTATS_MIB_MAX]; // its counters
    std::vector<std::array<u8, 16>> addrs; // local addresses
};

// What the core was asked to answer.
struct ipv6_fake_icmp {
    u8 type;
    u8 code;
};
struct ipv6_fake_log {
    std::vector<ipv6_fake_icmp> icmp;
};
ipv6_fake_log &ipv6_fake_calls();

// The record of dev, made and attached on first use: MTU 1500, one
// reference (the device's).
ipv6_fake_dev_conf *ipv6_fake_conf(const net_device *dev);
// Attaches or detaches the record of dev (made when missing).
void ipv6_fake_attach(const net_device *dev, bool attached);
// References on dev's record beyond the device's own.
int ipv6_fake_route_refs(const net_device *dev);
// Sets the all-interfaces "forwarding" setting of init_net.
void ipv6_fake_all_forwarding(int value);
// Output routes and sends for tests that follow replies: when set, every
// lookup gives the route (with a reference) and each send is shown to
// the hook before the packet is freed.
extern dst *ipv6_fake_output_route;
extern void (*ipv6_fake_xmit_hook)(const sock *sk, skbuff *skb, const ipv6_flow_key *fl6, u32 mark, u8 tclass);
// Shown each packet the forwarding input gets, before it is freed.
extern void (*ipv6_fake_forward_hook)(skbuff *skb);
// Drops the records; forwarding off again.
void ipv6_fake_reset();
// Sets up nd_tbl on the neighbour core (key 16 bytes, "ndisc_cache") and
// the namespaces' IPv6 records.
void ipv6_fake_nd_start();
