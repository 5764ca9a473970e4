// The BPF execution core: instructions, program objects with their
// auxiliary record and statistics, program arrays, the image registry and
// the interpreter's entries. Programs run only through `run_entry`.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/atomic64.h>
#include <morvu/gfp.h>
#include <morvu/jump_label.h>
#include <morvu/list.h>
#include <morvu/mutex.h>
#include <morvu/rbtree.h>
#include <morvu/rcupdate.h>
#include <morvu/workqueue_types.h>
#include <uapi/bpf.h>

#ifndef __user
#define __user
#endif

struct bpf_map;
struct bpf_prog;
struct bpf_prog_auxrec;
struct prog_offload;
struct exception_entry;
struct skbuff;
struct uid_accounting;
struct btf;

// One 8-byte instruction, in the processor's order. The register byte
// holds the destination in its upper four bits, the source in the lower.
struct bpf_insn {
    u8 code;
    u8 regs;
    s16 off;
    s32 imm;
};
static_assert(sizeof(bpf_insn) == 8);

constexpr u8 bpf_dst_reg(const bpf_insn &i) { return i.regs >> 4; }
constexpr u8 bpf_src_reg(const bpf_insn &i) { return i.regs & 0xf; }
constexpr u8 bpf_regs(unsigned dst, unsigned src) { return (u8)((dst & 0xf) << 4 | (src & 0xf)); }
constexpr bpf_insn bpf_make_insn(u8 code, unsigned dst, unsigned src, s16 off, s32 imm)
{
    return bpf_insn{code, bpf_regs(dst, src), off, imm};
}

// Longest program a patch may grow without proving its jumps still fit.
constexpr u32 BPF_PATCH_PROBE_LEN = 32767;
constexpr u32 BPF_MAX_POKES = 1024;
constexpr u32 BPF_MAX_TAIL_CALLS = 32;
constexpr unsigned BPF_INTERP_ENTRIES = 16;
constexpr unsigned BPF_MAX_STACK = 512;
// The interpreter's hidden scratch register.
constexpr unsigned BPF_REG_AX = 11;

// Flag bits of prog_bits.
constexpr u16 BPF_PROG_RUNS_NATIVE = 0x8000;
constexpr u16 BPF_PROG_NATIVE_WANTED = 0x4000;
constexpr u16 BPF_PROG_CB_TOUCHED = 0x1000;
constexpr u16 BPF_PROG_ROUTE_REALM_USED = 0x0800;
constexpr u16 BPF_PROG_CONSTS_BLINDED = 0x0400;
constexpr u16 BPF_PROG_OVERRIDES_RETURN = 0x0100;
constexpr u16 BPF_PROG_ATTACH_TYPE_ENFORCED = 0x0040;

using bpf_run_fn = u32 (*)(const void *ctx, const bpf_insn *insn);
using bpf_args_fn = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const bpf_insn *insn);
using bpf_helper_fn = u64 (*)(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);

struct bpf_prog_stats_rec {
    u64 run_cnt;
    u64 run_time_ns;
} __attribute__((aligned(16)));

// An executable image known to the kernel-text test and the exception
// fix-up; last_addr itself belongs to the image.
struct bpf_image_sym {
    unsigned long first_addr;
    unsigned long last_addr;
    char sym_name[128];
    list_head list_node;
    rb_node tree_node[2];
    bool is_prog;
};

struct bpf_poke_desc {
    void *target_addr;
    void *bypass_addr;
    void *bypass_target_addr;
    bpf_map *map;
    u32 key;
    u8 target_stable;
    u8 adj_off;
    u16 reason;
    u32 insn_idx;
};
constexpr u16 BPF_POKE_REASON_TAIL_CALL = 0;

struct bpf_func_info {
    u32 insn_off;
    u32 type_id;
};
struct bpf_line_info {
    u32 insn_off;
    u32 file_name_off;
    u32 line_off;
    u32 line_col;
};
static_assert(sizeof(bpf_line_info) == 16);
// Kept beside each function record: its linkage, and whether its
// arguments could not be described.
struct bpf_func_flags {
    u16 linkage;
    u8 unreliable;
    u8 pad;
};
static_assert(sizeof(bpf_func_flags) == 4);
struct btf_type_record;

struct bpf_prog_auxrec {
    atomic64_t refcnt;
    u32 bound_map_cnt;
    u32 max_ctx_offset;
    u32 max_pkt_offset;
    u32 max_tp_access;
    u32 stack_bytes;
    u32 prog_id;
    u32 subprog_cnt;
    u32 subprog_index;
    u32 attach_btf_id;
    u32 ctx_arg_cnt;
    u32 max_ro_access;
    u32 max_rw_access;
    const void *ctx_args;
    sleep_mutex dst_mutex;
    bpf_prog *target_prog;
    void *target_tramp;
    // Link in a trampoline's program list; never linked while unhashed,
    // poisoned once taken off, so a program joins a list at most once.
    hlist_node tramp_hlist;
    bool dev_bound;
    prog_offload *offload; // the device binding of a device-bound program
    bool sleepable;
    const char *attach_fn_name;
    bpf_prog **subprog_objs;
    void *native_priv;
    bpf_poke_desc *poke_table;
    u32 poke_cnt;
    bpf_image_sym image_sym;
    const void *prog_type_ops;
    bpf_map **bound_maps;
    sleep_mutex used_maps_mutex;
    bpf_prog *owner;
    uid_accounting *charged_user;
    u64 loaded_at;
    char obj_name[16];
    btf *prog_btf;
    bpf_func_info *func_info;
    bpf_func_flags *func_info_flags;
    const btf_type_record *attach_fn_proto;
    u32 saved_target_type;
    u32 saved_target_attach;
    u8 raw_tp_btf;
    bpf_line_info *line_info;
    void **native_line_info;
    u32 func_info_count;
    u32 line_info_count;
    u32 fixup_cnt;
    exception_entry *fixup_table;
    bpf_prog_stats_rec *run_stats;
    union {
        work_item release_work;
        rcu_callback_node rcu;
    };
};

struct bpf_prog {
    u16 page_count;
    u16 prog_bits;
    u32 prog_type;
    u32 expected_attach;
    u32 len;
    u32 native_len;
    u8 prog_tag[8];
    bpf_prog_auxrec *aux;
    void *classic_copy;
    bpf_run_fn run_entry;
    bpf_insn insnsi[];
};

// Bytes of a program object of n instructions, before rounding to pages.
constexpr size_t bpf_prog_size(u32 n) { return offsetof(bpf_prog, insnsi) + 8 * (size_t)n; }

// Run-time statistics are on while the switch's count is above zero.
extern static_key bpf_stats_enabled_key;
u32 bpf_prog_run_stats(const bpf_prog *prog, const void *ctx);
inline u32 bpf_prog_run(const bpf_prog *prog, const void *ctx)
{
    // A plain read: the switch orders nothing, and a run that sees it a
    // moment late only goes uncounted.
    if (unlikely(__atomic_load_n(&bpf_stats_enabled_key.enabled, __ATOMIC_RELAXED) > 0))
        return bpf_prog_run_stats(prog, ctx);
    return prog->run_entry(ctx, prog->insnsi);
}

// Map objects. Every map type embeds bpf_map first in its own record and
// supplies a table of operations; an empty slot is not offered.
struct bpf_cmd_attr;
struct file;
struct seq_file;
struct vm_area_struct;
struct poll_request;

struct bpf_map_operations {
    int (*map_check_attr)(const bpf_cmd_attr *attr) = nullptr;
    bpf_map *(*map_create)(const bpf_cmd_attr *attr) = nullptr;
    void (*map_release)(bpf_map *map, file *map_file) = nullptr;
    void (*map_free)(bpf_map *map) = nullptr;
    int (*map_next_key)(bpf_map *map, const void *key, void *next_key) = nullptr;
    void (*map_release_uref)(bpf_map *map) = nullptr;
    void *(*map_lookup_sys)(bpf_map *map, const void *key) = nullptr;
    int (*map_lookup_batch)(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr) = nullptr;
    int (*map_lookup_and_delete_batch)(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr) = nullptr;
    int (*map_update_batch)(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr) = nullptr;
    int (*map_delete_batch)(bpf_map *map, file *map_file, const bpf_cmd_attr *attr, bpf_cmd_attr __user *uattr) = nullptr;
    void *(*map_lookup)(bpf_map *map, const void *key) = nullptr;
    int (*map_update)(bpf_map *map, const void *key, const void *value, u64 flags) = nullptr;
    int (*map_delete)(bpf_map *map, const void *key) = nullptr;
    int (*map_push)(bpf_map *map, const void *value, u64 flags) = nullptr;
    int (*map_pop)(bpf_map *map, void *value) = nullptr;
    int (*map_peek)(bpf_map *map, void *value) = nullptr;
    void *(*map_fd_get)(bpf_map *map, file *map_file, int fd) = nullptr;
    void (*map_fd_put)(void *ptr, bool deferred) = nullptr;
    int (*map_gen_lookup)(bpf_map *map, bpf_insn *insn_buf) = nullptr;
    u32 (*map_fd_sys_lookup)(void *ptr) = nullptr;
    void (*map_show_elem)(bpf_map *map, const void *key, seq_file *m) = nullptr;
    int (*map_check_btf)(const bpf_map *map, const btf *b, const void *key_type, const void *value_type) = nullptr;
    int (*map_poke_track)(bpf_map *map, bpf_prog_auxrec *aux) = nullptr;
    void (*map_poke_untrack)(bpf_map *map, bpf_prog_auxrec *aux) = nullptr;
    void (*map_poke_run)(bpf_map *map, u32 key, bpf_prog *old_prog, bpf_prog *new_prog) = nullptr;
    int (*map_direct_value_addr)(const bpf_map *map, u64 *imm, u32 off) = nullptr;
    int (*map_direct_value_meta)(const bpf_map *map, u64 imm, u32 *off) = nullptr;
    int (*map_mmap)(bpf_map *map, vm_area_struct *vma) = nullptr;
    unsigned int (*map_poll)(bpf_map *map, file *f, poll_request *req) = nullptr;
    int (*map_storage_charge)(void *smap, void *owner, u32 size) = nullptr;
    void (*map_storage_uncharge)(void *smap, void *owner, u32 size) = nullptr;
    void **(*map_owner_storage)(void *owner) = nullptr;
    bool (*map_template_equal)(const bpf_map *tmpl, const bpf_map *map) = nullptr;
    const char *map_btf_name = nullptr;
    int *map_btf_id = nullptr;
    const void *iter_info = nullptr;
};

// Locked-memory charge: pages against the charged user's limit.
struct bpf_map_charge {
    u32 pages;
    uid_accounting *user;
};

struct alignas(32) bpf_map {
    const bpf_map_operations *ops;
    bpf_map *inner_meta;
    u32 map_type;
    u32 key_size;
    u32 value_size;
    u32 max_entries;
    u32 map_flags;
    s32 lock_offset;
    u32 id;
    s32 numa_node;
    u32 key_type_ref;
    u32 value_type_ref;
    btf *type_info;
    bpf_map_charge charge;
    char object_name[16];
    u32 kernel_value_type_ref;
    bool no_spec_guard;
    bool frozen;
    atomic64_t refcnt;
    atomic64_t usercnt;
    work_item free_work;
    rcu_callback_node rcu;
    sleep_mutex freeze_mutex;
    atomic64_t writers;
    bool free_after_gp;
};

// The owner of a program array, decided by the first program checked or
// stored: every later one must match it. Program arrays are descriptor
// arrays (bpf_array); the owner lives in their auxiliary record.
struct bpf_prog_array_owner {
    u32 owner_prog_type;
    bool owner_jited;
};

// Effective program arrays of the hooks: items up to one whose program is
// null; removed programs leave bpf_placeholder_prog behind.
struct bpf_prog_array_item {
    bpf_prog *prog;
    void *cgroup_storage[2];
};
struct bpf_effective_prog_array {
    rcu_callback_node rcu;
    bpf_prog_array_item items[];
};

extern bpf_prog bpf_placeholder_prog;
// The shared empty list: the terminating item only, never freed. Laid out
// as a one-item array, since a flexible array cannot be given items.
struct bpf_empty_prog_array {
    rcu_callback_node rcu;
    bpf_prog_array_item items[1];
};
static_assert(offsetof(bpf_empty_prog_array, items) == offsetof(bpf_effective_prog_array, items));
extern bpf_empty_prog_array bpf_shared_empty_array;
inline bpf_effective_prog_array *bpf_prog_array_empty()
{
    return reinterpret_cast<bpf_effective_prog_array *>(&bpf_shared_empty_array);
}

// Program objects (core.cpp).
bpf_prog *bpf_prog_alloc_bare(size_t size, gfp_t extra);
bpf_prog *bpf_prog_alloc(size_t size, gfp_t extra);
bpf_prog *bpf_prog_resize(bpf_prog *prog, size_t size, gfp_t extra);
void bpf_prog_free_memory(bpf_prog *prog);
void bpf_prog_free(bpf_prog *prog);
void bpf_prog_release_maps(bpf_prog_auxrec *aux, bpf_map **maps, u32 count);
[[nodiscard]] int bpf_prog_compute_tag(bpf_prog *prog);
[[nodiscard]] int bpf_prog_native_linfo_alloc(bpf_prog *prog);
void bpf_prog_native_linfo_free(bpf_prog *prog);
void bpf_prog_native_linfo_trim(bpf_prog *prog);
void bpf_prog_linfo_free(bpf_prog *prog);
extern "C" u64 __bpf_call_base(u64, u64, u64, u64, u64);
u64 bpf_event_output(bpf_map *map, u64 flags, void *meta, u64 meta_size, void *ctx, u64 ctx_size,
                     unsigned long (*copy)(void *dst, const void *src, unsigned long off, unsigned long len));

// Patching (patch.cpp).
[[nodiscard]] int bpf_adjust_branches(bpf_prog *prog, u32 pos, s32 end_old, s32 end_new, bool probe);
bpf_prog *bpf_prog_patch_insn(bpf_prog *prog, u32 off, const bpf_insn *patch, u32 n);
[[nodiscard]] int bpf_prog_remove_insns(bpf_prog *prog, u32 off, u32 cnt);

// The interpreter (interp.cpp).
extern const bpf_run_fn bpf_interp_entries[BPF_INTERP_ENTRIES];
extern const bpf_args_fn bpf_interp_entries_args[BPF_INTERP_ENTRIES];
extern const u8 bpf_opcode_accepted[256];
inline bool bpf_opcode_known(u8 code) { return bpf_opcode_accepted[code]; }
u64 bpf_kernel_read_guarded(void *dst, u32 size, const void *src);
u32 bpf_prog_ret1(const void *ctx, const bpf_insn *insn);
// Interpreter entry index for a stack of the given bytes.
constexpr unsigned bpf_interp_index(u32 stack)
{
    return ((stack < 1 ? 1 : stack) + 31) / 32 - 1;
}

// Program arrays, runtime selection and defaults (prog_array.cpp).
bpf_prog *bpf_prog_select_runtime(bpf_prog *prog, int *err);
bool bpf_prog_array_owner_check(bpf_map *map, const bpf_prog *prog);
void bpf_interp_patch_call(bpf_insn *call, u32 depth);
bpf_effective_prog_array *bpf_prog_array_new(u32 count, gfp_t flags);
void bpf_prog_array_release(bpf_effective_prog_array *array);
u32 bpf_prog_array_count(const bpf_effective_prog_array *array);
bool bpf_prog_array_is_void(const bpf_effective_prog_array *array);
[[nodiscard]] int bpf_prog_array_ids_to_user(const bpf_effective_prog_array *array, u32 __user *ubuf, u32 cnt);
[[nodiscard]] int bpf_prog_array_clear_at(bpf_effective_prog_array *array, int index);
[[nodiscard]] int bpf_prog_array_set_at(bpf_effective_prog_array *array, int index, bpf_prog *prog);
[[nodiscard]] int bpf_prog_add_poke(bpf_prog *prog, const bpf_poke_desc *desc);
void bpf_random_state_init_once();
u64 bpf_helper_random_u32(u64, u64, u64, u64, u64);
u64 bpf_helper_cpu_id(u64, u64, u64, u64, u64);
const void *bpf_trace_printk_proto_get();
bpf_prog *bpf_native_translate(bpf_prog *prog);
bool bpf_native_needs_zext();
[[nodiscard]] int bpf_text_poke(void *ip, int type, void *old_addr, void *new_addr);

// The image registry and executable memory (images.cpp).
struct bpf_native_header {
    u32 pages;
    u32 pad;
    u8 image[];
};
void bpf_image_sym_add(bpf_image_sym *sym);
void bpf_image_sym_del(bpf_image_sym *sym);
void bpf_prog_syms_add(bpf_prog *prog);
void bpf_prog_syms_del_all(bpf_prog *prog);
bpf_image_sym *bpf_ksym_find_by_addr(unsigned long addr);
bool bpf_address_in_image(unsigned long addr);
const exception_entry *bpf_image_extable_search(unsigned long addr);
u64 bpf_native_area_size();
[[nodiscard]] int bpf_native_mem_charge(u32 pages);
void bpf_native_mem_uncharge(u32 pages);
void *bpf_native_mem_alloc(unsigned long size);
void bpf_native_mem_free(void *addr);
int bpf_jit_limits_init();
extern long bpf_native_pages_used;
extern u64 bpf_native_limit_max;
extern u64 bpf_native_limit;

// The bpf system call (syscall.cpp). The record is 120 bytes in the
// processor's big-endian order; fields are read by offset.
constexpr unsigned BPF_CMD_COUNT = 36;
struct bpf_cmd_attr {
    u8 bytes[120];
} __attribute__((aligned(8)));
static_assert(sizeof(bpf_cmd_attr) == 120);
inline u32 bpf_attr_u32(const bpf_cmd_attr *a, unsigned off)
{
    return (u32)a->bytes[off] << 24 | (u32)a->bytes[off + 1] << 16 | (u32)a->bytes[off + 2] << 8 | a->bytes[off + 3];
}
inline u64 bpf_attr_u64(const bpf_cmd_attr *a, unsigned off)
{
    return (u64)bpf_attr_u32(a, off) << 32 | bpf_attr_u32(a, off + 4);
}
inline void bpf_attr_set_u32(bpf_cmd_attr *a, unsigned off, u32 v)
{
    a->bytes[off] = (u8)(v >> 24);
    a->bytes[off + 1] = (u8)(v >> 16);
    a->bytes[off + 2] = (u8)(v >> 8);
    a->bytes[off + 3] = (u8)v;
}
inline void bpf_attr_set_u64(bpf_cmd_attr *a, unsigned off, u64 v)
{
    bpf_attr_set_u32(a, off, (u32)(v >> 32));
    bpf_attr_set_u32(a, off + 4, (u32)v);
}
// A user address held in a 64-bit field; the upper half is ignored on
// this 32-bit machine.
inline void __user *bpf_attr_uptr(const bpf_cmd_attr *a, unsigned off)
{
    return reinterpret_cast<void __user *>((unsigned long)bpf_attr_u64(a, off));
}
long bpf_syscall_dispatch(int cmd, const void __user *uattr, unsigned int size);
[[nodiscard]] int bpf_user_struct_tail_check(const void __user *uaddr, size_t ksize, size_t usize);
bool bpf_capable();
extern int sysctl_unprivileged_bpf_disabled;
extern sleep_mutex bpf_stats_mutex;

// Owned elsewhere, used by the core.
void bpf_prog_put(bpf_prog *prog);
void bpf_cbpf_jit_compile(bpf_prog *prog);
void bpf_cbpf_jit_free(bpf_prog *prog);
