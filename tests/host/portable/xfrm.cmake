# The IPsec framework: the association database, replay windows, selector
# matching and the hash memory.
list(APPEND MORVU_HOST_SOURCE_GLOBS
    ${ROOT}/net/xfrm/xfrm_state.cpp
    ${ROOT}/net/xfrm/xfrm_replay.cpp
    ${ROOT}/net/xfrm/xfrm_policy.cpp
    ${ROOT}/net/xfrm/xfrm_hash.cpp
    ${ROOT}/net/xfrm/xfrm_sysctl.cpp
    ${ROOT}/net/xfrm/xfrm_policy_check.cpp
    ${ROOT}/net/ipv4/xfrm4_state.cpp
    ${ROOT}/net/ipv4/xfrm4_protocol.cpp)
