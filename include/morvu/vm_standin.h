// Swap as the memory utilities read it until swap areas exist: no swap
// pages and no swap address spaces.
#pragma once
#include <morvu/types.h>

struct address_space;

// Swap pages, added to the commit limit.
extern long total_swap_pages;
// Free swap slots.
extern long nr_swap_pages;

// The swap space's address space for swap type 'type', one per 16384 pages
// of swap offset ('index' = offset / 16384); null when there is none.
address_space *swap_address_space_find(unsigned int type, unsigned long index);
