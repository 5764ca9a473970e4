// The main walk: every instruction on every path from a function's entry,
// with the encoding checks, register moves and ALU, jumps, BPF-to-BPF calls
// and returns, the exit value, the instruction budget and pruning.
#include <morvu/bpf_vchecks.h>
#include <morvu/btf_services.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/sched.h>
#include <morvu/slab.h>

namespace {

// The linkage a function record gives a function verified on its own.
constexpr u16 FUNC_LINKAGE_GLOBAL = 1;

// Shared answer for an instruction that sets a field it does not use; callers return the result
// directly.
int reserved(bpf_verify_ctx *ctx, const char *text)
{
    bpf_verifier_printf(ctx, "%s uses reserved fields\n", text);
    return -EINVAL;
}

// Copies the value but not the place. parent_reg and liveness say where dst hangs in the chain of
// stored states and how it was used; taking those of src would send later read marks of dst to
// another register.
void copy_reg_keep_links(bpf_tracked_reg *dst, const bpf_tracked_reg *src)
{
    bpf_tracked_reg *parent = dst->parent_reg;
    const u32 live = dst->liveness;
    *dst = *src;
    dst->parent_reg = parent;
    dst->liveness = live;
}

// Handles byte swap and negate, then moves, then the remaining operations, which go to
// adjust_reg_alu once their encoding is accepted. OP_DST_NO_MARK is used where a result is worked
// out afterwards, OP_DST where none is.
int bpf_alu_insn_check(bpf_verify_ctx *ctx, const bpf_insn *insn)
{
    const u8 op = BPF_OP(insn->code);
    const bool alu64 = BPF_CLASS(insn->code) == BPF_ALU64;
    const bool is_x = BPF_SRC(insn->code) == BPF_X;
    const u32 dno = bpf_dst_reg(*insn), sno = bpf_src_reg(*insn);
    int err;

    if (op == BPF_END || op == BPF_NEG) {
        if (op == BPF_END) {
            if (sno || insn->off || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) || alu64)
                return reserved(ctx, "BPF_END");
        } else if (is_x || sno || insn->off || insn->imm) {
            return reserved(ctx, "BPF_NEG");
        }
        err = check_reg_operand(ctx, dno, OP_SRC);
        if (err)
            return err;
        // Without priv_ptr_leaks a pointer must not be turned into a number that reveals its
        // address.
        if (!ctx->priv_ptr_leaks && cur_regs(ctx)[dno].type != RT_SCALAR) {
            bpf_verifier_printf(ctx, "R%d pointer arithmetic prohibited\n", dno);
            return -EACCES;
        }
        return check_reg_operand(ctx, dno, OP_DST);
    }
    if (op == BPF_MOV) {
        if (is_x) {
            if (insn->imm || insn->off)
                return reserved(ctx, "BPF_MOV");
            err = check_reg_operand(ctx, sno, OP_SRC);
            if (err)
                return err;
        } else if (sno || insn->off) {
            return reserved(ctx, "BPF_MOV");
        }
        err = check_reg_operand(ctx, dno, OP_DST_NO_MARK);
        if (err)
            return err;
        bpf_tracked_reg *regs = cur_regs(ctx);
        bpf_tracked_reg *dst = &regs[dno];
        if (is_x) {
            bpf_tracked_reg *src = &regs[sno];
            if (alu64) {
                // Source and copy share an id, so a bound learned for one can be applied to the
                // other. An id that exists is kept, which links a whole chain of copies.
                if (src->type == RT_SCALAR && !src->id)
                    src->id = ++ctx->next_id;
                copy_reg_keep_links(dst, src);
                dst->liveness |= LIVE_WRITTEN;
                dst->low32_def_insn = 0;
                return 0;
            }
            if (src->type != RT_SCALAR) {
                // The low half of a pointer still gives away part of an address, so this needs the
                // privilege. With it the result is just an unknown number.
                if (!ctx->priv_ptr_leaks) {
                    bpf_verifier_printf(ctx, "R%d partial copy of pointer\n", sno);
                    return -EACCES;
                }
                mark_reg_unknown(ctx, regs, dno);
            } else {
                const s32 def = ctx->cur_insn + 1;
                copy_reg_keep_links(dst, src);
                // With the upper half cleared the copy may differ from its source, so the link has
                // to go: 0x100000005 becomes 5. The copy also brought src's definition along,
                // which is why low32_def_insn is set again below.
                dst->id = 0;
                dst->liveness |= LIVE_WRITTEN;
                dst->low32_def_insn = def;
            }
            reg_zext_32_to_64(dst);
            reg_sync_bounds(dst);
            return 0;
        }
        mark_reg_unknown(ctx, regs, dno);
        // The 64-bit move sign-extends and the 32-bit one zero-extends: -1 becomes
        // 0xffffffffffffffff or 0x00000000ffffffff.
        reg_set_known(dst, alu64 ? (u64)(s64)insn->imm : (u64)(u32)insn->imm);
        return 0;
    }
    if (op > BPF_END) {
        bpf_verifier_printf(ctx, "invalid BPF_ALU opcode %x\n", op);
        return -EINVAL;
    }
    if (is_x ? (insn->imm || insn->off) : (sno || insn->off))
        return reserved(ctx, "BPF_ALU");
    if (is_x) {
        err = check_reg_operand(ctx, sno, OP_SRC);
        if (err)
            return err;
    }
    err = check_reg_operand(ctx, dno, OP_SRC);
    if (err)
        return err;
    if ((op == BPF_DIV || op == BPF_MOD) && !is_x && insn->imm == 0) {
        bpf_verifier_printf(ctx, "div by zero\n");
        return -EINVAL;
    }
    if ((op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) && !is_x) {
        // The cast catches negative counts as well, since -1 becomes 4294967295. A 32-bit shift
        // allows 0 to 31, a 64-bit one 0 to 63.
        if ((u32)insn->imm >= (alu64 ? 64U : 32U)) {
            bpf_verifier_printf(ctx, "invalid shift %d\n", insn->imm);
            return -EINVAL;
        }
    }
    // dst was checked as a source above and is checked as a target here, because these operations
    // read its old value before they replace it.
    err = check_reg_operand(ctx, dno, OP_DST_NO_MARK);
    if (err)
        return err;
    return adjust_reg_alu(ctx, insn);
}

// Checks the load that fills 64 bits and takes two instruction slots. The source field chooses
// between a map pointer, a pointer into a map's value and a plain number; other values are
// refused. It moves onto its second half by itself.
int ld_imm_check(bpf_verify_ctx *ctx, const bpf_insn *insn)
{
    if (BPF_SIZE(insn->code) != BPF_DW) {
        bpf_verifier_printf(ctx, "invalid BPF_LD_IMM insn\n");
        return -EINVAL;
    }
    if (insn->off)
        return reserved(ctx, "BPF_LD_IMM64");
    const u32 dno = bpf_dst_reg(*insn);
    int err = check_reg_operand(ctx, dno, OP_DST);
    if (err)
        return err;
    const u32 src = bpf_src_reg(*insn);
    bpf_tracked_reg *dst = &cur_regs(ctx)[dno];
    if (src == BPF_PSEUDO_MAP_FD || src == BPF_PSEUDO_MAP_VALUE) {
        const bpf_insn_aux *aux = &ctx->insn_aux[ctx->cur_insn];
        // The slot indexes bound_maps, so a number past the end has to be stopped before the read.
        if (aux->map_slot >= ctx->bound_map_cnt) {
            bpf_verifier_printf(ctx, "bpf verifier is misconfigured\n");
            return -EINVAL;
        }
        bpf_map *map = ctx->bound_maps[aux->map_slot];
        mark_reg_known_zero(ctx, cur_regs(ctx), dno);
        dst->map_ptr = map;
        if (src == BPF_PSEUDO_MAP_FD) {
            dst->type = RT_MAP_PTR;
        } else {
            dst->type = RT_MAP_VALUE;
            dst->off = (s32)aux->map_value_off;
            // A value with a spin lock gets a fresh id, so that its lock can be told apart from
            // the lock of another value.
            if (map->lock_offset >= 0)
                dst->id = ++ctx->next_id;
        }
    } else if (src != 0) {
        bpf_verifier_printf(ctx, "bpf verifier is misconfigured\n");
        return -EINVAL;
    } else {
        // The control-flow check made sure the second half exists.
        const u64 v = (u64)(u32)insn[1].imm << 32 | (u32)insn->imm;
        // Both halves are taken as unsigned; otherwise a low half of -1 would sign-extend over the
        // high one. With -1 in the first and 1 in the second, v is 0x1ffffffff.
        reg_set_known(dst, v);
    }
    // walk_loop adds one more step, which leaves the second half. That half is not visited on its
    // own, so it gets its seen mark here.
    ctx->cur_insn++;
    if (!ctx->live_state->is_speculative)
        ctx->insn_aux[ctx->cur_insn].seen_pass = ctx->walk_no;
    return 0;
}

bool ptr_type_is_rewritten(u32 t)
{
    return t == RT_CTX || t == RT_SOCK || t == RT_SOCK_OR_NULL || t == RT_SOCK_COMMON || t == RT_SOCK_COMMON_OR_NULL ||
           t == RT_TCP_SOCK || t == RT_TCP_SOCK_OR_NULL || t == RT_XDP_SOCK || t == RT_BTF_ID ||
           t == RT_BTF_ID_OR_NULL;
}

// Context and socket accesses are rewritten per instruction, so one
// instruction may only ever see one kind of them.
int ptr_type_record(bpf_verify_ctx *ctx, s32 i, u32 type)
{
    // RT_UNINIT means that nothing was recorded yet. Different kinds clash if either one is
    // rewritten: RT_CTX after RT_STACK fails, while RT_MAP_VALUE after RT_STACK passes and the
    // first record stays.
    u32 *rec = &ctx->insn_aux[i].mem_ptr_type;
    if (*rec == RT_UNINIT) {
        *rec = type;
    } else if (*rec != type && (ptr_type_is_rewritten(*rec) || ptr_type_is_rewritten(type))) {
        bpf_verifier_printf(ctx, "same insn cannot be used with different pointers\n");
        return -EINVAL;
    }
    return 0;
}

// An atomic add reads and writes the same memory, so the access is checked once for each
// direction. -1 stands for no register tied to the value.
int bpf_xadd_check(bpf_verify_ctx *ctx, s32 i, const bpf_insn *insn)
{
    const u32 dno = bpf_dst_reg(*insn), sno = bpf_src_reg(*insn);
    if ((BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) || insn->imm)
        return reserved(ctx, "BPF_XADD");
    int err = check_reg_operand(ctx, sno, OP_SRC);
    if (!err)
        err = check_reg_operand(ctx, dno, OP_SRC);
    if (err)
        return err;
    bpf_tracked_reg *regs = cur_regs(ctx);
    // Adding a pointer into memory would leave an address there.
    if (!ctx->priv_ptr_leaks && reg_is_pointer(&regs[sno])) {
        bpf_verifier_printf(ctx, "R%d leaks addr into mem\n", (int)sno);
        return -EACCES;
    }
    const u32 t = regs[dno].type;
    if (t == RT_CTX || t == RT_PKT_META || t == RT_PKT || t == RT_FLOW_KEYS || t == RT_SOCK || t == RT_SOCK_COMMON ||
        t == RT_TCP_SOCK || t == RT_XDP_SOCK) {
        bpf_verifier_printf(ctx, "BPF_XADD stores into R%d %s is not allowed\n", (int)dno, bpf_reg_type_name(t));
        return -EACCES;
    }
    err = verify_mem_access(ctx, i, dno, insn->off, BPF_SIZE(insn->code), BPF_ACCESS_READ, -1, true);
    if (!err)
        err = verify_mem_access(ctx, i, dno, insn->off, BPF_SIZE(insn->code), BPF_ACCESS_WRITE, -1, true);
    return err;
}

// Loads and register stores note the base pointer's kind after the access has passed, through
// ptr_type_record. Stores of an immediate have no value register, and a source field that is set
// is refused.
int bpf_mem_insn_check(bpf_verify_ctx *ctx, s32 i, const bpf_insn *insn)
{
    const u8 cls = BPF_CLASS(insn->code);
    const u32 dno = bpf_dst_reg(*insn), sno = bpf_src_reg(*insn);
    int err;
    if (cls == BPF_LDX) {
        err = check_reg_operand(ctx, sno, OP_SRC);
        if (!err)
            err = check_reg_operand(ctx, dno, OP_DST_NO_MARK);
        if (err)
            return err;
        // Noted before the access, because a load can overwrite its own base register, as in r1 =
        // *(u64 *)(r1 + 0).
        const u32 type = cur_regs(ctx)[sno].type;
        err = verify_mem_access(ctx, i, sno, insn->off, BPF_SIZE(insn->code), BPF_ACCESS_READ, (int)dno, false);
        return err ? err : ptr_type_record(ctx, i, type);
    }
    if (cls == BPF_STX) {
        if (BPF_MODE(insn->code) == BPF_XADD)
            return bpf_xadd_check(ctx, i, insn);
        err = check_reg_operand(ctx, sno, OP_SRC);
        if (!err)
            err = check_reg_operand(ctx, dno, OP_SRC);
        if (err)
            return err;
        const u32 type = cur_regs(ctx)[dno].type;
        err = verify_mem_access(ctx, i, dno, insn->off, BPF_SIZE(insn->code), BPF_ACCESS_WRITE, (int)sno, false);
        return err ? err : ptr_type_record(ctx, i, type);
    }
    if (BPF_MODE(insn->code) != BPF_MEM || sno)
        return reserved(ctx, "BPF_ST");
    err = check_reg_operand(ctx, dno, OP_SRC);
    if (err)
        return err;
    if (cur_regs(ctx)[dno].type == RT_CTX) {
        bpf_verifier_printf(ctx, "BPF_ST stores into R%d %s is not allowed\n", (int)dno, "ctx");
        return -EACCES;
    }
    return verify_mem_access(ctx, i, dno, insn->off, BPF_SIZE(insn->code), BPF_ACCESS_WRITE, -1, false);
}

// These packet loads use fixed registers: R6 must hold the context, R0 receives the value and R1
// to R5 are lost. A load outside the packet ends the program on the spot, so a reference or lock
// still held would not be given back; both are refused.
int bpf_ld_abs_check(bpf_verify_ctx *ctx, const bpf_insn *insn)
{
    const bpf_prog *prog = ctx->prog;
    u32 pt = prog->prog_type;
    // A program of type 28 is judged by the type of the program it targets, if there is one.
    if (pt == 28 && prog->aux && prog->aux->target_prog)
        pt = prog->aux->target_prog->prog_type;
    if (pt != 1 && pt != 3 && pt != 4) {
        bpf_verifier_printf(ctx, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
        return -EINVAL;
    }
    if (!ctx->ops || !ctx->ops->gen_ld_abs) {
        bpf_verifier_printf(ctx, "bpf verifier is misconfigured\n");
        return -EINVAL;
    }
    const u8 mode = BPF_MODE(insn->code);
    // BPF_ABS has no index register, so its source field must be zero; BPF_IND names its index
    // there.
    if (bpf_dst_reg(*insn) || insn->off || BPF_SIZE(insn->code) == BPF_DW ||
        (mode == BPF_ABS && bpf_src_reg(*insn)))
        return reserved(ctx, "BPF_LD_[ABS|IND]");
    int err = check_reg_operand(ctx, BPF_REG_6, OP_SRC);
    if (err)
        return err;
    err = bpf_ref_leak_check(ctx);
    if (err) {
        bpf_verifier_printf(ctx, "BPF_LD_[ABS|IND] cannot be mixed with socket references\n");
        return err;
    }
    if (ctx->live_state->spin_lock_id) {
        bpf_verifier_printf(ctx, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n");
        return -EINVAL;
    }
    bpf_tracked_reg *regs = cur_regs(ctx);
    if (regs[BPF_REG_6].type != RT_CTX) {
        bpf_verifier_printf(ctx, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
        return -EINVAL;
    }
    if (mode == BPF_IND) {
        err = check_reg_operand(ctx, bpf_src_reg(*insn), OP_SRC);
        if (err)
            return err;
    }
    err = ctx_reg_pristine_check(ctx, &regs[BPF_REG_6], BPF_REG_6);
    if (err)
        return err;
    // Has to follow the check of the index register, which may itself be one of R1 to R5.
    for (unsigned r = BPF_REG_0; r <= BPF_REG_5; r++) {
        mark_reg_not_init(ctx, regs, r);
        err = check_reg_operand(ctx, r, OP_DST_NO_MARK);
        if (err)
            return err;
    }
    mark_reg_unknown(ctx, regs, BPF_REG_0);
    // The widest load accepted here is 32 bits, so R0 counts as set by a 32-bit write. One is
    // added to the index because zero means none.
    regs[BPF_REG_0].low32_def_insn = ctx->cur_insn + 1;
    return 0;
}

// Enters a function of the same program. For a static function it opens a new frame and moves the
// walk into the body. A global one is checked on its own, so the call just tests the arguments,
// makes the result unknown and goes on behind the call.
int bpf_local_call_enter(bpf_verify_ctx *ctx, s32 i)
{
    bpf_vstate *st = ctx->live_state;
    const bpf_insn *insn = &ctx->prog->insnsi[i];
    if (st->cur_frame + 1 >= BPF_MAX_FRAMES) {
        // Frames count from zero and the message includes the refused one, hence the 2.
        bpf_verifier_printf(ctx, "the call stack of %d frames is too deep\n", (int)st->cur_frame + 2);
        return -E2BIG;
    }
    // The offset counts from the next instruction: a call at 5 with imm 3 enters at 9. cur_insn is
    // later set to 8, as walk_loop still adds one.
    const s32 target = i + insn->imm;
    const int sub = bpf_subprog_find(ctx, target + 1);
    if (sub < 0) {
        bpf_verifier_printf(ctx, "verifier bug. No program starts at insn %d\n", target + 1);
        return -EFAULT;
    }
    if (st->frames[st->cur_frame + 1]) {
        bpf_verifier_printf(ctx, "verifier bug. Frame %d already allocated\n", (int)st->cur_frame + 1);
        return -EFAULT;
    }
    bpf_vframe *caller = st->frames[st->cur_frame];
    const bpf_prog_auxrec *aux = ctx->prog->aux;
    const bool global = aux && aux->func_info && aux->func_info_flags && (u32)sub < aux->func_info_count &&
                        aux->func_info_flags[sub].linkage == FUNC_LINKAGE_GLOBAL;
    // -EFAULT ends the walk for both kinds of function. Another mismatch matters for a global one
    // alone, since a static one is walked with the real arguments.
    const int match = btf_global_func_args_match(ctx, sub, caller->tracked_regs);
    if (match == -EFAULT)
        return match;
    if (global) {
        // Verified on its own for any arguments of its prototype: the
        // call only has to pass such arguments.
        if (match) {
            bpf_verifier_printf(ctx, "Caller passes invalid args into func#%d\n", sub);
            return match;
        }
        if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL))
            bpf_verifier_printf(ctx, "Func#%d is global and valid. Skipping.\n", sub);
        for (unsigned r = BPF_REG_0; r <= BPF_REG_5; r++) {
            mark_reg_not_init(ctx, caller->tracked_regs, r);
            // The caller no longer has its old R0 to R5 after the call. The written mark keeps
            // later reads from being charged to the values before it.
            caller->tracked_regs[r].liveness |= LIVE_WRITTEN;
            caller->tracked_regs[r].low32_def_insn = 0;
        }
        mark_reg_unknown(ctx, caller->tracked_regs, BPF_REG_0);
        caller->tracked_regs[BPF_REG_0].low32_def_insn = 0;
        return 0;
    }
    bpf_vframe *callee = bpf_vframe_alloc();
    if (!callee)
        return -ENOMEM;
    // Stored before the steps that can fail, so on an error bpf_vstate_free finds the frame and
    // releases it.
    st->frames[st->cur_frame + 1] = callee;
    bpf_vframe_init(ctx, callee, i, st->cur_frame + 1, (u32)sub);
    // The callee starts with the caller's references and may drop or add some; on return its set
    // replaces the caller's.
    int err = bpf_vframe_resize_refs(callee, caller->held_ref_cnt, false);
    if (!err)
        err = bpf_vframe_copy_refs(callee, caller);
    if (err)
        return err;
    // Whole registers are copied with their parent links, so a read in the callee marks the
    // caller's stored states. This must come before the caller's copies are cleared below.
    for (unsigned r = BPF_REG_1; r <= BPF_REG_5; r++)
        callee->tracked_regs[r] = caller->tracked_regs[r];
    for (unsigned r = BPF_REG_0; r <= BPF_REG_5; r++) {
        mark_reg_not_init(ctx, caller->tracked_regs, r);
        caller->tracked_regs[r].liveness |= LIVE_WRITTEN;
        caller->tracked_regs[r].low32_def_insn = 0;
    }
    st->cur_frame++;
    ctx->cur_insn = target;
    if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL)) {
        bpf_verifier_printf(ctx, "caller:\n");
        log_frame_state(ctx, caller);
        bpf_verifier_printf(ctx, "callee:\n");
        log_frame_state(ctx, callee);
    }
    return 0;
}

// Goes back to the calling frame, handing up R0 and the set of held references. r0 points into the
// callee, and the log still prints it, so the frame is released last.
int bpf_local_call_leave(bpf_verify_ctx *ctx)
{
    bpf_vstate *st = ctx->live_state;
    bpf_vframe *callee = st->frames[st->cur_frame];
    bpf_tracked_reg *r0 = &callee->tracked_regs[BPF_REG_0];
    // The callee's stack is gone after the return. A pointer into the caller's own stack is
    // refused as well.
    if (r0->type == RT_STACK) {
        bpf_verifier_printf(ctx, "cannot return stack pointer to the caller\n");
        return -EINVAL;
    }
    // If a step below fails, the callee stays above cur_frame, where bpf_vstate_free still finds
    // it.
    st->cur_frame--;
    bpf_vframe *caller = st->frames[st->cur_frame];
    caller->tracked_regs[BPF_REG_0] = *r0;
    int err = bpf_vframe_resize_refs(caller, callee->held_ref_cnt, false);
    if (!err)
        err = bpf_vframe_copy_refs(caller, callee);
    if (err)
        return err;
    // This is already the next instruction, so walk_loop does not advance after a return.
    ctx->cur_insn = callee->call_insn + 1;
    if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL)) {
        bpf_verifier_printf(ctx, "returning from callee:\n");
        log_frame_state(ctx, callee);
        bpf_verifier_printf(ctx, "to caller at %d:\n", ctx->cur_insn);
        log_frame_state(ctx, caller);
    }
    bpf_vframe_release(callee);
    // The next call from this depth requires an empty place here.
    st->frames[st->cur_frame + 1] = nullptr;
    return 0;
}

// Exit values from min to max, both included, are allowed when check is set; without check the
// range means nothing. enforce asks for a program flag when the value is 2 or 3.
struct ret_range {
    bool check;
    u64 min, max;
    bool enforce;
};

// Chooses the allowed exit values from the program type and, for some types, the attach value. For
// type 8, attach value 1 allows 0 to 3 and others allow 0 to 1. Types not listed are not checked
// here; type 26 gets its range from bpf_exit_value_check.
ret_range exit_range(const bpf_prog *prog)
{
    const u32 type = prog->prog_type, at = prog->expected_attach;
    switch (type) {
    case 8:
        if (at == 1)
            return {true, 0, 3, true};
        return {true, 0, 1, false};
    case 9:
    case 13:
    case 15:
    case 23:
    case 25:
    case 30:
        return {true, 0, 1, false};
    case 17:
        if (prog->aux && prog->aux->attach_btf_id)
            return {true, 0, 0, false};
        return {false, 0, 0, false};
    case 18:
        if (at == 19 || at == 20 || (at >= 29 && at <= 32))
            return {true, 1, 1, false};
        return {true, 0, 1, false};
    default:
        return {false, 0, 0, false};
    }
}

// Runs when the outermost frame exits. R0 must have been set and, without priv_ptr_leaks, must not
// be a pointer. A function walked on its own then needs just a scalar, while the main program's
// value has to fit the range of its type.
int bpf_exit_value_check(bpf_verify_ctx *ctx)
{
    const bpf_prog *prog = ctx->prog;
    const u32 subprog = ctx->live_state->frames[0]->subprog_no;
    if (prog->prog_type == 26) {
        const u32 at = prog->expected_attach;
        if (at != 23 && at != 24 && at != 25 && at != 26 && at != 28)
            return -ENOTSUPP;
    }
    int err = check_reg_operand(ctx, BPF_REG_0, OP_SRC);
    if (err)
        return err;
    bpf_tracked_reg *r0 = &cur_regs(ctx)[BPF_REG_0];
    if (!ctx->priv_ptr_leaks && r0->type != RT_SCALAR) {
        bpf_verifier_printf(ctx, "R0 leaks addr as return value\n");
        return -EACCES;
    }
    // Nonzero means this walk began in a global function. Its callers take the result as an
    // unknown number, so any scalar will do.
    if (subprog) {
        if (r0->type != RT_SCALAR) {
            bpf_verifier_printf(ctx, "At subprogram exit the register R0 is not a scalar value (%s)\n",
                                bpf_reg_type_name(r0->type));
            return -EINVAL;
        }
        return 0;
    }
    ret_range range = exit_range(prog);
    if (prog->prog_type == 26) {
        const u32 at = prog->expected_attach;
        // Attach values 24 and 25 allow just 0, 28 allows 0 or 1, and 23 and 26 are not checked.
        range = {at != 23 && at != 26, 0, at == 28 ? 1ULL : 0ULL, false};
    }
    if (!range.check)
        return 0;
    if (r0->type != RT_SCALAR) {
        bpf_verifier_printf(ctx, "At program exit the register R0 is not a known value (%s)\n",
                            bpf_reg_type_name(r0->type));
        return -EINVAL;
    }
    // The value decides the outcome, so pruning must not treat it loosely.
    err = precision_mark_chain(ctx, 0, BPF_REG_0, -1);
    if (err)
        return err;
    // The range becomes a bit pattern: 0 to 1 leaves the lowest bit open. An R0 known to be 1
    // fits, one that may be 0 or 2 does not.
    const tnum want = tnum_from_range(range.min, range.max);
    if (!tnum_contains(want, r0->var_off)) {
        char tn[48];
        bpf_verifier_printf(ctx, "At program exit the register R0 ");
        if (!tnum_is_all_wild(r0->var_off)) {
            tnum_strn(tn, sizeof(tn), r0->var_off);
            bpf_verifier_printf(ctx, "has value %s", tn);
        } else {
            bpf_verifier_printf(ctx, "has unknown scalar value");
        }
        tnum_strn(tn, sizeof(tn), want);
        bpf_verifier_printf(ctx, " should have been in %s\n", tn);
        return -EINVAL;
    }
    // Holds when R0 can be nothing but 2 or 3: a known 2 sets the flag, a known 0 does not.
    if (range.enforce && tnum_contains(tnum_from_range(2, 3), r0->var_off))
        ctx->prog->prog_bits |= BPF_PROG_ATTACH_TYPE_ENFORCED;
    return 0;
}

// Callback for bpf_insn_print. priv is the verify context given as private_data, so the
// instruction text lands in the same log as the other messages.
void insn_log_print(void *priv, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bpf_vlog_vprintf(&static_cast<bpf_verify_ctx *>(priv)->log, fmt, args);
    va_end(args);
}

const char *spec_text(const bpf_vstate *st) { return st->is_speculative ? " (speculative execution)" : ""; }

// Follows one path at a time. An instruction is checked against the live state, which it updates,
// and cur_insn moves on. When a path ends, at an exit or by pruning, the newest pending branch is
// taken up. The result is 0 once no branch is left; the first error ends the walk.
int walk_loop(bpf_verify_ctx *ctx)
{
    const s32 len = (s32)ctx->prog->len;
    s32 prev_insn = -1;
    bool print_state_next = false;
    for (;;) {
        // bpf_jmp_history_add records the step from this instruction to cur_insn, so it must be
        // current before is_state_visited runs.
        ctx->prev_insn = prev_insn;
        // Jumps set cur_insn without testing it, so the range is checked here before it is used as
        // an index.
        if (ctx->cur_insn >= len || ctx->cur_insn < 0) {
            bpf_verifier_printf(ctx, "invalid insn idx %d insn_cnt %d\n", ctx->cur_insn, len);
            return -EFAULT;
        }
        const s32 i = ctx->cur_insn;
        const bpf_insn *insn = &ctx->prog->insnsi[i];
        // Counts steps walked, not program length: a loop of 5 instructions followed for 100
        // rounds uses 500.
        if (++ctx->insns_done > BPF_COMPLEXITY_LIMIT_INSNS) {
            bpf_verifier_printf(ctx, "BPF program is too large. Processed %d insn\n", (int)ctx->insns_done);
            return -E2BIG;
        }
        // Set before is_state_visited, so that a stored copy of the state carries it too.
        ctx->live_state->last_insn = prev_insn;
        bool path_end = false;
        if (ctx->insn_aux[i].is_prune_point) {
            int r = is_state_visited(ctx, i);
            if (r < 0)
                return r;
            if (r == 1) {
                if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL)) {
                    if (print_state_next)
                        bpf_verifier_printf(ctx, "\nfrom %d to %d%s: safe\n", prev_insn, i,
                                            spec_text(ctx->live_state));
                    else
                        bpf_verifier_printf(ctx, "%d: safe\n", i);
                }
                path_end = true;
            }
        }
        if (!path_end) {
            // A walk can take long, so a pending signal ends it with -EAGAIN, and the processor is
            // yielded when asked for.
            if (signal_pending(get_current()))
                return -EAGAIN;
            if (need_resched())
                cond_resched();
            if (ctx->log.level & VLOG_DETAIL) {
                bpf_verifier_printf(ctx, "%d:", i);
                log_frame_state(ctx, cur_frame(ctx));
            } else if ((ctx->log.level & VLOG_BASIC) && print_state_next) {
                bpf_verifier_printf(ctx, "\nfrom %d to %d%s:", prev_insn, i, spec_text(ctx->live_state));
                log_frame_state(ctx, cur_frame(ctx));
            }
            print_state_next = false;
            if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL)) {
                const bpf_insn_cbs cbs = {.cb_print = insn_log_print, .private_data = ctx};
                bpf_vlog_source_line(ctx, (u32)i, "; ");
                bpf_verifier_printf(ctx, "%d: ", i);
                bpf_insn_print(&cbs, insn, ctx->priv_ptr_leaks);
            }
            // Code reached under speculation alone stays unmarked, so it can still be told from
            // code that a normal path reaches.
            if (!ctx->live_state->is_speculative)
                ctx->insn_aux[i].seen_pass = ctx->walk_no;
            prev_insn = i;
            const u8 cls = BPF_CLASS(insn->code);
            int err = 0;
            bool advance = true;
            if (cls == BPF_ALU || cls == BPF_ALU64) {
                err = bpf_alu_insn_check(ctx, insn);
            } else if (cls == BPF_LDX || cls == BPF_STX || cls == BPF_ST) {
                err = bpf_mem_insn_check(ctx, i, insn);
            } else if (cls == BPF_JMP || cls == BPF_JMP32) {
                ctx->jumps_done++;
                const u8 op = BPF_OP(insn->code);
                const u32 dno = bpf_dst_reg(*insn), sno = bpf_src_reg(*insn);
                if (op == BPF_CALL) {
                    if (BPF_SRC(insn->code) != BPF_K || insn->off || dno || sno > 1 || cls == BPF_JMP32)
                        return reserved(ctx, "BPF_CALL");
                    // While a lock is held, the one call let through is helper 94.
                    if (ctx->live_state->spin_lock_id && (sno == BPF_PSEUDO_CALL || insn->imm != 94)) {
                        bpf_verifier_printf(ctx, "function calls are not allowed while holding a lock\n");
                        return -EINVAL;
                    }
                    err = sno == BPF_PSEUDO_CALL ? bpf_local_call_enter(ctx, i) : verify_helper_call(ctx, insn->imm, i);
                } else if (op == BPF_JA) {
                    if (BPF_SRC(insn->code) != BPF_K || insn->imm || dno || sno || cls == BPF_JMP32)
                        return reserved(ctx, "BPF_JA");
                    // The offset counts from the next instruction, so the step of one is included
                    // here and the common one is skipped: a jump at 10 with off -4 goes to 7.
                    ctx->cur_insn += insn->off + 1;
                    advance = false;
                } else if (op == BPF_EXIT) {
                    if (BPF_SRC(insn->code) != BPF_K || insn->imm || dno || sno || cls == BPF_JMP32)
                        return reserved(ctx, "BPF_EXIT");
                    if (ctx->live_state->spin_lock_id) {
                        bpf_verifier_printf(ctx, "bpf_spin_unlock is missing\n");
                        return -EINVAL;
                    }
                    // In an inner frame an exit is a return to the caller, and the path goes on
                    // there. In the outermost frame it ends the path.
                    if (ctx->live_state->cur_frame) {
                        err = bpf_local_call_leave(ctx);
                        print_state_next = true;
                        advance = false;
                    } else {
                        err = bpf_ref_leak_check(ctx);
                        if (err)
                            return err;
                        err = bpf_exit_value_check(ctx);
                        if (err)
                            return err;
                        path_end = true;
                    }
                } else {
                    // Gets the address of cur_insn, and the common step of one still follows. A
                    // target stored there has to be one short of the instruction to run next.
                    err = check_cond_jump(ctx, insn, &ctx->cur_insn);
                }
            } else if (cls == BPF_LD) {
                const u8 mode = BPF_MODE(insn->code);
                if (mode == BPF_ABS || mode == BPF_IND)
                    err = bpf_ld_abs_check(ctx, insn);
                else if (mode == BPF_IMM)
                    err = ld_imm_check(ctx, insn);
                else {
                    bpf_verifier_printf(ctx, "invalid BPF_LD mode\n");
                    err = -EINVAL;
                }
            }
            if (err)
                return err;
            if (!path_end) {
                if (advance)
                    ctx->cur_insn++;
                continue;
            }
        }
        // Has to come first: the pop overwrites the live state, including the parent link that
        // this follows.
        update_branch_counts(ctx, ctx->live_state);
        // At the detail level the text of finished paths is kept; otherwise it is cut back to the
        // mark saved with the branch.
        int r = bpf_branch_pop(ctx, &prev_insn, &ctx->cur_insn, !(ctx->log.level & VLOG_DETAIL));
        if (r == -ENOENT)
            return 0;
        if (r)
            return r;
        print_state_next = true;
    }
}

} // namespace

// Walks one function from ctx->cur_insn, which the caller must set beforehand. Success and failure
// share the same cleanup, which leaves no live state, pending branch or stored node for the next
// walk.
int bpf_walk_subprog(bpf_verify_ctx *ctx, u32 subprog)
{
    ctx->walk_no++;
    ctx->last_linfo_printed = nullptr;
    // Stays in place if either allocation fails, so the cleanup below returns it.
    int err = -ENOMEM;
    auto *st = static_cast<bpf_vstate *>(kzalloc(sizeof(bpf_vstate), GFP_KERNEL));
    if (st) {
        st->frames[0] = bpf_vframe_alloc();
        if (!st->frames[0]) {
            kfree(st);
            st = nullptr;
        }
    }
    if (st) {
        st->cur_frame = 0;
        st->is_speculative = 0;
        // The starting path counts as one open branch. update_branch_counts takes it away at the
        // end, and is_state_visited expects exactly 1 in a state it has just stored.
        st->branches_to_explore = 1;
        // From here ctx holds the state, and the cleanup frees it and its frames through
        // live_state.
        ctx->live_state = st;
        bpf_vframe *f0 = st->frames[0];
        bpf_vframe_init(ctx, f0, -1, 0, subprog);
        st->first_insn = (s32)ctx->subprogs[subprog].first_insn;
        st->last_insn = -1;
        bpf_tracked_reg *regs = f0->tracked_regs;
        // A function walked on its own, or a program of type 28, gets its arguments from
        // btf_global_func_args_prepare. Otherwise the program starts with one argument, the
        // context in R1.
        if (subprog || ctx->prog->prog_type == 28) {
            err = btf_global_func_args_prepare(ctx, (int)subprog, regs);
            for (unsigned r = BPF_REG_1; !err && r <= BPF_REG_5; r++) {
                if (regs[r].type == RT_CTX)
                    mark_reg_known_zero(ctx, regs, r);
                else if (regs[r].type == RT_SCALAR)
                    mark_reg_unknown(ctx, regs, r);
            }
        } else {
            err = 0;
            mark_reg_known_zero(ctx, regs, BPF_REG_1);
            regs[BPF_REG_1].type = RT_CTX;
            // Only a broken record ends the walk; a mismatch marks the
            // function as not replaceable.
            if (btf_global_func_args_match(ctx, 0, regs) == -EFAULT)
                err = -EFAULT;
        }
        ctx->prev_insn = -1;
        if (!err)
            err = walk_loop(ctx);
    }
    if (ctx->live_state) {
        bpf_vstate_free(ctx->live_state, true);
        ctx->live_state = nullptr;
    }
    // Branches are left over here when an error stopped the walk before they were popped.
    while (ctx->branch_head) {
        bpf_branch_item *b = ctx->branch_head;
        ctx->branch_head = b->below;
        bpf_vstate_free(&b->state, false);
        kfree(b);
    }
    ctx->branch_count = 0;
    // After a success the log is emptied unless detail was asked for; after a failure it is kept,
    // as it tells why.
    if (!err && !(ctx->log.level & VLOG_DETAIL))
        bpf_vlog_rewind(&ctx->log, 0);
    bpf_explored_free_all(ctx);
    return err;
}

// Walks global functions on their own, which is what allows bpf_local_call_enter to pass over
// their bodies. Counting starts at 1 because bpf_walk_main handles function 0, and k stays below
// both counts so neither table is overrun. Without function records the result is 0.
int bpf_walk_global_subprogs(bpf_verify_ctx *ctx)
{
    const bpf_prog_auxrec *aux = ctx->prog->aux;
    if (!aux || !aux->func_info || !aux->func_info_flags)
        return 0;
    for (u32 k = 1; k < ctx->subprog_total && k < aux->func_info_count; k++) {
        if (aux->func_info_flags[k].linkage != FUNC_LINKAGE_GLOBAL)
            continue;
        ctx->cur_insn = (s32)ctx->subprogs[k].first_insn;
        // Instruction 0 belongs to the main program, so another function starting there means that
        // the table is broken.
        WARN_ON_ONCE(!ctx->cur_insn);
        const int err = bpf_walk_subprog(ctx, k);
        if (err)
            return err;
        // Printed after the walk, since a successful walk at the basic level empties the log.
        if (ctx->log.level & (VLOG_BASIC | VLOG_DETAIL))
            bpf_verifier_printf(ctx, "Func#%d is safe for any args that match its prototype\n", (int)k);
    }
    return 0;
}

// Walks the main program from its first instruction. The stack size is handed to aux after a
// success, so a failed walk leaves the old figure there.
int bpf_walk_main(bpf_verify_ctx *ctx)
{
    ctx->cur_insn = 0;
    int err = bpf_walk_subprog(ctx, 0);
    if (!err && ctx->prog->aux)
        ctx->prog->aux->stack_bytes = ctx->subprogs[0].stack_bytes;
    return err;
}
