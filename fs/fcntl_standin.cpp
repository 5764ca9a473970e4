// Stand-in for what fcntl hands on until memory files exist: no file
// carries seals.
#include <morvu/fcntl.h>
#include <morvu/errno.h>

long memory_file_seals_fcntl(file *, unsigned, unsigned long) { return -EINVAL; }
