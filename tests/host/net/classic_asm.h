// A small assembler of classic filter programs from rows of (operation,
// jt, jf, k): the operation names the code by class, size, mode and source.
#pragma once
#include <cstring>
#include <vector>
#include <net/filter_classic.h>

struct classic_row {
    const char *op;
    u8 jt, jf;
    u32 k;
};

inline u16 classic_code(const char *op)
{
    static const struct {
        const char *name;
        u16 code;
    } ops[] = {
        {"ld", BPF_LD | BPF_IMM},           {"ldx", BPF_LDX | BPF_IMM},           {"st", BPF_ST},
        {"stx", BPF_STX},                   {"ldw", BPF_LD | BPF_W | BPF_ABS},    {"ldh", BPF_LD | BPF_H | BPF_ABS},
        {"ldb", BPF_LD | BPF_B | BPF_ABS},  {"ldwi", BPF_LD | BPF_W | BPF_IND},   {"ldhi", BPF_LD | BPF_H | BPF_IND},
        {"ldbi", BPF_LD | BPF_B | BPF_IND}, {"ldm", BPF_LD | BPF_MEM},            {"ldxm", BPF_LDX | BPF_MEM},
        {"len", BPF_LD | BPF_W | BPF_LEN},  {"ldxlen", BPF_LDX | BPF_W | BPF_LEN}, {"msh", BPF_LDX | BPF_B | BPF_MSH},
        {"add", BPF_ALU | BPF_ADD},         {"sub", BPF_ALU | BPF_SUB},           {"mul", BPF_ALU | BPF_MUL},
        {"div", BPF_ALU | BPF_DIV},         {"mod", BPF_ALU | BPF_MOD},           {"or", BPF_ALU | BPF_OR},
        {"and", BPF_ALU | BPF_AND},         {"lsh", BPF_ALU | BPF_LSH},           {"rsh", BPF_ALU | BPF_RSH},
        {"xor", BPF_ALU | BPF_XOR},         {"neg", BPF_ALU | BPF_NEG},           {"ja", BPF_JMP | BPF_JA},
        {"jeq", BPF_JMP | BPF_JEQ},         {"jgt", BPF_JMP | BPF_JGT},           {"jge", BPF_JMP | BPF_JGE},
        {"jset", BPF_JMP | BPF_JSET},       {"ret", BPF_RET | BPF_K},             {"reta", BPF_RET | BPF_A},
        {"tax", BPF_MISC | BPF_TAX},        {"txa", BPF_MISC | BPF_TXA},
    };
    size_t n = strlen(op);
    bool x = n > 2 && !strcmp(op + n - 2, ".x"); // X as the source
    for (const auto &o : ops)
        if (!strncmp(op, o.name, x ? n - 2 : n) && strlen(o.name) == (x ? n - 2 : n))
            return (u16)(o.code | (x ? BPF_X : 0));
    u16 raw = 0; // a raw code in hexadecimal, 0x...
    for (const char *c = op + 2; *c; c++)
        raw = (u16)(raw * 16 + (*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10));
    return raw;
}

inline std::vector<sock_filter> classic_asm(std::initializer_list<classic_row> rows)
{
    std::vector<sock_filter> p;
    for (const classic_row &r : rows)
        p.push_back({classic_code(r.op), r.jt, r.jf, r.k});
    return p;
}
