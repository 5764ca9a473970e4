// Page-table entry format and the kernel's page-table services.
#pragma once
#include <morvu/types.h>

constexpr u32 _PAGE_PRESENT = 0x001;
constexpr u32 _PAGE_USER = 0x002;
constexpr u32 _PAGE_RW = 0x004;
constexpr u32 _PAGE_DIRTY = 0x008;
constexpr u32 _PAGE_EXEC = 0x010;
constexpr u32 _PAGE_ACCESSED = 0x020;
constexpr u32 _PAGE_ENDIAN = 0x040;
constexpr u32 _PAGE_GUARDED = 0x080;
constexpr u32 _PAGE_COHERENT = 0x100;
constexpr u32 _PAGE_NO_CACHE = 0x200;
constexpr u32 _PAGE_WRITETHRU = 0x400;
constexpr u32 _PAGE_SPECIAL = 0x800;
constexpr u32 PTE_RPN_MASK = 0xfffff000;

constexpr u32 PAGE_KERNEL = 0x2d;
constexpr u32 PAGE_KERNEL_TEXT = 0x31;
constexpr u32 PAGE_KERNEL_RO = 0x21;
constexpr u32 PAGE_KERNEL_NCG = 0x2ad;
constexpr u32 PAGE_KERNEL_NC = 0x22d;
constexpr u32 PAGE_KERNEL_WT = 0x52d;

constexpr unsigned long FIXADDR_START = 0xffbdf000;
constexpr unsigned long FIXADDR_TOP = 0xfffff000;

using pte_t = u32;

// Entries hold the kernel addresses of page-table pages.
extern unsigned long kernel_pg_dir[1024];
extern unsigned long ioremap_bot;
extern void *high_memory;
extern unsigned long isa_mem_base;

pte_t *__find_morvu_pte(unsigned long *pgdir, unsigned long ea, bool *is_huge, unsigned *hshift);
int ppc_map_kernel_page(unsigned long va, phys_addr_t pa, u32 prot);
void ppc_clear_kernel_pte(unsigned long va);
void ppc_change_page_prot(unsigned long first, unsigned long count, u32 prot);
void ppc_protect_kernel_text();
void ppc_protect_init_text();
void ppc_map_lowmem_pages();
void *early_alloc_pgtable(unsigned long size);
int ppc_kernel_read_allowed(unsigned long addr, unsigned long size);
phys_addr_t vmalloc_to_phys(const void *addr);

struct mm_struct;
// Page-table pages: zeroed, with a fragment count of one.
void *pte_table_alloc_page(mm_struct *mm, bool kernel);
void pte_fragment_release(void *table, bool kernel);

