// Device offload: drivers that run BPF programs and hold maps on their
// own hardware create an offload device, register their network devices
// with it and supply the operations the verifier, the compiler and the
// map commands forward to. Programs and maps are bound to a device by
// interface index when they are created.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/rwsem.h>
#include <morvu/bpf.h>

struct net_device;
struct bpf_cmd_attr;
struct bpf_verify_ctx;

struct offload_prog_ops {
    int (*insn_hook)(bpf_verify_ctx *env, int insn_idx, int prev_insn_idx) = nullptr;
    int (*finalize)(bpf_verify_ctx *env) = nullptr;
    int (*replace_insn)(bpf_verify_ctx *env, u32 off, bpf_insn *insn) = nullptr;
    int (*remove_insns)(bpf_verify_ctx *env, u32 off, u32 cnt) = nullptr;
    int (*prepare)(bpf_prog *prog) = nullptr;
    int (*translate)(bpf_prog *prog) = nullptr;
    void (*destroy)(bpf_prog *prog) = nullptr;
};

struct bpf_offload_dev {
    const offload_prog_ops *ops;
    list_head netdevs;
    void *priv;
};

// A program bound to a device, off the program's auxiliary record.
struct prog_offload {
    bpf_prog *prog;
    net_device *netdev;
    bpf_offload_dev *offdev;
    bool dev_state;   // the driver's prepare succeeded
    bool opt_failed;  // a replace or remove hook failed or is missing
    list_head offloads;
    void *jited_image;
    u32 jited_len;
};

struct offloaded_map;
// The driver's element operations, in this slot order.
struct offload_map_dev_ops {
    int (*map_get_next_key)(offloaded_map *map, void *key, void *next_key) = nullptr;
    int (*map_lookup_elem)(offloaded_map *map, void *key, void *value) = nullptr;
    int (*map_update_elem)(offloaded_map *map, void *key, void *value, u64 flags) = nullptr;
    int (*map_delete_elem)(offloaded_map *map, void *key) = nullptr;
};

struct offloaded_map {
    bpf_map map;
    net_device *netdev; // none once the binding is gone
    const offload_map_dev_ops *dev_ops;
    list_head offloads;
    void *dev_priv;
};

// The map commands sent through the device's BPF control operation; the
// command word comes first, as in every request that slot takes.
constexpr u32 BPF_OFFLOAD_MAP_ALLOC = 2;
constexpr u32 BPF_OFFLOAD_MAP_FREE = 3;
struct offload_map_request {
    u32 command;
    offloaded_map *offmap;
};

extern rw_sem offload_devs_lock;
extern const bpf_map_operations bpf_map_offload_ops;
inline bool bpf_map_is_offloaded(const bpf_map *map) { return map->ops == &bpf_map_offload_ops; }

// For drivers.
bpf_offload_dev *bpf_offload_dev_create(const offload_prog_ops *ops, void *priv);
void bpf_offload_dev_destroy(bpf_offload_dev *offdev);
void *bpf_offload_dev_priv(bpf_offload_dev *offdev);
[[nodiscard]] int bpf_offload_dev_netdev_register(bpf_offload_dev *offdev, net_device *netdev);
void bpf_offload_dev_netdev_unregister(bpf_offload_dev *offdev, net_device *netdev);
bool bpf_offload_dev_match(const bpf_prog *prog, net_device *netdev);

// For program load, the verifier and the compiler.
[[nodiscard]] int offload_prog_init(bpf_prog *prog, const bpf_cmd_attr *attr);
[[nodiscard]] int offload_verifier_prep(bpf_prog *prog);
[[nodiscard]] int offload_verify_insn(bpf_verify_ctx *env, int insn_idx, int prev_insn_idx);
[[nodiscard]] int offload_finalize(bpf_verify_ctx *env);
void offload_replace_insn(bpf_verify_ctx *env, u32 off, bpf_insn *insn);
void offload_remove_insns(bpf_verify_ctx *env, u32 off, u32 cnt);
[[nodiscard]] int offload_prog_compile(bpf_prog *prog);
void offload_prog_destroy(bpf_prog *prog);
bool offload_prog_map_match(const bpf_prog *prog, const bpf_map *map);

// For the map commands.
[[nodiscard]] int offload_map_lookup(bpf_map *map, void *key, void *value);
[[nodiscard]] int offload_map_update(bpf_map *map, void *key, void *value, u64 flags);
[[nodiscard]] int offload_map_delete(bpf_map *map, void *key);
[[nodiscard]] int offload_map_next_key(bpf_map *map, void *key, void *next_key);
