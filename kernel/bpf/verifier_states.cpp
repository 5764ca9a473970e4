// Path states: call frames, copies, the pending-branch stack, and pruning
// against explored states with liveness, id maps and speculative states.
#include <morvu/bpf_verifier.h>
#include <morvu/bug.h>
#include <morvu/errno.h>
#include <morvu/init.h>
#include <morvu/slab.h>
#include <morvu/string.h>

// Keeps the state of a checked program path and stops a path early when an equal one is proven. A
// bpf_vstate owns its frames, and a frame owns its reference and stack arrays, so bpf_vstate_copy
// duplicates them. At a prune point is_state_visited compares the live state with the stored ones;
// it ends the path, or may store a copy and link the live registers to it through parent_reg, so
// later reads travel back. At a path's end update_branch_counts must run before bpf_branch_pop
// overwrites the live state; a stored state can prune others once its count is zero.
void bpf_frame_init_regs(bpf_verify_ctx *ctx, bpf_vframe *frame)
{
    bpf_tracked_reg *regs = frame->tracked_regs;
    for (unsigned i = 0; i < BPF_REG_COUNT; i++) {
        mark_reg_not_init(ctx, regs, i);
        regs[i].liveness = 0;
        regs[i].parent_reg = nullptr;
        regs[i].low32_def_insn = 0;
    }
    bpf_tracked_reg *fp = &regs[BPF_REG_10];
    fp->type = RT_STACK;
    reg_set_known(fp, 0);
    // frame_no is read here, so it must be set before this call, as bpf_vframe_init does.
    fp->frame_no = frame->frame_no;
}

// call_insn is the index of the call that opened the frame, or -1 for the outermost one.
// explored_slot hashes it and bpf_states_equal compares it, so it is part of what makes two states
// the same.
void bpf_vframe_init(bpf_verify_ctx *ctx, bpf_vframe *frame, s32 call_insn, u32 frame_no, u32 subprog_no)
{
    frame->call_insn = call_insn;
    frame->frame_no = frame_no;
    frame->subprog_no = subprog_no;
    bpf_frame_init_regs(ctx, frame);
}

// With keep_old the array can grow but not shrink: asking for 2 while 3 are held changes nothing
// and returns 0. Without it the count becomes n and the caller fills the entries, as
// bpf_vframe_copy_refs does. On -ENOMEM the frame keeps its old array and count.
int bpf_vframe_resize_refs(bpf_vframe *frame, u32 n, bool keep_old)
{
    const u32 old = frame->held_ref_cnt;
    if (n <= old) {
        if (keep_old)
            return 0;
        // A smaller count keeps the larger buffer, but the spare room is not remembered, so
        // growing past this count later allocates again.
        frame->held_ref_cnt = n;
        if (!n) {
            kfree(frame->held_refs);
            frame->held_refs = nullptr;
        }
        return 0;
    }
    if (n >= (1U << 29))
        return -ENOMEM;
    auto *refs = static_cast<bpf_ref_rec *>(kcalloc(n, sizeof(bpf_ref_rec), GFP_KERNEL));
    if (!refs)
        return -ENOMEM;
    if (keep_old && old)
        memcpy(refs, frame->held_refs, old * sizeof(bpf_ref_rec));
    kfree(frame->held_refs);
    frame->held_refs = refs;
    frame->held_ref_cnt = n;
    return 0;
}

// Bytes are rounded up to whole 8-byte slots: a request for 9 bytes gives 2 slots and a stack_size
// of 16. keep_old works as in bpf_vframe_resize_refs, and a failed allocation leaves the frame as
// it was.
int bpf_vframe_resize_stack(bpf_vframe *frame, u32 bytes, bool keep_old)
{
    const u32 n = (bytes + 7) / 8;
    const u32 old = (u32)frame->stack_size / 8;
    if (n <= old) {
        if (keep_old)
            return 0;
        frame->stack_size = (s32)(n * 8);
        if (!n) {
            kfree(frame->stack_slots);
            frame->stack_slots = nullptr;
        }
        return 0;
    }
    if (n >= (1U << 29))
        return -ENOMEM;
    auto *slots = static_cast<bpf_stack_slot *>(kcalloc(n, sizeof(bpf_stack_slot), GFP_KERNEL));
    if (!slots)
        return -ENOMEM;
    if (keep_old && old)
        memcpy(slots, frame->stack_slots, old * sizeof(bpf_stack_slot));
    kfree(frame->stack_slots);
    frame->stack_slots = slots;
    frame->stack_size = (s32)(n * 8);
    return 0;
}

// dst must have been sized with bpf_vframe_resize_refs first; the entries are copied and dst's
// count is left alone. Too little room is a bug in the caller, answered with -EFAULT before
// anything is written.
int bpf_vframe_copy_refs(bpf_vframe *dst, const bpf_vframe *src)
{
    if (WARN_ON_ONCE(dst->held_ref_cnt < src->held_ref_cnt))
        return -EFAULT;
    if (src->held_ref_cnt)
        memcpy(dst->held_refs, src->held_refs, src->held_ref_cnt * sizeof(bpf_ref_rec));
    return 0;
}

// Fills the gap with the last entry, so the order is not kept: dropping id 4 from 4, 7, 9 leaves
// 9, 7. bpf_vstates_equivalent compares the arrays byte for byte, so the same references in
// another order count as different, which can miss a prune but not cause a wrong one. An unknown
// id gives -EINVAL.
int bpf_vframe_drop_ref(bpf_vframe *frame, u32 id)
{
    for (u32 i = 0; i < frame->held_ref_cnt; i++) {
        if (frame->held_refs[i].id != id)
            continue;
        const u32 last = frame->held_ref_cnt - 1;
        if (i != last)
            frame->held_refs[i] = frame->held_refs[last];
        frame->held_refs[last] = {};
        frame->held_ref_cnt--;
        return 0;
    }
    return -EINVAL;
}

// Made at start-up, before any program loads; without it (a build that
// runs no start-up calls) frames come from kmalloc.
static kmem_cache *vframe_cache;
static kmem_cache *vstate_node_cache;

static int __init bpf_vframe_cache_init()
{
    // Neither result is checked: a null cache sends the allocators below to kzalloc, so start-up
    // goes on either way.
    vframe_cache = kmem_cache_create("bpf_vframe", sizeof(bpf_vframe), 0, 0, nullptr);
    vstate_node_cache = kmem_cache_create("bpf_vstate_node", sizeof(bpf_vstate_node), 0, 0, nullptr);
    return 0;
}
pure_startup_call(bpf_vframe_cache_init);

// Returns a zeroed frame or null. The zeroes matter, as resizing a new frame reads its counts and
// frees its old arrays.
bpf_vframe *bpf_vframe_alloc()
{
    void *p = vframe_cache ? kmem_cache_zalloc(vframe_cache, GFP_KERNEL) : kzalloc(sizeof(bpf_vframe), GFP_KERNEL);
    return static_cast<bpf_vframe *>(p);
}

// Has to pick the same allocator as bpf_vframe_alloc, so both test vframe_cache. Null is accepted,
// which lets bpf_vstate_free pass empty places.
void bpf_vframe_release(bpf_vframe *frame)
{
    if (!frame)
        return;
    kfree(frame->held_refs);
    kfree(frame->stack_slots);
    if (vframe_cache)
        kmem_cache_free(vframe_cache, frame);
    else
        kfree(frame);
}

static void vframe_free(bpf_vframe *frame) { bpf_vframe_release(frame); }

// The outermost frame lives inside the node. bpf_vstate_copy then finds frames[0] present and
// fills it instead of allocating one.
bpf_vstate_node *bpf_vstate_node_alloc()
{
    void *p = vstate_node_cache ? kmem_cache_zalloc(vstate_node_cache, GFP_KERNEL)
                                : kzalloc(sizeof(bpf_vstate_node), GFP_KERNEL);
    auto *node = static_cast<bpf_vstate_node *>(p);
    if (node)
        node->state.frames[0] = &node->frame0;
    return node;
}

void bpf_vstate_node_free(bpf_vstate_node *node)
{
    if (!node)
        return;
    // frame0 is part of the node's own memory and cannot go to bpf_vframe_release. Its two arrays
    // are freed by hand and the pointer is cleared, so bpf_vstate_free passes over it.
    if (node->state.frames[0] == &node->frame0) {
        kfree(node->frame0.held_refs);
        kfree(node->frame0.stack_slots);
        node->state.frames[0] = nullptr;
    }
    bpf_vstate_free(&node->state, false);
    if (vstate_node_cache)
        kmem_cache_free(vstate_node_cache, node);
    else
        kfree(node);
}

// Goes up to BPF_MAX_FRAMES and not to cur_frame, because a failed call entry or return can leave
// a frame above cur_frame that would leak otherwise. free_self is for a state with its own kzalloc
// block; one embedded in a node or a pending branch passes false.
void bpf_vstate_free(bpf_vstate *state, bool free_self)
{
    if (!state)
        return;
    for (unsigned i = 0; i < BPF_MAX_FRAMES; i++) {
        vframe_free(state->frames[i]);
        state->frames[i] = nullptr;
    }
    kfree(state->jump_log);
    state->jump_log = nullptr;
    state->jump_log_len = 0;
    if (free_self)
        kfree(state);
}

// Makes dst a deep copy, reusing buffers of dst that are large enough. A failure can leave dst
// half updated but still fit for bpf_vstate_free. at_insn is not copied; is_state_visited sets it
// on the stored state.
int bpf_vstate_copy(bpf_vstate *dst, const bpf_vstate *src)
{
    // jump_log_len doubles as the known capacity: a log of 3 steps is reused for 2 and replaced
    // for 5.
    if (!dst->jump_log || dst->jump_log_len < src->jump_log_len) {
        kfree(dst->jump_log);
        dst->jump_log = nullptr;
        if (src->jump_log_len) {
            dst->jump_log = static_cast<bpf_jmp_step *>(kcalloc(src->jump_log_len, sizeof(bpf_jmp_step), GFP_KERNEL));
            if (!dst->jump_log)
                return -ENOMEM;
        }
    }
    if (src->jump_log_len)
        memcpy(dst->jump_log, src->jump_log, src->jump_log_len * sizeof(bpf_jmp_step));
    dst->jump_log_len = src->jump_log_len;
    // A state loaded after a deeper path must not keep that path's callee frames:
    // bpf_local_call_enter refuses to run when the next place is taken.
    for (u32 i = src->cur_frame + 1; i < BPF_MAX_FRAMES; i++) {
        vframe_free(dst->frames[i]);
        dst->frames[i] = nullptr;
    }
    dst->is_speculative = src->is_speculative;
    dst->cur_frame = src->cur_frame;
    dst->spin_lock_id = src->spin_lock_id;
    dst->branches_to_explore = src->branches_to_explore;
    dst->parent_state = src->parent_state;
    dst->first_insn = src->first_insn;
    dst->last_insn = src->last_insn;
    for (u32 i = 0; i <= src->cur_frame; i++) {
        const bpf_vframe *s = src->frames[i];
        bpf_vframe *d = dst->frames[i];
        if (!d) {
            d = bpf_vframe_alloc();
            if (!d)
                return -ENOMEM;
            dst->frames[i] = d;
        }
        // The sizes come before the contents, since bpf_vframe_copy_refs rejects a target that is
        // too small. Old contents are overwritten, so keep_old is false.
        int err = bpf_vframe_resize_refs(d, s->held_ref_cnt, false);
        if (!err)
            err = bpf_vframe_resize_stack(d, (u32)s->stack_size, false);
        if (err)
            return err;
        // parent_reg and liveness travel with the registers, so the copy hangs on the same
        // ancestors as the source.
        memcpy(d->tracked_regs, s->tracked_regs, sizeof(d->tracked_regs));
        d->call_insn = s->call_insn;
        d->frame_no = s->frame_no;
        d->subprog_no = s->subprog_no;
        err = bpf_vframe_copy_refs(d, s);
        if (err)
            return err;
        if (s->stack_size)
            memcpy(d->stack_slots, s->stack_slots, (u32)s->stack_size / 8 * sizeof(bpf_stack_slot));
    }
    return 0;
}

// Loads the newest pending branch into the live state and hands back where to go on. -ENOENT means
// that the stack is empty. If the copy fails the item stays on the stack, and bpf_walk_subprog
// frees it at the end.
int bpf_branch_pop(bpf_verify_ctx *ctx, s32 *prev_insn, s32 *insn, bool rewind_log)
{
    bpf_branch_item *head = ctx->branch_head;
    if (!head)
        return -ENOENT;
    if (ctx->live_state) {
        int err = bpf_vstate_copy(ctx->live_state, &head->state);
        if (err)
            return err;
    }
    if (rewind_log)
        bpf_vlog_rewind(&ctx->log, head->log_mark);
    if (insn)
        *insn = head->resume_insn;
    if (prev_insn)
        *prev_insn = head->resume_prev_insn;
    ctx->branch_head = head->below;
    bpf_vstate_free(&head->state, false);
    kfree(head);
    ctx->branch_count--;
    return 0;
}

// Runs when a path ends, at an exit or by pruning. A parent is reduced only if its child reaches
// zero: with two open paths under a stored state, the first end takes it from 2 to 1 and stops,
// the second takes it to 0 and moves up. Zero means that the paths below were walked to their end.
void update_branch_counts(bpf_verify_ctx *, bpf_vstate *st)
{
    while (st) {
        const s32 left = (s32)--st->branches_to_explore;
        WARN_ONCE(left < 0, "BUG update_branch_counts:branches_to_explore=%d\n", left);
        if (left)
            break;
        st = st->parent_state;
    }
}

static u32 explored_slot(bpf_verify_ctx *ctx, s32 insn)
{
    const bpf_vstate *cur = ctx->live_state;
    const s32 call = cur->frames[cur->cur_frame]->call_insn;
    // With a length of 100, instruction 5 called from 12 gives 5 ^ 12 = 9. In the outermost frame
    // the call is -1, the mix is -6, and the unsigned cast makes the remainder 90. Different
    // instructions can share a list, so readers still have to check at_insn.
    return (u32)(insn ^ call) % ctx->prog->len;
}

bool bpf_scalar_range_within(const bpf_tracked_reg *o, const bpf_tracked_reg *c)
{
    return o->umin_value <= c->umin_value && o->umax_value >= c->umax_value && o->smin_value <= c->smin_value &&
           o->smax_value >= c->smax_value && o->u32_min_value <= c->u32_min_value &&
           o->u32_max_value >= c->u32_max_value && o->s32_min_value <= c->s32_min_value &&
           o->s32_max_value >= c->s32_max_value;
}

// Two paths may number the same thing differently, so ids are paired instead of compared. Once old
// 3 is paired with 8, a later 3 has to meet 8 again; 3 against 9 fails. A zero old_id marks a free
// entry, so the map must be cleared before a comparison.
bool bpf_id_map_match(u32 old_id, u32 cur_id, bpf_id_link *id_map)
{
    for (unsigned i = 0; i < BPF_ID_MAP_SIZE; i++) {
        if (!id_map[i].old_id) {
            id_map[i] = {old_id, cur_id};
            return true;
        }
        if (id_map[i].old_id == old_id)
            return id_map[i].cur_id == cur_id;
    }
    // A full map answers no, which gives up the prune instead of guessing.
    WARN_ON_ONCE(true);
    return false;
}

// Asks whether what was proven with o also holds for c, so o may be wider than c but not narrower.
// An old register that was unset accepts anything, while an unset current one cannot stand in for
// a set one.
bool bpf_reg_equivalent(bpf_verify_ctx *ctx, const bpf_tracked_reg *o, const bpf_tracked_reg *c, bpf_id_link *id_map)
{
    const bool equal = bpf_reg_identical(o, c);
    // Equal offsets in two frames are different memory, so the frame has to agree too.
    if (o->type == RT_STACK)
        return equal && o->frame_no == c->frame_no;
    if (equal || o->type == RT_UNINIT)
        return true;
    if (c->type == RT_UNINIT)
        return false;
    switch (o->type) {
    case RT_SCALAR:
        if (ctx->alu_limit_retry)
            return false;
        if (c->type != RT_SCALAR)
            return false;
        // Values whose exact value was never needed match any number.
        if (!o->is_precise)
            return true;
        // Bounds and known bits must both cover the current value: an old 0..8 with its low two
        // bits known to be zero does not cover 5.
        return bpf_scalar_range_within(o, c) && tnum_contains(o->var_off, c->var_off);
    case RT_MAP_VALUE:
        return o->type == c->type && o->map_ptr == c->map_ptr && o->off == c->off && bpf_scalar_range_within(o, c) &&
               tnum_contains(o->var_off, c->var_off);
    case RT_MAP_VALUE_OR_NULL:
        if (c->type != o->type || o->map_ptr != c->map_ptr || o->off != c->off)
            return false;
        return bpf_id_map_match(o->id, c->id, id_map);
    case RT_PKT:
    case RT_PKT_META:
        // The old path may have relied on pkt_range bytes: an old 14 is covered by a current 20
        // but not by 8.
        if (c->type != o->type || c->pkt_range < o->pkt_range || o->off != c->off)
            return false;
        if (o->id && !bpf_id_map_match(o->id, c->id, id_map))
            return false;
        return bpf_scalar_range_within(o, c) && tnum_contains(o->var_off, c->var_off);
    default:
        // Other kinds match only when identical, and that case was answered above.
        return false;
    }
}

// Compares one call frame of each state. Old registers and slots without a read mark are passed
// over, as the old proof did not depend on them.
bool bpf_vstates_equivalent(bpf_verify_ctx *ctx, const bpf_vframe *old, const bpf_vframe *cur)
{
    memset(ctx->id_map, 0, sizeof(ctx->id_map));
    for (unsigned i = 0; i < BPF_REG_COUNT; i++) {
        const bpf_tracked_reg *o = &old->tracked_regs[i];
        if (!(o->liveness & LIVE_READ))
            continue;
        if (!bpf_reg_equivalent(ctx, o, &cur->tracked_regs[i], ctx->id_map))
            return false;
    }
    for (s32 i = 0; i < old->stack_size; i++) {
        const bpf_stack_slot *os = &old->stack_slots[i / 8];
        // Liveness is kept per slot and i stands on its first byte here, so 7 plus the loop's own
        // step reaches the next slot.
        if (!(os->spilled_reg.liveness & LIVE_READ)) {
            i += 7;
            continue;
        }
        const u8 ot = os->slot_type[i % 8];
        if (ot == SLOT_INVALID)
            continue;
        if (i >= cur->stack_size)
            return false;
        const bpf_stack_slot *cs = &cur->stack_slots[i / 8];
        const u8 ct = cs->slot_type[i % 8];
        // Zero bytes are one case of arbitrary data, so they satisfy a proof made for misc bytes.
        // The reverse fails below.
        if (ot == SLOT_MISC && ct == SLOT_ZERO)
            continue;
        if (ot != ct)
            return false;
        // The spilled register is compared once per slot, at the last byte, after the byte types
        // have passed.
        if (i % 8 != 7)
            continue;
        if (os->slot_type[0] != SLOT_SPILL)
            continue;
        if (!bpf_reg_equivalent(ctx, &os->spilled_reg, &cs->spilled_reg, ctx->id_map))
            return false;
    }
    if (old->held_ref_cnt != cur->held_ref_cnt)
        return false;
    return !old->held_ref_cnt || !memcmp(old->held_refs, cur->held_refs, old->held_ref_cnt * sizeof(bpf_ref_rec));
}

bool bpf_states_equal(bpf_verify_ctx *ctx, const bpf_vstate *old, const bpf_vstate *cur)
{
    if (old->cur_frame != cur->cur_frame)
        return false;
    // A proof made under speculation does not count for a normal path; the other way round is
    // accepted.
    if (old->is_speculative && !cur->is_speculative)
        return false;
    if (old->spin_lock_id != cur->spin_lock_id)
        return false;
    for (u32 i = 0; i <= old->cur_frame; i++) {
        if (old->frames[i]->call_insn != cur->frames[i]->call_insn)
            return false;
        if (!bpf_vstates_equivalent(ctx, old->frames[i], cur->frames[i]))
            return false;
    }
    return true;
}

// A cheap test before the full comparison: registers of the innermost frame must be identical, not
// merely covered. A known counter that went from 3 to 4 makes it false, so a counting loop goes
// on.
static bool bpf_vstate_may_loop(const bpf_vstate *old, const bpf_vstate *cur)
{
    if (old->cur_frame != cur->cur_frame)
        return false;
    const bpf_vframe *o = old->frames[old->cur_frame], *c = cur->frames[cur->cur_frame];
    for (unsigned i = 0; i < BPF_REG_COUNT; i++)
        if (!bpf_reg_identical(&o->tracked_regs[i], &c->tracked_regs[i]))
            return false;
    return true;
}

// st is changed only after krealloc succeeds; on failure the old log is still valid and still
// owned by st.
int bpf_jmp_history_add(bpf_verify_ctx *ctx, bpf_vstate *st)
{
    const u32 n = st->jump_log_len + 1;
    auto *log = static_cast<bpf_jmp_step *>(krealloc(st->jump_log, n * sizeof(bpf_jmp_step), GFP_USER));
    if (!log)
        return -ENOMEM;
    log[n - 1] = {(u32)ctx->prev_insn, (u32)ctx->cur_insn};
    st->jump_log = log;
    st->jump_log_len = n;
    return 0;
}

// Reads the proven state made on this path are carried over to the path
// that is pruned against it.
static int propagate_live(bpf_verify_ctx *ctx, const bpf_vstate *explored, bpf_vstate *cur)
{
    if (explored->cur_frame != cur->cur_frame) {
        WARN(true, "propagate_live: parent frame %d current frame %d\n", (int)explored->cur_frame,
             (int)cur->cur_frame);
        return -EFAULT;
    }
    for (u32 f = 0; f <= cur->cur_frame; f++) {
        const bpf_vframe *ef = explored->frames[f];
        bpf_vframe *cf = cur->frames[f];
        // In outer frames R0 to R5 were given up at the call, so just R6 to R9 are carried over
        // there.
        const unsigned first = f == cur->cur_frame ? 0 : BPF_REG_6;
        for (unsigned i = first; i < BPF_REG_10; i++) {
            const u32 e = ef->tracked_regs[i].liveness & LIVE_READ;
            bpf_tracked_reg *c = &cf->tracked_regs[i];
            const u32 cl = c->liveness & LIVE_READ;
            // A 64-bit read mark already covers a 32-bit one. A 32-bit mark is still raised when
            // the explored state read 64 bits.
            if (cl == LIVE_READ64 || !e || e == cl)
                continue;
            int err = reg_mark_read(ctx, c, c->parent_reg, e);
            if (err)
                return err;
            // The explored path reads the full register, which this path set with a 32-bit write,
            // so that instruction is flagged as needing its upper half cleared. The field holds
            // the index plus one, with zero for none: 8 means instruction 7.
            if (e == LIVE_READ64 && c->low32_def_insn) {
                ctx->insn_aux[c->low32_def_insn - 1].needs_zext = 1;
                c->low32_def_insn = 0;
            }
        }
        // Equal states can have stacks of different size, so this stops at the smaller one.
        const s32 slots = (ef->stack_size < cf->stack_size ? ef->stack_size : cf->stack_size) / 8;
        for (s32 s = 0; s < slots; s++) {
            const u32 e = ef->stack_slots[s].spilled_reg.liveness & LIVE_READ;
            bpf_tracked_reg *c = &cf->stack_slots[s].spilled_reg;
            const u32 cl = c->liveness & LIVE_READ;
            if (cl == LIVE_READ64 || !e || e == cl)
                continue;
            int err = reg_mark_read(ctx, c, c->parent_reg, e);
            if (err)
                return err;
        }
    }
    return 0;
}

// The matched state relied on exact values of some scalars, so the current path now relies on them
// too. The marking works backwards over the live path, which is why is_state_visited logs the
// latest jump first.
static int bpf_precision_propagate(bpf_verify_ctx *ctx, const bpf_vstate *explored)
{
    for (s32 f = (s32)explored->cur_frame; f >= 0; f--) {
        const bpf_vframe *ef = explored->frames[f];
        for (unsigned i = 0; i < BPF_REG_10; i++) {
            const bpf_tracked_reg *r = &ef->tracked_regs[i];
            if (r->type != RT_SCALAR || !r->is_precise || !(r->liveness & LIVE_READ))
                continue;
            if (ctx->log.level & VLOG_DETAIL)
                bpf_verifier_printf(ctx, "frame %d: propagating r%d\n", f, i);
            int err = precision_mark_chain(ctx, f, (int)i, -1);
            if (err)
                return err;
        }
        for (s32 s = 0; s < ef->stack_size / 8; s++) {
            const bpf_stack_slot *slot = &ef->stack_slots[s];
            const bpf_tracked_reg *r = &slot->spilled_reg;
            if (slot->slot_type[7] != SLOT_SPILL || r->type != RT_SCALAR || !r->is_precise ||
                !(r->liveness & LIVE_READ))
                continue;
            if (ctx->log.level & VLOG_DETAIL)
                bpf_verifier_printf(ctx, "frame %d: propagating fp%d\n", f, -8 * (s + 1));
            // Takes a register or a slot, with -1 for the unused one. Slot 0 is fp-8 and slot 1 is
            // fp-16.
            int err = precision_mark_chain(ctx, f, -1, s);
            if (err)
                return err;
        }
    }
    return 0;
}

static bool same_call_sites(const bpf_vstate *a, const bpf_vstate *b)
{
    if (a->cur_frame != b->cur_frame)
        return false;
    for (u32 i = 0; i <= a->cur_frame; i++)
        if (a->frames[i]->call_insn != b->frames[i]->call_insn)
            return false;
    return true;
}

// Finished states at this instruction will never gain read marks again:
// what they did not read is forgotten, so comparisons ignore it.
static void bpf_explored_clean(bpf_verify_ctx *ctx, bpf_vstate_node *head, s32 insn)
{
    for (bpf_vstate_node *n = head; n; n = n->next_node) {
        bpf_vstate *st = &n->state;
        if (st->branches_to_explore || st->at_insn != insn || !same_call_sites(st, ctx->live_state))
            continue;
        // R0 of the outermost frame stands for the whole state: LIVE_DONE there means it was
        // cleaned before.
        if (st->frames[0]->tracked_regs[0].liveness & LIVE_DONE)
            continue;
        for (u32 f = 0; f <= st->cur_frame; f++) {
            bpf_vframe *fr = st->frames[f];
            for (unsigned i = 0; i < BPF_REG_10; i++) {
                bpf_tracked_reg *r = &fr->tracked_regs[i];
                r->liveness |= LIVE_DONE;
                if (!(r->liveness & LIVE_READ))
                    reg_set_uninit(ctx, r);
            }
            for (s32 s = 0; s < fr->stack_size / 8; s++) {
                bpf_stack_slot *slot = &fr->stack_slots[s];
                slot->spilled_reg.liveness |= LIVE_DONE;
                if (!(slot->spilled_reg.liveness & LIVE_READ)) {
                    reg_set_uninit(ctx, &slot->spilled_reg);
                    memset(slot->slot_type, SLOT_INVALID, sizeof(slot->slot_type));
                }
            }
        }
    }
}

// Scalars whose exact value matters later are marked again by precision_mark_chain; the others
// then match any number, which lets more paths be pruned.
static void bpf_scalars_imprecise(bpf_vstate *st)
{
    for (u32 f = 0; f <= st->cur_frame; f++) {
        bpf_vframe *fr = st->frames[f];
        for (unsigned i = 0; i < BPF_REG_COUNT; i++)
            if (fr->tracked_regs[i].type == RT_SCALAR)
                fr->tracked_regs[i].is_precise = false;
        for (s32 s = 0; s < fr->stack_size / 8; s++)
            if (fr->stack_slots[s].slot_type[7] == SLOT_SPILL && fr->stack_slots[s].spilled_reg.type == RT_SCALAR)
                fr->stack_slots[s].spilled_reg.is_precise = false;
    }
}

// Returns 1 when the path can stop, 0 when it goes on, or a negative error. A stored state with
// open branches is not yet proven, so it cannot prune; it serves to find endless loops.
int is_state_visited(bpf_verify_ctx *ctx, s32 insn)
{
    bpf_vstate *cur = ctx->live_state;
    // Storing waits for 2 jumps and 8 instructions since the last stored state: 1 jump and 50
    // instructions are not enough. state_test_freq lifts the wait.
    bool add_new = ctx->state_test_freq ||
                   (ctx->jumps_done - ctx->jumps_done_at_state >= 2 && ctx->insns_done - ctx->insns_done_at_state >= 8);
    bpf_vstate_node **head = &ctx->explored[explored_slot(ctx, insn)];
    bpf_explored_clean(ctx, *head, insn);
    u32 n = 0;
    bpf_vstate_node **link = head;
    while (bpf_vstate_node *node = *link) {
        if (node->state.at_insn != insn) {
            link = &node->next_node;
            continue;
        }
        n++;
        if (node->state.branches_to_explore > 0) {
            if (bpf_vstate_may_loop(&node->state, cur) && bpf_states_equal(ctx, &node->state, cur)) {
                bpf_vlog_source_line(ctx, (u32)insn, "; ");
                bpf_verifier_printf(ctx, "infinite loop detected at insn %d\n", insn);
                return -EINVAL;
            }
            // While an earlier visit is still open, as in a loop, new states are held back until
            // 20 jumps or 100 instructions have passed.
            if (ctx->jumps_done - ctx->jumps_done_at_state < 20 && ctx->insns_done - ctx->insns_done_at_state < 100)
                add_new = false;
        } else if (bpf_states_equal(ctx, &node->state, cur)) {
            node->hits++;
            int err = propagate_live(ctx, &node->state, cur);
            if (!err)
                err = bpf_jmp_history_add(ctx, cur);
            if (!err)
                err = bpf_precision_propagate(ctx, &node->state);
            return err ? err : 1;
        }
        if (add_new)
            node->misses++;
        // Drops states that seldom help: without hits the fourth miss removes one, with 2 hits the
        // tenth.
        if (node->misses > 3 * node->hits + 3) {
            *link = node->next_node;
            if (node->state.frames[0]->tracked_regs[0].liveness & LIVE_DONE) {
                WARN_ONCE(node->state.branches_to_explore, "BUG live_done but branches_to_explore %d\n",
                          (int)node->state.branches_to_explore);
                bpf_vstate_node_free(node);
                ctx->peak_states--;
            } else {
                // Registers of live or pending states may still point into this node, so it is
                // parked until the walk is over.
                node->next_node = ctx->parked_nodes;
                ctx->parked_nodes = node;
            }
            // link stays where it is, as it already leads to the next node.
            continue;
        }
        link = &node->next_node;
    }
    if (n > ctx->max_states_per_insn)
        ctx->max_states_per_insn = n;
    if ((!ctx->priv_bpf && n > BPF_COMPLEXITY_LIMIT_STATES) || !add_new)
        return bpf_jmp_history_add(ctx, cur);

    bpf_vstate_node *node = bpf_vstate_node_alloc();
    if (!node)
        return -ENOMEM;
    ctx->total_states++;
    ctx->peak_states++;
    ctx->jumps_done_at_state = ctx->jumps_done;
    ctx->insns_done_at_state = ctx->insns_done;
    // Done before the copy, so the stored state starts without inherited precision marks too.
    if (ctx->priv_bpf)
        bpf_scalars_imprecise(cur);
    int err = bpf_vstate_copy(&node->state, cur);
    if (err) {
        bpf_vstate_node_free(node);
        return err;
    }
    node->state.at_insn = insn;
    WARN_ONCE(node->state.branches_to_explore != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n",
              (int)node->state.branches_to_explore, insn);
    // From here the live log covers just the stretch since the new state; the older steps are in
    // the stored copy.
    cur->parent_state = &node->state;
    cur->first_insn = insn;
    kfree(cur->jump_log);
    cur->jump_log = nullptr;
    cur->jump_log_len = 0;
    node->next_node = *head;
    *head = node;

    for (u32 f = 0; f <= cur->cur_frame; f++) {
        bpf_vframe *cf = cur->frames[f];
        bpf_vframe *nf = node->state.frames[f];
        for (unsigned i = 0; i < BPF_REG_10; i++) {
            if (f == cur->cur_frame || i >= BPF_REG_6)
                cf->tracked_regs[i].parent_reg = &nf->tracked_regs[i];
            // The marks describe what happened since the parent, so they start again from none.
            cf->tracked_regs[i].liveness = 0;
        }
        for (s32 s = 0; s < cf->stack_size / 8; s++) {
            cf->stack_slots[s].spilled_reg.liveness = 0;
            cf->stack_slots[s].spilled_reg.parent_reg = &nf->stack_slots[s].spilled_reg;
        }
    }
    return 0;
}

// Frees the nodes but not the table itself. States may point into these nodes, so bpf_walk_subprog
// releases the live and pending ones first.
void bpf_explored_free_all(bpf_verify_ctx *ctx)
{
    while (bpf_vstate_node *n = ctx->parked_nodes) {
        ctx->parked_nodes = n->next_node;
        bpf_vstate_node_free(n);
    }
    if (!ctx->explored)
        return;
    for (u32 i = 0; i < ctx->prog->len; i++) {
        while (bpf_vstate_node *n = ctx->explored[i]) {
            ctx->explored[i] = n->next_node;
            bpf_vstate_node_free(n);
        }
    }
}
