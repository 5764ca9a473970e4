// Running seccomp's classic programs over seccomp_data, and the choice of
// one result over a chain.
#include <morvu/seccomp.h>
#include <morvu/byteorder.h>
#include <morvu/string.h>
#include <net/filter_classic.h>
#include <asm/ptrace.h>

namespace {

// The operations a checked program may hold, in the order of the label
// table below; anything else kills.
#define SECCOMP_OPS(X)                                                                                                \
    X(BPF_LDX | BPF_W | BPF_ABS, ld_w)                                                                              \
    X(BPF_LD | BPF_IMM, ld_imm) X(BPF_LDX | BPF_IMM, ldx_imm) X(BPF_LD | BPF_MEM, ld_mem)                         \
    X(BPF_LDX | BPF_MEM, ldx_mem) X(BPF_ST, st) X(BPF_STX, stx)                                                     \
    X(BPF_ALU | BPF_ADD | BPF_K, add_k) X(BPF_ALU | BPF_ADD | BPF_X, add_x)                                         \
    X(BPF_ALU | BPF_SUB | BPF_K, sub_k) X(BPF_ALU | BPF_SUB | BPF_X, sub_x)                                         \
    X(BPF_ALU | BPF_MUL | BPF_K, mul_k) X(BPF_ALU | BPF_MUL | BPF_X, mul_x)                                         \
    X(BPF_ALU | BPF_DIV | BPF_K, div_k) X(BPF_ALU | BPF_DIV | BPF_X, div_x)                                         \
    X(BPF_ALU | BPF_OR | BPF_K, or_k) X(BPF_ALU | BPF_OR | BPF_X, or_x)                                             \
    X(BPF_ALU | BPF_AND | BPF_K, and_k) X(BPF_ALU | BPF_AND | BPF_X, and_x)                                         \
    X(BPF_ALU | BPF_XOR | BPF_K, xor_k) X(BPF_ALU | BPF_XOR | BPF_X, xor_x)                                         \
    X(BPF_ALU | BPF_LSH | BPF_K, lsh_k) X(BPF_ALU | BPF_LSH | BPF_X, lsh_x)                                         \
    X(BPF_ALU | BPF_RSH | BPF_K, rsh_k) X(BPF_ALU | BPF_RSH | BPF_X, rsh_x)                                         \
    X(BPF_ALU | BPF_NEG, neg) X(BPF_JMP | BPF_JA, ja)                                                               \
    X(BPF_JMP | BPF_JEQ | BPF_K, jeq_k) X(BPF_JMP | BPF_JEQ | BPF_X, jeq_x)                                         \
    X(BPF_JMP | BPF_JGT | BPF_K, jgt_k) X(BPF_JMP | BPF_JGT | BPF_X, jgt_x)                                         \
    X(BPF_JMP | BPF_JGE | BPF_K, jge_k) X(BPF_JMP | BPF_JGE | BPF_X, jge_x)                                         \
    X(BPF_JMP | BPF_JSET | BPF_K, jset_k) X(BPF_JMP | BPF_JSET | BPF_X, jset_x)                                     \
    X(BPF_MISC | BPF_TAX, tax) X(BPF_MISC | BPF_TXA, txa) X(BPF_RET | BPF_K, ret_k) X(BPF_RET | BPF_A, ret_a)

enum : u8 {
    op_kill,
#define SECCOMP_OP_ENUM(code, name) op_##name,
    SECCOMP_OPS(SECCOMP_OP_ENUM)
#undef SECCOMP_OP_ENUM
    op_count
};

// Each code's place in the label table: one byte load finds the label.
struct op_slots {
    u8 of[256];
};
constexpr op_slots make_op_slots()
{
    op_slots t{};
#define SECCOMP_OP_SLOT(code, name)                                                                                   \
    static_assert((code) < 256);                                                                                      \
    t.of[code] = op_##name;
    SECCOMP_OPS(SECCOMP_OP_SLOT)
#undef SECCOMP_OP_SLOT
    return t;
}
constexpr op_slots op_slot = make_op_slots();

// The word at offset k (a multiple of 4 below 64) of the seccomp_data that
// the call's frame fills: the number, the architecture, then the address
// and the six arguments as 64-bit fields in native order, their high
// halves zero. The first argument is the one saved at entry.
inline u32 seccomp_frame_word(const pt_regs *regs, int nr, u32 k)
{
    constexpr u32 low_half = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1 : 0;
    const u32 i = k >> 2;
    if (i < 2)
        return i ? SECCOMP_ARCH_PPC : (u32)nr;
    if ((i & 1) != low_half)
        return 0;
    const u32 field = (i - 2) >> 1; // 0 the address, 1-6 the arguments
    if (field > 1)
        return (u32)regs->gpr[field + 2];
    return (u32)(field ? regs->orig_gpr3 : regs->nip);
}

// Where a program's absolute loads read: a filled record, or the frame of
// the call itself, so that an allowed call fills no record.
struct record_words {
    static u32 at(const void *base, int, u32 k)
    {
        return *reinterpret_cast<const u32_alias *>(static_cast<const u8 *>(base) + k);
    }
    static u32 result(u32 ret, const void *, int, const seccomp_filter *) { return ret; }
};
struct frame_words {
    static u32 at(const void *base, int nr, u32 k) { return seccomp_frame_word(static_cast<const pt_regs *>(base), nr, k); }
    static u32 result(u32 ret, const void *, int, const seccomp_filter *) { return ret; }
};
// The entry check of one program: an allow ends it at once, anything else
// goes on to its action.
struct entry_words : frame_words {
    static u32 result(u32 ret, const void *base, int nr, const seccomp_filter *f)
    {
        if (likely((ret & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ALLOW))
            return 0;
        return (u32)seccomp_frame_act(const_cast<pt_regs *>(static_cast<const pt_regs *>(base)), nr, ret, f);
    }
};

// No stack guard: the scratch words are indexed under a mask.
template <typename Words>
__unguarded u32 run_classic(const classic_filter_program *prog, const void *base, int nr,
                            const seccomp_filter *filter = nullptr)
{
    // No zeroing of the scratch words: the classic checks every attached
    // program passed ensure each is written before it is read.
    u32 a = 0, x = 0, mem[BPF_MEMWORDS];
    static const void *const labels[] = {
        &&l_kill,
#define SECCOMP_OP_LABEL(code, name) &&l_##name,
        SECCOMP_OPS(SECCOMP_OP_LABEL)
#undef SECCOMP_OP_LABEL
    };
    static_assert(sizeof(labels) / sizeof(labels[0]) == op_count);
    // Each step jumps straight to the next one's code. The checks let
    // through only programs whose codes are all below 256 and whose every
    // path ends in a return (the last instruction is one, jumps go forward
    // inside), so nothing tests for the end.
    const sock_filter *f = prog->insns;
#define SECCOMP_DISPATCH goto *labels[op_slot.of[f->code & 0xff]]
#define SECCOMP_NEXT                                                                                                  \
    f++;                                                                                                              \
    SECCOMP_DISPATCH
#define SECCOMP_ALU(name, expr)                                                                                       \
    l_##name##_k : {                                                                                                  \
        const u32 src = f->k;                                                                                         \
        expr;                                                                                                         \
        SECCOMP_NEXT;                                                                                                 \
    }                                                                                                                 \
    l_##name##_x : {                                                                                                  \
        const u32 src = x;                                                                                            \
        expr;                                                                                                         \
        SECCOMP_NEXT;                                                                                                 \
    }
#define SECCOMP_JMP(name, cond)                                                                                       \
    l_##name##_k : {                                                                                                  \
        const u32 src = f->k;                                                                                         \
        f += (cond) ? f->jt : f->jf;                                                                                  \
        SECCOMP_NEXT;                                                                                                 \
    }                                                                                                                 \
    l_##name##_x : {                                                                                                  \
        const u32 src = x;                                                                                            \
        f += (cond) ? f->jt : f->jf;                                                                                  \
        SECCOMP_NEXT;                                                                                                 \
    }
    SECCOMP_DISPATCH;
l_ld_w:
    // The checker kept k a multiple of 4 below 64: an aligned native word.
    a = Words::at(base, nr, f->k & 60);
    SECCOMP_NEXT;
l_ld_imm:
    a = f->k;
    SECCOMP_NEXT;
l_ldx_imm:
    x = f->k;
    SECCOMP_NEXT;
l_ld_mem:
    a = mem[f->k & (BPF_MEMWORDS - 1)];
    SECCOMP_NEXT;
l_ldx_mem:
    x = mem[f->k & (BPF_MEMWORDS - 1)];
    SECCOMP_NEXT;
l_st:
    mem[f->k & (BPF_MEMWORDS - 1)] = a;
    SECCOMP_NEXT;
l_stx:
    mem[f->k & (BPF_MEMWORDS - 1)] = x;
    SECCOMP_NEXT;
    SECCOMP_ALU(add, a += src)
    SECCOMP_ALU(sub, a -= src)
    SECCOMP_ALU(mul, a *= src)
    SECCOMP_ALU(div, if (!src) goto l_kill; a /= src)
    SECCOMP_ALU(or, a |= src)
    SECCOMP_ALU(and, a &= src)
    SECCOMP_ALU(xor, a ^= src)
    SECCOMP_ALU(lsh, a = src < 32 ? a << src : 0)
    SECCOMP_ALU(rsh, a = src < 32 ? a >> src : 0)
l_neg:
    a = (u32)-a;
    SECCOMP_NEXT;
l_ja:
    f += f->k;
    SECCOMP_NEXT;
    SECCOMP_JMP(jeq, a == src)
    SECCOMP_JMP(jgt, a > src)
    SECCOMP_JMP(jge, a >= src)
    SECCOMP_JMP(jset, a & src)
l_tax:
    x = a;
    SECCOMP_NEXT;
l_txa:
    a = x;
    SECCOMP_NEXT;
l_ret_k:
    return Words::result(f->k, base, nr, filter);
l_ret_a:
    return Words::result(a, base, nr, filter);
l_kill:
    // A division by zero; other codes are unreachable for checked programs.
    return Words::result(SECCOMP_RET_KILL_THREAD, base, nr, filter);
#undef SECCOMP_ALU
#undef SECCOMP_JMP
#undef SECCOMP_NEXT
#undef SECCOMP_DISPATCH
}

template <typename Words>
u32 chain_result(const seccomp_filter *newest, const void *base, int nr, const seccomp_filter **match)
{
    u32 best = SECCOMP_RET_ALLOW;
    *match = nullptr;
    for (const seccomp_filter *f = newest; f; f = f->prev) {
        const u32 r = run_classic<Words>(f->prog, base, nr);
        // Only a strictly lower action replaces: of equals the newest wins.
        if ((s32)(r & SECCOMP_RET_ACTION_FULL) < (s32)(best & SECCOMP_RET_ACTION_FULL)) {
            best = r;
            *match = f;
        }
    }
    return best;
}

} // namespace

u32 seccomp_run_program(const classic_filter_program *prog, const seccomp_data *sd)
{
    return run_classic<record_words>(prog, sd, 0);
}

__unguarded u32 seccomp_run_program_on_frame(const classic_filter_program *prog, const pt_regs *regs, int nr)
{
    return run_classic<frame_words>(prog, regs, nr);
}

__unguarded int seccomp_check_one_on_frame(const seccomp_filter *f, pt_regs *regs, int nr)
{
    return (int)run_classic<entry_words>(f->prog, regs, nr, f);
}

u32 seccomp_chain_result(const seccomp_filter *newest, const seccomp_data *sd, const seccomp_filter **match)
{
    return chain_result<record_words>(newest, sd, 0, match);
}

u32 seccomp_chain_result_on_frame(const seccomp_filter *newest, const pt_regs *regs, int nr,
                                  const seccomp_filter **match)
{
    return chain_result<frame_words>(newest, regs, nr, match);
}
