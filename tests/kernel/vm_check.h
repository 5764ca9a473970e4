// The region invariants of an address space, recomputed from scratch: the
// list and the tree hold the same regions in order, map_count,
// highest_vm_end and every rb_subtree_gap agree, and each region sits in
// its file's and its anon_vmas' interval trees. Shared by the host tests
// and the in-kernel suite; returns null or what is wrong.
#pragma once
#include <morvu/mmap.h>
#include <morvu/rmap.h>
#include <morvu/pagemap.h>
#include <morvu/file_table.h>

namespace vm_check {

inline unsigned long own_gap(const vm_area_struct *v, const vm_area_struct *prev)
{
    unsigned long start = v->vm_start;
    if (v->vm_flags & VM_GROWSDOWN)
        start = start > stack_guard_gap ? start - stack_guard_gap : 0;
    if (!prev)
        return start;
    return start > prev->vm_end ? start - prev->vm_end : 0;
}

// The largest gap of the subtree, or ~0ul when a stored value is wrong.
inline unsigned long subtree_gap(rb_node *rb)
{
    if (!rb)
        return 0;
    unsigned long l = subtree_gap(rb->rb_left), r = subtree_gap(rb->rb_right);
    if (l == ~0ul || r == ~0ul)
        return ~0ul;
    vm_area_struct *v = rb_entry(rb, vm_area_struct, vm_rb);
    unsigned long g = own_gap(v, v->vm_prev);
    g = g > l ? g : l;
    g = g > r ? g : r;
    return v->rb_subtree_gap == g ? g : ~0ul;
}

inline bool in_file_tree(vm_area_struct *v, address_space *m)
{
    unsigned long first = v->vm_pgoff, last = v->vm_pgoff + vma_pages(v) - 1;
    for (vm_area_struct *x = vma_interval_tree_iter_first(&m->i_mmap, first, last); x;
         x = vma_interval_tree_iter_next(x, first, last))
        if (x == v)
            return true;
    return false;
}

inline bool chains_in_trees(vm_area_struct *v)
{
    unsigned long first = v->vm_pgoff, last = v->vm_pgoff + vma_pages(v) - 1;
    anon_vma_chain *avc;
    list_for_each_entry(avc, &v->anon_vma_chain, same_vma)
    {
        if (avc->vma != v)
            return false;
        bool found = false;
        for (anon_vma_chain *x = anon_vma_interval_tree_iter_first(&avc->anon_vma->rb_root, first, last); x;
             x = anon_vma_interval_tree_iter_next(x, first, last))
            found |= x == avc;
        if (!found)
            return false;
    }
    return true;
}

inline const char *check(mm_struct *mm)
{
    int count = 0;
    vm_area_struct *prev = nullptr;
    rb_node *rb = rb_first(&mm->mm_rb);
    for (vm_area_struct *v = mm->mmap; v; prev = v, v = v->vm_next) {
        if (v->vm_prev != prev)
            return "vm_prev does not match the list";
        if (v->vm_mm != mm)
            return "region of another address space";
        if (v->vm_start >= v->vm_end || (v->vm_start | v->vm_end) & 0xfff)
            return "empty or unaligned region";
        if (prev && prev->vm_end > v->vm_start)
            return "regions overlap or are out of order";
        if (!rb || rb_entry(rb, vm_area_struct, vm_rb) != v)
            return "list and tree differ";
        rb = rb_next(rb);
        if (v->vm_file && v->vm_file->f_pagecache && !in_file_tree(v, v->vm_file->f_pagecache))
            return "region missing from its file's interval tree";
        if (!chains_in_trees(v))
            return "chain missing from its anon_vma's tree";
        if (v->anon_vma && list_empty(&v->anon_vma_chain))
            return "anon_vma without a chain";
        count++;
    }
    if (rb)
        return "tree holds more regions than the list";
    if (count != mm->map_count)
        return "map_count differs from the region count";
    if (mm->highest_vm_end != (prev ? prev->vm_end : 0))
        return "highest_vm_end differs from the last region's end";
    if (subtree_gap(mm->mm_rb.rb_node) == ~0ul)
        return "rb_subtree_gap wrong";
    return nullptr;
}

} // namespace vm_check
