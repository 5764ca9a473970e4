// The global net.core settings the device core, the drivers and the
// tunnels read (the socket ones are declared with the sock).
#pragma once
#include <morvu/types.h>

constexpr size_t NETDEV_RSS_KEY_LEN = 52;

extern int weight_p;
extern int dev_weight_rx_bias;
extern int dev_weight_tx_bias;
extern int dev_rx_weight;
extern int dev_tx_weight;
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int netdev_budget;
extern int netdev_budget_usecs;
extern int gro_normal_batch;
extern int bpf_jit_enable;
extern int sysctl_fb_tunnels_only_for_init_net;
extern int sysctl_devconf_inherit_init_net;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
// Copies the receive-hash key, drawing it from the random pool on the
// first call.
void netdev_rss_key_fill(void *buffer, size_t len);

