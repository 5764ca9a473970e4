// A test-image driver that offloads BPF: one offload device over ktnet
// devices whose BPF control slot answers the map commands, program hooks
// that count their calls, and maps of 4-byte keys and values kept in a
// small table of the driver's own.
#pragma once
#include <morvu/bpf_offload.h>

struct net_device;

constexpr unsigned BPF_OFFLOAD_FAKE_DEVS = 2;
constexpr unsigned BPF_OFFLOAD_FAKE_SLOTS = 4;

struct bpf_offload_fake {
    bpf_offload_dev *offdev;
    net_device *devs[BPF_OFFLOAD_FAKE_DEVS];
    bool registered[BPF_OFFLOAD_FAKE_DEVS];
    int prepares, translates, destroys, insn_hooks, map_allocs, map_frees;
    int refuse_prepare; // error prepare answers, 0 to accept
    // The one offloaded map's elements.
    bool used[BPF_OFFLOAD_FAKE_SLOTS];
    u32 keys[BPF_OFFLOAD_FAKE_SLOTS], values[BPF_OFFLOAD_FAKE_SLOTS];
};

// Registered network devices, each registered with the offload device.
bool bpf_offload_fake_start(bpf_offload_fake *fake);
// Takes device i off the offload device (the network device stays).
void bpf_offload_fake_drop(bpf_offload_fake *fake, unsigned i);
// Everything left, then the network devices.
void bpf_offload_fake_stop(bpf_offload_fake *fake);
