# The IPv4 output path, datagram corking, fragmentation, the error queue
# and the stand-ins they call.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv4/ip_output.cpp
    ${ROOT}/net/ipv4/ip_cork.cpp
    ${ROOT}/net/ipv4/ip_fragment.cpp
    ${ROOT}/net/ipv4/ip_sockopt.cpp
    ${ROOT}/net/ipv4/ipv4_mib_standin.cpp
    ${ROOT}/net/ipv4/ip_options_standin.cpp
    ${ROOT}/net/ipv4/icmp_count_standin.cpp
    ${ROOT}/net/ipv4/ip_input.cpp
    ${ROOT}/net/ipv4/ip_forward.cpp
    ${ROOT}/net/ipv4/ip_defrag_standin.cpp
    ${ROOT}/net/ipv4/raw_standin.cpp
    ${ROOT}/net/ipv4/udp_demux_standin.cpp
    ${ROOT}/net/ipv4/tcp_services.cpp)
