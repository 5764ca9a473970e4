// Anonymous-memory families: each region that may map an anonymous page is
// linked to every anon_vma of its family by a chain record; the root's
// rwsem guards the whole family.
#include <morvu/memcontrol.h>
#include <morvu/rmap.h>
#include <morvu/slab.h>
#include <morvu/bug.h>
#include <morvu/init.h>
#include <morvu/errno.h>
#include <morvu/mmap.h>
#include <morvu/mm.h>
#include <morvu/mm_util.h>
#include <morvu/irqflags.h>
#include "memory_internal.h"

namespace {

// Builds and tears down the links that lead from an anonymous page to the regions that may map it,
// and counts each page's mappings. A region gets its first anon_vma from anon_vma_prepare; cloning
// copies the chain, and a fork adds a child anon_vma unless an idle one can serve. The page then
// stores a tagged pointer to one anon_vma, whose tree holds the chain records. An anon_vma lives
// while its tree has records, a root also while it has children. anon_vma_init has to run first.
constinit kmem_cache *anon_vma_cachep;
constinit kmem_cache *anon_vma_chain_cachep;

// Runs when the slab sets an object up, not at each allocation, so an anon_vma must be freed
// unlocked and with an empty tree. A count of zero tells lookups with a stale pointer to keep off.
void anon_vma_ctor(void *data)
{
    auto *av = static_cast<anon_vma *>(data);
    av->rwsem = RW_SEM_INITIALIZER(av->rwsem);
    atomic_set(&av->refcount, 0);
    av->rb_root = RB_ROOT_CACHED;
}

anon_vma *anon_vma_alloc()
{
    auto *av = static_cast<anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (!av)
        return nullptr;
    // This reference stands for the tree as a whole, not for one chain record; unlink_anon_vmas
    // drops it when the tree empties.
    atomic_set(&av->refcount, 1);
    av->num_children = 0;
    av->num_active_vmas = 0;
    av->parent = av;
    av->root = av;
    return av;
}

void anon_vma_free(anon_vma *av)
{
    // A reader that locked the family through a page may still be inside:
    // wait for it before the memory is reused.
    if (rwsem_is_locked(&av->root->rwsem)) {
        anon_vma_lock_write(av);
        anon_vma_unlock_write(av);
    }
    kmem_cache_free(anon_vma_cachep, av);
}

anon_vma_chain *avc_alloc(gfp_t gfp) { return static_cast<anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp)); }
void avc_free(anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void avc_link(vm_area_struct *vma, anon_vma_chain *avc, anon_vma *av)
{
    avc->vma = vma;
    avc->anon_vma = av;
    list_add(&avc->same_vma, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &av->rb_root);
}

// Keeps one family root locked while walking chains that may belong to
// different families.
anon_vma *lock_anon_vma_root(anon_vma *held, anon_vma *av)
{
    anon_vma *new_root = av->root;
    if (new_root != held) {
        if (WARN_ON_ONCE(held))
            up_write(&held->rwsem);
        held = new_root;
        down_write(&held->rwsem);
    }
    return held;
}

void unlock_anon_vma_root(anon_vma *root)
{
    if (root)
        up_write(&root->rwsem);
}

} // namespace

void put_anon_vma(anon_vma *av)
{
    if (atomic_dec_and_test(&av->refcount))
        anon_vma_release(av);
}

void __init anon_vma_init()
{
    // Type-stable under RCU: memory reached through a stale page mapping stays an anon_vma,
    // perhaps a reused one, until the reader leaves its RCU section.
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(anon_vma), 0,
                                        SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
    anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(anon_vma_chain), 0,
                                              SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}



int anon_vma_prepare(vm_area_struct *vma)
{
    if (vma->anon_vma)
        return 0;
    anon_vma_chain *avc = avc_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;
    anon_vma *av = anon_vma_find_mergeable(vma), *allocated = nullptr;
    if (!av) {
        av = anon_vma_alloc();
        if (!av) {
            avc_free(avc);
            return -ENOMEM;
        }
        av->num_children++; // the root's link to itself
        allocated = av;
    }
    anon_vma_lock_write(av);
    if (!vma->anon_vma) {
        vma->anon_vma = av;
        avc_link(vma, avc, av);
        av->num_active_vmas++;
        allocated = nullptr;
        avc = nullptr;
    }
    anon_vma_unlock_write(av);
    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        avc_free(avc);
    return 0;
}

int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
    anon_vma *root = nullptr;
    anon_vma_chain *pavc;
    // Walked from the tail because avc_link adds at the head: the copy keeps the source's order,
    // with the root last.
    list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma)
    {
        // The root's lock may still be held from the previous record, so this try must not sleep.
        // The fallback drops the lock and clears root, which makes lock_anon_vma_root take it
        // again.
        anon_vma_chain *avc = avc_alloc(GFP_NOWAIT | __GFP_NOWARN);
        if (!avc) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = avc_alloc(GFP_KERNEL);
            if (!avc) {
                // Its num_active_vmas has not been raised yet; with the pointer left set,
                // unlink_anon_vmas would lower it.
                dst->anon_vma = nullptr;
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        anon_vma *av = pavc->anon_vma;
        root = lock_anon_vma_root(root, av);
        avc_link(dst, avc, av);
        // A family member no region uses and with at most one child can
        // serve the new region: the chain stays short across fork chains.
        if (!dst->anon_vma && src->anon_vma && av->num_children < 2 && av->num_active_vmas == 0)
            dst->anon_vma = av;
    }
    if (dst->anon_vma)
        dst->anon_vma->num_active_vmas++;
    unlock_anon_vma_root(root);
    return 0;
}

int anon_vma_clone_for_fork(vm_area_struct *vma, vm_area_struct *pvma)
{
    if (!pvma->anon_vma)
        return 0;
    // Cleared so that the clone can pick an idle anon_vma. Say A0 is the root and A1 belongs to a
    // forked child: once that child has forked a grandchild and exited, A1 has one child and no
    // active region, so the grandchild's next fork takes A1. A0 counts 2 children, itself
    // included, and is passed over.
    vma->anon_vma = nullptr;
    int err = anon_vma_clone(vma, pvma);
    if (err)
        return err;
    if (vma->anon_vma)
        return 0;
    anon_vma *av = anon_vma_alloc();
    anon_vma_chain *avc = av ? avc_alloc(GFP_KERNEL) : nullptr;
    if (!avc) {
        if (av)
            put_anon_vma(av);
        unlink_anon_vmas(vma);
        return -ENOMEM;
    }
    av->num_active_vmas++;
    // Set before the lock is taken, because the lock is the root's. anon_vma_release gives back
    // the root reference taken here.
    av->root = pvma->anon_vma->root;
    av->parent = pvma->anon_vma;
    atomic_inc(&av->root->refcount);
    vma->anon_vma = av;
    anon_vma_lock_write(av);
    avc_link(vma, avc, av);
    av->parent->num_children++;
    anon_vma_unlock_write(av);
    return 0;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
    anon_vma *root = nullptr;
    anon_vma_chain *avc, *next;
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma)
    {
        anon_vma *av = avc->anon_vma;
        root = lock_anon_vma_root(root, av);
        anon_vma_interval_tree_remove(avc, &av->rb_root);
        // The record stays on the region's list for the second loop, which runs unlocked because
        // the final put may itself take the root's lock for writing.
        if (!av->rb_root.rb_root.rb_node) {
            // Emptied: dropped below, without the lock.
            av->parent->num_children--;
            continue;
        }
        list_del(&avc->same_vma);
        avc_free(avc);
    }
    if (vma->anon_vma)
        vma->anon_vma->num_active_vmas--;
    unlock_anon_vma_root(root);

    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma)
    {
        put_anon_vma(avc->anon_vma);
        list_del(&avc->same_vma);
        avc_free(avc);
    }
}

void anon_vma_release(anon_vma *av)
{
    // Read before av is freed. A root is its own root, so the recursion ends there.
    anon_vma *root = av->root;
    anon_vma_free(av);
    if (root != av)
        put_anon_vma(root);
}

void anon_vma_merge(vm_area_struct *vma, vm_area_struct *next)
{
    BUG_ON(vma->anon_vma != next->anon_vma);
    unlink_anon_vmas(next);
}

// --- Page mappings ----------------------------------------------------------

namespace {

void page_set_anon_mapping(page *pg, vm_area_struct *vma, unsigned long address, bool exclusive)
{
    BUG_ON(!vma->anon_vma);
    if (page_anon_vma_ptr(pg))
        return;
    ::anon_vma *av = exclusive ? vma->anon_vma : vma->anon_vma->root;
    // The tag sits in address bits that alignment leaves clear and is subtracted again on lookup.
    // A page not known to be exclusive names the root, whose tree holds every region of the
    // family.
    pg->mapping = reinterpret_cast<void *>(reinterpret_cast<unsigned long>(av) + PAGE_MAPPING_ANON);
    // With vm_start 0x10000, vm_pgoff 0x10 and address 0x13000 the index is 3 + 0x10 = 0x13;
    // page_address_in_region reverses this.
    pg->index = ((address - vma->vm_start) >> 12) + vma->vm_pgoff;
}

} // namespace

void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool)
{
    pg->flags |= 1ul << PG_swapbacked;
    // _mapcount is one less than the number of mappings. The plain store assumes nobody else maps
    // the page yet.
    atomic_set(&pg->_mapcount, 0);
    page_lruvec_stat_add(pg, NR_ANON_MAPPED, 1);
    page_set_anon_mapping(pg, vma, address, true);
}

void page_add_anon_rmap_flags(page *pg, vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    // Only the step from -1 to 0 is a first mapping; later ones leave the statistic and the page's
    // mapping alone.
    if (atomic_add_return(1, &pg->_mapcount) != 0)
        return;
    page_lruvec_stat_add(pg, NR_ANON_MAPPED, 1);
    page_set_anon_mapping(pg, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound)
{
    page_add_anon_rmap_flags(pg, vma, address, compound ? RMAP_COMPOUND : 0);
}

void page_add_file_rmap(page *pg, bool)
{
    irq_save_guard irq; // the page's cgroup lock
    if (atomic_add_return(1, &pg->_mapcount) == 0)
        page_lruvec_stat_add(pg, NR_FILE_MAPPED, 1);
}

void page_remove_rmap(page *pg, bool)
{
    bool last;
    {
        irq_save_guard irq;
        last = atomic_add_return(-1, &pg->_mapcount) < 0;
        // The page's mapping is not cleared here: it still tells which statistic to lower, and
        // lookups have to test page_mapped themselves.
        if (last)
            page_lruvec_stat_add(pg, page_anon_vma_ptr(pg) ? NR_ANON_MAPPED : NR_FILE_MAPPED, -1);
    }
    if (last && PageFlag(pg, PG_mlocked))
        clear_page_mlock(pg);
}
