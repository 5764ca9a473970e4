// Open files until the file layer exists: the reference count that
// address spaces need for their executable file and the page cache that
// file mappings link into.
#pragma once
#include <morvu/atomic.h>

struct address_space;

struct file {
    atomic_t f_count;
    address_space *f_mapping;
};

inline void file_get(file *f) { atomic_inc(&f->f_count); }
// Takes a reference unless the count already reached zero (being freed).
bool file_get_unless_zero(file *f);
void fput(file *f);
