// Instruction writes into kernel text and the encoders of relative branches.
#pragma once
#include <morvu/types.h>

// Gives fixed instruction words and branch helpers for rewriting kernel text.
constexpr u32 PPC_INST_NOP = 0x60000000;
constexpr u32 PPC_INST_SYNC = 0x7c0004ac;
// Differs from the full sync word only in bit 0x00200000, the L field that selects the lightweight
// form.
constexpr u32 PPC_INST_LWSYNC = 0x7c2004ac;
constexpr u32 PPC_INST_ISYNC = 0x4c00012c;
// These match the LK and AA bits of a branch word: 0x48000000 with both set is 0x48000003.
constexpr int BRANCH_SET_LINK = 0x1;
constexpr int BRANCH_ABSOLUTE = 0x2;

extern "C" {
int code_patch_write_insn(u32 *addr, u32 insn);
int insn_make_cond_branch(u32 *insn, const u32 *site, unsigned long target, int flags);
unsigned long insn_branch_target(const u32 *site);
}
int patch_insn_raw(u32 *addr, u32 insn);
bool branch_offset_ok(long offset);
bool cond_branch_offset_ok(long offset);
int insn_make_branch(u32 *insn, const u32 *site, unsigned long target, int flags);
bool insn_is_relative_branch(u32 insn);
int insn_translate_branch(u32 *insn, const u32 *dest, const u32 *src);
extern bool init_text_freed;
