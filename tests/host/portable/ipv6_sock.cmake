# IPv6 sockets: the family, the level-41 options, datagram corking and
# fragmentation, connect and the error queue, echo and raw sockets, and
# UDP and UDP-Lite over IPv6.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/inet6_socket.cpp
    ${ROOT}/net/ipv6/ipv6_sockglue.cpp
    ${ROOT}/net/ipv6/ipv6_sockglue_opthdr.cpp
    ${ROOT}/net/ipv6/addrconf_ioctl.cpp
    ${ROOT}/net/ipv6/route_ioctl.cpp
    ${ROOT}/net/ipv6/ip6_cork.cpp
    ${ROOT}/net/ipv6/datagram.cpp
    ${ROOT}/net/ipv6/ping.cpp
    ${ROOT}/net/ipv6/udp.cpp
    ${ROOT}/net/ipv6/udp_proto.cpp
    ${ROOT}/net/ipv6/udp_send.cpp
    ${ROOT}/net/ipv6/udp_recv.cpp
    ${ROOT}/net/ipv6/udplite.cpp
    ${ROOT}/net/ipv6/raw.cpp
    ${ROOT}/net/ipv6/ip6_flowlabel.cpp)
