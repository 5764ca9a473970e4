// Stand-in for the socket layer's sends on a locked sock until the socket
// layer exists: no protocol family can take the data yet.
#include <net/sock.h>
#include <morvu/errno.h>

int kernel_sendmsg_locked(sock *, msghdr *, kvec *, size_t, size_t) { return -EOPNOTSUPP; }

int kernel_sendpage_locked(sock *, struct page *, int, size_t, int) { return -EOPNOTSUPP; }
