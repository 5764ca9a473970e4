// No commands of its own.
#include "vfs.h"
#include <morvu/errno.h>

long jffs2_ioctl(file *, unsigned int, unsigned long)
{
    return -ENOTTY;
}
