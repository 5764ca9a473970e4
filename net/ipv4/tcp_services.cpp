// TCP's services to IPv4 on a build without a stream protocol: no
// established socket exists, so early demultiplexing attaches nothing.
#include <net/tcp_services.h>

int tcp_v4_early_socket_demux(skbuff *) { return 0; }
