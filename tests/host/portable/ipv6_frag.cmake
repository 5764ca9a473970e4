# IPv6 reassembly, the statistics files and the netfilter glue, with the
# output route lookup they call (in the route code).
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/reassembly.cpp
    ${ROOT}/net/ipv6/proc.cpp
    ${ROOT}/net/ipv6/netfilter.cpp)
# The netfilter tests choose the routes lookups give (seam_ip6_route_output.cpp).
cmake_language(DEFER CALL target_link_options morvu_kernel_host PUBLIC
    -Wl,--wrap=_Z22ip6_route_output_flagsP13net_namespacePK4sockP13ipv6_flow_keyi)
