# The IPv4 output path, datagram corking, fragmentation, the error queue
# and the stand-ins they call.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/ip_output.cpp
    ${ROOT}/net/ipv4/ip_cork.cpp
    ${ROOT}/net/ipv4/ip_fragment.cpp
    ${ROOT}/net/ipv4/ip_sockopt.cpp
    ${ROOT}/net/ipv4/ipv4_mib.cpp
    ${ROOT}/net/ipv4/ip_options_standin.cpp
    ${ROOT}/net/ipv4/ip_forward_standin.cpp
    ${ROOT}/net/ipv4/af_inet.cpp
    ${ROOT}/net/ipv4/raw.cpp
    ${ROOT}/net/ipv4/inet_later_standin.cpp
    ${ROOT}/net/ipv4/ip_errqueue_standin.cpp)
