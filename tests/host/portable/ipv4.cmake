# The IPv4 output path, datagram corking, fragmentation, the error queue
# and the stand-ins they call.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/ip_output.cpp
    ${ROOT}/net/ipv4/ip_cork.cpp
    ${ROOT}/net/ipv4/ip_fragment.cpp
    ${ROOT}/net/ipv4/ip_sockopt.cpp
    ${ROOT}/net/ipv4/ipv4_mib.cpp
    ${ROOT}/net/ipv4/af_inet.cpp
    ${ROOT}/net/ipv4/raw.cpp
    ${ROOT}/net/ipv4/ping.cpp
    ${ROOT}/net/ipv4/proc_ipv4.cpp
    ${ROOT}/net/ipv4/sysctl_net_ipv4.cpp
    ${ROOT}/net/ipv4/tcp_settings.cpp
    ${ROOT}/net/ipv4/af_inet_offload.cpp
    ${ROOT}/net/ipv4/udp_offload.cpp
    ${ROOT}/net/ipv4/gre_offload.cpp
    ${ROOT}/net/ipv4/ip_tunnel_core.cpp
    ${ROOT}/net/ipv4/ip_errqueue.cpp
    ${ROOT}/net/ipv4/ip_options.cpp
    ${ROOT}/net/ipv4/inet_fragment.cpp
    ${ROOT}/net/ipv4/ip_fragment_reasm.cpp
    ${ROOT}/net/ipv4/netfilter_route.cpp
    ${ROOT}/net/ipv4/ip_input.cpp
    ${ROOT}/net/ipv4/ip_forward.cpp
    ${ROOT}/net/ipv4/udp_table.cpp
    ${ROOT}/net/ipv4/udp_send.cpp
    ${ROOT}/net/ipv4/udp_recv.cpp
    ${ROOT}/net/ipv4/udp.cpp
    ${ROOT}/net/ipv4/udp_iter.cpp
    ${ROOT}/net/ipv4/udplite.cpp
    ${ROOT}/net/ipv4/inet_hashtables.cpp
    ${ROOT}/net/ipv4/tcp_services.cpp)
# What receive and forwarding ask of ICMP, raw sockets and input routing is
# linked through --wrap so that tests can record it (seam_ipv4_rx.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z11__icmp_sendP6skbuffiijPK10ip_options
    -Wl,--wrap=_Z17raw_deliver_localP6skbuffi
    -Wl,--wrap=_Z14raw_socket_rcvP4sockP6skbuff
    -Wl,--wrap=_Z20ip_route_input_norefP6skbuffjjhP10net_device)
