// The verifier's records: the record of one load with its log, the
// per-instruction records, tracked registers and stack slots, call frames,
// path states, pending branches and explored states, and the entry points
// of its passes and value checks.
#pragma once
#include <morvu/bpf.h>
#include <morvu/tnum.h>
#include <morvu/btf_services.h>
#include <morvu/compiler.h>

// Register types; bpf_reg_type_name gives the text the log prints.
constexpr u32 RT_UNINIT = 0;
constexpr u32 RT_SCALAR = 1;
constexpr u32 RT_CTX = 2;
constexpr u32 RT_MAP_PTR = 3;
constexpr u32 RT_MAP_VALUE = 4;
constexpr u32 RT_MAP_VALUE_OR_NULL = 5;
constexpr u32 RT_STACK = 6;
constexpr u32 RT_PKT_META = 7;
constexpr u32 RT_PKT = 8;
constexpr u32 RT_PKT_END = 9;
constexpr u32 RT_FLOW_KEYS = 10;
constexpr u32 RT_SOCK = 11;
constexpr u32 RT_SOCK_OR_NULL = 12;
constexpr u32 RT_SOCK_COMMON = 13;
constexpr u32 RT_SOCK_COMMON_OR_NULL = 14;
constexpr u32 RT_TCP_SOCK = 15;
constexpr u32 RT_TCP_SOCK_OR_NULL = 16;
constexpr u32 RT_TP_BUFFER = 17;
constexpr u32 RT_XDP_SOCK = 18;
constexpr u32 RT_BTF_ID = 19;
constexpr u32 RT_BTF_ID_OR_NULL = 20;
constexpr u32 RT_MEM = 21;
constexpr u32 RT_MEM_OR_NULL = 22;
constexpr u32 RT_RDONLY_BUF = 23;
constexpr u32 RT_RDONLY_BUF_OR_NULL = 24;
constexpr u32 RT_RDWR_BUF = 25;
constexpr u32 RT_RDWR_BUF_OR_NULL = 26;
constexpr u32 RT_PERCPU_BTF_ID = 27;
constexpr u32 RT_TYPE_COUNT = 28;

constexpr bool reg_type_may_be_null(u32 t)
{
    return t == RT_MAP_VALUE_OR_NULL || t == RT_SOCK_OR_NULL || t == RT_SOCK_COMMON_OR_NULL ||
           t == RT_TCP_SOCK_OR_NULL || t == RT_BTF_ID_OR_NULL || t == RT_MEM_OR_NULL ||
           t == RT_RDONLY_BUF_OR_NULL || t == RT_RDWR_BUF_OR_NULL;
}
constexpr bool reg_type_may_be_refcounted(u32 t)
{
    return t == RT_SOCK || t == RT_SOCK_OR_NULL || t == RT_TCP_SOCK || t == RT_TCP_SOCK_OR_NULL || t == RT_MEM ||
           t == RT_MEM_OR_NULL;
}
constexpr bool reg_type_is_pkt(u32 t) { return t == RT_PKT_META || t == RT_PKT; }
const char *bpf_reg_type_name(u32 type);

// Liveness bits.
constexpr u32 LIVE_READ32 = 1;
constexpr u32 LIVE_READ64 = 2;
constexpr u32 LIVE_WRITTEN = 4;
constexpr u32 LIVE_DONE = 8;
constexpr u32 LIVE_READ = LIVE_READ32 | LIVE_READ64;

// Stack byte kinds, printed through "?rm0".
constexpr u8 SLOT_INVALID = 0;
constexpr u8 SLOT_SPILL = 1;
constexpr u8 SLOT_MISC = 2;
constexpr u8 SLOT_ZERO = 3;

// Operand kinds of check_reg_operand.
constexpr int OP_SRC = 0;
constexpr int OP_DST = 1;
constexpr int OP_DST_NO_MARK = 2;

constexpr unsigned BPF_REG_COUNT = 11;
constexpr unsigned BPF_MAX_FRAMES = 8;
constexpr unsigned BPF_MAX_SUBPROGS = 256;
constexpr unsigned BPF_ID_MAP_SIZE = 75;
constexpr u32 BPF_COMPLEXITY_LIMIT_INSNS = 1000000;
constexpr u32 BPF_COMPLEXITY_LIMIT_JMP_SEQ = 8192;
constexpr u32 BPF_COMPLEXITY_LIMIT_STATES = 64;
constexpr u32 BPF_VLOG_MAX_SIZE = (1U << 30) - 1;

// Packet range markers and limit.
constexpr s32 PKT_AT_END = -1;
constexpr s32 PKT_BEYOND_END = -2;
constexpr u32 MAX_PACKET_RANGE = 0xffff;

// Every recorded state holds eleven of these per frame, so the record is
// kept small: a 32-bit processor moves a 64-bit field as two words, and
// word alignment is all the bounds need there (it closes the hole after
// ref_obj_id); the frame number (0-7) and the four liveness bits take a
// byte each, after the instruction index. 96 bytes on this processor.
#if __SIZEOF_POINTER__ == 4
typedef tnum bpf_reg_tnum __attribute__((aligned(4)));
typedef s64 bpf_reg_s64 __attribute__((aligned(4)));
typedef u64 bpf_reg_u64 __attribute__((aligned(4)));
#else
typedef tnum bpf_reg_tnum;
typedef s64 bpf_reg_s64;
typedef u64 bpf_reg_u64;
#endif

// One register as the verifier sees it.
struct bpf_tracked_reg {
    u32 type;
    union {
        s32 pkt_range;
        bpf_map *map_ptr;
        u32 btf_id;
        u32 mem_size;
    };
    s32 off;
    u32 id;
    u32 ref_obj_id;
    bpf_reg_tnum var_off;
    bpf_reg_s64 smin_value, smax_value;
    bpf_reg_u64 umin_value, umax_value;
    s32 s32_min_value, s32_max_value;
    u32 u32_min_value, u32_max_value;
    bpf_tracked_reg *parent_reg;
    s32 low32_def_insn;
    u8 frame_no;
    u8 liveness;
    bool is_precise;
};
static_assert(__SIZEOF_POINTER__ != 4 || sizeof(bpf_tracked_reg) == 96, "a register record without holes");
static_assert(BPF_MAX_FRAMES <= 256 && (LIVE_READ32 | LIVE_READ64 | LIVE_WRITTEN | LIVE_DONE) <= 0xff);

// Whether two registers agree in every field before parent_reg.
bool bpf_reg_identical(const bpf_tracked_reg *a, const bpf_tracked_reg *b);

struct bpf_stack_slot {
    bpf_tracked_reg spilled_reg;
    u8 slot_type[8];
};

struct bpf_ref_rec {
    u32 id;
    u32 alloc_insn;
};

struct bpf_vframe {
    bpf_tracked_reg tracked_regs[BPF_REG_COUNT];
    s32 call_insn;
    u32 frame_no;
    u32 subprog_no;
    u32 held_ref_cnt;
    bpf_ref_rec *held_refs;
    s32 stack_size;
    bpf_stack_slot *stack_slots;
};

struct bpf_jmp_step {
    u32 from_insn;
    u32 to_insn;
};

struct bpf_vstate {
    bpf_vframe *frames[BPF_MAX_FRAMES];
    bpf_vstate *parent_state;
    u32 branches_to_explore;
    s32 at_insn;
    u32 cur_frame;
    u32 spin_lock_id;
    u8 is_speculative;
    s32 first_insn;
    s32 last_insn;
    bpf_jmp_step *jump_log;
    u32 jump_log_len;
};

struct bpf_vstate_node {
    bpf_vstate state;
    bpf_vstate_node *next_node;
    u32 misses;
    u32 hits;
    // The state's outermost frame, in the node's own allocation: a recorded
    // state of one frame is then one object instead of a frame and a node.
    bpf_vframe frame0;
};

struct bpf_branch_item {
    bpf_vstate state;
    s32 resume_insn;
    s32 resume_prev_insn;
    bpf_branch_item *below;
    u32 log_mark;
};

struct bpf_id_link {
    u32 old_id;
    u32 cur_id;
};

// Log level bits.
constexpr u32 VLOG_BASIC = 1;
constexpr u32 VLOG_DETAIL = 2;
constexpr u32 VLOG_STATS = 4;
constexpr u32 VLOG_KERNEL = 8;
constexpr u32 VLOG_LINE_SIZE = 1024;

struct bpf_vlog {
    u32 level;
    char line_buf[VLOG_LINE_SIZE];
    char __user *user_buf;
    u32 used;
    u32 total;
};

bool bpf_vlog_needed(const bpf_vlog *log);
bool bpf_vlog_full(const bpf_vlog *log);

struct bpf_insn_aux {
    union {
        u32 mem_ptr_type;
        struct {
            u32 map_slot;
            u32 map_value_off;
        };
        unsigned long map_ptr_mark;
        s32 saved_call_imm;
        u32 spec_alu_limit;
    };
    u64 tail_call_key;
    s32 ctx_field_bytes;
    u32 seen_pass;
    u8 spill_barrier;
    u8 needs_zext;
    u8 spec_alu_state;
    u32 loaded_idx;
    u8 is_prune_point;
};
static_assert(sizeof(void *) != 4 || sizeof(bpf_insn_aux) == 40);

struct bpf_subprog_rec {
    u32 first_insn;
    u32 first_linfo;
    u16 stack_bytes;
    u8 calls_tail;
    u8 tail_reachable;
    u8 uses_ld_abs;
};
static_assert(sizeof(bpf_subprog_rec) == 16);

// Masking flags of a pointer ALU instruction.
constexpr u8 ALU_SAN_SRC = 1;
constexpr u8 ALU_SAN_DST = 2;
constexpr u8 ALU_NEG_VALUE = 4;
constexpr u8 ALU_NON_POINTER = 8;
constexpr u8 ALU_IMMEDIATE = 16;

struct bpf_helper_proto;
struct bpf_verifier_operations {
    const bpf_helper_proto *(*get_func_proto)(u32 func_id, const bpf_prog *prog);
    bool (*is_valid_access)(int off, int size, int type, const bpf_prog *prog, void *info);
    int (*gen_prologue)(bpf_insn *insn, bool direct_write, const bpf_prog *prog);
    int (*gen_ld_abs)(const bpf_insn *orig, bpf_insn *insn_buf);
    u32 (*convert_ctx_access)(int type, const bpf_insn *src, bpf_insn *dst, bpf_prog *prog, u32 *target_size);
    int (*btf_struct_access)(void *log, const void *t, int off, int size, int atype, u32 *next_btf_id);
};

// Program types with a verifier record; index 0 is type 1.
constexpr unsigned BPF_VERIFIER_TYPES = 32;
extern const bpf_verifier_operations *bpf_verifier_ops_by_type[BPF_VERIFIER_TYPES];

struct bpf_verify_ctx {
    s32 cur_insn;
    s32 prev_insn;
    bpf_prog *prog;
    const bpf_verifier_operations *ops;
    bpf_branch_item *branch_head;
    u32 branch_count;
    u8 strict_align;
    u8 state_test_freq;
    bpf_vstate *live_state;
    bpf_vstate_node **explored;
    bpf_vstate_node *parked_nodes;
    bpf_map *bound_maps[64];
    u32 bound_map_cnt;
    u32 next_id;
    u8 alu_limit_retry;
    u8 priv_ptr_leaks;
    u8 priv_uninit_stack;
    u8 priv_map_ptr_access;
    u8 priv_bpf;
    u8 no_spec_v1_guard;
    u8 no_spec_v4_guard;
    u8 wrote_packet;
    bpf_insn_aux *insn_aux;
    const void *last_linfo_printed;
    bpf_vlog log;
    bpf_subprog_rec subprogs[BPF_MAX_SUBPROGS + 1];
    bpf_id_link id_map[BPF_ID_MAP_SIZE];
    s32 *cfg_state;
    s32 *cfg_stack;
    s32 cfg_top;
    u32 walk_no;
    u32 subprog_total;
    u32 insns_done_at_state, insns_done;
    u32 jumps_done_at_state, jumps_done;
    u64 verify_time;
    u32 max_states_per_insn, total_states, peak_states, longest_mark_walk;
    // Set by a measuring caller: the time precision backtracking took, in
    // nanoseconds, is added up in precision_ns.
    u8 time_precision;
    u64 precision_ns;
};

inline bpf_vframe *cur_frame(bpf_verify_ctx *ctx) { return ctx->live_state->frames[ctx->live_state->cur_frame]; }
inline bpf_tracked_reg *cur_regs(bpf_verify_ctx *ctx) { return cur_frame(ctx)->tracked_regs; }

// Driver and log (verifier.cpp).
[[nodiscard]] int bpf_verify_program(bpf_prog **prog_ref, const bpf_cmd_attr *attr, void __user *uattr);
__printf(2, 3) void bpf_verifier_printf(bpf_verify_ctx *ctx, const char *fmt, ...);
__printf(2, 3) void bpf_verifier_log_write(bpf_verify_ctx *ctx, const char *fmt, ...);
__printf(2, 3) void bpf_log_printf(bpf_vlog *log, const char *fmt, ...);
void bpf_vlog_vprintf(bpf_vlog *log, const char *fmt, va_list args);
void bpf_vlog_rewind(bpf_vlog *log, u32 pos);
__printf(3, 4) void bpf_vlog_source_line(bpf_verify_ctx *ctx, u32 insn, const char *prefix_fmt, ...);
void bpf_verify_stats_print(bpf_verify_ctx *ctx);
extern sleep_mutex bpf_verify_mutex;
// Offsets of the log fields in the load record.
constexpr unsigned BPF_ATTR_LOG_LEVEL = 24;
constexpr unsigned BPF_ATTR_LOG_SIZE = 28;
constexpr unsigned BPF_ATTR_LOG_BUF = 32;
constexpr unsigned BPF_ATTR_LOAD_FLAGS = 44;
constexpr u32 BPF_LOAD_STRICT_ALIGN = 0x1;
constexpr u32 BPF_LOAD_ANY_ALIGN = 0x2;
constexpr u32 BPF_LOAD_TEST_STATE_FREQ = 0x8;

// Function and line information and attach targets (verifier_info.cpp).
struct bpf_attach_target {
    btf_call_model func_model;
    unsigned long target_addr;
    const char *target_fn_name;
    const btf_type_record *target_type;
};
[[nodiscard]] int bpf_btf_info_check(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr);
[[nodiscard]] int bpf_func_info_check(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr);
[[nodiscard]] int bpf_line_info_check(bpf_verify_ctx *ctx, const bpf_cmd_attr *attr, void __user *uattr);
void bpf_func_info_sync(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_attach_btf_check(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_attach_target_check(bpf_vlog *log, const bpf_prog *prog, const bpf_prog *tgt, u32 btf_id,
                                          bpf_attach_target *out);
// The kernel's own type information; null on this system.
extern const btf *bpf_kernel_btf;

// Subprograms and the control-flow check (verifier_cfg.cpp).
[[nodiscard]] int bpf_subprog_add(bpf_verify_ctx *ctx, int off);
[[nodiscard]] int bpf_subprogs_scan(bpf_verify_ctx *ctx);
int bpf_subprog_compare(const void *a, const void *b);
int bpf_subprog_find(bpf_verify_ctx *ctx, int off);
[[nodiscard]] int bpf_cfg_check(bpf_verify_ctx *ctx);

// Registers and bounds (verifier_regs.cpp).
void reg_set_known(bpf_tracked_reg *reg, u64 imm);
void reg_set_unknown(bpf_verify_ctx *ctx, bpf_tracked_reg *reg);
void reg_set_uninit(bpf_verify_ctx *ctx, bpf_tracked_reg *reg);
void mark_reg_known_zero(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno);
void mark_reg_unknown(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno);
void mark_reg_not_init(bpf_verify_ctx *ctx, bpf_tracked_reg *regs, u32 regno);
void reg_bounds_from_var_off(bpf_tracked_reg *reg);
void reg32_bounds_from_var_off(bpf_tracked_reg *reg);
void reg_sync_bounds(bpf_tracked_reg *reg);
void reg_bounds_64_into_32(bpf_tracked_reg *reg);
void reg_bounds_32_into_64(bpf_tracked_reg *reg);
void reg_zext_32_to_64(bpf_tracked_reg *reg);
void reg_unbounded_64(bpf_tracked_reg *reg);
void reg_unbounded_32(bpf_tracked_reg *reg);
void reg_unbounded(bpf_tracked_reg *reg);
bool bpf_insn_reg_is_64(const bpf_insn *insn, u32 regno, int kind);
[[nodiscard]] int reg_mark_read(bpf_verify_ctx *ctx, bpf_tracked_reg *reg, bpf_tracked_reg *parent, u32 flag);
[[nodiscard]] int check_reg_operand(bpf_verify_ctx *ctx, u32 regno, int kind);

// ALU (verifier_alu.cpp).
[[nodiscard]] int adjust_reg_alu(bpf_verify_ctx *ctx, const bpf_insn *insn);
[[nodiscard]] int adjust_ptr_alu(bpf_verify_ctx *ctx, const bpf_insn *insn, bpf_tracked_reg *ptr_reg,
                                 bpf_tracked_reg *off_reg);
bool ptr_offset_sane(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, u32 type);
extern const char *const bpf_alu_op_names[16];

// Jumps (verifier_jmp.cpp).
[[nodiscard]] int check_cond_jump(bpf_verify_ctx *ctx, const bpf_insn *insn, s32 *insn_idx);
bpf_vstate *push_branch_state(bpf_verify_ctx *ctx, s32 insn_idx, s32 prev_insn_idx, bool speculative);
bpf_vstate *push_speculative_path(bpf_verify_ctx *ctx, const bpf_insn *insn, s32 next_idx, s32 cur_idx);
int branch_taken(const bpf_tracked_reg *reg, u64 val, u8 op, bool is32);
void reg_refine_on_branch(bpf_tracked_reg *true_reg, bpf_tracked_reg *false_reg, u64 val, u32 val32, u8 op,
                          bool is32);
void reg_refine_equal(bpf_tracked_reg *a, bpf_tracked_reg *b);
void copy_equal_scalars(bpf_vstate *state, const bpf_tracked_reg *known_reg);
void pkt_range_propagate(bpf_vstate *state, const bpf_tracked_reg *reg, u32 type, bool right_open);
void null_check_mark_regs(bpf_vstate *state, u32 regno, bool is_null);

// States, branches and pruning (verifier_states.cpp).
void bpf_vframe_init(bpf_verify_ctx *ctx, bpf_vframe *frame, s32 call_insn, u32 frame_no, u32 subprog_no);
void bpf_frame_init_regs(bpf_verify_ctx *ctx, bpf_vframe *frame);
[[nodiscard]] int bpf_vstate_copy(bpf_vstate *dst, const bpf_vstate *src);
void bpf_vstate_free(bpf_vstate *state, bool free_self);
[[nodiscard]] int bpf_vframe_resize_refs(bpf_vframe *frame, u32 n, bool keep_old);
// Frames are about 1.3 KB: a cache of their own keeps the walk's many saved
// states from taking 2 KB blocks each. Zeroed; released with their slots.
bpf_vframe *bpf_vframe_alloc();
void bpf_vframe_release(bpf_vframe *frame);
[[nodiscard]] int bpf_vframe_resize_stack(bpf_vframe *frame, u32 bytes, bool keep_old);
[[nodiscard]] int bpf_vframe_copy_refs(bpf_vframe *dst, const bpf_vframe *src);
[[nodiscard]] int bpf_vframe_drop_ref(bpf_vframe *frame, u32 id);
[[nodiscard]] int bpf_branch_pop(bpf_verify_ctx *ctx, s32 *prev_insn, s32 *insn, bool rewind_log);
void update_branch_counts(bpf_verify_ctx *ctx, bpf_vstate *state);
[[nodiscard]] int is_state_visited(bpf_verify_ctx *ctx, s32 insn);
bool bpf_vstates_equivalent(bpf_verify_ctx *ctx, const bpf_vframe *old, const bpf_vframe *cur);
bool bpf_states_equal(bpf_verify_ctx *ctx, const bpf_vstate *old, const bpf_vstate *cur);
bool bpf_reg_equivalent(bpf_verify_ctx *ctx, const bpf_tracked_reg *old_reg, const bpf_tracked_reg *cur_reg,
                        bpf_id_link *id_map);
bool bpf_id_map_match(u32 old_id, u32 cur_id, bpf_id_link *id_map);
bool bpf_scalar_range_within(const bpf_tracked_reg *old_reg, const bpf_tracked_reg *cur_reg);
[[nodiscard]] int bpf_jmp_history_add(bpf_verify_ctx *ctx, bpf_vstate *st);
void bpf_explored_free_all(bpf_verify_ctx *ctx);
// A zeroed node whose state's frame 0 is the node's own; freed with
// everything its state holds.
bpf_vstate_node *bpf_vstate_node_alloc();
void bpf_vstate_node_free(bpf_vstate_node *node);

// Precision (owned by the memory and helper checks; a stand-in for now).
[[nodiscard]] int precision_mark_chain(bpf_verify_ctx *ctx, int frame, int regno, int spi);
void precision_mark_all(bpf_verify_ctx *ctx, bpf_vstate *state);

// The main walk (verifier_walk.cpp).
[[nodiscard]] int bpf_walk_main(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_walk_global_subprogs(bpf_verify_ctx *ctx);
[[nodiscard]] int bpf_walk_subprog(bpf_verify_ctx *ctx, u32 subprog);

// State printing (verifier_print.cpp).
void log_frame_state(bpf_verify_ctx *ctx, const bpf_vframe *frame);
void log_liveness_marks(bpf_verify_ctx *ctx, u32 liveness);

// The instruction printer used by the log.
struct bpf_insn_cbs {
    void (*cb_print)(void *private_data, const char *fmt, ...) __printf(2, 3);
    const char *(*cb_call)(void *private_data, const bpf_insn *insn) = nullptr;
    const char *(*cb_imm)(void *private_data, const bpf_insn *insn, u64 full_imm) = nullptr;
    void *private_data;
};
void bpf_insn_print(const bpf_insn_cbs *cbs, const bpf_insn *insn, bool allow_ptr_leaks);
