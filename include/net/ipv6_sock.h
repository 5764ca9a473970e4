// The IPv6 part of an inet socket: what sends, receives and socket options
// over IPv6 keep per socket. The inet part points at it; a socket of the
// IPv4 family has none.
#pragma once
#include <net/inet_sock.h>
#include <net/ipv6_opt.h>
#include <uapi/in6.h>
#include <net/ipv6.h>
#include <net/flow.h>
#include <net/ip.h>

struct skbuff;
struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;

// The send-time parameters of one IPv6 datagram; -1 fields take the
// socket's.
struct ipcm6_cookie {
    u64 transmit_time;
    u32 mark;
    u16 tsflags;
    u16 gso_size;
    s16 hlimit;
    s16 tclass;
    s8 dontfrag;
    ipv6_opt_set *opt;
};

inline void ipcm6_init(ipcm6_cookie *ipc6)
{
    *ipc6 = {};
    ipc6->hlimit = -1;
    ipc6->tclass = -1;
    ipc6->dontfrag = -1;
}

// The datagram being built: the common cork, its flow and the IPv6 values
// fixed at its first append.
struct ip6_cork {
    ip_cork base;
    ipv6_flow_key fl6;
    ipv6_opt_set *opt; // private copy, or null
    s16 hop_limit;
    u8 tclass;
    s8 dontfrag;
};

struct ipv6_sock_info {
    in6_addr saddr;
    // Flow label (and traffic class) to send, network order.
    __be32 flow_label;
    // Flow information of the last datagram received.
    __be32 rcv_flowinfo;
    // Hop limits, -1 for the route's or the namespace's default.
    s16 hop_limit;
    s16 mcast_hops;
    int ucast_oif;
    int mcast_oif;
    int sticky_pktinfo_ifindex;
    // Receive-option bits: which ancillary data a reader asked for.
    u16 rxopt;
    u8 tclass;
    u8 pmtudisc;
    u8 srcprefs;
    u8 sndflow : 1, recverr : 1, recverr_rfc4884 : 1, repflow : 1, dontfrag : 1, mc_loop : 1,
        mcast_all : 1, autoflowlabel : 1;
    u8 autoflowlabel_set : 1;
    // IPV6_MTU: the largest fragment the socket sends, 0 for the route's.
    int frag_size;
    // Sticky options, and the ones of the datagram being corked.
    ipv6_opt_set *opt;
    ipv6_opt_set *cork_opt;
    u32 dst_cookie;
    u32 rx_dst_cookie;
    // A path-MTU notice kept for IPV6_PATHMTU readers.
    skbuff *rxpmtu;
    // The latched packet whose options IPV6_PKTOPTIONS reads back.
    skbuff *pktoptions;
    ipv6_fl_socklist *ipv6_fl_list;
    ipv6_mc_socklist *mcast_memberships;
    ipv6_ac_socklist *ipv6_ac_list;
    // The socket's corked datagram.
    ip6_cork cork;
};

inline ipv6_sock_info *inet6_sk(const sock *sk) { return inet_sk(sk)->pinet6; }

// The IPv6 part lies at the end of the protocol's socket record.
inline ipv6_sock_info *inet6_sk_slot(sock *sk)
{
    return reinterpret_cast<ipv6_sock_info *>(reinterpret_cast<char *>(sk) + sk->sk_prot->obj_size -
                                              sizeof(ipv6_sock_info));
}

// The address length of the first IPv6 socket API, without scope.
constexpr int SIN6_LEN_RFC2133 = 24;

// Receive-option bits.
constexpr u16 IPV6_RXOPT_PKTINFO = 0x0001;
constexpr u16 IPV6_RXOPT_HOPLIMIT = 0x0002;
constexpr u16 IPV6_RXOPT_HOPOPTS = 0x0004;
constexpr u16 IPV6_RXOPT_DSTOPTS = 0x0008;
constexpr u16 IPV6_RXOPT_SRCRT = 0x0010;
constexpr u16 IPV6_RXOPT_RTHDRDSTOPTS = 0x0020;
constexpr u16 IPV6_RXOPT_RXFLOW = 0x0040;
constexpr u16 IPV6_RXOPT_RXTCLASS = 0x0080;
constexpr u16 IPV6_RXOPT_RXPMTU = 0x0100;
constexpr u16 IPV6_RXOPT_RXORIGDSTADDR = 0x0200;
constexpr u16 IPV6_RXOPT_RECVFRAGSIZE = 0x0400;

// Level-41 option names.
constexpr int IPV6_ADDRFORM = 1;
constexpr int IPV6_2292PKTINFO = 2;
constexpr int IPV6_2292HOPOPTS = 3;
constexpr int IPV6_2292DSTOPTS = 4;
constexpr int IPV6_2292RTHDR = 5;
constexpr int IPV6_2292PKTOPTIONS = 6;
constexpr int IPV6_CHECKSUM = 7;
constexpr int IPV6_2292HOPLIMIT = 8;
constexpr int IPV6_NEXTHOP = 9;
constexpr int IPV6_FLOWLABEL_MGR = 32;
constexpr int IPV6_UNICAST_HOPS = 16;
constexpr int IPV6_MULTICAST_IF = 17;
constexpr int IPV6_MULTICAST_HOPS = 18;
constexpr int IPV6_MULTICAST_LOOP = 19;
constexpr int IPV6_ADD_MEMBERSHIP = 20;
constexpr int IPV6_DROP_MEMBERSHIP = 21;
constexpr int IPV6_ROUTER_ALERT = 22;
constexpr int IPV6_MTU_DISCOVER = 23;
constexpr int IPV6_MTU = 24;
constexpr int IPV6_RECVERR = 25;
constexpr int IPV6_V6ONLY = 26;
constexpr int IPV6_FLOWINFO_SEND = 33;
constexpr int IPV6_IPSEC_POLICY = 34;
constexpr int IPV6_XFRM_POLICY = 35;
constexpr int IPV6_RECVPKTINFO = 49;
constexpr int IPV6_PKTINFO = 50;
constexpr int IPV6_RECVHOPLIMIT = 51;
constexpr int IPV6_HOPLIMIT = 52;
constexpr int IPV6_RECVHOPOPTS = 53;
constexpr int IPV6_RECVRTHDR = 56;
constexpr int IPV6_RECVDSTOPTS = 58;
constexpr int IPV6_RECVPATHMTU = 60;
constexpr int IPV6_PATHMTU = 61;
constexpr int IPV6_DONTFRAG = 62;
constexpr int IPV6_RECVTCLASS = 66;
constexpr int IPV6_TCLASS = 67;
constexpr int IPV6_AUTOFLOWLABEL = 70;
constexpr int IPV6_ADDR_PREFERENCES = 72;
constexpr int IPV6_MINHOPCOUNT = 73;
constexpr int IPV6_ORIGDSTADDR = 74;
constexpr int IPV6_TRANSPARENT = 75;
constexpr int IPV6_UNICAST_IF = 76;
constexpr int IPV6_RECVFRAGSIZE = 77;
constexpr int IPV6_FLOWINFO = 11;
constexpr int IPV6_RECVRTHDRDSTOPTS_LEGACY = 55;
constexpr int IPV6_MULTICAST_ALL = 29;
constexpr int IPV6_RECVERR_RFC4884 = 31;
constexpr int IPV6_FREEBIND = 78;

// Path-MTU discovery modes of level 41.
constexpr u8 IPV6_PMTUDISC_DONT = 0;
constexpr u8 IPV6_PMTUDISC_WANT = 1;
constexpr u8 IPV6_PMTUDISC_DO = 2;
constexpr u8 IPV6_PMTUDISC_PROBE = 3;
constexpr u8 IPV6_PMTUDISC_INTERFACE = 4;
constexpr u8 IPV6_PMTUDISC_OMIT = 5;

// Source-address preference bits.
constexpr u16 IPV6_PREFER_SRC_TMP = 0x0001;
constexpr u16 IPV6_PREFER_SRC_PUBLIC = 0x0002;
constexpr u16 IPV6_PREFER_SRC_COA = 0x0004;
constexpr u16 IPV6_PREFER_SRC_HOME = 0x0400;
constexpr u16 IPV6_PREFER_SRC_CGA = 0x0008;
constexpr u16 IPV6_PREFER_SRC_NONCGA = 0x0800;
constexpr u16 IPV6_PREFER_SRC_PUBTMP_DEFAULT = 0x0100;

struct socket;
struct sock_family_ops;
struct inet_protocol_switch;
struct net_namespace;
struct in6_addr;
struct net_device;

// The (type, protocol) rows of the IPv6 family: emptied by the first
// start-up step, then filled by the transports.
void inet6_protosw_lists_init();
int inet6_create(net_namespace *net, socket *so, int protocol, int kern);
int inet6_register_protosw(inet_protocol_switch *p);
void inet6_unregister_protosw(inet_protocol_switch *p);

int inet6_release(socket *so);
int inet6_bind(socket *so, void *uaddr, int addr_len);
// The bind on the socket record; flags as inet_bind_address_port's.
int inet6_bind_sk(sock *sk, void *uaddr, int addr_len, u32 flags);
int inet6_getname(socket *so, void *uaddr, int peer);
int inet6_ioctl(socket *so, unsigned int cmd, unsigned long arg);
void inet6_sock_destruct(sock *sk);
void inet6_destroy_sock(sock *sk);
int inet6_sk_rebuild_header(sock *sk);
extern const sock_family_ops inet6_dgram_ops;
extern const sock_family_ops inet6_stream_family_ops;

// Whether the bind of addr (type word of it in type) needs a scope and so
// an interface: link-local unicast, or multicast of link-local or
// interface-local scope.
inline bool ipv6_addr_needs_scope(int type)
{
    return (type & IPV6_ADDR_LINKLOCAL) ||
           ((type & IPV6_ADDR_MULTICAST) && (type & (IPV6_ADDR_LOOPBACK | IPV6_ADDR_LINKLOCAL)));
}

// The address checks of a bind: 0, or the error. The address is not
// stored; *bound_dev_if may change to the address's scope.
int inet6_bind_check(sock *sk, const sockaddr_in6 *addr, int addr_len, int *bound_dev_if, bool *mapped);

int ipv6_setsockopt(sock *sk, int level, int optname, sock_option_pointer optval, unsigned int optlen);
int ipv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
// Sticky extension headers: hop-by-hop (54), destination options before
// a routing header (55), routing header (57), destination options (59).
bool ipv6_is_sticky_option(int optname);
// Replaces (or with length 0 removes) one header of the socket's set.
int ipv6_set_opt_hdr(sock *sk, int optname, sock_option_pointer optval, unsigned int optlen);
// Copies at most len bytes of the header; its length (0 without one) or -EFAULT.
int ipv6_get_opt_hdr(sock *sk, int optname, char __user *optval, int len);
// The most sources one filter request may carry ("mld_max_msf").
constexpr int IPV6_MLD_MAX_MSF = 64;
// The preference bits as one value, and their setting (-EINVAL when two
// of one kind conflict).
int ipv6_addr_preferences_get(const ipv6_sock_info *np);
int ipv6_addr_preferences_set(ipv6_sock_info *np, int val);

// Datagram corking. getfrag copies len bytes of the message from offset
// into to, odd being the byte position in the buffer (for the sum).
// With the probe flag (0x10) nothing is appended or built.
[[nodiscard]] int ip6_append_data(sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                                  ipcm6_cookie *ipc6, ipv6_flow_key *fl6, dst *rt, unsigned int flags);
// One whole datagram in a private cork: the packet, an error pointer, or
// null for a probe.
skbuff *ip6_build_datagram(sock *sk, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                           ipcm6_cookie *ipc6, ipv6_flow_key *fl6, dst *rt, unsigned int flags, ip6_cork *cork);
// The corked queue joined into one packet with its headers, or null.
skbuff *ip6_cork_finish(sock *sk);
[[nodiscard]] int ip6_send_datagram(skbuff *skb);
[[nodiscard]] int ip6_push_pending_frames(sock *sk);
void ip6_flush_pending_frames(sock *sk);
// The payload bytes the corked datagram holds so far.
inline int ip6_corked_length(const sock *sk) { return inet6_sk(sk)->cork.base.length; }

// The largest fragment of a datagram sent by sk over rt: the route's path
// MTU (the device's in the probing modes), lowered by IPV6_MTU.
unsigned int ip6_cork_mtu(const sock *sk, const dst *rt);

// The values of the cork geometry for a route MTU and option set.
struct ip6_cork_geometry {
    unsigned int fragheaderlen; // IPv6 header and unfragmentable headers
    unsigned int maxfraglen;    // a non-last fragment's end, fragment header room kept
    unsigned int headersize;    // every header of an unfragmented datagram
    unsigned int maxnonfragsize;
};
ip6_cork_geometry ip6_cork_geometry_of(unsigned int mtu, const ipv6_opt_set *opt, bool ignore_df);
// Whether the socket lets its datagrams be fragmented locally.
inline bool ip6_sk_ignore_df(const sock *sk)
{
    const u8 m = inet6_sk(sk)->pmtudisc;
    return m < IPV6_PMTUDISC_DO || m == IPV6_PMTUDISC_OMIT;
}

// The socket's cached route when it still serves the flow, else a new
// lookup; a referenced route or an error pointer.
dst *ip6_sk_dst_lookup_flow(sock *sk, ipv6_flow_key *fl6, const in6_addr *final_dst, bool connected);
