// Architecture set-up: the board probe, the machine hooks and the
// restart, halt and power-off paths.
#include <morvu/serial_earlycon.h>
#include <morvu/do_mounts.h>
#include <morvu/mm.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/panic.h>
#include <morvu/notifier.h>
#include <morvu/reboot.h>
#include <morvu/delay.h>
#include <morvu/irqflags.h>
#include <morvu/string.h>
#include <morvu/memblock.h>
#include <morvu/of.h>
#include <morvu/of_fdt.h>
#include <morvu/udbg.h>
#include <morvu/seq_file.h>
#include <asm/machdep.h>
#include <asm/cputable.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <asm/mmu.h>
#include <asm/reg.h>
#include <asm/security_features.h>

// Brings the architecture up in a fixed order, picks the board and routes later machine operations
// through its hooks. The probe copies board descriptors into ppc_md until one accepts, and the
// rest of the code calls hooks through that copy, testing them for null first. Restart, halt and
// power-off share one shape: quiesce the board, try the specific hook, then hang if it returns.
// The CPU information text is produced through a set of sequence-file operations that yields a
// single record.
constinit __irq_entry_data machine_desc ppc_md = {};
// During the probe this points at the descriptor being tried; afterwards it points at the accepted
// one. It refers to the original table entry, while ppc_md is a writable copy.
constinit const machine_desc *machine_id = nullptr;
// While this is null, machine_power_off() can only hang.
void (*pm_power_off)() = nullptr;
constinit unsigned long loops_per_jiffy = 0;
constinit unsigned int dcache_bsize = 0;
constinit unsigned int icache_bsize = 0;
constinit unsigned int ucache_bsize = 0;


extern char boot_cmdline[];
extern unsigned long lowmem_top_pfn;

void legacy_ports_find();
void ppc_pfn_limits_init();
void ppc_zones_init();
extern "C" void e500_idle_enter();

namespace {
constexpr unsigned long CPU_FTRS_POSSIBLE = 0x10010128;
// Views the descriptor as an array of machine words, so the probe can check it for stray values
// without naming its members.
constexpr unsigned MD_SLOTS = sizeof(machine_desc) / sizeof(unsigned long);

// Interrupts go off before the board's hook runs. NOTIFY_DONE lets the rest of the chain continue
// if the hook returns.
int ppc_panic_event(notifier_entry *, unsigned long, void *ptr)
{
    local_irq_disable();
    if (ppc_md.panic)
        ppc_md.panic(static_cast<const char *>(ptr));
    return NOTIFY_DONE;
}

// The priority is the smallest int, which puts this entry last in a chain ordered from high to
// low, after the other panic notifiers have had their turn.
constinit notifier_entry ppc_panic_block = {
    .notifier_call = ppc_panic_event,
    .next = nullptr,
    .priority = (int)0x80000000,
};

void ppc_cache_info_init()
{
    dcache_bsize = cur_cpu_spec->dcache_bsize;
    icache_bsize = cur_cpu_spec->icache_bsize;
    ucache_bsize = 0;
}

void ppc_initrd_check()
{
    // Memory past the linear mapping's reach (56 MB maps 48) is never
    // mapped: an archive there cannot be read.
    if (initrd_start < initrd_end && (u64)initrd_phys_start + (initrd_end - initrd_start) > (u64)memblock.current_limit) {
        printk(KERN_ERR "initrd at 0x%llx lies past the mapped memory (0x%llx): disabled\n",
               (unsigned long long)initrd_phys_start, (unsigned long long)memblock.current_limit);
        initrd_start = initrd_end = 0;
    }
    // Both bounds must be kernel virtual addresses in ascending order. Anything else, including
    // the zeros set above, ends with both cleared, so zero means no archive.
    if (initrd_start >= KERNELBASE_VA && initrd_end >= KERNELBASE_VA &&
        initrd_start < initrd_end) {
        root_dev = MKDEV(1, 0); // first RAM disk
        printk(KERN_INFO "Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
    } else {
        initrd_start = initrd_end = 0;
    }
}

// Registers the notifier only if the board has a panic hook, so it must run after machine_probe()
// has filled ppc_md.
void ppc_panic_setup()
{
    if (ppc_md.panic)
        atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_block);
}

// Must follow machine_probe(): the descriptor copy made there would overwrite this pointer.
void ppc_power_save_setup()
{
    ppc_md.power_save = e500_idle_enter;
}

void print_system_info()
{
    printk(KERN_INFO "-----------------------------------------------------\n");
    printk(KERN_INFO "phys_mem_size     = 0x%llx\n", (unsigned long long)memblock_memory_total());
    printk(KERN_INFO "dcache_bsize      = 0x%x\n", dcache_bsize);
    printk(KERN_INFO "icache_bsize      = 0x%x\n", icache_bsize);
    if (ucache_bsize)
        printk(KERN_INFO "ucache_bsize      = 0x%x\n", ucache_bsize);
    printk(KERN_INFO "cpu_features      = 0x%016lx\n", cur_cpu_spec->cpu_features);
    printk(KERN_INFO "  possible        = 0x%016lx\n", CPU_FTRS_POSSIBLE);
    printk(KERN_INFO "  always          = 0x%016lx\n", CPU_FTRS_POSSIBLE);
    printk(KERN_INFO "cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec->cpu_user_features,
           cur_cpu_spec->cpu_user_features_2);
    printk(KERN_INFO "mmu_features      = 0x%08x\n", cur_cpu_spec->mmu_features);
    printk(KERN_INFO "-----------------------------------------------------\n");
}
} // namespace

void machine_probe()
{
    const unsigned long *slots = reinterpret_cast<const unsigned long *>(&ppc_md);
    // A non-zero word is only reported; the first descriptor copy then replaces it.
    for (unsigned i = 0; i < MD_SLOTS; i++)
        if (slots[i])
            printk(KERN_ERR "Entry %d in ppc_md non empty before machine probe !\n", (int)i);

    const machine_desc *found = nullptr;
    for (const machine_desc *d = __machine_desc_start; d < __machine_desc_end; d++) {
        machine_id = d;
        // The copy comes before the probe call, so what a probe changes in ppc_md survives if it
        // accepts, and is overwritten by the next descriptor if it declines. The first match wins,
        // so table order matters.
        memcpy(&ppc_md, d, sizeof(ppc_md));
        if (ppc_md.probe && ppc_md.probe()) {
            found = d;
            break;
        }
    }
    if (!found) {
        printk(KERN_ERR "No suitable machine description found !\n");
        // Without a board there are no hooks to continue with, so boot stops here.
        for (;;)
            ;
    }
    printk(KERN_INFO "Using %s machine description\n", ppc_md.name);
}

// Hooks may be used only after machine_probe(), and the cache sizes must be set before
// print_system_info() shows them. The exception stacks are allocated before the board's own set-up
// runs. The returned pointer is boot_cmdline itself, not a copy.
char *ppc_setup_arch()
{
    char *cmdline = boot_cmdline;
    loops_per_jiffy = 5000000;
    of_unflatten_boot_tree();
    ppc_cache_info_init();
    ppc_initrd_check();
    machine_probe();
    ppc_panic_setup();
    ppc_power_save_setup();
    (void)earlycon_setup_pending();
    legacy_ports_find();
    udbg_console_register();
    ppc_pfn_limits_init();
    max_mapnr = lowmem_top_pfn;
    print_system_info();
    ppc_irq_stacks_init();
    ppc_exc_level_stacks_init();
    if (ppc_md.setup_arch)
        ppc_md.setup_arch();
    ppc_nospec_barrier_setup();
    ppc_spectre_v2_setup();
    ppc_zones_init();
    mmu_context_init();
    return cmdline;
}

// Never returns; with interrupts off, nothing else gets to run on this processor.
void machine_hang()
{
    printk(KERN_EMERG "System Halted, OK to turn off power\n");
    local_irq_disable();
    for (;;)
        ;
}

void ppc_machine_restart(const char *cmd)
{
    if (ppc_md.board_shutdown)
        ppc_md.board_shutdown();
    if (ppc_md.restart)
        ppc_md.restart(cmd);
    restart_handlers_run(cmd);
    // Gives a requested reset time to take effect: 250 rounds of four 1 ms delays make about one
    // second before the machine is declared halted.
    for (int i = 0; i < 250; i++) {
        mdelay(1);
        mdelay(1);
        mdelay(1);
        mdelay(1);
    }
    machine_hang();
}

void ppc_machine_halt()
{
    if (ppc_md.board_shutdown)
        ppc_md.board_shutdown();
    if (ppc_md.halt)
        ppc_md.halt();
    machine_hang();
}

void machine_power_off()
{
    if (ppc_md.board_shutdown)
        ppc_md.board_shutdown();
    if (pm_power_off)
        pm_power_off();
    machine_hang();
}

void ppc_printk_progress(const char *s, unsigned short)
{
    if (progress_text_blank(s))
        return;
    printk(KERN_INFO "%s\n", s);
}

// Returns 0 only when a matching device node exists and its parent has device_type "isa". Other
// ports, a missing node or a parent without that property give -ENODEV.
int check_legacy_ioport(unsigned long port)
{
    of_node *np = nullptr;
    if (port == 0x60) {
        np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,303");
        if (!np)
            np = of_find_compatible_node(nullptr, nullptr, "pnpPNP,f03");
        if (!np)
            np = of_find_node_by_type(nullptr, "8042");
    } else if (port == 0x3f0) {
        np = of_find_node_by_type(nullptr, "fdc");
    } else {
        return -ENODEV;
    }
    if (!np)
        return -ENODEV;
    of_node *parent = of_get_parent(np);
    const char *type = parent ? static_cast<const char *>(
                                    of_get_property(parent, "device_type", nullptr))
                              : nullptr;
    return type && !strcmp(type, "isa") ? 0 : -ENODEV;
}

namespace {
unsigned int read_pvr()
{
    unsigned int pvr;
    __asm__ __volatile__("mfspr %0, %1" : "=r"(pvr) : "i"(SPRN_PVR));
    return pvr;
}

// The sequence-file code takes null as the end, so processor 0 is represented by the non-null
// value 1, and the show function subtracts 1 to get the number back.
void *cpuinfo_start(seq_file *, loff_t *pos)
{
    // One processor: position 0 is it, anything later is the end.
    return *pos == 0 ? reinterpret_cast<void *>(1) : nullptr;
}

void *cpuinfo_next(seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return cpuinfo_start(m, pos);
}

void cpuinfo_stop(seq_file *, void *) {}
} // namespace

int ppc_show_cpuinfo(seq_file *m, void *v)
{
    unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
    unsigned int pvr = read_pvr();
    seq_printf(m, "processor\t: %lu\n", n);
    seq_puts(m, "cpu\t\t: ");
    if (cur_cpu_spec->pvr_mask && cur_cpu_spec->cpu_name)
        seq_puts(m, cur_cpu_spec->cpu_name);
    else
        seq_printf(m, "unknown (%08x)", pvr);
    seq_putc(m, '\n');

    // The board's clock hook comes first, then ppc_proc_freq if it is absent or gives 0; if both
    // are 0 the line is left out. For example, 1333333000 Hz prints as 1333.333000MHz.
    unsigned long hz = ppc_md.cpu_clock_hz ? ppc_md.cpu_clock_hz((unsigned)n) : 0;
    if (!hz)
        hz = ppc_proc_freq;
    if (hz)
        seq_printf(m, "clock\t\t: %lu.%06luMHz\n", hz / 1000000, hz % 1000000);
    if (ppc_md.cpuinfo_cpu_lines)
        ppc_md.cpuinfo_cpu_lines(m, (int)n);

    unsigned int major, minor;
    ppc_pvr_revision(pvr, &major, &minor);
    seq_printf(m, "revision\t: %hd.%hd (pvr %04x %04x)\n", (short)major, (short)minor, pvr >> 16,
               pvr & 0xffff);
    // With the fixed 5000000 set in ppc_setup_arch(), this prints 1000.00.
    seq_printf(m, "bogomips\t: %lu.%02lu\n", loops_per_jiffy / 5000, (loops_per_jiffy / 50) % 100);
    seq_putc(m, '\n');

    // One processor: its record ends with the summary.
    seq_printf(m, "timebase\t: %lu\n", (unsigned long)ppc_tb_freq);
    if (ppc_md.name)
        seq_printf(m, "platform\t: %s\n", ppc_md.name);
    of_node *root = of_find_node_by_path("/");
    const char *model = root ? static_cast<const char *>(of_get_property(root, "model", nullptr)) : nullptr;
    if (model)
        seq_printf(m, "model\t\t: %s\n", model);
    if (ppc_md.cpuinfo_lines)
        ppc_md.cpuinfo_lines(m);
    seq_printf(m, "Memory\t\t: %d MB\n", (int)(ppc_total_memory >> 20));
    return 0;
}

constinit const seq_operations ppc_cpuinfo_ops = {
    .start = cpuinfo_start,
    .stop = cpuinfo_stop,
    .next = cpuinfo_next,
    .show = ppc_show_cpuinfo,
};

int ppc_platform_init()
{
    if (ppc_md.progress)
        ppc_md.progress("             ", 0xffff);
    if (ppc_md.init)
        ppc_md.init();
    return 0;
}
// The pointer is placed in an initcall section to be found there; "used" keeps it in the object
// although no code refers to it by name.
__attribute__((used, section(".initcall3.init"))) static int (*const ppc_platform_init_call)() =
    ppc_platform_init;
