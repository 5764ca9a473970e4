// The three supported routers on P1010/P1014 SoCs. Descriptions are probed
// in this order; the first whose probe accepts the board wins.
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/printk.h>
#include <morvu/bug.h>
#include <morvu/panic.h>
#include <asm/machdep.h>
#include <morvu/udbg.h>

#include <asm/mpic.h>

struct pci_bus;
struct pci_hose;

void fsl_pci_primary_pick();
void fsl_pci_bus_fixup(pci_bus *bus);
void fsl_pci_phb_fixup(pci_hose *hose);
void ppc_calibrate_decr_from_tree();
int mpc85xx_publish_soc_devices();

namespace {
void board_irq_setup()
{
    mpic *m = mpic_create(nullptr, 0, 0x1002, 0, 256, " OpenPIC  ");
    if (!m)
        panic("%s: MPIC creation failed\n", "irq_setup");
    mpic_start(m);
}

void board_setup(const char *progress_text, const char *banner)
{
    if (ppc_md.progress)
        ppc_md.progress(progress_text, 0);
    fsl_pci_primary_pick();
    printk(KERN_INFO "%s\n", banner);
}
} // namespace

static int firebox_t10_match() { return of_machine_is_compatible("watchguard,firebox-t10") ? 1 : 0; }
static int red_15w_rev1_match() { return of_machine_is_compatible("sophos,red-15w-rev1") ? 1 : 0; }
static int tl_duz4900_v1_match()
{
    return fdt_boot_compat_score(of_flat_dt_root(), "tplink,de-voz4900-v1") > 0 ? 1 : 0;
}

static void firebox_t10_setup_arch()
{
    board_setup("firebox_t10_setup_arch()", "Firebox T10 from Watchguard");
}
static void red_15w_rev1_setup_arch()
{
    board_setup("red_15w_rev1_setup_arch()", "RED 15w Rev.1 from Sophos");
}
static void tl_duz4900_v1_setup_arch()
{
    board_setup("tl_duz4900_v1_setup_arch()", "DE-VOZ4900 v1 board from TP-Link");
}

static void firebox_t10_irq_setup() { board_irq_setup(); }
static void red_15w_rev1_irq_setup() { board_irq_setup(); }
static void tl_duz4900_v1_irq_setup() { board_irq_setup(); }

define_machine(firebox_t10) = {
    .name = "P1010 RDB",
    .probe = firebox_t10_match,
    .setup_arch = firebox_t10_setup_arch,
    .irq_setup = firebox_t10_irq_setup,
    .irq_pending_get = mpic_acknowledge_irq,
    .decrementer_calibrate = ppc_calibrate_decr_from_tree,
    .progress = udbg_progress,
    .pcibios_fixup_bus = fsl_pci_bus_fixup,
    .pci_host_fixup = fsl_pci_phb_fixup,
};

define_machine(red_15w_rev1) = {
    .name = "P1010 RDB",
    .probe = red_15w_rev1_match,
    .setup_arch = red_15w_rev1_setup_arch,
    .irq_setup = red_15w_rev1_irq_setup,
    .irq_pending_get = mpic_acknowledge_irq,
    .decrementer_calibrate = ppc_calibrate_decr_from_tree,
    .progress = udbg_progress,
    .pcibios_fixup_bus = fsl_pci_bus_fixup,
    .pci_host_fixup = fsl_pci_phb_fixup,
};

define_machine(tl_duz4900_v1) = {
    .name = "Freescale P1014",
    .probe = tl_duz4900_v1_match,
    .setup_arch = tl_duz4900_v1_setup_arch,
    .irq_setup = tl_duz4900_v1_irq_setup,
    .irq_pending_get = mpic_acknowledge_irq,
    .decrementer_calibrate = ppc_calibrate_decr_from_tree,
    .progress = udbg_progress,
    .pcibios_fixup_bus = fsl_pci_bus_fixup,
};

static int firebox_t10_devices_publish()
{
    return machine_is(firebox_t10) ? mpc85xx_publish_soc_devices() : 0;
}
static int red_15w_rev1_devices_publish()
{
    return machine_is(red_15w_rev1) ? mpc85xx_publish_soc_devices() : 0;
}
static int tl_duz4900_v1_devices_publish()
{
    return machine_is(tl_duz4900_v1) ? mpc85xx_publish_soc_devices() : 0;
}
__attribute__((used, section(".initcall3.init"))) static int (*const publish_calls[])() = {
    firebox_t10_devices_publish, red_15w_rev1_devices_publish, tl_duz4900_v1_devices_publish};
