// IPv6 address labels: the per-namespace policy table that gives an
// address its label for source-address selection, kept ordered so that
// the first matching entry is the most specific one.
#pragma once
#include <morvu/types.h>
#include <morvu/list.h>
#include <morvu/spinlock.h>
#include <uapi/in6.h>

struct net_namespace;

constexpr u32 IPV6_ADDR_LABEL_DEFAULT = 0xffffffffu;

struct ip6addrlbl_entry {
    in6_addr prefix;
    int prefixlen;
    int ifindex;
    int addrtype; // mapped, compatible or loopback only for those prefixes
    u32 label;
    list_head list;
};

struct ip6addrlbl_table {
    list_head head;
    spinlock_t lock;
    u32 seq; // bumped by every change
};

void ip6addrlbl_table_init(ip6addrlbl_table *t);
// The default entries; 0 or -ENOMEM (the table keeps what fitted).
[[nodiscard]] int ip6addrlbl_table_defaults(ip6addrlbl_table *t);
void ip6addrlbl_table_flush(ip6addrlbl_table *t);
// 0, -EEXIST (an equal entry without replace), -EINVAL or -ENOMEM.
[[nodiscard]] int ip6addrlbl_table_add(ip6addrlbl_table *t, const in6_addr *prefix, int prefixlen, int ifindex,
                                       u32 label, bool replace);
// 0 or -ESRCH.
int ip6addrlbl_table_del(ip6addrlbl_table *t, const in6_addr *prefix, int prefixlen, int ifindex);
// The label of addr (of address type type) on interface ifindex, with
// the entry's prefix and length when found; IPV6_ADDR_LABEL_DEFAULT
// when no entry matches.
u32 ip6addrlbl_table_lookup(ip6addrlbl_table *t, const in6_addr *addr, int type, int ifindex, in6_addr *prefix,
                            int *prefixlen, int *entry_ifindex);

// The namespace's table.
u32 ipv6_addr_label(net_namespace *net, const in6_addr *addr, int type, int ifindex);
[[nodiscard]] int ip6addrlbl_subsys_init();
void ip6addrlbl_subsys_exit();
void ip6addrlbl_rtnl_register();
