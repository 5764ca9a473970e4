# The always-present IPv6 core: next-header tables, address classification,
# the interface record, the fallback operation table and the output and
# checksum helpers.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/protocol.cpp
    ${ROOT}/net/ipv6/addrtype.cpp
    ${ROOT}/net/ipv6/inet6_dev.cpp
    ${ROOT}/net/ipv6/ipv6_stub.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/ipv6_netns.cpp
    ${ROOT}/net/ipv6/output_core.cpp
    ${ROOT}/net/ipv6/exthdrs_core.cpp
    ${ROOT}/net/ipv6/icmp.cpp
    ${ROOT}/net/ipv6/icmp_tunnel.cpp
    ${ROOT}/net/ipv6/exthdrs.cpp
    ${ROOT}/net/ipv6/rpl.cpp
    ${ROOT}/net/ipv6/addrconf_select.cpp
    ${ROOT}/net/ipv6/addrlabel.cpp
    ${ROOT}/net/ipv6/addrconf_msg.cpp
    ${ROOT}/net/ipv6/ndisc_options.cpp)
# MLD without its sender (tests and fuzz targets define mld_xmit to see
# the packets).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/mcast.cpp
    ${ROOT}/net/ipv6/mcast_filter.cpp
    ${ROOT}/net/ipv6/mcast_report.cpp
    ${ROOT}/net/ipv6/mcast_dev.cpp)
# The parameter problems receive asks for are recorded (seam_ipv6_rx.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z25icmpv6_send_param_problemP6skbuffhi)
# The receive fuzz targets run outside frames through IPv6 input itself.
set(MORVU_FUZZ_EXTRA_fuzz_ipv6_rcv ${ROOT}/net/ipv6/ip6_input.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_icmp6_rcv ${ROOT}/net/ipv6/ip6_input.cpp)
# UDP receive cuts coalesced datagrams back through the offloads.
set(MORVU_FUZZ_EXTRA_fuzz_udp6_rcv ${ROOT}/net/ipv6/ip6_input.cpp ${CMAKE_SOURCE_DIR}/net/tcp_offload_fake.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_udp6_err ${ROOT}/net/ipv6/ip6_input.cpp)
# The address-message target also takes netconf requests.
set(MORVU_FUZZ_EXTRA_fuzz_ip6_addr_msg ${ROOT}/net/ipv6/addrconf_sysctl.cpp)
# The multicast and anycast address dumps run over the real address
# configuration, anycast lists and neighbour discovery (whose frames take
# the packet family's header helper).
file(GLOB MORVU_IP6_DUMP_PACKET ${ROOT}/net/packet/*.cpp)
set(MORVU_FUZZ_EXTRA_fuzz_ip6_addr_dump ${ROOT}/net/ipv6/addrconf.cpp ${ROOT}/net/ipv6/anycast.cpp
    ${ROOT}/net/ipv6/addrconf_sysctl.cpp ${ROOT}/net/ipv6/ndisc.cpp ${MORVU_IP6_DUMP_PACKET})
