// Assertion sites in the image: each WARN_ON/BUG_ON is a trap instruction
// with a record in the bug table that the lookup finds by its address; a
// firing one goes through the program check to its report.
#include <morvu/ktest.h>
#include <morvu/bug.h>
#include <morvu/string.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/sprintf.h>
#include <morvu/log_ring.h>
#include <morvu/notifier.h>
#include <morvu/sched.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>

namespace {

constexpr int warn_line = __LINE__ + 3;
noinline bool warn_site(int x)
{
    return WARN_ON(x == 12345);
}

constexpr int bug_line = __LINE__ + 3;
noinline void bug_site(int x)
{
    BUG_ON(x == 54321);
}

const bug_record *find_record(int line)
{
    for (const bug_record *b = __start___bug_table; b < __stop___bug_table; b++)
        if (b->line == line && b->file && !strcmp(reinterpret_cast<const char *>(b->file), __FILE__))
            return b;
    return nullptr;
}

u32 insn_at(uintptr_t addr) { return *reinterpret_cast<const volatile u32 *>(addr); }

} // namespace

KTEST(lib_bug, warn_on_record_points_at_its_trap)
{
    KT_EXPECT(!warn_site(1)); // does not trap
    const bug_record *rec = find_record(warn_line);
    KT_EXPECT(rec != nullptr);
    if (!rec)
        return;
    KT_EXPECT_EQ(bug_table_lookup(rec->bug_addr), rec);
    KT_EXPECT_EQ(rec->flags, 0x0901u);
    KT_EXPECT(ppc_bug_addr_valid(rec->bug_addr));
    // twnei rX,0: primary opcode 3, condition 24 (less or greater).
    u32 insn = insn_at(rec->bug_addr);
    KT_EXPECT_EQ(insn >> 26, 3u);
    KT_EXPECT_EQ((insn >> 21) & 0x1f, 24u);
    KT_EXPECT(rec->bug_addr >= reinterpret_cast<uintptr_t>(&warn_site));
    KT_EXPECT(rec->bug_addr < reinterpret_cast<uintptr_t>(&warn_site) + 256);
}

KTEST(lib_bug, bug_on_record_is_fatal_kind)
{
    bug_site(1);
    const bug_record *rec = find_record(bug_line);
    KT_EXPECT(rec != nullptr);
    if (!rec)
        return;
    KT_EXPECT_EQ(bug_table_lookup(rec->bug_addr), rec);
    KT_EXPECT_EQ(rec->flags, 0u);
    KT_EXPECT_EQ(insn_at(rec->bug_addr) >> 26, 3u);
}

KTEST(lib_bug, table_has_no_stray_addresses)
{
    // Every record names a kernel address holding a trap instruction
    // (twi, or tw: primary opcode 31 with extended opcode 4).
    unsigned bad = 0;
    for (const bug_record *b = __start___bug_table; b < __stop___bug_table; b++) {
        u32 insn = insn_at(b->bug_addr);
        bool trap = (insn >> 26) == 3 || ((insn >> 26) == 31 && ((insn >> 1) & 0x3ff) == 4);
        if (!ppc_bug_addr_valid(b->bug_addr) || !trap)
            bad++;
    }
    KT_EXPECT_EQ(bad, 0u);
    KT_EXPECT(bug_table_lookup(0xc0000001UL) == nullptr);
}

// The trap path: what a firing assertion prints, taints and counts.

namespace {

constexpr int once_line = __LINE__ + 3;
noinline bool warn_once_site(int x)
{
    return WARN_ON_ONCE(x == 777);
}

u64 log_seq() { return log_ring_next_seq(log_ring_current); }

int site_reports(u64 seq, int line)
{
    char text[96];
    snprintf(text, sizeof(text), "WARNING: CPU: 0 PID: 1 at %s:%d ", __FILE__, line);
    return ktest_log_count(seq, text);
}

} // namespace

KTEST_REPORTS(lib_bug, warn_on_prints_registers_and_call_trace_and_taints)
{
    const bug_record *rec = find_record(warn_line);
    KT_EXPECT(rec != nullptr);
    if (!rec)
        return;
    unsigned int warnings = warn_count;
    u64 seq = log_seq();
    KT_EXPECT_WARNING_FROM(__FILE__);
    KT_EXPECT(warn_site(12345));

    KT_EXPECT_EQ(site_reports(seq, warn_line), 1);
    KT_EXPECT_EQ(warn_count, warnings + 1);
    KT_EXPECT_EQ(test_taint(TAINT_WARN), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "------------[ cut here ]------------"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Modules linked in:"), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "CPU: 0 PID: 1 Comm: swapper "), 1);
    char text[64];
    snprintf(text, sizeof(text), "NIP:  %08lx ", (unsigned long)rec->bug_addr);
    KT_EXPECT_EQ(ktest_log_count(seq, text), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "TRAP: 0700   "), 1);
    // The program check saves every register: all four rows.
    KT_EXPECT_EQ(ktest_log_count(seq, "GPR24: "), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "Call Trace:"), 1);
    KT_EXPECT(ktest_log_count(seq, "] [c") >= 2);
    snprintf(text, sizeof(text), "<%08x>", insn_at(rec->bug_addr));
    KT_EXPECT_EQ(ktest_log_count(seq, text), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "---[ end trace "), 1);
}

KTEST_REPORTS(lib_bug, warn_on_once_reports_once_until_the_marks_are_cleared)
{
    u64 seq = log_seq();
    KT_EXPECT_WARNING_FROM(__FILE__);
    KT_EXPECT(warn_once_site(777));
    KT_EXPECT(warn_once_site(777));
    KT_EXPECT(!warn_once_site(1));
    KT_EXPECT_EQ(site_reports(seq, once_line), 1);
    bug_table_clear_once();
    KT_EXPECT_WARNING_FROM(__FILE__);
    KT_EXPECT(warn_once_site(777));
    KT_EXPECT(warn_once_site(777));
    KT_EXPECT_EQ(site_reports(seq, once_line), 2);
}

namespace {
// Builds a frame by hand: the dump reads only the frame and the live stack.
struct regs_case {
    unsigned long msr, trap;
    const char *msr_text;
    bool dear, all_rows, insn_dump;
};

int trap_stack_dumps;
unsigned long trap_stack_nip;

// Claims the one trap the test takes on purpose and dumps the stack from
// inside the handler, so the walk crosses the exception frame.
int dump_from_trap(notifier_entry *, unsigned long event, void *data)
{
    auto *args = static_cast<die_event_args *>(data);
    if (event != DIE_BPT || args->regs->nip != trap_stack_nip)
        return NOTIFY_DONE;
    dump_stack();
    trap_stack_dumps++;
    args->regs->nip += 4;
    return NOTIFY_STOP;
}

// The trap's address is stored before it is taken, for the hook to match.
noinline void plain_trap()
{
    unsigned long tmp;
    __asm__ __volatile__("bl 1f\n1: mflr %0\n addi %0, %0, 12\n stw %0, 0(%1)\n twi 31,0,0"
                         : "=&r"(tmp) : "b"(&trap_stack_nip) : "lr", "memory");
}
} // namespace

KTEST(lib_bug, register_dump_names_msr_bits_and_stops_a_partial_set_at_gpr12)
{
    static const regs_case cases[] = {
        {0x00029000, 0x0701, "MSR:  00029000 <CE,EE,ME>  CR: ", false, false, true},
        {0x02004010, 0x0300, "MSR:  02004010 <VEC,PR,DR>  CR: ", true, true, false},
        {0x00021002, 0x0600, "MSR:  00021002 <CE,ME>  CR: ", true, true, true},
    };
    unsigned long sp;
    __asm__ __volatile__("mr %0, 1" : "=r"(sp));
    for (const auto &c : cases) {
        pt_regs regs = {};
        for (int i = 0; i < 32; i++)
            regs.gpr[i] = 0x11110000ul + (unsigned long)i;
        regs.gpr[1] = sp;
        regs.nip = (unsigned long)&warn_site;
        regs.msr = c.msr;
        regs.trap = c.trap;
        regs.dar = 0xdea4dea4;
        regs.dsisr = 0x00800000;
        u64 seq = log_seq();
        ppc_show_regs(&regs);
        KT_EXPECT_EQ(ktest_log_count(seq, c.msr_text), 1);
        KT_EXPECT_EQ(ktest_log_count(seq, "DEAR: dea4dea4 ESR: 00800000 "), c.dear ? 1 : 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "1111000c "), 1);
        KT_EXPECT_EQ(ktest_log_count(seq, "1111000d "), c.all_rows ? 1 : 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "GPR24: "), c.all_rows ? 1 : 0);
        KT_EXPECT_EQ(ktest_log_count(seq, "Call Trace:"), 1);
        KT_EXPECT_EQ(ktest_log_count(seq, "Instruction dump:"), c.insn_dump ? 1 : 0);
    }
}

KTEST(lib_bug, stack_walk_crosses_exception_frames_and_skips_stackless_tasks)
{
    notifier_entry hook = {dump_from_trap, nullptr, 0};
    register_die_notifier(&hook);
    trap_stack_dumps = 0;
    u64 seq = log_seq();
    plain_trap();
    KT_EXPECT(!unregister_die_notifier(&hook));
    KT_EXPECT_EQ(trap_stack_dumps, 1);
    char text[48];
    snprintf(text, sizeof(text), "--- interrupt: 700 at 0x%lx", trap_stack_nip);
    KT_EXPECT_EQ(ktest_log_count(seq, text), 1);
    KT_EXPECT_EQ(ktest_log_count(seq, "    LR = 0x"), 1);
    // The walk's first frame and the first after the exception.
    KT_EXPECT_EQ(ktest_log_count(seq, " (unreliable)"), 2);

    task_struct gone = {};
    seq = log_seq();
    ppc_show_stack(&gone, 0, KERN_DEFAULT);
    KT_EXPECT_EQ(log_seq(), seq);
}

KTEST(lib_bug, validate_sp_accepts_only_whole_frames_on_known_stacks)
{
    unsigned long base = (unsigned long)init_task.stack;
    unsigned long irq = (unsigned long)hardirq_stack;
    static const struct {
        unsigned long sp, nbytes;
        int ok;
    } cases[] = {
        {base, 16, 1},
        {base + THREAD_SIZE - 16, 16, 1},
        {base + THREAD_SIZE - 15, 16, 0},
        {base + THREAD_SIZE - 200, 200, 1},
        {base + THREAD_SIZE - 199, 200, 0},
        {base - 16, 16, 0},
        {irq + 100, 16, 1},
        {0xd0000000, 16, 0},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(validate_sp(c.sp, &init_task, c.nbytes), c.ok);
    KT_EXPECT(irq != 0);
}

// Boot words make this case provoke what the emulator tests check: the
// fatal assertion, and a warning, an announcement or a failed case the
// harness must refuse.
KTEST(lib_bug, provokes_what_the_command_line_asks)
{
    KT_EXPECT(!ktest_boot_word("ktest_stray_failure"));
    if (ktest_boot_word("ktest_stray_warning"))
        warn_site(12345);
    if (ktest_boot_word("ktest_missing_report"))
        KT_EXPECT_WARNING_FROM("tests/kernel/nowhere.cpp");
    if (ktest_boot_word("ktest_bug")) {
        ktest_expect_report("kernel BUG at " __FILE__ ":");
        bug_site(54321);
    }
}
