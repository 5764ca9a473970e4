// Stand-ins for what fcntl hands on until locks and memory files
// exist: no lock can be taken, no file carries seals.
#include <morvu/fcntl.h>
#include <morvu/errno.h>

long lock_fcntl_get(file *, unsigned, flock32_record *) { return -ENOLCK; }
long lock_fcntl_set(unsigned, file *, unsigned, flock32_record *) { return -ENOLCK; }
long lock_fcntl_get64(file *, unsigned, flock64_record *) { return -ENOLCK; }
long lock_fcntl_set64(unsigned, file *, unsigned, flock64_record *) { return -ENOLCK; }
long memory_file_seals_fcntl(file *, unsigned, unsigned long) { return -EINVAL; }
