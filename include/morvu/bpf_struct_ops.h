// Maps whose one element is a kernel operation table filled with BPF
// programs and registered with the subsystem that owns the table type.
// Table types come from the kernel's own types, which this system does
// not carry: creation stops with -ENOTSUPP, and the rest is reachable only
// where a descriptor and those types exist.
#pragma once
#include <morvu/bpf_map.h>
#include <morvu/btf_services.h>
#include <morvu/mutex.h>
#include <morvu/refcount.h>

struct bpf_verifier_operations;

constexpr u32 BPF_STRUCT_OPS_MAX_NR_MEMBERS = 64;
constexpr u32 BPF_STRUCT_OPS_OWNER_MARK = 0x3AE7C;

enum : u32 { BPF_STRUCT_OPS_STATE_INIT, BPF_STRUCT_OPS_STATE_INUSE, BPF_STRUCT_OPS_STATE_TOBEFREE };

struct bpf_struct_ops_desc {
    const bpf_verifier_operations *verifier_ops;
    int (*init)(btf *b);
    int (*check_member)(const btf_type_record *t, const btf_member *member);
    // <0 error, >0 member handled, 0 not handled.
    int (*init_member)(const btf_type_record *t, const btf_member *member, void *kdata, const void *udata);
    int (*reg)(void *kdata);
    void (*unreg)(void *kdata);
    const btf_type_record *type;
    const btf_type_record *value_type;
    const char *name;
    btf_call_model func_models[BPF_STRUCT_OPS_MAX_NR_MEMBERS];
    u32 type_id;
    u32 value_id;
};

// The user-visible value: a header, then the table.
struct bpf_struct_ops_value {
    refcount_t refcnt;
    u32 state;
    u8 data[];
};
static_assert(sizeof(bpf_struct_ops_value) == 8);

struct bpf_struct_ops_map {
    bpf_map map;
    const bpf_struct_ops_desc *st_ops;
    sleep_mutex lock;
    bpf_prog **progs;
    void *image;
    bpf_struct_ops_value *uvalue;
    bpf_struct_ops_value kvalue; // value_size bytes, last
};

// The descriptor slot of "tcp_congestion_ops": TCP would fill it, and
// there is no TCP here. The kernel's types are bpf_kernel_btf (none).
extern bpf_struct_ops_desc *bpf_struct_ops_descs[1];

extern const bpf_map_operations bpf_struct_ops_map_ops;
const bpf_struct_ops_desc *bpf_struct_ops_find(u32 type_id);
const bpf_struct_ops_desc *bpf_struct_ops_find_value(u32 value_id);
bool bpf_struct_ops_ref_get(const void *kdata);
void bpf_struct_ops_ref_put(const void *kdata);
[[nodiscard]] int bpf_struct_ops_map_sys_lookup(bpf_map *map, const void *key, void *value);
