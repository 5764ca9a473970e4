// Page migration: moving a page's contents, cache slot, state and every
// mapping to another physical page; and the movable-page marks of drivers
// whose pages migrate without the LRU.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/mm.h>

struct page;
struct address_space;
struct mm_struct;

enum migrate_mode : int {
    MIGRATE_ASYNC = 0,       // never block
    MIGRATE_SYNC_LIGHT = 1,  // may block, not on writeback
    MIGRATE_SYNC = 2,        // may wait for writeback and write dirty pages
    MIGRATE_SYNC_NO_COPY = 3 // as MIGRATE_SYNC; the caller copies the data
};

enum migrate_reason : int {
    MR_COMPACTION = 0,
    MR_MEMORY_FAILURE = 1,
    MR_MEMORY_HOTPLUG = 2,
    MR_SYSCALL = 3,
    MR_MEMPOLICY_MBIND = 4,
    MR_NUMA_MISPLACED = 5,
};

using new_page_fn = page *(*)(page *old, unsigned long priv);
using free_page_fn = void (*)(page *newpage, unsigned long priv);

// Moves every page of the list; pages left (failed or still busy) stay on
// it for the caller to put back. Returns the number not moved, or -ENOMEM.
// May sleep.
[[nodiscard]] int migrate_page_list(list_head *from, new_page_fn get_new_page, free_page_fn put_new_page,
                                    unsigned long priv, int mode, int reason);

// Generic migratepage operations; both pages locked.
[[nodiscard]] int migrate_page(address_space *mapping, page *newpage, page *pg, int mode);
[[nodiscard]] int buffer_migrate_page(address_space *mapping, page *newpage, page *pg, int mode);
[[nodiscard]] int buffer_migrate_page_norefs(address_space *mapping, page *newpage, page *pg, int mode);
[[nodiscard]] int migrate_page_move_mapping(address_space *mapping, page *newpage, page *pg, int extra_count);
void migrate_page_copy(page *newpage, page *pg);
void migrate_page_states(page *newpage, page *pg);

[[nodiscard]] int movable_page_isolate(page *pg, unsigned int mode);
void movable_pages_put_back(list_head *l);
int migrate_prepare_drain();

// Sleeps until the migration entry at addr is gone (fault and lookup paths).
void migration_entry_wait(mm_struct *mm, unsigned long *pmd, unsigned long addr);

// Driver-movable pages: the mapping word carries the movable tag (2).
void __SetPageMovable(page *pg, address_space *mapping);
void __ClearPageMovable(page *pg);
bool PageMovable(page *pg);
// The tag alone, without asking the driver.
inline bool page_movable_tagged(const page *pg)
{
    return (reinterpret_cast<unsigned long>(pg->mapping) & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}
