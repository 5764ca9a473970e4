// Stand-in for open files: references are counted, and no file is ever
// released since none is ever opened yet.
#include <morvu/file_standin.h>

bool file_get_unless_zero(file *f)
{
    int c = atomic_read(&f->f_refcnt);
    while (c) {
        if (__atomic_compare_exchange_n(&f->f_refcnt.counter, &c, c + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return true;
    }
    return false;
}

void fput(file *f) { atomic_dec(&f->f_refcnt); }
