// The exception path and the TLB refill, the CPU description and the
// start-up patches, checked on the running kernel.
#include <morvu/ktest.h>
#include <morvu/sched.h>
#include <morvu/sched_clock.h>
#include <morvu/string.h>
#include <morvu/irqflags.h>
#include <morvu/hardirq.h>
#include <morvu/notifier.h>
#include <morvu/log_ring.h>
#include <morvu/printk.h>
#include <morvu/mm.h>
#include <morvu/maccess.h>
#include <morvu/errno.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/cputable.h>
#include "ktest_mmu.h"

extern "C" void ktest_trap_probe(unsigned long *regs, unsigned long *frame);
extern "C" char ktest_trap_site[];

#define mfspr(n) ({ unsigned long __v; __asm__ __volatile__("mfspr %0, %1" : "=r"(__v) : "i"(n)); __v; })
#define mtspr(n, v) __asm__ __volatile__("mtspr %0, %1" : : "i"(n), "r"(v))

static unsigned long pattern(int n) { return ((0x5a00ul + n) << 16) | (0xa500ul + n); }

namespace {
// The probe's trap is no assertion: a breakpoint hook claims it and steps
// over it, as a debugger would.
int probe_trap_claim(notifier_entry *, unsigned long event, void *data)
{
    auto *args = static_cast<die_event_args *>(data);
    if (event != DIE_BPT || args->regs->nip != (unsigned long)ktest_trap_site)
        return NOTIFY_DONE;
    args->regs->nip += 4;
    return NOTIFY_STOP;
}

class [[nodiscard]] probe_trap_hook {
public:
    probe_trap_hook() { register_die_notifier(&entry_); }
    ~probe_trap_hook() { (void)unregister_die_notifier(&entry_); }
    probe_trap_hook(const probe_trap_hook &) = delete;
    probe_trap_hook &operator=(const probe_trap_hook &) = delete;

private:
    notifier_entry entry_ = {probe_trap_claim, nullptr, 0};
};

// A kernel single step is a debugger's: the probes' hook claims each one
// and counts them.
int single_steps_claimed;
int single_step_claim(notifier_entry *, unsigned long event, void *data)
{
    auto *args = static_cast<die_event_args *>(data);
    if (event != DIE_SSTEP || user_mode(args->regs))
        return NOTIFY_DONE;
    single_steps_claimed++;
    return NOTIFY_STOP;
}

class [[nodiscard]] single_step_hook {
public:
    single_step_hook() { register_die_notifier(&entry_); }
    ~single_step_hook() { (void)unregister_die_notifier(&entry_); }
    single_step_hook(const single_step_hook &) = delete;
    single_step_hook &operator=(const single_step_hook &) = delete;

private:
    notifier_entry entry_ = {single_step_claim, nullptr, 0};
};
} // namespace

KTEST(boot_head, trap_builds_frame_and_returns_with_registers_intact)
{
    // The saved machine state is compared with the kernel's, interrupts off.
    irq_save_guard irqs;
    probe_trap_hook hook;
    unsigned long regs[36], frame[50];
    ktest_trap_probe(regs, frame);

    // Registers after the return.
    KT_EXPECT_EQ(regs[0], pattern(0));
    for (int n = 3; n < 32; n++)
        KT_EXPECT_EQ(regs[n - 2], pattern(n));
    KT_EXPECT_EQ(regs[30], 0x44556677ul);
    KT_EXPECT_EQ(regs[31], 0x11223344ul);
    KT_EXPECT_EQ(regs[32] & 0xe000007f, 0x2000001ful);
    KT_EXPECT_EQ(regs[33], pattern(31));
    KT_EXPECT_EQ(regs[34], (unsigned long)get_current());
    unsigned long sp = regs[35];

    // The frame: 16-byte header then pt_regs, directly below the stack
    // pointer; the marker is cleared on the way out.
    KT_EXPECT_EQ(frame[0], sp);
    KT_EXPECT_EQ(frame[2], 0ul);
    auto *pt = reinterpret_cast<pt_regs *>(&frame[4]);
    KT_EXPECT_EQ(pt->gpr[0], pattern(0));
    KT_EXPECT_EQ(pt->gpr[1], sp);
    KT_EXPECT_EQ(pt->gpr[2], (unsigned long)get_current());
    for (int n = 3; n < 32; n++)
        KT_EXPECT_EQ(pt->gpr[n], pattern(n));
    KT_EXPECT_EQ(pt->nip, (unsigned long)ktest_trap_site + 4);
    KT_EXPECT_EQ(pt->msr & ~MSR_RI, (unsigned long)(MSR_KERNEL & ~MSR_RI));
    KT_EXPECT_EQ(pt->trap, 0x700ul);
    KT_EXPECT(pt->dsisr & ESR_PTR);
    KT_EXPECT_EQ(pt->link, 0x44556677ul);
    KT_EXPECT_EQ(pt->ctr, 0x11223344ul);
    KT_EXPECT_EQ(pt->ccr, pattern(31));
    KT_EXPECT_EQ(pt->xer & 0xe000007f, 0x2000001ful);
}

static __aligned(4096) u32 test_table[1024];
static __aligned(4096) u32 test_page[1024];


// Look up a translation in the TLB: MAS1 (0 when absent) and MAS3.
static void tlb_probe(unsigned long ea, unsigned long *mas1, unsigned long *mas3)
{
    mtspr(SPRN_MAS6, 0ul);
    __asm__ __volatile__("isync; tlbsx 0, %0; isync" : : "r"(ea) : "memory");
    *mas1 = mfspr(SPRN_MAS1);
    *mas3 = mfspr(SPRN_MAS3);
}


KTEST(boot_head, tlb_miss_is_refilled_from_kernel_page_table)
{
    // A slot of kernel space outside the linear map: above 512 MB of it
    // once the memory is large (0xf1000000 and up at 768 MB).
    ktest_kernel_slot slot;
    const unsigned long va = slot.base();
    KT_EXPECT(va >= (unsigned long)high_memory);
    if (!va)
        return;
    // Nothing maps it yet: the refill finds no entry and the access faults.
    u32 probe;
    KT_EXPECT_EQ(copy_from_kernel_nofault(&probe, reinterpret_cast<void *>(va), 4), -EFAULT);
    for (int i = 0; i < 1024; i++)
        test_page[i] = 0x1000 + i;
    memset(test_table, 0, sizeof(test_table));
    __asm__ __volatile__("sync" ::: "memory");
    // Present, accessed, writable and dirty; a second page without the
    // accessed bit must not be loaded.
    test_table[0] = ktest_phys_of(test_page) | 0x2d;
    test_table[1] = ktest_phys_of(test_page) | 0x0d;
    slot.map(test_table);

    volatile u32 *alias = reinterpret_cast<volatile u32 *>(va);
    KT_EXPECT_EQ(alias[5], 0x1005u);
    alias[7] = 0xfeedf00d;
    __asm__ __volatile__("sync" ::: "memory");
    KT_EXPECT_EQ(test_page[7], 0xfeedf00du);

    unsigned long mas1, mas3;
    tlb_probe(va, &mas1, &mas3);
    KT_EXPECT(mas1 & MAS1_VALID);
    KT_EXPECT_EQ(mas1 & 0x3fff0000, 0ul);           // global
    KT_EXPECT_EQ(mas3 & 0xfffff000, (unsigned long)ktest_phys_of(test_page));
    KT_EXPECT_EQ(mas3 & 0x3f, 0x05ul);              // supervisor read, write
    tlb_probe(va + 0x1000, &mas1, &mas3);
    KT_EXPECT(!(mas1 & MAS1_VALID));

    // Writable but clean: the refill loads a read-only translation.
    ktest_tlb_drop(va);
    test_table[0] = ktest_phys_of(test_page) | 0x25;
    __asm__ __volatile__("sync" ::: "memory");
    KT_EXPECT_EQ(alias[7], 0xfeedf00du);
    tlb_probe(va, &mas1, &mas3);
    KT_EXPECT(mas1 & MAS1_VALID);
    KT_EXPECT_EQ(mas3 & 0x3f, 0x01ul);

    // Executable user page: user bits mirror the supervisor ones.
    ktest_tlb_drop(va);
    test_table[0] = ktest_phys_of(test_page) | 0x3f;
    __asm__ __volatile__("sync" ::: "memory");
    KT_EXPECT_EQ(alias[5], 0x1005u);
    tlb_probe(va, &mas1, &mas3);
    KT_EXPECT_EQ(mas3 & 0x3f, 0x3ful);
}

KTEST(boot_head, cpu_identified_as_e500v2)
{
    KT_EXPECT_EQ((unsigned long)mfspr(SPRN_PVR), 0x80210030ul);
    KT_EXPECT(cur_cpu_spec != nullptr);
    KT_EXPECT_STREQ(cur_cpu_spec->cpu_name, "e500v2");
    KT_EXPECT_EQ(cur_cpu_spec->cpu_features, 0x10010128ul);
    KT_EXPECT_EQ(cur_cpu_spec->cpu_user_features, 0x84e08000u);
    KT_EXPECT_EQ(cur_cpu_spec->cpu_user_features_2, 0x08000000u);
    KT_EXPECT_EQ(cur_cpu_spec->mmu_features, 0x20010u);
    KT_EXPECT_EQ(cur_cpu_spec->icache_bsize, 32u);
    KT_EXPECT_EQ(cur_cpu_spec->dcache_bsize, 32u);
    KT_EXPECT_EQ(cur_cpu_spec->pmc_count, 4u);
    KT_EXPECT(cur_cpu_spec->core_down_flush == flush_dcache_L1);
    KT_EXPECT_STREQ(cur_cpu_spec->platform, "ppc8548");
    KT_EXPECT_STREQ(first_platform_text, "ppc8548");
}

KTEST(boot_head, core_setup_enabled_caches_vectors_and_is_idempotent)
{
    unsigned long l1csr0 = mfspr(SPRN_L1CSR0), l1csr1 = mfspr(SPRN_L1CSR1);
    KT_EXPECT(l1csr0 & 1);
    KT_EXPECT(l1csr1 & 1);
    KT_EXPECT(mfspr(SPRN_HID1) & HID1_RFXE);
    KT_EXPECT_EQ((unsigned long)mfspr(SPRN_IVOR32), 0x1160ul);
    KT_EXPECT_EQ((unsigned long)mfspr(SPRN_IVOR35), 0x1400ul);
    e500_core_setup(0, cur_cpu_spec);
    KT_EXPECT_EQ((unsigned long)mfspr(SPRN_L1CSR0), l1csr0);
    KT_EXPECT_EQ((unsigned long)mfspr(SPRN_L1CSR1), l1csr1);
    flush_dcache_L1();
    KT_EXPECT(mfspr(SPRN_L1CSR0) & 1);
}

KTEST(boot_head, start_up_patched_string_routines)
{
    auto *copy = (const u32 *)((const char *)&ppc_memcpy_nocache_site + ppc_memcpy_nocache_site);
    KT_EXPECT(copy == reinterpret_cast<const u32 *>(&memcpy));
    KT_EXPECT_EQ(*copy, 0x60000000u);
    auto *fill = (const u32 *)((const char *)&ppc_memset_nocache_site + ppc_memset_nocache_site);
    KT_EXPECT_EQ(*fill & 0xffff0000, 0x40820000u);  // bne
    KT_EXPECT_EQ(ppc_debugger_pgtable[0], (unsigned long)kernel_pg_dir);
    KT_EXPECT_EQ(*reinterpret_cast<unsigned long *>(KERNELBASE),
                 (unsigned long)ppc_debugger_pgtable);
}

KTEST(boot_head, small_processor_routines)
{
    KT_EXPECT_EQ(mul_high_u64(0xffffffffffffffffULL, 0xffffffffffffffffULL),
                 0xfffffffffffffffeULL);
    KT_EXPECT_EQ(mul_high_u64(0x100000000ULL, 0x100000000ULL), 1ULL);
    KT_EXPECT_EQ(mul_high_u64(0x123456789abcdef0ULL, 0x0fedcba987654321ULL),
                 0x0121fa00ad77d742ULL);
    KT_EXPECT_EQ(mul_high_u64(0xffffffffULL, 0xffffffffULL), 0ULL);
    // The clock's inline product against the routine, with scales whose
    // low word is empty (its short path) and full.
    static const u64 ticks[] = {0, 1, 0xffffffffULL, 0x100000000ULL, 0x123456789abcdef0ULL, ~0ULL};
    static const u64 scales[] = {0x0000000280000000ULL, 0x0000000500000000ULL, 0xffffffff00000000ULL,
                                 0x0000000280000001ULL, 0x3b9aca00fedcba98ULL, ~0ULL};
    // The conversion's shift in line against the 64-bit one, 0 carrying
    // nothing into the upper word.
    static const u32 shifts[] = {0, 1, 2, 17, 31};
    for (u64 t : ticks)
        for (u64 sc : scales) {
            KT_EXPECT_EQ(mul_high_u64_inline(t, sc), mul_high_u64(t, sc));
            for (u32 s : shifts)
                KT_EXPECT_EQ(tb_ns_convert_inline(t, sc, s), mul_high_u64(t, sc) << s);
        }
    KT_EXPECT_EQ(ppc_reloc_offset(), 0ul);
    KT_EXPECT_EQ(ppc_reloc_address(0xc0001234), 0xc0001234ul);
    KT_EXPECT_EQ(ppc_tlb_lookup_phys(0xc0123456), 0x00123456u);
}

extern "C" void ktest_call_on_stack(void (*fn)(void *), void *arg, void *top);

namespace {
// The cases run on an allocated task stack; this one lies in the image.
__aligned(8192) unsigned long image_stack[8192 / sizeof(unsigned long)];

struct image_stack_trap {
    unsigned long sp, regs[36], frame[50];
};

void trap_below_limit(void *arg)
{
    auto *t = static_cast<image_stack_trap *>(arg);
    thread_struct &th = get_current()->thread;
    unsigned long saved = th.kernel_sp_limit;
    __asm__ __volatile__("mr %0, 1" : "=r"(t->sp));
    th.kernel_sp_limit = t->sp + 1024;
    ktest_trap_probe(t->regs, t->frame);
    th.kernel_sp_limit = saved;
}
} // namespace

KTEST(boot_head, stack_inside_the_image_below_the_limit_is_no_overflow)
{
    // Interrupts off: the probe reads its trap frame from below the stack
    // pointer after the return, where a tick would build its own frame.
    irq_save_guard irqs;
    probe_trap_hook hook;
    // A stack inside the image is not an overflow even though the stack
    // pointer is below the limit.
    static image_stack_trap t;
    ktest_call_on_stack(trap_below_limit, &t, image_stack + ARRAY_SIZE(image_stack));
    KT_EXPECT(t.sp > (unsigned long)_stext && t.sp < (unsigned long)_end);
    KT_EXPECT_EQ(t.regs[0], pattern(0));
    auto *pt = reinterpret_cast<pt_regs *>(&t.frame[4]);
    KT_EXPECT_EQ(pt->trap, 0x700ul);
}

KTEST(boot_head, address_space_switch_and_back)
{
    unsigned long msr_before, msr_in, msr_after, mas1_in, mas1_after;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr_before));
    int idx = tlb_switch_to_as1();
    // No console output in address space 1: the SoC mapping is in space 0.
    __asm__ __volatile__("mfmsr %0" : "=r"(msr_in));
    mtspr(SPRN_MAS0, 0x10000000ul | ((unsigned long)idx << 16));
    __asm__ __volatile__("tlbre; isync" ::: "memory");
    mas1_in = mfspr(SPRN_MAS1);
    tlb_restore_to_as0(idx, 0, nullptr, 0);
    __asm__ __volatile__("mfmsr %0" : "=r"(msr_after));
    mtspr(SPRN_MAS0, 0x10000000ul | ((unsigned long)idx << 16));
    __asm__ __volatile__("tlbre; isync" ::: "memory");
    mas1_after = mfspr(SPRN_MAS1);

    KT_EXPECT_EQ(msr_before & (MSR_IS | MSR_DS), 0ul);
    KT_EXPECT_EQ(idx, 15);          // the highest entry: TLB1 holds only low memory
    KT_EXPECT_EQ(msr_in & (MSR_IS | MSR_DS), (unsigned long)(MSR_IS | MSR_DS));
    KT_EXPECT_EQ(mas1_in & (MAS1_VALID | MAS1_TS), (unsigned long)(MAS1_VALID | MAS1_TS));
    KT_EXPECT_EQ(msr_after & (MSR_IS | MSR_DS), 0ul);
    KT_EXPECT_EQ(mas1_after & (MAS1_VALID | MAS1_IPROT), 0ul);
}

KTEST(boot_head, pid_write)
{
    mmu_set_pid(5);
    unsigned long pid = mfspr(SPRN_PID);
    mmu_set_pid(0);
    KT_EXPECT_EQ(pid, 5ul);
    KT_EXPECT_EQ((unsigned long)mfspr(SPRN_PID), 0ul);
}

extern "C" void ktest_crit_probe(unsigned long *regs, unsigned long *srr);

KTEST(boot_head, critical_interrupt_returns_with_registers_and_lower_level_state_intact)
{
    if (!ppc_crit_stack)
        ppc_exc_level_stacks_init();
    KT_EXPECT(ppc_crit_stack != nullptr);
    single_step_hook steps;
    single_steps_claimed = 0;
    // Interrupts off: a tick at the base level would rightly overwrite the
    // SRR0/SRR1 patterns the probe carries across the critical one.
    irq_save_guard irqs;
    unsigned long dbcr0 = mfspr(SPRN_DBCR0);
    mtspr(SPRN_DBSR, ~0ul);
    mtspr(SPRN_DBCR0, dbcr0 | 0x08000000ul);            // instruction complete
    unsigned long regs[36], srr[2];
    ktest_crit_probe(regs, srr);
    KT_EXPECT_EQ(single_steps_claimed, 1);
    mtspr(SPRN_DBCR0, dbcr0);
    // Events keep being recorded while DE is off; drop them.
    mtspr(SPRN_DBSR, ~0ul);
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    KT_EXPECT_EQ(msr & MSR_DE, 0ul);                    // the handler ran
    KT_EXPECT_EQ(regs[0] & ~0x200ul, msr & ~0x200ul);
    for (int n = 3; n < 32; n++)
        KT_EXPECT_EQ(regs[n - 2], pattern(n));
    KT_EXPECT_EQ(regs[30], 0x44556677ul);
    KT_EXPECT_EQ(regs[31], 0x11223344ul);
    KT_EXPECT_EQ(regs[32] & 0xe000007f, 0x2000001ful);
    KT_EXPECT_EQ(regs[33], pattern(31));
    KT_EXPECT_EQ(regs[34], (unsigned long)get_current());
    KT_EXPECT_EQ(srr[0], 0x13572468ul);
    KT_EXPECT_EQ(srr[1], 0x00021002ul);
    KT_EXPECT_EQ(get_current()->thread.kernel_sp_limit, (unsigned long)get_current()->stack);
}

KTEST(boot_head, decrementer_interrupt_runs_and_clears_its_status)
{
    // Start-up may have enabled interrupts already; the test opens its own
    // window and leaves the state as it found it.
    irq_save_guard irqs;
    mtspr(SPRN_TSR, (unsigned long)TSR_DIS);
    unsigned long tcr = mfspr(SPRN_TCR);
    mtspr(SPRN_TCR, tcr | 0x04000000ul);                 // DIE
    mtspr(SPRN_DEC, 500ul);
    // With interrupts off the expiry only shows in TSR. Waited for by the
    // time base, up to 5 s, not by a count of spins: the emulator's timers
    // run beside the processor's loop, and a loaded host may hold them back
    // for longer than any fixed number of spins takes.
    const u64 give_up = sched_clock() + 5000000000ull;
    while (!(mfspr(SPRN_TSR) & TSR_DIS) && sched_clock() < give_up)
        ;
    KT_EXPECT(mfspr(SPRN_TSR) & TSR_DIS);
    unsigned before = irq_stat.timer_irqs_event + irq_stat.timer_irqs_others;
    __asm__ __volatile__("wrteei 1; nop; nop; nop; nop; wrteei 0" ::: "memory");
    unsigned taken = irq_stat.timer_irqs_event + irq_stat.timer_irqs_others - before;
    mtspr(SPRN_TCR, tcr);
    // Had the vector not acknowledged the status before the handler, the
    // window would never have closed. TSR itself is not read back: on a
    // loaded host the handler may re-arm a deadline that has already
    // passed, and that expiry stays pending for when interrupts return.
    KT_EXPECT(taken >= 1);
}

extern "C" void ktest_spe_kernel_trap(u32 *out);

// Reported, the unit left on, and the instruction runs again on the
// registers it had.
KTEST(boot_head, spe_use_in_kernel_turns_the_unit_on)
{
    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    KT_EXPECT_EQ(msr & MSR_SPE, 0ul);
    u32 out[18] = {};
    u64 seq = log_ring_next_seq(log_ring_current);
    ktest_spe_kernel_trap(out);
    KT_EXPECT(out[17] & MSR_SPE);
    KT_EXPECT_EQ(ktest_log_count(seq, "SPE used in kernel  (task="), 1);
    static const unsigned regs[] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (unsigned n : regs)
        KT_EXPECT_EQ(out[n], (0x5f00u + n) << 16 | (0x1200u + n));
    KT_EXPECT_EQ(out[2], (u32)(unsigned long)get_current());
    KT_EXPECT_EQ(out[1] & ~8191u, (u32)(unsigned long)get_current()->stack);
    KT_EXPECT_EQ(out[13], 0x6b5a0000u);
    KT_EXPECT_EQ(out[14], 0x0c7e0000u);
    KT_EXPECT_EQ(out[15], 0xa0000055u);
    KT_EXPECT_EQ(out[16], out[5]);
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    KT_EXPECT_EQ(msr & MSR_SPE, 0ul);
}

extern "C" void ktest_crit_tlb_probe(unsigned long *regs, unsigned long addr);

KTEST(boot_head, critical_interrupt_inside_a_tlb_refill_keeps_its_parked_registers)
{
    if (!ppc_crit_stack)
        ppc_exc_level_stacks_init();
    ktest_kernel_slot slot;
    const unsigned long va = slot.base();
    KT_EXPECT(va != 0);
    if (!va)
        return;
    for (int i = 0; i < 1024; i++)
        test_page[i] = 0x2000 + i;
    memset(test_table, 0, sizeof(test_table));
    test_table[0] = ktest_phys_of(test_page) | 0x2d;
    slot.map(test_table);
    single_step_hook steps;
    single_steps_claimed = 0;
    unsigned long dbcr0 = mfspr(SPRN_DBCR0);
    mtspr(SPRN_DBSR, ~0ul);
    mtspr(SPRN_DBCR0, dbcr0 | 0x08000000ul);
    unsigned long regs[36];
    ktest_crit_tlb_probe(regs, va + 12);
    KT_EXPECT_EQ(single_steps_claimed, 1);
    mtspr(SPRN_DBCR0, dbcr0);
    mtspr(SPRN_DBSR, ~0ul);
    slot.map(nullptr);

    unsigned long msr;
    __asm__ __volatile__("mfmsr %0" : "=r"(msr));
    KT_EXPECT_EQ(msr & MSR_DE, 0ul);
    KT_EXPECT_EQ(regs[0], 0x2003ul);
    for (int n = 3; n < 32; n++)
        if (n != 12)
            KT_EXPECT_EQ(regs[n - 2], pattern(n));
    KT_EXPECT_EQ(regs[33], pattern(31));
}
