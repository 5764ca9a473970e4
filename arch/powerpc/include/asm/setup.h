// Start-up steps of the boot head and the routines they call.
#pragma once
#include <morvu/types.h>
#include <morvu/compiler.h>

struct pt_regs;

extern "C" {
extern const unsigned long kernstart_virt_addr;
extern unsigned long ppc_debugger_pgtable[2];
extern char _stext[], _etext[], _end[], __bss_start[], __bss_stop[];
extern char ppc_vectors_start[], ppc_vectors_end[];

unsigned long ppc_early_setup();
void ppc_machine_early_init(u64 dt_phys);
void ppc_mmu_start();
void ppc_early_mmu_init();
void ppc_early_fixmap_tables();
void udbg_early_init();

phys_addr_t ppc_tlb_lookup_phys(unsigned long ea);
int tlb_switch_to_as1();
void tlb_restore_to_as0(int index, unsigned long offset, void *dt, int bootcpu);
void mmu_set_pid(unsigned long pid);
[[noreturn]] void abort();

unsigned long ppc_reloc_offset();
unsigned long ppc_reloc_address(unsigned long addr);
unsigned long current_stack_frame();
void copy_page(void *to, const void *from);
u64 mul_high_u64(u64 a, u64 b);

// Feature fix-ups and code patching.
void cpu_feature_fixups_boot();
void ppc_feature_keys_init();
int code_patch_write_insn(u32 *addr, u32 insn);
int insn_make_cond_branch(u32 *insn, const u32 *site, unsigned long target, int flags);
unsigned long insn_branch_target(const u32 *site);

// Self-relative addresses of the two start-up patch sites in the string
// routines.
extern const int ppc_memcpy_nocache_site;
extern const int ppc_memset_nocache_site;

// The words the external-interrupt entry reads (the interrupt stacks, the
// board's hooks, the interrupt frame and counters) share one block, which
// the linker script keeps inside one 512-byte window, so that the entry
// reaches them all from one register.
#define __irq_entry_data __section(".data..irq_entry")

// Stacks of the exception levels and of interrupts.
extern void *ppc_crit_stack;
extern void *ppc_dbg_stack;
extern void *ppc_mcheck_stack;
extern void *hardirq_stack;
extern void *softirq_stack;
}

void ppc_early_init_devtree(void *fdt);
void *ppc_alloc_stack();
void ppc_irq_stacks_init();
void ppc_exc_level_stacks_init();

extern unsigned long kernel_pg_dir[1024];

// Branch-conditional flags of insn_make_cond_branch: BO and BI fields.
constexpr int BRANCH_COND_NE = (4 << 21) | (2 << 16);
