// What the verifier and the attachment code ask of a program's types:
// call models of prototypes, spin locks in map values, sorted id sets,
// structure walks for pointer loads and the context lookup.
#pragma once
#include <morvu/btf.h>

struct bpf_vlog;

constexpr u32 BTF_MAX_CALL_ARGS = 11;

struct btf_call_model {
    u8 ret_size;
    u8 nr_args;
    u8 arg_size[12];
};

struct btf_id_set {
    u32 cnt;
    u32 ids[];
};

enum : int { BTF_WALK_SCALAR, BTF_WALK_PTR, BTF_WALK_STRUCT };

[[nodiscard]] int btf_call_model_build(bpf_vlog *log, const btf *b, const btf_type_record *func,
                                       const char *name, btf_call_model *m);
[[nodiscard]] int btf_spin_lock_offset(const btf *b, const btf_type_record *t);
bool btf_id_set_contains(const btf_id_set *set, u32 id);
const btf_member *btf_prog_context_type(bpf_vlog *log, const btf *b, const btf_type_record *t, u32 prog_type,
                                        int arg);
[[nodiscard]] int btf_struct_walk(bpf_vlog *log, const btf *b, const btf_type_record *t, int off, int size,
                                  u32 *next_btf_id);
[[nodiscard]] int btf_struct_field_access(bpf_vlog *log, const btf *b, const btf_type_record *t, int off,
                                          int size, int atype, u32 *next_btf_id);
bool btf_struct_ids_match(bpf_vlog *log, const btf *b, int off, u32 id, u32 need_type_id);

// Global functions, extensions and the context of BTF-typed programs.
struct bpf_verify_ctx;
struct bpf_tracked_reg;
struct bpf_prog;
struct bpf_ctx_access_info;
[[nodiscard]] int btf_global_func_args_prepare(bpf_verify_ctx *ctx, int subprog, bpf_tracked_reg *regs);
[[nodiscard]] int btf_global_func_args_match(bpf_verify_ctx *ctx, int subprog, bpf_tracked_reg *regs);
[[nodiscard]] int btf_extension_type_match(bpf_vlog *log, const bpf_prog *prog, const btf *btf2,
                                           const btf_type_record *t2);
bool btf_context_access_check(int off, int size, int type, const bpf_prog *prog, bpf_ctx_access_info *info);
