// The architecture set-up's results: the chosen board, its hooks, the debug
// console, the SoC lookups and the early stacks.
#include <morvu/ktest.h>
#include <morvu/console.h>
#include <morvu/errno.h>
#include <morvu/udbg.h>
#include <morvu/of.h>
#include <morvu/string.h>
#include <morvu/init.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/security_features.h>
#include <asm/cputable.h>
#include <asm/mmu.h>
#include <morvu/memblock.h>
#include <morvu/mm.h>
#include <morvu/seq_file.h>
#include <morvu/sprintf.h>
#include "ktest_scratch.h"

extern "C" void e500_idle_enter();
u32 get_immrbase();
u32 get_baudrate();
extern unsigned long loops_per_jiffy;
extern unsigned int dcache_bsize, icache_bsize, ucache_bsize;

KTEST(setup, board_description_copied_into_the_hook_table)
{
    KT_EXPECT_EQ(__machine_desc_end - __machine_desc_start, 3);
    KT_EXPECT(machine_id >= __machine_desc_start && machine_id < __machine_desc_end);
    if (!machine_id)
        return;
    // The copy is whole except the power-save hook set afterwards.
    KT_EXPECT(ppc_md.probe == machine_id->probe);
    KT_EXPECT(ppc_md.setup_arch == machine_id->setup_arch);
    KT_EXPECT(ppc_md.power_save == e500_idle_enter);
    KT_EXPECT(machine_id->power_save == nullptr);
    KT_EXPECT(ppc_md.progress == udbg_progress);
    KT_EXPECT(ppc_md.restart == nullptr && ppc_md.halt == nullptr);
    // Descriptions are tried in section order; only the chosen one and no
    // earlier one accepts this board.
    for (const machine_desc *d = __machine_desc_start; d < machine_id; d++)
        KT_EXPECT_EQ(d->probe(), 0);
    KT_EXPECT_EQ(machine_id->probe(), 1);
    const bool p1014 = of_machine_is_compatible("tplink,de-voz4900-v1");
    KT_EXPECT_STREQ(ppc_md.name, p1014 ? "Freescale P1014" : "P1010 RDB");
    KT_EXPECT(!p1014 || ppc_md.pci_host_fixup == nullptr);
    KT_EXPECT(p1014 || ppc_md.pci_host_fixup != nullptr);
}

KTEST(setup, set_up_values_and_the_debug_console)
{
    KT_EXPECT_EQ(loops_per_jiffy, 4000000ul); // calibrated: one tick of the time base
    KT_EXPECT_EQ(dcache_bsize, 32u);
    KT_EXPECT_EQ(icache_bsize, 32u);
    KT_EXPECT_EQ(ucache_bsize, 0u);
    KT_EXPECT(early_console != nullptr);
    if (early_console) {
        KT_EXPECT_STREQ(early_console->name, "udbg");
        KT_EXPECT_EQ(early_console->flags & (CON_BOOT | CON_ENABLED), CON_BOOT | CON_ENABLED);
    }
    // The stdout UART was set to 115200 from its 400 MHz clock: divisor 217.
    KT_EXPECT_EQ(udbg_uart_probe_speed(400000000), 400000000u / (16 * 217));
    KT_EXPECT_EQ(udbg_uart_probe_speed(16 * 217 * 9600), 9600u);
}

KTEST(setup, legacy_io_ports_and_soc_lookups)
{
    KT_EXPECT_EQ(check_legacy_ioport(0x2f8), -ENODEV);
    KT_EXPECT_EQ(check_legacy_ioport(0x60), -ENODEV); // no keyboard controller
    KT_EXPECT_EQ(check_legacy_ioport(0x3f0), -ENODEV);
    KT_EXPECT_EQ(get_immrbase(), 0xe0000000u);
    KT_EXPECT_EQ(get_immrbase(), 0xe0000000u); // cached
    KT_EXPECT_EQ(get_baudrate(), 115200u);
}

int legacy_console_check();
int console_option_setup(char *str);
extern char boot_cmdline[];

KTEST(setup, stdout_port_becomes_the_preferred_console_unless_one_was_named)
{
    // The test trees' command line names the console.
    KT_EXPECT(strstr(boot_cmdline, "console=") != nullptr);
    KT_EXPECT_EQ(legacy_console_check(), -EBUSY);
    // The whole line comes back: later cases compare it with the saved copy.
    static char saved[COMMAND_LINE_SIZE];
    strlcpy(saved, boot_cmdline, sizeof(saved));
    boot_cmdline[0] = 0;
    KT_EXPECT_EQ(legacy_console_check(), 0);
    strlcpy(boot_cmdline, saved, sizeof(saved));
    // The port's entry is now the preferred one: give that back to the last
    // console the line names, as later consoles of this boot expect.
    const char *last = nullptr;
    for (const char *p = strstr(saved, "console="); p; p = strstr(p + 1, "console="))
        last = p + strlen("console=");
    static char word[64];
    size_t n = 0;
    while (last && last[n] && last[n] != ' ' && n + 1 < sizeof(word)) {
        word[n] = last[n];
        n++;
    }
    word[n] = 0;
    if (last)
        KT_EXPECT_EQ(console_option_setup(word), 1);
}

using pmc_irq_fn = void (*)(pt_regs *regs);
int reserve_pmc_hardware(pmc_irq_fn hook);
void release_pmc_hardware();
void ppc_pmc_dummy_irq(pt_regs *regs);
extern unsigned long pmc_owner;
extern pmc_irq_fn pmc_interrupt_hook;

namespace {
void pmc_probe_irq(pt_regs *) {}
}

KTEST(setup, pmc_reservation_has_one_owner)
{
    KT_EXPECT_EQ(pmc_owner, 0ul);
    KT_EXPECT_EQ(reserve_pmc_hardware(pmc_probe_irq), 0);
    KT_EXPECT(pmc_owner != 0);
    KT_EXPECT(pmc_interrupt_hook == pmc_probe_irq);
    unsigned long first = pmc_owner;
    KT_EXPECT_EQ(reserve_pmc_hardware(nullptr), -EBUSY);
    KT_EXPECT_EQ(pmc_owner, first);
    release_pmc_hardware();
    KT_EXPECT_EQ(pmc_owner, 0ul);
    KT_EXPECT(pmc_interrupt_hook == ppc_pmc_dummy_irq);
    KT_EXPECT_EQ(reserve_pmc_hardware(nullptr), 0);
    KT_EXPECT(pmc_interrupt_hook == ppc_pmc_dummy_irq);
    release_pmc_hardware();
    // The default feature bits keep both mitigations unless the command
    // line turned them off.
    KT_EXPECT_EQ(nospec_barrier_active, !ktest_boot_word("nospectre_v1"));
    KT_EXPECT_EQ(branch_flush_active, !ktest_boot_word("nospectre_v2"));
}

KTEST(setup, vulnerability_texts_follow_features_and_settings)
{
    KT_SCRATCH(char, page, [PAGE_SIZE]);
    struct text_case {
        u64 features;
        bool barrier, flush;
        const char *v1, *v2;
    };
    static const text_case cases[] = {
        // The default feature bits.
        {0xC3C0, true, true, "Mitigation: __user pointer sanitization\n",
         "Mitigation: Branch predictor state flush\n"},
        {0xC3C0, false, false, "Vulnerable\n", "Vulnerable\n"},
        {0xC3C4, true, false, "Mitigation: __user pointer sanitization, ori31 speculation barrier enabled\n",
         "Vulnerable\n"},
        {0x0028, false, true, "Not affected\n",
         "Mitigation: Indirect branch serialisation (kernel only), Indirect branch cache disabled\n"},
        {0x0120, false, true, "Vulnerable\n", "Mitigation: Indirect branch cache disabled\n"},
        {0x0008, false, false, "Not affected\n", "Mitigation: Indirect branch serialisation (kernel only)\n"},
    };
    u64 saved_features = ppc_security_feature_bits;
    bool saved_barrier = nospec_barrier_active, saved_flush = branch_flush_active;
    for (const text_case &c : cases) {
        ppc_security_feature_bits = c.features;
        nospec_barrier_active = c.barrier;
        branch_flush_active = c.flush;
        KT_EXPECT_EQ(ppc_spectre_v1_text(page), (ssize_t)strlen(c.v1));
        KT_EXPECT_STREQ(page, c.v1);
        KT_EXPECT_EQ(ppc_spectre_v2_text(page), (ssize_t)strlen(c.v2));
        KT_EXPECT_STREQ(page, c.v2);
    }
    ppc_security_feature_bits = saved_features;
    nospec_barrier_active = saved_barrier;
    branch_flush_active = saved_flush;
}

KTEST(setup, cpuinfo_has_one_record_with_the_summary)
{
    static char text[512], want[512];
    seq_file m = {text, sizeof(text), 0};
    loff_t pos = 0;
    void *v = ppc_cpuinfo_ops.start(&m, &pos);
    KT_EXPECT(v != nullptr);
    KT_EXPECT_EQ(ppc_cpuinfo_ops.show(&m, v), 0);
    KT_EXPECT(ppc_cpuinfo_ops.next(&m, v, &pos) == nullptr);
    KT_EXPECT_EQ(pos, (loff_t)1);
    ppc_cpuinfo_ops.stop(&m, nullptr);

    unsigned int pvr;
    __asm__ __volatile__("mfspr %0, 287" : "=r"(pvr));
    // The emulator's e500v2: the e500 family keeps the revision in bits 4-7 and 0-3.
    KT_EXPECT_EQ(pvr, 0x80210030u);
    const char *model = static_cast<const char *>(of_get_property(of_find_node_by_path("/"), "model", nullptr));
    // The frequencies come from the time-base set-up; the calibrated
    // 4,000,000 loops per tick are 800.00 bogomips.
    snprintf(want, sizeof(want),
             "processor\t: 0\ncpu\t\t: %s\nclock\t\t: %u.%06uMHz\nrevision\t: 3.0 (pvr 8021 0030)\n"
             "bogomips\t: 800.00\n\ntimebase\t: %u\nplatform\t: %s\nmodel\t\t: %s\n"
             "Memory\t\t: %lu MB\n",
             cur_cpu_spec->cpu_name, ppc_proc_freq / 1000000, ppc_proc_freq % 1000000, ppc_tb_freq,
             ppc_md.name, model, ppc_total_memory >> 20);
    KT_EXPECT_EQ(loops_per_jiffy, 4000000ul); // calibrated: one tick of the time base
    KT_EXPECT_STREQ(text, want);

    // Without a clock from the board or the tree there is no clock line.
    u32 saved = ppc_proc_freq;
    ppc_proc_freq = 0;
    m.count = 0;
    ppc_show_cpuinfo(&m, v);
    ppc_proc_freq = saved;
    KT_EXPECT(strstr(text, "revision\t: ") != nullptr);
    KT_EXPECT(strstr(text, "clock") == nullptr);
}

extern char _end[];

KTEST(setup, interrupt_and_exception_stacks_come_from_the_early_memory_blocks)
{
    void *const stacks[] = {softirq_stack, hardirq_stack, ppc_crit_stack, ppc_dbg_stack,
                            ppc_mcheck_stack};
    for (unsigned i = 0; i < 5; i++) {
        auto a = reinterpret_cast<unsigned long>(stacks[i]);
        KT_EXPECT(a != 0);
        KT_EXPECT_EQ(a & (THREAD_SIZE - 1), 0ul);
        // Outside the image, and still held by the early map.
        KT_EXPECT(a >= reinterpret_cast<unsigned long>(_end));
        KT_EXPECT(memblock_range_overlaps_reserved(__pa(stacks[i]), THREAD_SIZE));
        for (unsigned j = 0; j < i; j++)
            KT_EXPECT(stacks[j] != stacks[i]);
    }
}
