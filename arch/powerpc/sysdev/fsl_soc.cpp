// SoC helpers: the reset control register and cached lookups of the SoC's
// base address and clocks.
#include <morvu/fsl_soc.h>
#include <morvu/of.h>
#include <morvu/of_address.h>
#include <morvu/printk.h>
#include <morvu/notifier.h>
#include <morvu/reboot.h>
#include <morvu/irqflags.h>
#include <asm/io.h>
#include <asm/reg.h>

namespace {
// Answers questions about the SoC from the device tree on demand, and restarts the machine through
// one mapped register. The start-up call maps that register and only then registers the handler
// that writes it. Each tree lookup keeps its answer in a static word where 0xffffffff means not
// known; callers get that same value back and have to test for it.
constexpr u32 UNKNOWN = 0xffffffff;
constinit volatile u32 *rstcr = nullptr;
constinit u32 immrbase = UNKNOWN;
constinit u32 sysfreq = UNKNOWN;
constinit u32 baudrate = UNKNOWN;
constinit u32 brgfreq = UNKNOWN;
} // namespace

// Interrupts go off and the sync orders earlier stores ahead of the reset request. NOTIFY_DONE
// lets the next restart handler run if the machine is still up.
int fsl_rstcr_reset(notifier_entry *, unsigned long, void *)
{
    local_irq_disable();
    __asm__ __volatile__("sync" ::: "memory");
    iowrite32be(0x2, rstcr);
    return NOTIFY_DONE;
}

static constinit notifier_entry fsl_rstcr_notifier = {
    .notifier_call = fsl_rstcr_reset,
    .next = nullptr,
    .priority = 128,
};

int fsl_rstcr_setup()
{
    for (of_node *np = nullptr; (np = of_find_node_by_name(np, "global-utilities"));) {
        if (!of_property_present(np, "fsl,has-rstcr"))
            continue;
        u64 size;
        const __be32 *reg = of_get_address(np, 0, &size, nullptr);
        u64 pa = reg ? of_translate_address(np, reg) : fdt_bad_address;
        void *base = pa != fdt_bad_address ? ioremap((phys_addr_t)pa, (unsigned long)size) : nullptr;
        if (!base) {
            printk(KERN_ERR "Error: reset control register not mapped!\n");
            return 0;
        }
        rstcr = reinterpret_cast<volatile u32 *>(static_cast<char *>(base) + 0xb0);
        // Registered only once rstcr is set, because the handler writes through the pointer
        // without testing it.
        register_restart_handler(&fsl_rstcr_notifier);
        break;
    }
    return 0;
}
// Nothing refers to this pointer by name, so the used attribute keeps it in the object; the
// section places it among the level 3 start-up calls.
__attribute__((used, section(".initcall3.init"))) static int (*const fsl_rstcr_call)() =
    fsl_rstcr_setup;

u32 get_immrbase()
{
    if (immrbase != UNKNOWN)
        return immrbase;
    of_node *soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return UNKNOWN;
    u32 na;
    if (of_property_read_u32(soc, "#address-cells", &na))
        na = 2;
    int len;
    const __be32 *ranges = static_cast<const __be32 *>(of_get_property(soc, "ranges", &len));
    // An entry holds a child address of na cells, then the parent address. With na = 1 and cells
    // 0x0, 0xe0000000, 0x100000 the length is 12, at least the 8 needed, and ranges + 1 points at
    // 0xe0000000, which is then translated.
    if (!ranges || len < (int)(na + 1) * 4)
        return UNKNOWN;
    u64 a = of_translate_address(soc, ranges + na);
    if (a == fdt_bad_address)
        return UNKNOWN;
    immrbase = (u32)a;
    return immrbase;
}

// Each lookup caches only a value it found; an unknown one is looked up
// again next time.
u32 fsl_get_sys_freq()
{
    if (sysfreq != UNKNOWN)
        return sysfreq;
    of_node *soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return UNKNOWN;
    u32 v = UNKNOWN;
    of_property_read_u32(soc, "clock-frequency", &v);
    // A zero clock-frequency counts as not filled in, so bus-frequency gets a try; if that is
    // missing too, v keeps what it had.
    if (v == UNKNOWN || !v)
        of_property_read_u32(soc, "bus-frequency", &v);
    sysfreq = v;
    return v;
}

u32 get_baudrate()
{
    if (baudrate != UNKNOWN)
        return baudrate;
    of_node *np = of_find_node_by_type(nullptr, "serial");
    u32 v = UNKNOWN;
    if (np)
        of_property_read_u32(np, "current-speed", &v);
    baudrate = v;
    return v;
}

u32 get_brgfreq()
{
    if (brgfreq != UNKNOWN)
        return brgfreq;
    if (of_node *np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-brg")) {
        // Read straight into the cache: a failed read leaves UNKNOWN there, so the next call
        // searches again.
        of_property_read_u32(np, "clock-frequency", &brgfreq);
        return brgfreq;
    }
    of_node *np = of_find_node_by_type(nullptr, "cpm");
    if (!np)
        np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (!np)
        np = of_find_node_by_type(nullptr, "qe");
    if (np) {
        of_property_read_u32(np, "brg-frequency", &brgfreq);
        u32 bus;
        // Without a usable brg-frequency the rate is taken as half the bus clock: 400000000 gives
        // 200000000.
        if ((brgfreq == UNKNOWN || !brgfreq) && !of_property_read_u32(np, "bus-frequency", &bus))
            brgfreq = bus / 2;
    }
    return brgfreq;
}

u32 fsl_soc_pvr()
{
    u32 v;
    // The register number is encoded in the instruction itself, so it has to be an immediate
    // operand.
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_PVR));
    return v;
}

u32 fsl_soc_svr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(v) : "i"(SPRN_SVR));
    return v;
}
