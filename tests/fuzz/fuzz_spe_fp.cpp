// Fuzzed SPE floating-point instructions, operands and status through the
// completion: only the five sticky exception bits of SPEFSCR change (the
// directed-rounding fix-up changes none), only rD (or, for compares, its CR
// field) is written, and the answers are the documented ones.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_sstep.h"
#include <morvu/sched.h>
#include <asm/current.h>
#include <morvu/errno.h>
#include <asm/ptrace.h>
#include <asm/spe_fp.h>

namespace {

struct input {
    u32 word;
    u32 spefscr, last, mode;
    u32 hi[32], lo[32];
    u32 ccr;
    u8 which;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = {};
    memcpy(&in, data, size < sizeof(in) ? size : sizeof(in));
    // Mostly SPE floating-point opcodes.
    u32 word = in.word;
    if (!(in.which & 0x80))
        word = (4u << 26) | (word & 0x03fff800) | (0x280 + (word & 0x7f));
    static u8 fixture[16];
    for (int i = 0; i < 4; i++)
        fixture[i] = static_cast<u8>(word >> (24 - 8 * i));

    static task_struct task;
    task.thread = thread_struct{};
    seam_current_task = &task;
    pt_regs regs = {};
    for (int i = 0; i < 32; i++) {
        task.thread.spe_high_halves[i] = in.hi[i];
        regs.gpr[i] = in.lo[i];
    }
    regs.ccr = in.ccr;
    regs.nip = 0x10000000;
    regs.msr = 0x0200d000;
    task.thread.spefscr_at_prctl = in.last;
    task.thread.fp_exc_mode = static_cast<long>(in.mode);
    spe_fp_reissue_erratum = in.which & 1;

    seam_sstep_use(0x10000000, fixture, sizeof(fixture));
    seam_sstep.spefscr = in.spefscr;
    thread_struct before = task.thread;
    pt_regs copy = regs;
    bool round = in.which & 2;
    int r = round ? spe_round_complete(&regs) : spe_fp_complete(&regs);
    if (r != 0 && r != 1 && r != -EFAULT && r != -EINVAL && r != -ENOSYS)
        abort();
    u32 changed = seam_sstep.spefscr ^ in.spefscr;
    if (round ? changed != 0 : (changed & ~SPEFSCR_STICKY) != 0)
        abort();
    unsigned rd = (word >> 21) & 31;
    for (int i = 0; i < 32; i++) {
        if (i == static_cast<int>(rd))
            continue;
        if (regs.gpr[i] != copy.gpr[i] || task.thread.spe_high_halves[i] != before.spe_high_halves[i])
            abort();
    }
    // Scalar single results leave rD's upper word alone.
    if (!round && r >= 0 && ((word >> 5) & 7) == 6 && task.thread.spe_high_halves[rd] != before.spe_high_halves[rd])
        abort();
    // Only a compare writes CR, and only its own field.
    u32 cr_changed = static_cast<u32>(regs.ccr ^ copy.ccr);
    if (cr_changed & ~(0xf0000000u >> (4 * ((word >> 23) & 7))))
        abort();
    if (r < 0 && (regs.gpr[rd] != copy.gpr[rd] || cr_changed))
        abort();
    seam_current_task = &init_task;
    spe_fp_reissue_erratum = false;
    return 0;
}
