// Until the IPv6 core exists no device has an IPv6 record, no packet
// reaches an IPv6 route and nothing is counted or answered.
#include <net/ip6_core_calls.h>
#include <net/neighbour.h>
#include <morvu/skbuff.h>
#include <morvu/errno.h>

// Never set up: nothing routes IPv6 before the core starts.
constinit neigh_table nd_tbl = {};

inet6_dev *__in6_dev_get(const net_device *) { return nullptr; }
bool ip6_ignore_linkdown(const net_device *) { return false; }
void in6_dev_hold(inet6_dev *) {}
void in6_dev_put(inet6_dev *) {}
net_device *inet6_dev_device(const inet6_dev *) { return nullptr; }
u32 inet6_dev_mtu(const inet6_dev *) { return 1280; }

int __ipv6_addr_type(const u8 *addr)
{
    // Enough for the route code: multicast, loopback, link-local, unicast.
    if (addr[0] == 0xff)
        return 0x0002;
    if (addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80)
        return 0x0020 | 0x0001;
    bool zero = true;
    for (int i = 0; i < 15; i++)
        zero = zero && !addr[i];
    if (zero)
        return addr[15] == 1 ? 0x0010 | 0x0001 : addr[15] ? 0x0001 : 0;
    return 0x0001;
}

int ip6_input(skbuff *skb)
{
    kfree_skb(skb);
    return -EAFNOSUPPORT;
}
int ip6_mc_input(skbuff *skb) { return ip6_input(skb); }
int ip6_forward(skbuff *skb) { return ip6_input(skb); }
int ip6_output(net_namespace *, sock *, skbuff *skb) { return ip6_input(skb); }
int __ip6_local_out(net_namespace *, sock *, skbuff *skb) { return ip6_input(skb); }
void icmp6_send(skbuff *, u8, u8, u32, const u8 *, const void *) {}
void ipv6_stats_inc(net_namespace *, inet6_dev *, int) {}
int ipv6_chk_addr_and_flags(net_namespace *, const u8 *, const net_device *, bool, int, u32) { return 0; }
bool inet6_dev_disable_ipv6(const inet6_dev *) { return true; }
int ipv6_devconf_all_forwarding(const net_namespace *) { return 0; }
int ipv6_chk_addr(net_namespace *, const u8 *, const net_device *, int) { return 0; }
