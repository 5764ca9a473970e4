// The map types by number. Empty slots are types this system does not
// build (yet): creating one answers -EINVAL.
#include <morvu/bpf_maps.h>
#include <morvu/bpf_struct_ops.h>
#include <net/xdp_maps.h>
#include <net/bpf_sk_storage.h>

constexpr const bpf_map_operations *bpf_map_types[BPF_MAP_TYPE_SLOTS] = {
    nullptr,                  // 0
    &hash_map_ops,            // 1 hash
    &array_map_ops,           // 2 array
    &prog_array_map_ops,      // 3 program array
    &perf_event_array_map_ops, // 4 event array
    &percpu_hash_map_ops,     // 5 per-CPU hash
    &percpu_array_map_ops,    // 6 per-CPU array
    nullptr,                  // 7
    &cgroup_array_map_ops,    // 8 control-group array
    &lru_hash_map_ops,        // 9 LRU hash
    &lru_percpu_hash_map_ops, // 10 LRU per-CPU hash
    &lpm_trie_map_ops,        // 11 prefix trie
    &array_of_maps_map_ops,   // 12 array of maps
    &hash_of_maps_ops,        // 13 hash of maps
    &dev_map_ops,             // 14 device map
    nullptr,                  // 15
    &cpu_map_ops,             // 16 processor map
    nullptr,                  // 17
    nullptr,                  // 18
    &cgroup_storage_map_ops,  // 19 control-group storage
    &reuseport_array_ops,     // 20 reuse-port socket array
    &cgroup_storage_map_ops,  // 21 per-CPU control-group storage
    &queue_map_ops,           // 22 queue
    &stack_map_ops,           // 23 stack
    &sk_storage_map_ops,      // 24 socket storage
    &dev_map_hash_ops,        // 25 device hash
    &bpf_struct_ops_map_ops,  // 26 kernel operation tables
    &ringbuf_map_ops,         // 27 ring buffer
};
