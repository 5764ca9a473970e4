// The BPF subsystem's start-up calls, kept in one place so that those
// sharing a level run in this order: the compiled-code limits first, then
// the device-map notifier, the CPU-map flush list and the per-name-space
// operations. The file system and the iterator targets register from
// their own files at the fs and late levels.
#include <morvu/bpf.h>
#include <morvu/bpf_netns.h>
#include <morvu/init.h>
#include <net/xdp_maps.h>

pure_startup_call(bpf_jit_limits_init);
subsys_startup_call(devmap_init);
subsys_startup_call(cpumap_init);
subsys_startup_call(netns_bpf_init);
