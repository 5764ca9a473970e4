// Instructions as the verifier log shows them, one line each, with the
// operator, jump, size and helper names.
#include <morvu/bpf_verifier.h>
#include <morvu/bpf_vchecks.h>
#include <morvu/sprintf.h>

namespace {

// Formats one BPF instruction as a line of text and sends it to the caller's print callback.
// bpf_insn_print splits the opcode byte into its class, mode and operation, passes arithmetic to
// print_alu, and handles loads, stores and jumps itself. The tables turn opcode bits into text,
// while optional callbacks can supply call names and wide immediates. Encodings it rejects are
// printed as lines starting with BUG_, so the log still shows the byte.
constexpr const char *alu_ops[16] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=",
                                     "neg", "%=", "^=", "=", "s>>=", "endian", nullptr, nullptr};
constexpr const char *jmp_ops[16] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=",
                                     "call", "exit", "<", "<=", "s<", "s<=", nullptr, nullptr};
// Indexed by the size bits, not by width: 0x61 gives index 0, u32, and 0x79 gives index 3, u64.
constexpr const char *size_names[4] = {"u32", "u16", "u8", "u64"};
// Exclusive bound: ids 0 to 155 are looked up with bpf_helper_name, so it must not exceed what
// that function can name.
constexpr u32 HELPER_IDS = 156;

const char *op_name(const char *const *table, u8 code)
{
    // The high four bits are the index: 0xb7 gives 11, "=" in the arithmetic table. The last two
    // slots are null and become an empty string, as the result is printed with %s.
    const char *n = table[code >> 4];
    return n ? n : "";
}

const char *size_name(u8 code) { return size_names[(code & 0x18) >> 3]; }

const char *call_name(const bpf_insn_cbs *cbs, const bpf_insn *insn, char *buf, size_t len)
{
    const u8 src = bpf_src_reg(*insn);
    // The sign is tested before the cast, so a negative id cannot pass as a large unsigned one.
    // Helper names win over the callback. If nothing applies, buf is returned untouched, so the
    // caller must fill it beforehand.
    if (src != 1 && insn->imm >= 0 && (u32)insn->imm < HELPER_IDS)
        return bpf_helper_name((u32)insn->imm);
    if (cbs->cb_call)
        return cbs->cb_call(cbs->private_data, insn);
    if (src == 1)
        snprintf(buf, len, "%+d", insn->imm);
    return buf;
}

const char *imm_name(const bpf_insn_cbs *cbs, const bpf_insn *insn, u64 full, char *buf, size_t len)
{
    // The callback receives the value after any masking by bpf_insn_print.
    if (cbs->cb_imm)
        return cbs->cb_imm(cbs->private_data, insn, full);
    snprintf(buf, len, "0x%llx", (unsigned long long)full);
    return buf;
}

void print_alu(const bpf_insn_cbs *cbs, const bpf_insn *insn, u8 cls)
{
    const u8 code = insn->code, op = code & 0xf0;
    const int dst = bpf_dst_reg(*insn), src = bpf_src_reg(*insn);
    // Class 7 works on whole 64-bit registers, shown as r; class 4 on their 32-bit halves, shown
    // as w.
    const char r = cls == 7 ? 'r' : 'w';
    void *p = cbs->private_data;
    // Byte swaps and negation are handled before the 0x08 test. For a swap that bit selects the
    // byte order and imm the width: 0xdc on r1 with imm 16 prints "(dc) r1 = be16 r1".
    if (op == 0xd0) {
        if (cls == 7)
            cbs->cb_print(p, "BUG_alu64_%02x\n", code);
        else
            cbs->cb_print(p, "(%02x) r%d = %s%d r%d\n", code, dst, code & 0x08 ? "be" : "le", insn->imm, dst);
    } else if (op == 0x80) {
        cbs->cb_print(p, "(%02x) %c%d = -%c%d\n", code, r, dst, r, dst);
    } else if (code & 0x08) {
        // Bit 0x08 selects a register operand: 0x0f prints "r1 += r2", while 0x07 with imm 8
        // prints "r1 += 8".
        cbs->cb_print(p, "(%02x) %c%d %s %c%d\n", code, r, dst, op_name(alu_ops, code), r, src);
    } else {
        cbs->cb_print(p, "(%02x) %c%d %s %d\n", code, r, dst, op_name(alu_ops, code), insn->imm);
    }
}

} // namespace

void bpf_insn_print(const bpf_insn_cbs *cbs, const bpf_insn *insn, bool allow_ptr_leaks)
{
    const u8 code = insn->code, cls = code & 0x07, mode = code & 0xe0;
    const int dst = bpf_dst_reg(*insn), src = bpf_src_reg(*insn);
    void *p = cbs->private_data;
    switch (cls) {
    case 4:
    case 7:
        print_alu(cbs, insn, cls);
        return;
    case 3:
        // For example, 0x7b with r10, offset -8 and source r1 prints "(7b) *(u64 *)(r10 -8) = r1".
        if (mode == 0x60)
            cbs->cb_print(p, "(%02x) *(%s *)(r%d %+d) = r%d\n", code, size_name(code), dst, insn->off, src);
        else if (mode == 0xc0)
            cbs->cb_print(p, "(%02x) lock *(%s *)(r%d %+d) += r%d\n", code, size_name(code), dst, insn->off, src);
        else
            cbs->cb_print(p, "BUG_%02x\n", code);
        return;
    case 2:
        if (mode == 0x60)
            cbs->cb_print(p, "(%02x) *(%s *)(r%d %+d) = %d\n", code, size_name(code), dst, insn->off, insn->imm);
        else if (mode == 0xc0)
            cbs->cb_print(p, "(%02x) nospec\n", code);
        else
            cbs->cb_print(p, "BUG_st_%02x\n", code);
        return;
    case 1:
        if (mode == 0x60)
            cbs->cb_print(p, "(%02x) r%d = *(%s *)(r%d %+d)\n", code, dst, size_name(code), src, insn->off);
        else
            cbs->cb_print(p, "BUG_ldx_%02x\n", code);
        return;
    case 0:
        if (mode == 0x20) {
            cbs->cb_print(p, "(%02x) r0 = *(%s *)skb[%d]\n", code, size_name(code), insn->imm);
        } else if (mode == 0x40) {
            cbs->cb_print(p, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", code, size_name(code), src, insn->imm);
        } else if (code == 0x18) {
            char buf[64];
            // This instruction fills two slots, so insn must point at both. The u32 casts prevent
            // sign extension: a low half of -1 and a high half of 0 give 0xffffffff, not all ones.
            u64 full = (u64)(u32)insn[1].imm << 32 | (u32)insn->imm;
            // A map reference is a kernel address.
            if ((src == 1 || src == 2) && !allow_ptr_leaks)
                full = 0;
            cbs->cb_print(p, "(%02x) r%d = %s\n", code, dst, imm_name(cbs, insn, full, buf, sizeof(buf)));
        } else {
            cbs->cb_print(p, "BUG_ld_%02x\n", code);
        }
        return;
    // Classes 5 and 6, the jumps: 5 compares whole registers, 6 the 32-bit halves.
    default: {
        const u8 op = code & 0xf0;
        const char r = cls == 5 ? 'r' : 'w';
        if (op == 0x80) {
            // Shown when call_name finds no helper, callback or relative target.
            char buf[64] = "unknown";
            if (src == 1) {
                // Source 1 marks a call within the program: without a callback, imm 5 prints "call
                // pc+5".
                cbs->cb_print(p, "(%02x) call pc%s\n", code, call_name(cbs, insn, buf, sizeof(buf)));
            } else {
                cbs->cb_print(p, "(%02x) call %s#%d\n", code, call_name(cbs, insn, buf, sizeof(buf)), insn->imm);
            }
        } else if (code == 0x05) {
            cbs->cb_print(p, "(%02x) goto pc%+d\n", code, insn->off);
        } else if (code == 0x95) {
            cbs->cb_print(p, "(%02x) exit\n", code);
        } else if (code & 0x08) {
            cbs->cb_print(p, "(%02x) if %c%d %s %c%d goto pc%+d\n", code, r, dst, op_name(jmp_ops, code), r, src,
                          insn->off);
        } else {
            // The immediate is shown unsigned: 0x15 on r1 with imm 0 and offset 3 prints "(15) if
            // r1 == 0x0 goto pc+3", and an imm of -1 appears as 0xffffffff.
            cbs->cb_print(p, "(%02x) if %c%d %s 0x%x goto pc%+d\n", code, r, dst, op_name(jmp_ops, code),
                          (unsigned)insn->imm, insn->off);
        }
        return;
    }
    }
}
