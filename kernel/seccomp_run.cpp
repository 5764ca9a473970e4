// Running seccomp's classic programs over seccomp_data, and the choice of
// one result over a chain.
#include <morvu/seccomp.h>
#include <morvu/byteorder.h>
#include <morvu/string.h>
#include <net/filter_classic.h>

// No stack guard: the scratch words are indexed under a mask.
__unguarded u32 seccomp_run_program(const classic_filter_program *prog, const seccomp_data *sd)
{
    const u8 *data = reinterpret_cast<const u8 *>(sd);
    // No zeroing of the scratch words: the classic checks every attached
    // program passed ensure each is written before it is read.
    u32 a = 0, x = 0, mem[BPF_MEMWORDS];
    // The K and X forms apart, so that no step pays for choosing its source.
#define SECCOMP_ALU(op, expr)                                                                                         \
    case BPF_ALU | op | BPF_K: {                                                                                      \
        const u32 src = f->k;                                                                                         \
        expr;                                                                                                         \
        break;                                                                                                        \
    }                                                                                                                 \
    case BPF_ALU | op | BPF_X: {                                                                                      \
        const u32 src = x;                                                                                            \
        expr;                                                                                                         \
        break;                                                                                                        \
    }
#define SECCOMP_JMP(op, cond)                                                                                         \
    case BPF_JMP | op | BPF_K: {                                                                                      \
        const u32 src = f->k;                                                                                         \
        f += (cond) ? f->jt : f->jf;                                                                                  \
        break;                                                                                                        \
    }                                                                                                                 \
    case BPF_JMP | op | BPF_X: {                                                                                      \
        const u32 src = x;                                                                                            \
        f += (cond) ? f->jt : f->jf;                                                                                  \
        break;                                                                                                        \
    }
    // The checker let through only programs whose every path ends in a
    // return (the last instruction is one, jumps go forward inside), so the
    // loop needs no end test.
    for (const sock_filter *f = prog->insns;; f++) {
        switch (f->code) {
        case BPF_LDX | BPF_W | BPF_ABS: // the checker's word load of seccomp_data
            // The checker kept k a multiple of 4 below 64: an aligned native word.
            a = *reinterpret_cast<const u32_alias *>(data + (f->k & 60));
            break;
        case BPF_LD | BPF_IMM:
            a = f->k;
            break;
        case BPF_LDX | BPF_IMM:
            x = f->k;
            break;
        case BPF_LD | BPF_MEM:
            a = mem[f->k & (BPF_MEMWORDS - 1)];
            break;
        case BPF_LDX | BPF_MEM:
            x = mem[f->k & (BPF_MEMWORDS - 1)];
            break;
        case BPF_ST:
            mem[f->k & (BPF_MEMWORDS - 1)] = a;
            break;
        case BPF_STX:
            mem[f->k & (BPF_MEMWORDS - 1)] = x;
            break;
            SECCOMP_ALU(BPF_ADD, a += src)
            SECCOMP_ALU(BPF_SUB, a -= src)
            SECCOMP_ALU(BPF_MUL, a *= src)
            SECCOMP_ALU(BPF_DIV, if (!src) return 0; a /= src)
            SECCOMP_ALU(BPF_OR, a |= src)
            SECCOMP_ALU(BPF_AND, a &= src)
            SECCOMP_ALU(BPF_XOR, a ^= src)
            SECCOMP_ALU(BPF_LSH, a = src < 32 ? a << src : 0)
            SECCOMP_ALU(BPF_RSH, a = src < 32 ? a >> src : 0)
        case BPF_ALU | BPF_NEG:
            a = (u32)-a;
            break;
        case BPF_JMP | BPF_JA:
            f += f->k;
            break;
            SECCOMP_JMP(BPF_JEQ, a == src)
            SECCOMP_JMP(BPF_JGT, a > src)
            SECCOMP_JMP(BPF_JGE, a >= src)
            SECCOMP_JMP(BPF_JSET, a & src)
        case BPF_MISC | BPF_TAX:
            x = a;
            break;
        case BPF_MISC | BPF_TXA:
            a = x;
            break;
        case BPF_RET | BPF_K:
            return f->k;
        case BPF_RET | BPF_A:
            return a;
        default:
            // Unreachable for checked programs: kill.
            return 0;
        }
    }
#undef SECCOMP_ALU
#undef SECCOMP_JMP
}

u32 seccomp_chain_result(const seccomp_filter *newest, const seccomp_data *sd, const seccomp_filter **match)
{
    u32 best = SECCOMP_RET_ALLOW;
    *match = nullptr;
    for (const seccomp_filter *f = newest; f; f = f->prev) {
        const u32 r = seccomp_run_program(f->prog, sd);
        // Only a strictly lower action replaces: of equals the newest wins.
        if ((s32)(r & SECCOMP_RET_ACTION_FULL) < (s32)(best & SECCOMP_RET_ACTION_FULL)) {
            best = r;
            *match = f;
        }
    }
    return best;
}
