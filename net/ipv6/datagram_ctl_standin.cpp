// Stand-in for the send-side control-message parser of IPv6 datagram
// sockets until it exists: every control message is refused.
#include <net/ipv6_datagram.h>
#include <morvu/errno.h>

int ip6_datagram_send_ctl(net_namespace *, sock *, msg_header *, ipv6_flow_key *, ipcm6_cookie *) { return -EINVAL; }
