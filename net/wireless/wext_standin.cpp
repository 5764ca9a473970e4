// Stand-in for wireless extensions until they exist: no command is known.
#include <net/dev_ioctl_standin.h>
#include <morvu/errno.h>

int wext_ioctl_entry(net_namespace *, unsigned int, unsigned long) { return -EOPNOTSUPP; }
