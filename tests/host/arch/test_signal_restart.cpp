// The restart rules on system-call frames that return an error.
#include <gtest/gtest.h>
#include "seam/host_names.h"
#include <asm/ptrace.h>
#include <asm/signal_restart.h>
#include <asm/sigframe.h>

namespace {

// 515 is absent from this set on purpose of the cases below, which expect a frame holding it to
// pass through unchanged.
constexpr unsigned long ERESTARTSYS = 512, ERESTARTNOINTR = 513, ERESTARTNOHAND = 514, ERESTART_RESTARTBLOCK = 516;

// NIP is the address after the 4-byte system call instruction, so a restart shows as NIP - 4. ORIG
// equals none of the error codes, which tells a reloaded r3 from one left alone.
constexpr unsigned long NIP = 0x10000104, ORIG = 0x77, CR = 0x20000000;

// Builds a failed call: CCR_SO marks the failure, r3 holds the positive code and result the
// negative one. r0 is nonzero so that a change to call number 0 is visible.
pt_regs frame(unsigned long err, unsigned long trap = 0xc00)
{
    pt_regs r{};
    r.trap = trap;
    r.ccr = CR | CCR_SO;
    r.gpr[0] = 3;
    r.gpr[3] = err;
    r.orig_gpr3 = ORIG;
    r.nip = NIP;
    r.result = (unsigned long)-(long)err;
    return r;
}

enum outcome { RESTART, RESTART_BLOCK, INTERRUPT, UNCHANGED };

struct restart_case {
    unsigned long err;
    bool handler;
    unsigned long sa_flags;
    outcome want;
};

TEST(signal_restart, applies_each_code_with_and_without_a_handler)
{
    // Only ERESTARTSYS looks at SA_RESTART_FLAG once a handler runs; 514 and 516 are interrupted
    // even with it.
    const restart_case cases[] = {
        {ERESTARTNOINTR, false, 0, RESTART},
        {ERESTARTNOINTR, true, 0, RESTART},
        {ERESTARTSYS, false, 0, RESTART},
        {ERESTARTSYS, true, SA_RESTART_FLAG, RESTART},
        {ERESTARTSYS, true, 0, INTERRUPT},
        {ERESTARTNOHAND, false, 0, RESTART},
        {ERESTARTNOHAND, true, SA_RESTART_FLAG, INTERRUPT},
        {ERESTART_RESTARTBLOCK, false, 0, RESTART_BLOCK},
        {ERESTART_RESTARTBLOCK, true, SA_RESTART_FLAG, INTERRUPT},
        {4, true, 0, UNCHANGED},
        {515, false, 0, UNCHANGED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "error " << c.err << " handler " << c.handler);
        pt_regs r = frame(c.err);
        const pt_regs before = r;
        ppc_syscall_restart(&r, c.handler, c.sa_flags);
        switch (c.want) {
        case RESTART:
            EXPECT_EQ(r.gpr[3], ORIG);
            EXPECT_EQ(r.gpr[0], 3u);
            EXPECT_EQ(r.nip, NIP - 4);
            EXPECT_EQ(r.result, 0u);
            break;
        case RESTART_BLOCK:
            EXPECT_EQ(r.gpr[0], 0u);
            // r3 keeps 516 here, since this path does not reload it from orig_gpr3.
            EXPECT_EQ(r.gpr[3], c.err);
            EXPECT_EQ(r.nip, NIP - 4);
            EXPECT_EQ(r.result, 0u);
            break;
        case INTERRUPT:
            EXPECT_EQ(r.gpr[3], 4u);
            EXPECT_EQ(r.ccr, CR | CCR_SO);
            EXPECT_EQ(r.nip, NIP);
            EXPECT_EQ(r.result, (unsigned long)-4L);
            break;
        case UNCHANGED:
            EXPECT_EQ(0, memcmp(&r, &before, sizeof(r)));
            break;
        }
    }
}

// Each frame carries 513, which would otherwise restart unconditionally, and breaks one condition:
// another trap number, the no-restart mark, or a clear CCR_SO.
TEST(signal_restart, leaves_frames_that_are_not_failed_restartable_calls)
{
    pt_regs not_syscall = frame(ERESTARTNOINTR, 0x900);
    pt_regs marked = frame(ERESTARTNOINTR, 0xc00 | TRAP_NORESTART);
    pt_regs success = frame(ERESTARTNOINTR);
    success.ccr = CR;
    for (pt_regs *r : {&not_syscall, &marked, &success}) {
        const pt_regs before = *r;
        ppc_syscall_restart(r, false, 0);
        EXPECT_EQ(0, memcmp(r, &before, sizeof(*r)));
    }
    // The partial-frame bit is not part of the trap number.
    pt_regs partial = frame(ERESTARTNOINTR, 0xc01);
    ppc_syscall_restart(&partial, false, 0);
    EXPECT_EQ(partial.nip, NIP - 4);
}

} // namespace
