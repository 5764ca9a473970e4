# IPv6 reassembly, the statistics files and the netfilter glue, with the
# stand-in output route lookup until IPv6 output exists.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/reassembly.cpp
    ${ROOT}/net/ipv6/proc.cpp
    ${ROOT}/net/ipv6/netfilter.cpp
    ${ROOT}/net/ipv6/route_output_standin.cpp)
