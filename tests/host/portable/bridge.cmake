# The Ethernet bridge builds on the host over the network core above.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/bridge/*.cpp)
# Snooping checks MLD messages itself.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/ipv6/mcast_snoop.cpp)
