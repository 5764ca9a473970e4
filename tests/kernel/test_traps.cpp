// Traps, user-memory faults and emulation in the kernel: user copies that
// stop at an unmapped page, the exception table, and the handlers run on
// crafted user frames whose instructions and data sit on a test user page
// at 0x10000000 (the next page unmapped).
#include <morvu/ktest.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/kernel.h>
#include <morvu/extable.h>
#include <morvu/maccess.h>
#include <morvu/sched.h>
#include <morvu/errno.h>
#include <morvu/signal.h>
#include <morvu/uaccess.h>
#include <morvu/checksum.h>
#include <morvu/vmalloc.h>
#include <morvu/mm.h>
#include <morvu/panic.h>
#include <morvu/bug.h>
#include <morvu/irqflags.h>
#include <morvu/init.h>
#include <morvu/page_alloc.h>
#include <morvu/gfp.h>
#include <asm/current.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/sstep.h>
#include <asm/spe_fp.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/cputable.h>
#include "ktest_mmu.h"
#include "ktest_threads.h"
#include "ppc_insn_forms.h"

// Runs one instruction on the real processor. state[0..7] go in as r5-r12, state[8] as CR and
// state[9] as XER, and the same slots hold the values afterwards. The code must end in blr, which
// load_code() appends.
extern "C" void ktest_exec_insn(u32 *state, const void *code);
// The SPE counterpart: state[0..5] are the upper and lower halves of r5, r6 and r7 in that order,
// and state[6] brings CR back. The caller has to set MSR_SPE first, or the instruction itself
// would trap.
extern "C" void ktest_exec_spe(u32 *state, const void *code, u32 spefscr);
// Loads the upper halves of r5-r7 in the live unit, leaving the copy in the thread structure as it
// was. The live-unit case depends on the two being different.
extern "C" void ktest_spe_set_uppers(u32 h5, u32 h6, u32 h7);

namespace {

constexpr unsigned long UPAGE = KTEST_USER_PAGE;
constexpr unsigned long UNMAPPED = UPAGE + 4096;
// PR is what makes a crafted frame count as user mode, although the case itself runs in the
// kernel.
constexpr unsigned long MSR_USER = 0x00025000; // CE, PR, ME
constexpr u32 ESR_PIL = 0x08000000;
constexpr u32 ESR_PPR = 0x04000000;

// The test page's kernel view.
u8 *const user_page = ktest_user_backing;

// Stores through the kernel's view of the page, so `at` must be a word-aligned address from UPAGE
// to UPAGE + 4092. There is no cache maintenance: the handlers fetch the word as data, and
// instructions that really execute go through load_code() instead.
void put_insn(unsigned long at, u32 word)
{
    *reinterpret_cast<u32 *>(user_page + (at - UPAGE)) = word;
}

// Builds a zeroed frame whose nip points at `word`, which it also writes to the first slot of the
// test page. Each call therefore replaces the previous instruction, and cases keep their data at
// offset 0x100 or above. The handlers find the exception syndrome in dsisr. A case that wants
// another nip or more registers sets them on the returned copy.
pt_regs user_frame(u32 word, unsigned long trap, u32 esr)
{
    pt_regs r = {};
    r.msr = MSR_USER;
    r.nip = UPAGE;
    r.trap = trap;
    r.dsisr = esr;
    put_insn(UPAGE, word);
    return r;
}

// The signals the handlers forced on the test task, taken off its queue
// as they come so none stays pending and each case sees its own.
struct forced_record {
    int count;
    int sig;
    int code;
    int errno_value;
    unsigned long addr;
};

// Drains the task's queue into one static record and returns it. With nothing queued the record
// keeps the last signal, so several checks in a row can read one signal's fields. For the same
// reason a case that expects no signal has to compare count before and after, since sig and code
// would still show the earlier one.
forced_record &forced_fault()
{
    static forced_record rec = {};
    irq_save_guard irq;
    kernel_siginfo info = {};
    // The loop ends when dequeue_signal() gives 0. If several signals were queued, count rises by
    // each of them and the other fields describe the last.
    while (int sig = dequeue_signal(get_current(), 0, &info)) {
        rec.count++;
        rec.sig = sig;
        rec.code = info.si_code;
        rec.errno_value = info.si_errno;
        rec.addr = info.fault.addr;
    }
    return rec;
}

// The handlers' signals keep their details only on a user task, and the
// cases run in process 1, a kernel thread, on crafted user frames. A
// signal the handlers force makes the group killable, as it would a real
// program's: process 1 is the unkillable init again afterwards.
class [[nodiscard]] as_user_task {
public:
    // The initialisers keep just the one bit of each flag word, and they run before PF_KTHREAD is
    // cleared.
    as_user_task()
        : saved_(get_current()->flags & PF_KTHREAD), unkillable_(get_current()->signal->flags & SIGNAL_UNKILLABLE)
    {
        get_current()->flags &= ~PF_KTHREAD;
    }
    // ORing the saved bits back leaves other flags that changed meanwhile alone, and sets nothing
    // that was clear at the start.
    ~as_user_task()
    {
        get_current()->flags |= saved_;
        get_current()->signal->flags |= unkillable_;
    }
    as_user_task(const as_user_task &) = delete;
    as_user_task &operator=(const as_user_task &) = delete;

private:
    unsigned int saved_;
    unsigned int unkillable_;
};

// The number the next log record will get. Taken before the action under test, it limits
// ktest_log_count() to the lines that action prints.
u64 log_seq() { return log_ring_next_seq(log_ring_current); }

// Silences the fault reports for a scope and then puts back the level it found, not a fixed one.
class [[nodiscard]] quiet_fault_reports {
public:
    quiet_fault_reports() : saved_(exception_trace_level) { exception_trace_level = 0; }
    ~quiet_fault_reports() { exception_trace_level = saved_; }
    quiet_fault_reports(const quiet_fault_reports &) = delete;
    quiet_fault_reports &operator=(const quiet_fault_reports &) = delete;

private:
    int saved_;
};

} // namespace

KTEST(traps, user_copies_stop_exactly_at_an_unmapped_page)
{
    ktest_user_page page;
    static u8 buf[256];
    for (unsigned i = 0; i < 200; i++)
        user_page[4096 - 200 + i] = static_cast<u8>(i);
    // Reading copies up to the boundary and reports the rest.
    static const unsigned reads[] = {1, 3, 37, 64, 199};
    // With 37 bytes before the boundary a 100-byte read copies 37 and reports 63 left. With 199 it
    // fits, so 0 are left.
    for (unsigned before : reads) {
        // The fill replaces what the previous round copied, so old bytes can't pass for new ones.
        memset(buf, 0xee, sizeof(buf));
        unsigned long left = __copy_tofrom_user(buf, reinterpret_cast<void *>(UNMAPPED - before), 100);
        KT_EXPECT_EQ(left, 100ul - (before < 100 ? before : 100));
        unsigned copied = before < 100 ? before : 100;
        KT_EXPECT_EQ(memcmp(buf, user_page + 4096 - before, copied), 0);
    }
    // Writing: what is reported includes the step that failed, and what
    // was written before it is right.
    static const unsigned writes[] = {1, 3, 37, 64};
    // The writes are allowed some slack: a store wider than a byte that runs into the boundary
    // counts as not done. With 37 bytes mapped, any remainder from 63 to 100 passes, provided the
    // bytes reported as written are correct.
    for (unsigned before : writes) {
        for (unsigned i = 0; i < 100; i++)
            buf[i] = static_cast<u8>(0x80 + i);
        memset(user_page + 4096 - 128, 0, 128);
        unsigned long left = __copy_tofrom_user(reinterpret_cast<void *>(UNMAPPED - before), buf, 100);
        KT_EXPECT(left >= 100ul - before && left <= 100);
        KT_EXPECT_EQ(memcmp(user_page + 4096 - before, buf, 100 - left), 0);
        // The clear covers the bytes the copy has just written, whose pattern 0x80-0xe3 has no
        // zero in it, so the zeros found below come from the clear.
        left = __arch_clear_user(reinterpret_cast<void *>(UNMAPPED - before), 100);
        KT_EXPECT(left >= 100ul - before && left <= 100);
        for (unsigned i = 0; i < 100 - left; i++)
            KT_EXPECT_EQ(user_page[4096 - before + i], 0);
    }
    // Only 8 of the 64 bytes are mapped. A sum of 0 is how this copy reports a fault, which is why
    // the complete copy that follows must give something else.
    KT_EXPECT_EQ(csum_and_copy_from_user(reinterpret_cast<void *>(UNMAPPED - 8), buf, 64), 0u);
    KT_EXPECT(csum_and_copy_from_user(reinterpret_cast<void *>(UPAGE), buf, 64) != 0u);

    u32 v = 0x12345678;
    KT_EXPECT_EQ(ppc_load_nofault_u32(UNMAPPED, &v), -EFAULT);
    KT_EXPECT_EQ(ppc_store_nofault_u8(UNMAPPED + 5, 1), -EFAULT);
    // The load reads the first four bytes of the 200-byte pattern, 00 01 02 03 in big-endian
    // order. They survive because the write loop touched just the last 128 bytes of the page.
    KT_EXPECT_EQ(ppc_load_nofault_u32(UPAGE + 4096 - 200, &v), 0);
    KT_EXPECT_EQ(v, 0x00010203u);
    // These helpers give an error for the whole request instead of a remainder: 4 readable bytes
    // out of 8 is -EFAULT, while 8 ending exactly at the boundary succeed.
    KT_EXPECT_EQ(copy_from_user_nofault(buf, reinterpret_cast<void *>(UNMAPPED - 4), 8), -EFAULT);
    KT_EXPECT_EQ(copy_from_user_nofault(buf, reinterpret_cast<void *>(UNMAPPED - 8), 8), 0);
    KT_EXPECT_EQ(copy_to_user_nofault(reinterpret_cast<void *>(UNMAPPED - 1), buf, 2), -EFAULT);
    // The eight bytes start in the last user word and run on past 0xc0000000, so a check of the
    // start address alone would let them through.
    KT_EXPECT_EQ(copy_to_user_nofault(reinterpret_cast<void *>(0xbffffffc), buf, 8), -EFAULT);
    // The kernel-side copy refuses user addresses by range, with -ERANGE, even though this page is
    // mapped. The next check does the same for a range whose first byte alone is below the kernel
    // half.
    KT_EXPECT_EQ(copy_from_kernel_nofault(buf, reinterpret_cast<void *>(UPAGE), 4), -ERANGE);
    KT_EXPECT_EQ(copy_from_kernel_nofault(buf, reinterpret_cast<void *>(0xbfffffff), 4), -ERANGE);
    // The end of the linear map: nothing maps the gap above it, which the
    // vmalloc space leaves (at least a page), whatever the memory size.
    KT_EXPECT(!is_vmalloc_addr(high_memory));
    KT_EXPECT_EQ(copy_from_kernel_nofault(buf, high_memory, 4), -EFAULT);
    // Fifteen bytes are no multiple of a word or halfword, so the tail of the copy is exercised as
    // well.
    KT_EXPECT_EQ(copy_from_kernel_nofault(buf, &init_task, 15), 0);
    KT_EXPECT_EQ(memcmp(buf, &init_task, 15), 0);
    // The nofault helpers above must have balanced their page-fault disabling, on the failing
    // paths as well as the good ones.
    KT_EXPECT(!pagefault_disabled());
}

KTEST(traps, kernel_exception_table_is_sorted_and_covers_core_text)
{
    const exception_entry *s = __start___ex_table, *e = __stop___ex_table;
    KT_EXPECT(e - s > 40);
    KT_EXPECT_EQ(__ex_table_unsorted, 0u);
    // Problems are counted and checked once after the loop, so a broken table gives one failure
    // rather than one for each entry.
    unsigned bad = 0;
    for (const exception_entry *x = s; x < e; x++) {
        unsigned long insn = exception_entry_insn(x);
        // The order must be strict. Two entries for one instruction would also count as bad,
        // because a lookup could then return either of them.
        if (x > s && exception_entry_insn(x - 1) >= insn)
            bad++;
        if (!addr_in_core_text(insn) || !addr_in_core_text(exception_entry_fixup(x)))
            bad++;
        if (exception_table_lookup(insn) != x)
            bad++;
        // Between entries there is none.
        if (x + 1 < e && exception_entry_insn(x + 1) > insn + 2 && exception_table_lookup(insn + 2))
            bad++;
    }
    KT_EXPECT_EQ(bad, 0u);
    // An address just below the first entry, and then a table of zero entries searched for an
    // address that the full table does contain: both must come back empty.
    KT_EXPECT(exception_table_lookup(exception_entry_insn(s) - 4) == nullptr);
    KT_EXPECT(exception_table_search(s, 0, exception_entry_insn(s)) == nullptr);
    KT_EXPECT(!addr_in_core_text(0xbffffffc));
    KT_EXPECT(addr_in_kernel_text(reinterpret_cast<unsigned long>(&ppc_die)));
}

// The fault report is rate-limited; the other cases that raise signals
// keep it quiet, so the burst is this case's.
// Process 1 runs the cases, still named after the boot task.
KTEST(traps, exception_trace_zero_reports_nothing)
{
    as_user_task user;
    ktest_user_page page;
    static const int levels[] = {0, 1};
    // The level doubles as the expected number of matching lines: none at 0 and one of each at 1.
    // The signal must arrive either way.
    for (int level : levels) {
        exception_trace_level = level;
        pt_regs r = user_frame(0, 0x700, ESR_PIL);
        // user_frame() pointed nip at the page. Moving it to the unmapped address makes the
        // handler's own instruction fetch fail, which gives SIGSEGV instead of an emulation
        // result.
        r.nip = UNMAPPED;
        u64 seq = log_seq();
        ppc_program_check_exception(&r);
        KT_EXPECT_EQ(forced_fault().sig, SIGSEGV);
        // "lr 0" comes from the zeroed frame, and "code 1" is SEGV_MAPERR.
        KT_EXPECT_EQ(ktest_log_count(seq, "swapper[1]: segfault (11) at 10001000 nip 10001000 lr 0 code 1"),
                     level);
        // The code around nip: the mapped page below it, unreadable from nip.
        KT_EXPECT_EQ(ktest_log_count(seq, "swapper[1]: code: 00000000 00000000 00000000 00000000 00000000 "
                                          "00000000 00000000 00000000 "),
                     level);
        // nip is the fifth word of this second line. The twelve words shown before it, 48 bytes,
        // are still in the mapped page, and from nip on each word prints as X.
        KT_EXPECT_EQ(ktest_log_count(seq, "swapper[1]: code: 00000000 00000000 00000000 00000000 XXXXXXXX "
                                          "XXXXXXXX XXXXXXXX XXXXXXXX "),
                     level);
    }
    exception_trace_level = 1;
}

KTEST(traps, program_check_emulates_what_user_code_expects)
{
    as_user_task user;
    ktest_user_page page;
    quiet_fault_reports quiet;
    // sig 0 marks a word the handler must emulate. Otherwise sig and code are what it must force.
    struct {
        const char *name;
        u32 word;
        u32 esr;
        int sig, code;
    } cases[] = {
        {"lswx rT = rA", xform(533, 5, 5, 6), ESR_PIL, SIGILL, ILL_ILLOPC},
        {"lswx rT = rB", xform(533, 6, 5, 6), ESR_PIL, SIGILL, ILL_ILLOPC},
        {"unknown, illegal", 0xfc21102a, ESR_PIL, SIGILL, ILL_ILLOPC},
        {"unknown, privileged", 0x7c0000a6 | (3 << 21), ESR_PPR, SIGILL, ILL_PRVOPC},
        {"lswi", xform(597, 10, 7, 0), ESR_PIL, 0, 0},
        {"mfpvr", 0x7c7f42a6, ESR_PPR, 0, 0},
        {"stswi", xform(725, 3, 7, 6), ESR_PIL, 0, 0},
        {"mcrxr cr2", 0x7d000400, ESR_PIL, 0, 0},
        {"popcntb", 0x7c6400f4, ESR_PIL, 0, 0},
        {"dcba", 0x7c0035ec, ESR_PIL, 0, 0},
    };
    for (const auto &c : cases) {
        pt_regs r = user_frame(c.word, 0x700, c.esr);
        // Each register gets a value that names it, so one the emulation should have left alone
        // can be recognised: r18 must still hold 0x112 after lswi.
        for (unsigned i = 0; i < 32; i++)
            r.gpr[i] = 0x100 + i;
        r.gpr[7] = UPAGE + 0x100;
        // The top four bits are 1010 and the low bits hold 0x10. mcrxr has to move the 0xa to the
        // CR field and clear it here, leaving 0x10.
        r.xer = 0xa0000010;
        for (unsigned i = 0; i < 64; i++)
            user_page[0x100 + i] = static_cast<u8>(i + 1);
        int before = forced_fault().count;
        ppc_program_check_exception(&r);
        // A refused instruction leaves nip on itself, and the signal carries that address. An
        // emulated one raises nothing and moves nip on by 4.
        if (c.sig) {
            KT_EXPECT_EQ(forced_fault().count, before + 1);
            KT_EXPECT_EQ(forced_fault().sig, c.sig);
            KT_EXPECT_EQ(forced_fault().code, c.code);
            KT_EXPECT_EQ(forced_fault().addr, UPAGE);
            KT_EXPECT_EQ(r.nip, UPAGE);
            continue;
        }
        KT_EXPECT_EQ(forced_fault().count, before);
        KT_EXPECT_EQ(r.nip, UPAGE + 4);
        if (c.word == xform(597, 10, 7, 0)) { // lswi, NB 0: 32 bytes, r10-r17
            KT_EXPECT_EQ(r.gpr[10], 0x01020304ul);
            // The eighth and last register takes bytes 29 to 32 of the 1, 2, 3... pattern, 1d 1e
            // 1f 20.
            KT_EXPECT_EQ(r.gpr[17], 0x1d1e1f20ul);
            KT_EXPECT_EQ(r.gpr[18], 0x112ul);
        } else if (c.word == 0x7c7f42a6) {
            // The version of the core the tests run on. It replaces the 0x103 that r3 started
            // with.
            KT_EXPECT_EQ(r.gpr[3], 0x80210030ul);
        } else if (c.word == xform(725, 3, 7, 6)) {
            // r3 is 0x00000103 and r4 0x00000104, so the six bytes stored are 00 00 01 03 00 00.
            // Offset 0x106 keeps its old 7, which shows that the store stopped in time.
            KT_EXPECT_EQ(user_page[0x100], 0u);
            KT_EXPECT_EQ(user_page[0x103], 0x03u);
            KT_EXPECT_EQ(user_page[0x104], 0u); // six bytes: r3, then two of r4
            KT_EXPECT_EQ(user_page[0x105], 0u);
            KT_EXPECT_EQ(user_page[0x106], 7u);
        } else if (c.word == 0x7d000400) {
            // CR field 2 sits at bit 20 counted from the low end, 28 - 4 * 2.
            KT_EXPECT_EQ(r.ccr >> 20 & 0xf, 0xaul);
            KT_EXPECT_EQ(r.xer, 0x10ul);
        } else if (c.word == 0x7c6400f4) {
            KT_EXPECT_EQ(r.gpr[4], 0x00000102ul); // per-byte counts of 0x103
        }
    }
    // The instruction itself unreadable: a mapping error at nip.
    pt_regs r = user_frame(0, 0x700, ESR_PIL);
    r.nip = UNMAPPED;
    ppc_program_check_exception(&r);
    KT_EXPECT_EQ(forced_fault().sig, SIGSEGV);
    KT_EXPECT_EQ(forced_fault().code, SEGV_MAPERR);
    KT_EXPECT_EQ(forced_fault().addr, UNMAPPED);
    // The thread also remembers the si_code of its last fault.
    KT_EXPECT_EQ(get_current()->thread.last_trap, static_cast<unsigned long>(SEGV_MAPERR));
}

KTEST(traps, alignment_outcomes_on_user_frames)
{
    as_user_task user;
    ktest_user_page page;
    quiet_fault_reports quiet;
    // An unaligned word load completes from aligned pieces.
    for (unsigned i = 0; i < 16; i++)
        user_page[0x200 + i] = static_cast<u8>(0x40 + i);
    // lwz r5,1(r6). With r6 at offset 0x200 the load covers 0x201-0x204, which hold 41 42 43 44.
    // dar is set by hand to the address the processor would have reported.
    pt_regs r = user_frame(dform(32, 5, 6, 1), 0x600, 0);
    r.gpr[6] = UPAGE + 0x200;
    r.dar = UPAGE + 0x201;
    int before = forced_fault().count;
    ppc_alignment_exception(&r);
    KT_EXPECT_EQ(r.gpr[5], 0x41424344ul);
    KT_EXPECT_EQ(r.nip, UPAGE + 4);
    KT_EXPECT_EQ(forced_fault().count, before);

    // Each of these must end in a signal with nip unmoved. The first load has two bytes in the
    // user half and two beyond it, and reports 0xbfffffff, not its dar. The SPE store has a base
    // of 0, so its address comes from dar alone.
    struct {
        const char *name;
        u32 word;
        unsigned long base, dar;
        unsigned long unalign_ctl;
        int sig, code;
        unsigned long addr;
    } cases[] = {
        {"load at 0xbffffffe", dform(32, 5, 6, 0), 0xbffffffe, 0xbffffffe, 0, SIGSEGV, SEGV_ACCERR, 0xbfffffff},
        {"8-byte SPE store into the kernel half", speform(0x321, 9, 6, 7), 0, 0xbffffffc, 0, SIGSEGV, SEGV_ACCERR,
         0xbffffffc},
        {"unaligned lwarx", xform(20, 5, 0, 6), UPAGE + 0x202, UPAGE + 0x202, 0, SIGBUS, BUS_ADRALN, UPAGE + 0x202},
        {"asked for SIGBUS", dform(32, 5, 6, 1), UPAGE + 0x200, UPAGE + 0x201, PR_UNALIGN_SIGBUS, SIGBUS, BUS_ADRALN,
         UPAGE + 0x201},
        {"unmapped", dform(32, 5, 6, 1), UNMAPPED, UNMAPPED + 1, 0, SIGSEGV, SEGV_ACCERR, UNMAPPED + 1},
    };
    // The SPE store at 0xbffffffc would put its second word at 0xc0000000. That word is read now
    // and again after the loop to show that the refusal came before any of it was written.
    // volatile keeps the compiler from reusing the first read.
    u32 kernel_head = *reinterpret_cast<volatile u32 *>(0xc0000000);
    for (const auto &c : cases) {
        r = user_frame(c.word, 0x600, 0);
        r.gpr[6] = c.base;
        r.gpr[9] = 0x11111111;
        r.dar = c.dar;
        // Set for the one handler call and cleared straight after it, so that a row asking for
        // SIGBUS has no effect on the next row or on later cases.
        get_current()->thread.unalign_ctl = c.unalign_ctl;
        ppc_alignment_exception(&r);
        get_current()->thread.unalign_ctl = 0;
        KT_EXPECT_EQ(forced_fault().sig, c.sig);
        KT_EXPECT_EQ(forced_fault().code, c.code);
        KT_EXPECT_EQ(forced_fault().addr, c.addr);
        KT_EXPECT_EQ(r.nip, UPAGE);
    }
    KT_EXPECT_EQ(*reinterpret_cast<volatile u32 *>(0xc0000000), kernel_head);

    // A frame with only part of the registers.
    pt_regs partial = {};
    // The low bit of trap marks a frame that lacks part of the registers. The decoder must refuse
    // the add, which needs general registers, but can still complete isync, which reads none.
    partial.trap = 0x601;
    insn_op op;
    KT_EXPECT_EQ(analyse_instr(&op, &partial, 0x7ca32214), -1); // add r5,r3,r4
    KT_EXPECT_EQ(analyse_instr(&op, &partial, 0x4c00012c), 1);  // isync
}

KTEST(traps, spe_data_exception_signals_with_the_status_code)
{
    as_user_task user;
    ktest_user_page page;
    quiet_fault_reports quiet;
    bool erratum = spe_fp_reissue_erratum;
    // With the erratum flag set, an unsupported opcode would simply be run again and no SIGFPE
    // would come. The flag is put back at the end.
    spe_fp_reissue_erratum = false;
    // A status bit counts only if the mode enables it. 0x100 with 0x20000 is an overflow, but with
    // 0x40000, which enables underflow, nothing matches and the code is FPE_FLTUNK. With 0x900 two
    // enabled causes are present and overflow wins. The last row enables five causes and raises
    // none.
    struct {
        u32 spefscr;
        long mode;
        int code;
    } cases[] = {
        {0x100, 0x20000, FPE_FLTOVF},  {0x200, 0x40000, FPE_FLTUND}, {0x400, 0x10000, FPE_FLTDIV},
        {0x800, 0x100000, FPE_FLTINV}, {0x1000, 0x80000, FPE_FLTRES}, {0x2000, 0x80000, FPE_FLTRES},
        {0x100, 0x40000, FPE_FLTUNK},  {0x900, 0x120000, FPE_FLTOVF}, {0, 0x1f0000, FPE_FLTUNK},
    };
    unsigned long saved = get_current()->thread.saved_spefscr;
    long mode = get_current()->thread.fp_exc_mode;
    for (const auto &c : cases) {
        // An opcode the completion does not support ends in SIGFPE.
        pt_regs r = user_frame(speform(0x2d0, 5, 3, 4), 0x2030, 0);
        // Both inputs to the choice of si_code are task state, so they are saved before the loop
        // and restored after it.
        get_current()->thread.saved_spefscr = c.spefscr;
        get_current()->thread.fp_exc_mode = c.mode;
        u64 seq = log_seq();
        ppc_spe_fp_exception(&r);
        KT_EXPECT_EQ(forced_fault().sig, SIGFPE);
        KT_EXPECT_EQ(forced_fault().code, c.code);
        KT_EXPECT_EQ(ktest_log_count(seq, "Ooops! IEEE-754 compliance handler encountered un-supported instruction."),
                     1);
    }
    get_current()->thread.saved_spefscr = saved;
    get_current()->thread.fp_exc_mode = mode;
    spe_fp_reissue_erratum = erratum;
}

KTEST(traps, unsupported_spe_opcodes_run_again_on_erratum_cores)
{
    ktest_user_page page;
    quiet_fault_reports quiet;
    // The emulated core's version is one with the erratum.
    KT_EXPECT(spe_fp_reissue_erratum);
    bool erratum = spe_fp_reissue_erratum;
    static const unsigned opcodes[] = {0x2d0, 0x2d1};
    for (unsigned xo : opcodes) {
        spe_fp_reissue_erratum = true;
        pt_regs r = user_frame(speform(xo, 5, 3, 4), 0x2030, 0);
        int before = forced_fault().count;
        ppc_spe_fp_exception(&r);
        // Running again means returning with nip still on the instruction and no signal queued.
        KT_EXPECT_EQ(r.nip, UPAGE);
        KT_EXPECT_EQ(forced_fault().count, before);
        spe_fp_reissue_erratum = false;
        u64 seq = log_seq();
        // Calling the completion directly shows its error code without the handler turning it into
        // a signal. The frame can be reused because the first pass left nip where it was.
        KT_EXPECT_EQ(spe_fp_complete(&r), -ENOSYS);
        char text[32];
        snprintf(text, sizeof(text), "inst code: %08x", speform(xo, 5, 3, 4));
        KT_EXPECT_EQ(ktest_log_count(seq, text), 1);
    }
    spe_fp_reissue_erratum = erratum;
}

// The data and round exceptions come while the task's SPE state is live in
// the unit: the completion must work on that, not on the saved copy, and
// leave its result where the next SPE use reloads it.
KTEST(traps, spe_completion_works_on_the_live_unit)
{
    as_user_task user;
    ktest_user_page page;
    quiet_fault_reports quiet;
    task_struct *t = get_current();
    // The case changes the thread's register pointer, three saved upper halves and SPEFSCR. All of
    // these belong to the running task and are put back at the end.
    pt_regs *saved_regs = t->thread.regs;
    unsigned long saved_hi[3] = {t->thread.spe_high_halves[5], t->thread.spe_high_halves[6],
                                 t->thread.spe_high_halves[7]};
    u32 spefscr = spe_fp_read_spefscr();
    const u32 efdadd = speform(0x2e0, 7, 5, 6);

    // Data exception: 1.0 + 2.0 live, stale zeros saved.
    pt_regs r = user_frame(efdadd, 0x2030, 0);
    // MSR_SPE in the frame says that the unit holds this task's state. thread.regs has to point to
    // the same frame, for that is where the bit must be found clear once the state has been saved.
    r.msr |= MSR_SPE;
    t->thread.regs = &r;
    // If the completion used these saved zeros it would compute 0 + 0 instead of 1 + 2.
    for (int i = 5; i < 8; i++)
        t->thread.spe_high_halves[i] = 0;
    spe_fp_write_spefscr(0);
    // Doubles split over two halves: 0x3ff00000 over a zero gpr[5] is 1.0, and 0x40000000 over a
    // zero gpr[6] is 2.0.
    ktest_spe_set_uppers(0x3ff00000, 0x40000000, 0);
    ppc_spe_fp_exception(&r);
    KT_EXPECT_EQ(r.nip, UPAGE + 4);
    // The live upper half of r5 has reached the thread structure, replacing the stale zero.
    KT_EXPECT_EQ(t->thread.spe_high_halves[5], 0x3ff00000ul);
    KT_EXPECT_EQ(t->thread.spe_high_halves[7], 0x40080000ul); // 3.0
    KT_EXPECT_EQ(r.gpr[7], 0ul);
    KT_EXPECT_EQ(r.msr & MSR_SPE, 0ul);

    // Round exception toward +infinity on an inexact positive result: the
    // live rD 1.0 moves up one unit.
    r = user_frame(efdadd, 0x2050, 0);
    // The round exception comes after the instruction has finished, so nip is already past it. The
    // handler must look at the word before nip and leave nip alone.
    r.nip = UPAGE + 4;
    r.msr |= MSR_SPE;
    t->thread.spe_high_halves[7] = 0;
    // The low bits select rounding toward +infinity. 0x3000 are the two status bits that the
    // signal table above reports as FPE_FLTRES, so the result is known to be inexact.
    spe_fp_write_spefscr(0x00003002);
    ktest_spe_set_uppers(0, 0, 0x3ff00000);
    ppc_spe_round_exception(&r);
    KT_EXPECT_EQ(r.nip, UPAGE + 4);
    KT_EXPECT_EQ(t->thread.spe_high_halves[7], 0x3ff00000ul);
    // One unit up from 0x3ff0000000000000 changes the low half alone, from 0 to 1.
    KT_EXPECT_EQ(r.gpr[7], 1ul);
    KT_EXPECT_EQ(r.msr & MSR_SPE, 0ul);

    // r is a local variable, so the thread must stop pointing at it before the function returns.
    t->thread.regs = saved_regs;
    for (int i = 0; i < 3; i++)
        t->thread.spe_high_halves[5 + i] = saved_hi[i];
    spe_fp_write_spefscr(spefscr);
}

KTEST(traps, machine_check_decode_lists_the_mcsr_causes_in_order)
{
    // The emulator keeps MCSR as plain storage.
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MCSR), "r"(0xc00000a5u));
    u64 seq = log_seq();
    pt_regs r = {};
    KT_EXPECT_EQ(ppc_mcheck_e500_decode(&r), 0);
    // MCSR is cleared as soon as the decoder has run, so the crafted causes don't outlive the
    // call.
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_MCSR), "r"(0u));
    // The zeroed frame has PR clear, which makes this a fault in kernel mode.
    KT_EXPECT_EQ(ktest_log_count(seq, "Machine check in kernel mode."), 1);
    static const char *const order[] = {
        "Caused by (from MCSR=c00000a5): ", "Machine Check Signal", "Instruction Cache Parity Error",
        "Bus - Instruction Address Error", "Bus - Write Address Error", "Bus - Write Data Bus Error",
        "Bus - Read Parity Error",
    };
    for (const char *t : order)
        KT_EXPECT_EQ(ktest_log_count(seq, t), 1);
    // Causes whose bits are clear must not be named.
    KT_EXPECT_EQ(ktest_log_count(seq, "Data Cache Parity Error"), 0);
    KT_EXPECT_EQ(ktest_log_count(seq, "Bus - Read Data Bus Error"), 0);
    // The causes follow in table order.
    static char text[LOG_LINE_MAX];
    log_record_info info;
    log_record_buf b;
    unsigned next = 0;
    // next is the position in order[], and it moves on only when that string is found, so reaching
    // the end proves the sequence. The walk takes records from seq upwards and continues after the
    // number actually read.
    for (u64 s = seq; next < sizeof(order) / sizeof(order[0]); s = info.seq + 1) {
        log_record_buf_init(&b, &info, text, sizeof(text));
        if (!log_ring_read_valid(log_ring_current, s, &b))
            break;
        // The record may be longer than the buffer. The min() keeps the terminator inside it.
        text[min<unsigned>(info.text_len, sizeof(text) - 1)] = 0;
        // Several causes may share one record. Each search starts after the previous match, so two
        // strings in the wrong order would not both be found.
        for (const char *p = text; next < sizeof(order) / sizeof(order[0]);) {
            const char *q = strstr(p, order[next]);
            if (!q)
                break;
            p = q + strlen(order[next]);
            next++;
        }
    }
    KT_EXPECT_EQ(next, sizeof(order) / sizeof(order[0]));
}

KTEST(traps, emulated_instructions_honour_a_pending_single_step)
{
    as_user_task user;
    ktest_user_page page;
    quiet_fault_reports quiet;
    pt_regs r = user_frame(0x7c7f42a6, 0x700, ESR_PPR); // mfpvr r3
    // An emulated instruction never runs on the processor, so no step trap would come for it. The
    // handler has to raise the SIGTRAP itself, at the following instruction, and drop the request,
    // as the checks below show.
    get_current()->thread.debug.dbcr0 = 0x08000000;          // IC
    ppc_program_check_exception(&r);
    KT_EXPECT_EQ(r.nip, UPAGE + 4);
    KT_EXPECT_EQ(forced_fault().sig, SIGTRAP);
    KT_EXPECT_EQ(forced_fault().code, TRAP_TRACE);
    KT_EXPECT_EQ(forced_fault().addr, UPAGE + 4);
    KT_EXPECT_EQ(get_current()->thread.debug.dbcr0, 0ul);

    // A data address compare reports its number and compare address.
    unsigned long dbcr0;
    // The debug handler may change the real DBCR0, so its value is kept and written back once the
    // checks are done.
    __asm__ __volatile__("mfspr %0, %1" : "=r"(dbcr0) : "i"(SPRN_DBCR0));
    get_current()->thread.debug.dbcr0 = 0x400c0000; // IDM, DAC1R, DAC1W
    get_current()->thread.debug.dac1 = 0x10000040;
    r.msr |= MSR_DE;
    // The status names a read match on the first compare register. The signal's address must be
    // the compare value in dac1, since the crafted frame holds no data address.
    ppc_debug_exception(&r, 0x00080000);
    KT_EXPECT_EQ(forced_fault().sig, SIGTRAP);
    KT_EXPECT_EQ(forced_fault().code, TRAP_HWBKPT);
    KT_EXPECT_EQ(forced_fault().errno_value, 5);
    KT_EXPECT_EQ(forced_fault().addr, 0x10000040ul);
    KT_EXPECT_EQ(get_current()->thread.debug.dbcr0, 0ul);
    KT_EXPECT_EQ(get_current()->thread.debug.dbsr, 0x00080000ul);
    KT_EXPECT_EQ(get_current()->thread.last_trap, static_cast<unsigned long>(TRAP_HWBKPT));
    __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_DBCR0), "r"(dbcr0));
    get_current()->thread.debug = {};
}

namespace {

// xorshift: the same instructions and values on every run.
struct rng {
    u32 s = 0x9e3779b9;
    // The state must not be zero, as the shifts and XORs would then give zero for good. From the
    // nonzero seed it can't get there.
    u32 next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // A value from 0 to n - 1. n must not be zero.
    u32 below(u32 n) { return next() % n; }
};

// Aligned to 32 bytes and 32 bytes long, so the instruction and its blr lie in one cache line and
// load_code() can manage with a single flush.
__aligned(32) u32 exec_code[8];

void load_code(u32 word)
{
    exec_code[0] = word;
    exec_code[1] = 0x4e800020; // blr
    // The new word must reach memory before the instruction cache line is dropped, and isync
    // discards what was already fetched. Without these steps the processor could run the previous
    // round's instruction.
    __asm__ __volatile__("dcbst 0, %0; sync; icbi 0, %0; sync; isync" : : "r"(exec_code) : "memory");
}

// One draw in four comes from the table, whose values sit at the edges of carry, overflow and
// shift counts. Purely random words would seldom hit them.
u32 interesting(rng &r)
{
    static const u32 v[] = {0, 1, 2, 0xffffffff, 0xfffffffe, 0x7fffffff, 0x80000000, 0x80000001, 0x10000, 31, 32, 33};
    return (r.next() & 3) ? r.next() : v[r.below(sizeof(v) / sizeof(v[0]))];
}

// One instruction of the register-only families, registers r5-r12 only.
u32 compute_insn(rng &r)
{
    // Operands stay within r5-r12, the registers ktest_exec_insn() loads and stores, so a random
    // instruction can't damage the stack pointer or the caller's registers. It also means rA is
    // not r0, so the forms that read it as a literal zero don't come up.
    unsigned d = 5 + r.below(8), a = 5 + r.below(8), b = 5 + r.below(8), rc = r.below(2);
    u32 imm = r.next() & 0xffff;
    static const unsigned xo_ab[] = {8, 10, 40, 136, 138, 266, 235, 459, 491};
    static const unsigned xo_a[] = {104, 200, 202, 232, 234};
    static const unsigned logical[] = {28, 60, 124, 284, 316, 412, 444, 476, 24, 536, 792};
    static const unsigned unary[] = {26, 922, 954};
    static const unsigned dform_ops[] = {7, 8, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29};
    static const unsigned crops[] = {33, 129, 193, 225, 257, 289, 417, 449};
    switch (r.below(12)) {
    case 0: return xoform(xo_ab[r.below(9)], d, a, b, r.below(2), rc);
    case 1: return xoform(xo_a[r.below(5)], d, a, 0, r.below(2), rc);
    // The high multiplies have no overflow-enable bit, so that argument stays 0.
    case 2: return xoform(r.below(2) ? 11 : 75, d, a, b, 0, rc); // mulhwu, mulhw
    case 3: return xform(logical[r.below(11)], d, a, b, rc);
    case 4: return xform(unary[r.below(3)], d, a, 0, rc);
    case 5: return xform(824, d, a, r.below(32), rc); // srawi
    case 6: return dform(dform_ops[r.below(12)], d, a, static_cast<int>(imm));
    // Primary opcodes 10 and 11 are absent because they are compares, whose rD slot holds a CR
    // field. The next case makes them.
    case 7: { // cmp, cmpl, cmpi, cmpli
        // The field number takes the upper three bits of the rD slot. Field 5, for example,
        // becomes 20.
        unsigned crf = r.below(8);
        switch (r.below(4)) {
        case 0: return xform(0, crf << 2, a, b);
        case 1: return xform(32, crf << 2, a, b);
        case 2: return dform(11, crf << 2, a, static_cast<int>(imm));
        default: return dform(10, crf << 2, a, static_cast<int>(imm));
        }
    }
    case 8: { // rlwimi, rlwinm with a shift; rlwnm with rB
        // Picks 20, 21 or 22, and 22 stands for primary opcode 23. That form takes its shift count
        // from a register, so the slot gets the number b instead of a random count.
        unsigned op = 20 + r.below(3);
        unsigned sh = op == 22 ? b : r.below(32);
        return ((op == 22 ? 23u : op) << 26) | (d << 21) | (a << 16) | (sh << 11) | (r.below(32) << 6) |
               (r.below(32) << 1) | rc;
    }
    // Any of the 32 CR bits may be the selector.
    case 9: return xform(15, d, a, b) | (r.below(32) << 6); // isel
    case 10: // mfcr, mtcrf, mcrf
        switch (r.below(3)) {
        case 0: return xform(19, d, 0, 0);
        // An eight-bit mask says which CR fields are written. It may be empty.
        case 1: return (31u << 26) | (d << 21) | (r.below(256) << 12) | (144 << 1);
        default: return (19u << 26) | (r.below(8) << 23) | (r.below(8) << 18);
        }
    default: return (19u << 26) | (r.below(32) << 21) | (r.below(32) << 16) | (r.below(32) << 11) |
                    (crops[r.below(8)] << 1);
    }
}

} // namespace

KTEST(traps, decoded_results_match_the_processor)
{
    rng r;
    unsigned bad = 0;
    for (int n = 0; n < 4000; n++) {
        u32 word = compute_insn(r);
        u32 state[10];
        pt_regs regs = {};
        for (int i = 0; i < 8; i++)
            regs.gpr[5 + i] = state[i] = interesting(r);
        regs.ccr = state[8] = r.next();
        // Only the bits XER defines here are randomised: the three flags at the top and the
        // seven-bit byte count. Undefined bits could read back differently from the processor and
        // give false mismatches.
        regs.xer = state[9] = (r.next() & 0xe0000000) | (r.next() & 0x7f);
        regs.nip = 0x10000000;
        regs.msr = 0x00029000;
        regs.trap = 0x700;
        insn_op op;
        // A return of 1 means the decoder worked out the whole result in op. insn_update_regs()
        // then applies it to regs and steps nip. The word is passed in directly, so the nip above
        // is never fetched from.
        int ret = analyse_instr(&op, &regs, word);
        load_code(word);
        ktest_exec_insn(state, exec_code);
        if (ret != 1) {
            bad++;
            printk("ktest: %08x not completed by the decoder\n", word);
            continue;
        }
        insn_update_regs(&regs, &op);
        bool same = regs.ccr == state[8] && regs.xer == state[9] && regs.nip == 0x10000004;
        for (int i = 0; i < 8; i++)
            same = same && regs.gpr[5 + i] == state[i];
        // Each mismatch is counted, but at most ten are printed. The && keeps bad from rising when
        // the results agree.
        if (!same && bad++ < 10)
            printk("ktest: %08x: cr %08lx/%08x xer %08lx/%08x\n", word, regs.ccr, state[8], regs.xer, state[9]);
    }
    KT_EXPECT_EQ(bad, 0u);
}

namespace {

// A double fills the 64 bits. Otherwise the halves are two independent singles, as the vector
// forms need. About a third of the draws come from the tables of zeros, denormals, limits,
// infinities, NaNs and integer-range edges.
u64 spe_operand(rng &r, bool dbl)
{
    static const u32 s[] = {0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff,
                            0x7f800000, 0xff800000, 0x7fc00000, 0x3f800000, 0x4f000000, 0xcf000000, 0x3f000000};
    static const u64 d[] = {0, 0x8000000000000000, 1, 0x800fffffffffffff, 0x0010000000000000, 0x7fefffffffffffff,
                            0xffefffffffffffff, 0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000,
                            0x3ff0000000000000, 0x41e0000000000000, 0xc1e0000000000000};
    u64 v;
    if (dbl) {
        v = r.below(3) ? (static_cast<u64>(r.next()) << 32 | r.next()) : d[r.below(sizeof(d) / sizeof(d[0]))];
        // Near one another now and then, so that sums cancel.
        if (!r.below(4))
            v = (v & 0x800fffffffffffffull) | 0x3ff0000000000000ull;
        return v;
    }
    u32 hi = r.below(3) ? r.next() : s[r.below(sizeof(s) / sizeof(s[0]))];
    u32 lo = r.below(3) ? r.next() : s[r.below(sizeof(s) / sizeof(s[0]))];
    if (!r.below(4))
        lo = (lo & 0x807fffff) | 0x3f800000;
    return static_cast<u64>(hi) << 32 | lo;
}

// A NaN has all exponent bits set and a nonzero fraction. With a zero fraction the value is an
// infinity, which must still match exactly.
bool nan32(u32 v) { return (v & 0x7f800000) == 0x7f800000 && (v & 0x7fffff); }
bool nan64(u64 v) { return (v & 0x7ff0000000000000ull) == 0x7ff0000000000000ull && (v & 0xfffffffffffffull); }

} // namespace

KTEST(traps, spe_completion_matches_the_processor_in_nearest_mode)
{
    ktest_user_page page;
    // no_nan marks the forms that skip rounds with a NaN operand: the compares and the conversions
    // to integer.
    struct op_case {
        unsigned xo;
        bool dbl, vector, compare, no_nan;
    };
    static const op_case ops[] = {
        {0x2c0, false, false, false, false}, {0x2c1, false, false, false, false}, {0x2c8, false, false, false, false},
        {0x2c9, false, false, false, false}, {0x2c4, false, false, false, false}, {0x2c5, false, false, false, false},
        {0x2c6, false, false, false, false}, {0x2cc, false, false, true, true},   {0x2cd, false, false, true, true},
        {0x2ce, false, false, true, true},   {0x2d4, false, false, false, true},  {0x2d5, false, false, false, true},
        {0x2d8, false, false, false, true},  {0x2da, false, false, false, true},  {0x2cf, true, false, false, false},
        {0x2e0, true, false, false, false},  {0x2e1, true, false, false, false},  {0x2e8, true, false, false, false},
        {0x2e9, true, false, false, false},  {0x2e6, true, false, false, false},  {0x2ec, true, false, true, true},
        {0x2ed, true, false, true, true},    {0x2ee, true, false, true, true},    {0x2f4, true, false, false, true},
        {0x2f5, true, false, false, true},   {0x2f8, true, false, false, true},   {0x2fa, true, false, false, true},
        {0x2ef, false, false, false, false}, {0x280, false, true, false, false},  {0x281, false, true, false, false},
        {0x288, false, true, false, false},  {0x289, false, true, false, false},  {0x284, false, true, false, false},
    };
    // Not compared, for the emulator gets them wrong: the fraction
    // conversions (scaled by 2^32), the vector integer conversions (the
    // upper element takes the sign of the lower) and the vector compares
    // (the scalar results 4 and 0 shifted into the field as if 1 and 0).
    rng r;
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    u32 spefscr = spe_fp_read_spefscr();
    task_struct *t = get_current();
    unsigned long saved_hi[3] = {t->thread.spe_high_halves[5], t->thread.spe_high_halves[6],
                                 t->thread.spe_high_halves[7]};
    unsigned bad = 0, compared = 0;
    for (const op_case &c : ops) {
        // The emulator refuses a source field the form does not use, and a
        // compare's rD names a CR field.
        bool one_source = (c.xo & 0x1c) == 0x04;
        // In a compare the rD slot is the field number times four, so 4 means CR field 1. Its bits
        // are the ones from 24 up that the comparison reads below.
        u32 word = speform(c.xo, c.compare ? 4 : 7, 5, one_source ? 0 : 6);
        load_code(word);
        put_insn(UPAGE, word);
        // efscfd reads a double; efdcfs a single.
        bool dbl_in = c.dbl || c.xo == 0x2cf;
        bool dbl_in_b = c.xo == 0x2ef ? false : dbl_in;
        for (int n = 0; n < 300; n++) {
            // d is what rD holds beforehand. A scalar single form leaves the upper half alone, and
            // a random d shows whether the completion does so too.
            u64 a = spe_operand(r, dbl_in), b = spe_operand(r, dbl_in_b), d = spe_operand(r, false);
            // nan32(a) tests the lower element, because its parameter cuts the value to 32 bits.
            // The shifted calls test the upper one.
            if (c.no_nan && (dbl_in ? (nan64(a) || nan64(b))
                                    : (nan32(a) || nan32(b) || nan32(a >> 32) || nan32(b >> 32))))
                continue;
            u32 state[8] = {static_cast<u32>(a >> 32), static_cast<u32>(a), static_cast<u32>(b >> 32),
                            static_cast<u32>(b), static_cast<u32>(d >> 32), static_cast<u32>(d), 0, 0};
            // The unit is enabled just for the direct run, and the saved MSR comes back right
            // after it.
            __asm__ __volatile__("mtmsr %0; isync" : : "r"(msr | MSR_SPE));
            ktest_exec_spe(state, exec_code, 0);
            __asm__ __volatile__("mtmsr %0; isync" : : "r"(msr));
            u64 real = static_cast<u64>(state[4]) << 32 | state[5];

            pt_regs regs = {};
            regs.msr = MSR_USER;
            regs.nip = UPAGE;
            regs.trap = 0x2030;
            // The completion takes upper halves from the thread structure and lower halves from
            // the frame, so the same three operands are split between them.
            t->thread.spe_high_halves[5] = static_cast<u32>(a >> 32);
            regs.gpr[5] = static_cast<u32>(a);
            t->thread.spe_high_halves[6] = static_cast<u32>(b >> 32);
            regs.gpr[6] = static_cast<u32>(b);
            t->thread.spe_high_halves[7] = static_cast<u32>(d >> 32);
            regs.gpr[7] = static_cast<u32>(d);
            spe_fp_write_spefscr(0);
            int ret = spe_fp_complete(&regs);
            u64 emu = static_cast<u64>(t->thread.spe_high_halves[7]) << 32 | static_cast<u32>(regs.gpr[7]);
            compared++;
            bool same;
            if (c.compare) {
                // Just field 1 is compared. The other fields of the two CR values come from
                // different places and need not agree.
                same = ((regs.ccr >> 24) & 0xf) == ((state[6] >> 24) & 0xf);
            } else if (c.dbl && c.xo != 0x2cf && c.xo < 0x2f4) {
                same = emu == real || (nan64(emu) && nan64(real));
            } else if (c.vector) {
                same = ((emu >> 32) == (real >> 32) || (nan32(emu >> 32) && nan32(real >> 32))) &&
                       (static_cast<u32>(emu) == static_cast<u32>(real) ||
                        (nan32(static_cast<u32>(emu)) && nan32(static_cast<u32>(real))));
            } else {
                // The upper half must match bit for bit, since a scalar form doesn't write it.
                same = (emu >> 32) == (real >> 32) &&
                       (static_cast<u32>(emu) == static_cast<u32>(real) ||
                        (nan32(static_cast<u32>(emu)) && nan32(static_cast<u32>(real))));
            }
            if (ret != 0 || !same) {
                if (bad++ < 10)
                    printk("ktest: %08x a %016llx b %016llx: %d %016llx vs %016llx cr %08lx/%08x\n", word, a, b,
                           ret, emu, real, regs.ccr, state[6]);
            }
        }
    }
    spe_fp_write_spefscr(spefscr);
    for (int i = 0; i < 3; i++)
        t->thread.spe_high_halves[5 + i] = saved_hi[i];
    // 33 opcodes by 300 rounds make 9900 at most, less the skipped NaN rounds. The floor stops the
    // case from passing after comparing next to nothing.
    KT_EXPECT(compared > 8000);
    KT_EXPECT_EQ(bad, 0u);
}

// Boot word "ktest_trap=NAME" makes this case provoke one fatal or
// reported fault for the emulator tests; without it the case does nothing.
namespace {

// Matches a whole word of the command line: after the name there must be a space or the end.
// Asking for "null_read" is thus not satisfied by "null_read_no_panic". Without a command line the
// answer is false.
bool trap_word(const char *name)
{
    char word[48];
    snprintf(word, sizeof(word), "ktest_trap=%s", name);
    size_t n = strlen(word);
    for (const char *p = saved_cmdline; p && *p;) {
        while (*p == ' ')
            p++;
        if (!strncmp(p, word, n) && (p[n] == 0 || p[n] == ' '))
            return true;
        while (*p && *p != ' ')
            p++;
    }
    return false;
}

// __LINE__ + 1 is the line of the function below, where the warning is raised. The two lines have
// to stay together, or the printed number no longer agrees with the report.
constexpr int trap_warn_line = __LINE__ + 1;
noinline void trap_warn() { WARN_ON(1); }
constexpr int trap_once_line = __LINE__ + 1;
noinline void trap_warn_once() { WARN_ON_ONCE(1); }
noinline void trap_bug() { BUG_ON(1); }

noinline void overflow_the_stack()
{
    // Two pages, with the limit at the boundary between them. The trap frame that lands below the
    // limit then falls in the lower page, which belongs to this allocation.
    unsigned long base = __get_free_pages(GFP_KERNEL, 1) + 4096;
    get_current()->thread.kernel_sp_limit = base;
    // A trap with r1 at the limit: the frame lands below it.
    __asm__ __volatile__("mr 1, %0\n twi 31,0,0" : : "r"(base) : "memory");
}

// Writes n bytes into an eight-byte local array.
noinline void overrun_a_local_array(int n)
{
    char buf[8];
    // The volatile access keeps the compiler from dropping stores to an array that is not read
    // afterwards.
    for (int i = 0; i < n; i++)
        reinterpret_cast<volatile char *>(buf)[i] = 'x';
    __asm__ __volatile__("" : : "r"(buf) : "memory");
}

} // namespace

KTEST(traps, provokes_what_the_command_line_asks)
{
    if (trap_word("warn")) {
        trap_warn();
        printk("ktest: after the warning at line %d\n", trap_warn_line);
        // Of these three calls only the first reports. Clearing the once-only marks arms the site
        // again, so the fourth call makes a second report.
        for (int i = 0; i < 3; i++)
            trap_warn_once();
        bug_table_clear_once();
        trap_warn_once();
        printk("ktest: after the once-only warnings at line %d\n", trap_once_line);
    }
    if (trap_word("bug"))
        trap_bug();
    // Must come before the read below, which both words share.
    if (trap_word("null_read_no_panic"))
        panic_on_oops = 0;
    if (trap_word("null_read") || trap_word("null_read_no_panic"))
        printk("ktest: read %u\n", *static_cast<volatile u32 *>(nullptr));
    if (trap_word("null_write"))
        *static_cast<volatile u32 *>(nullptr) = 1;
    if (trap_word("vmalloc_guard")) {
        auto *p = static_cast<volatile u32 *>(vmalloc(4096));
        // Element 1024 is at byte 4096, the first one past the single page allocated.
        printk("ktest: read %u\n", p[1024]);
    }
    if (trap_word("null_call")) {
        // The pointer itself is volatile, so the compiler can't work out its value and has to make
        // a real indirect call.
        void (*volatile fn)() = nullptr;
        fn();
    }
    if (trap_word("lwarx")) {
        static u32 words[4];
        u32 v;
        // The address is two bytes past a word boundary, and lwarx needs a multiple of four.
        __asm__ __volatile__("lwarx %0, 0, %1" : "=r"(v) : "r"(reinterpret_cast<u8 *>(words) + 2) : "memory");
        printk("ktest: read %u\n", v);
    }
    if (trap_word("stack_overflow"))
        overflow_the_stack();
    if (trap_word("canary")) {
        // volatile hides the length from the compiler. 40 bytes into an array of 8 write 32 beyond
        // its end.
        static volatile int length = 40;
        overrun_a_local_array(length);
    }
    if (trap_word("critical")) {
        unsigned long sp;
        __asm__ __volatile__("mr %0, 1" : "=r"(sp));
        // Going round twice shows that the handler returns and can be entered again. Each frame
        // has PR clear, the live stack pointer and a nip inside a real function.
        for (int i = 0; i < 2; i++) {
            pt_regs r = {};
            r.gpr[1] = sp;
            r.nip = reinterpret_cast<unsigned long>(&trap_bug);
            r.msr = 0x00021002;
            r.trap = 0x102;
            ppc_bad_trap_exception(&r);
        }
        printk("ktest: the run goes on after the critical inputs\n");
    }
    if (trap_word("watchdog")) {
        // The emulator never raises the watchdog's status bit, so the
        // handler runs on a frame of its own; it must leave TCR[WIE] off.
        unsigned long tcr;
        __asm__ __volatile__("mfspr %0, %1" : "=r"(tcr) : "i"(SPRN_TCR));
        // Sets the enable bit first, so that the 0 expected in the final line can only come from
        // the handler clearing it.
        __asm__ __volatile__("mtspr %0, %1" : : "i"(SPRN_TCR), "r"(tcr | 0x08000000));
        pt_regs r = {};
        __asm__ __volatile__("mr %0, 1" : "=r"(r.gpr[1]));
        r.nip = reinterpret_cast<unsigned long>(&overflow_the_stack);
        r.msr = 0x00029000;
        r.trap = 0x3202;
        ppc_watchdog_exception(&r);
        __asm__ __volatile__("mfspr %0, %1" : "=r"(tcr) : "i"(SPRN_TCR));
        printk("ktest: the run goes on after the watchdog, TCR[WIE] %lu\n", (tcr >> 27) & 1);
}
}

namespace {

// -1 means the thread hasn't reported yet, so it can't be mistaken for the 0 that the case
// expects.
constinit int other_task_disabled = -1;
constinit int other_task_done;

int report_pagefault_state(void *)
{
    other_task_disabled = pagefault_disabled();
    // The result is stored before the flag is raised, because the waiting task reads it as soon as
    // it sees the flag.
    ktest::mark_done(&other_task_done);
    do_exit(0);
}

} // namespace

// The count is the task's: a task that runs while another sleeps with
// faults disabled takes its own faults as usual.
KTEST(traps, page_faults_stay_disabled_for_the_task_that_disabled_them)
{
    other_task_disabled = -1;
    other_task_done = 0;
    // Disabled before the thread is created and held while this task idles, so the other one runs
    // while the count is nonzero.
    pagefault_disable();
    KT_EXPECT(pagefault_disabled());
    KT_EXPECT(ktest::thread_start(report_pagefault_state, nullptr, "pfstate") != nullptr);
    ktest::idle_until(&other_task_done, 1);
    KT_EXPECT_EQ(other_task_disabled, 0);
    // The count must also have survived the switches to the other task and back.
    KT_EXPECT(pagefault_disabled());
    pagefault_enable();
    KT_EXPECT(!pagefault_disabled());
}
