// The BPF subsystem's start-up calls: the compiled-code limits first, then
// the device-map notifier, the CPU-map flush list and the per-name-space
// operations. The file system and the iterator targets register from
// their own files at the fs and late levels.
#include <morvu/bpf.h>
#include <morvu/bpf_netns.h>
#include <morvu/init.h>
#include <net/xdp_maps.h>

pure_startup_call(bpf_jit_limits_init);

// The compiler may lay separate entries of one file out in any order; one
// array keeps the three in this one.
__attribute__((used, section(".initcall4.init"))) static const startup_call_t bpf_subsys_startup_calls[] = {
    devmap_init,
    cpumap_init,
    netns_bpf_init,
};
