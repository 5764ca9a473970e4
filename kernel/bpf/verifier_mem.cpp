// One load or store through a pointer register: alignment, the rules of
// each pointer kind (context, map value, memory, packet, flow keys,
// sockets, buffers, typed pointers), the range checks shared with the
// helper-call checks, and the narrowing of what a short load gives.
#include <morvu/bpf_vchecks.h>
#include <morvu/bpf_map.h>
#include <morvu/atomic64.h>
#include <morvu/errno.h>
#include <morvu/string.h>

// The modelled packet starts this many bytes into its buffer.
static constexpr int NET_IP_ALIGN = 2;

// Turns the size field of an opcode into bytes. An unknown code gives -1, which verify_mem_access
// tests before the size enters any sum.
int bpf_access_size(u8 size_code)
{
    switch (size_code) {
    case BPF_W: return 4;
    case BPF_H: return 2;
    case BPF_B: return 1;
    case BPF_DW: return 8;
    default: return -1;
    }
}

bool reg_is_pointer(const bpf_tracked_reg *reg) { return reg->type != RT_SCALAR; }

// True when storing value_regno would expose an address to a program that lacks priv_ptr_leaks. A
// negative value_regno means that no register takes part, and testing it first keeps the array
// index from going below zero.
static bool value_leaks(bpf_verify_ctx *ctx, int value_regno)
{
    return value_regno >= 0 && !ctx->priv_ptr_leaks && reg_is_pointer(&cur_regs(ctx)[value_regno]);
}

static const char *align_text(u32 type)
{
    switch (type) {
    case RT_FLOW_KEYS: return "flow keys ";
    case RT_MAP_VALUE: return "value ";
    case RT_CTX: return "context ";
    case RT_STACK: return "stack ";
    case RT_SOCK: return "sock ";
    case RT_SOCK_COMMON: return "sock_common ";
    case RT_TCP_SOCK: return "tcp_sock ";
    case RT_XDP_SOCK: return "xdp_sock ";
    default: return "";
    }
}

// Adds the constant offsets to the register's var_off and asks whether the sum is known to be a
// multiple of size. It adds reg->off itself, so callers pass the bare offset of the instruction.
// One-byte accesses pass at once; stack accesses are held to alignment whatever the flags say.
int check_access_alignment(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, int off, int size, bool strict_once)
{
    bool strict = ctx->strict_align || strict_once;
    if (reg->type == RT_STACK)
        strict = true;
    if (size == 1 || !strict)
        return 0;
    char tn[48];
    if (reg_type_is_pkt(reg->type)) {
        // Alignment is judged by the place in the buffer, not in the packet. With no variable
        // part, a 4-byte load at packet offset 14 gives 2+14=16 and passes; one at offset 12 gives
        // 14 and is refused.
        const tnum t = tnum_plus(reg->var_off, tnum_from_const((u64)(s64)(NET_IP_ALIGN + reg->off + off)));
        if (!tnum_aligned_to(t, (u64)size)) {
            tnum_strn(tn, sizeof(tn), reg->var_off);
            bpf_verifier_printf(ctx, "misaligned packet access off %d+%s+%d+%d size %d\n", NET_IP_ALIGN, tn,
                                reg->off, off, size);
            return -EACCES;
        }
        return 0;
    }
    const tnum t = tnum_plus(reg->var_off, tnum_from_const((u64)(s64)(reg->off + off)));
    if (!tnum_aligned_to(t, (u64)size)) {
        tnum_strn(tn, sizeof(tn), reg->var_off);
        bpf_verifier_printf(ctx, "misaligned %saccess off %s+%d+%d size %d\n", align_text(reg->type), tn, reg->off,
                            off, size);
        return -EACCES;
    }
    return 0;
}

// Tests one concrete offset; the callers supply the ends of the register's range. The access may
// touch the limit: with mem_size 16, off 12 and size 4 end at 16 and pass, while size 8 ends at 20
// and fails. The offset is 64 bits wide so that the sum is not cut to an int.
static int mem_range_check(bpf_verify_ctx *ctx, u32 regno, s64 off, int size, u32 mem_size, bool zero_size_allowed)
{
    if (off >= 0 && (size > 0 || (size == 0 && zero_size_allowed)) && off + size <= (s64)mem_size)
        return 0;
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    switch (reg->type) {
    case RT_MAP_VALUE:
        bpf_verifier_printf(ctx, "invalid access to map value, value_size=%d off=%d size=%d\n", (int)mem_size,
                            (int)off, size);
        break;
    case RT_PKT_META:
    case RT_PKT:
    case RT_PKT_END:
        bpf_verifier_printf(ctx, "invalid access to packet, off=%d size=%d, R%d(id=%d,off=%d,r=%d)\n", (int)off,
                            size, (int)regno, (int)reg->id, (int)off, (int)mem_size);
        break;
    default:
        bpf_verifier_printf(ctx, "invalid access to memory, mem_size=%u off=%d size=%d\n", mem_size, (int)off,
                            size);
        break;
    }
    return -EACCES;
}

static int negative_min_text(bpf_verify_ctx *ctx, u32 regno)
{
    bpf_verifier_printf(ctx,
                        "R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
                        (int)regno);
    return -EACCES;
}

// Proves that an access stays inside a region for each value the register can hold, by testing the
// lowest and the highest offset. Only the variable part is added here, so off must already contain
// reg->off.
int mem_region_range_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, u32 mem_size, bool zero_size_allowed)
{
    if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL))
        log_frame_state(ctx, cur_frame(ctx));
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    const s64 smin = reg->smin_value;
    // A negative minimum is acceptable when the constant part makes up for it: off 8 with smin -4
    // starts at 4. It is refused when unbounded, when the sum does not fit 32 bits, or when the
    // sum is still negative.
    if (smin < 0 && (smin == S64_MIN || (s64)off + smin != (s64)(s32)((s64)off + smin) || (s64)off + smin < 0))
        return negative_min_text(ctx, regno);
    int err = mem_range_check(ctx, regno, (s64)off + smin, size, mem_size, zero_size_allowed);
    if (err) {
        bpf_verifier_printf(ctx, "R%d min value is outside of the allowed memory range\n", (int)regno);
        return err;
    }
    // This has to come before the second range check: it keeps the maximum small enough to be cast
    // to a signed number and added to off without overflow.
    if (reg->umax_value >= (u64)BPF_MAX_VAR_OFF) {
        bpf_verifier_printf(ctx, "R%d unbounded memory access, make sure to bounds check any such access\n",
                            (int)regno);
        return -EACCES;
    }
    err = mem_range_check(ctx, regno, (s64)off + (s64)reg->umax_value, size, mem_size, zero_size_allowed);
    if (err) {
        bpf_verifier_printf(ctx, "R%d max value is outside of the allowed memory range\n", (int)regno);
        return err;
    }
    return 0;
}

// Looks only at the map's flags; off and size merely fill the message, and the range is checked
// separately. The register must carry a map_ptr, which is read without a test.
int map_access_mode_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, int type)
{
    const bpf_map *map = cur_regs(ctx)[regno].map_ptr;
    if (type == BPF_ACCESS_WRITE && (map->map_flags & BPF_F_RDONLY_PROG)) {
        bpf_verifier_printf(ctx, "write into map forbidden, value_size=%d off=%d size=%d\n", (int)map->value_size,
                            off, size);
        return -EACCES;
    }
    if (type == BPF_ACCESS_READ && (map->map_flags & BPF_F_WRONLY_PROG)) {
        bpf_verifier_printf(ctx, "read from map forbidden, value_size=%d off=%d size=%d\n", (int)map->value_size,
                            off, size);
        return -EACCES;
    }
    return 0;
}

int map_value_access_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, bool zero_size_allowed)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    const bpf_map *map = reg->map_ptr;
    int err = mem_region_range_check(ctx, regno, off, size, map->value_size, zero_size_allowed);
    if (err)
        return err;
    if (map->lock_offset >= 0) {
        // Two ranges overlap when each starts before the other ends. With the lock at bytes 16 to
        // 19, an 8-byte access at 12 is refused, since 12 < 20 and 16 < 20; a 4-byte access at 12
        // ends at 16 and passes. For a variable offset, a possible touch is enough to refuse.
        const s64 lock = map->lock_offset;
        // The range checks above bound both ends well inside 64 bits.
        if (reg->smin_value + off < lock + 4 && lock < (s64)reg->umax_value + off + size) {
            bpf_verifier_printf(ctx, "bpf_spin_lock cannot be accessed directly by load/store\n");
            return -EACCES;
        }
    }
    return 0;
}

// Compares only the constant offset with pkt_range, the bytes proven present from this pointer on;
// the variable part is already inside the pointer that the proof was made for. A pkt_range of 0
// therefore refuses any access of one byte or more.
int packet_access_check(bpf_verify_ctx *ctx, u32 regno, int off, int size, bool zero_size_allowed)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    if (reg->smin_value < 0)
        return negative_min_text(ctx, regno);
    // A negative pkt_range has to be caught before the cast: -1 as u32 would be 4294967295 and let
    // nearly any offset through.
    int err = reg->pkt_range < 0 ? -EINVAL
                                 : mem_range_check(ctx, regno, off, size, (u32)reg->pkt_range, zero_size_allowed);
    if (err) {
        bpf_verifier_printf(ctx, "R%d offset is outside of the packet\n", (int)regno);
        return err;
    }
    if (ctx->prog->aux) {
        // The last byte the access can reach, with the variable part at its maximum: off 4, size 4
        // and umax 10 give 17. The aux field keeps the largest value seen.
        const u32 reach = (u32)(off + size - 1) + (u32)reg->umax_value;
        if (reach > ctx->prog->aux->max_pkt_offset)
            ctx->prog->aux->max_pkt_offset = reach;
    }
    return 0;
}

// A context field is identified by its constant offset in the instruction, so the pointer must be
// unmoved. Adding 8 to the register and loading at 0 is refused, even where loading at 8 through
// the untouched register would pass.
int ctx_reg_pristine_check(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, u32 regno)
{
    if (reg->off) {
        bpf_verifier_printf(ctx, "dereference of modified ctx ptr R%d off=%d disallowed\n", (int)regno, reg->off);
        return -EACCES;
    }
    if (!tnum_equals_const(reg->var_off, 0)) {
        char tn[48];
        tnum_strn(tn, sizeof(tn), reg->var_off);
        bpf_verifier_printf(ctx, "variable ctx access var_off=%s disallowed\n", tn);
        return -EACCES;
    }
    return 0;
}

// There is no buffer size to compare with here. Instead *max_field grows to the furthest end seen,
// for example 12 for off 8 and size 4. A variable offset is refused because it has no single end
// to record. A null max_field skips the recording, and the unnamed flag has no effect.
int ctx_buffer_access_check(bpf_verify_ctx *ctx, const bpf_tracked_reg *reg, u32 regno, int off, int size, bool,
                            const char *name, u32 *max_field)
{
    if (off < 0) {
        bpf_verifier_printf(ctx, "R%d invalid %s buffer access: off=%d, size=%d\n", (int)regno, name, off, size);
        return -EACCES;
    }
    if (!tnum_equals_const(reg->var_off, 0)) {
        char tn[48];
        tnum_strn(tn, sizeof(tn), reg->var_off);
        bpf_verifier_printf(ctx, "R%d invalid variable buffer offset: off=%d, var_off=%s\n", (int)regno, off, tn);
        return -EACCES;
    }
    if (max_field && (u32)(off + size) > *max_field)
        *max_field = (u32)(off + size);
    return 0;
}

// This is not a pure query: granting access can also set wrote_packet. Where meta is given, the
// middle group of types answers with the helper's own pkt_access and leaves the mark alone. A
// program of type 28 that has a target is judged by the target's type.
bool direct_packet_access_allowed(bpf_verify_ctx *ctx, const helper_call_meta *meta, int type)
{
    const bpf_prog *prog = ctx->prog;
    u32 pt = prog->prog_type;
    if (pt == 28 && prog->aux && prog->aux->target_prog)
        pt = prog->aux->target_prog->prog_type;
    switch (pt) {
    case 8:
    case 10:
    case 11:
    case 19:
    case 21:
    case 22:
        if (type == BPF_ACCESS_WRITE)
            return false;
        [[fallthrough]];
    case 3:
    case 4:
    case 6:
    case 12:
    case 14:
    case 16:
        if (meta)
            return meta->pkt_access;
        ctx->wrote_packet = 1;
        return true;
    case 25:
        if (type == BPF_ACCESS_WRITE)
            ctx->wrote_packet = 1;
        return true;
    default:
        return false;
    }
}

// Leaves the decision to the is_valid_access callback; without one, every access is refused. The
// outputs are written only on success, and btf_id only for the two BTF pointer types, so the
// caller must preset both.
static int ctx_access_check(bpf_verify_ctx *ctx, s32 insn_idx, int off, int size, int type, u32 *reg_type,
                            u32 *btf_id)
{
    bpf_ctx_access_info info = {RT_SCALAR, 0, 0, &ctx->log};
    const bpf_verifier_operations *ops = ctx->ops;
    if (ops && ops->is_valid_access && ops->is_valid_access(off, size, type, ctx->prog, &info)) {
        if (info.reg_type == RT_BTF_ID || info.reg_type == RT_BTF_ID_OR_NULL)
            *btf_id = info.btf_id;
        else
            ctx->insn_aux[insn_idx].ctx_field_bytes = (s32)info.ctx_field_size;
        *reg_type = info.reg_type;
        if (ctx->prog->aux && (u32)(off + size) > ctx->prog->aux->max_ctx_offset)
            ctx->prog->aux->max_ctx_offset = (u32)(off + size);
        return 0;
    }
    bpf_verifier_printf(ctx, "invalid bpf_context access off=%d size=%d\n", off, size);
    bpf_vlog_source_line(ctx, (u32)insn_idx, "; ");
    return -EACCES;
}

// Loads the value of a read-only frozen map now, when the offset is known.
static int map_frozen_value_read(const bpf_map *map, u64 off, int size, u64 *val)
{
    u64 addr = 0;
    // The map callback takes a 32-bit offset; a larger one would be cut and point at the wrong
    // bytes.
    if (off > 0xffffffffULL)
        return -EINVAL;
    int err = map->ops->map_direct_value_addr(map, &addr, (u32)off);
    if (err)
        return err;
    const u8 *p = reinterpret_cast<const u8 *>((uintptr_t)(addr + off));
    switch (size) {
    case 1: *val = *p; break;
    case 2: {
        u16 v;
        memcpy(&v, p, 2);
        *val = v;
        break;
    }
    case 4: {
        u32 v;
        memcpy(&v, p, 4);
        *val = v;
        break;
    }
    case 8: memcpy(val, p, 8); break;
    default: return -EINVAL;
    }
    return 0;
}

// A load may be folded into a constant only if the value can no longer change: the flag bars
// programs, frozen bars new writes from user space, and writers shows any that are still under
// way. The callback is needed to find the bytes.
static bool map_is_constant(const bpf_map *map)
{
    return (map->map_flags & BPF_F_RDONLY_PROG) && map->frozen && !atomic64_read(&map->writers) && map->ops &&
           map->ops->map_direct_value_addr;
}

// Cuts a scalar down to what a short, zero-extending load leaves. size must be below 8, as the
// shift by 64 would be undefined.
static void reg_narrow_to_size(bpf_tracked_reg *reg, int size)
{
    reg->var_off = tnum_truncate(reg->var_off, (u8)size);
    const u64 mask = (1ULL << (size * 8)) - 1;
    // The bounds survive only if both share the same upper part. For one byte, 0x1203 to 0x1210
    // becomes 0x03 to 0x10; 0xf0 to 0x110 crosses a boundary, so the result widens to 0 to 0xff.
    if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
        reg->umin_value &= mask;
        reg->umax_value &= mask;
    } else {
        reg->umin_value = 0;
        reg->umax_value = mask;
    }
    reg->smin_value = (s64)reg->umin_value;
    reg->smax_value = (s64)reg->umax_value;
    // A 4-byte load leaves the low half as it was, so its 32-bit bounds still hold; a shorter one
    // changes that half, and they must be derived again.
    if (size < 4)
        reg_bounds_64_into_32(reg);
}

static int leak_text(bpf_verify_ctx *ctx, int value_regno, const char *what)
{
    bpf_verifier_printf(ctx, "R%d leaks addr into %s\n", value_regno, what);
    return -EACCES;
}

// The network core's field tables decide which socket fields a program
// may read; no socket kind offers one here, so every field is refused.
static int sock_access_check(bpf_verify_ctx *ctx, u32 regno, int off, int size)
{
    const bpf_tracked_reg *reg = &cur_regs(ctx)[regno];
    if (reg->smin_value < 0)
        return negative_min_text(ctx, regno);
    bpf_verifier_printf(ctx, "R%d invalid %s access off=%d size=%d\n", (int)regno, bpf_reg_type_name(reg->type), off,
                        size);
    return -EACCES;
}

// Checks one access and, for a load, makes value_regno describe the result. Size and alignment
// come first, then the rules of the pointer's type. regno and value_regno may name the same
// register, so whatever is needed from reg must be read before val is marked. A negative
// value_regno means there is no register to fill or store.
int verify_mem_access(bpf_verify_ctx *ctx, s32 insn_idx, u32 regno, int off, u8 size_code, int access_type,
                      int value_regno, bool strict_once)
{
    bpf_tracked_reg *regs = cur_regs(ctx);
    bpf_tracked_reg *reg = &regs[regno];
    const int size = bpf_access_size(size_code);
    if (size < 0)
        return -EINVAL;
    int err = check_access_alignment(ctx, reg, off, size, strict_once);
    if (err)
        return err;
    // From here on off includes the register's constant part. Folding it in earlier would make
    // check_access_alignment count reg->off twice.
    off += reg->off;
    const bool is_read = access_type == BPF_ACCESS_READ;
    bpf_tracked_reg *val = value_regno >= 0 ? &regs[value_regno] : nullptr;

    switch (reg->type) {
    case RT_MAP_VALUE: {
        if (!is_read && value_leaks(ctx, value_regno))
            return leak_text(ctx, value_regno, "map");
        err = map_access_mode_check(ctx, regno, off, size, access_type);
        if (!err)
            err = map_value_access_check(ctx, regno, off, size, false);
        if (err)
            return err;
        if (is_read && val) {
            const bpf_map *map = reg->map_ptr;
            u64 v = 0;
            // The constant is fetched before val is marked, since that may overwrite reg. With off
            // 4 and a known variable part of 8, the read starts at byte 12. If any condition
            // fails, the load still passes but yields an unknown value.
            if (tnum_is_known(reg->var_off) && map_is_constant(map) &&
                !map_frozen_value_read(map, (u64)off + reg->var_off.bits, size, &v)) {
                mark_reg_unknown(ctx, regs, (u32)value_regno);
                reg_set_known(val, v);
            } else {
                mark_reg_unknown(ctx, regs, (u32)value_regno);
            }
        }
        break;
    }
    case RT_MEM:
        if (!is_read && value_leaks(ctx, value_regno))
            return leak_text(ctx, value_regno, "mem");
        err = mem_region_range_check(ctx, regno, off, size, reg->mem_size, false);
        if (err)
            return err;
        if (is_read && val)
            mark_reg_unknown(ctx, regs, (u32)value_regno);
        break;
    case RT_CTX: {
        if (!is_read && value_leaks(ctx, value_regno))
            return leak_text(ctx, value_regno, "ctx");
        err = ctx_reg_pristine_check(ctx, reg, regno);
        if (err)
            return err;
        u32 rtype = RT_SCALAR, btf_id = 0;
        err = ctx_access_check(ctx, insn_idx, off, size, access_type, &rtype, &btf_id);
        if (err)
            return err;
        if (is_read && val) {
            if (rtype == RT_SCALAR) {
                mark_reg_unknown(ctx, regs, (u32)value_regno);
            } else {
                mark_reg_known_zero(ctx, regs, (u32)value_regno);
                val->type = rtype;
                // A fresh id ties together later copies of this pointer, so that one null test in
                // the program can settle them all.
                if (reg_type_may_be_null(rtype))
                    val->id = ++ctx->next_id;
                val->low32_def_insn = 0;
                if (rtype == RT_BTF_ID || rtype == RT_BTF_ID_OR_NULL)
                    val->btf_id = btf_id;
            }
        }
        break;
    }
    case RT_STACK: {
        err = stack_bounds_check(ctx, regno, off, size, BPF_SRC_DIRECT, access_type);
        if (err)
            return err;
        // The pointer may belong to a caller's frame, so the frame is taken from the register, not
        // from the current call.
        bpf_vframe *frame = ctx->live_state->frames[reg->frame_no];
        // A variable offset reaches below its constant part: the deepest
        // byte counts.
        stack_depth_update(ctx, frame, tnum_is_known(reg->var_off) ? off + (int)(s64)reg->var_off.bits
                                                                   : off + (int)reg->smin_value);
        if (is_read)
            err = stack_read_check(ctx, regno, off, size, value_regno);
        else if (tnum_is_known(reg->var_off))
            err = stack_write_fixed(ctx, frame, off + (int)(s64)reg->var_off.bits, size, value_regno, insn_idx);
        else
            err = stack_write_variable(ctx, frame, regno, off, size, value_regno, insn_idx);
        if (err)
            return err;
        break;
    }
    case RT_PKT:
    case RT_PKT_META:
        if (!is_read && !direct_packet_access_allowed(ctx, nullptr, BPF_ACCESS_WRITE)) {
            bpf_verifier_printf(ctx, "cannot write into packet\n");
            return -EACCES;
        }
        if (!is_read && value_leaks(ctx, value_regno))
            return leak_text(ctx, value_regno, "packet");
        err = packet_access_check(ctx, regno, off, size, false);
        if (err)
            return err;
        if (is_read && val)
            mark_reg_unknown(ctx, regs, (u32)value_regno);
        break;
    case RT_FLOW_KEYS:
        if (!is_read && value_leaks(ctx, value_regno))
            return leak_text(ctx, value_regno, "flow keys");
        if (off < 0 || off + size > BPF_FLOW_KEYS_SIZE) {
            bpf_verifier_printf(ctx, "invalid access to flow keys off=%d size=%d\n", off, size);
            return -EACCES;
        }
        if (is_read && val)
            mark_reg_unknown(ctx, regs, (u32)value_regno);
        break;
    case RT_SOCK:
    case RT_SOCK_COMMON:
    case RT_TCP_SOCK:
    case RT_XDP_SOCK:
        if (!is_read) {
            bpf_verifier_printf(ctx, "R%d cannot write into %s\n", (int)regno, bpf_reg_type_name(reg->type));
            return -EACCES;
        }
        return sock_access_check(ctx, regno, off, size);
    case RT_TP_BUFFER: {
        u32 *max = ctx->prog->aux ? &ctx->prog->aux->max_tp_access : nullptr;
        err = ctx_buffer_access_check(ctx, reg, regno, off, size, false, "tracepoint", max);
        if (err)
            return err;
        if (is_read && val)
            mark_reg_unknown(ctx, regs, (u32)value_regno);
        break;
    }
    case RT_BTF_ID: {
        // Typed kernel pointers need the kernel's type information, which
        // this system does not carry: nothing can be walked.
        if (!is_read) {
            bpf_verifier_printf(ctx, "only read is supported\n");
            return -EACCES;
        }
        bpf_verifier_printf(ctx, "R%d invalid mem access '%s'\n", (int)regno, bpf_reg_type_name(reg->type));
        return -EACCES;
    }
    case RT_MAP_PTR:
        bpf_verifier_printf(ctx, "map_ptr access not supported without CONFIG_DEBUG_INFO_BTF\n");
        return -ENOTSUPP;
    case RT_RDONLY_BUF:
    case RT_RDWR_BUF: {
        const bool ro = reg->type == RT_RDONLY_BUF;
        if (ro && !is_read) {
            bpf_verifier_printf(ctx, "R%d cannot write into %s\n", (int)regno, bpf_reg_type_name(reg->type));
            return -EACCES;
        }
        u32 *max = ctx->prog->aux ? (ro ? &ctx->prog->aux->max_ro_access : &ctx->prog->aux->max_rw_access) : nullptr;
        err = ctx_buffer_access_check(ctx, reg, regno, off, size, false, ro ? "rdonly" : "rdwr", max);
        if (err)
            return err;
        if (is_read && val)
            mark_reg_unknown(ctx, regs, (u32)value_regno);
        break;
    }
    default:
        bpf_verifier_printf(ctx, "R%d invalid mem access '%s'\n", (int)regno, bpf_reg_type_name(reg->type));
        return -EACCES;
    }
    // Pointers are left alone, as their bounds describe an offset and not loaded bytes. A 2-byte
    // load of unknown data ends up as 0 to 65535.
    if (is_read && val && size < 8 && val->type == RT_SCALAR)
        reg_narrow_to_size(val, size);
    return 0;
}
