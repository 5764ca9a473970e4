// Hierarchical page counters: a charge lands on a counter and every
// ancestor or on none, each counter keeps its hard limit, and the usage
// under each counter's min and low protection is handed to its parent.
#pragma once
#include <morvu/types.h>
#include <morvu/atomic.h>

constexpr unsigned long PAGE_COUNTER_MAX = 0x7fffffff;

struct page_counter {
    atomic_t usage;
    unsigned long min;
    unsigned long low;
    unsigned long high; // kept by the memory controller alone
    unsigned long max;
    page_counter *parent;
    unsigned long eff_min;
    atomic_t min_protected;
    atomic_t children_min_protected;
    unsigned long eff_low;
    atomic_t low_protected;
    atomic_t children_low_protected;
    unsigned long max_usage;
    unsigned long failcnt;
};

inline void page_counter_init(page_counter *c, page_counter *parent)
{
    *c = page_counter{};
    c->max = PAGE_COUNTER_MAX;
    c->parent = parent;
}
inline unsigned long page_counter_read(const page_counter *c) { return (unsigned long)atomic_read(&c->usage); }

void page_counter_add_pages(page_counter *c, unsigned long nr_pages);
[[nodiscard]] bool page_counter_try_add_pages(page_counter *c, unsigned long nr_pages, page_counter **fail);
void page_counter_sub_pages(page_counter *c, unsigned long nr_pages);
void page_counter_sub_local(page_counter *c, unsigned long nr_pages);
void page_counter_propagate_protection(page_counter *c, unsigned long usage);
[[nodiscard]] int page_counter_set_limit(page_counter *c, unsigned long nr_pages);
void page_counter_store_min(page_counter *c, unsigned long nr_pages);
void page_counter_store_low(page_counter *c, unsigned long nr_pages);
[[nodiscard]] int page_counter_parse_limit(const char *buf, const char *max_keyword, unsigned long *nr_pages);

// The protection a child gets of its parent's effective protection.
unsigned long protection_share(unsigned long usage, unsigned long parent_usage, unsigned long setting,
                               unsigned long parent_effective, unsigned long siblings_protected, bool recursive);
