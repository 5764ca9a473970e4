// Stand-in for the datagram helpers' page pinning until the socket layer
// exists: no sock can hand user pages to a buffer yet.
#include <net/sock.h>
#include <morvu/errno.h>

int __zerocopy_sg_from_iter(sock *, skbuff *, iov_iter *, size_t) { return -EFAULT; }
