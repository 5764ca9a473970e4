// A fake IPv6 core for the IPv6 routing tests: per-device IPv6 records
// with the settings routing reads.
#pragma once
#include <net/ip6_core_calls.h>
#include <array>
#include <map>
#include <vector>

struct inet6_dev;

struct ipv6_fake_dev_conf {
    bool has_record = true;
    bool ignore_routes_with_linkdown = false;
    u32 mtu = 1500;
    bool disable_ipv6 = false;
    std::vector<std::array<u8, 16>> addrs; // local addresses
    int refs = 0; // counts taken by routes
};

// What the core was asked to do.
struct ipv6_fake_icmp {
    u8 type;
    u8 code;
};
struct ipv6_fake_log {
    std::vector<ipv6_fake_icmp> icmp;
    std::map<int, int> stats;     // namespace counters by field
    std::map<int, int> dev_stats; // interface counters by field, all records
};
ipv6_fake_log &ipv6_fake_calls();
// The all-interfaces "forwarding" setting.
extern int ipv6_fake_all_forwarding;

// The record of dev, made on first use.
ipv6_fake_dev_conf *ipv6_fake_conf(const net_device *dev);
void ipv6_fake_reset();
// Sets up nd_tbl on the neighbour core (key 16 bytes, "ndisc_cache").
void ipv6_fake_nd_start();
