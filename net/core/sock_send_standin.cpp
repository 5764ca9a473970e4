// Stand-in for the page send on a locked sock until the generic sock's
// page-send fallback exists: no protocol family can take the page yet.
#include <net/sock.h>
#include <morvu/errno.h>

int kernel_sendpage_locked(sock *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }
