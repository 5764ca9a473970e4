// Stand-in for the early-demultiplex destructor until UDP brings it: the
// packet-buffer code only compares destructors against it.
#include <net/sock.h>

void sock_edemux(skbuff *skb) { sock_put(skb->sk); }
