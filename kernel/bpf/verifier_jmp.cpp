// Conditional jumps: prediction from known values, the push of the other
// side as a pending branch, and what each side learns from the comparison.
#include <morvu/bpf_map.h>
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/slab.h>

namespace {

// T is deduced from both arguments, so a call that mixes a signed bound with an unsigned value
// fails to compile instead of converting silently.
template <typename T> T max_of(T a, T b) { return a > b ? a : b; }
template <typename T> T min_of(T a, T b) { return a < b ? a : b; }

// Gives the op that holds once the operands change places: a > b is b < a, so BPF_JGT becomes
// BPF_JLT. This is not negation, which would give BPF_JLE. Zero means no counterpart, and
// check_cond_jump then skips the refinement.
constexpr u8 swapped_op(u8 op)
{
    switch (op) {
    case BPF_JEQ:
    case BPF_JNE:
    case BPF_JSET:
        return op;
    case BPF_JGT: return BPF_JLT;
    case BPF_JGE: return BPF_JLE;
    case BPF_JLT: return BPF_JGT;
    case BPF_JLE: return BPF_JGE;
    case BPF_JSGT: return BPF_JSLT;
    case BPF_JSGE: return BPF_JSLE;
    case BPF_JSLT: return BPF_JSGT;
    case BPF_JSLE: return BPF_JSGE;
    default: return 0;
    }
}

// For these types branch_taken predicts a compare with zero, so the null side loses its normal
// walk. A type belongs here only if it cannot hold null.
bool type_not_null(u32 t) { return t == RT_MAP_VALUE || t == RT_SOCK || t == RT_SOCK_COMMON || t == RT_TCP_SOCK; }

// Returns 1 if op holds for every value the register may have, 0 if it holds for none, and -1 if
// both outcomes remain. The tnum, the bounds and val must share one width. With umin 5 and umax 9,
// BPF_JGT gives 1 against 4, 0 against 9 and -1 against 7.
template <typename U, typename S>
int taken_on(tnum t, U umin, U umax, S smin, S smax, U val, u8 op)
{
    const S sval = (S)val;
    switch (op) {
    case BPF_JEQ:
        if (tnum_is_known(t))
            return (U)t.bits == val;
        return -1;
    case BPF_JNE:
        if (tnum_is_known(t))
            return (U)t.bits != val;
        return -1;
    case BPF_JSET:
        // Bits set in wild are unknown, so bits & ~wild are the known ones and bits | wild are
        // those that could be one. With bits 4 and wild 1, val 4 gives 1, val 2 gives 0 and val 1
        // gives -1.
        if ((t.bits & ~t.wild) & val)
            return 1;
        if (!((t.bits | t.wild) & val))
            return 0;
        return -1;
    case BPF_JGT:
        if (umin > val) return 1;
        if (umax <= val) return 0;
        return -1;
    case BPF_JGE:
        if (umin >= val) return 1;
        if (umax < val) return 0;
        return -1;
    case BPF_JLT:
        if (umax < val) return 1;
        if (umin >= val) return 0;
        return -1;
    case BPF_JLE:
        if (umax <= val) return 1;
        if (umin > val) return 0;
        return -1;
    case BPF_JSGT:
        if (smin > sval) return 1;
        if (smax <= sval) return 0;
        return -1;
    case BPF_JSGE:
        if (smin >= sval) return 1;
        if (smax < sval) return 0;
        return -1;
    case BPF_JSLT:
        if (smax < sval) return 1;
        if (smin >= sval) return 0;
        return -1;
    case BPF_JSLE:
        if (smax <= sval) return 1;
        if (smin > sval) return 0;
        return -1;
    default:
        return -1;
    }
}

// Predicts a compare with the packet end from the mark that mark_pkt_end left in pkt_range after
// an earlier compare. The operands are first brought into the order packet pointer, op, end, hence
// the swap when the end is in dst.
int pkt_ptr_branch_taken(const bpf_tracked_reg *dst, const bpf_tracked_reg *src, u8 op)
{
    const bpf_tracked_reg *pkt;
    if (src->type == RT_PKT_END) {
        pkt = dst;
    } else if (dst->type == RT_PKT_END) {
        pkt = src;
        op = swapped_op(op);
    } else {
        return -1;
    }
    // A non-negative pkt_range is a byte count from pkt_range_propagate, not one of the two end
    // marks, so nothing is predicted from it.
    if (pkt->pkt_range >= 0)
        return -1;
    switch (op) {
    case BPF_JGT:
        // PKT_AT_END means at or past the end, so equality is still possible. Only PKT_BEYOND_END
        // settles > and <=, while either mark settles >= and <.
        if (pkt->pkt_range == PKT_BEYOND_END)
            return 1;
        break;
    case BPF_JLE:
        if (pkt->pkt_range == PKT_BEYOND_END)
            return 0;
        break;
    case BPF_JGE:
        if (pkt->pkt_range == PKT_BEYOND_END || pkt->pkt_range == PKT_AT_END)
            return 1;
        break;
    case BPF_JLT:
        if (pkt->pkt_range == PKT_BEYOND_END || pkt->pkt_range == PKT_AT_END)
            return 0;
        break;
    }
    return -1;
}

// The register's knowledge split into the 64-bit tnum and bounds, refined
// on one side of a comparison.
void refine_64(bpf_tracked_reg *t, bpf_tracked_reg *f, u64 val, u8 op)
{
    const s64 sval = (s64)val;
    switch (op) {
    case BPF_JEQ:
    case BPF_JNE: {
        // Only one side learns an exact value: the jump side of BPF_JEQ or the fall-through side
        // of BPF_JNE. The other side merely excludes one value, which is not recorded.
        bpf_tracked_reg *r = op == BPF_JEQ ? t : f;
        // Learning the value does not break the link to other registers with this id. The id is
        // kept across reg_set_known because copy_equal_scalars matches on it and check_cond_jump
        // expects it to agree in both branches.
        const u32 id = r->id;
        reg_set_known(r, val);
        r->id = id;
        break;
    }
    case BPF_JSET:
        // If the test fails, every bit of val is zero in the register.
        f->var_off = tnum_bitand(f->var_off, tnum_from_const(~val));
        // If the test succeeds, at least one bit of val is set, but which one is known only when
        // val has a single bit. 8 & 7 is 0, so 8 makes bit 3 a known one; 6 & 5 is 4, so 6 teaches
        // the jump side nothing.
        if (val && !(val & (val - 1)))
            t->var_off = tnum_bitor(t->var_off, tnum_from_const(val));
        break;
    case BPF_JGT:
    case BPF_JGE: {
        // A strict compare leaves val itself on the false side, a non-strict one on the true side.
        // For > 10 the false side gets umax 10 and the true side umin 11; for >= 10 they get 9 and
        // 10.
        const bool strict = op == BPF_JGT;
        // The tests on val here and below stop val - 1 from wrapping at 0 and val + 1 at U64_MAX.
        // In those cases the side concerned cannot occur, and its bound stays as it was.
        if (strict)
            f->umax_value = min_of(f->umax_value, val);
        else if (val)
            f->umax_value = min_of(f->umax_value, val - 1);
        if (!strict)
            t->umin_value = max_of(t->umin_value, val);
        else if (val != U64_MAX)
            t->umin_value = max_of(t->umin_value, val + 1);
        break;
    }
    case BPF_JSGT:
    case BPF_JSGE: {
        // Same scheme on the signed bounds, where S64_MIN and S64_MAX are the values that cannot
        // be stepped past.
        const bool strict = op == BPF_JSGT;
        if (strict)
            f->smax_value = min_of(f->smax_value, sval);
        else if (sval != S64_MIN)
            f->smax_value = min_of(f->smax_value, sval - 1);
        if (!strict)
            t->smin_value = max_of(t->smin_value, sval);
        else if (sval != S64_MAX)
            t->smin_value = max_of(t->smin_value, sval + 1);
        break;
    }
    case BPF_JLT:
    case BPF_JLE: {
        // Mirror of the greater-than case: for < 10 the false side gets umin 10 and the true side
        // umax 9; for <= 10 they get 11 and 10.
        const bool strict = op == BPF_JLT;
        if (strict)
            f->umin_value = max_of(f->umin_value, val);
        else if (val != U64_MAX)
            f->umin_value = max_of(f->umin_value, val + 1);
        if (!strict)
            t->umax_value = min_of(t->umax_value, val);
        else if (val)
            t->umax_value = min_of(t->umax_value, val - 1);
        break;
    }
    case BPF_JSLT:
    case BPF_JSLE: {
        const bool strict = op == BPF_JSLT;
        if (strict)
            f->smin_value = max_of(f->smin_value, sval);
        else if (sval != S64_MAX)
            f->smin_value = max_of(f->smin_value, sval + 1);
        if (!strict)
            t->smax_value = min_of(t->smax_value, sval);
        else if (sval != S64_MIN)
            t->smax_value = min_of(t->smax_value, sval - 1);
        break;
    }
    }
}

// Low-half counterpart of refine_64. It writes only the 32-bit bounds into the registers and
// leaves the bit knowledge in t_off and f_off, because a 32-bit compare says nothing about the
// upper half; reg_refine_on_branch joins the halves afterwards.
void refine_32(bpf_tracked_reg *t, bpf_tracked_reg *f, u32 val, u8 op, tnum *t_off, tnum *f_off)
{
    const s32 sval = (s32)val;
    switch (op) {
    case BPF_JEQ:
    case BPF_JNE: {
        bpf_tracked_reg *r = op == BPF_JEQ ? t : f;
        tnum *o = op == BPF_JEQ ? t_off : f_off;
        *o = tnum_from_const(val);
        // The four 32-bit bounds are set by hand because reg_set_known, as used in refine_64,
        // takes a full 64-bit value and would claim the upper half as known too.
        r->s32_min_value = r->s32_max_value = sval;
        r->u32_min_value = r->u32_max_value = val;
        break;
    }
    case BPF_JSET:
        *f_off = tnum_bitand(*f_off, tnum_from_const(~val));
        if (val && !(val & (val - 1)))
            *t_off = tnum_bitor(*t_off, tnum_from_const(val));
        break;
    case BPF_JGT:
    case BPF_JGE: {
        // As in refine_64, the tests on val and sval in this and the following cases keep the
        // one-step adjustment from wrapping at the 32-bit limits.
        const bool strict = op == BPF_JGT;
        if (strict)
            f->u32_max_value = min_of(f->u32_max_value, val);
        else if (val)
            f->u32_max_value = min_of(f->u32_max_value, val - 1);
        if (!strict)
            t->u32_min_value = max_of(t->u32_min_value, val);
        else if (val != U32_MAX)
            t->u32_min_value = max_of(t->u32_min_value, val + 1);
        break;
    }
    case BPF_JSGT:
    case BPF_JSGE: {
        const bool strict = op == BPF_JSGT;
        if (strict)
            f->s32_max_value = min_of(f->s32_max_value, sval);
        else if (sval != S32_MIN)
            f->s32_max_value = min_of(f->s32_max_value, sval - 1);
        if (!strict)
            t->s32_min_value = max_of(t->s32_min_value, sval);
        else if (sval != S32_MAX)
            t->s32_min_value = max_of(t->s32_min_value, sval + 1);
        break;
    }
    case BPF_JLT:
    case BPF_JLE: {
        const bool strict = op == BPF_JLT;
        if (strict)
            f->u32_min_value = max_of(f->u32_min_value, val);
        else if (val != U32_MAX)
            f->u32_min_value = max_of(f->u32_min_value, val + 1);
        if (!strict)
            t->u32_max_value = min_of(t->u32_max_value, val);
        else if (val)
            t->u32_max_value = min_of(t->u32_max_value, val - 1);
        break;
    }
    case BPF_JSLT:
    case BPF_JSLE: {
        const bool strict = op == BPF_JSLT;
        if (strict)
            f->s32_min_value = max_of(f->s32_min_value, sval);
        else if (sval != S32_MAX)
            f->s32_min_value = max_of(f->s32_min_value, sval + 1);
        if (!strict)
            t->s32_max_value = min_of(t->s32_max_value, sval);
        else if (sval != S32_MIN)
            t->s32_max_value = min_of(t->s32_max_value, sval - 1);
        break;
    }
    }
}

// Every register and 8-byte spilled register of every frame up to the
// current one.
template <typename F> void for_each_tracked(bpf_vstate *state, F fn)
{
    // Outer frames are walked too, since their registers and spills can share an id with the
    // register just tested.
    for (u32 i = 0; i <= state->cur_frame; i++) {
        bpf_vframe *f = state->frames[i];
        if (!f)
            continue;
        for (unsigned r = 0; r < BPF_REG_COUNT; r++)
            fn(&f->tracked_regs[r]);
        for (s32 s = 0; s < f->stack_size / 8; s++)
            if (f->stack_slots[s].slot_type[0] == SLOT_SPILL)
                fn(&f->stack_slots[s].spilled_reg);
    }
}

// Settles one register after a null test. Copies of a maybe-null pointer share its id, so a test
// of one decides them all; registers with another id or a type that cannot be null are left alone.
void null_check_mark_reg(bpf_tracked_reg *reg, u32 id, bool is_null)
{
    if (!reg_type_may_be_null(reg->type) || reg->id != id)
        return;
    // Zero means no id, and matching on it would tie unrelated pointers together.
    if (WARN_ON_ONCE(!id))
        return;
    // With an offset applied, a null pointer would no longer be the value zero and the test would
    // prove nothing. Such a register keeps its maybe-null type.
    if (WARN_ON_ONCE(reg->smin_value || reg->smax_value || !tnum_equals_const(reg->var_off, 0) || reg->off))
        return;
    // On the null side the pointer is simply the number zero. The check above has established that
    // smin, smax and var_off already say so, so changing the type is enough.
    if (is_null) {
        reg->type = RT_SCALAR;
        reg->id = 0;
        reg->ref_obj_id = 0;
        return;
    }
    switch (reg->type) {
    case RT_MAP_VALUE_OR_NULL:
        // Maps of maps, socket maps and XDP socket maps belong to the map
        // types; their lookups do not yet reach here.
        reg->type = RT_MAP_VALUE;
        break;
    case RT_SOCK_OR_NULL: reg->type = RT_SOCK; break;
    case RT_SOCK_COMMON_OR_NULL: reg->type = RT_SOCK_COMMON; break;
    case RT_TCP_SOCK_OR_NULL: reg->type = RT_TCP_SOCK; break;
    case RT_BTF_ID_OR_NULL: reg->type = RT_BTF_ID; break;
    case RT_MEM_OR_NULL: reg->type = RT_MEM; break;
    case RT_RDONLY_BUF_OR_NULL: reg->type = RT_RDONLY_BUF; break;
    case RT_RDWR_BUF_OR_NULL: reg->type = RT_RDWR_BUF; break;
    }
    // The spin-lock check tells one value's lock from another's by the id.
    if (reg->type == RT_MAP_VALUE && reg->map_ptr && bpf_map_has_lock(reg->map_ptr))
        return;
    // With the null question settled, the id has no further use for the remaining types.
    // ref_obj_id is kept, so a referenced object stays tracked.
    reg->id = 0;
}

// Marks only the named register, not its copies, and only if it is RT_PKT. A metadata pointer
// compared with the packet start therefore gets no end mark.
void mark_pkt_end(bpf_vstate *st, u32 regno, bool beyond)
{
    bpf_tracked_reg *reg = &st->frames[st->cur_frame]->tracked_regs[regno];
    if (reg->type == RT_PKT)
        reg->pkt_range = beyond ? PKT_BEYOND_END : PKT_AT_END;
}

// True only for a packet pointer that has not been moved. pkt_compare_refine uses it as the upper
// limit for metadata pointers, and a moved pointer would put that limit in the wrong place.
bool is_initial_pkt(const bpf_tracked_reg *r)
{
    return r->type == RT_PKT && r->id == 0 && r->off == 0 && tnum_equals_const(r->var_off, 0);
}

// Learns from a compare of a packet pointer with RT_PKT_END, or of a metadata pointer with the
// packet start. this_st is the fall-through side and other_st the jump side. One side gains a
// readable range, the other may get an end mark. False means the operands or op did not fit and
// nothing was changed.
bool pkt_compare_refine(bpf_vstate *this_st, bpf_vstate *other_st, const bpf_insn *insn)
{
    const u32 d = bpf_dst_reg(*insn), s = bpf_src_reg(*insn);
    bpf_tracked_reg *dst = &this_st->frames[this_st->cur_frame]->tracked_regs[d];
    bpf_tracked_reg *src = &this_st->frames[this_st->cur_frame]->tracked_regs[s];
    // In the first form the moving pointer is dst, in the second it is src and the limit is dst.
    const bool first = (dst->type == RT_PKT && src->type == RT_PKT_END) ||
                       (dst->type == RT_PKT_META && is_initial_pkt(src));
    const bool second = (dst->type == RT_PKT_END && src->type == RT_PKT) ||
                        (is_initial_pkt(dst) && src->type == RT_PKT_META);
    if (!first && !second)
        return false;
    const u8 op = BPF_OP(insn->code);
    if (op != BPF_JGT && op != BPF_JLT && op != BPF_JGE && op != BPF_JLE)
        return false;
    // dst and src point into this_st, which the calls below modify, so the values from before the
    // compare are copied.
    const bpf_tracked_reg dcopy = *dst, scopy = *src;
    if (first) {
        switch (op) {
        // On fall-through dst <= end, so the bytes before dst are readable and the bound is
        // closed. On the jump side dst > end, hence the beyond mark.
        case BPF_JGT:
            pkt_range_propagate(this_st, &dcopy, dcopy.type, false);
            mark_pkt_end(other_st, d, true);
            break;
        // On the jump side dst < end is strict, so the byte at dst is readable as well, which is
        // what right_open stands for.
        case BPF_JLT:
            pkt_range_propagate(other_st, &dcopy, dcopy.type, true);
            mark_pkt_end(this_st, d, false);
            break;
        case BPF_JGE:
            pkt_range_propagate(this_st, &dcopy, dcopy.type, true);
            mark_pkt_end(other_st, d, false);
            break;
        case BPF_JLE:
            pkt_range_propagate(other_st, &dcopy, dcopy.type, false);
            mark_pkt_end(this_st, d, true);
            break;
        }
    } else {
        switch (op) {
        // end > src reads as src < end, so this matches BPF_JLT of the first form with src as the
        // pointer. The other three cases mirror in the same way.
        case BPF_JGT:
            pkt_range_propagate(other_st, &scopy, scopy.type, true);
            mark_pkt_end(this_st, s, false);
            break;
        case BPF_JLT:
            pkt_range_propagate(this_st, &scopy, scopy.type, false);
            mark_pkt_end(other_st, s, true);
            break;
        case BPF_JGE:
            pkt_range_propagate(other_st, &scopy, scopy.type, false);
            mark_pkt_end(this_st, s, true);
            break;
        case BPF_JLE:
            pkt_range_propagate(this_st, &scopy, scopy.type, true);
            mark_pkt_end(other_st, s, false);
            break;
        }
    }
    return true;
}

} // namespace

// Returns 1, 0 or -1 as taken_on does. A register that is not a scalar is decided only for
// equality with zero, and only for the types in type_not_null.
int branch_taken(const bpf_tracked_reg *reg, u64 val, u8 op, bool is32)
{
    if (reg->type != RT_SCALAR) {
        if (type_not_null(reg->type) && val == 0) {
            if (op == BPF_JEQ)
                return 0;
            if (op == BPF_JNE)
                return 1;
        }
        return -1;
    }
    // A 32-bit jump looks at the low half alone, so the tnum, the bounds and val are all cut to
    // that width.
    if (is32)
        return taken_on<u32, s32>(tnum_low32(reg->var_off), reg->u32_min_value, reg->u32_max_value,
                                  reg->s32_min_value, reg->s32_max_value, (u32)val, op);
    return taken_on<u64, s64>(reg->var_off, reg->umin_value, reg->umax_value, reg->smin_value, reg->smax_value, val,
                              op);
}

// true_reg and false_reg are the same register in the jump state and the fall-through state,
// before either has been refined. That is why testing the type of one covers both.
void reg_refine_on_branch(bpf_tracked_reg *true_reg, bpf_tracked_reg *false_reg, u64 val, u32 val32, u8 op,
                          bool is32)
{
    if (true_reg->type != RT_SCALAR)
        return;
    if (is32) {
        tnum t_off = tnum_low32(true_reg->var_off), f_off = tnum_low32(false_reg->var_off);
        refine_32(true_reg, false_reg, val32, op, &t_off, &f_off);
        // Only the low half is replaced and earlier knowledge of the upper half survives. var_off
        // is completed before reg_bounds_32_into_64, so that step starts from the new bits.
        true_reg->var_off = tnum_bitor(tnum_high32(true_reg->var_off), tnum_low32(t_off));
        false_reg->var_off = tnum_bitor(tnum_high32(false_reg->var_off), tnum_low32(f_off));
        reg_bounds_32_into_64(true_reg);
        reg_bounds_32_into_64(false_reg);
        return;
    }
    refine_64(true_reg, false_reg, val, op);
    reg_bounds_64_into_32(true_reg);
    reg_bounds_64_into_32(false_reg);
}

// Equal registers hold a value that lies in both ranges, so each gets the intersection: 0..10 and
// 5..20 both become 5..10. Bounds and bits are intersected separately, which is why
// reg_sync_bounds follows.
void reg_refine_equal(bpf_tracked_reg *a, bpf_tracked_reg *b)
{
    a->umin_value = b->umin_value = max_of(a->umin_value, b->umin_value);
    a->umax_value = b->umax_value = min_of(a->umax_value, b->umax_value);
    a->smin_value = b->smin_value = max_of(a->smin_value, b->smin_value);
    a->smax_value = b->smax_value = min_of(a->smax_value, b->smax_value);
    a->var_off = b->var_off = tnum_meet(a->var_off, b->var_off);
    reg_sync_bounds(a);
    reg_sync_bounds(b);
}

// Scalars with the same id hold the same value, so what was learned about one is copied to all of
// them in this state. Callers must rule out id 0 first, as it would match every scalar without an
// id.
void copy_equal_scalars(bpf_vstate *state, const bpf_tracked_reg *known_reg)
{
    // Taken by value because known_reg is normally one of the registers the walk writes to.
    const bpf_tracked_reg known = *known_reg;
    for_each_tracked(state, [&](bpf_tracked_reg *r) {
        if (r->type == RT_SCALAR && r->id == known.id) {
            // parent_reg and liveness describe the place, not the value, so each destination keeps
            // its own.
            bpf_tracked_reg *parent = r->parent_reg;
            const u32 live = r->liveness;
            *r = known;
            r->parent_reg = parent;
            r->liveness = live;
        }
    });
}

// Turns a passed bounds check into a readable byte count. A pointer with off 14 proven <= end
// gives 14 bytes; proven < end it gives 15, since the byte at the pointer is inside too.
void pkt_range_propagate(bpf_vstate *state, const bpf_tracked_reg *reg, u32 type, bool right_open)
{
    if (reg->off < 0 || (reg->off == 0 && right_open))
        return;
    // umax_value is tested alone first, so the sum in the second test cannot wrap; off is not
    // negative at this point.
    if (reg->umax_value > MAX_PACKET_RANGE || reg->umax_value + (u64)reg->off > MAX_PACKET_RANGE)
        return;
    const s32 new_range = reg->off + (right_open ? 1 : 0);
    const u32 id = reg->id;
    // Pointers of this type and id share a base, so the count holds for all of them whatever their
    // own off. max_of keeps a larger range proven earlier.
    for_each_tracked(state, [&](bpf_tracked_reg *r) {
        if (r->type == type && r->id == id)
            r->pkt_range = max_of(r->pkt_range, new_range);
    });
}

void null_check_mark_regs(bpf_vstate *state, u32 regno, bool is_null)
{
    bpf_vframe *frame = state->frames[state->cur_frame];
    // Both ids are read before the walk, which may clear them in this very register.
    const u32 id = frame->tracked_regs[regno].id;
    const u32 ref = frame->tracked_regs[regno].ref_obj_id;
    // When the two ids agree, the tested pointer is the acquired object itself. Null means nothing
    // was acquired, so the reference is dropped on this side and no release is owed.
    if (ref && ref == id && is_null)
        WARN_ON_ONCE(bpf_vframe_drop_ref(frame, id));
    for_each_tracked(state, [&](bpf_tracked_reg *r) { null_check_mark_reg(r, id, is_null); });
}

// Queues a copy of the live state to be explored later from insn_idx. The returned state belongs
// to the list: the caller may refine it but must not free it. After a null return the live state
// and all pending branches are gone, so the caller can only pass the error on.
bpf_vstate *push_branch_state(bpf_verify_ctx *ctx, s32 insn_idx, s32 prev_insn_idx, bool speculative)
{
    auto *item = static_cast<bpf_branch_item *>(kzalloc(sizeof(bpf_branch_item), GFP_KERNEL));
    if (!item)
        goto fail;
    item->resume_insn = insn_idx;
    item->resume_prev_insn = prev_insn_idx;
    item->below = ctx->branch_head;
    item->log_mark = ctx->log.used;
    // Linked in before the state is copied, so that a failure from here on releases this item
    // along with the rest.
    ctx->branch_head = item;
    ctx->branch_count++;
    if (bpf_vstate_copy(&item->state, ctx->live_state))
        goto fail;
    // A branch pushed from a speculative state stays speculative, whatever the argument says.
    item->state.is_speculative |= speculative ? 1 : 0;
    if (ctx->branch_count > BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
        bpf_verifier_printf(ctx, "The sequence of %d jumps is too complex.\n", (int)ctx->branch_count);
        goto fail;
    }
    // The parent now has one more path to wait for. This comes after the last failure exit, so the
    // count rises only for a branch that really stays queued.
    if (item->state.parent_state)
        item->state.parent_state->branches_to_explore++;
    return &item->state;
fail:
    if (ctx->live_state) {
        bpf_vstate_free(ctx->live_state, true);
        ctx->live_state = nullptr;
    }
    // Each pending state is embedded in its item, so its memory goes with kfree and
    // bpf_vstate_free gets false, unlike for the live state.
    while (ctx->branch_head) {
        bpf_branch_item *b = ctx->branch_head;
        ctx->branch_head = b->below;
        bpf_vstate_free(&b->state, false);
        kfree(b);
    }
    ctx->branch_count = 0;
    return nullptr;
}

// Queues the side that prediction ruled out, since a processor may still run it after a
// mispredicted branch.
bpf_vstate *push_speculative_path(bpf_verify_ctx *ctx, const bpf_insn *insn, s32 next_idx, s32 cur_idx)
{
    bpf_vstate *st = push_branch_state(ctx, next_idx, cur_idx, true);
    if (st && insn) {
        bpf_tracked_reg *regs = st->frames[st->cur_frame]->tracked_regs;
        // The known operand values contradict the side about to be walked, so they are forgotten
        // there.
        mark_reg_unknown(ctx, regs, bpf_dst_reg(*insn));
        if (BPF_SRC(insn->code) == BPF_X)
            mark_reg_unknown(ctx, regs, bpf_src_reg(*insn));
    }
    return st;
}

// Checks one conditional jump and returns 0 or a negative error. On success *insn_idx stays put
// for the fall-through or has insn->off added for a predicted jump; in both cases the caller still
// has to step on by one.
int check_cond_jump(bpf_verify_ctx *ctx, const bpf_insn *insn, s32 *insn_idx)
{
    const u8 op = BPF_OP(insn->code);
    const bool is32 = BPF_CLASS(insn->code) == BPF_JMP32;
    const u32 dno = bpf_dst_reg(*insn), sno = bpf_src_reg(*insn);
    if (op == BPF_JA || op > BPF_JSLE) {
        bpf_verifier_printf(ctx, "invalid BPF_JMP/JMP32 opcode %x\n", op);
        return -EINVAL;
    }
    int err;
    if (BPF_SRC(insn->code) == BPF_X) {
        if (insn->imm) {
            bpf_verifier_printf(ctx, "BPF_JMP/JMP32 uses reserved fields\n");
            return -EINVAL;
        }
        err = check_reg_operand(ctx, sno, OP_SRC);
        if (err)
            return err;
        // Without priv_ptr_leaks a pointer in src is refused here, so the pointer-to-pointer
        // handling further down is reached only with that privilege.
        if (!ctx->priv_ptr_leaks && cur_regs(ctx)[sno].type != RT_SCALAR) {
            bpf_verifier_printf(ctx, "R%d pointer comparison prohibited\n", sno);
            return -EACCES;
        }
    } else if (sno) {
        bpf_verifier_printf(ctx, "BPF_JMP/JMP32 uses reserved fields\n");
        return -EINVAL;
    }
    err = check_reg_operand(ctx, dno, OP_SRC);
    if (err)
        return err;

    bpf_tracked_reg *regs = cur_regs(ctx);
    bpf_tracked_reg *dst = &regs[dno];
    bpf_tracked_reg *src = BPF_SRC(insn->code) == BPF_X ? &regs[sno] : nullptr;
    int pred = -1;
    if (!src) {
        // The immediate is sign-extended, so -1 compares as U64_MAX in a 64-bit jump; branch_taken
        // cuts it to the low half for a 32-bit one.
        pred = branch_taken(dst, (u64)(s64)insn->imm, op, is32);
    } else if (src->type == RT_SCALAR && is32 && tnum_low32_is_known(src->var_off)) {
        pred = branch_taken(dst, (u32)src->var_off.bits, op, true);
    } else if (src->type == RT_SCALAR && !is32 && tnum_is_known(src->var_off)) {
        pred = branch_taken(dst, src->var_off.bits, op, false);
    } else if (!is32 && (reg_type_is_pkt(dst->type) || dst->type == RT_PKT_END) &&
               (reg_type_is_pkt(src->type) || src->type == RT_PKT_END)) {
        pred = pkt_ptr_branch_taken(dst, src, op);
    }
    if (pred >= 0) {
        // The prediction drops a side on the strength of these scalar values. They are marked
        // precise so that a later state with other values is not taken as equivalent.
        if (dst->type == RT_SCALAR) {
            err = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, (int)dno, -1);
            if (err)
                return err;
        }
        if (src && src->type == RT_SCALAR) {
            err = precision_mark_chain(ctx, (int)ctx->live_state->cur_frame, (int)sno, -1);
            if (err)
                return err;
        }
        if (pred == 1) {
            // The fall-through is pushed while *insn_idx still names the jump itself.
            if (!ctx->no_spec_v1_guard && !push_speculative_path(ctx, insn, *insn_idx + 1, *insn_idx))
                return -EFAULT;
            *insn_idx += insn->off;
            return 0;
        }
        if (!ctx->no_spec_v1_guard && !push_speculative_path(ctx, insn, *insn_idx + insn->off + 1, *insn_idx))
            return -EFAULT;
        return 0;
    }

    // The pushed copy takes the jump and the live state falls through. From here on oregs learns
    // that the condition is true and regs that it is false.
    bpf_vstate *other = push_branch_state(ctx, *insn_idx + insn->off + 1, *insn_idx, false);
    if (!other)
        return -EFAULT;
    bpf_vstate *self = ctx->live_state;
    bpf_tracked_reg *oregs = other->frames[other->cur_frame]->tracked_regs;
    regs = cur_regs(ctx);
    dst = &regs[dno];
    if (src) {
        src = &regs[sno];
        if (dst->type == RT_SCALAR && src->type == RT_SCALAR) {
            if (tnum_is_known(src->var_off) || (is32 && tnum_low32_is_known(src->var_off))) {
                reg_refine_on_branch(&oregs[dno], dst, src->var_off.bits, (u32)src->var_off.bits, op, is32);
            } else if (tnum_is_known(dst->var_off) || (is32 && tnum_low32_is_known(dst->var_off))) {
                // The constant is on the left, so the op is swapped to put the unknown register
                // first: 5 > src is refined as src < 5.
                const u8 sop = swapped_op(op);
                if (sop)
                    reg_refine_on_branch(&oregs[sno], src, dst->var_off.bits, (u32)dst->var_off.bits, sop, is32);
            } else if (!is32 && op == BPF_JEQ) {
                // Neither side is constant, but equality still lets each register learn from the
                // other: on the jump side for BPF_JEQ, on the fall-through side for BPF_JNE.
                reg_refine_equal(&oregs[sno], &oregs[dno]);
            } else if (!is32 && op == BPF_JNE) {
                reg_refine_equal(src, dst);
            }
            // Runs after the refinement so that linked registers receive the narrowed values, each
            // branch from its own copy. The two ids must agree because one state was copied from
            // the other.
            if (src->id) {
                if (!WARN_ON_ONCE(src->id != oregs[sno].id)) {
                    copy_equal_scalars(self, src);
                    copy_equal_scalars(other, &oregs[sno]);
                }
            }
        }
    } else if (dst->type == RT_SCALAR) {
        reg_refine_on_branch(&oregs[dno], dst, (u64)(s64)insn->imm, (u32)insn->imm, op, is32);
    }
    if (dst->type == RT_SCALAR && dst->id) {
        if (!WARN_ON_ONCE(dst->id != oregs[dno].id)) {
            copy_equal_scalars(self, dst);
            copy_equal_scalars(other, &oregs[dno]);
        }
    }
    // Only a 64-bit test counts, as a zero low half does not prove a null pointer. With BPF_JEQ
    // the jump side is the null one, with BPF_JNE the fall-through.
    if (!src && !is32 && insn->imm == 0 && (op == BPF_JEQ || op == BPF_JNE) && reg_type_may_be_null(dst->type)) {
        null_check_mark_regs(self, dno, op == BPF_JNE);
        null_check_mark_regs(other, dno, op == BPF_JEQ);
    } else if (!(src && !is32 && pkt_compare_refine(self, other, insn)) && dst->type != RT_SCALAR &&
               !ctx->priv_ptr_leaks) {
        // Which way any other pointer compare goes would reveal something about the address, so it
        // needs priv_ptr_leaks. pkt_compare_refine is tried first in the condition because it must
        // update both states even when that privilege is present.
        bpf_verifier_printf(ctx, "R%d pointer comparison prohibited\n", dno);
        return -EACCES;
    }
    if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL))
        log_frame_state(ctx, cur_frame(ctx));
    return 0;
}
