// Stand-in for bad-block lists: no driver sets one, so a disk's
// "badblocks" file is never visible and these are never reached.
#include <morvu/errno.h>
#include "genhd_internal.h"

ssize_t badblocks_show(void *, char *page, int)
{
    page[0] = '\n';
    return 1;
}

ssize_t badblocks_store(void *, const char *, size_t, int) { return -ENXIO; }
