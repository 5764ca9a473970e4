// Running seccomp's classic programs over seccomp_data, and the choice of
// one result over a chain.
#include <morvu/seccomp.h>
#include <morvu/string.h>
#include <net/filter_classic.h>

u32 seccomp_run_program(const classic_filter_program *prog, const seccomp_data *sd)
{
    const sock_filter *insn = prog->insns;
    const u8 *data = reinterpret_cast<const u8 *>(sd);
    u32 a = 0, x = 0, mem[BPF_MEMWORDS] = {};
    for (u32 pc = 0; pc < prog->len; pc++) {
        const sock_filter *f = &insn[pc];
        const u32 src = BPF_SRC(f->code) == BPF_X ? x : f->k;
        switch (f->code) {
        case BPF_LDX | BPF_W | BPF_ABS: // the checker's word load of seccomp_data
            // The checker kept k a multiple of 4 below 64; the word is native.
            memcpy(&a, data + (f->k & 60), sizeof(a));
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
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_ADD | BPF_X:
            a += src;
            break;
        case BPF_ALU | BPF_SUB | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_X:
            a -= src;
            break;
        case BPF_ALU | BPF_MUL | BPF_K:
        case BPF_ALU | BPF_MUL | BPF_X:
            a *= src;
            break;
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_DIV | BPF_X:
            if (!src)
                return 0;
            a /= src;
            break;
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_OR | BPF_X:
            a |= src;
            break;
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_AND | BPF_X:
            a &= src;
            break;
        case BPF_ALU | BPF_XOR | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_X:
            a ^= src;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_LSH | BPF_X:
            a = src < 32 ? a << src : 0;
            break;
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_X:
            a = src < 32 ? a >> src : 0;
            break;
        case BPF_ALU | BPF_NEG:
            a = (u32)-a;
            break;
        case BPF_JMP | BPF_JA:
            pc += f->k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
            pc += a == src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
            pc += a > src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X:
            pc += a >= src ? f->jt : f->jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X:
            pc += (a & src) ? f->jt : f->jf;
            break;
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
    return 0;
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
