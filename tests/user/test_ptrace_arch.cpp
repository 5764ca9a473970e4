// The processor's side of tracing, from a tracer: the user area, the
// register sets, the breakpoint slots and what a changed entry stop does
// to the call's result.
#include "lib/user.h"

namespace {

constexpr long TRACEME = 0, CONT = 7, KILL = 8, SYSCALL = 24;
constexpr long PEEKUSR = 3, POKEUSR = 6, GETREGS = 12, GETEVRREGS = 20, SET_DEBUGREG = 26;
constexpr long DELHWDEBUG = 0x87, SETHWDEBUG = 0x88, GETHWDBGINFO = 0x89;
constexpr int SIGSTOP = 19, SIGTRAP = 5;
// A word index; PEEKUSR and POKEUSR take byte offsets, hence 33 * 4 = 132 in the calls.
constexpr unsigned MSR_WORD = 33;

long ptrace(long req, long pid, unsigned long addr, unsigned long data) { return sys(__NR_ptrace, req, pid, addr, data); }

int wait_for(long pid)
{
    int status = -1;
    if (sys_wait4((int)pid, &status, 0, nullptr) != pid)
        return -1;
    return status;
}
constexpr int stopped_by(int sig) { return (sig << 8) | 0x7f; }

// Call nr with the raw result word and CR0[SO].
void raw_call(long nr, u32 *r3, bool *so)
{
    // The call number goes in r0 and the result comes back in r3. No arguments are set, which
    // suits getpid and a number that does not exist.
    register long r0 asm("r0") = nr;
    register long a asm("r3");
    // Receives the condition register right after the call. CR0 is its top four bits, LT, GT, EQ
    // and SO, so the mask 0x10000000 picks SO. The kernel sets SO on an error and then leaves a
    // positive error number in r3.
    u32 cr;
    asm volatile("sc\n\tmfcr %2" : "+r"(r0), "=r"(a), "=r"(cr) : : "r4", "r5", "r6", "r7", "r8", "r9", "r10",
                 "r11", "r12", "ctr", "xer", "cr0", "memory");
    *r3 = (u32)a;
    *so = cr & 0x10000000;
}

// The tracee: stops, then makes two calls whose entry stops the tracer
// rewrites and one with a number out of range; its exit code says what it
// saw.
void tracee()
{
    ptrace(TRACEME, 0, 0, 0);
    sys(__NR_kill, sys_getpid(), SIGSTOP);
    u32 r1, r2, r3;
    bool so1, so2, so3;
    // The three calls follow each other with no other system call between them, because
    // entry_stops counts on exactly two stops for each. The results are judged afterwards.
    raw_call(__NR_getpid, &r1, &so1);
    raw_call(__NR_getpid, &r2, &so2);
    raw_call(1000, &r3, &so3);
    int code = 0;
    if (r3 != ENOSYS || !so3)
        code |= 4;
    // -4096 lies just outside the error range of -4095 to -1, so it arrives as the ordinary result
    // 0xfffff000 with SO clear.
    if (r1 != 0xfffff000u || so1)
        code |= 1;
    // -4095 is the last value that counts as an error, so it arrives negated, as 4095 with SO set.
    if (r2 != 4095 || !so2)
        code |= 2;
    sys_exit(code);
}

// Six 32-bit words fill 24 bytes, so the 64-bit field that follows is aligned without a gap. The
// kernel fills this layout directly.
struct hwdebug_info {
    u32 version, num_instruction_bps, num_data_bps, num_condition_regs, data_bp_alignment, sizeof_condition;
    u64 features;
};
struct hwdebug_request {
    u32 version, trigger_type, addr_mode, condition_mode;
    u64 addr, addr2, condition_value;
};

// Returns a positive handle for DELHWDEBUG or a negative error. Mode 0 is one exact address and
// mode 1 a range, which alone needs addr2.
long set_bp(long pid, u32 trigger, u32 mode, u64 addr, u64 addr2 = 0)
{
    hwdebug_request bp = {1, trigger, mode, 0, addr, addr2, 0};
    return ptrace(SETHWDEBUG, pid, 0, (unsigned long)&bp);
}

void user_area_and_sets(long pid)
{
    u32 word = 0xdeadbeef;
    // Offsets count bytes: 176 / 4 is word 44, the first after the register words 0 to 43.
    CHECK_EQ("peek user word 176 (past the registers)", ptrace(PEEKUSR, pid, 176, (unsigned long)&word), -EIO);
    CHECK_EQ("peek an unaligned user word", ptrace(PEEKUSR, pid, 2, (unsigned long)&word), -EIO);
    CHECK_EQ("peek user word 452 (floating-point status)", ptrace(PEEKUSR, pid, 452, (unsigned long)&word), 0);
    u32 msr = 0;
    CHECK_EQ("peek the MSR", ptrace(PEEKUSR, pid, MSR_WORD * 4, (unsigned long)&msr), 0);
    CHECK("the tracee's MSR is a user one (PR set)", msr & 0x4000);
    // The request reports success although the value is not taken over, so the word has to be read
    // again to see the effect.
    CHECK_EQ("poke the MSR", ptrace(POKEUSR, pid, MSR_WORD * 4, 0), 0);
    u32 after = 0;
    ptrace(PEEKUSR, pid, MSR_WORD * 4, (unsigned long)&after);
    CHECK_EQ("a poked MSR stays unchanged", after, msr);

    // The array is larger than the set of 44 words and filled with a pattern. A set that is too
    // short leaves the pattern in word 43, and one that is too long destroys it in word 44.
    u32 regs[64];
    for (u32 &r : regs)
        r = 0xa5a5a5a5;
    CHECK_EQ("get the registers", ptrace(GETREGS, pid, 0, (unsigned long)regs), 0);
    CHECK("the register set reaches word 43", regs[43] != 0xa5a5a5a5);
    CHECK_EQ("nothing written past 176 bytes", regs[44], 0xa5a5a5a5);
    CHECK_EQ("the set's MSR word", regs[MSR_WORD], msr);
    // The same method for a set of 35 words, 140 bytes, whose last word is 34.
    u32 evr[40];
    for (u32 &r : evr)
        r = 0xa5a5a5a5;
    CHECK_EQ("get the SPE registers", ptrace(GETEVRREGS, pid, 0, (unsigned long)evr), 0);
    CHECK("the SPE set reaches word 34", evr[34] != 0xa5a5a5a5);
    CHECK_EQ("nothing written past 140 bytes", evr[35], 0xa5a5a5a5);
}

void breakpoints(long pid)
{
    hwdebug_info info = {};
    CHECK_EQ("breakpoint information", ptrace(GETHWDBGINFO, pid, 0, (unsigned long)&info), 0);
    CHECK("information (1, 2, 2, 0, 4, 4, 3)", info.version == 1 && info.num_instruction_bps == 2 &&
                                                    info.num_data_bps == 2 && info.num_condition_regs == 0 &&
                                                    info.data_bp_alignment == 4 && info.sizeof_condition == 4 &&
                                                    info.features == 3);
    // Trigger 1 is an instruction breakpoint, with handles 1 and 2. The data breakpoints below use
    // triggers 2 and 4 and get handles 5 and 6.
    CHECK_EQ("first instruction breakpoint", set_bp(pid, 1, 0, 0x10000000), 1);
    CHECK_EQ("second instruction breakpoint", set_bp(pid, 1, 0, 0x10000004), 2);
    CHECK_EQ("a third has no slot", set_bp(pid, 1, 0, 0x10000008), -ENOSPC);
    // Both slots must be free again before the range below can be set.
    CHECK_EQ("delete handle 1", ptrace(DELHWDEBUG, pid, 0, 1), 0);
    CHECK_EQ("delete handle 2", ptrace(DELHWDEBUG, pid, 0, 2), 0);
    CHECK_EQ("delete handle 2 again", ptrace(DELHWDEBUG, pid, 0, 2), -ENOENT);
    // The range occupies both slots but has one handle, 1, and deleting that frees the pair.
    CHECK_EQ("a range takes both slots", set_bp(pid, 1, 1, 0x10000000, 0x10000100), 1);
    CHECK_EQ("then no slot", set_bp(pid, 1, 0, 0x10000008), -ENOSPC);
    CHECK_EQ("handle 2 of a range cannot go alone", ptrace(DELHWDEBUG, pid, 0, 2), -EINVAL);
    CHECK_EQ("delete the range", ptrace(DELHWDEBUG, pid, 0, 1), 0);
    CHECK_EQ("a range data breakpoint", set_bp(pid, 4, 1, 0x10010000, 0x10010010), -EINVAL);
    // On this 32-bit layout addresses from 0xc0000000 up belong to the kernel.
    CHECK_EQ("a kernel address", set_bp(pid, 1, 0, 0xc0000000), -EIO);
    CHECK_EQ("a write data breakpoint takes DAC1", set_bp(pid, 4, 0, 0x10010000), 5);
    CHECK_EQ("then DAC2", set_bp(pid, 2, 0, 0x10010004), 6);
    // Writing 0 through the older request clears DAC1 even though the newer one had set it, so
    // both work on the same slot.
    CHECK_EQ("old debug register 0 with 0", ptrace(SET_DEBUGREG, pid, 0, 0), 0);
    CHECK_EQ("which freed DAC1", set_bp(pid, 4, 0, 0x10010008), 5);
    CHECK_EQ("old debug register 1", ptrace(SET_DEBUGREG, pid, 1, 0), -EINVAL);
    // Frees both data slots so that no breakpoint stop gets in between the call stops counted
    // next.
    ptrace(DELHWDEBUG, pid, 0, 5);
    ptrace(DELHWDEBUG, pid, 0, 6);
}

// Skips each of the next two calls at its entry stop with r3 preset.
void entry_stops(long pid)
{
    // One value on each side of the error limit, in the order in which tracee checks r1 and r2.
    const long results[] = {-4096, -4095};
    for (long r3 : results) {
        CHECK_EQ("resume to the entry stop", ptrace(SYSCALL, pid, 0, 0), 0);
        // TRACESYSGOOD is not set in this program, so a call stop reads plain SIGTRAP, 0x057f,
        // without the 0x80 bit.
        CHECK_EQ("the entry stop", wait_for(pid), stopped_by(SIGTRAP));
        // Register 0 holds the call number. With -1 the kernel runs no call and keeps what the
        // tracer puts in r3 as the result.
        CHECK_EQ("poke r0 = -1", ptrace(POKEUSR, pid, 0, (unsigned long)-1), 0);
        CHECK_EQ("poke r3", ptrace(POKEUSR, pid, 3 * 4, (unsigned long)r3), 0);
        CHECK_EQ("resume to the exit stop", ptrace(SYSCALL, pid, 0, 0), 0);
        CHECK_EQ("the exit stop", wait_for(pid), stopped_by(SIGTRAP));
    }
    // The tracee's own number 1000, left alone at its stops.
    ptrace(SYSCALL, pid, 0, 0);
    CHECK_EQ("the entry stop of call 1000", wait_for(pid), stopped_by(SIGTRAP));
    ptrace(SYSCALL, pid, 0, 0);
    CHECK_EQ("its exit stop", wait_for(pid), stopped_by(SIGTRAP));
    CHECK_EQ("continue", ptrace(CONT, pid, 0, 0), 0);
    CHECK_EQ("0xfffff000 with SO clear, 4095 with SO, then 38 with SO for call 1000 (exit 0)", wait_for(pid), 0);
}

} // namespace

int main(int, char **, char **)
{
    // The child never returns from tracee, which ends in sys_exit, so the lines below run in the
    // tracer alone.
    const long pid = sys_fork();
    if (pid == 0)
        tracee();
    CHECK_EQ("the tracee stops", wait_for(pid), stopped_by(SIGSTOP));
    user_area_and_sets(pid);
    breakpoints(pid);
    entry_stops(pid);
    // Ends a tracee left over after a failed check. Normally it has already been reaped, and the
    // ignored result is an error. The test on pid skips this when the fork failed.
    if (pid > 0)
        ptrace(KILL, pid, 0, 0);
    return 0;
}
