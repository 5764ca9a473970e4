// Host side of the classic-filter code generator: the relative-branch
// ranges of the code-patching library (which writes kernel text and stays
// out of host builds), and placeholders for the load routines, whose
// addresses the generated code only loads. The host never runs an image.
#include <morvu/types.h>
#include <asm/code-patching.h>

bool branch_offset_ok(long offset) { return offset >= -0x2000000 && offset <= 0x1fffffc && !(offset & 3); }
bool cond_branch_offset_ok(long offset) { return offset >= -0x8000 && offset <= 0x7fff && !(offset & 3); }

extern "C" {
#define SEAM_JIT_ROUTINE(name) extern const u32 name[1] = {0x0fe00000u | __LINE__}
SEAM_JIT_ROUTINE(jit_load_word);
SEAM_JIT_ROUTINE(jit_load_word_positive_offset);
SEAM_JIT_ROUTINE(jit_load_word_negative_offset);
SEAM_JIT_ROUTINE(jit_load_half);
SEAM_JIT_ROUTINE(jit_load_half_positive_offset);
SEAM_JIT_ROUTINE(jit_load_half_negative_offset);
SEAM_JIT_ROUTINE(jit_load_byte);
SEAM_JIT_ROUTINE(jit_load_byte_positive_offset);
SEAM_JIT_ROUTINE(jit_load_byte_negative_offset);
SEAM_JIT_ROUTINE(jit_load_byte_msh);
SEAM_JIT_ROUTINE(jit_load_byte_msh_positive_offset);
SEAM_JIT_ROUTINE(jit_load_byte_msh_negative_offset);
}
