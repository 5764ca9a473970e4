# The IPv4 forwarding table, its route attributes and front end, and the
# interface lookups they use.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/fib_*.cpp
    ${ROOT}/net/ipv4/devinet*.cpp
    ${ROOT}/net/ipv4/igmp*.cpp
    ${ROOT}/net/ipv4/ipmr*.cpp
    ${ROOT}/net/ipv4/route*.cpp
    ${ROOT}/net/ipv4/nexthop.cpp
    ${ROOT}/net/xfrm/xfrm_standin.cpp
    ${ROOT}/net/l3mdev/l3mdev.cpp)
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/arp.cpp
    ${ROOT}/net/ipv4/inetpeer.cpp
    ${ROOT}/net/ipv4/icmp.cpp)
