# The IPv4 output path, datagram corking, fragmentation, the error queue
# and the stand-ins they call.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/ip_output.cpp
    ${ROOT}/net/ipv4/ip_cork.cpp
    ${ROOT}/net/ipv4/ip_fragment.cpp
    ${ROOT}/net/ipv4/ip_sockopt.cpp
    ${ROOT}/net/ipv4/ipv4_mib_standin.cpp
    ${ROOT}/net/ipv4/ip_options.cpp
    ${ROOT}/net/ipv4/inet_timestamp_standin.cpp
    ${ROOT}/net/ipv4/inet_fragment.cpp
    ${ROOT}/net/ipv4/ip_fragment_reasm.cpp
    ${ROOT}/net/ipv4/netfilter_route.cpp
    ${ROOT}/net/ipv4/icmp_count_standin.cpp
    ${ROOT}/net/ipv4/ip_forward_standin.cpp)
