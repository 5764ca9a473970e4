// The page descriptor, the memory map and the linear mapping.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/atomic.h>
#include <morvu/page-flags.h>
#include <morvu/mmzone.h>
#include <morvu/rcupdate.h>

// Bit helpers of the allocator (n > 0).
inline int mm_ilog2(unsigned long n) { return (int)(sizeof(long) * 8 - 1 - (unsigned)__builtin_clzl(n)); }
inline unsigned long mm_roundup_pow2(unsigned long n) { return n <= 1 ? 1 : 1ul << (mm_ilog2(n - 1) + 1); }
inline unsigned long mm_rounddown_pow2(unsigned long n) { return 1ul << mm_ilog2(n); }

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)

// Physical address p is mapped at PAGE_OFFSET + p. Host builds point it
// at a buffer of their own.
#ifndef PAGE_OFFSET
#define PAGE_OFFSET 0xc0000000ul
#endif

struct kmem_cache;
struct percpu_chunk;

struct page {
    unsigned long flags;
    union {
        list_head lru;
        struct {
            unsigned long compound_head; // tail pages: head address + 1
            unsigned char compound_dtor;  // first tail page
            unsigned char compound_order; // first tail page
        };
        list_head slab_list; // slab head pages: partial-list link
        rcu_callback_node slab_rcu;   // ... or the deferred free of the block
    };
    union {
        void *mapping;
        kmem_cache *owner_cache; // slab pages
    };
    union {
        unsigned long index;
        void *free_head; // slab pages: first free object not held by a CPU
        percpu_chunk *pcpu_chunk; // per-CPU chunk pages: the owning chunk
    };
    union {
        unsigned long private_;
        u32 counters; // slab pages: in_use:16 objects:15 frozen:1, from the top
    };
    atomic_t _mapcount;
    atomic_t _refcount;
    union {
        void *mem_cgroup;
        unsigned long owner_vector; // slab pages: per-object cgroups, bit 0 tag
    };
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(page) == 36, "page descriptor is 36 bytes");
#endif

// Fields of the first and second tail pages of a compound page.
#define compound_mapcount_of(p) ((p)[1].index)
#define compound_nr_of(p) ((p)[1].private_)
#define compound_pincount_of(p) ((p)[2].index)
#define COMPOUND_PAGE_DTOR 1

extern page *mem_map;
extern unsigned long max_mapnr;
extern void *high_memory;
extern unsigned long _totalram_pages;
extern unsigned long totalreserve_pages;

inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map); }
inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }
inline void *__va(phys_addr_t pa) { return reinterpret_cast<void *>((unsigned long)pa + PAGE_OFFSET); }
inline phys_addr_t __pa(const void *va) { return (phys_addr_t)(reinterpret_cast<unsigned long>(va) - PAGE_OFFSET); }
// The record's size is an odd factor times a power of two. A whole number
// of records' bytes times the odd factor's inverse is the page number times
// that power of two, so the page shift less the power gives the address:
// one shift where the page number alone takes two.
constexpr unsigned page_size_twos = (unsigned)__builtin_ctzl(sizeof(page));
constexpr unsigned long page_size_odd = sizeof(page) >> page_size_twos;
constexpr unsigned long mm_odd_inverse(unsigned long m)
{
    unsigned long x = m; // right in its low three bits; each step doubles them
    for (int i = 0; i < 6; i++)
        x *= 2 - m * x;
    return x;
}
constexpr unsigned long page_size_odd_inverse = mm_odd_inverse(page_size_odd);
static_assert(page_size_odd * page_size_odd_inverse == 1ul);
static_assert(page_size_twos <= PAGE_SHIFT);
inline void *page_address(const page *p)
{
    const unsigned long bytes = (unsigned long)(reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(mem_map));
    return reinterpret_cast<void *>(PAGE_OFFSET + ((bytes * page_size_odd_inverse) << (PAGE_SHIFT - page_size_twos)));
}
// The page number times four comes out of one rotate-and-mask; times the
// record's size in words, that is a step shorter than the page number
// times the record's size.
static_assert(sizeof(page) % 4 == 0);
inline page *virt_to_page(const void *va)
{
    unsigned long quad = ((reinterpret_cast<unsigned long>(va) - PAGE_OFFSET) >> (PAGE_SHIFT - 2)) & ~3ul;
    return reinterpret_cast<page *>(reinterpret_cast<char *>(mem_map) + quad * (sizeof(page) / 4));
}
inline page *virt_to_head_page(const void *va);

inline bool PageFlag(const page *p, unsigned bit) { return (p->flags >> bit) & 1; }
inline void SetPageFlag(page *p, unsigned bit) { __atomic_or_fetch(&p->flags, 1ul << bit, __ATOMIC_RELAXED); }
inline void ClearPageFlag(page *p, unsigned bit) { __atomic_and_fetch(&p->flags, ~(1ul << bit), __ATOMIC_RELAXED); }
inline bool PageReserved(const page *p) { return PageFlag(p, PG_reserved); }
inline void SetPageReserved(page *p) { p->flags |= 1ul << PG_reserved; }
inline void ClearPageReserved(page *p) { p->flags &= ~(1ul << PG_reserved); }
inline bool PageSlab(const page *p) { return PageFlag(p, PG_slab); }
inline bool PageHead(const page *p) { return PageFlag(p, PG_head); }
inline bool PageTail(const page *p) { return READ_ONCE(p->compound_head) & 1; }
inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
inline bool PageLRU(const page *p) { return PageFlag(p, PG_lru); }
inline page *compound_head(page *p)
{
    unsigned long h = READ_ONCE(p->compound_head);
    // A branch, not a select: most pages are not tails, and the test then
    // costs one instruction fewer.
    if (unlikely(h & 1)) {
        // Keeps the compiler from turning the branch back into a select.
        __asm__ __volatile__("" : "+r"(h));
        return reinterpret_cast<page *>(h - 1);
    }
    return p;
}
inline unsigned int compound_order(const page *p) { return PageHead(p) ? p[1].compound_order : 0; }
inline page *virt_to_head_page(const void *va) { return compound_head(virt_to_page(va)); }

inline bool page_has_type(const page *p) { return ((u32)atomic_read(&p->_mapcount) & (PAGE_TYPE_BASE | 0x8000000u)) == PAGE_TYPE_BASE; }
inline bool PageBuddy(const page *p) { return ((u32)atomic_read(&p->_mapcount) & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE; }
inline void __SetPageBuddy(page *p) { atomic_set(&p->_mapcount, (int)((u32)atomic_read(&p->_mapcount) & ~PG_buddy)); }
inline void __ClearPageBuddy(page *p) { atomic_set(&p->_mapcount, (int)((u32)atomic_read(&p->_mapcount) | PG_buddy)); }
inline bool PageKmemcg(const page *p) { return ((u32)atomic_read(&p->_mapcount) & (PAGE_TYPE_BASE | PG_kmemcg)) == PAGE_TYPE_BASE; }
inline void __SetPageKmemcg(page *p) { atomic_set(&p->_mapcount, (int)((u32)atomic_read(&p->_mapcount) & ~PG_kmemcg)); }
inline void __ClearPageKmemcg(page *p) { atomic_set(&p->_mapcount, (int)((u32)atomic_read(&p->_mapcount) | PG_kmemcg)); }

inline int page_ref_count(const page *p) { return atomic_read(&p->_refcount); }
inline void set_page_count(page *p, int v) { atomic_set(&p->_refcount, v); }
inline void get_page(page *p) { atomic_inc(&compound_head(p)->_refcount); }
inline int page_zonenum(const page *p) { return (int)(p->flags >> PAGE_ZONE_SHIFT); }
// One zone bit: moved to the top, its sign spread over the record's size
// is the zone's offset.
static_assert(MAX_NR_ZONES == 2);
inline zone *page_zone(const page *p)
{
    constexpr unsigned top = 8 * sizeof(unsigned long) - 1;
    unsigned long off = (unsigned long)((long)(p->flags << (top - PAGE_ZONE_SHIFT)) >> top) & sizeof(zone);
    return reinterpret_cast<zone *>(reinterpret_cast<char *>(contig_page_data.node_zones) + off);
}
inline unsigned int buddy_order(const page *p) { return (unsigned int)p->private_; }

// True when no task outside the current thread group uses the current
// address space (unshare checks it before separating the space).
bool current_mm_single_user();

// Prints prefix and " FILE[START+SIZE]" of the current task's mapping that
// holds addr, when it maps a file; nothing when the map lock is busy.
void print_vma_of_address(const char *prefix, unsigned long addr);

// The address space a fork gives the new task: a copy of oldmm, or an
// error pointer.
struct mm_struct;
struct task_struct;
mm_struct *mm_dup_for_fork(task_struct *tsk, mm_struct *oldmm);
