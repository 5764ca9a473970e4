// Checked-classic-program material for the fuzz targets: fuzzed bytes
// become n instructions of the opcodes the checker takes, with jump, shift,
// scratch-word and load fields folded near the edges that matter.
#pragma once
#include <net/filter_classic.h>
#include <string.h>
#include <vector>

namespace classic_gen {

inline const u16 codes[] = {
    BPF_LD | BPF_IMM,          BPF_LDX | BPF_IMM,         BPF_ST,
    BPF_STX,                   BPF_ALU | BPF_ADD | BPF_K, BPF_ALU | BPF_ADD | BPF_X,
    BPF_ALU | BPF_SUB | BPF_K, BPF_ALU | BPF_SUB | BPF_X, BPF_ALU | BPF_MUL | BPF_K,
    BPF_ALU | BPF_MUL | BPF_X, BPF_ALU | BPF_DIV | BPF_K, BPF_ALU | BPF_DIV | BPF_X,
    BPF_ALU | BPF_OR | BPF_K,  BPF_ALU | BPF_OR | BPF_X,  BPF_ALU | BPF_AND | BPF_K,
    BPF_ALU | BPF_AND | BPF_X, BPF_ALU | BPF_LSH | BPF_K, BPF_ALU | BPF_LSH | BPF_X,
    BPF_ALU | BPF_RSH | BPF_K, BPF_ALU | BPF_RSH | BPF_X, BPF_ALU | BPF_NEG,
    BPF_ALU | BPF_MOD | BPF_K, BPF_ALU | BPF_MOD | BPF_X, BPF_ALU | BPF_XOR | BPF_K,
    BPF_ALU | BPF_XOR | BPF_X, BPF_JMP | BPF_JA,          BPF_JMP | BPF_JEQ | BPF_K,
    BPF_JMP | BPF_JEQ | BPF_X, BPF_JMP | BPF_JGT | BPF_K, BPF_JMP | BPF_JGT | BPF_X,
    BPF_JMP | BPF_JGE | BPF_K, BPF_JMP | BPF_JGE | BPF_X, BPF_JMP | BPF_JSET | BPF_K,
    BPF_JMP | BPF_JSET | BPF_X, BPF_RET | BPF_K,          BPF_RET | BPF_A,
    BPF_MISC | BPF_TAX,        BPF_MISC | BPF_TXA,        BPF_LD | BPF_W | BPF_ABS,
    BPF_LD | BPF_H | BPF_ABS,  BPF_LD | BPF_B | BPF_ABS,  BPF_LD | BPF_W | BPF_IND,
    BPF_LD | BPF_H | BPF_IND,  BPF_LD | BPF_B | BPF_IND,  BPF_LD | BPF_MEM,
    BPF_LDX | BPF_MEM,         BPF_LD | BPF_W | BPF_LEN,  BPF_LDX | BPF_W | BPF_LEN,
    BPF_LDX | BPF_B | BPF_MSH,
};

// Offsets near the edges that matter: the packet, the two relative bases
// and the ancillary area (the random number left out: no oracle for it).
inline u32 load_offset(u32 k)
{
    static const u8 ancillary[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 60};
    const u32 v = k >> 8;
    switch (k & 7) {
    case 0:
        return (u32)SKF_AD_OFF + ancillary[v % sizeof(ancillary)];
    case 1:
        return (u32)SKF_NET_OFF + v % 64;
    case 2:
        return (u32)SKF_LL_OFF + v % 64 - 2;
    case 3:
        return k;
    default:
        return v % 96;
    }
}

// Eight bytes per instruction (zeros once the input runs out); the last
// instruction becomes "ret a" unless it already returns.
inline std::vector<sock_filter> program(const uint8_t *&data, size_t &size, unsigned int n)
{
    std::vector<sock_filter> prog(n);
    for (unsigned int pc = 0; pc < n; pc++) {
        u8 b[8] = {};
        const size_t take = size < 8 ? size : 8;
        memcpy(b, data, take);
        data += take;
        size -= take;
        sock_filter &f = prog[pc];
        f.code = codes[b[0] % (sizeof(codes) / sizeof(codes[0]))];
        f.jt = (u8)(b[1] % 8);
        f.jf = (u8)(b[2] % 8);
        f.k = (u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7];
        switch (f.code) {
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            f.k |= f.k ? 0 : 1;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            f.k %= f.code < BPF_ALU ? 16 : 32;
            break;
        case BPF_JMP | BPF_JA:
            f.k %= 8;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
        case BPF_LDX | BPF_B | BPF_MSH:
            f.k = load_offset(f.k);
            break;
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND:
            if (b[3] & 1)
                f.k %= 64;
            break;
        }
        if (f.code == (BPF_LDX | BPF_B | BPF_MSH) && f.k >= (u32)SKF_AD_OFF)
            f.k = 14;
    }
    if (BPF_CLASS(prog[n - 1].code) != BPF_RET)
        prog[n - 1] = {BPF_RET | BPF_A, 0, 0, 0};
    return prog;
}

} // namespace classic_gen
