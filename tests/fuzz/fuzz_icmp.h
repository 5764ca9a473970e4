// Shared set-up of the ICMP and raw-socket fuzz targets: the ARP targets'
// device "arpfz0" with 192.0.2.1/24, a resolved peer 192.0.2.2, the IPv4
// counter sets and defaults, the PF_INET family with its raw row (through
// the host's family registry fake) and the ICMP control socket.
#pragma once
#include "fuzz_arp.h"
#include "../host/net/inetpeer_start.h"
#include <net/af_inet.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/raw.h>

extern const sock_family_record *seam_families[NPROTO];

namespace fuzz_icmp {

inline constexpr u32 LOCAL = 0xc0000201, PEER = 0xc0000202, BCAST = 0xc00002ff;
inline const u8 PEER_MAC[6] = {0x02, 0xaa, 0, 0, 0, 0x02};
inline inet_protocol_switch raw_row = {{nullptr, nullptr}, RAW_SOCKET_TYPE, 0, &raw_protocol, &inet_rawsock_ops,
                                       INET_PROTOSW_REUSE};

inline void peer_entry()
{
    const u32 peer = cpu_to_be32(PEER);
    neighbour *n = neigh_create(&arp_tbl, &peer, fuzz_arp::dev);
    if (IS_ERR(n) || neigh_update(n, PEER_MAC, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0))
        abort();
    neigh_release(n);
}

inline net_device *start()
{
    static bool started;
    net_device *dev = fuzz_arp::start();
    if (started)
        return dev;
    started = true;
    sock_inuse_layer_init();
    if (register_pernet_subsys(&rt_genid_ops) || register_pernet_subsys(&ipv4_mib_ops) ||
        register_pernet_subsys(&inet_defaults_ops))
        abort();
    inet_peer_host_start();
    if (register_pernet_subsys(&inet_peer_net_ops))
        abort();
    if (ip_idents_slots() <= 1 && ip_idents_init(1ul << 27))
        abort();
    if (proto_register(&raw_protocol, 1))
        abort();
    inet_register_protosw(&raw_row);
    if (!seam_families[AF_INET] && sock_register(&inet_family_record))
        abort();
    if (icmp_pernet_register())
        abort();
    peer_entry();
    return dev;
}

inline sock *raw_socket(int protocol)
{
    socket *so = nullptr;
    if (sock_create_kern(&init_net, AF_INET, RAW_SOCKET_TYPE, protocol, &so))
        abort();
    return so->sk;
}

inline void close(sock *sk) { sock_release(sk->sk_socket); }

// The peer entry comes back after a reset of the table.
inline void reset()
{
    fuzz_arp::reset();
    peer_entry();
}

} // namespace fuzz_icmp
