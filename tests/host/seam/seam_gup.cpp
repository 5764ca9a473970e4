// Host stand-in for pinning user pages: host address spaces have no page
// tables, so nothing can be pinned. The last request is kept for the
// tests of the callers.
#include <morvu/uio.h>
#include <morvu/errno.h>

constinit gup_seam_request gup_seam_last = {};

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **)
{
    gup_seam_last = {start, nr_pages, gup_flags};
    return -EFAULT;
}
