// Regions of an address space: the address-sorted list and the red-black
// tree augmented with the largest free gap below any region of a subtree,
// lookup, linking, the in-place change of bounds that also merges and
// splits, accounting by kind and the free-range searches.
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/rbtree_augmented.h>
#include <morvu/pagemap.h>
#include <morvu/backing-dev.h>
#include <morvu/file_table.h>
#include <morvu/task_mm.h>
#include <morvu/mm_util.h>
#include <morvu/moduleparam.h>
#include <morvu/sched.h>
#include <morvu/cred.h>
#include <morvu/printk.h>
#include <morvu/errno.h>
#include <morvu/bug.h>
#include <morvu/kernel.h>

// Keeps the regions of an address space in an address-sorted list and a red-black tree whose nodes
// cache the largest free gap in their subtree. Lookups go through a small per-thread cache, then
// the tree. Merging and splitting both end in vma_adjust_bounds, which takes regions out of the
// file and anonymous interval trees, moves their bounds and puts them back under the matching
// locks. Callers get a link position from vma_find_links and must use it before the tree changes.
// The unmapped_area searches descend by the cached gaps, so each change of bounds has to refresh
// them.
constinit int sysctl_max_map_count = 65530;
// 256 pages of 4 KB, which makes 1 MB.
constinit unsigned long stack_guard_gap = 256ul << 12;

void vm_commit_count_init() { vm_committed_pages = 0; }

namespace {

constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_AS = 9;


constinit bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

vm_area_struct *vma_of(rb_node *rb) { return rb_entry(rb, vm_area_struct, vm_rb); }

// The free space just below a region, 0 when its guard gap eats it.
unsigned long vma_own_gap(const vm_area_struct *vma)
{
    unsigned long gap = vm_start_gap(vma);
    if (vma->vm_prev) {
        unsigned long prev_end = vm_end_gap(vma->vm_prev);
        gap = gap > prev_end ? gap - prev_end : 0;
    }
    return gap;
}

// Relies on the children's cached values being correct, so updates have to run from the changed
// node upwards.
unsigned long vma_compute_subtree_gap(vm_area_struct *vma)
{
    unsigned long max_gap = vma_own_gap(vma);
    if (vma->vm_rb.rb_left)
        max_gap = max(max_gap, vma_of(vma->vm_rb.rb_left)->rb_subtree_gap);
    if (vma->vm_rb.rb_right)
        max_gap = max(max_gap, vma_of(vma->vm_rb.rb_right)->rb_subtree_gap);
    return max_gap;
}

void gap_propagate(rb_node *rb, rb_node *stop)
{
    while (rb != stop) {
        vm_area_struct *vma = vma_of(rb);
        unsigned long gap = vma_compute_subtree_gap(vma);
        // An unchanged value means the ancestors, computed from it, are unchanged as well, so the
        // walk can stop here.
        if (vma->rb_subtree_gap == gap)
            break;
        vma->rb_subtree_gap = gap;
        rb = rb_parent(rb);
    }
}
void gap_copy(rb_node *o, rb_node *n) { vma_of(n)->rb_subtree_gap = vma_of(o)->rb_subtree_gap; }
void gap_rotate(rb_node *o, rb_node *n)
{
    // After the rotation n heads the same set of regions that o did, so it inherits o's value.
    // That copy has to come first, because o is then recomputed from its new children.
    vma_of(n)->rb_subtree_gap = vma_of(o)->rb_subtree_gap;
    vma_of(o)->rb_subtree_gap = vma_compute_subtree_gap(vma_of(o));
}
constexpr rb_augment_callbacks vma_gap_callbacks = {gap_propagate, gap_copy, gap_rotate};

void vma_list_insert(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev)
{
    vm_area_struct *next;
    // A null prev makes the region the new head of the list.
    vma->vm_prev = prev;
    if (prev) {
        next = prev->vm_next;
        prev->vm_next = vma;
    } else {
        next = mm->mmap;
        mm->mmap = vma;
    }
    vma->vm_next = next;
    if (next)
        next->vm_prev = vma;
}

// Leaves tree and list; the caller updates the next region's gap.
void vma_unlink(mm_struct *mm, vm_area_struct *vma)
{
    // After the erase, the next region's cached gap still ends at the region being removed; it
    // becomes wrong as soon as the list is relinked.
    vma_rb_erase_gap(vma, &mm->mm_rb);
    vm_area_struct *prev = vma->vm_prev, *next = vma->vm_next;
    if (prev)
        prev->vm_next = next;
    else
        mm->mmap = next;
    if (next)
        next->vm_prev = prev;
    // Makes cached lookups stale in each thread that uses this address space, since a slot may
    // still point at the removed region.
    mm->vmacache_seqnum++;
}

} // namespace

address_space *vma_mapping(const vm_area_struct *vma) { return vma->vm_file ? vma->vm_file->f_pagecache : nullptr; }

namespace {

// A deny-write region holds one denial of writers on its file for as long
// as it is linked; unlinking gives it back.
void file_link_locked(vm_area_struct *vma, address_space *mapping)
{
    if (vma->vm_flags & VM_DENYWRITE)
        atomic_dec(&file_inode(vma->vm_file)->i_writecount);
    if (vma->vm_flags & VM_SHARED)
        atomic_inc(&mapping->i_mmap_writable);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void vma_link_locked(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link,
                     rb_node *rb_parent)
{
    vma_list_insert(mm, vma, prev);
    vma_rb_link(mm, vma, rb_link, rb_parent);
}

void anon_trees_remove(vm_area_struct *vma)
{
    // The interval tree is ordered by the page offsets a region covers. Entries must be out of it
    // while bounds or offset change, or later searches and removals would follow wrong keys.
    anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_trees_insert(vm_area_struct *vma)
{
    anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

bool mergeable_region(const vm_area_struct *vma, file *f, unsigned long vm_flags)
{
    if (vma->vm_flags != vm_flags || vma->vm_file != f)
        return false;
    // A merge frees one region without calling its close method, so regions that have one are
    // never merged.
    return !(vma->vm_ops && vma->vm_ops->close);
}

bool anon_compatible(anon_vma *av1, anon_vma *av2, vm_area_struct *vma)
{
    // A side without an anon_vma fits any other, provided the region's chain has a single entry. A
    // longer chain ties the region to ancestors from a fork, and merging would mix their pages.
    // Two missing anon_vmas also match, by the comparison below.
    if ((!av1 || !av2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
        return true;
    return av1 == av2;
}

bool can_merge_after(vm_area_struct *prev, unsigned long vm_flags, anon_vma *av, file *f, unsigned long pgoff)
{
    // The offsets have to run on: a region at page offset 10 with 4 pages can be followed by a
    // range at offset 14, nothing else.
    return mergeable_region(prev, f, vm_flags) && anon_compatible(av, prev->anon_vma, prev) &&
           prev->vm_pgoff + vma_pages(prev) == pgoff;
}

bool can_merge_before(vm_area_struct *next, unsigned long vm_flags, anon_vma *av, file *f, unsigned long pgoff)
{
    return mergeable_region(next, f, vm_flags) && anon_compatible(av, next->anon_vma, next) &&
           next->vm_pgoff == pgoff;
}

// An anon_vma of a neighbour that a new region may share: adjoining, same
// file, flags equal but for access bits, offsets continuous.
anon_vma *reusable_anon_vma(vm_area_struct *old, vm_area_struct *a, vm_area_struct *b)
{
    if (a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
        !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) && b->vm_pgoff == a->vm_pgoff + vma_pages(a)) {
        anon_vma *av = old->anon_vma;
        // Sharing is limited to a chain of one entry, so that no anon_vma chained through a fork
        // is picked up.
        if (av && list_is_singular(&old->anon_vma_chain))
            return av;
    }
    return nullptr;
}

} // namespace

// The per-thread lookup cache: four regions, one slot per 4 MB of address
// (one page-directory entry), dropped lazily when the region set changed.
namespace {

// Address 0x08048000 gives 32 and slot 0; 0x08400000 gives 33 and slot 1.
unsigned vmacache_slot(unsigned long addr) { return (addr >> 22) & 3; }

bool vmacache_usable(const mm_struct *mm, const task_struct *t) { return mm == t->mm && !(t->flags & PF_KTHREAD); }

} // namespace

void vmacache_update(unsigned long addr, vm_area_struct *vma)
{
    task_struct *t = get_current();
    if (vmacache_usable(vma->vm_mm, t))
        t->vmacache[vmacache_slot(addr)] = vma;
}

vm_area_struct *vmacache_find(mm_struct *mm, unsigned long addr)
{
    task_struct *t = get_current();
    if (!vmacache_usable(mm, t))
        return nullptr;
    // The region set changed since this thread last looked, so each slot may dangle. They are
    // cleared without being followed, and the caller falls back to the tree.
    if (t->vmacache_seqnum != mm->vmacache_seqnum) {
        t->vmacache_seqnum = mm->vmacache_seqnum;
        for (auto &slot : t->vmacache)
            slot = nullptr;
        return nullptr;
    }
    const unsigned s = vmacache_slot(addr);
    // The address's own slot is tried first, then the others, because a region larger than 4 MB
    // may have been cached under another address. Bounds are read from the region itself, so moved
    // bounds need no flush.
    for (unsigned i = 0; i < 4; i++) {
        auto *v = static_cast<vm_area_struct *>(t->vmacache[(s + i) & 3]);
        if (v && v->vm_start <= addr && addr < v->vm_end)
            return v;
    }
    return nullptr;
}

namespace {

// find_vma past the address's own slot: the cache's other slots, then the
// tree.
__always_inline vm_area_struct *find_vma_miss(mm_struct *mm, unsigned long addr)
{
    if (vm_area_struct *v = vmacache_find(mm, addr))
        return v;
    vm_area_struct *found = nullptr;
    rb_node *rb = mm->mm_rb.rb_node;
    while (rb) {
        vm_area_struct *v = vma_of(rb);
        // Finds the lowest region that ends above addr. It may start above addr as well, so a
        // caller that needs addr to be mapped must check vm_start. With regions 0x1000-0x3000 and
        // 0x8000-0x9000, address 0x5000 returns the second.
        if (v->vm_end > addr) {
            found = v;
            if (v->vm_start <= addr)
                break;
            rb = rb->rb_left;
        } else {
            rb = rb->rb_right;
        }
    }
    if (found)
        vmacache_update(addr, found);
    return found;
}

noinline vm_area_struct *find_vma_slow(mm_struct *mm, unsigned long addr) { return find_vma_miss(mm, addr); }

// The same for the task's own descriptor, whose register the hit path
// keeps for its return.
noinline vm_area_struct *find_vma_own(unsigned long addr) { return find_vma_miss(get_current()->mm, addr); }

} // namespace

// The address's own slot is the usual hit, served without a frame. It
// skips the kernel-thread test: a kernel thread's slots are never filled
// (vmacache_update refuses it), so its lookups miss there anyway, and a
// region found under a matching sequence number is the one the tree holds.
__fast_path vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    task_struct *t = get_current();
    if (likely(mm == t->mm && t->vmacache_seqnum == mm->vmacache_seqnum)) {
        auto *v = static_cast<vm_area_struct *>(t->vmacache[vmacache_slot(addr)]);
        if (likely(v && v->vm_start <= addr && addr < v->vm_end))
            return v;
        return find_vma_own(addr);
    }
    return find_vma_slow(mm, addr);
}

vm_area_struct *find_vma_with_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev)
{
    vm_area_struct *vma = find_vma(mm, addr);
    // With no region above addr, the predecessor is the last region of the tree, or null when
    // there is none.
    if (vma) {
        *pprev = vma->vm_prev;
    } else {
        rb_node *last = rb_last(&mm->mm_rb);
        *pprev = last ? vma_of(last) : nullptr;
    }
    return vma;
}

int vma_find_links(mm_struct *mm, unsigned long start, unsigned long end, vm_area_struct **pprev,
                   rb_node ***rb_link, rb_node **rb_parent)
{
    // Walks down to the empty slot where start to end belongs. The last right turn marks the
    // predecessor, since that region ends at or below start. An overlap returns an error and
    // leaves the outputs unwritten.
    rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *prev = nullptr;
    while (*link) {
        parent = *link;
        vm_area_struct *v = vma_of(parent);
        if (v->vm_end > start) {
            if (v->vm_start < end)
                return -ENOMEM;
            link = &parent->rb_left;
        } else {
            prev = parent;
            link = &parent->rb_right;
        }
    }
    *pprev = prev ? vma_of(prev) : nullptr;
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

void vma_gap_update(vm_area_struct *vma) { gap_propagate(&vma->vm_rb, nullptr); }

void vma_rb_link(mm_struct *mm, vm_area_struct *vma, rb_node **rb_link, rb_node *rb_parent)
{
    // The list must already hold the region, because gaps are computed from vm_prev. The
    // successor's gap shrinks, so it is refreshed first; without a successor this region sets the
    // new highest end.
    if (vma->vm_next)
        vma_gap_update(vma->vm_next);
    else
        mm->highest_vm_end = vm_end_gap(vma);
    rb_link_node(&vma->vm_rb, rb_parent, rb_link);
    // gap_propagate stops at the first node whose value is already right, so a leftover value, for
    // example from a cloned region, could stop it before the ancestors are updated. If the true
    // gap is 0, stopping at once is correct, as 0 raises no maximum.
    vma->rb_subtree_gap = 0;
    vma_gap_update(vma);
    rb_insert_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
}

void vma_rb_erase_gap(vm_area_struct *vma, rb_root *root) { rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks); }

void vma_file_link(vm_area_struct *vma)
{
    // Regions without a page cache behind them are in no file tree, so there is nothing to link.
    address_space *mapping = vma_mapping(vma);
    if (!mapping)
        return;
    down_write(&mapping->i_mmap_rwsem);
    file_link_locked(vma, mapping);
    up_write(&mapping->i_mmap_rwsem);
}

void vma_file_unlink_locked(vm_area_struct *vma, file *f, address_space *mapping)
{
    // Undoes file_link_locked step by step. It goes by the current flags, so VM_DENYWRITE and
    // VM_SHARED must be as they were at linking, or the counts drift.
    if ((vma->vm_flags & VM_DENYWRITE) && f)
        atomic_inc(&file_inode(f)->i_writecount);
    if (vma->vm_flags & VM_SHARED)
        atomic_dec(&mapping->i_mmap_writable);
    vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void vma_file_unlink(vm_area_struct *vma)
{
    address_space *mapping = vma_mapping(vma);
    if (!mapping)
        return;
    down_write(&mapping->i_mmap_rwsem);
    vma_file_unlink_locked(vma, vma->vm_file, mapping);
    up_write(&mapping->i_mmap_rwsem);
}

void vma_link_all(mm_struct *mm, vm_area_struct *vma, vm_area_struct *prev, rb_node **rb_link, rb_node *rb_parent)
{
    address_space *mapping = vma_mapping(vma);
    // The file lock is held across both the address-space and the file insertion, so a holder of
    // that lock does not find one without the other.
    if (mapping)
        down_write(&mapping->i_mmap_rwsem);
    vma_link_locked(mm, vma, prev, rb_link, rb_parent);
    if (mapping) {
        file_link_locked(vma, mapping);
        up_write(&mapping->i_mmap_rwsem);
    }
    mm->map_count++;
}

int vma_adjust_bounds(vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
                      vm_area_struct *insert, vm_area_struct *expand)
{
    // Moves V to start, end and pgoff in up to two passes. Without insert, V may swallow the next
    // one or two regions (N is the next), trade a strip with N, or, when expand is N, vanish into
    // it. With insert, the new region takes the part V gives up. A failure returns before any
    // bound has moved.
    mm_struct *mm = vma->vm_mm;
    vm_area_struct *next = vma->vm_next;
    file *f = vma->vm_file;
    long adjust_next = 0; // bytes N's start moves
    int remove_next = 0; // 1 next, 2 next and the one after, 3 vma itself

    if (next && !insert) {
        vm_area_struct *exporter = nullptr, *importer = nullptr;
        if (end >= next->vm_end) {
            if (next == expand) {
                // V goes, N grows down over it: swap the roles.
                remove_next = 3;
                vm_area_struct *t = vma;
                vma = next;
                next = t;
            } else {
                // With N at 0x3000-0x5000 and the one after it at 0x5000-0x8000, an end of 0x5000
                // removes one region and an end of 0x8000 removes two.
                remove_next = 1 + (end > next->vm_end);
                end = next->vm_end; // the second pass takes the rest
            }
            exporter = next;
            importer = vma;
            // V absorbs two regions here. If the nearer one has no anonymous pages the further one
            // may, so its anon_vma is the one to take.
            if (remove_next == 2 && !next->anon_vma)
                exporter = next->vm_next;
        } else if (end > next->vm_start) {
            // N loses its lower part to V, so its pages there may move into V.
            adjust_next = (long)(end - next->vm_start);
            exporter = next;
            importer = vma;
        } else if (end < vma->vm_end && vma->vm_end == next->vm_start) {
            // Only an adjoining next takes over what V gives up.
            adjust_next = -(long)(vma->vm_end - end);
            exporter = vma;
            importer = next;
        }
        // The growing region may take in anonymous pages of the shrinking one.
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            // Without the shared anon_vma, reverse mapping could not find pages through the
            // growing region. This is the step that can fail, so it runs before any lock is taken.
            importer->anon_vma = exporter->anon_vma;
            int err = anon_vma_clone(importer, exporter);
            if (err)
                return err;
        }
    }

    for (;;) {
        address_space *mapping = nullptr;
        rb_root_cached *root = nullptr;
        bool start_changed = false, end_changed = false;
        if (f) {
            mapping = f->f_pagecache;
            if (mapping) {
                root = &mapping->i_mmap;
                // The file lock is taken before the anon_vma lock and released after it.
                down_write(&mapping->i_mmap_rwsem);
                if (insert)
                    file_link_locked(insert, mapping);
            }
        }
        // When a strip changes hands, N's pages are affected too, so N's anon_vma is locked if V
        // has none.
        anon_vma *av = vma->anon_vma;
        if (!av && adjust_next)
            av = next->anon_vma;
        if (av) {
            anon_vma_lock_write(av);
            anon_trees_remove(vma);
            if (adjust_next)
                anon_trees_remove(next);
        }
        if (root) {
            // Taken out before the bounds change and put back after, because the bounds are the
            // tree's keys.
            vma_interval_tree_remove(vma, root);
            if (adjust_next)
                vma_interval_tree_remove(next, root);
        }
        if (start != vma->vm_start) {
            vma->vm_start = start;
            start_changed = true;
        }
        if (end != vma->vm_end) {
            vma->vm_end = end;
            end_changed = true;
        }
        vma->vm_pgoff = pgoff;
        if (adjust_next) {
            // The offset moves with the start, so each page keeps its file position. If N grows
            // down by 8192 bytes, adjust_next / 4096 is -2, and the unsigned addition lowers the
            // offset by 2.
            next->vm_start += (unsigned long)adjust_next;
            next->vm_pgoff += (unsigned long)(adjust_next / 4096);
        }
        if (root) {
            if (adjust_next)
                vma_interval_tree_insert(next, root);
            vma_interval_tree_insert(vma, root);
        }

        // The absorbed region leaves the address space and the file tree while the locks are still
        // held, so lock holders do not see it overlap the grown one.
        if (remove_next) {
            vma_unlink(mm, next);
            if (mapping)
                vma_file_unlink_locked(next, f, mapping);
        } else if (insert) {
            vm_area_struct *prev = nullptr;
            rb_node **link = nullptr, *parent = nullptr;
            // V must have shrunk already, or the new region would overlap it and this check would
            // fire.
            BUG_ON(vma_find_links(mm, insert->vm_start, insert->vm_end, &prev, &link, &parent));
            vma_link_locked(mm, insert, prev, link, parent);
            mm->map_count++;
        } else {
            // A moved start changes V's own gap, and a moved end changes N's. When a strip is
            // traded the boundary moves but the two stay adjoined, so no free space changes.
            if (start_changed)
                vma_gap_update(vma);
            if (end_changed) {
                if (!next)
                    mm->highest_vm_end = vm_end_gap(vma);
                else if (!adjust_next)
                    vma_gap_update(next);
            }
        }

        if (av) {
            anon_trees_insert(vma);
            if (adjust_next)
                anon_trees_insert(next);
            anon_vma_unlock_write(av);
        }
        if (mapping)
            up_write(&mapping->i_mmap_rwsem);

        if (!remove_next)
            break;
        // The removed region held its own reference to the file; the survivor keeps its own.
        if (f)
            fput(f);
        if (next->anon_vma)
            anon_vma_merge(vma, next);
        mm->map_count--;
        vma_release(next);
        // After V grew over N, V's new next lost its neighbour; after the
        // swap the survivor itself grew down.
        next = remove_next != 3 ? vma->vm_next : vma;
        // The second pass repeats the loop for the other absorbed region, with V now ending where
        // the first one did. The file reference, the region count and the locks are handled once
        // per region.
        if (remove_next == 2) {
            remove_next = 1;
            end = next->vm_end;
            continue;
        }
        // vma_unlink left this gap stale. With no following region there is none to fix, and the
        // highest end has not moved, since V took over the end of the last region.
        if (next)
            vma_gap_update(next);
        break;
    }
    return 0;
}

vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long addr, unsigned long end,
                              unsigned long vm_flags, anon_vma *av, file *f, unsigned long pgoff)
{
    unsigned long pglen = (end - addr) >> 12;
    // Special mappings are never merged, whatever their neighbours.
    if (vm_flags & VM_SPECIAL)
        return nullptr;
    vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    // addr to end may be free space, a whole region or a part of one. If it replaces a whole
    // region, area is that region and next is the one behind it.
    vm_area_struct *area = next;
    if (area && area->vm_end == end)
        next = next->vm_next;

    if (prev && prev->vm_end == addr && can_merge_after(prev, vm_flags, av, f, pgoff)) {
        int err;
        // Both sides fit and the hole closes: prev 0x1000-0x3000, the range 0x3000-0x5000 and next
        // 0x5000-0x8000 become one region. The two neighbours must also agree on their anon_vma
        // with each other, as each was checked against the new range alone.
        if (next && end == next->vm_start && can_merge_before(next, vm_flags, av, f, pgoff + pglen) &&
            anon_compatible(prev->anon_vma, next->anon_vma, nullptr))
            err = vma_adjust_bounds(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev);
        else
            err = vma_adjust_bounds(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev);
        return err ? nullptr : prev;
    }

    if (next && end == next->vm_start && can_merge_before(next, vm_flags, av, f, pgoff + pglen)) {
        int err;
        // The range is the tail of prev, so prev shrinks to addr and next grows down over the
        // tail.
        if (prev && addr < prev->vm_end) {
            err = vma_adjust_bounds(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next);
        } else {
            // next grows down to addr, so its offset falls by the range's pages: offset 20 and a
            // range of 3 pages give 17. If area is a region being replaced, naming next as the one
            // to expand makes it the survivor.
            err = vma_adjust_bounds(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next);
            area = next; // the replaced region, if any, is gone
        }
        return err ? nullptr : area;
    }
    return nullptr;
}

int vma_split_at(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
    (void)mm;
    // The driver may refuse the split, and is asked before anything has been allocated.
    if (vma->vm_ops && vma->vm_ops->split) {
        int err = vma->vm_ops->split(vma, addr);
        if (err)
            return err;
    }
    vm_area_struct *n = vma_clone(vma);
    if (!n)
        return -ENOMEM;
    // new_below decides which half is the new object; vma keeps its identity as the other half.
    // Splitting 0x1000-0x5000 at 0x3000 leaves vma as 0x3000-0x5000 if set, and as 0x1000-0x3000
    // if not. An upper half moves its offset on by the pages below it, here 2.
    if (new_below) {
        n->vm_end = addr;
    } else {
        n->vm_start = addr;
        n->vm_pgoff += (addr - vma->vm_start) >> 12;
    }
    int err = anon_vma_clone(n, vma);
    if (err) {
        vma_release(n);
        return err;
    }
    // The copy needs a file reference of its own, since each region drops one when it goes.
    if (n->vm_file)
        file_get(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);
    if (new_below)
        err = vma_adjust_bounds(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - n->vm_start) >> 12), n,
                                nullptr);
    else
        err = vma_adjust_bounds(vma, vma->vm_start, addr, vma->vm_pgoff, n, nullptr);
    if (!err)
        return 0;
    // Unwinds in turn what the copy acquired; vma itself still has its old bounds.
    if (n->vm_ops && n->vm_ops->close)
        n->vm_ops->close(n);
    if (n->vm_file)
        fput(n->vm_file);
    unlink_anon_vmas(n);
    vma_release(n);
    return err;
}

vm_area_struct *vma_isolate_range(mm_struct *mm, vm_area_struct *prev, vm_area_struct *vma, unsigned long start,
                                  unsigned long end, unsigned long new_flags, int *err)
{
    // The first choice is to let a neighbour absorb start to end under the new flags. If that
    // fails, vma is cut so that it covers exactly the range, and it still has its old flags, which
    // the caller must change. After a merge *err is not written, and vma may have been freed.
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> 12);
    vm_area_struct *merged = vma_try_merge(mm, prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (merged)
        return merged;
    *err = 0;
    // The lower part goes to a new region, so vma now starts at start. The second cut gives the
    // upper part away, so the same pointer stands for the range after both.
    if (start != vma->vm_start)
        *err = vma_split_at(mm, vma, start, 1);
    if (!*err && end != vma->vm_end)
        *err = vma_split_at(mm, vma, end, 0);
    return *err ? nullptr : vma;
}

int vma_split_limited(mm_struct *mm, vm_area_struct *vma, unsigned long addr, int new_below)
{
    // A split adds one region, so it is refused once the count has reached the limit. vma_split_at
    // itself does not check.
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return vma_split_at(mm, vma, addr, new_below);
}

int mm_insert_vma(mm_struct *mm, vm_area_struct *vma)
{
    vm_area_struct *prev;
    rb_node **link, *parent;
    if (vma_find_links(mm, vma->vm_start, vma->vm_end, &prev, &link, &parent))
        return -ENOMEM;
    // Pages are charged after the overlap test, so a range that is taken charges nothing.
    if ((vma->vm_flags & VM_ACCOUNT) && vm_commit_check(mm, (long)vma_pages(vma), capable(CAP_SYS_ADMIN)))
        return -ENOMEM;
    if (vma_is_anonymous(vma)) {
        // An anonymous region's offset is its own page number, which lets adjoining regions merge.
        // That is possible only while no page refers to the old offset, hence the check.
        BUG_ON(vma->anon_vma);
        vma->vm_pgoff = vma->vm_start >> 12;
    }
    vma_link_all(mm, vma, prev, link, parent);
    return 0;
}

vm_area_struct *vma_copy_to(vm_area_struct **vmap, unsigned long addr, unsigned long len, unsigned long pgoff,
                            bool *need_rmap_locks)
{
    vm_area_struct *vma = *vmap;
    // Saved before the merge, which may free the source region.
    unsigned long vma_start = vma->vm_start;
    mm_struct *mm = vma->vm_mm;
    // No page has been faulted in yet, so the offset can follow the new address and merging there
    // becomes likelier. Otherwise it must stay, since existing pages are found by it.
    if (vma_is_anonymous(vma) && !vma->anon_vma)
        pgoff = addr >> 12;
    vm_area_struct *prev;
    rb_node **link, *parent;
    if (vma_find_links(mm, addr, addr + len, &prev, &link, &parent))
        return nullptr;
    vm_area_struct *n =
        vma_try_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
    if (n) {
        // The source itself was absorbed into the result, so the caller's pointer is redirected
        // before it can be used again.
        if (vma_start >= n->vm_start && vma_start < n->vm_end)
            *vmap = vma = n;
        *need_rmap_locks = n->vm_pgoff <= vma->vm_pgoff;
        return n;
    }
    n = vma_clone(vma);
    if (!n)
        return nullptr;
    n->vm_start = addr;
    n->vm_end = addr + len;
    n->vm_pgoff = pgoff;
    // A failed clone has taken neither a file reference nor an open call, so releasing the region
    // is enough.
    if (anon_vma_clone(n, vma)) {
        vma_release(n);
        return nullptr;
    }
    if (n->vm_file)
        file_get(n->vm_file);
    if (n->vm_ops && n->vm_ops->open)
        n->vm_ops->open(n);
    vma_link_all(mm, n, prev, link, parent);
    *need_rmap_locks = false;
    return n;
}

anon_vma *anon_vma_find_mergeable(vm_area_struct *vma)
{
    anon_vma *av = nullptr;
    // Regions that differ in access rights alone may become equal later; sharing an anon_vma now
    // keeps that merge possible. The next region is tried before the previous one.
    if (vma->vm_next) {
        av = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
        if (av)
            return av;
    }
    if (vma->vm_prev)
        av = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
    return av;
}

namespace {

constexpr unsigned long PROT_CACHE_MASK = 0x780;
constexpr unsigned long PROT_NONCACHED = 0x280;
constexpr unsigned long PROT_WRITECOMBINE = 0x200;

// Indexed by the shared, exec, write and read bits.
constexpr unsigned long protection_map[16] = {
    0x21, 0x23, 0x23, 0x23, 0x33, 0x33, 0x33, 0x33,
    0x21, 0x23, 0x27, 0x27, 0x33, 0x33, 0x37, 0x37,
};
static_assert(sizeof(protection_map) / sizeof(protection_map[0]) == 16);

} // namespace

// A private writable region gets the same entry as a private readable one, 0x23, while a shared
// writable one gets 0x27. vma_update_page_prot uses this difference.
unsigned long vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }

unsigned long vma_prot_modify(unsigned long oldprot, unsigned long vm_flags)
{
    unsigned long prot = vm_get_page_prot(vm_flags);
    // The flags do not record a cache mode set on the old protection, so these two modes are
    // carried over by hand: an old value of 0x2a7 and a new 0x23 give 0x2a3. Other values in the
    // mask are dropped.
    unsigned long cache = oldprot & PROT_CACHE_MASK;
    if (cache == PROT_NONCACHED || cache == PROT_WRITECOMBINE)
        prot = (prot & ~PROT_CACHE_MASK) | cache;
    return prot;
}

int vma_needs_write_notify(vm_area_struct *vma, unsigned long vm_page_prot)
{
    unsigned long vm_flags = vma->vm_flags;
    const vm_operations_struct *ops = vma->vm_ops;
    // Private or read-only regions get no write permission from the table in the first place, so
    // there is nothing to withhold.
    if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return 0;
    if (ops && (ops->page_mkwrite || ops->pfn_mkwrite))
        return 1;
    // The protection holds bits that recomputing it from the flags would lose, so it was set
    // specially and is left alone.
    if (vm_page_prot != vma_prot_modify(vm_page_prot, vm_flags))
        return 0;
    if (vm_flags & VM_PFNMAP)
        return 0;
    address_space *mapping = vma_mapping(vma);
    return mapping && mapping_can_writeback(mapping);
}

void vma_update_page_prot(vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    unsigned long prot = vma_prot_modify(vma->vm_page_prot, vm_flags);
    // Looking the protection up as if the region were private withholds write permission, so the
    // first write to a page faults and can be noticed. vm_flags itself does not change.
    if (vma_needs_write_notify(vma, prot))
        prot = vma_prot_modify(prot, vm_flags & ~VM_SHARED);
    __atomic_store_n(&vma->vm_page_prot, prot, __ATOMIC_RELAXED);
}

void mm_account_vm_pages(mm_struct *mm, unsigned long flags, long npages)
{
    // npages may be negative when pages go away: converted to unsigned, the addition wraps and
    // subtracts. The kinds exclude each other, and a region matching none, such as a read-only
    // one, counts in the total alone.
    mm->total_vm += (unsigned long)npages;
    if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
        mm->exec_vm += (unsigned long)npages;
    else if (flags & VM_GROWSDOWN)
        mm->stack_vm += (unsigned long)npages;
    else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
        mm->data_vm += (unsigned long)npages;
}

bool mm_may_expand_vm(mm_struct *mm, unsigned long flags, unsigned long npages)
{
    const rlimit *rlim = get_current()->signal->rlim;
    if (mm->total_vm + npages > rlim[RLIMIT_AS].rlim_cur >> 12)
        return false;
    if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE &&
        mm->data_vm + npages > rlim[RLIMIT_DATA].rlim_cur >> 12) {
        // A soft limit of 0 is not enforced as long as the hard limit leaves room.
        if (rlim[RLIMIT_DATA].rlim_cur == 0 && mm->data_vm + npages <= rlim[RLIMIT_DATA].rlim_max >> 12)
            return true;
        pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
                     get_current()->comm, get_current()->pid, (mm->data_vm + npages) << 12,
                     (unsigned long)rlim[RLIMIT_DATA].rlim_cur,
                     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
        return ignore_rlimit_data;
    }
    return true;
}

namespace {

unsigned long prev_end(const vm_area_struct *vma) { return vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0; }

// The padded length and the range a gap's start (high) and end (low) must
// reach; false when nothing can fit.
bool search_bounds(const unmapped_area_request *info, unsigned long *length, unsigned long *low,
                   unsigned long *high)
{
    *length = info->length + info->align_mask;
    // The first test catches a padded length that wrapped, the second a length beyond the whole
    // range. With length 0x3000, align_mask 0xffff and limits 0x10000 to 0x100000, the padded
    // length is 0x12fff, a gap must start at or below 0xed001 and end at or above 0x22fff.
    if (*length < info->length || info->high_limit < *length)
        return false;
    *high = info->high_limit - *length;
    if (info->low_limit > *high)
        return false;
    *low = info->low_limit + *length;
    return true;
}

} // namespace

unsigned long unmapped_area_bottom_up(const unmapped_area_request *info)
{
    mm_struct *mm = get_current()->mm;
    unsigned long length, low_limit, high_limit;
    if (!search_bounds(info, &length, &low_limit, &high_limit))
        return (unsigned long)-ENOMEM;
    unsigned long gap_start, gap_end;

    // The root's cached value is the largest gap below any region, so if that is too small the
    // space above the last region is all that remains.
    if (!mm->mm_rb.rb_node || vma_of(mm->mm_rb.rb_node)->rb_subtree_gap < length)
        goto check_highest;
    {
        vm_area_struct *vma = vma_of(mm->mm_rb.rb_node);
        for (;;) {
            // A stack's guard gap can end below gaps of its left
            // subtree: only its start bounds them.
            gap_end = vm_start_gap(vma);
            // Goes left as long as a large enough gap is cached there, so the lowest candidate is
            // examined first.
            if (vma->vm_start >= low_limit && vma->vm_rb.rb_left) {
                vm_area_struct *left = vma_of(vma->vm_rb.rb_left);
                if (left->rb_subtree_gap >= length) {
                    vma = left;
                    continue;
                }
            }
            gap_start = prev_end(vma);
        check_current:
            // Gaps are visited in rising order, so once one starts too high the later ones do too.
            if (gap_start > high_limit)
                return (unsigned long)-ENOMEM;
            if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
                goto found;
            if (vma->vm_rb.rb_right) {
                vm_area_struct *right = vma_of(vma->vm_rb.rb_right);
                if (right->rb_subtree_gap >= length) {
                    vma = right;
                    continue;
                }
            }
            // Climbs until it arrives from a left child: that parent is the next region in address
            // order. Arriving from the right means the parent has been handled already.
            for (;;) {
                rb_node *prev = &vma->vm_rb;
                if (!rb_parent(prev))
                    goto check_highest;
                vma = vma_of(rb_parent(prev));
                if (prev == vma->vm_rb.rb_left) {
                    gap_start = prev_end(vma);
                    gap_end = vm_start_gap(vma);
                    goto check_current;
                }
            }
        }
    }
check_highest:
    gap_start = mm->highest_vm_end;
    if (gap_start > high_limit)
        return (unsigned long)-ENOMEM;
found:
    // The padded length leaves room for this alignment step: with align_offset 0 and align_mask
    // 0xffff, 0x12000 moves up by 0xe000 to 0x20000.
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    return gap_start;
}

unsigned long unmapped_area_top_down(const unmapped_area_request *info)
{
    mm_struct *mm = get_current()->mm;
    unsigned long length, low_limit, high_limit;
    if (!search_bounds(info, &length, &low_limit, &high_limit))
        return (unsigned long)-ENOMEM;
    unsigned long gap_start = mm->highest_vm_end, gap_end = info->high_limit;

    // The space above the last region is the highest gap there is, so it is taken without a tree
    // walk when it is large enough.
    if (gap_start <= high_limit)
        goto found_highest;
    if (!mm->mm_rb.rb_node || vma_of(mm->mm_rb.rb_node)->rb_subtree_gap < length)
        return (unsigned long)-ENOMEM;
    {
        vm_area_struct *vma = vma_of(mm->mm_rb.rb_node);
        for (;;) {
            gap_start = prev_end(vma);
            // The mirror image of the bottom-up walk: right subtrees come first, so the highest
            // fitting gap wins.
            if (gap_start <= high_limit && vma->vm_rb.rb_right) {
                vm_area_struct *right = vma_of(vma->vm_rb.rb_right);
                if (right->rb_subtree_gap >= length) {
                    vma = right;
                    continue;
                }
            }
        check_current:
            gap_end = vm_start_gap(vma);
            // Later candidates lie lower still, so no further gap can reach the lower limit.
            if (vma->vm_start < low_limit)
                return (unsigned long)-ENOMEM;
            if (gap_end >= low_limit && gap_start <= high_limit && gap_end > gap_start &&
                gap_end - gap_start >= length)
                goto found;
            if (vma->vm_rb.rb_left) {
                vm_area_struct *left = vma_of(vma->vm_rb.rb_left);
                if (left->rb_subtree_gap >= length) {
                    vma = left;
                    continue;
                }
            }
            for (;;) {
                rb_node *prev = &vma->vm_rb;
                if (!rb_parent(prev))
                    return (unsigned long)-ENOMEM;
                vma = vma_of(rb_parent(prev));
                // Arriving from a right child makes this parent the next lower region not yet
                // examined.
                if (prev == vma->vm_rb.rb_right) {
                    gap_start = prev_end(vma);
                    goto check_current;
                }
            }
        }
    }
found:
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
found_highest:
    // Places the range at the top of the gap, then rounds down: a gap end of 0x9a000 less 0x3000
    // is 0x97000, which with align_mask 0xffff and align_offset 0 becomes 0x90000.
    gap_end -= info->length;
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}
