// The page cache core: the tree of a mapping's pages, lock-free lookups,
// insertion and removal under the tree lock, the hashed page wait queues
// with their lock hand-off, page I/O completion and write-error recording.
#include <morvu/pagemap.h>
#include <morvu/backing-dev.h>
#include <morvu/bitops.h>
#include <morvu/bug.h>
#include <morvu/file_table.h>
#include <morvu/errno.h>
#include <morvu/fs.h>
#include <morvu/init.h>
#include <morvu/irqflags.h>
#include <morvu/memcontrol.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/mmzone.h>
#include <morvu/page_alloc.h>
#include <morvu/panic.h>
#include <morvu/printk.h>
#include <morvu/rcupdate.h>
#include <morvu/sched.h>
#include <morvu/swap.h>
#include <morvu/task_mm.h>
#include <morvu/writeback.h>
#include "page_alloc_services.h"
#include "filemap_deps.h"
#include "filemap_lookup.h"

// Maps page indexes of a file to pages through the i_pages tree and lets tasks sleep on page flag
// bits. Lookups take a reference first and then reread the slot, retrying if it changed. Insertion
// and removal change the tree and its counters with interrupts masked, and the tree owns one
// reference to each page in it. Sleepers queue in this table, which is shared by hash, and
// PG_waiters tells the unlocking side whether a wake is needed. I/O completion ends in the same
// wake path and records write errors in the mapping for later sync calls.
constinit wait_queue page_wait_table[PAGE_WAIT_TABLE_SIZE] = {};
// How many rounds a sleeper competes for the lock before it asks for a hand-off. With 5 the
// counter runs 4, 3, 2, 1, 0 in page_bit_wait_common, and the sixth round hands off; with 0 the
// first one does.
constinit int sysctl_page_lock_unfairness = 5;

// Tree-node allocations keep only the reclaim behaviour of the caller.
#define GFP_RECLAIM_MASK 0xbeee0u

// The flag bits of a compound page that are waited on live in its head page.
static inline unsigned long &page_flags_word(page *pg) { return compound_head(pg)->flags; }

void page_wait_table_setup()
{
    for (wait_queue &wq : page_wait_table)
        __init_waitqueue_head(&wq, "&page_wait_table[i]", nullptr);
    page_writeback_setup();
}

// Gives a usable device even without a mapping or host, so callers need no null test.
backing_dev_info *mapping_backing_dev(address_space *mapping)
{
    if (!mapping || !mapping->host)
        return &noop_backing_dev_info;
    return inode_backing_dev(mapping->host);
}

// --- Lookups ---

// The general walk, for entries the direct one does not decide.
void *page_cache_entry_get_slow(address_space *mapping, unsigned long index)
{
    XA_STATE(xas, &mapping->i_pages, index);
    void *entry;
    for (;;) {
        xas_reset(&xas);
        entry = xas_load(&xas);
        if (xas_retry(&xas, entry))
            continue;
        // Holes and value entries go back as they are, without a reference; callers must test for
        // a value entry before they use the result as a page.
        if (!entry || xa_is_value(entry))
            break;
        page *head = compound_head(static_cast<page *>(entry));
        atomic_inc(&head->_refcount);
        if (unlikely(entry != xas_reload(&xas))) {
            put_page(head);
            continue;
        }
        break;
    }
    return entry;
}

// The one local whose address is taken is the entry the inlined slot walk
// fills in: nothing to guard.
__unguarded void *page_cache_entry_get(address_space *mapping, unsigned long index)
{
    return entry_get_referenced(mapping, index);
}

// As page_cache_entry_get, its walk in line: a write's lookup of each page.
__unguarded void *page_cache_entry_get_locked(address_space *mapping, unsigned long index)
{
    return entry_get_locked(mapping, index);
}

// Returns a referenced page, or null on a miss without cache_get_create, on a contended lock with
// cache_get_nowait, or when allocation or insertion fails. A value entry counts as a miss.
page *pagecache_get_page(address_space *mapping, unsigned long index, unsigned fgp_flags, gfp_t gfp)
{
    for (;;) {
        void *entry = page_cache_entry_get(mapping, index);
        page *pg = xa_is_value(entry) ? nullptr : static_cast<page *>(entry);
        if (pg) {
            if (fgp_flags & cache_get_lock) {
                if (fgp_flags & cache_get_nowait) {
                    if (!trylock_page(pg)) {
                        put_page(pg);
                        return nullptr;
                    }
                } else {
                    lock_page(pg);
                }
                // The page may have been removed from this mapping while the task slept for its
                // lock, so the lookup starts again.
                if (unlikely(compound_head(pg)->mapping != mapping)) {
                    unlock_page(pg);
                    put_page(pg);
                    continue;
                }
            }
            if (fgp_flags & cache_get_accessed)
                mark_page_accessed(pg);
            return pg;
        }
        if (!(fgp_flags & cache_get_create))
            return nullptr;
        if ((fgp_flags & cache_get_write) && bdi_cap_writeback(mapping_backing_dev(mapping)))
            gfp |= __GFP_WRITE;
        if (fgp_flags & cache_get_nofs)
            gfp &= ~__GFP_FS;
        pg = alloc_page(gfp);
        if (!pg)
            return nullptr;
        // A new page comes out of add_to_page_cache_lru locked, so a caller that creates pages
        // must expect the lock or ask for cache_get_for_mmap. Adding the flag also makes a retry
        // after -EEXIST return the other task's page locked.
        if (WARN_ON_ONCE(!(fgp_flags & (cache_get_lock | cache_get_for_mmap))))
            fgp_flags |= cache_get_lock;
        if (fgp_flags & cache_get_accessed)
            pg->flags |= 1ul << PG_referenced;
        int err = add_to_page_cache_lru(pg, mapping, index, gfp);
        if (unlikely(err)) {
            put_page(pg);
            // Another task inserted a page at this index first; the next round finds that one.
            if (err == -EEXIST)
                continue;
            return nullptr;
        }
        if (fgp_flags & cache_get_for_mmap)
            unlock_page(pg);
        return pg;
    }
}

// Takes a reference, then checks that the slot still holds the entry. On false the reference is
// gone and the walk is reset, so the caller's continue looks at the same index again.
bool page_cache_get_confirm(xa_state *xas, void *entry)
{
    page *head = compound_head(static_cast<page *>(entry));
    atomic_inc(&head->_refcount);
    if (likely(entry == xas_reload(xas)))
        return true;
    put_page(head);
    xas_reset(xas);
    return false;
}

// Unlike the page gathers it also returns value entries, which carry no index of their own; hence
// the second array. Pages come with a reference that the caller must drop, value entries without
// one.
unsigned page_cache_entries_gather(address_space *mapping, unsigned long start, unsigned nr_entries,
                                   void **entries, unsigned long *indices)
{
    XA_STATE(xas, &mapping->i_pages, start);
    unsigned ret = 0;
    if (!nr_entries)
        return 0;
    rcu_read_lock();
    void *entry;
    xas_for_each(&xas, entry, ~0ul) {
        if (xas_retry(&xas, entry))
            continue;
        if (!xa_is_value(entry) && !page_cache_get_confirm(&xas, entry))
            continue;
        indices[ret] = xas.xa_index;
        entries[ret] = entry;
        if (++ret == nr_entries)
            break;
    }
    rcu_read_unlock();
    return ret;
}

// The range gathers share one walk: pages only, optionally only tagged ones.
static unsigned pages_gather(address_space *mapping, unsigned long *start, unsigned long end,
                             bool tagged, xa_mark_t tag, unsigned nr_pages, page **pages)
{
    // With pages at 2, 5 and 7, a range of 0 to 9 and room for two, the first call returns 2 and 5
    // and sets *start to 6; the second returns 7 and sets it to 10.
    XA_STATE(xas, &mapping->i_pages, *start);
    unsigned ret = 0;
    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
    for (;;) {
        void *entry = tagged ? xas_find_marked(&xas, end, tag) : xas_find(&xas, end);
        if (!entry)
            break;
        if (xas_retry(&xas, entry) || xa_is_value(entry))
            continue;
        if (!page_cache_get_confirm(&xas, entry))
            continue;
        pages[ret] = static_cast<page *>(entry);
        if (++ret == nr_pages) {
            *start = xas.xa_index + 1;
            rcu_read_unlock();
            return ret;
        }
    }
    rcu_read_unlock();
    // The walk reached the end: the next call starts past it, unless the
    // end is the last index, which stays.
    *start = end == ~0ul ? ~0ul : end + 1;
    return ret;
}

unsigned page_cache_pages_gather_range(address_space *mapping, unsigned long *start, unsigned long end,
                                       unsigned nr_pages, page **pages)
{
    return pages_gather(mapping, start, end, false, 0, nr_pages, pages);
}

unsigned find_get_pages_range_tag(address_space *mapping, unsigned long *index, unsigned long end,
                                  xa_mark_t tag, unsigned nr_pages, page **pages)
{
    return pages_gather(mapping, index, end, true, tag, nr_pages, pages);
}

unsigned find_get_pages_contig(address_space *mapping, unsigned long index, unsigned nr_pages,
                               page **pages)
{
    // Stops at the first gap: with pages at 4, 5 and 7, a call from index 4 returns two.
    if (unlikely(!nr_pages))
        return 0;
    xarray *xa = &mapping->i_pages;
    unsigned ret = 0;
    rcu_read_lock();
    // A leaf's slots in turn, one walk down per leaf; anything but a page
    // or the run's end goes to the general walk from that index.
    while (ret < nr_pages) {
        xa_node *leaf = page_tree_leaf(xa, index);
        if (!leaf)
            goto general;
        // The slots this leaf gives the run: up to its end or the count.
        void **slot = &leaf->slots[index & XA_CHUNK_MASK];
        unsigned n = XA_CHUNK_SIZE - (unsigned)(index & XA_CHUNK_MASK);
        if (n > nr_pages - ret)
            n = nr_pages - ret;
        for (; n; n--, slot++) {
            // Page pointers are aligned, so a set bit among the low two marks a value or internal
            // entry.
            void *entry = READ_ONCE(*slot);
            // A value entry or a hole ends the run, an internal one needs the walk.
            if (unlikely(!entry || (reinterpret_cast<unsigned long>(entry) & 3))) {
                if (!entry || xa_is_value(entry))
                    goto out;
                goto general;
            }
            page *head = compound_head(static_cast<page *>(entry));
            atomic_inc(&head->_refcount);
            // The page may have been freed and reused before the reference.
            if (unlikely(READ_ONCE(*slot) != entry)) {
                put_page(head);
                goto general;
            }
            pages[ret++] = static_cast<page *>(entry);
            index++;
        }
        // No run goes on past the last index.
        if (unlikely(!index))
            goto out;
    }
    goto out;
general:
    {
        // Resumes at the first index not yet taken; the pages already collected stay, and ret goes
        // on counting.
        XA_STATE(xas, xa, index);
        for (void *entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
            if (xas_retry(&xas, entry))
                continue;
            if (xa_is_value(entry))
                break;
            if (!page_cache_get_confirm(&xas, entry))
                continue;
            pages[ret] = static_cast<page *>(entry);
            if (++ret == nr_pages)
                break;
        }
    }
out:
    rcu_read_unlock();
    return ret;
}

// Finds the first hole or value entry at or after index: with pages at 10 and 11 and nothing at
// 12, a call from 10 returns 12. The first xas_next on a fresh state loads index itself rather
// than the one after it.
unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->i_pages, index);
    while (max_scan--) {
        void *entry = xas_next(&xas);
        if (!entry || xa_is_value(entry))
            break;
        if (xas.xa_index == 0)
            break;
    }
    return xas.xa_index;
}

// The same search downwards: with pages at 8, 9 and 10 and none at 7, a call from 10 returns 7.
unsigned long page_cache_prev_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->i_pages, index);
    while (max_scan--) {
        void *entry = xas_prev(&xas);
        if (!entry || xa_is_value(entry))
            break;
        if (xas.xa_index == (decltype(xas.xa_index))~0u)
            break;
    }
    return xas.xa_index;
}

// Both byte positions are inclusive, so with 4096-byte pages 4095 to 4096 covers indexes 0 and 1.
// No reference is taken, so the answer can be out of date once the read section ends.
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    if (end_byte < start_byte)
        return false;
    XA_STATE(xas, &mapping->i_pages, (unsigned long)(start_byte >> PAGE_SHIFT));
    const unsigned long max = (unsigned long)(end_byte >> PAGE_SHIFT);
    bool found = false;
    rcu_read_lock();
    for (;;) {
        void *entry = xas_find(&xas, max);
        if (xas_retry(&xas, entry))
            continue;
        if (!entry)
            break;
        if (xa_is_value(entry))
            continue;
        found = true;
        break;
    }
    rcu_read_unlock();
    return found;
}

page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned flags)
{
    unsigned fgp = cache_get_lock | cache_get_write | cache_get_create;
    if (flags & write_begin_nofs)
        fgp |= cache_get_nofs;
    page *pg = pagecache_get_page(mapping, index, fgp, mapping->gfp_mask);
    // A page still being written to a device that needs stable contents must not be modified until
    // that write ends.
    if (pg)
        wait_for_stable_page(pg);
    return pg;
}

// --- Insertion and removal ---

void mapping_set_update(xa_state *xas, address_space *mapping)
{
    // Shared-memory mappings keep no shadows, so their tree nodes need no workingset tracking.
    if (!mapping_is_shmem(mapping))
        xas_set_update(xas, workingset_node_update);
}

// Needs a locked page that is not swap-backed. On success the tree holds its own reference; on
// failure the mapping field, the charge and that reference are undone, and the caller's reference
// is untouched. A page already at the index gives -EEXIST.
int page_cache_insert(page *pg, address_space *mapping, unsigned long index, gfp_t gfp, void **shadowp)
{
    XA_STATE(xas, &mapping->i_pages, index);
    mapping_set_update(&xas, mapping);
    BUG_ON(!PageLocked(pg));
    BUG_ON(PageFlag(pg, PG_swapbacked));

    get_page(pg);
    // Set before the store, because a lock-free lookup can find the page as soon as it is in the
    // tree.
    pg->mapping = mapping;
    pg->index = index;

    int err = memcg_charge_page(pg, get_current()->mm, gfp);
    if (!err) {
        gfp &= GFP_RECLAIM_MASK;
        // A store that lacks a tree node fails inside the masked section; xas_nomem then allocates
        // one with interrupts restored and asks for another round. Other errors, such as -EEXIST,
        // end the loop.
        do {
            {
                irq_save_guard irq;
                void *old = nullptr;
                for (void *e = xas_find_conflict(&xas); e; e = xas_find_conflict(&xas)) {
                    old = e;
                    if (!xa_is_value(e)) {
                        xas_set_err(&xas, -EEXIST);
                        break;
                    }
                }
                if (!xas_error(&xas)) {
                    if (old && shadowp)
                        *shadowp = old;
                    xas_store(&xas, pg);
                    if (!xas_error(&xas)) {
                        // The value entry that was here is now overwritten, so it leaves the count
                        // of exceptional entries.
                        if (old)
                            mapping->nrexceptional--;
                        mapping->nrpages++;
                        page_lruvec_stat_add(pg, NR_FILE_PAGES, 1);
                    }
                }
            }
        } while (xas_nomem(&xas, gfp));
        err = xas_error(&xas);
        if (err)
            memcg_uncharge_page(pg);
    }
    if (err) {
        pg->mapping = nullptr;
        put_page(pg);
        return err;
    }
    return 0;
}

// Reports no shadow and adds the page to no LRU list; the caller must already hold the page lock.
int add_to_page_cache_locked(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
    return page_cache_insert(pg, mapping, index, gfp, nullptr);
}

int add_to_page_cache_lru(page *pg, address_space *mapping, unsigned long index, gfp_t gfp)
{
    void *shadow = nullptr;
    // A plain, non-atomic update, which is right only while no other task can reach the page. On
    // success the page stays locked.
    pg->flags |= 1ul << PG_locked;
    int ret = page_cache_insert(pg, mapping, index, gfp, &shadow);
    if (unlikely(ret)) {
        pg->flags &= ~(1ul << PG_locked);
        return ret;
    }
    WARN_ON_ONCE(PageFlag(pg, PG_active));
    // A shadow means that a page at this index was evicted earlier. Pages allocated for writing
    // skip the refault check, as their old contents are about to be replaced.
    if (!(gfp & __GFP_WRITE) && shadow)
        workingset_check_refault(pg, shadow);
    lru_cache_add(pg);
    return 0;
}

// A page still mapped when it leaves the cache: reported, and its
// mappings' references dropped when the file is going away.
noinline __attribute__((cold)) static void page_cache_mapped_report(address_space *mapping, page *pg)
{
    printk(KERN_ALERT "BUG: Bad page cache in process %s  pfn:%05lx\n", get_current()->comm, page_to_pfn(pg));
    dump_page(pg, "still mapped when deleted");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, false);
    // The number of mappings is the map count field plus one.
    const int mapcount = __page_mapcount(pg);
    // The count must cover the mappings plus two more references. For two mappings _mapcount is 1
    // and mapcount 2, so at least 4 references are needed before 2 are dropped; -1 then means
    // unmapped.
    if (test_bit(mapping_flag_exiting, &mapping->flags) && page_ref_count(pg) >= mapcount + 2) {
        atomic_set(&pg->_mapcount, -1);
        atomic_sub(mapcount, &pg->_refcount);
    }
}

// Before a page leaves the tree (tree lock held).
[[gnu::always_inline]] static inline void page_cache_unaccount(address_space *mapping, page *pg, bool count_file)
{
    // An order-0 page's map count says it without a call.
    if (unlikely((PageCompound(pg) || atomic_read(&pg->_mapcount) >= 0) && page_mapped(pg)))
        page_cache_mapped_report(mapping, pg);
    // The uncounted form skips this, so its caller has to account for NR_FILE_PAGES itself.
    if (count_file)
        page_lruvec_stat_add(pg, NR_FILE_PAGES, -1);
    if (PageFlag(pg, PG_swapbacked))
        page_lruvec_stat_add(pg, NR_SHMEM, -1);
    if (WARN_ON_ONCE(PageFlag(pg, PG_dirty)))
        page_clean_account(pg, mapping, mapping_wb(mapping));
}

[[gnu::always_inline]] static inline void page_cache_delete(page *pg, void *shadow, bool count_file)
{
    // A null shadow leaves a hole; otherwise the shadow takes the page's slot. The tree's
    // reference is not dropped here: that is left to the caller, after interrupts are back on, as
    // delete_from_page_cache does.
    address_space *mapping = static_cast<address_space *>(pg->mapping);
    // Tested first, from the flags word the accounting's tests read too.
    BUG_ON(!PageLocked(pg));
    page_cache_unaccount(mapping, pg, count_file);

    XA_STATE(xas, &mapping->i_pages, pg->index);
    // A page that leaves a shadow is no shared-memory page (those are
    // swap-backed and never leave one): its mapping needs no test.
    if (shadow)
        xas_set_update(&xas, workingset_node_update);
    else
        mapping_set_update(&xas, mapping);
    // The page's slot exists: from the load the store needs no walk of
    // its own from the top, nor a test of the tree's height.
    xas_load(&xas);
    xas_store(&xas, shadow);
    // A tree without a mark anywhere (a clean cache) has none to clear.
    if (mapping->i_pages.xa_flags & (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_MARK_0) | XA_FLAGS_MARK(XA_MARK_1) |
                                     XA_FLAGS_MARK(XA_MARK_2)))
        xas_init_marks(&xas);
    pg->mapping = nullptr;
    // Without a branch: the test's result would be kept in a condition
    // field the function must save across its calls.
    mapping->nrexceptional += shadow != nullptr;
    // Published after the value count: a final truncation never sees both
    // counts at zero while a shadow exists.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    mapping->nrpages--;
}

void page_cache_delete_locked(page *pg, void *shadow) { page_cache_delete(pg, shadow, true); }

void page_cache_delete_uncounted(page *pg, void *shadow) { page_cache_delete(pg, shadow, false); }

// The hook runs while the tree's reference still keeps the page alive.
static void page_cache_free_page(address_space *mapping, page *pg)
{
    if (mapping->a_ops && mapping->a_ops->freepage)
        mapping->a_ops->freepage(pg);
    put_page(pg);
}

void delete_from_page_cache(page *pg)
{
    BUG_ON(!PageLocked(pg));
    // Read now, because the deletion clears pg->mapping.
    address_space *mapping = page_mapping(pg);
    {
        irq_save_guard irq;
        page_cache_delete_locked(pg, nullptr);
    }
    page_cache_free_page(mapping, pg);
}

// The pages must be locked, belong to this mapping and be sorted by rising index, since a single
// upward walk matches them in turn. With a batch of 3 and 5, the page at 4 is passed over. A page
// out of order would never match and would stop the removal of those after it.
void page_cache_remove_batch(address_space *mapping, pagevec *pvec)
{
    const unsigned nr = pagevec_count(pvec);
    if (!nr)
        return;
    {
        irq_save_guard irq;
        for (unsigned i = 0; i < nr; i++)
            page_cache_unaccount(mapping, pvec->pages[i], true);
        XA_STATE(xas, &mapping->i_pages, pvec->pages[0]->index);
        mapping_set_update(&xas, mapping);
        unsigned i = 0, removed = 0;
        void *entry;
        xas_for_each(&xas, entry, ~0ul) {
            if (i >= nr)
                break;
            if (xa_is_value(entry))
                continue;
            page *pg = static_cast<page *>(entry);
            if (pg != pvec->pages[i])
                continue;
            WARN_ON_ONCE(!PageLocked(pg));
            pg->mapping = nullptr;
            i++;
            xas_store(&xas, nullptr);
            xas_init_marks(&xas);
            removed++;
        }
        mapping->nrpages -= removed;
    }
    // Hooks and final frees run after the masked section, which keeps that section short.
    for (unsigned i = 0; i < nr; i++)
        page_cache_free_page(mapping, pvec->pages[i]);
}

// The new page takes over the slot, index and memory charge, so nrpages stays the same. The slot
// already exists, so the store needs no new node and no retry loop.
int replace_page_cache_page(page *old, page *newpage, gfp_t)
{
    address_space *mapping = static_cast<address_space *>(old->mapping);
    const unsigned long index = old->index;
    XA_STATE(xas, &mapping->i_pages, index);
    mapping_set_update(&xas, mapping);
    get_page(newpage);
    newpage->mapping = mapping;
    newpage->index = index;
    memcg_migrate_charge(old, newpage);
    {
        irq_save_guard irq;
        xas_store(&xas, newpage);
        old->mapping = nullptr;
        page_lruvec_stat_add(old, NR_FILE_PAGES, -1);
        page_lruvec_stat_add(newpage, NR_FILE_PAGES, 1);
        if (PageFlag(old, PG_swapbacked))
            page_lruvec_stat_add(old, NR_SHMEM, -1);
        if (PageFlag(newpage, PG_swapbacked))
            page_lruvec_stat_add(newpage, NR_SHMEM, 1);
    }
    page_cache_free_page(mapping, old);
    return 0;
}

int try_to_release_page(page *pg, gfp_t gfp)
{
    BUG_ON(!PageLocked(pg));
    // Returns 0 for a page under writeback, whose buffers are still in use by the I/O.
    if (PageFlag(pg, PG_writeback))
        return 0;
    address_space *mapping = page_mapping(pg);
    if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(pg, gfp);
    return try_to_free_buffers(pg);
}

// --- Locking and waiting ---

int page_wake_function(wait_entry *wait, unsigned mode, int, void *arg)
{
    // Run for each entry the wake pass visits. 0 passes to the next entry, 1 reports an exclusive
    // sleeper woken, and -1 stops the pass.
    const page_wake_key *key = static_cast<page_wake_key *>(arg);
    page_wait_entry *pw = container_of(wait, page_wait_entry, wait);
    if (pw->pg != key->pg)
        return 0;
    // Set even if the sleeper waits for another bit, so that page_bit_wake keeps PG_waiters for
    // it.
    const_cast<page_wake_key *>(key)->page_match = 1;
    if (pw->bit_nr != key->bit_nr)
        return 0;
    unsigned flags = wait->flags;
    if (flags & page_wait_exclusive) {
        // Another task has already retaken the lock, so waking this sleeper would be useless. It
        // stays queued, and that task's unlock finds PG_waiters still set.
        if (test_bit(key->bit_nr, &page_flags_word(key->pg)))
            return -1;
        if (flags & page_wait_handoff) {
            // The waker takes the lock on the sleeper's behalf, so no running task can slip in
            // before the sleeper runs.
            if (test_and_set_bit(key->bit_nr, &page_flags_word(key->pg)))
                return -1;
            flags |= page_wait_done;
        }
    }
    // The release pairs with the acquire load in page_bit_wait_common: a sleeper that sees the
    // woken flag also sees what was done before it.
    __atomic_store_n(&wait->flags, flags | page_wait_woken, __ATOMIC_RELEASE);
    wake_up_state(static_cast<task_struct *>(wait->task), mode);
    // Last: once unlinked the sleeper may return and its entry vanish.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    list_del_init(&wait->link);
    return (flags & page_wait_exclusive) ? 1 : 0;
}

void page_bit_wake(page *pg, int bit_nr)
{
    pg = compound_head(pg);
    wait_queue *q = page_waitqueue(pg);
    page_wake_key key = {pg, bit_nr, 0};
    wait_entry bookmark = {0, nullptr, nullptr, {}};
    INIT_LIST_HEAD(&bookmark.link);

    unsigned long flags = arch_local_irq_save();
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    // A long queue is woken in batches. The bookmark entry keeps the place in the queue while
    // interrupts are let in between batches.
    while (bookmark.flags & WQ_FLAG_BOOKMARK) {
        arch_local_irq_restore(flags);
        flags = arch_local_irq_save();
        __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    }
    // A queue shared with other pages does not keep this page's bit set.
    if (!waitqueue_active(q) || !key.page_match)
        ClearPageFlag(pg, PG_waiters);
    arch_local_irq_restore(flags);
}

// An exclusive waiter returns owning the bit, a shared one once it was clear or a wake came. The
// drop kind waits like shared but gives up its page reference once it is queued.
enum class page_wait_kind { exclusive, shared, drop };

static int page_bit_wait_common(wait_queue *q, page *pg, int bit_nr, unsigned state, page_wait_kind kind)
{
    int unfairness = sysctl_page_lock_unfairness;
    task_struct *tsk = get_current();
    page_wait_entry pw;
    pw.pg = pg;
    pw.bit_nr = bit_nr;
    pw.wait.task = tsk;
    pw.wait.callback = page_wake_function;
    INIT_LIST_HEAD(&pw.wait.link);
    unsigned long &word = page_flags_word(pg);
    const bool exclusive = kind == page_wait_kind::exclusive;

repeat:
    // Starts a fresh round. After a lost race the waker has already unlinked the entry, so it can
    // be queued again, at the tail.
    pw.wait.flags = 0;
    if (exclusive) {
        pw.wait.flags = page_wait_exclusive;
        if (--unfairness < 0)
            pw.wait.flags |= page_wait_handoff;
    }
    {
        irq_save_guard irq;
        // Set before the bit is tested. unlock_page clears the lock and reads PG_waiters in one
        // atomic step, so either it sees this flag and wakes, or the test below finds the bit
        // clear. The other order could miss the wake and sleep on.
        SetPageFlag(pg, PG_waiters);
        const bool got = exclusive ? !test_and_set_bit(bit_nr, &word) : !test_bit(bit_nr, &word);
        if (got)
            pw.wait.flags |= page_wait_woken | page_wait_done;
        else
            list_add_tail(&pw.wait.link, &q->entries);
    }
    // From here the page may be freed, and neither it nor its flags word is touched again on this
    // path.
    if (kind == page_wait_kind::drop) {
        put_page(pg);
        kind = page_wait_kind::shared;
    }

    for (;;) {
        // The state is set before the flags are read, so a wake arriving in between makes the task
        // runnable again and io_schedule does not lose it.
        set_current_state(state);
        const unsigned flags = __atomic_load_n(&pw.wait.flags, __ATOMIC_ACQUIRE);
        if (!(flags & page_wait_woken)) {
            if (signal_pending_state(state, tsk))
                break;
            io_schedule();
            continue;
        }
        if (!exclusive || (flags & page_wait_done))
            break;
        // Woken without a hand-off, so the sleeper has to compete for the bit like any other task.
        if (test_and_set_bit(bit_nr, &word)) {
            // Lost it to a task that took the lock in between.
            set_current_state(TASK_RUNNING);
            goto repeat;
        }
        __atomic_or_fetch(&pw.wait.flags, page_wait_done, __ATOMIC_RELAXED);
        break;
    }
    finish_wait(q, &pw.wait);
    // Judged only after finish_wait has taken the entry off the queue, when no waker can change
    // the flags any more. A hand-off that came just after a signal was noticed still counts: the
    // lock is owned and the result is 0.
    if (exclusive)
        return (pw.wait.flags & page_wait_done) ? 0 : -EINTR;
    return (pw.wait.flags & page_wait_woken) ? 0 : -EINTR;
}

void unlock_page(page *pg)
{
    pg = compound_head(pg);
    // The release makes writes done under the lock visible to the next owner.
    const unsigned long old = __atomic_fetch_and(&pg->flags, ~(1ul << PG_locked), __ATOMIC_RELEASE);
    if (unlikely(old & (1ul << PG_waiters))) {
        page_bit_wake(pg, PG_locked);
        // A plain call, not a tail call: the frame is then built on this
        // path only and the common unlock needs none.
        __asm__ __volatile__("" ::: "memory");
    }
}

void __lock_page(page *pg)
{
    page *head = compound_head(pg);
    (void)page_bit_wait_common(page_waitqueue(head), head, PG_locked, TASK_UNINTERRUPTIBLE,
                               page_wait_kind::exclusive);
}

// Returns 0 with the lock held, or -EINTR without it after a fatal signal.
int __lock_page_killable(page *pg)
{
    page *head = compound_head(pg);
    return page_bit_wait_common(page_waitqueue(head), head, PG_locked, TASK_KILLABLE,
                                page_wait_kind::exclusive);
}

// Gives the caller no hold on the bit, which another task may have set again by the time this
// returns.
void wait_on_page_bit(page *pg, int bit_nr)
{
    page *head = compound_head(pg);
    (void)page_bit_wait_common(page_waitqueue(head), head, bit_nr, TASK_UNINTERRUPTIBLE,
                               page_wait_kind::shared);
}

int wait_on_page_bit_killable(page *pg, int bit_nr)
{
    page *head = compound_head(pg);
    return page_bit_wait_common(page_waitqueue(head), head, bit_nr, TASK_KILLABLE, page_wait_kind::shared);
}

// Uses up the caller's reference, so the page must not be touched after the call. The sleeper
// itself then does not keep the page from being freed.
void page_put_and_wait_unlocked(page *pg)
{
    page *head = compound_head(pg);
    (void)page_bit_wait_common(page_waitqueue(head), head, PG_locked, TASK_UNINTERRUPTIBLE,
                               page_wait_kind::drop);
}

// Fault flag bits the retry protocol reads.
static constexpr unsigned fault_allow_retry = 0x04;
static constexpr unsigned fault_retry_nowait = 0x08;
static constexpr unsigned fault_killable = 0x10;
static constexpr unsigned fault_tried = 0x20;

// Returns 1 with the page locked and mmap_lock still held. On 0 the page is not locked and
// mmap_lock has been released, except with fault_retry_nowait, where it stays held.
int page_lock_or_retry_fault(page *pg, mm_struct *mm, unsigned int flags)
{
    if ((flags & fault_allow_retry) && !(flags & fault_tried)) {
        if (flags & fault_retry_nowait)
            return 0;
        up_read(&mm->mmap_lock);
        if (flags & fault_killable)
            (void)wait_on_page_bit_killable(pg, PG_locked);
        else
            wait_on_page_bit(pg, PG_locked);
        return 0;
    }
    if (flags & fault_killable) {
        if (__lock_page_killable(pg)) {
            up_read(&mm->mmap_lock);
            return 0;
        }
    } else {
        __lock_page(pg);
    }
    return 1;
}

// Queues first and tests afterwards, for the same reason as page_bit_wait_common. A result of 0
// means that the entry is off the queue again and, with set, that the lock was taken;
// page_wait_queued means that the entry's callback will report the unlock.
int page_lock_async_wait(page *pg, page_wait_entry *wait, bool set)
{
    pg = compound_head(pg);
    wait_queue *q = page_waitqueue(pg);
    wait->pg = pg;
    wait->bit_nr = PG_locked;
    irq_save_guard irq;
    list_add_tail(&wait->wait.link, &q->entries);
    SetPageFlag(pg, PG_waiters);
    const bool held = set ? test_and_set_bit(PG_locked, &pg->flags) : test_bit(PG_locked, &pg->flags);
    if (!held) {
        list_del_init(&wait->wait.link);
        return 0;
    }
    return page_wait_queued;
}

// The entry's callback is also called for wakes of other pages hashed to this queue, so it must
// compare the key itself.
void add_page_wait_queue(page *pg, wait_entry *waiter)
{
    pg = compound_head(pg);
    irq_save_guard irq;
    list_add_tail(&waiter->link, &page_waitqueue(pg)->entries);
    SetPageFlag(pg, PG_waiters);
}

void end_page_writeback(page *pg)
{
    pg = compound_head(pg);
    // The mark asks for the page to be moved once its write is done, so that reclaim meets it
    // soon.
    if (PageFlag(pg, PG_reclaim)) {
        ClearPageFlag(pg, PG_reclaim);
        page_rotate_reclaimable(pg);
    }
    // Once the writeback bit is clear another task may remove and free the page, while the wake
    // below still reads its flags.
    get_page(pg);
    BUG_ON(!page_writeback_end_account(pg));
    if (PageFlag(pg, PG_waiters))
        page_bit_wake(pg, PG_writeback);
    put_page(pg);
    reclaim_writeback_done();
}

// A read ends by unlocking the page, a write by ending its writeback. An error on a read marks
// just the page; one on a write is also recorded in the mapping, where a later sync can find it.
void page_endio(page *pg, bool is_write, int err)
{
    if (!is_write) {
        if (!err) {
            SetPageFlag(pg, PG_uptodate);
        } else {
            ClearPageFlag(pg, PG_uptodate);
            SetPageFlag(pg, PG_error);
        }
        unlock_page(pg);
        return;
    }
    if (err) {
        SetPageFlag(pg, PG_error);
        if (address_space *mapping = page_mapping(pg))
            mapping_record_error(mapping, err);
    }
    end_page_writeback(pg);
}

// --- Errors ---

void __filemap_set_wb_err(address_space *mapping, int err)
{
    (void)errseq_set(&mapping->wb_err, err);
}

// The super block's cursor lets syncfs report what any of its files saw.
void inode_record_sb_error(inode *host, int err)
{
    if (host->i_sb)
        (void)errseq_set(&host->i_sb->s_wb_err, err);
}

void mapping_record_error(address_space *mapping, int error)
{
    if (likely(!error))
        return;
    __filemap_set_wb_err(mapping, error);
    if (mapping->host)
        inode_record_sb_error(mapping->host, error);
    // The flag bits keep just two kinds: -EDQUOT, for example, later comes back from
    // filemap_check_errors as -EIO, while wb_err holds the exact code.
    if (error == -ENOSPC)
        set_bit(mapping_flag_enospc, &mapping->flags);
    else
        set_bit(mapping_flag_eio, &mapping->flags);
}

// Consumes both flags, so an error is reported once for the whole mapping. If both were set, -EIO
// wins.
int filemap_check_errors(address_space *mapping)
{
    int ret = 0;
    if (test_and_clear_bit(mapping_flag_enospc, &mapping->flags))
        ret = -ENOSPC;
    if (test_and_clear_bit(mapping_flag_eio, &mapping->flags))
        ret = -EIO;
    return ret;
}

// Leaves the flags set, so that a later filemap_check_errors still reports the error.
int mapping_error_keep_check(address_space *mapping)
{
    if (test_bit(mapping_flag_eio, &mapping->flags))
        return -EIO;
    if (test_bit(mapping_flag_enospc, &mapping->flags))
        return -ENOSPC;
    return 0;
}

int file_check_and_advance_wb_err(file *filp)
{
    address_space *mapping = filp->f_pagecache;
    int err = 0;
    errseq_t old = __atomic_load_n(&filp->f_wb_err, __ATOMIC_RELAXED);
    // f_wb_err is this open file's own cursor: two files opened before an error each get it once.
    // The cheap check comes first, because the cursor moves only when there is something new.
    if (errseq_check(&mapping->wb_err, old))
        err = errseq_check_and_advance(&mapping->wb_err, &filp->f_wb_err);
    // Cleared as well, so that filemap_check_errors does not report the same failure again.
    clear_bit(mapping_flag_eio, &mapping->flags);
    clear_bit(mapping_flag_enospc, &mapping->flags);
    return err;
}

// The mapping must supply the hook, as there is no fallback. The page and fsdata it returns have
// to be passed to the matching pagecache_write_end.
int pagecache_write_begin(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                          page **pagep, void **fsdata)
{
    return mapping->a_ops->write_begin(filp, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(file *filp, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                        page *pg, void *fsdata)
{
    return mapping->a_ops->write_end(filp, mapping, pos, len, copied, pg, fsdata);
}
