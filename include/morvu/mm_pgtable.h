// User page tables: the TLB gather, the walkers, installing and freeing
// last-level tables, fork copy and zap. Two levels: 1024 top-level entries
// of 4 MB, each naming a 4 KB table of 1024 entries.
#pragma once
#include <morvu/mm_types.h>
#include <morvu/rcupdate.h>
#include <asm/pgtable.h>

struct address_space;

inline unsigned pgd_index(unsigned long va) { return (unsigned)(va >> 22); }
inline unsigned pte_index(unsigned long va) { return (unsigned)((va >> 12) & 0x3ff); }
inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long next = (addr + 0x400000ul) & ~0x3ffffful;
    return next - 1 < end - 1 ? next : end;
}
inline unsigned long *pgd_entry(mm_struct *mm, unsigned long va) { return &mm->pgd[pgd_index(va)]; }
inline bool pgd_bad(unsigned long e) { return (e & 0xfff) != 0; }
inline pte_t *pte_offset(unsigned long *pmd, unsigned long va)
{
    return reinterpret_cast<pte_t *>(*pmd & ~0xffful) + pte_index(va);
}
inline bool pte_present(pte_t e) { return e & _PAGE_PRESENT; }
inline bool pte_none(pte_t e) { return e == 0; }
inline unsigned long pte_pfn(pte_t e) { return e >> 12; }
inline pte_t pfn_pte(unsigned long pfn, unsigned long prot) { return (pte_t)((pfn << 12) | (prot & 0xfff)); }

// --- TLB gather -------------------------------------------------------

struct mmu_gather_batch {
    mmu_gather_batch *next;
    unsigned int nr;
    unsigned int max;
    // max page pointers follow
};
inline page **gather_batch_pages(mmu_gather_batch *b) { return reinterpret_cast<page **>(b + 1); }
constexpr unsigned MMU_GATHER_BUNDLE = 8;
constexpr unsigned MAX_GATHER_BATCH = (4096 - sizeof(mmu_gather_batch)) / sizeof(void *);
constexpr unsigned MAX_GATHER_BATCH_COUNT = 10000 / MAX_GATHER_BATCH;
#if __SIZEOF_POINTER__ == 4
static_assert(MAX_GATHER_BATCH == 1021 && MAX_GATHER_BATCH_COUNT == 9);
#endif

struct mmu_table_batch {
    rcu_callback_node rcu;
    unsigned int nr;
    // tables follow
};
inline void **table_batch_tables(mmu_table_batch *b) { return reinterpret_cast<void **>(b + 1); }
constexpr unsigned MAX_TABLE_BATCH = (4096 - sizeof(mmu_table_batch)) / sizeof(void *);

struct mmu_gather {
    mm_struct *mm;
    mmu_table_batch *table_batch;
    unsigned long start, end;
    unsigned int whole_space : 1;
    unsigned int flush_all_needed : 1;
    unsigned int tables_freed : 1;
    unsigned int cleared_leaf : 1;
    unsigned int cleared_level2 : 1;
    unsigned int cleared_level3 : 1;
    unsigned int cleared_level4 : 1;
    unsigned int saw_exec_region : 1;
    unsigned int saw_huge_region : 1;
    unsigned int extra_batches;
    mmu_gather_batch *active_batch;
    mmu_gather_batch builtin_batch;
    page *page_slots[MMU_GATHER_BUNDLE]; // storage of builtin_batch
    unsigned int gathered_page_size;
};

void mmu_gather_begin(mmu_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end);
void mmu_gather_finish(mmu_gather *tlb, unsigned long start, unsigned long end);
void mmu_gather_flush(mmu_gather *tlb);
// True when the caller must flush before adding more.
[[nodiscard]] bool mmu_gather_add_page(mmu_gather *tlb, page *pg, unsigned int size);
// mmu_gather_add_page of a 4 KB page to a gather whose page size is set
// already: a slot store, and a call when the batch fills.
bool mmu_gather_batch_full(mmu_gather *tlb);
inline bool mmu_gather_add_small_page(mmu_gather *tlb, page *pg)
{
    mmu_gather_batch *b = tlb->active_batch;
    unsigned nr = b->nr;
    gather_batch_pages(b)[nr++] = pg;
    b->nr = nr;
    return nr == b->max && mmu_gather_batch_full(tlb);
}
void mmu_gather_add_table(mmu_gather *tlb, void *table);
void mmu_gather_note_entry(mmu_gather *tlb, unsigned long addr);
// The entries from first to last (their addresses, first <= last) cleared.
void mmu_gather_note_entries(mmu_gather *tlb, unsigned long first, unsigned long last);
void mmu_gather_note_table(mmu_gather *tlb, unsigned long addr);
// A change of page size flushes what was gathered at the old one. In line:
// each table a zap walks sets it.
inline void mmu_gather_set_page_size(mmu_gather *tlb, unsigned int size)
{
    if (tlb->gathered_page_size && tlb->gathered_page_size != size && !tlb->whole_space &&
        !tlb->flush_all_needed)
        mmu_gather_flush(tlb);
    tlb->gathered_page_size = size;
}
inline bool mmu_gather_needs_flush(const mmu_gather *tlb)
{
    return tlb->tables_freed || tlb->cleared_leaf || tlb->cleared_level2 || tlb->cleared_level3 ||
           tlb->cleared_level4;
}
// The TLB flushes a gather issued, for the tests.
extern unsigned long mmu_gather_flush_count;

// --- Walkers ----------------------------------------------------------

struct page_walk;
struct page_walk_ops {
    int (*top_entry)(unsigned long *pgd, unsigned long addr, unsigned long next, page_walk *walk) = nullptr;
    int (*level4_entry)(unsigned long *pgd, unsigned long addr, unsigned long next, page_walk *walk) = nullptr;
    int (*level3_entry)(unsigned long *pgd, unsigned long addr, unsigned long next, page_walk *walk) = nullptr;
    int (*table_entry)(unsigned long *pmd, unsigned long addr, unsigned long next, page_walk *walk) = nullptr;
    int (*leaf_entry)(pte_t *pte, unsigned long addr, unsigned long next, page_walk *walk) = nullptr;
    int (*hole)(unsigned long addr, unsigned long next, int depth, page_walk *walk) = nullptr;
    int (*huge_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
                      page_walk *walk) = nullptr;
    int (*region_test)(unsigned long start, unsigned long end, page_walk *walk) = nullptr;
    int (*before_region)(unsigned long start, unsigned long end, page_walk *walk) = nullptr;
    void (*after_region)(page_walk *walk) = nullptr;
};

enum page_walk_action { ACTION_SUBTREE = 0, ACTION_CONTINUE = 1, ACTION_AGAIN = 2 };

struct page_walk {
    const page_walk_ops *ops;
    mm_struct *mm;
    unsigned long *pgd;
    vm_area_struct *vma;
    page_walk_action action;
    bool no_vma;
    void *priv;
};

[[nodiscard]] int page_table_walk_range(mm_struct *mm, unsigned long start, unsigned long end,
                                        const page_walk_ops *ops, void *priv);

constexpr unsigned PAGE_WALK_SYNC = 0x1;
constexpr unsigned PAGE_WALK_MIGRATION = 0x2;
struct page_vma_walk {
    ::page *page;
    vm_area_struct *vma;
    unsigned long address;
    unsigned long *pmd;
    pte_t *pte;
    void *ptl;
    unsigned int flags;
};
bool page_vma_walk_next(page_vma_walk *pvmw);
// Ends a walk early: the table lock of the entry it stands on is released.
void page_vma_walk_done(page_vma_walk *pvmw);

void pgd_report_bad(unsigned long *pgd);
pte_t pte_clear_and_flush(vm_area_struct *vma, unsigned long addr, pte_t *ptep);
bool pte_clear_young_flush(vm_area_struct *vma, unsigned long addr, pte_t *ptep);

// --- Tables, copy and zap -----------------------------------------------

[[nodiscard]] int pte_table_install(mm_struct *mm, unsigned long *pmd);
[[nodiscard]] int kernel_pte_table_alloc(unsigned long *pmd);
page *vma_pte_to_page(vm_area_struct *vma, unsigned long addr, pte_t pte);
void pte_report_bad(vm_area_struct *vma, unsigned long addr, pte_t pte, page *pg);

struct zap_filter {
    address_space *check_mapping;
    unsigned long first_index, last_index;
    ::page *single_page;
};

void free_page_table_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                           unsigned long ceiling);
void free_region_tables(mmu_gather *tlb, vm_area_struct *vma, unsigned long floor, unsigned long ceiling);
[[nodiscard]] int copy_vma_page_tables(vm_area_struct *dst, vm_area_struct *src);
void zap_vma_page_range(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end,
                        zap_filter *filter);
void zap_region_list(mmu_gather *tlb, vm_area_struct *vma, unsigned long start, unsigned long end);
void zap_user_range(vm_area_struct *vma, unsigned long start, unsigned long size);
void zap_one_region(vm_area_struct *vma, unsigned long start, unsigned long size, zap_filter *filter);
void zap_vma_ptes(vm_area_struct *vma, unsigned long start, unsigned long size);
void unmap_mapping_range(address_space *mapping, s64 start, s64 len, int even_cows);

// Entry stores of the processor: the execute filter and the access update.
void ppc_pte_sync_icache(mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t val);
int ppc_pte_update_access(vm_area_struct *vma, unsigned long addr, pte_t *ptep, pte_t val, int dirty);

// --- Inserting pages and frames ---------------------------------------------

[[nodiscard]] int vm_insert_page(vm_area_struct *vma, unsigned long addr, page *pg);
[[nodiscard]] int vm_insert_pages(vm_area_struct *vma, unsigned long addr, page **pages, unsigned long *num);
[[nodiscard]] int vm_map_pages(vm_area_struct *vma, page **pages, unsigned long num);
[[nodiscard]] int vm_map_pages_zero(vm_area_struct *vma, page **pages, unsigned long num);
void vma_mark_fixed_nodump(vm_area_struct *vma);
[[nodiscard]] int remap_pfn_range(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                                  unsigned long prot);
[[nodiscard]] int vm_iomap_memory(vm_area_struct *vma, phys_addr_t start, unsigned long len);
vm_fault_t vmf_insert_pfn_prot(vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long prot);
vm_fault_t vmf_insert_pfn(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
// A frame number tagged with what stands behind it, for the mixed forms.
using pfn_tag = u64;
constexpr pfn_tag PFN_DEV = 1ull << 61;     // device memory
constexpr pfn_tag PFN_MAP = 1ull << 60;     // backed by page descriptors
constexpr pfn_tag PFN_SPECIAL = 1ull << 59; // never treated as a normal page
constexpr pfn_tag PFN_FLAGS_MASK = PFN_DEV | PFN_MAP | PFN_SPECIAL;
inline unsigned long pfn_tag_frame(pfn_tag t) { return (unsigned long)(t & ~(PFN_FLAGS_MASK | (1ull << 63) | (1ull << 62))); }
vm_fault_t vmf_insert_mixed(vm_area_struct *vma, unsigned long addr, pfn_tag pfn);
vm_fault_t vmf_insert_mixed_prot(vm_area_struct *vma, unsigned long addr, pfn_tag pfn, unsigned long prot);
vm_fault_t vmf_insert_mixed_mkwrite(vm_area_struct *vma, unsigned long addr, pfn_tag pfn);
// The present entry of addr and its table lock (which has no state here).
[[nodiscard]] int follow_pte(mm_struct *mm, unsigned long addr, pte_t **ptep, void **ptl);
[[nodiscard]] int follow_pfn(vm_area_struct *vma, unsigned long addr, unsigned long *pfn);
[[nodiscard]] int follow_phys_addr(vm_area_struct *vma, unsigned long addr, unsigned int flags, unsigned long *prot,
                                   phys_addr_t *phys);
// The access operation of device mappings: bytes moved or an error.
int generic_access_phys(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
using pte_apply_fn = int (*)(pte_t *pte, unsigned long addr, void *data);
[[nodiscard]] int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size, pte_apply_fn fn,
                                      void *data);
[[nodiscard]] int apply_to_existing_page_range(mm_struct *mm, unsigned long addr, unsigned long size,
                                               pte_apply_fn fn, void *data);
