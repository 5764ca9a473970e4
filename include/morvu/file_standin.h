// Open-file references until the file layer exists: the count that address
// spaces need for their executable file.
#pragma once
#include <morvu/fs.h>

inline void file_get(file *f) { atomic_inc(&f->f_refcnt); }
// Takes a reference unless the count already reached zero (being freed).
bool file_get_unless_zero(file *f);
void fput(file *f);
