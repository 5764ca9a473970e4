// Stand-in for raw sockets until they exist: no raw socket ever takes a
// copy, and anything handed to one is dropped.
#include <net/raw_standin.h>
#include <morvu/skbuff.h>

int raw_deliver_local(skbuff *, int) { return 0; }

int raw_socket_rcv(sock *, skbuff *skb)
{
    kfree_skb(skb);
    return 1;
}
