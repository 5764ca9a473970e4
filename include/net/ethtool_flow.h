// Receive classification rules of the settings ioctl as flow rules of the
// offload interface, for drivers that program their filters from those.
#pragma once
#include <net/ethtool.h>
#include <net/flow_offload.h>

struct flow_spec_input {
    const ioc_flow_spec *fs;
    u32 rss_ctx;
};
struct ethtool_rx_flow_key {
    flow_dissector_key_basic basic;
    union {
        flow_dissector_key_ipv4_addrs ipv4;
        flow_dissector_key_ipv6_addrs ipv6;
    };
    flow_dissector_key_ports tp;
    flow_dissector_key_ip ip;
    flow_dissector_key_vlan vlan;
    flow_dissector_key_eth_addrs eth_addrs;
} __attribute__((aligned(sizeof(long))));
struct ethtool_rx_flow_match {
    flow_dissector_desc dissector;
    ethtool_rx_flow_key key;
    ethtool_rx_flow_key mask;
};
struct flow_rule_holder {
    flow_rule *rule;
    ethtool_rx_flow_match match;
};
// The holder, or an error pointer (-ENOMEM, -EINVAL for an unknown kind).
[[nodiscard]] flow_rule_holder *ethtool_rx_flow_rule_create(const flow_spec_input *input);
void ethtool_rx_flow_rule_destroy(flow_rule_holder *holder);
