// Stand-in for what the packet-buffer code needs of TCP until TCP exists.
#include <net/sock.h>
#include <morvu/skbuff.h>

// TCP's statistics attributes come with TCP; no TCP sock exists yet.
skbuff *tcp_tx_stats_attrs_build(sock *, const skbuff *) { return nullptr; }
