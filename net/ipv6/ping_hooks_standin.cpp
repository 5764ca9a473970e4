// Stand-in for the IPv6 side of ping sockets: no IPv6 exists, so every hook
// refuses the address family and the void ones do nothing.
#include <net/ping.h>
#include <morvu/errno.h>

static int pingv6_no_recv_error(sock *, msg_header *, int, int *) { return -EAFNOSUPPORT; }
static void pingv6_no_ctl(sock *, msg_header *, skbuff *) {}
static int pingv6_no_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
static void pingv6_no_icmp_error(sock *, skbuff *, int, __be16, u32, u8 *) {}
static int pingv6_no_chk_addr(net_namespace *, const void *, const void *, int) { return -EAFNOSUPPORT; }

constinit pingv6_hooks pingv6_ops = {
    .ipv6_recv_error = pingv6_no_recv_error,
    .ip6_datagram_recv_common_ctl = pingv6_no_ctl,
    .ip6_datagram_recv_specific_ctl = pingv6_no_ctl,
    .icmpv6_err_convert = pingv6_no_err_convert,
    .ipv6_icmp_error = pingv6_no_icmp_error,
    .ipv6_chk_addr = pingv6_no_chk_addr,
};
