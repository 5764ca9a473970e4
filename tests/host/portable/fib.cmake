# The IPv4 forwarding table, its route attributes and front end, and the
# interface lookups they use.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/fib_*.cpp
    ${ROOT}/net/ipv4/devinet*.cpp
    ${ROOT}/net/ipv4/igmp*.cpp
    ${ROOT}/net/ipv4/ipmr*.cpp
    ${ROOT}/net/ipv4/route*.cpp
    ${ROOT}/net/ipv4/nexthop.cpp
    ${ROOT}/net/l3mdev/l3mdev.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/arp.cpp
    ${ROOT}/net/ipv4/inetpeer.cpp
    ${ROOT}/net/ipv4/icmp.cpp)
# IPv6 routing over a fake IPv6 core (tests/host/net/ipv6_core_fake.cpp).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/ip6_fib.cpp
    ${ROOT}/net/ipv6/fib6_rules.cpp
    ${ROOT}/net/ipv6/route.cpp
    ${ROOT}/net/ipv6/route_config.cpp
    ${ROOT}/net/ipv6/route_events.cpp
    ${ROOT}/net/ipv6/route_exception.cpp
    ${ROOT}/net/ipv6/route_redirect.cpp
    ${ROOT}/net/ipv6/route_msg.cpp
    ${ROOT}/net/ipv6/route_netlink.cpp)
# The ICMPv6 answers routing asks for are recorded (seam_icmp6_send.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z10icmp6_sendP6skbuffhhjPK8in6_addrPK12ip6_skb_parm)
