// Reverse mapping: the anonymous-memory families that find every region
// that may map an anonymous page, and the interval trees of regions by the
// page offsets they cover (a file's i_mmap, an anon_vma's chains).
#pragma once
#include <morvu/mm_types.h>

// All locking of a family goes through the root's rwsem.
struct anon_vma {
    anon_vma *root;
    rw_sem rwsem;
    atomic_t refcount;
    unsigned int num_children; // children, plus one for a root's link to itself
    unsigned int num_active_vmas; // regions whose anon_vma is this one
    anon_vma *parent;
    rb_root_cached rb_root;
};

// One link between a region and one anon_vma of its family.
struct anon_vma_chain {
    vm_area_struct *vma;
    ::anon_vma *anon_vma;
    list_head same_vma; // newest first; the root's last
    rb_node rb;
    unsigned long rb_subtree_last;
};

void anon_vma_init();
[[nodiscard]] int anon_vma_prepare(vm_area_struct *vma);
[[nodiscard]] int anon_vma_clone(vm_area_struct *dst, vm_area_struct *src);
[[nodiscard]] int anon_vma_clone_for_fork(vm_area_struct *vma, vm_area_struct *pvma);
void unlink_anon_vmas(vm_area_struct *vma);
void anon_vma_release(anon_vma *av);
// Drops a reference, releasing the record on the last.
void put_anon_vma(anon_vma *av);
// A removed region's chains after a merge: both share the anon_vma.
void anon_vma_merge(vm_area_struct *vma, vm_area_struct *next);

inline void anon_vma_lock_write(anon_vma *av) { down_write(&av->root->rwsem); }
inline void anon_vma_unlock_write(anon_vma *av) { up_write(&av->root->rwsem); }

// Interval trees over closed page-offset ranges [vm_pgoff, vm_pgoff + pages - 1].
void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root);
void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root);
// Inserts node as the in-order successor of prev (fork: same offsets).
void vma_file_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root);
vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last);
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last);

void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root);
void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root);
anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last);
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last);

// Mappings of pages: the map count and the anonymous mapping word.
constexpr unsigned int RMAP_EXCLUSIVE = 0x1;
constexpr unsigned int RMAP_COMPOUND = 0x2;
void page_add_new_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound);
void page_add_anon_rmap(page *pg, vm_area_struct *vma, unsigned long address, bool compound);
void page_add_anon_rmap_flags(page *pg, vm_area_struct *vma, unsigned long address, unsigned int flags);
void page_add_file_rmap(page *pg, bool compound);
void page_remove_rmap(page *pg, bool compound);

// Walks over every region that maps a page.
struct rmap_walk_control {
    void *arg;
    // false stops the walk
    bool (*rmap_one)(page *pg, vm_area_struct *vma, unsigned long address, void *arg);
    bool (*done)(page *pg);
    anon_vma *(*anon_lock)(page *pg);
    bool (*invalid_vma)(vm_area_struct *vma, void *arg);
};

constexpr unsigned TTU_MIGRATION = 0x1;
constexpr unsigned TTU_MUNLOCK = 0x2;
constexpr unsigned TTU_SPLIT_HUGE_PMD = 0x4;
constexpr unsigned TTU_IGNORE_MLOCK = 0x8;
constexpr unsigned TTU_SYNC = 0x10;
constexpr unsigned TTU_IGNORE_HWPOISON = 0x20;
constexpr unsigned TTU_BATCH_FLUSH = 0x40;
constexpr unsigned TTU_RMAP_LOCKED = 0x80;
constexpr unsigned TTU_SPLIT_FREEZE = 0x100;

struct mem_cgroup;
anon_vma *page_get_anon_vma(page *pg);
anon_vma *page_lock_anon_vma_read(page *pg);
inline void page_unlock_anon_vma_read(anon_vma *av) { up_read(&av->root->rwsem); }
void rmap_walk(page *pg, rmap_walk_control *rwc);
void rmap_walk_anon(page *pg, rmap_walk_control *rwc, bool locked);
void rmap_walk_file(page *pg, rmap_walk_control *rwc, bool locked);
bool rmap_page_not_mapped(page *pg);
int page_count_references(page *pg, bool is_locked, mem_cgroup *memcg, unsigned long *vm_flags);
int page_mkclean(page *pg);
bool page_unmap_all_ptes(page *pg, unsigned flags);
