// Stand-in for the record-lock listing of a later batch: no file holds a
// record lock yet, so there is nothing to list.
#include <morvu/seq_file.h>

struct file;
struct files_table;

void fd_locks_show(seq_file *, file *, files_table *) {}
