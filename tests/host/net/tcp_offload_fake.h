// A recording TCP core for the offload tests: segmentation cuts the payload
// after the TCP header with the packet-buffer engine, merging joins a
// segment to the first held packet of its flow, completion is counted.
#pragma once
#include <morvu/types.h>

struct skbuff;

struct tcp_offload_fake_state {
    int gso_calls;
    int gro_calls;
    int complete_calls;
    skbuff *last_complete; // the packet tcp_gro_complete last saw
};
extern tcp_offload_fake_state tcp_offload_fake;
