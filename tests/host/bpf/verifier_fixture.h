// Shared pieces of the verifier's host tests: a bare verification record
// over a short program for the value checks, scalar states built around a
// concrete value, and loads through the driver with a user log.
#pragma once
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "host_names.h"
#include <morvu/bpf_verifier.h>
#include <morvu/errno.h>
#include <morvu/mm.h>
#include <morvu/slab.h>

// verify() sets this for the length of one load and leaves it true afterwards, whatever it held
// before.
extern bool seam_capable;

namespace vtest {

using prog = std::vector<bpf_insn>;

inline bpf_insn op(u8 code, unsigned dst = 0, unsigned src = 0, s16 off = 0, s32 imm = 0)
{
    return bpf_make_insn(code, dst, src, off, imm);
}
inline bpf_insn alu64i(u8 o, unsigned dst, s32 imm) { return op(BPF_ALU64 | o | BPF_K, dst, 0, 0, imm); }
inline bpf_insn alu64r(u8 o, unsigned dst, unsigned src) { return op(BPF_ALU64 | o | BPF_X, dst, src); }
inline bpf_insn alu32i(u8 o, unsigned dst, s32 imm) { return op(BPF_ALU | o | BPF_K, dst, 0, 0, imm); }
inline bpf_insn alu32r(u8 o, unsigned dst, unsigned src) { return op(BPF_ALU | o | BPF_X, dst, src); }
inline bpf_insn mov64i(unsigned dst, s32 imm) { return alu64i(BPF_MOV, dst, imm); }
inline bpf_insn mov64r(unsigned dst, unsigned src) { return alu64r(BPF_MOV, dst, src); }
// The immediate comes before the offset here, the reverse of op(). The offset counts from the
// following instruction, so 0 goes on to the next one and 1 skips one.
inline bpf_insn jmpi(u8 o, unsigned dst, s32 imm, s16 off) { return op(BPF_JMP | o | BPF_K, dst, 0, off, imm); }
inline bpf_insn jmpr(u8 o, unsigned dst, unsigned src, s16 off) { return op(BPF_JMP | o | BPF_X, dst, src, off); }
inline bpf_insn ja(s16 off) { return op(BPF_JMP | BPF_JA, 0, 0, off); }
// The source field marks the call as one within the program. The immediate is then the distance to
// the callee, counted from the next instruction.
inline bpf_insn call_local(s32 imm) { return op(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, imm); }
inline bpf_insn exit_() { return op(BPF_JMP | BPF_EXIT); }
// A 64-bit load takes two instruction slots, low half first: 0x1122334455667788 becomes immediates
// 0x55667788 and 0x11223344. Jump offsets across it must count both slots.
inline void ld64(prog &p, unsigned dst, u64 v)
{
    p.push_back(op(BPF_LD | BPF_IMM | BPF_DW, dst, 0, 0, (s32)(u32)v));
    p.push_back(op(0, 0, 0, 0, (s32)(u32)(v >> 32)));
}

// A program object over a copy of p, with an auxiliary record and room
// for the rewrites to grow it in place.
struct prog_buf {
    static constexpr size_t ROOM = 4096;
    std::vector<u8> raw;
    std::vector<u8> aux_raw;
    // raw is sized in whole pages because page_count is derived from it. The + 1 covers the
    // remainder of the division and adds a spare page when there is none. Both buffers start
    // zeroed, so fields not set here are 0.
    explicit prog_buf(const prog &p, u32 type = 9, u32 attach = 0)
        : raw(((sizeof(bpf_prog) + (p.size() + ROOM) * sizeof(bpf_insn)) / PAGE_SIZE + 1) * PAGE_SIZE, 0),
          aux_raw(sizeof(bpf_prog_auxrec), 0)
    {
        bpf_prog *bp = get();
        bp->page_count = (u16)(raw.size() / PAGE_SIZE);
        bp->len = (u32)p.size();
        bp->prog_type = type;
        bp->expected_attach = attach;
        bp->aux = reinterpret_cast<bpf_prog_auxrec *>(aux_raw.data());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!p.empty())
            memcpy(bp->insnsi, p.data(), p.size() * sizeof(bpf_insn));
    }
    // The maps are released before the array that lists them is freed. The auxiliary record itself
    // lives in aux_raw and goes with that vector.
    ~prog_buf()
    {
        bpf_prog_auxrec *aux = get()->aux;
        if (aux->bound_maps) {
            bpf_prog_release_maps(aux, aux->bound_maps, aux->bound_map_cnt);
            kfree(aux->bound_maps);
        }
    }
    // A copy would keep an aux pointer into the first object's buffer, and both destructors would
    // release the same maps.
    prog_buf(const prog_buf &) = delete;
    prog_buf &operator=(const prog_buf &) = delete;
    bpf_prog *get() { return reinterpret_cast<bpf_prog *>(raw.data()); }
    prog insns() { return prog(get()->insnsi, get()->insnsi + get()->len); }
};

// A verification record with one live state of one frame, for calling the
// value checks directly. priv sets every privilege flag.
struct bare_ctx {
    prog code;
    prog_buf pb;
    bpf_verify_ctx *ctx;
    std::vector<char> logbuf;
    // p is taken by value and only copied from, so its size is still right in the body. The
    // default program is eight moves of 0 into r0. A level of 0 is raised to 1, which keeps the
    // log switched on.
    explicit bare_ctx(bool priv, prog p = prog(8, op(BPF_ALU64 | BPF_MOV | BPF_K)), u32 level = 0)
        : code(p), pb(p), logbuf(1 << 16, 0)
    {
        ctx = static_cast<bpf_verify_ctx *>(calloc(1, sizeof(bpf_verify_ctx)));
        ctx->prog = pb.get();
        ctx->insn_aux = static_cast<bpf_insn_aux *>(calloc(p.size(), sizeof(bpf_insn_aux)));
        // There is one hash bucket per instruction, matching prog->len, by which a bucket number
        // is reduced.
        ctx->explored = static_cast<bpf_vstate_node **>(calloc(p.size(), sizeof(void *)));
        ctx->priv_bpf = ctx->priv_ptr_leaks = ctx->no_spec_v1_guard = ctx->no_spec_v4_guard = priv;
        ctx->log.level = level ? level : 1;
        ctx->log.user_buf = logbuf.data();
        ctx->log.total = (u32)logbuf.size();
        auto *st = static_cast<bpf_vstate *>(kzalloc(sizeof(bpf_vstate), GFP_KERNEL));
        st->frames[0] = bpf_vframe_alloc();
        st->branches_to_explore = 1;
        ctx->live_state = st;
        bpf_vframe_init(ctx, st->frames[0], -1, 0, 0);
    }
    ~bare_ctx()
    {
        // The order matters: states are freed while ctx is still there, and bpf_explored_free_all
        // needs the explored table, so the table is freed after it and ctx last. pb is a member
        // and outlives this body, so ctx->prog stays valid throughout.
        drop_branches();
        if (ctx->live_state)
            bpf_vstate_free(ctx->live_state, true);
        bpf_explored_free_all(ctx);
        free(ctx->explored);
        free(ctx->insn_aux);
        free(ctx);
    }
    bare_ctx(const bare_ctx &) = delete;
    bare_ctx &operator=(const bare_ctx &) = delete;
    void drop_branches()
    {
        while (ctx->branch_head) {
            bpf_branch_item *b = ctx->branch_head;
            ctx->branch_head = b->below;
            // The state is embedded in the branch item, so only its contents are freed here and
            // kfree releases the item as a whole. The link to the next item was read beforehand.
            bpf_vstate_free(&b->state, false);
            kfree(b);
        }
        ctx->branch_count = 0;
    }
    bpf_tracked_reg *regs() { return cur_regs(ctx); }
    std::string log() const { return std::string(logbuf.data()); }
    void clear_log()
    {
        // Resetting used makes new text start at the front of the buffer. The terminator makes
        // log() return an empty string until then.
        ctx->log.used = 0;
        logbuf[0] = 0;
    }
};

// A number known to lie in all ranges of r and to match its tristate number.
inline bool holds(const bpf_tracked_reg &r, u64 x)
{
    // Outside the wild bits x must equal bits, and the two masks must not overlap. With bits 4 and
    // wild 3, x = 5 passes because 5 & ~3 is 4, while x = 8 fails. The 32-bit bounds are checked
    // against the low half of x.
    return r.type == RT_SCALAR && (x & ~r.var_off.wild) == r.var_off.bits && (r.var_off.bits & r.var_off.wild) == 0 &&
           r.umin_value <= x && x <= r.umax_value && r.smin_value <= (s64)x && (s64)x <= r.smax_value &&
           r.u32_min_value <= (u32)x && (u32)x <= r.u32_max_value && r.s32_min_value <= (s32)(u32)x &&
           (s32)(u32)x <= r.s32_max_value;
}

inline u64 near(std::mt19937_64 &rng)
{
    // Values are drawn close to the places where bounds wrap or change sign: small numbers, 0 down
    // to -15, five values around 0x7fffffff and five around 0xffffffff. The default covers the
    // whole 64-bit range.
    switch (rng() % 6) {
    case 0: return rng() % 16;
    case 1: return (u64) - (s64)(rng() % 16);
    case 2: return rng() % 0x10000;
    case 3: return 0x7fffffffULL + rng() % 5 - 2;
    case 4: return 0xffffffffULL + rng() % 5 - 2;
    default: return rng();
    }
}

// A scalar that holds x, with random knowledge of the bits and the ranges.
inline bpf_tracked_reg scalar_around(std::mt19937_64 &rng, u64 x)
{
    bpf_tracked_reg r = {};
    r.type = RT_SCALAR;
    switch (rng() % 5) {
    case 0: r.var_off = tnum_from_const(x); break;
    case 1: r.var_off = tnum_all_wild; break;
    case 2: {
        // The bits in w are unknown and the others are copied from x, so x always fits. And-ing
        // two random words leaves about a quarter of the bits unknown.
        const u64 w = rng() & rng();
        r.var_off = {x & ~w, w};
        break;
    }
    case 3: {
        // Here a run of 0 to 63 low bits is unknown. A run of 0 makes x fully known.
        const u64 w = (1ULL << (rng() % 64)) - 1;
        r.var_off = {x & ~w, w};
        break;
    }
    default: {
        const u64 w = rng() % 2 ? 0xffffffff00000000ULL : 0xffffffffULL;
        r.var_off = {x & ~w, w};
        break;
    }
    }
    r.smin_value = S64_MIN;
    r.smax_value = S64_MAX;
    r.umin_value = 0;
    r.umax_value = U64_MAX;
    r.s32_min_value = S32_MIN;
    r.s32_max_value = S32_MAX;
    r.u32_min_value = 0;
    r.u32_max_value = U32_MAX;
    // One draw in three is 0, and two zero spans pin a range to exactly x. The rest are split
    // between under 64 and under 0x100000.
    auto span = [&]() -> u64 { return rng() % 3 == 0 ? 0 : (rng() % 2 ? rng() % 64 : rng() % 0x100000); };
    if (rng() % 2) {
        const u64 a = span(), b = span();
        // The ends stop at the limits of the type instead of wrapping. For x = 3 and a = 10 the
        // minimum is 0, not a huge number above x.
        r.umin_value = x >= a ? x - a : 0;
        r.umax_value = x <= U64_MAX - b ? x + b : U64_MAX;
    }
    if (rng() % 2) {
        const s64 sx = (s64)x;
        const u64 a = span(), b = span();
        // The limit is tested before the subtraction, since signed overflow is undefined in C++.
        r.smin_value = sx >= S64_MIN + (s64)a ? sx - (s64)a : S64_MIN;
        r.smax_value = sx <= S64_MAX - (s64)b ? sx + (s64)b : S64_MAX;
    }
    if (rng() % 2) {
        const u32 x32 = (u32)x, a = (u32)(span() & 0xffff), b = (u32)(span() & 0xffff);
        r.u32_min_value = x32 >= a ? x32 - a : 0;
        r.u32_max_value = x32 <= U32_MAX - b ? x32 + b : U32_MAX;
    }
    if (rng() % 2) {
        const s32 sx = (s32)(u32)x;
        const s32 a = (s32)(span() & 0xffff), b = (s32)(span() & 0xffff);
        r.s32_min_value = sx >= S32_MIN + a ? sx - a : S32_MIN;
        r.s32_max_value = sx <= S32_MAX - b ? sx + b : S32_MAX;
    }
    // The sync runs last because the tristate number and the four ranges were chosen
    // independently. Each of them holds x, so bounds derived correctly from them still hold x.
    reg_sync_bounds(&r);
    return r;
}

// The load record of command 5 with the fields the verifier reads.
struct load_attr {
    bpf_cmd_attr a = {};
    void put32(unsigned off, u32 v)
    {
        // Fields are stored most significant byte first: 0x01020304 becomes 1, 2, 3, 4. put64
        // writes its high half first and so keeps the same order over eight bytes.
        for (int i = 0; i < 4; i++)
            a.bytes[off + i] = (u8)(v >> (24 - 8 * i));
    }
    void put64(unsigned off, u64 v)
    {
        put32(off, (u32)(v >> 32));
        put32(off + 4, (u32)v);
    }
};

struct vresult {
    int err;
    std::string log;
    u16 prog_bits;
};

// Loads p through the driver. priv: every capability; otherwise none.
inline vresult verify(const prog &p, bool priv, u32 level = 1, u32 type = 9, u32 attach = 0, u32 log_size = 1 << 20,
                      u32 flags = 0)
{
    prog_buf pb(p, type, attach);
    std::vector<char> log(log_size + 16, 0x55);
    load_attr la;
    // A level of 0 alone still passes the size and the buffer. Only when both are 0 are the log
    // fields left zero.
    if (level || log_size) {
        la.put32(BPF_ATTR_LOG_LEVEL, level);
        la.put32(BPF_ATTR_LOG_SIZE, log_size);
        la.put64(BPF_ATTR_LOG_BUF, (u64)(uintptr_t)log.data());
    }
    la.put32(BPF_ATTR_LOAD_FLAGS, flags);
    seam_capable = priv;
    bpf_prog *bp = pb.get();
    const int err = bpf_verify_program(&bp, &la.a, nullptr);
    seam_capable = true;
    // The 16 extra bytes make this index valid, and the terminator bounds the string even if the
    // log filled its whole size.
    log[log_size] = 0;
    return {err, level ? std::string(log.data()) : std::string(), bp->prog_bits};
}

} // namespace vtest
