// Fuzzed frames, instructions and memory through the instruction emulation
// and the alignment fix-up: memory is reached only through the bounded
// fixture, a user frame never touches the kernel half, the answers are the
// documented ones and a refused instruction leaves nip alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "host_names.h"
#include "seam_sstep.h"
#include <morvu/sched.h>
#include <asm/current.h>
#include <morvu/errno.h>
#include <asm/ptrace.h>
#include <asm/sstep.h>

namespace {

struct input {
    u32 word;
    u32 msr_bits;   // PR, LE and partial-frame choices
    u32 gpr[32];
    u32 ctr, link, xer, ccr, dar;
    u8 mem[256];
};

u32 pick(u32 v)
{
    // Addresses near the interesting places: the fixture, the user limit,
    // zero, and anything.
    static const u32 bases[4] = {0x10000000, 0xbfffff80, 0, 0xc0000000};
    return (v & 0x80000000) ? bases[(v >> 29) & 3] + (v & 0x1ff) : v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in = {};
    memcpy(&in, data, size < sizeof(in) ? size : sizeof(in));
    static u8 fixture[256];
    memcpy(fixture, in.mem, sizeof(fixture));

    static task_struct task;
    task.thread = thread_struct{};
    task.thread_flags = 0;
    task.thread.kernel_sp_limit = 0x10000000;
    seam_current_task = &task;

    pt_regs regs = {};
    for (int i = 0; i < 32; i++)
        regs.gpr[i] = pick(in.gpr[i]);
    regs.ctr = in.ctr;
    regs.link = in.link;
    regs.xer = in.xer;
    regs.ccr = in.ccr;
    regs.dar = pick(in.dar);
    bool user = in.msr_bits & 1;
    regs.msr = 0x00029000 | (user ? 0x4000 : 0) | ((in.msr_bits >> 1) & 1);
    regs.trap = (in.msr_bits & 4) ? 0x601 : 0x600;
    regs.nip = 0x10000000;
    // The instruction sits at nip, inside the fixture.
    for (int i = 0; i < 4; i++)
        fixture[i] = static_cast<u8>(in.word >> (24 - 8 * i));

    pt_regs copy = regs;
    seam_sstep_use(0x10000000, fixture, sizeof(fixture));
    int r = insn_emulate_step(&regs, in.word);
    if (r < -1 || r > 1)
        abort();
    if (r <= 0 && regs.nip != copy.nip)
        abort();
    if (user && seam_sstep.kernel_half_accesses)
        abort();

    regs = copy;
    memcpy(fixture + 4, in.mem + 4, sizeof(fixture) - 4);
    task.thread_flags = 0;
    seam_sstep_use(0x10000000, fixture, sizeof(fixture));
    r = fix_alignment(&regs);
    if (r != 1 && r != 0 && r != -EFAULT && r != -EIO && r != -EINVAL)
        abort();
    if (regs.nip != copy.nip)
        abort();
    if (user && seam_sstep.kernel_half_accesses)
        abort();
    seam_current_task = &init_task;
    return 0;
}
