// The architecture set-up's results: the chosen board, its hooks, the debug
// console and the SoC lookups.
#include <morvu/ktest.h>
#include <morvu/console.h>
#include <morvu/errno.h>
#include <morvu/udbg.h>
#include <morvu/of.h>
#include <morvu/string.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>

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
    KT_EXPECT_EQ(loops_per_jiffy, 5000000ul);
    KT_EXPECT_EQ(dcache_bsize, 32u);
    KT_EXPECT_EQ(icache_bsize, 32u);
    KT_EXPECT_EQ(ucache_bsize, 0u);
    KT_EXPECT(early_console != nullptr);
    if (early_console) {
        KT_EXPECT_STREQ(early_console->name, "udbg");
        KT_EXPECT_EQ(early_console->flags & (CON_BOOT | CON_ENABLED), CON_BOOT | CON_ENABLED);
    }
    // The stdout UART was set to 115200 from a 1843200 Hz clock: divisor 1.
    KT_EXPECT_EQ(udbg_uart_probe_speed(1843200), 115200u);
    // A divisor of 1 with a slower clock than the probe assumes is still
    // within clock / 16.
    KT_EXPECT_EQ(udbg_uart_probe_speed(16 * 9600), 9600u);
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
extern char boot_cmdline[];

KTEST(setup, stdout_port_becomes_the_preferred_console_unless_one_was_named)
{
    // The test trees' command line names the console.
    KT_EXPECT(strstr(boot_cmdline, "console=") != nullptr);
    KT_EXPECT_EQ(legacy_console_check(), -EBUSY);
    char saved[64];
    strlcpy(saved, boot_cmdline, sizeof(saved));
    boot_cmdline[0] = 0;
    KT_EXPECT_EQ(legacy_console_check(), 0);
    strlcpy(boot_cmdline, saved, sizeof(saved));
}

using pmc_irq_fn = void (*)(pt_regs *regs);
int reserve_pmc_hardware(pmc_irq_fn hook);
void release_pmc_hardware();
void ppc_pmc_dummy_irq(pt_regs *regs);
extern unsigned long pmc_owner;
extern pmc_irq_fn pmc_interrupt_hook;
extern bool nospec_barrier_active, branch_flush_active;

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
    // The default feature bits keep both mitigations.
    KT_EXPECT(nospec_barrier_active);
    KT_EXPECT(branch_flush_active);
}
