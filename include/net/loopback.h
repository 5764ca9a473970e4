// The loopback device "lo" of every network name space and the blackhole
// device that swallows whatever is sent to it.
#pragma once
#include <morvu/types.h>

struct net_device;
struct net_namespace;
struct pernet_ops;

// The loopback's interface index: flows of the host's own traffic name it
// as their input interface.
constexpr int LOOPBACK_IFINDEX = 1;

// One per processor, allocated with the device that counts in it.
struct lo_pcpu_counters {
    u64 packets;
    u64 bytes;
};
static_assert(sizeof(lo_pcpu_counters) == 16);

// Sums the per-processor loopback counters of a software device.
void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes);

// Null until its start-up call ran; never in any device list.
extern net_device *blackhole_netdev;

// Creates "lo" in a name space (index 1); the per-name-space device record
// whose init it is goes first among the device records.
[[nodiscard]] int lo_ns_create(net_namespace *net);
extern pernet_ops loopback_net_ops;
