// The verifier's memory, stack and helper checks: one access through a
// pointer register, ranges of memory passed to helpers, and the calls of
// kernel helpers with their prototype records.
#pragma once
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_map.h>

// Access types and sources.
constexpr int BPF_ACCESS_READ = 1;
constexpr int BPF_ACCESS_WRITE = 2;
constexpr int BPF_SRC_DIRECT = 1;
constexpr int BPF_SRC_HELPER = 2;

// Bytes of flow keys.
constexpr int BPF_FLOW_KEYS_SIZE = 56;
// The largest variable offset a pointer may carry.
constexpr s64 BPF_MAX_VAR_OFF = 1LL << 29;

// What the program type's context check learns about one access.
struct bpf_ctx_access_info {
    u32 reg_type;
    u32 ctx_field_size;
    u32 btf_id;
    bpf_vlog *log;
};

// Helper prototype records.
constexpr u32 HA_NONE = 0;
constexpr u32 HA_MAP = 1;
constexpr u32 HA_MAP_KEY = 2;
constexpr u32 HA_MAP_VALUE = 3;
constexpr u32 HA_MAP_VALUE_OUT = 4;
constexpr u32 HA_MAP_VALUE_OR_NULL = 5;
constexpr u32 HA_MEM = 6;
constexpr u32 HA_MEM_OR_NULL = 7;
constexpr u32 HA_MEM_OUT = 8;
constexpr u32 HA_SIZE = 9;
constexpr u32 HA_SIZE_OR_ZERO = 10;
constexpr u32 HA_CTX = 11;
constexpr u32 HA_CTX_OR_NULL = 12;
constexpr u32 HA_ANY = 13;
constexpr u32 HA_SPIN_LOCK = 14;
constexpr u32 HA_SOCK_COMMON = 15;
constexpr u32 HA_INT_PTR = 16;
constexpr u32 HA_LONG_PTR = 17;
constexpr u32 HA_SOCKET = 18;
constexpr u32 HA_SOCKET_OR_NULL = 19;
constexpr u32 HA_KPTR = 20;
constexpr u32 HA_ALLOC_MEM = 21;
constexpr u32 HA_ALLOC_MEM_OR_NULL = 22;
constexpr u32 HA_ALLOC_SIZE_OR_ZERO = 23;
constexpr u32 HA_KPTR_SOCK_COMMON = 24;
constexpr u32 HA_PERCPU_KPTR = 25;

constexpr u32 HR_INT = 0;
constexpr u32 HR_VOID = 1;
constexpr u32 HR_MAP_VALUE = 2;
constexpr u32 HR_MAP_VALUE_OR_NULL = 3;
constexpr u32 HR_SOCKET_OR_NULL = 4;
constexpr u32 HR_TCP_SOCK_OR_NULL = 5;
constexpr u32 HR_SOCK_COMMON_OR_NULL = 6;
constexpr u32 HR_ALLOC_MEM_OR_NULL = 7;
constexpr u32 HR_KPTR_OR_NULL = 8;
constexpr u32 HR_MEM_OR_KPTR_OR_NULL = 9;
constexpr u32 HR_MEM_OR_KPTR = 10;

struct bpf_helper_proto {
    u64 (*func)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
    u8 pkt_access;
    u32 ret_type;
    u32 arg_type[5];
    u32 *arg_btf_id[5];
    u32 *ret_btf_id;
    bool (*allowed)(const bpf_prog *prog);
};

constexpr u32 BPF_HELPER_COUNT = 156;
const char *bpf_helper_name(u32 n);

// What one helper call's argument checks collect.
struct helper_call_meta {
    bpf_map *map_ptr;
    bool raw_mode;
    bool pkt_access;
    int regno;
    int access_size;
    int mem_size;
    u64 msize_max_value;
    u32 ref_obj_id;
    u32 func_id;
    u32 ret_btf_id;
};

// Memory (verifier_mem.cpp).
[[nodiscard]] int verify_mem_access(bpf_verify_ctx *ctx, s32 insn_idx, u32 regno, int off, u8 size_code,
                                    int access_type, int value_regno, bool strict_once);
[[nodiscard]] int map_value_access_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, bool zero_size_allowed);
[[nodiscard]] int map_access_mode_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, int type);
[[nodiscard]] int mem_region_range_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, u32 mem_size,
                                         bool zero_size_allowed);
[[nodiscard]] int packet_access_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, bool zero_size_allowed);
[[nodiscard]] int ctx_reg_pristine_check(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, u32 regno);
[[nodiscard]] int ctx_buffer_access_check(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, u32 regno, int off,
                                          int size, bool zero_size_allowed, const char *name, u32 *max_field);
[[nodiscard]] int check_access_alignment(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, int off, int size,
                                         bool strict_once);
bool direct_packet_access_allowed(bpf_verify_ctx *ctx, const helper_call_meta *meta, int type);
bool reg_is_pointer(const bpf_tracked_reg *reg);
int bpf_access_size(u8 size_code);

// Stack (verifier_stack.cpp).
[[nodiscard]] int stack_bounds_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, int source, int type);
void stack_depth_update(bpf_verify_ctx *ctx, const bpf_vframe *frame, int off);
[[nodiscard]] int stack_read_check(bpf_verify_ctx *ctx, u32 ptr_regno, int off, int size, int dst_regno);
[[nodiscard]] int stack_write_fixed(bpf_verify_ctx *ctx, bpf_vframe *frame, int o, int size, int value_regno,
                                    s32 insn_idx);
[[nodiscard]] int stack_write_variable(bpf_verify_ctx *ctx, bpf_vframe *frame, u32 ptr_regno, int off, int size,
                                       int value_regno, s32 insn_idx);
[[nodiscard]] int stack_range_init_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, bool zero_size_allowed,
                                         int source, helper_call_meta *meta);

// Helper calls (verifier_helpers.cpp).
[[nodiscard]] int verify_helper_call(bpf_verify_ctx *ctx, s32 func_id, s32 insn_idx);
[[nodiscard]] int helper_mem_range_check(bpf_verify_ctx *ctx, u32 regno, int size, bool zero_size_allowed,
                                         helper_call_meta *meta);
[[nodiscard]] int bpf_ref_leak_check(bpf_verify_ctx *ctx);
// The lock or unlock of the map value in regno: 0 or -EINVAL with the log line.
[[nodiscard]] int helper_spin_lock(bpf_verify_ctx *ctx, u32 regno, bool is_lock);

// The base table (helpers.cpp).
const bpf_helper_proto *bpf_base_helper_proto(u32 func_id);
// The ring-buffer map's helpers 130 to 134, in that order.
extern const bpf_helper_proto bpf_ringbuf_helper_protos[5];

// Whether a helper may move or resize packet data (the network core's).
bool bpf_helper_changes_packet(u64 (*func)(u64, u64, u64, u64, u64));

// Generic helper records offered by program types' selectors.
extern const bpf_helper_proto bpf_get_current_pid_tgid_proto;
extern const bpf_helper_proto bpf_get_current_uid_gid_proto;
extern const bpf_helper_proto bpf_get_current_comm_proto;
extern const bpf_helper_proto bpf_get_current_cgroup_id_proto;
extern const bpf_helper_proto bpf_strtol_proto;
extern const bpf_helper_proto bpf_strtoul_proto;
extern const bpf_helper_proto bpf_copy_from_user_proto;
extern unsigned long bpf_spin_saved_irq_state;

// Pre-check and map binding (verifier_precheck.cpp).
[[nodiscard]] int bpf_ldimm64_bind(bpf_verify_ctx *ctx);
void bpf_ldimm64_unbind(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_map_prog_compat(bpf_verify_ctx *ctx, const bpf_map *map, const bpf_prog *prog);
bool bpf_map_is_preallocated(const bpf_map *map);

// Patching, dead code, stack depth and the rewrites (verifier_fixup.cpp).
bpf_prog *bpf_insns_patch(bpf_verify_ctx *ctx, u32 off, const bpf_insn *patch, u32 len);
[[nodiscard]] int bpf_insns_remove(bpf_verify_ctx *ctx, u32 off, u32 cnt);
[[nodiscard]] int bpf_stack_depth_check(bpf_verify_ctx *ctx);
void bpf_dead_branch_wire(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_dead_code_remove(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_nop_remove(bpf_verify_ctx *ctx);
void bpf_dead_code_trap(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_call_args_fixup(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_ctx_access_rewrite(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_call_fixup(bpf_verify_ctx *ctx);
bool bpf_insn_writes_64(const bpf_insn *insn, u32 reg, bool as_destination);
bool bpf_insn_defines_low32(const bpf_insn *insn);
[[nodiscard]] int bpf_verify_finish(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_verify_keep_maps(bpf_verify_ctx *ctx);
