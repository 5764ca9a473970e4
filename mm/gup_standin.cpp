// Stand-in for pinning user pages: there is no user address space yet, so
// no user address can be pinned. The last request is kept for the tests of
// its callers.
#include <morvu/uio.h>
#include <morvu/errno.h>

constinit gup_standin_request gup_standin_last = {};

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **)
{
    gup_standin_last = {start, nr_pages, gup_flags};
    return -EFAULT;
}
