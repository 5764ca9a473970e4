// The IPv6 multicast memberships of a socket: joins, leaves and source
// filters, called by the level-41 socket options.
#pragma once
#include <morvu/types.h>
#include <uapi/in6.h>

struct sock;

// The request records of the membership options, as user space lays them out.
struct ipv6_mreq {
    in6_addr ipv6mr_multiaddr;
    int ipv6mr_ifindex;
};

struct sockaddr_storage_record {
    u16 ss_family;
    u8 data[126];
};
static_assert(sizeof(sockaddr_storage_record) == 128);

struct group_req {
    u32 gr_interface;
    sockaddr_storage_record gr_group;
};

struct group_source_req {
    u32 gsr_interface;
    sockaddr_storage_record gsr_group;
    sockaddr_storage_record gsr_source;
};

// The fixed head of a source-filter request; gf_numsrc sources follow.
struct group_filter {
    u32 gf_interface;
    sockaddr_storage_record gf_group;
    u32 gf_fmode;
    u32 gf_numsrc;
    sockaddr_storage_record gf_slist[1];
};

int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr);
// add: 1 adds the source, 0 removes it; omode: 1 include, 0 exclude.
int ip6_mc_source(int add, int omode, sock *sk, const group_source_req *pgsr);
// gsf holds gf_numsrc sources in its list.
int ip6_mc_msfilter(sock *sk, const group_filter *gsf);
// Fills gsf's head and up to its gf_numsrc sources (the count is set to
// the number held); *len is the request's room in bytes.
int ip6_mc_msfget(sock *sk, group_filter *gsf, int *len);
void ipv6_sock_mc_close(sock *sk);
