# IPv6 reassembly, the statistics files and the netfilter glue.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/reassembly.cpp
    ${ROOT}/net/ipv6/proc.cpp)
