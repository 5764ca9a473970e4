// Stand-in for UDP's early demultiplexing until UDP exists: there is no
// socket to find, so nothing is attached.
#include <net/udp_demux_standin.h>

int udp4_early_socket_demux(skbuff *) { return 0; }
