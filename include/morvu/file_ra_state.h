#pragma once
#include <morvu/types.h>

// Read-ahead state of an open file.
struct file_ra_state {
    unsigned long start;
    unsigned int size;
    unsigned int async_size; // lookahead: the mark sits at start + size - async_size
    unsigned int ra_pages;   // maximum; 0 disables read-ahead
    unsigned int mmap_miss;
    loff_t prev_pos; // -1: none
};
