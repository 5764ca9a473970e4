# 802.1Q VLAN devices build on the host over the network core: the receive
# core hands tagged frames to them.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/8021q/*.cpp)
