// The packet-buffer code's call into TCP, answered empty: this system builds no TCP.
#include <net/sock.h>
#include <morvu/skbuff.h>

// No TCP sock exists, so there are no statistics to attach.
skbuff *tcp_tx_stats_attrs_build(sock *, const skbuff *) { return nullptr; }
