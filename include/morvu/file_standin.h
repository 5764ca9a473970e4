// Open files until the file layer exists: the reference count that address
// spaces need for their executable file, the mode bits, read-ahead
// state and error cursor of the page cache.
#pragma once
#include <morvu/atomic.h>
#include <morvu/errseq.h>

struct address_space;

#include <morvu/file_ra_state.h>

struct file {
    atomic_t f_count;
    u32 f_modebits;
    file_ra_state f_ra;
    address_space *f_pagecache;
    errseq_t f_wb_err; // sampled at open
};

inline void file_get(file *f) { atomic_inc(&f->f_count); }
// Takes a reference unless the count already reached zero (being freed).
bool file_get_unless_zero(file *f);
void fput(file *f);
