// Stand-in for the file layer's seek that changes nothing, until the
// read-and-write calls land.
#include <morvu/fs.h>

loff_t noop_llseek(file *f, loff_t, int) { return f->f_offset; }
