// Stand-in for the instruction printer until type information brings the
// real one: the code byte and the raw instruction, nothing that depends on
// its text form.
#include <morvu/bpf_verifier.h>

void bpf_insn_print(const bpf_insn_cbs *cbs, const bpf_insn *insn, bool)
{
    const u64 raw = (u64)insn->code << 56 | (u64)insn->regs << 48 | (u64)(u16)insn->off << 32 | (u32)insn->imm;
    cbs->cb_print(cbs->private_data, "(%02x) raw %016llx\n", insn->code, (unsigned long long)raw);
}
