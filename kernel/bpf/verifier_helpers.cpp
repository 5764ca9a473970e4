// Calls of kernel helpers: the prototype the program type offers, every
// argument against its kind (maps, keys and values, memory with its size,
// context, spin locks, sockets), references taken and released, the map
// passed and the helper agreeing with each other, and what the call
// leaves in R0-R5.
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_map.h>
#include <morvu/bug.h>
#include <morvu/errno.h>

namespace {

constexpr u32 MAP_PROG_ARRAY = 3;
constexpr u32 MAP_SOCKMAP = 15;
constexpr u32 MAP_SOCKHASH = 18;

// Helper 1 hands out a counted reference just for the two socket map types, so the answer depends
// on the map and is final only after the argument loop has filled meta.map_ptr. With no map, id 1
// counts as not acquiring.
bool is_acquiring(u32 n, const bpf_map *map)
{
    if (n == 84 || n == 85 || n == 99 || n == 131)
        return true;
    return n == 1 && map && (map->map_type == MAP_SOCKMAP || map->map_type == MAP_SOCKHASH);
}
// Superset of is_acquiring that needs no map, for proto_sane, which runs before any argument has
// been looked at. An id added to is_acquiring has to be added here as well.
bool may_acquire(u32 n) { return n == 1 || n == 84 || n == 85 || n == 99 || n == 131; }
bool is_releasing(u32 n) { return n == 86 || n == 132 || n == 133; }
// The result of these helpers takes over the ref_obj_id of the argument, so a later release of
// that reference also invalidates the cast pointer. Ids 136 to 140 are inclusive at both ends.
bool is_ptr_cast(u32 n) { return n == 95 || n == 96 || (n >= 136 && n <= 140); }
bool records_map(u32 n) { return n == 12 || n == 1 || n == 2 || n == 3 || n == 87 || n == 88 || n == 89; }
bool is_mem_arg(u32 t) { return t == HA_MEM || t == HA_MEM_OR_NULL || t == HA_MEM_OUT; }
bool is_size_arg(u32 t) { return t == HA_SIZE || t == HA_SIZE_OR_ZERO; }
bool may_be_null_arg(u32 t)
{
    return t == HA_MAP_VALUE_OR_NULL || t == HA_MEM_OR_NULL || t == HA_CTX_OR_NULL || t == HA_SOCKET_OR_NULL ||
           t == HA_ALLOC_MEM_OR_NULL;
}

bool reg_known_zero(const bpf_tracked_reg *r) { return r->type == RT_SCALAR && tnum_equals_const(r->var_off, 0); }

// The register types each argument kind accepts; an empty list has none.
struct type_list {
    u32 types[7];
    u32 count;
};
constexpr type_list MAP_KEY_TYPES = {{RT_STACK, RT_PKT, RT_PKT_META, RT_MAP_VALUE}, 4};
constexpr type_list MEM_TYPES = {{RT_STACK, RT_PKT, RT_PKT_META, RT_MAP_VALUE, RT_MEM, RT_RDONLY_BUF, RT_RDWR_BUF}, 7};
constexpr type_list SOCK_COMMON_TYPES = {{RT_SOCK_COMMON, RT_SOCK, RT_TCP_SOCK, RT_XDP_SOCK}, 4};
constexpr type_list KPTR_SOCK_COMMON_TYPES = {{RT_SOCK_COMMON, RT_SOCK, RT_TCP_SOCK, RT_XDP_SOCK, RT_BTF_ID}, 5};

// HA_NONE and HA_ANY do not get here, because check_helper_arg returns earlier for both. A kind
// without a case yields nullptr, which the caller reports as an internal error, so a new argument
// kind needs an entry here.
const type_list *accepted_types(u32 arg)
{
    static constexpr type_list map = {{RT_MAP_PTR}, 1}, scalar = {{RT_SCALAR}, 1}, ctxt = {{RT_CTX}, 1},
                                 value = {{RT_MAP_VALUE}, 1}, sock = {{RT_SOCK}, 1}, kptr = {{RT_BTF_ID}, 1},
                                 alloc = {{RT_MEM}, 1}, percpu = {{RT_PERCPU_BTF_ID}, 1};
    switch (arg) {
    case HA_MAP: return &map;
    case HA_MAP_KEY:
    case HA_MAP_VALUE:
    case HA_MAP_VALUE_OUT:
    case HA_MAP_VALUE_OR_NULL:
    case HA_INT_PTR:
    case HA_LONG_PTR: return &MAP_KEY_TYPES;
    case HA_MEM:
    case HA_MEM_OR_NULL:
    case HA_MEM_OUT: return &MEM_TYPES;
    case HA_SIZE:
    case HA_SIZE_OR_ZERO:
    case HA_ALLOC_SIZE_OR_ZERO: return &scalar;
    case HA_CTX:
    case HA_CTX_OR_NULL: return &ctxt;
    case HA_SPIN_LOCK: return &value;
    case HA_SOCK_COMMON: return &SOCK_COMMON_TYPES;
    case HA_SOCKET:
    case HA_SOCKET_OR_NULL: return &sock;
    case HA_KPTR: return &kptr;
    case HA_ALLOC_MEM:
    case HA_ALLOC_MEM_OR_NULL: return &alloc;
    case HA_KPTR_SOCK_COMMON: return &KPTR_SOCK_COMMON_TYPES;
    case HA_PERCPU_KPTR: return &percpu;
    default: return nullptr;
    }
}

int misconfigured(bpf_verify_ctx *ctx)
{
    bpf_verifier_printf(ctx, "kernel subsystem misconfigured verifier\n");
    return -EINVAL;
}

int check_helper_arg_type(bpf_verify_ctx *ctx, u32 regno, u32 arg)
{
    const type_list *list = accepted_types(arg);
    if (!list) {
        bpf_verifier_printf(ctx, "verifier internal error: unsupported arg type %d\n", (int)arg);
        return -EFAULT;
    }
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    for (u32 i = 0; i < list->count; i++) {
        if (list->types[i] != reg->type)
            continue;
        // Being listed is not enough for this type: an RT_BTF_ID register passed for HA_KPTR or
        // HA_KPTR_SOCK_COMMON ends here with -EFAULT. RT_PERCPU_BTF_ID is a separate type and
        // passes.
        if (reg->type == RT_BTF_ID) {
            // No kernel type information: no expected type can match.
            bpf_verifier_printf(ctx, "verifier internal error: missing arg compatible BTF ID\n");
            return -EFAULT;
        }
        return 0;
    }
    bpf_verifier_printf(ctx, "R%d type=%s expected=", (int)regno, bpf_reg_type_name(reg->type));
    for (u32 i = 0; i + 1 < list->count; i++)
        bpf_verifier_printf(ctx, "%s, ", bpf_reg_type_name(list->types[i]));
    bpf_verifier_printf(ctx, "%s\n", bpf_reg_type_name(list->types[list->count - 1]));
    return -EACCES;
}

} // namespace

// Checks a lock or unlock on the register and updates the state's single spin_lock_id, where 0
// means no lock is held. The register must already be known to be RT_MAP_VALUE, which
// accepted_types ensures for HA_SPIN_LOCK, since map_ptr is used at once.
int helper_spin_lock(bpf_verify_ctx *ctx, u32 regno, bool is_lock)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    const bpf_map *map = reg->map_ptr;
    if (!tnum_is_known(reg->var_off)) {
        bpf_verifier_printf(ctx,
                            "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n",
                            (int)regno);
        return -EINVAL;
    }
    if (!map->type_info) {
        bpf_verifier_printf(ctx, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map->object_name);
        return -EINVAL;
    }
    if (map->lock_offset < 0) {
        if (map->lock_offset == -E2BIG)
            bpf_verifier_printf(ctx, "map '%s' has more than one 'struct bpf_spin_lock'\n", map->object_name);
        else if (map->lock_offset == -ENOENT)
            bpf_verifier_printf(ctx, "map '%s' doesn't have 'struct bpf_spin_lock'\n", map->object_name);
        else
            bpf_verifier_printf(ctx, "map '%s' is not a struct type or bpf_spin_lock is mangled\n",
                                map->object_name);
        return -EINVAL;
    }
    // The position is the sum of the constant in var_off and the fixed offset: 8 in var_off.bits
    // and 8 in off match a lock_offset of 16.
    const s64 at = (s64)reg->var_off.bits + reg->off;
    if (map->lock_offset != at) {
        bpf_verifier_printf(ctx, "off %lld doesn't point to 'struct bpf_spin_lock'\n", (long long)at);
        return -EINVAL;
    }
    bpf_vstate *st = ctx->live_state;
    if (is_lock) {
        if (st->spin_lock_id) {
            bpf_verifier_printf(ctx, "Locking two bpf_spin_locks are not allowed\n");
            return -EINVAL;
        }
        // The id tells apart the results of different lookups. verify_helper_call draws a fresh
        // one for each returned value that has a lock, so locking through one result and unlocking
        // through another is refused even when both point to the same element.
        st->spin_lock_id = reg->id;
        return 0;
    }
    if (!st->spin_lock_id) {
        bpf_verifier_printf(ctx, "bpf_spin_unlock without taking a lock\n");
        return -EINVAL;
    }
    if (st->spin_lock_id != reg->id) {
        bpf_verifier_printf(ctx, "bpf_spin_unlock of different lock\n");
        return -EINVAL;
    }
    st->spin_lock_id = 0;
    return 0;
}

namespace {

// A program of type 28 is judged by the type of its target, so it gets the rights of the program
// it attaches to. Without aux or a target its own type is used.
u32 effective_type(const bpf_prog *prog)
{
    if (prog->prog_type == 28 && prog->aux && prog->aux->target_prog)
        return prog->aux->target_prog->prog_type;
    return prog->prog_type;
}

// Helper 3 is allowed for one program type more than helper 2, and type 26 passes just when its
// expected_attach is 28. For helper ids other than 2 and 3 the answer is false, with the message
// logged.
bool sockmap_update_allowed(bpf_verify_ctx *ctx, u32 n)
{
    const u32 pt = effective_type(ctx->prog);
    if (n == 2 || n == 3) {
        switch (pt) {
        case 1:
        case 3:
        case 4:
        case 6:
        case 21:
        case 22:
        case 30: return true;
        case 13:
            if (n == 3)
                return true;
            break;
        case 26:
            if (ctx->prog->expected_attach == 28)
                return true;
            break;
        default: break;
        }
    }
    bpf_verifier_printf(ctx, "cannot update sockmap in this context\n");
    return false;
}

template <typename... T> bool in_list(u32 n, T... l) { return ((n == (u32)l) || ...); }

// Looks at the pair from both sides. The first switch lists the helpers a restricted map accepts,
// the second the maps a restricted helper accepts, so a pair without a rule on one side can still
// be caught on the other. Map type 4 with helper 1 fails in the first; map type 2 with helper 12
// has no rule there and fails in the second, which wants type 3.
int helper_map_compat(bpf_verify_ctx *ctx, const bpf_map *map, u32 n)
{
    bool ok = true;
    switch (map->map_type) {
    case 3:
        ok = n == 12;
        if (ok && ctx->subprog_total > 1) {
            bpf_verifier_printf(ctx, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
            return -EINVAL;
        }
        break;
    case 4: ok = in_list(n, 22, 25, 55, 111, 121); break;
    case 7: ok = n == 27; break;
    case 8: ok = n == 33 || n == 37; break;
    case 12:
    case 13: ok = n == 1; break;
    case 14:
    case 25:
    case 17: ok = n == 51 || n == 1; break;
    case 16: ok = n == 51; break;
    // The order of the operands counts: sockmap_update_allowed writes to the log when it refuses,
    // so it must run only after the plain list has failed to match.
    case 15: ok = in_list(n, 52, 53, 60, 82, 1) || sockmap_update_allowed(ctx, n); break;
    case 18: ok = in_list(n, 70, 71, 72, 82, 1) || sockmap_update_allowed(ctx, n); break;
    case 19:
    case 21: ok = n == 81; break;
    case 20: ok = n == 82; break;
    case 22:
    case 23: ok = in_list(n, 87, 88, 89); break;
    case 24: ok = n == 107 || n == 108; break;
    case 27: ok = in_list(n, 130, 131, 134); break;
    case 28: ok = n == 145 || n == 146; break;
    default: break;
    }
    if (ok) {
        const u32 t = map->map_type;
        switch (n) {
        case 12: ok = t == 3; break;
        case 22:
        case 25:
        case 55:
        case 111:
        case 121: ok = t == 4; break;
        case 27: ok = t == 7; break;
        case 33:
        case 37: ok = t == 8; break;
        case 51: ok = in_list(t, 14, 25, 16, 17); break;
        case 52:
        case 53:
        case 60: ok = t == 15; break;
        case 70:
        case 71:
        case 72: ok = t == 18; break;
        case 81: ok = t == 19 || t == 21; break;
        case 82: ok = in_list(t, 20, 15, 18); break;
        case 87:
        case 88:
        case 89: ok = t == 22 || t == 23; break;
        case 107:
        case 108: ok = t == 24; break;
        case 130:
        case 131:
        case 134: ok = t == 27; break;
        case 145:
        case 146: ok = t == 28; break;
        default: break;
        }
    }
    if (ok)
        return 0;
    bpf_verifier_printf(ctx, "cannot pass map_type %d into func %s#%d\n", (int)map->map_type, bpf_helper_name(n),
                        (int)n);
    return -EINVAL;
}

// Checks the prototype itself, before any register. Later code leans on it: check_helper_arg
// checks the memory at regno - 1 when it meets a size, so a memory kind and its size must be
// direct neighbours. One HA_MEM_OUT at most is allowed, as meta has a single raw_mode.
bool proto_sane(const bpf_helper_proto *p, u32 n)
{
    int outs = 0, socks = 0;
    for (int i = 0; i < 5; i++) {
        const u32 t = p->arg_type[i];
        outs += t == HA_MEM_OUT;
        socks += t == HA_SOCK_COMMON;
        if (is_size_arg(t) && (i == 0 || !is_mem_arg(p->arg_type[i - 1])))
            return false;
        if (is_mem_arg(t) && (i == 4 || !is_size_arg(p->arg_type[i + 1])))
            return false;
        if ((t == HA_KPTR) != (p->arg_btf_id[i] != nullptr))
            return false;
    }
    return outs <= 1 && socks <= 1 && !(socks && may_acquire(n));
}

// Checks argument i, which lives in register i + 1, and leaves in meta what later arguments and
// the caller need. Arguments must be checked in ascending order: a key or value needs the map_ptr
// left by HA_MAP, and a size needs the raw_mode left by the memory argument before it.
int check_helper_arg(bpf_verify_ctx *ctx, int i, helper_call_meta *meta, const bpf_helper_proto *proto)
{
    const u32 regno = (u32)i + 1;
    u32 arg = proto->arg_type[i];
    if (arg == HA_NONE)
        return 0;
    int err = check_reg_operand(ctx, regno, OP_SRC);
    if (err)
        return err;
    bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    if (arg == HA_ANY) {
        if (!ctx->priv_ptr_leaks && reg_is_pointer(reg)) {
            bpf_verifier_printf(ctx, "R%d leaks addr into helper function\n", (int)regno);
            return -EACCES;
        }
        return 0;
    }
    if (reg_type_is_pkt(reg->type) && !direct_packet_access_allowed(ctx, meta, BPF_ACCESS_READ)) {
        bpf_verifier_printf(ctx, "helper access to the packet is not allowed\n");
        return -EACCES;
    }
    if (arg == HA_MAP_VALUE || arg == HA_MAP_VALUE_OUT || arg == HA_MAP_VALUE_OR_NULL) {
        if (!meta->map_ptr) {
            bpf_verifier_printf(ctx, "invalid map_ptr to access map->type\n");
            return -EACCES;
        }
        const u32 mt = meta->map_ptr->map_type;
        // For the two socket map types the value argument is a socket, not bytes of value_size.
        // Replacing the kind makes the type check look for sockets and sends the switch below to
        // its default, so no memory range is checked.
        if (mt == MAP_SOCKMAP || mt == MAP_SOCKHASH) {
            if (arg != HA_MAP_VALUE) {
                bpf_verifier_printf(ctx, "invalid arg_type for sockmap/sockhash\n");
                return -EINVAL;
            }
            arg = HA_KPTR_SOCK_COMMON;
        }
    }
    // A known zero skips the type check, as it is a scalar and would match none of the pointer
    // lists. The cases below must therefore cope with it: HA_MAP_VALUE_OR_NULL returns early, and
    // null memory is settled together with its size in helper_mem_range_check.
    const bool null_passed = may_be_null_arg(arg) && reg_known_zero(reg);
    if (!null_passed) {
        err = check_helper_arg_type(ctx, regno, arg);
        if (err)
            return err;
        if (reg->type == RT_CTX) {
            err = ctx_reg_pristine_check(ctx, reg, regno);
            if (err)
                return err;
        }
    }
    // meta has room for one reference per call, and the release and cast steps in
    // verify_helper_call act on it. Two arguments with references would leave it unclear which one
    // is meant, so the second is refused even if the ids are equal.
    if (reg->ref_obj_id) {
        if (meta->ref_obj_id) {
            bpf_verifier_printf(ctx, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n",
                                (int)regno, reg->ref_obj_id, meta->ref_obj_id);
            return -EFAULT;
        }
        meta->ref_obj_id = reg->ref_obj_id;
    }
    switch (arg) {
    case HA_MAP:
        meta->map_ptr = reg->map_ptr;
        return 0;
    case HA_MAP_KEY:
        if (!meta->map_ptr) {
            bpf_verifier_printf(ctx, "invalid map_ptr to access map->key\n");
            return -EACCES;
        }
        return helper_mem_range_check(ctx, regno, (int)meta->map_ptr->key_size, false, nullptr);
    case HA_MAP_VALUE:
    case HA_MAP_VALUE_OUT:
    case HA_MAP_VALUE_OR_NULL:
        if (null_passed)
            return 0;
        if (!meta->map_ptr) {
            bpf_verifier_printf(ctx, "invalid map_ptr to access map->value\n");
            return -EACCES;
        }
        // raw_mode has to be set before the range check, which uses it to choose between a read
        // and a write check of a map value.
        meta->raw_mode = arg == HA_MAP_VALUE_OUT;
        return helper_mem_range_check(ctx, regno, (int)meta->map_ptr->value_size, false, meta);
    case HA_PERCPU_KPTR:
        if (!reg->btf_id) {
            bpf_verifier_printf(ctx, "Helper has invalid btf_id in R%d\n", (int)regno);
            return -EACCES;
        }
        meta->ret_btf_id = reg->btf_id;
        return 0;
    case HA_SPIN_LOCK:
        if (meta->func_id == 93 || meta->func_id == 94)
            return helper_spin_lock(ctx, regno, meta->func_id == 93) ? -EACCES : 0;
        bpf_verifier_printf(ctx, "verifier internal error\n");
        return -EFAULT;
    case HA_MEM:
    case HA_MEM_OR_NULL:
    case HA_MEM_OUT:
        meta->raw_mode = arg == HA_MEM_OUT;
        return 0;
    case HA_SIZE:
    case HA_SIZE_OR_ZERO: {
        meta->msize_max_value = reg->umax_value;
        // A size only known by its bounds: the buffer must be initialised
        // whatever the helper would write.
        helper_call_meta *m = tnum_is_known(reg->var_off) ? meta : nullptr;
        if (reg->smin_value < 0) {
            bpf_verifier_printf(ctx, "R%d min value is negative, either use unsigned or 'var &= const'\n",
                                (int)regno);
            return -EACCES;
        }
        // A size that may be zero gets a check of its own for 0 bytes, with zero allowed for
        // HA_SIZE_OR_ZERO alone. With bounds 0 to 64 there are two checks, of 0 and of 64 bytes;
        // with 8 to 64 the one at 64 is enough.
        if (reg->umin_value == 0) {
            err = helper_mem_range_check(ctx, regno - 1, 0, arg == HA_SIZE_OR_ZERO, m);
            if (err)
                return err;
        }
        // Has to come before the cast to int below, which could otherwise cut or negate a large
        // bound.
        if (reg->umax_value >= (u64)BPF_MAX_VAR_OFF) {
            bpf_verifier_printf(ctx, "R%d unbounded memory access, use 'var &= const' or 'if (var < const)'\n",
                                (int)regno);
            return -EACCES;
        }
        err = helper_mem_range_check(ctx, regno - 1, (int)reg->umax_value, arg == HA_SIZE_OR_ZERO, m);
        if (err)
            return err;
        // The checks relied on the bounds of this scalar, so it is marked precise along with the
        // values it came from; otherwise a state with a different size could be taken as
        // equivalent when paths are pruned.
        return precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, (int)regno, -1);
    }
    case HA_ALLOC_SIZE_OR_ZERO:
        if (!tnum_is_known(reg->var_off)) {
            bpf_verifier_printf(ctx, "R%d unbounded size, use 'var &= const' or 'if (var < const)'\n", (int)regno);
            return -EACCES;
        }
        meta->mem_size = (int)reg->var_off.bits;
        return 0;
    case HA_INT_PTR:
    case HA_LONG_PTR: {
        const int size = arg == HA_INT_PTR ? 4 : 8;
        err = helper_mem_range_check(ctx, regno, size, false, meta);
        if (err)
            return err;
        return check_access_alignment(ctx, reg, 0, size, true);
    }
    default:
        return 0;
    }
}

// Visits the registers of every frame up to the current one and those spilled to their stacks,
// since copies of a pointer may sit in a caller too. Stack slots are 8 bytes, so a stack_size of
// 24 means slots 0 to 2. fn gets the live register and may change it.
template <typename F> void for_each_reg(bpf_vstate *st, F fn)
{
    for (u32 f = 0; f <= st->cur_frame; f++) {
        bpf_vframe *fr = st->frames[f];
        if (!fr)
            continue;
        for (unsigned r = 0; r < BPF_REG_COUNT; r++)
            fn(&fr->tracked_regs[r]);
        for (s32 s = 0; s < fr->stack_size / 8; s++)
            if (fr->stack_slots[s].slot_type[0] == SLOT_SPILL)
                fn(&fr->stack_slots[s].spilled_reg);
    }
}

} // namespace

// Map pointer marks of a call site.
constexpr unsigned long BPF_MAP_PTR_UNPRIV = 1;
constexpr unsigned long BPF_MAP_PTR_POISON = 0xeb9e;
constexpr u64 BPF_MAP_KEY_POISON = 1ULL << 63;
constexpr u64 BPF_MAP_KEY_SEEN = 1ULL << 62;

// Checks size bytes at the register by the rules of the memory it points to. meta may be null,
// which means a plain read; with raw_mode set the helper is going to write. It serves fixed key
// and value sizes as well as the bounds of a size argument.
int helper_mem_range_check(bpf_verify_ctx *ctx, u32 regno, int size, bool zero_size_allowed, helper_call_meta *meta)
{
    bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    switch (reg->type) {
    case RT_PKT:
    case RT_PKT_META:
        return packet_access_check(ctx, regno, reg->off, size, zero_size_allowed);
    case RT_MAP_VALUE:
        if (map_access_mode_check(ctx, regno, reg->off, size,
                                  meta && meta->raw_mode ? BPF_ACCESS_WRITE : BPF_ACCESS_READ))
            return -EACCES;
        return map_value_access_check(ctx, regno, reg->off, size, zero_size_allowed);
    case RT_MEM:
        return mem_region_range_check(ctx, regno, reg->off, size, reg->mem_size, zero_size_allowed);
    case RT_RDONLY_BUF:
        if (meta && meta->raw_mode)
            return -EACCES;
        return ctx_buffer_access_check(ctx, reg, regno, reg->off, size, zero_size_allowed, "rdonly",
                                       ctx->prog->aux ? &ctx->prog->aux->max_ro_access : nullptr);
    case RT_RDWR_BUF:
        return ctx_buffer_access_check(ctx, reg, regno, reg->off, size, zero_size_allowed, "rdwr",
                                       ctx->prog->aux ? &ctx->prog->aux->max_rw_access : nullptr);
    case RT_STACK:
        return stack_range_init_check(ctx, regno, reg->off, size, zero_size_allowed, BPF_SRC_HELPER, meta);
    default:
        // A null pointer is fine if nothing is accessed through it. Null with a size of 16, or
        // null for a kind that forbids zero sizes, falls through to the error.
        if (zero_size_allowed && size == 0 && reg_known_zero(reg))
            return 0;
        bpf_verifier_printf(ctx, "R%d type=%s expected=%s\n", (int)regno, bpf_reg_type_name(reg->type),
                            bpf_reg_type_name(RT_STACK));
        return -EACCES;
    }
}

int bpf_ref_leak_check(bpf_verify_ctx *ctx)
{
    const bpf_vframe *f = cur_frame(ctx);
    for (u32 i = 0; i < f->held_ref_cnt; i++)
        bpf_verifier_printf(ctx, "Unreleased reference id=%d alloc_insn=%d\n", (int)f->held_refs[i].id,
                            (int)f->held_refs[i].alloc_insn);
    return f->held_ref_cnt ? -EINVAL : 0;
}

// Must run after the argument loop, which fills map_ptr, and before R0 to R5 are reset, because
// the tail call index is read from R3.
static int record_map_use(bpf_verify_ctx *ctx, const helper_call_meta *meta, u32 n, s32 insn_idx)
{
    if (!records_map(n))
        return 0;
    bpf_map *map = meta->map_ptr;
    if (!map)
        return misconfigured(ctx);
    if ((map->map_flags & BPF_F_RDONLY_PROG) && (n == 3 || n == 2 || n == 87 || n == 88)) {
        bpf_verifier_printf(ctx, "write into map forbidden\n");
        return -EACCES;
    }
    bpf_insn_aux *aux = &ctx->insn_aux[insn_idx];
    const unsigned long mark =
        reinterpret_cast<unsigned long>(map) | (map->no_spec_guard ? 0UL : BPF_MAP_PTR_UNPRIV);
    // A call site can be verified several times on different paths. The first visit stores the
    // map; the same map again changes nothing, and another map turns the mark into the poison
    // value, which then stays. The comparison masks bit 0, so the unprivileged mark does not make
    // a map differ from itself.
    if (!aux->map_ptr_mark)
        aux->map_ptr_mark = mark;
    else if (aux->map_ptr_mark != BPF_MAP_PTR_POISON &&
             (aux->map_ptr_mark & ~BPF_MAP_PTR_UNPRIV) != reinterpret_cast<unsigned long>(map))
        aux->map_ptr_mark = BPF_MAP_PTR_POISON;
    if (n != 12)
        return 0;
    if (map->map_type != MAP_PROG_ARRAY)
        return misconfigured(ctx);
    const bpf_tracked_reg *r3 = &cur_regs(ctx)[BPF_REG_3];
    if (r3->type == RT_SCALAR && tnum_is_known(r3->var_off) && r3->var_off.bits < map->max_entries) {
        int err = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, BPF_REG_3, -1);
        if (err)
            return err;
        const u64 key = r3->var_off.bits | BPF_MAP_KEY_SEEN;
        if (!(aux->tail_call_key & BPF_MAP_KEY_SEEN))
            aux->tail_call_key = key;
        else if (aux->tail_call_key != key)
            aux->tail_call_key = BPF_MAP_KEY_POISON;
    } else {
        aux->tail_call_key = BPF_MAP_KEY_POISON;
    }
    return 0;
}

// Order matters throughout: the prototype is settled first, then all arguments, then the effects
// that still need the argument registers, and only then are R0 to R5 wiped and R0 rebuilt from
// ret_type. A new step that reads R1 to R5 must stay before the wipe.
int verify_helper_call(bpf_verify_ctx *ctx, s32 func_id, s32 insn_idx)
{
    const u32 n = (u32)func_id;
    if (n >= BPF_HELPER_COUNT) {
        bpf_verifier_printf(ctx, "invalid func %s#%d\n", bpf_helper_name(n), func_id);
        return -EINVAL;
    }
    const bpf_helper_proto *proto =
        ctx->ops && ctx->ops->get_func_proto ? ctx->ops->get_func_proto(n, ctx->prog) : nullptr;
    if (!proto) {
        bpf_verifier_printf(ctx, "unknown func %s#%d\n", bpf_helper_name(n), func_id);
        return -EINVAL;
    }
    // A record without a function cannot be called: the rewrite would
    // leave a call to nowhere.
    if (!proto->func && n != 12) {
        bpf_verifier_printf(ctx, "unknown func %s#%d\n", bpf_helper_name(n), func_id);
        return -EINVAL;
    }
    if (proto->allowed && !proto->allowed(ctx->prog)) {
        bpf_verifier_printf(ctx, "helper call is not allowed in probe\n");
        return -EINVAL;
    }
    const bool changes_data = proto->func && bpf_helper_changes_packet(proto->func);
    if (changes_data && proto->arg_type[0] != HA_CTX) {
        bpf_verifier_printf(ctx, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", bpf_helper_name(n),
                            func_id);
        return -EINVAL;
    }
    helper_call_meta meta = {};
    meta.pkt_access = proto->pkt_access;
    meta.func_id = n;
    meta.regno = -1;
    if (!proto_sane(proto, n)) {
        bpf_verifier_printf(ctx, "kernel subsystem misconfigured func %s#%d\n", bpf_helper_name(n), func_id);
        return -EINVAL;
    }
    int err;
    for (int i = 0; i < 5; i++) {
        err = check_helper_arg(ctx, i, &meta, proto);
        if (err)
            return err;
    }
    err = record_map_use(ctx, &meta, n, insn_idx);
    if (err)
        return err;
    // Replays the helper's write byte by byte, so the memory counts as written afterwards. The
    // base register is still intact here; it is destroyed with R0 to R5 below. If regno stayed -1
    // the loop does not run.
    for (int i = 0; meta.regno >= 0 && i < meta.access_size; i++) {
        err = verify_mem_access(ctx, insn_idx, (u32)meta.regno, i, BPF_B, BPF_ACCESS_WRITE, -1, false);
        if (err)
            return err;
    }
    bpf_vstate *st = ctx->live_state;
    // A tail call that succeeds does not come back, so references still held would never be
    // released.
    if (n == 12) {
        err = bpf_ref_leak_check(ctx);
        if (err) {
            bpf_verifier_printf(ctx, "tail_call would lead to reference leak\n");
            return err;
        }
    } else if (is_releasing(n)) {
        err = bpf_vframe_drop_ref(cur_frame(ctx), meta.ref_obj_id);
        if (err || !meta.ref_obj_id) {
            bpf_verifier_printf(ctx, "func %s#%d reference has not been acquired before\n", bpf_helper_name(n),
                                func_id);
            return err ? err : -EINVAL;
        }
        // Copies of the released pointer can live in other frames and in spill slots; each
        // register with this ref_obj_id becomes unknown, so none can be used as a pointer again.
        const u32 id = meta.ref_obj_id;
        for_each_reg(st, [&](bpf_tracked_reg *r) {
            if (r->ref_obj_id == id)
                reg_set_unknown(ctx, r);
        });
    }
    bpf_tracked_reg *regs = cur_regs(ctx);
    // R2 must be read here, before the loop below clears it.
    if (n == 81 && !reg_known_zero(&regs[BPF_REG_2])) {
        bpf_verifier_printf(ctx, "get_local_storage() doesn't support non-zero flags\n");
        return -EINVAL;
    }
    for (unsigned r = BPF_REG_0; r <= BPF_REG_5; r++) {
        mark_reg_not_init(ctx, regs, r);
        err = check_reg_operand(ctx, r, OP_DST_NO_MARK);
        if (err)
            return err;
    }
    bpf_tracked_reg *r0 = &regs[BPF_REG_0];
    r0->low32_def_insn = 0;
    switch (proto->ret_type) {
    case HR_INT:
        mark_reg_unknown(ctx, regs, BPF_REG_0);
        break;
    case HR_VOID:
        r0->type = RT_UNINIT;
        break;
    case HR_MAP_VALUE:
    case HR_MAP_VALUE_OR_NULL:
        if (!meta.map_ptr)
            return misconfigured(ctx);
        mark_reg_known_zero(ctx, regs, BPF_REG_0);
        r0->map_ptr = meta.map_ptr;
        if (proto->ret_type == HR_MAP_VALUE) {
            r0->type = RT_MAP_VALUE;
            // The id is what helper_spin_lock uses to match an unlock to its lock, so a value
            // without a lock can do without one. The nullable variant gets its id further down.
            if (meta.map_ptr->lock_offset >= 0)
                r0->id = ++ctx->next_id;
        } else {
            r0->type = RT_MAP_VALUE_OR_NULL;
        }
        break;
    case HR_SOCKET_OR_NULL:
    case HR_TCP_SOCK_OR_NULL:
    case HR_SOCK_COMMON_OR_NULL:
        mark_reg_known_zero(ctx, regs, BPF_REG_0);
        r0->type = proto->ret_type == HR_SOCKET_OR_NULL     ? RT_SOCK_OR_NULL
                   : proto->ret_type == HR_TCP_SOCK_OR_NULL ? RT_TCP_SOCK_OR_NULL
                                                            : RT_SOCK_COMMON_OR_NULL;
        break;
    case HR_ALLOC_MEM_OR_NULL:
        mark_reg_known_zero(ctx, regs, BPF_REG_0);
        r0->type = RT_MEM_OR_NULL;
        r0->mem_size = (u32)meta.mem_size;
        break;
    case HR_MEM_OR_KPTR:
    case HR_MEM_OR_KPTR_OR_NULL:
        // Resolving the returned type needs the kernel's type information.
        bpf_verifier_printf(ctx, "unable to resolve the size of type '%s': %ld\n", "", (long)-EINVAL);
        return -EINVAL;
    case HR_KPTR_OR_NULL:
        if (!proto->ret_btf_id || !*proto->ret_btf_id) {
            bpf_verifier_printf(ctx, "invalid return type %d of func %s#%d\n", (int)proto->ret_type,
                                bpf_helper_name(n), func_id);
            return -EINVAL;
        }
        mark_reg_known_zero(ctx, regs, BPF_REG_0);
        r0->type = RT_BTF_ID_OR_NULL;
        r0->btf_id = *proto->ret_btf_id;
        break;
    default:
        bpf_verifier_printf(ctx, "unknown return type %d of func %s#%d\n", (int)proto->ret_type, bpf_helper_name(n),
                            func_id);
        return -EINVAL;
    }
    if (reg_type_may_be_null(r0->type))
        r0->id = ++ctx->next_id;
    // For a cast the id of the argument carries over, and is 0 if no argument held a reference; an
    // acquiring helper gets an entry of its own instead.
    if (is_ptr_cast(n)) {
        r0->ref_obj_id = meta.ref_obj_id;
    } else if (is_acquiring(n, meta.map_ptr)) {
        bpf_vframe *f = cur_frame(ctx);
        // Growing the array also advances held_ref_cnt, so the new entry is at held_ref_cnt - 1.
        // insn_idx is kept there for the leak message.
        err = bpf_vframe_resize_refs(f, f->held_ref_cnt + 1, true);
        if (err)
            return err;
        const u32 id = ++ctx->next_id;
        f->held_refs[f->held_ref_cnt - 1] = {id, (u32)insn_idx};
        r0->id = id;
        r0->ref_obj_id = id;
    }
    if (proto->ret_type == HR_INT && (n == 45 || n == 67 || n == 114 || n == 115)) {
        // Narrows R0 to the range from -4095 to the largest size the program may pass: with a size
        // bound of 64 the result is -4095 to 64. reg_sync_bounds carries the new limits over to
        // the other bounds.
        r0->smin_value = -4095;
        r0->s32_min_value = -4095;
        r0->smax_value = (s64)meta.msize_max_value;
        r0->s32_max_value = (s32)(u32)meta.msize_max_value;
        reg_sync_bounds(r0);
    }
    if (meta.map_ptr) {
        err = helper_map_compat(ctx, meta.map_ptr, n);
        if (err)
            return err;
    }
    if (n == 67 || n == 141) {
        bpf_verifier_printf(ctx, "func %s#%d not supported without CONFIG_PERF_EVENTS\n", bpf_helper_name(n),
                            func_id);
        return -ENOTSUPP;
    }
    // The packet may have moved or changed length, so old pointers into it and to its end must not
    // be used any more, in whichever frame they are. The program has to fetch them anew from the
    // context.
    if (changes_data) {
        for_each_reg(st, [&](bpf_tracked_reg *r) {
            if (r->type == RT_PKT || r->type == RT_PKT_META || r->type == RT_PKT_END)
                reg_set_unknown(ctx, r);
        });
    }
    return 0;
}
