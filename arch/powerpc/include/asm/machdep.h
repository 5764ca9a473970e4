// Board descriptions and the live hook table of the running board.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>
#include <morvu/reboot.h>

// Lays out a board description as a table of hooks and gathers the descriptions of all boards into
// one linker section. define_machine puts a record there, and the start and end symbols let the
// section be walked as an array. machine_id points at a board's own constant record, while ppc_md
// is a separate writable table of the same type, so changing a hook in ppc_md leaves the
// description as it was.
struct device;
struct seq_file;
struct pci_dev;
struct pci_bus;
struct pci_host_bridge;
struct pci_hose;
struct rtc_calendar_time;
struct pt_regs;
struct file;

// 56 word slots; unused slots stay zero.
struct machine_desc {
    // The null defaults let a description name only the hooks it needs; a hook that may be left
    // out has to be tested before it is called.
    const char *name = nullptr;                                          // 0
    void (*dma_set_mask)(device *dev, u64 mask) = nullptr;               // 1
    int (*probe)() = nullptr;                                            // 2
    void (*setup_arch)() = nullptr;                                      // 3
    void (*cpuinfo_lines)(seq_file *m) = nullptr;                        // 4
    void (*cpuinfo_cpu_lines)(seq_file *m, int cpu) = nullptr;           // 5
    unsigned long (*cpu_clock_hz)(unsigned cpu) = nullptr;               // 6
    void (*irq_setup)() = nullptr;                                       // 7
    unsigned int (*irq_pending_get)() = nullptr;                         // 8
    void (*pci_start_fixup)() = nullptr;                                 // 9
    void (*pci_irq_fixup)(pci_dev *dev) = nullptr;                       // 10
    int (*pci_root_bridge_prepare)(pci_host_bridge *bridge) = nullptr;   // 11
    void (*host_bridges_find)() = nullptr;                               // 12
    // Keeps restart in slot 14, at byte offset 56 with 4-byte words.
    unsigned long unused13 = 0;                                    // 13
    void (*restart)(const char *cmd) = nullptr;                          // 14
    void (*halt)() = nullptr;                                            // 15
    void (*panic)(const char *str) = nullptr;                            // 16
    unsigned long unused17 = 0;                                    // 17
    int (*rtc_time_set)(rtc_calendar_time *tm) = nullptr;                         // 18
    void (*rtc_time_get)(rtc_calendar_time *tm) = nullptr;                        // 19
    unsigned long unused20_22[3] = {};                              // 20-22
    void (*decrementer_calibrate)() = nullptr;                           // 23
    void (*progress)(const char *s, unsigned short code) = nullptr;      // 24
    unsigned long unused25_31[7] = {};                              // 25-31
    int (*machine_check_early)(pt_regs *regs) = nullptr;                 // 32
    int (*machine_check_exception)(pt_regs *regs) = nullptr;             // 33
    unsigned long unused34_39[6] = {};                              // 34-39
    u32 (*phys_mem_access_prot)(file *f, unsigned long pfn, unsigned long size, u32 prot) = nullptr; // 40
    void (*power_save)() = nullptr;                                      // 41
    void (*pmc_enable)() = nullptr;                                      // 42
    unsigned long unused43_44[2] = {};                              // 43-44
    void (*init)() = nullptr;                                            // 45
    unsigned long unused46 = 0;                                    // 46
    void (*pci_after_start)() = nullptr;                                 // 47
    int (*pci_exclude_device)(pci_hose *hose, unsigned char bus, unsigned char devfn) = nullptr; // 48
    void (*pci_resources_fixup)(pci_dev *dev) = nullptr;                 // 49
    void (*pcibios_fixup_bus)(pci_bus *bus) = nullptr;                   // 50
    void (*pci_host_fixup)(pci_hose *hose) = nullptr;              // 51
    void (*pci_bus_device_added)(pci_dev *dev) = nullptr;                // 52
    unsigned long (*pci_default_alignment)() = nullptr;                  // 53
    void (*board_shutdown)() = nullptr;                                  // 54
    unsigned long unused55 = 0;                                    // 55
};
// Each slot is one word, so the table is 224 bytes on this 32-bit processor. A hook added without
// giving up a filler word stops the build, but two swapped members would pass unnoticed.
static_assert(sizeof(machine_desc) == 56 * sizeof(unsigned long));

extern machine_desc ppc_md;
extern const machine_desc *machine_id;
extern void (*pm_power_off)();

// The used attribute keeps a record that no code refers to by name. A const object has internal
// linkage in C++ unless it was declared extern first, so a new board also needs an extern
// declaration here before machine_is can name it from another source file.
#define define_machine(sym) \
    __attribute__((used, section(".machine.desc"), aligned(4))) const machine_desc mach_##sym

extern const machine_desc __machine_desc_start[], __machine_desc_end[];

// The boards' descriptions, exported.
extern const machine_desc mach_firebox_t10, mach_red_15w_rev1, mach_tl_duz4900_v1;

// Compares addresses, not name strings, so a copy of a description does not match, nor does a null
// machine_id.
#define machine_is(sym) (machine_id == &mach_##sym)

char *ppc_setup_arch();

// The time-base and processor frequencies in Hz.
extern u32 ppc_tb_freq;
// Being 32 bits wide, it can hold at most 4294967295 Hz, just under 4.3 GHz.
extern u32 ppc_proc_freq;

// /proc/cpuinfo: one record per processor; the iterator value is the
// processor number plus one.
struct seq_operations;
extern const seq_operations ppc_cpuinfo_ops;
// v carries a number, not an address: processor 0 arrives as 1, since a null iterator would end
// the seq_file walk.
int ppc_show_cpuinfo(seq_file *m, void *v);
void machine_probe();
[[noreturn]] void machine_hang();
void ppc_printk_progress(const char *s, unsigned short code);
int check_legacy_ioport(unsigned long port);
int ppc_platform_init();
