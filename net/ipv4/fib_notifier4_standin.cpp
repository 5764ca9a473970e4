// Stand-in for the forwarding-table notifier until its chain exists: there
// are no listeners, so every event is accepted.
#include <net/ip_fib.h>

int fib_trie_entry_notify(net_namespace *, unsigned long, u32, int, ip_fib_alias *, netlink_ack_info *) { return 0; }
int fib_trie_nh_notify(net_namespace *, unsigned long, fib_nh_ipv4 *) { return 0; }
