// The state of one type-information load, shared by the loader and the
// per-kind rules, and the per-kind operation table.
#pragma once
#include <morvu/bpf_verifier.h>
#include <morvu/btf.h>

// A load carries one btf_check_env through the handlers of btf_kind_handlers, a table with one
// slot per kind. The handlers share its log, phase and resolve stack. Pending types wait as frames
// on that stack, so nesting is held in the environment itself.
struct btf_show_state;

struct btf_resolve_frame {
    const btf_type_record *t;
    u32 type_id;
    // Kept per frame, so a type can continue at this member after another type has been handled.
    // Sixteen bits reach index 65535.
    u16 next_member;
};

// BTF_NOT_VISITED is zero, so a zero-filled visit_states array marks every type as unvisited.
enum : u8 { BTF_NOT_VISITED, BTF_VISITED, BTF_RESOLVED };
enum : u32 { BTF_RESOLVE_TBD, BTF_RESOLVE_PTR, BTF_RESOLVE_STRUCT_OR_ARRAY };
enum : u32 { BTF_PHASE_META, BTF_PHASE_RESOLVE };

struct btf_check_env {
    btf *b;
    u8 *visit_states;
    // Fixed storage: an index must stay below BTF_MAX_RESOLVE_DEPTH, which bounds nesting.
    btf_resolve_frame stack[BTF_MAX_RESOLVE_DEPTH];
    bpf_vlog log;
    u32 log_type_id;
    u32 top_stack;
    u32 phase;
    u32 resolve_mode;
};

struct btf_kind_operations {
    s32 (*check_meta)(btf_check_env *env, const btf_type_record *t, u32 meta_left);
    int (*resolve)(btf_check_env *env, btf_resolve_frame *v);
    int (*check_member)(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                        const btf_type_record *mt);
    // Same signature as check_member, so a caller can select either without changing its
    // arguments.
    int (*check_kflag_member)(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                              const btf_type_record *mt);
    void (*log_details)(btf_check_env *env, const btf_type_record *t);
    // Takes no btf_check_env, so printing cannot depend on load state.
    void (*show)(btf_show_state *show, const btf_type_record *t, u32 type_id, const void *data, u8 bits_offset);
};

extern const btf_kind_operations btf_kind_handlers[BTF_KIND_COUNT];

// Log lines (btf.cpp).
__printf(2, 3) void btf_log_plain(btf_check_env *env, const char *fmt, ...);
__printf(4, 5) void btf_log_type(btf_check_env *env, const btf_type_record *t, bool details, const char *fmt, ...);
__printf(4, 5) void btf_log_member(btf_check_env *env, const btf_type_record *s, const btf_member *m,
                                   const char *fmt, ...);
__printf(4, 5) void btf_log_secinfo(btf_check_env *env, const btf_type_record *s, const btf_var_secinfo *v,
                                    const char *fmt, ...);
bool btf_name_valid(const btf *b, u32 off);

// Resolution (btf_kinds.cpp).
[[nodiscard]] int btf_type_resolve(btf_check_env *env, const btf_type_record *t, u32 type_id);
bool btf_env_resolved(const btf_check_env *env, u32 type_id);
