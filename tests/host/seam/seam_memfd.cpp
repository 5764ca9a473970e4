// fcntl's seal commands on the host: no memory files exist there, so no
// file has a seal word.
#include <morvu/errno.h>
#include <morvu/memfd.h>

long memfd_seal_control(file *, unsigned, unsigned long) { return -EINVAL; }
